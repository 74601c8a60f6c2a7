// The alarm rules inside the device record, driven reading by reading with a
// frozen clock.
#include "core/settings.h"
#include "models/alarm_format.h"
#include "models/device_data.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// One record with a settings store of its own and a spy on its raises.
struct Rig {
    // The settings are applied when the members already exist, although these are declared further
    // down; initialisation follows the declarations, not the place of the constructor.
    explicit Rig(const Json &alarm_settings = Json::object())
    {
        device.update_alarm_settings(alarm_settings);
    }

    // The message is processed at the present time and the clock moves afterwards. Three calls
    // with 10 are readings at 0, 10 and 20 s and leave the clock at 30 s.
    void send(const Json &message, double advance_after = 0)
    {
        device.process_data_message(message);
        clock.advance(advance_after);
    }

    // What the ward's timer does at the record's next deadline.
    bool tick() { return device.run_deadlines(clock.steady()); }
    // Moves the clock exactly onto the record's next deadline.
    void to_deadline()
    {
        // Without a deadline this returns and the clock stays put, with the test marked as failed.
        QVERIFY(device.next_deadline());
        // Moves the time and nothing else; the rule due then runs when the test calls tick().
        clock.advance(*device.next_deadline() - clock.steady());
    }

    // Counts by the signal's second argument, the type's text value; the third is the message
    // shown to the nurse.
    int raised(const char *type) const
    {
        int count = 0;
        for (const QList<QVariant> &args : raises) {
            if (args.at(1).toString() == QLatin1String(type))
                ++count;
        }
        return count;
    }

    // The order is needed: the record keeps a pointer to settings, which needs the folder of env,
    // and the spy comes after the record it listens to. Destruction runs the other way round.
    FakeClock clock;
    TempEnv env;
    Settings settings{env.config_dir()};
    DeviceData device{QStringLiteral("aa:bb:cc:00:11:22"), Json::object(), &settings};
    QSignalSpy raises{&device, &DeviceData::alarm_triggered};
};

} // namespace

// Each test builds its own Rig and judges the record by its raises, its conditions and its rule
// state. Rules that depend on time act in two places, when a reading arrives and when tick() runs
// a deadline, so moving the clock by itself raises nothing. An alarm is active while its cause
// holds, latched when the cause ended unhandled, and gone once acknowledged.
class TestAlarmRules : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot of this name once before the others, so the Json type is registered
    // before a signal carries one.
    void initTestCase() { jsonutil::register_metatype(); }

    void posture_streak_data()
    {
        QTest::addColumn<QString>("postures"); // P prone, F flat, S seated, L left
        QTest::addColumn<int>("raised_at");    // index of the raising message, -1: none
        QTest::newRow("nine prone") << "PPPPPPPPP" << -1;
        // Ten in a row are needed, and the index counts from 0.
        QTest::newRow("tenth prone") << "PPPPPPPPPP" << 9;
        QTest::newRow("eleventh raises nothing more") << "PPPPPPPPPPP" << 9;
        // Five prone and one flat use indices 0 to 5, so the tenth prone after the restart is
        // index 15.
        QTest::newRow("flat restarts") << "PPPPPFPPPPPPPPPP" << 15;
        // Nine before and one after the seated reading make ten prone in all, but not in a row.
        QTest::newRow("seated restarts") << "PPPPPPPPPSP" << -1;
        // The test turns on the prone switch alone, so lying on the left is not counted however
        // long it lasts.
        QTest::newRow("left without its switch") << "LLLLLLLLLLLL" << -1;
    }

    void posture_streak()
    {
        QFETCH(QString, postures);
        QFETCH(int, raised_at);
        Rig rig(Json{{"prone_sleep_alarm", true}});
        // Posture counts on a worn sensor only, so a warm temperature has to be known before the
        // first posture arrives.
        rig.send(Json{{"temp", 36.5}});
        int first_raise = -1;
        for (int i = 0; i < postures.size(); ++i) {
            const char *code = postures[i] == u'P'   ? "POS_LIEDOWN"
                               : postures[i] == u'F' ? "POS_FLAT"
                               : postures[i] == u'S' ? "POS_SIT"
                                                     : "POS_LEFT";
            rig.send(Json{{"pos", code}}, 1);
            // Notes the first raise only; a longer prone run must not move the index.
            if (first_raise < 0 && rig.raises.count() > 0)
                first_raise = i;
        }
        QCOMPARE(first_raise, raised_at);
        // The alarm is raised once per streak, so eleven prone readings also give 1.
        QCOMPARE(rig.raises.count(), raised_at >= 0 ? 1 : 0);
        QCOMPARE(rig.device.is_posture_alarm_active(), raised_at >= 0);
        if (raised_at >= 0) {
            QCOMPARE(rig.raises.at(0).at(1).toString(), QStringLiteral("posture_abnormal"));
            QCOMPARE(rig.raises.at(0).at(2).toString(), QStringLiteral("姿态警告"));
            QCOMPARE(rig.device.alarm_message, QStringLiteral("姿态警告"));
        }
    }

    // A cold or absent temperature means the sensor is not worn. The posture
    // rule of a message sees the temperature from before that message.
    void posture_needs_worn_sensor()
    {
        Rig rig(Json{{"prone_sleep_alarm", true}});
        // Twelve would be enough to raise, but no temperature has come yet and so nothing is
        // counted.
        for (int i = 0; i < 12; ++i)
            rig.send(Json{{"pos", "POS_LIEDOWN"}});
        QCOMPARE(rig.device.rule_state().posture_abnormal_streak, 0);
        rig.send(Json{{"temp", 32.9}});
        rig.send(Json{{"pos", "POS_LIEDOWN"}});
        QCOMPARE(rig.device.rule_state().posture_abnormal_streak, 0);
        // Judged by the 32.9 from before, so this reading still does not count, although it brings
        // the warm temperature itself.
        rig.send(Json{{"pos", "POS_LIEDOWN"}, {"temp", 36.5}});
        QCOMPARE(rig.device.rule_state().posture_abnormal_streak, 0);
        rig.send(Json{{"pos", "POS_LIEDOWN"}});
        QCOMPARE(rig.device.rule_state().posture_abnormal_streak, 1);
        QCOMPARE(rig.raises.count(), 0);
        // Counted from the first reading on warm skin: the tenth in a row raises.
        for (int i = 2; i < 10; ++i)
            rig.send(Json{{"pos", "POS_LIEDOWN"}});
        // One reading and the eight of the loop make nine, one short of the alarm.
        QCOMPARE(rig.raises.count(), 0);
        rig.send(Json{{"pos", "POS_LIEDOWN"}});
        QCOMPARE(rig.raised("posture_abnormal"), 1);
    }

    // Handled, the prone baby is one episode: paused, heard again when the
    // pause ends, latched when she turns; only after that a new alarm.
    void posture_paused_is_one_episode()
    {
        Rig rig(Json{{"prone_sleep_alarm", true}});
        rig.send(Json{{"temp", 36.5}});
        for (int i = 0; i < 10; ++i)
            rig.send(Json{{"pos", "POS_LIEDOWN"}}, 1);
        QCOMPARE(rig.raised("posture_abnormal"), 1);
        // The baby still lies prone, so this pauses the sound and does not end the alarm.
        rig.device.silence_alarm_by_type(AlarmCategory::POSTURE);
        QVERIFY(rig.device.is_posture_alarm_active());
        QVERIFY(rig.device.is_alarm_paused(AlarmType::POSTURE_ABNORMAL));
        // 130 s reach past the pause of 120 s, and tick() in the loop is what runs its end.
        for (int i = 0; i < 130; ++i) {
            rig.send(Json{{"pos", "POS_LIEDOWN"}}, 1);
            rig.tick();
        }
        // 130 more prone readings hold many streaks of ten, yet the episode was never over and is
        // not raised again.
        QCOMPARE(rig.raised("posture_abnormal"), 1);
        QVERIFY(rig.device.alarm_wants_sound(AlarmType::POSTURE_ABNORMAL));
        rig.send(Json{{"pos", "POS_FLAT"}});
        QVERIFY(rig.device.alarm_condition(AlarmType::POSTURE_ABNORMAL).latched);
        // The same call as before, but the alarm is only latched now, so it acknowledges and
        // removes it.
        rig.device.silence_alarm_by_type(AlarmCategory::POSTURE);
        QVERIFY(!rig.device.is_posture_alarm_active());
        for (int i = 0; i < 10; ++i)
            rig.send(Json{{"pos", "POS_LIEDOWN"}}, 1);
        QCOMPARE(rig.raised("posture_abnormal"), 2);
    }

    void temperature_thresholds_data()
    {
        QTest::addColumn<QList<double>>("readings");
        QTest::addColumn<bool>("high_on");
        QTest::addColumn<bool>("low_on");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<bool>("holds"); // the shown one still holds (else latched)
        QTest::addColumn<int>("raises");
        const QStringList none;
        const QStringList high{QStringLiteral("high_temp")};
        const QStringList low{QStringLiteral("low_temp")};
        // The limit itself is not high, however often it is read.
        QTest::newRow("38.0 is not high") << QList<double>{38.0, 38.0, 38.0, 38.0} << true << false << none << false
                                          << 0;
        QTest::newRow("two above") << QList<double>{38.1, 38.1} << true << false << none << false << 0;
        QTest::newRow("three above") << QList<double>{38.1, 38.1, 38.1} << true << false << high << true << 1;
        QTest::newRow("more above raise once") << QList<double>{39, 39, 39, 39, 39} << true << false << high << true
                                               << 1;
        // Four readings above the limit in all, but no three in a row.
        QTest::newRow("normal restarts the streak") << QList<double>{38.1, 38.1, 37.0, 38.1, 38.1} << true << false
                                                    << none << false << 0;
        // High ends with a single normal reading, while low needs three, as the last two rows
        // show.
        QTest::newRow("one normal ends high, shown till acknowledged")
            << QList<double>{38.1, 38.1, 38.1, 37.0} << true << false << high << false << 1;
        QTest::newRow("high switch off") << QList<double>{39, 39, 39} << false << true << none << false << 0;
        // As with the high limit, a reading exactly on it does not count.
        QTest::newRow("32.5 is not low") << QList<double>{32.5, 32.5, 32.5, 32.5} << true << true << none << false
                                         << 0;
        QTest::newRow("three below") << QList<double>{32.4, 32.4, 32.4} << true << true << low << true << 1;
        QTest::newRow("low off by default") << QList<double>{32, 32, 32} << true << false << none << false << 0;
        // Two normal readings are one too few, so the alarm is still active and not latched.
        QTest::newRow("two normal keep low") << QList<double>{32, 32, 32, 36, 36} << true << true << low << true << 1;
        QTest::newRow("three normal end low, shown till acknowledged")
            << QList<double>{32, 32, 32, 36, 36, 36} << true << true << low << false << 1;
    }

    void temperature_thresholds()
    {
        QFETCH(QList<double>, readings);
        QFETCH(bool, high_on);
        QFETCH(bool, low_on);
        QFETCH(QStringList, shown);
        QFETCH(bool, holds);
        QFETCH(int, raises);
        Rig rig(Json{{"high_temp_alarm_enabled", high_on}, {"low_temp_alarm_enabled", low_on}});
        for (const double t : readings)
            rig.send(Json{{"temp", t}}, 10);
        // A sensor this cold is also "not worn"; that rule has its own tests.
        QStringList temperature;
        // Just the two temperature alarms are collected, in this fixed order, so that other alarms
        // of a cold sensor do not disturb the comparison.
        for (AlarmType type : {AlarmType::HIGH_TEMP, AlarmType::LOW_TEMP}) {
            if (rig.device.current_alarms.contains(type))
                temperature << value_of(type);
        }
        QCOMPARE(temperature, shown);
        // An alarm that is shown is either active or latched, never both; rows that show nothing
        // skip this.
        for (const QString &type : shown) {
            const AlarmCondition &c = rig.device.alarm_condition(*alarm_type_from_value(type));
            QCOMPARE(c.active, holds);
            QCOMPARE(c.latched, !holds);
        }
        QCOMPARE(rig.raised("high_temp") + rig.raised("low_temp"), raises);
    }

    void low_temperature_once_per_period()
    {
        Rig rig(Json{{"low_temp_alarm_enabled", true}});
        // Raised by the third reading at 20 s; the clock then stands at 30 s.
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 1);
        QVERIFY(rig.device.alarm_condition(AlarmType::LOW_TEMP).active);
        rig.device.silence_alarm_by_type(AlarmCategory::TEMPERATURE);
        rig.clock.advance(150); // past the two minutes
        // Runs the end of the pause, which was due while the clock jumped.
        rig.tick();
        rig.send(Json{{"temp", 32.0}}, 10);
        rig.send(Json{{"temp", 32.0}}, 10);
        // The cold has lasted all along, so the end of the pause brings the sound back but not a
        // second raise.
        QCOMPARE(rig.raised("low_temp"), 1);
        // This flag holds back further raises within one cold period.
        QVERIFY(rig.device.rule_state().low_temp_alarm_triggered_once);
        // Three normal readings close the period and clear the flag, so the next three cold ones
        // raise again.
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 36.5}}, 10);
        QVERIFY(!rig.device.rule_state().low_temp_alarm_triggered_once);
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 2);
    }

    void low_temperature_period_gap_data()
    {
        QTest::addColumn<double>("gap_minutes");
        QTest::addColumn<bool>("rearmed");
        QTest::newRow("29 minutes") << 29.0 << false;
        // The gap has to be longer than 30 minutes; exactly 30 still belongs to the old period.
        QTest::newRow("exactly 30") << 30.0 << false;
        QTest::newRow("31 minutes") << 31.0 << true;
    }

    void low_temperature_period_gap()
    {
        QFETCH(double, gap_minutes);
        QFETCH(bool, rearmed);
        Rig rig(Json{{"low_temp_alarm_enabled", true}});
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        // The last reading already moved the clock by 10 s. Taking them off puts the next reading
        // exactly the gap after the previous one: 1730 more seconds for 29 minutes.
        rig.clock.advance(gap_minutes * 60 - 10);
        rig.send(Json{{"temp", 32.0}});
        // A new period keeps the current alarm.
        QVERIFY(rig.device.current_alarms.contains(AlarmType::LOW_TEMP));
        QCOMPARE(rig.device.rule_state().low_temp_alarm_triggered_once, !rearmed);
        // In the same period this is the fourth cold reading; in a new one the count starts over
        // with it.
        QCOMPARE(rig.device.rule_state().low_temp_abnormal_streak, rearmed ? 1 : 4);
        // Two more bring the restarted count from 1 to 3, enough to set the flag again.
        rig.send(Json{{"temp", 32.0}}, 10);
        rig.send(Json{{"temp", 32.0}}, 10);
        QVERIFY(rig.device.rule_state().low_temp_alarm_triggered_once);
        // The cold held all along: one episode, one event, either way.
        QCOMPARE(rig.raised("low_temp"), 1);
        QVERIFY(rig.device.alarm_condition(AlarmType::LOW_TEMP).active);
    }

    // Turning the low switch off ends the period, whether or not the high
    // switch stays on: after turning it on again a low sensor raises anew.
    void low_temperature_rearmed_by_switch_off_data()
    {
        QTest::addColumn<bool>("high_on");
        QTest::newRow("low off, high on") << true;
        QTest::newRow("both off") << false;
    }

    void low_temperature_rearmed_by_switch_off()
    {
        QFETCH(bool, high_on);
        Rig rig(Json{{"low_temp_alarm_enabled", true}});
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 1);
        rig.device.update_alarm_settings(Json{{"low_temp_alarm_enabled", false}, {"high_temp_alarm_enabled", high_on}});
        // The switch is looked at when a temperature arrives, so the old period ends with this
        // reading.
        rig.send(Json{{"temp", 32.0}}, 10);
        QVERIFY(!rig.device.is_temperature_alarm_active());
        // With the flag left standing, the three cold readings further down could not raise.
        QVERIFY(!rig.device.rule_state().low_temp_alarm_triggered_once);
        rig.device.update_alarm_settings(Json{{"low_temp_alarm_enabled", true}, {"high_temp_alarm_enabled", true}});
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        // The sensor never became warm; turning the switch off was all that separated the two
        // raises.
        QCOMPARE(rig.raised("low_temp"), 2);
    }

    // The station's block keeps only the sound: the record raises, shows and
    // counts the period as without it.
    void blocked_record_still_raises()
    {
        Rig rig(Json{{"low_temp_alarm_enabled", true}});
        // Set before the first reading, so the raise itself happens under the block.
        rig.device.set_alarm_blocked(true);
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 1);
        QVERIFY(rig.device.current_alarms.contains(AlarmType::LOW_TEMP));
        QCOMPARE(rig.device.alarm_history.back().alarm_type, AlarmType::LOW_TEMP);
        QVERIFY(rig.device.rule_state().low_temp_alarm_triggered_once);
        // Unblocked and still cold: nothing is raised a second time.
        rig.device.set_alarm_blocked(false);
        rig.send(Json{{"temp", 32.0}}, 10);
        // The flag was set during the block, so the alarm counts as raised already.
        QCOMPARE(rig.raised("low_temp"), 1);
    }

    void breathing_pause_raise_data()
    {
        QTest::addColumn<bool>("by_deadline"); // the ward's timer instead of a message
        QTest::addColumn<double>("after");
        QTest::addColumn<bool>("raised");
        QTest::addColumn<int>("counter");
        QTest::addColumn<int>("threshold");
        // The counter starts at 4, so 11 s later it stands at 15, the threshold.
        QTest::newRow("message at 11 s") << false << 11.0 << true << 15 << 15;
        // 14.9 is shown as 14, since whole seconds count.
        QTest::newRow("message at 10.9 s") << false << 10.9 << false << 14 << 15;
        QTest::newRow("deadline at 11 s") << true << 11.0 << true << 15 << 15;
        // The timer may fire a little early; it must then do nothing and leave the deadline
        // standing.
        QTest::newRow("timer 1 ms early") << true << 10.999 << false << 14 << 15;
        // 204 s have been counted, but the number shown stops at 99.
        QTest::newRow("long pause, counter capped") << false << 200.0 << true << 99 << 15;
        QTest::newRow("threshold 25 by deadline") << true << 21.0 << true << 25 << 25;
        // The shown counter stops at 99; a longer threshold must still be reached.
        QTest::newRow("threshold 120 before it") << true << 115.9 << false << 99 << 120;
        // 116 and the 4 at the start make 120, though the counter has shown 99 since 95 s.
        QTest::newRow("threshold 120 reached by deadline") << true << 116.0 << true << 99 << 120;
        QTest::newRow("threshold 120 reached by message") << false << 300.0 << true << 99 << 120;
    }

    void breathing_pause_raise()
    {
        QFETCH(bool, by_deadline);
        QFETCH(double, after);
        QFETCH(bool, raised);
        QFETCH(int, counter);
        QFETCH(int, threshold);
        Rig rig(Json{{"breathing_pause_seconds", threshold}});
        rig.send(Json{{"temp", 36.5}});
        // This wave starts the timing; the temperature sent before it makes the sensor count as
        // worn.
        rig.send(Json{{"wave", 0.0}});
        QVERIFY(rig.device.is_breathing_pause_timing());
        QCOMPARE(rig.device.get_breathing_pause_seconds(), 4);
        // The counter starts at 4: the threshold is reached that much sooner.
        QCOMPARE(*rig.device.next_deadline(), rig.clock.steady() + threshold - 4);
        rig.clock.advance(after);
        // Read before any rule has run: the counter follows the clock and not the number of
        // messages.
        QCOMPARE(rig.device.get_breathing_pause_seconds(), counter);
        // tick() tells whether a deadline did something, which here is the raise. The other rows
        // let a low wave bring the rule to act.
        if (by_deadline)
            QCOMPARE(rig.tick(), raised);
        else
            rig.send(Json{{"wave", 0.05}});
        QCOMPARE(rig.raised("breathing_weak"), raised ? 1 : 0);
        if (raised) {
            QCOMPARE(rig.raises.at(0).at(2).toString(), QStringLiteral("呼吸暂停警告"));
            QVERIFY(!rig.device.next_deadline()); // raised: nothing more to time
        }
    }

    // Only a pause that a low wave started is timed.
    void deadline_needs_a_timed_low_wave()
    {
        Rig rig;
        rig.send(Json{{"temp", 36.5}});
        QVERIFY(!rig.device.next_deadline());
        // Longer than the 11 s a timed pause needs, so a rule that took silence for a flat wave
        // would raise here.
        rig.clock.advance(30);
        QVERIFY(!rig.tick());
        QVERIFY(!rig.device.is_breathing_pause_timing());
        rig.send(Json{{"wave", 0.5}}, 30);
        QVERIFY(!rig.device.next_deadline());
        QVERIFY(!rig.tick());
        QVERIFY(!rig.device.is_breathing_pause_timing());
        QCOMPARE(rig.device.get_breathing_pause_seconds(), 0);
        // Switched off: a flat wave is not timed either.
        rig.device.update_alarm_settings(Json{{"breathing_pause_alarm_enabled", false}});
        // With the switch off even a flat wave starts no timing, so there is no deadline to run
        // later.
        rig.send(Json{{"wave", 0.0}}, 30);
        QVERIFY(!rig.device.next_deadline());
        QVERIFY(!rig.tick());
        QCOMPARE(rig.raises.count(), 0);
    }

    void breathing_resumed_restarts_timing()
    {
        Rig rig;
        rig.send(Json{{"temp", 36.5}});
        rig.send(Json{{"wave", 0.0}}, 5);
        // Ends the timing that had run for 5 s.
        rig.send(Json{{"wave", 0.3}}, 1);
        QVERIFY(!rig.device.is_breathing_pause_timing());
        rig.send(Json{{"wave", 0.0}}, 10.9); // timing again from here
        rig.send(Json{{"wave", 0.0}}, 0.1);
        // 10.9 s since the restart, but 16.9 s since the first flat wave: a count that was not
        // reset would have raised by now.
        QCOMPARE(rig.raises.count(), 0);
        // Exactly 11 s after the restart. The limit is inclusive, so 0.1 counts as no breathing
        // and raises.
        rig.send(Json{{"wave", 0.1}}); // at 0.1 still no breathing
        QCOMPARE(rig.raised("breathing_weak"), 1);
    }

    // What becomes of a raised pause alarm: breathing ends it (latched until
    // acknowledged); a sensor that comes off or cools never hides it.
    void breathing_pause_latch_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("latched");
        QTest::addColumn<bool>("still_timing");
        QTest::newRow("breathing resumes") << "resume" << true << true << false;
        // Handling pauses the sound; the baby is still not breathing, so the alarm stays active
        // and the timing goes on.
        QTest::newRow("nurse handles it") << "silence" << true << false << true;
        // The first message takes the sensor off, so the wave in the second one is no longer
        // timed.
        QTest::newRow("unworn, then a wave") << "unworn" << true << false << false;
        // Within one message the wave is judged before the sleep state, so the timing outlasts
        // this message.
        QTest::newRow("unworn in the same message") << "unworn_same" << true << false << true;
        // Turning the alarm off is the one case that removes it at once, without leaving it
        // latched.
        QTest::newRow("switched off, then a wave") << "off" << false << false << false;
        QTest::newRow("sensor cools to 33.8") << "cold" << true << false << false;
    }

    void breathing_pause_latch()
    {
        QFETCH(QString, action);
        QFETCH(bool, shown);
        QFETCH(bool, latched);
        QFETCH(bool, still_timing);
        Rig rig;
        rig.send(Json{{"temp", 36.5}});
        // 12 s are past the 11 s needed, but no tick() runs here; the next flat wave is what
        // raises the alarm.
        rig.send(Json{{"wave", 0.0}}, 12);
        rig.send(Json{{"wave", 0.0}}, 1);
        QVERIFY(rig.device.is_breathing_pause_alarm_active());
        if (action == u"resume") {
            rig.send(Json{{"wave", 0.8}}, 60);
            rig.send(Json{{"wave", 0.9}});
        } else if (action == u"silence") {
            rig.device.silence_alarm_by_type(AlarmCategory::BREATHING_PAUSE);
        } else if (action == u"unworn") {
            rig.send(Json{{"sleep", "unworn"}});
            rig.send(Json{{"wave", 0.0}});
        } else if (action == u"unworn_same") {
            rig.send(Json{{"wave", 0.0}, {"sleep", "unworn"}});
        } else if (action == u"off") {
            // Takes effect with the wave that follows.
            rig.device.update_alarm_settings(Json{{"breathing_pause_alarm_enabled", false}});
            rig.send(Json{{"wave", 0.0}});
        } else {
            rig.send(Json{{"temp", 33.8}});
        }
        QCOMPARE(rig.device.current_alarms.contains(AlarmType::BREATHING_WEAK), shown);
        QCOMPARE(rig.device.is_breathing_pause_alarm_active(), shown && !latched); // the value is alarming
        QCOMPARE(rig.device.alarm_condition(AlarmType::BREATHING_WEAK).latched, latched);
        QCOMPARE(rig.device.alarm_condition(AlarmType::BREATHING_WEAK).active, shown && !latched);
        QCOMPARE(rig.device.is_breathing_pause_timing(), still_timing);
        QCOMPARE(rig.raised("breathing_weak"), 1);
    }

    // A sensor that cools to 33.6 under a flat wave: the pause alarm stays,
    // the sensor-off alarm follows 10 s later, the waves are not trusted.
    void cold_sensor_keeps_breathing_pause()
    {
        Rig rig;
        rig.send(Json{{"temp", 36.5}});
        rig.send(Json{{"wave", 0.0}});
        // Stops on the second when the counter reaches its threshold, so the raise comes from the
        // deadline alone.
        rig.to_deadline();
        QVERIFY(rig.tick());
        QCOMPARE(rig.raised("breathing_weak"), 1);

        rig.send(Json{{"temp", 33.6}, {"wave", 0.0}});
        // The temperature of this message takes the sensor off, so the 10 s count from here.
        const double off_at = rig.clock.steady();
        QVERIFY(rig.device.is_breathing_pause_alarm_active());
        QCOMPARE(*rig.device.next_deadline(), off_at + DeviceData::NOT_WORN_ALARM_S);
        // Taken after the first cold message; readings that follow must not lengthen the history.
        const std::size_t waves = rig.device.breathing_wave_history.size();
        rig.send(Json{{"temp", 33.6}, {"wave", 0.0}}, 5);
        rig.send(Json{{"temp", 33.6}, {"wave", 0.0}});
        QCOMPARE(rig.device.breathing_wave_history.size(), waves);
        QVERIFY(!rig.device.is_breathing_pause_timing());
        // One millisecond before the alarm is due. The difference is worked out from off_at
        // because 5 s have already passed since then.
        rig.clock.advance(off_at + DeviceData::NOT_WORN_ALARM_S - rig.clock.steady() - 0.001);
        QVERIFY(!rig.tick());
        QCOMPARE(rig.raised("sensor_unworn"), 0);
        rig.to_deadline();
        QVERIFY(rig.tick());
        QCOMPARE(rig.raised("sensor_unworn"), 1);
        // Both alarms stand together, and the breathing pause comes first and goes on naming the
        // card.
        QCOMPARE(rig.device.current_alarms.values(), (QStringList{"breathing_weak", "sensor_unworn"}));
        QCOMPARE(rig.device.alarm_message, QStringLiteral("呼吸暂停警告"));
        // Both are raised, and neither was handled, so there is no pause to run out either.
        QVERIFY(!rig.device.next_deadline());
        rig.send(Json{{"temp", 33.6}, {"wave", 0.0}}, 30);
        QVERIFY(!rig.tick());
        QCOMPARE(rig.raised("sensor_unworn"), 1); // once while it stays off

        // Warm and breathing: both end, and stay shown until acknowledged.
        rig.send(Json{{"temp", 36.5}, {"wave", 0.5}});
        for (AlarmType type : {AlarmType::BREATHING_WEAK, AlarmType::SENSOR_UNWORN}) {
            QVERIFY(rig.device.alarm_condition(type).latched);
            QVERIFY(!rig.device.alarm_condition(type).active);
        }
    }

    void rapid_breathing_window_data()
    {
        QTest::addColumn<double>("interval");
        QTest::addColumn<int>("readings");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("raised");
        // More than 20 fast readings are needed, so the twentieth is not enough.
        QTest::newRow("twenty") << 10.0 << 20 << 61 << false;
        QTest::newRow("twenty-first") << 10.0 << 21 << 61 << true;
        // Twenty intervals of 60 s are 1200 s, the full 20 minutes; a reading on that edge still
        // counts.
        QTest::newRow("oldest at the window start stays") << 60.0 << 21 << 61 << true;
        // Here the first reading is 1220 s old when the last arrives, which leaves 20 in the
        // window.
        QTest::newRow("oldest out of the window") << 61.0 << 21 << 61 << false;
        // A rate of 60 is not above the threshold, so none of the 30 readings counts.
        QTest::newRow("at the threshold") << 10.0 << 30 << 60 << false;
    }

    void rapid_breathing_window()
    {
        QFETCH(double, interval);
        QFETCH(int, readings);
        QFETCH(int, rate);
        QFETCH(bool, raised);
        Rig rig(Json{{"rapid_breathing_alarm_enabled", true}});
        rig.send(Json{{"temp", 36.5}});
        for (int i = 0; i < readings; ++i) {
            // Checked before each reading, so a raise that comes earlier than the last one fails
            // the test.
            QCOMPARE(rig.raises.count(), 0);
            // No time passes after the last reading, so the checks see the window exactly as that
            // reading left it.
            rig.send(Json{{"rr", rate}}, i + 1 < readings ? interval : 0);
        }
        QCOMPARE(rig.raised("breathing_rapid"), raised ? 1 : 0);
        // 21 are enough to decide "more than 20", and the list does not grow beyond that.
        QVERIFY(rig.device.rule_state().rapid_breathing_events.size() <= 21u);
        if (raised)
            QCOMPARE(rig.device.alarm_message, QStringLiteral("呼吸急促警告"));
    }

    void rapid_breathing_needs_worn_sensor()
    {
        Rig rig(Json{{"rapid_breathing_alarm_enabled", true}});
        // Without a temperature the sensor is not known to be worn, and these 25 fast readings
        // leave nothing behind.
        for (int i = 0; i < 25; ++i)
            rig.send(Json{{"rr", 80}}, 1);
        QCOMPARE(rig.raises.count(), 0);
        rig.send(Json{{"temp", 36.5}});
        // A full count of 21 is needed from here.
        for (int i = 0; i < 21; ++i)
            rig.send(Json{{"rr", 80}}, 1);
        QVERIFY(rig.device.is_rapid_breathing_alarm_active());
        // A lower reading with 21 still in the window keeps it; a cold sensor
        // in the same message ends it.
        rig.send(Json{{"rr", 30}}, 1);
        QVERIFY(rig.device.alarm_condition(AlarmType::BREATHING_RAPID).active);
        // The temperature works on this very message: the alarm ends although the window still
        // held 21 fast readings.
        rig.send(Json{{"rr", 30}, {"temp", 32.9}});
        QVERIFY(!rig.device.alarm_condition(AlarmType::BREATHING_RAPID).active);
        QVERIFY(rig.device.alarm_condition(AlarmType::BREATHING_RAPID).latched);
        // The window is emptied too, so a sensor put on again starts from nothing.
        QVERIFY(rig.device.rule_state().rapid_breathing_events.empty());
    }

    // 21 fast readings 10 s apart raise at 200 s; the alarm holds while the
    // 20-minute window still holds more than 20 of them.
    void rapid_breathing_ends_with_the_window_data()
    {
        QTest::addColumn<double>("at");  // seconds after the first fast reading
        QTest::addColumn<int>("rate");   // of the reading sent then
        QTest::addColumn<bool>("holds");
        // The first reading is exactly 20 minutes old and still counts, so there are 21.
        QTest::newRow("the first at the window's start") << 1200.0 << 30 << true;
        // Half a second later it is out and 20 are left, one too few.
        QTest::newRow("the first just out of it") << 1200.5 << 30 << false;
        // The same 20 and the new fast reading make 21 again.
        QTest::newRow("a fast one makes up for it") << 1200.5 << 80 << true;
        // The readings from 0 and 10 s are both out; 19 and the new one make 20.
        QTest::newRow("two out, one fast") << 1210.5 << 80 << false;
    }

    void rapid_breathing_ends_with_the_window()
    {
        QFETCH(double, at);
        QFETCH(int, rate);
        QFETCH(bool, holds);
        Rig rig(Json{{"rapid_breathing_alarm_enabled", true}});
        rig.send(Json{{"temp", 36.5}});
        // The last reading leaves the clock where it is, at 200 s, the time of the raise.
        for (int i = 0; i < 21; ++i)
            rig.send(Json{{"rr", 80}}, i < 20 ? 10 : 0);
        QCOMPARE(rig.raised("breathing_rapid"), 1);
        // The time in the row counts from the first reading, and 200 s of it are already over.
        rig.clock.advance(at - 200);
        rig.send(Json{{"rr", rate}});
        QCOMPARE(rig.device.alarm_condition(AlarmType::BREATHING_RAPID).active, holds);
        // Ended or not, the alarm remains on the card, as nobody has acknowledged it.
        QVERIFY(rig.device.current_alarms.contains(AlarmType::BREATHING_RAPID)); // shown either way
        QCOMPARE(rig.device.is_rapid_breathing_alarm_active(), holds);
        QCOMPARE(rig.raised("breathing_rapid"), 1);
    }

    void alarm_triggered_before_data_updated()
    {
        Rig rig;
        QStringList order;
        // Owns both connections and is declared after the list, so it goes first and no signal can
        // reach the lambdas once the list is gone.
        QObject context;
        connect(&rig.device, &DeviceData::alarm_triggered, &context,
                [&order](const QString &, const QString &type, const QString &) { order << type; });
        connect(&rig.device, &DeviceData::data_updated, &context,
                [&order](const QString &, const Json &) { order << QStringLiteral("data_updated"); });
        // The readings come at 0, 5 and 12 s. The third is the third high temperature and also
        // lies past the 11 s of the pause, so one message raises both alarms.
        rig.send(Json{{"temp", 38.6}, {"wave", 0.0}}, 5);
        rig.send(Json{{"temp", 38.6}, {"wave", 0.0}}, 7);
        QCOMPARE(order, QStringList({"data_updated", "data_updated"}));
        order.clear();
        rig.send(Json{{"temp", 38.6}, {"wave", 0.0}});
        // Temperature is judged before breathing, and data_updated comes last, so whoever listens
        // to it finds the alarms of that message already raised.
        QCOMPARE(order, QStringList({"high_temp", "breathing_weak", "data_updated"}));
    }

    // The sensor comes off, whatever the baby did before and whatever the
    // low-temperature switch says: "传感器未佩戴" once it has been off 10 s.
    // A pause alarm already raised stays.
    void sensor_taken_off_data()
    {
        QTest::addColumn<QString>("before"); // timing, alarm, breathing
        QTest::addColumn<QString>("off");    // cold, unworn, unworn_with_wave
        QTest::addColumn<bool>("low_temp_switch");
        QTest::newRow("timing, cools to 33.8") << "timing" << "cold" << false;
        // The low-temperature switch must not matter: the sensor alarm is a rule of its own.
        QTest::newRow("timing, cools, low switch on") << "timing" << "cold" << true;
        QTest::newRow("timing, reported unworn") << "timing" << "unworn" << false;
        QTest::newRow("timing, unworn with a wave") << "timing" << "unworn_with_wave" << false;
        QTest::newRow("alarm raised, cools") << "alarm" << "cold" << false;
        QTest::newRow("alarm raised, reported unworn") << "alarm" << "unworn" << false;
        QTest::newRow("breathing, cools") << "breathing" << "cold" << false;
        QTest::newRow("breathing, reported unworn") << "breathing" << "unworn" << false;
    }

    void sensor_taken_off()
    {
        QFETCH(QString, before);
        QFETCH(QString, off);
        QFETCH(bool, low_temp_switch);
        Rig rig(Json{{"low_temp_alarm_enabled", low_temp_switch}});
        // Both signs of a worn sensor are given, warm skin and a sleep state, so that each row can
        // take away just one.
        rig.send(Json{{"temp", 36.5}, {"sleep", "sleep"}});
        if (before == u"timing") {
            // Only 3 s, so the pause is being timed but is still far from its alarm when the
            // sensor comes off.
            rig.send(Json{{"wave", 0.0}}, 3);
            QVERIFY(rig.device.is_breathing_pause_timing());
        } else if (before == u"alarm") {
            rig.send(Json{{"wave", 0.0}}, 12);
            rig.send(Json{{"wave", 0.0}}, 1);
            QVERIFY(rig.device.is_breathing_pause_alarm_active());
        } else {
            rig.send(Json{{"wave", 0.8}});
        }
        if (off == u"cold")
            rig.send(Json{{"temp", 33.8}});
        else if (off == u"unworn")
            rig.send(Json{{"sleep", "unworn"}});
        else
            rig.send(Json{{"wave", 0.0}, {"sleep", "unworn"}});
        // The clock has not moved since the message that took the sensor off, so this is the start
        // of the 10 s.
        const double off_at = rig.clock.steady();
        QCOMPARE(rig.raised("sensor_unworn"), 0);
        // Still off: readings go on, the pause rule is blind, nothing before 10 s.
        rig.send(Json{{"temp", 30.0}, {"wave", 0.0}, {"sleep", "unworn"}}, 5);
        // With the 5 s before, this ends at 9.999 s, just short of the alarm.
        rig.send(Json{{"temp", 30.0}, {"wave", 0.0}, {"sleep", "unworn"}}, 4.999);
        QVERIFY(!rig.tick());
        QCOMPARE(rig.raised("sensor_unworn"), 0);
        // Later readings that repeat "off" must not push the deadline back, or a device that keeps
        // reporting would never raise it.
        QCOMPARE(*rig.device.next_deadline(), off_at + DeviceData::NOT_WORN_ALARM_S);
        rig.to_deadline();
        QVERIFY(rig.tick());
        QCOMPARE(rig.raised("sensor_unworn"), 1);
        // The sensor alarm neither ends a pause alarm that was there nor completes one that was
        // still being timed.
        QCOMPARE(rig.device.is_breathing_pause_alarm_active(), before == u"alarm");
        QCOMPARE(rig.device.alarm_message,
                 before == u"alarm" ? QStringLiteral("呼吸暂停警告") : QStringLiteral("传感器未佩戴"));
        // 20 s more without a second raise: one alarm for as long as the sensor stays off.
        rig.send(Json{{"temp", 30.0}, {"wave", 0.0}, {"sleep", "unworn"}}, 20);
        rig.tick();
        QCOMPARE(rig.raised("sensor_unworn"), 1);
        QVERIFY(!rig.device.is_breathing_pause_timing());
    }

    // Off for less than 10 s is no alarm, and the next time counts anew.
    void sensor_off_briefly()
    {
        Rig rig;
        rig.send(Json{{"temp", 36.5}, {"sleep", "sleep"}});
        // Three times 9 s make 27 s off in all; added up they would be an alarm, but each stretch
        // counts alone.
        for (int i = 0; i < 3; ++i) {
            rig.send(Json{{"sleep", "unworn"}}, 9);
            rig.tick();
            rig.send(Json{{"sleep", "sleep"}}, 5);
            // Being worn again takes the deadline away, so nothing can fire late.
            QVERIFY(!rig.device.next_deadline());
        }
        QCOMPARE(rig.raises.count(), 0);
    }

    // Worn and warm again ends the sensor alarm; unhandled, it stays shown
    // until acknowledged.
    void sensor_worn_again_ends()
    {
        Rig rig;
        rig.send(Json{{"temp", 36.5}, {"sleep", "sleep"}});
        // Off for two reasons at once, cold and reported unworn; both have to go before the alarm
        // ends.
        rig.send(Json{{"temp", 31.0}, {"wave", 0.0}, {"sleep", "unworn"}});
        rig.to_deadline();
        rig.tick();
        QVERIFY(rig.device.alarm_condition(AlarmType::SENSOR_UNWORN).active);
        rig.send(Json{{"temp", 36.4}, {"wave", 0.6}}); // warm, but still reported unworn
        QVERIFY(rig.device.alarm_condition(AlarmType::SENSOR_UNWORN).active);
        // The second reason goes, while the warm temperature is still known from the message
        // before.
        rig.send(Json{{"sleep", "sleep"}});
        QVERIFY(!rig.device.alarm_condition(AlarmType::SENSOR_UNWORN).active);
        QVERIFY(rig.device.alarm_condition(AlarmType::SENSOR_UNWORN).latched);
        QCOMPARE(rig.device.alarm_message, QStringLiteral("传感器未佩戴"));
        // The alarm is latched, so this acknowledges it; for an active one the same call would
        // only start a pause.
        const std::vector<HandledAlarm> handled = rig.device.silence_alarm_by_type(AlarmCategory::TECHNICAL);
        QCOMPARE(handled.size(), 1u);
        QVERIFY(handled.front().acknowledged);
        QVERIFY(rig.device.current_alarms.empty());
        QVERIFY(rig.device.alarm_message.isEmpty());
    }

    // A pausing baby whose battery runs low: the pause names the card, the
    // battery is counted beside it.
    void pausing_baby_with_low_battery()
    {
        Rig rig;
        // 19 is below the limit of 20, so the battery alarm is there first and still has to give
        // way.
        rig.device.process_status_message(Json{{"event", "battery"}, {"value", 19}});
        rig.send(Json{{"temp", 36.6}, {"wave", 0.6}}, 1);
        QCOMPARE(alarm_line_of(rig.device).text, QStringLiteral("电量低"));
        rig.send(Json{{"wave", 0.0}});
        rig.to_deadline();
        QVERIFY(rig.tick());
        // Chosen by priority and not by time, as the battery alarm is the older one.
        QCOMPARE(rig.device.top_alarm(), std::optional(AlarmType::BREATHING_WEAK));
        AlarmLine line = alarm_line_of(rig.device);
        // The number after the plus counts the other alarms, here the battery.
        QCOMPARE(line.text, QStringLiteral("呼吸暂停警告 +1"));
        QCOMPARE(line.priority, AlarmPriority::HIGH);
        QCOMPARE(line.others, 1);
        // Handled: still first, now with its time left.
        rig.device.silence_alarm_by_type(AlarmCategory::BREATHING_PAUSE);
        rig.clock.advance(30);
        line = alarm_line_of(rig.device);
        QCOMPARE(line.type, std::optional(AlarmType::BREATHING_WEAK));
        // 30 s of the 120 s pause are over, which leaves 90 s, written as 1:30. A handled alarm
        // keeps its place ahead of the unhandled battery.
        QCOMPARE(line.text, QStringLiteral("呼吸暂停 已静音 1:30 +1"));
    }

    // Battery levels as the gateway reports them; "电量低" at 20 % or less,
    // once until the battery is above 30 % again.
    void battery_low_once_data()
    {
        QTest::addColumn<QList<int>>("levels");
        QTest::addColumn<int>("raised");
        QTest::addColumn<bool>("holds"); // else ended (latched) or never raised
        QTest::newRow("falling to 19") << QList<int>{25, 21, 19, 18, 17} << 1 << true;
        QTest::newRow("exactly 20") << QList<int>{20} << 1 << true;
        QTest::newRow("21 is not low") << QList<int>{40, 21, 21} << 0 << false;
        // 30 is not above 30, so the last 19 still belongs to the first episode.
        QTest::newRow("hovering below 30 does not re-arm") << QList<int>{19, 28, 19, 30, 19} << 1 << true;
        // 31 ends the first episode and the second 19 starts another.
        QTest::newRow("above 30 re-arms and ends") << QList<int>{19, 31, 19} << 2 << true;
        QTest::newRow("charged") << QList<int>{15, 80} << 1 << false;
    }

    void battery_low_once()
    {
        QFETCH(QList<int>, levels);
        QFETCH(int, raised);
        QFETCH(bool, holds);
        Rig rig;
        for (int i = 0; i < levels.size(); ++i) {
            // Both forms the gateway uses.
            if (i % 2)
                rig.device.process_status_message(Json{{"event", "battery"}, {"value", levels[i]}});
            else
                rig.device.process_status_message(
                    Json{{"event", "device_status"}, {"battery", levels[i]}, {"connected", true}});
        }
        // Levels that go on falling inside one episode do not raise again.
        QCOMPARE(rig.raised("battery_low"), raised);
        QCOMPARE(rig.device.alarm_condition(AlarmType::BATTERY_LOW).active, holds);
        // An ended one is shown until acknowledged.
        QCOMPARE(rig.device.current_alarms.contains(AlarmType::BATTERY_LOW), raised > 0);
    }

    // A low battery is one episode until a charge: handled, it is heard
    // again when the pause ends; charged, it latches; a later discharge is
    // a new alarm. Nothing handled beforehand holds a raise back.
    void battery_low_until_charged()
    {
        Rig rig;
        rig.device.process_status_message(Json{{"event", "battery"}, {"value", 19}});
        QCOMPARE(rig.raised("battery_low"), 1);
        // The battery is still low, so this pauses the alarm and does not remove it.
        rig.device.silence_alarm_by_type(AlarmCategory::TECHNICAL);
        QVERIFY(rig.device.is_alarm_paused(AlarmType::BATTERY_LOW));
        // The one deadline of this record is the end of the pause.
        rig.to_deadline();
        QVERIFY(rig.tick());
        QVERIFY(rig.device.alarm_wants_sound(AlarmType::BATTERY_LOW));
        // Still the same episode, so the lower level does not raise.
        rig.device.process_status_message(Json{{"event", "battery"}, {"value", 18}});
        QCOMPARE(rig.raised("battery_low"), 1);
        rig.device.process_status_message(Json{{"event", "battery"}, {"value", 80}});
        QVERIFY(rig.device.alarm_condition(AlarmType::BATTERY_LOW).latched);
        // One alarm handled, and this time it was latched, so it is gone afterwards.
        QCOMPARE(rig.device.silence_alarm_by_type(AlarmCategory::TECHNICAL).size(), 1u);
        QVERIFY(rig.device.current_alarms.empty());
        // 20 itself is low, and the charge to 80 before it has armed the rule again.
        rig.device.process_status_message(Json{{"event", "battery"}, {"value", 20}});
        QCOMPARE(rig.raised("battery_low"), 2);
    }

    // The offline time-out: "设备离线" for a device that went quiet and for
    // one never heard from; the next message ends it, shown until acknowledged.
    void offline_and_back()
    {
        Rig rig;
        QSignalSpy status(&rig.device, &DeviceData::status_updated);
        // The return value tells whether the state changed, so the second call below gives false
        // and raises nothing.
        QVERIFY(rig.device.mark_offline()); // never heard from
        QCOMPARE(rig.raised("device_offline"), 1);
        QCOMPARE(status.count(), 1);
        QVERIFY(!rig.device.mark_offline()); // once
        QCOMPARE(rig.raised("device_offline"), 1);
        rig.send(Json{{"temp", 36.5}});
        QCOMPARE(rig.device.status, DeviceStatus::ONLINE);
        // A reading ends the alarm by itself, but nobody has acknowledged it yet.
        QVERIFY(rig.device.alarm_condition(AlarmType::DEVICE_OFFLINE).latched);

        QVERIFY(rig.device.mark_offline());
        QCOMPARE(rig.device.status, DeviceStatus::OFFLINE);
        // The first alarm was still latched; a new time offline is a new episode all the same.
        QCOMPARE(rig.raised("device_offline"), 2);
        QVERIFY(rig.device.alarm_condition(AlarmType::DEVICE_OFFLINE).active);
        QCOMPARE(rig.device.alarm_message, QStringLiteral("设备离线"));
        QVERIFY(!rig.device.mark_offline()); // already offline: once
        QCOMPARE(rig.raised("device_offline"), 2);
        // A status message is a sign of life as good as a reading.
        rig.device.process_status_message(Json{{"event", "connected"}});
        QVERIFY(!rig.device.alarm_condition(AlarmType::DEVICE_OFFLINE).active);
        QVERIFY(rig.device.alarm_condition(AlarmType::DEVICE_OFFLINE).latched);
        rig.device.silence_alarm_by_type(AlarmCategory::TECHNICAL);
        QVERIFY(rig.device.alarm_message.isEmpty());
        QCOMPARE(rig.raised("device_offline"), 2);
    }

    void choking_warning_raises_nothing()
    {
        // Both switches are asked for, so the silence below cannot come from a switch that was
        // left off.
        Rig rig(Json{{"choking_alarm_enabled", true}, {"intense_activity_alarm_enabled", true}});
        rig.send(Json{{"temp", 36.5}});
        // The two warnings take turns, 15 of each, one per second.
        for (int i = 0; i < 30; ++i)
            rig.send(Json{{"warning", i % 2 ? "choking" : "hiact"}}, 1);
        QCOMPARE(rig.raises.count(), 0);
        // Asked for as true, yet it reads false: this alarm cannot be turned on through the
        // settings.
        QCOMPARE(rig.device.alarm_settings()["choking_alarm_enabled"], false);
    }
};

// No window is needed, so the tests also run where there is no display. The moc include below
// belongs to it, as the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestAlarmRules)
#include "tst_alarm_rules.moc"

// The alarm rules inside the device record, driven reading by reading with a
// frozen clock.
#include "core/settings.h"
#include "models/device_data.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// One record with a settings store of its own and a spy on its raises.
struct Rig {
    // With no argument the device still gets an update with an empty object, so such a case runs
    // on the record's own default switches and thresholds.
    explicit Rig(const Json &alarm_settings = Json::object())
    {
        device.update_alarm_settings(alarm_settings);
    }

    // The clock moves after the message, so advance_after is the gap before whatever comes next. A
    // loop sending with 10 puts its readings at 0, 10 and 20 s and leaves the clock at 30 s, which
    // later gap sums must take into account.
    void send(const Json &message, double advance_after = 0)
    {
        device.process_data_message(message);
        clock.advance(advance_after);
    }

    // Counts one type among the recorded raises. Argument 1 of alarm_triggered is the type and
    // argument 2 the text, while raises.count() covers every type together.
    int raised(const char *type) const
    {
        int count = 0;
        for (const QList<QVariant> &args : raises) {
            if (args.at(1).toString() == QLatin1String(type))
                ++count;
        }
        return count;
    }

    // Order matters from here to the end of the struct: settings reads its directory from env,
    // device keeps a pointer to settings, and the spy attaches to device. Members are destroyed in
    // reverse, so the spy and the device go before what they depend on.
    FakeClock clock;
    TempEnv env;
    Settings settings{env.config_dir()};
    DeviceData device{QStringLiteral("aa:bb:cc:00:11:22"), Json::object(), &settings};
    // Attached before the constructor body runs, so a raise caused by the first settings update
    // would be counted too.
    QSignalSpy raises{&device, &DeviceData::alarm_triggered};
};

} // namespace

// Each case or data row builds its own Rig, so streaks, silences and once flags start fresh. Time
// passes only through the fake clock, which lets a 30-minute gap be tested exactly and without
// waiting.
class TestAlarmRules : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the cases, so the type is registered by the time the first spy or
    // connection is made.
    void initTestCase() { jsonutil::register_metatype(); }

    // Ten prone messages in a row raise, and the tenth has index 9. The raise belongs to the
    // message that completes the streak, hence an index rather than a yes or no.
    void posture_streak_data()
    {
        QTest::addColumn<QString>("postures"); // P prone, F flat, S seated, L left
        QTest::addColumn<int>("raised_at");    // index of the raising message, -1: none
        QTest::newRow("nine prone") << "PPPPPPPPP" << -1;
        QTest::newRow("tenth prone") << "PPPPPPPPPP" << 9;
        QTest::newRow("eleventh raises nothing more") << "PPPPPPPPPPP" << 9;
        // Five prone, then flat at index 5 sets the streak back to nothing. The ten that follow
        // occupy indexes 6 to 15, so the raise comes at 15 and not at 10, where a streak that
        // ignored the flat reading would reach ten.
        QTest::newRow("flat restarts") << "PPPPPFPPPPPPPPPP" << 15;
        QTest::newRow("seated restarts") << "PPPPPPPPPSP" << -1;
        // Twelve would be enough for a raise, but the rig turns on only the prone switch.
        QTest::newRow("left without its switch") << "LLLLLLLLLLLL" << -1;
    }

    void posture_streak()
    {
        QFETCH(QString, postures);
        QFETCH(int, raised_at);
        Rig rig(Json{{"prone_sleep_alarm", true}});
        // The temperature goes in a message of its own, because the posture rule judges a message
        // by the temperature stored before it. Sent together with the first posture, it would cost
        // the streak one reading and shift each expected index.
        rig.send(Json{{"temp", 36.5}});
        int first_raise = -1;
        for (int i = 0; i < postures.size(); ++i) {
            // Any letter other than P, F and S becomes the left position, so a typing slip in a
            // row would pass as L.
            const char *code = postures[i] == u'P'   ? "POS_LIEDOWN"
                               : postures[i] == u'F' ? "POS_FLAT"
                               : postures[i] == u'S' ? "POS_SIT"
                                                     : "POS_LEFT";
            rig.send(Json{{"pos", code}}, 1);
            // Notes only the first message after which a raise was seen; the count below then
            // shows that later messages added none.
            if (first_raise < 0 && rig.raises.count() > 0)
                first_raise = i;
        }
        QCOMPARE(first_raise, raised_at);
        QCOMPARE(rig.raises.count(), raised_at >= 0 ? 1 : 0);
        // The posture alarm stays active after its raise. In the row with eleven prone readings it
        // is still on one message later.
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
        // Two more than the ten that raise, with no temperature received at all.
        for (int i = 0; i < 12; ++i)
            rig.send(Json{{"pos", "POS_LIEDOWN"}});
        QCOMPARE(rig.device.posture_abnormal_streak, 0);
        rig.send(Json{{"temp", 32.9}});
        rig.send(Json{{"pos", "POS_LIEDOWN"}});
        QCOMPARE(rig.device.posture_abnormal_streak, 0);
        // The stored temperature is still 32.9 when the posture is judged, so this message does
        // not count. Its 36.5 takes effect for the next one, which starts the streak at 1.
        rig.send(Json{{"pos", "POS_LIEDOWN"}, {"temp", 36.5}});
        QCOMPARE(rig.device.posture_abnormal_streak, 0);
        rig.send(Json{{"pos", "POS_LIEDOWN"}});
        QCOMPARE(rig.device.posture_abnormal_streak, 1);
        QCOMPARE(rig.raises.count(), 0);
    }

    // Silencing takes the alarm away but leaves the streak at ten or more. Once the silence is
    // over a single prone message raises again, with no need for ten new ones.
    void posture_streak_survives_silence()
    {
        Rig rig(Json{{"prone_sleep_alarm", true}});
        rig.send(Json{{"temp", 36.5}});
        for (int i = 0; i < 10; ++i)
            rig.send(Json{{"pos", "POS_LIEDOWN"}}, 1);
        QCOMPARE(rig.raised("posture_abnormal"), 1);
        rig.device.silence_alarm_by_type(QStringLiteral("posture"));
        QVERIFY(!rig.device.is_posture_alarm_active());
        // This eleventh message falls inside the silence and raises nothing. The clock then moves
        // 120 s, to the very end of the silence, and the next message already gets through: the
        // end itself no longer counts as silenced.
        rig.send(Json{{"pos", "POS_LIEDOWN"}}, 120);
        QCOMPARE(rig.raised("posture_abnormal"), 1);
        rig.send(Json{{"pos", "POS_LIEDOWN"}});
        QCOMPARE(rig.raised("posture_abnormal"), 2);
    }

    // Both limits are strict: 38.0 and 32.5 are still normal, 38.1 and 32.4 are not. Three
    // readings in a row are needed to raise. Clearing is uneven, since one normal reading ends a
    // high alarm while a low one takes three.
    void temperature_thresholds_data()
    {
        QTest::addColumn<QList<double>>("readings");
        QTest::addColumn<bool>("high_on");
        QTest::addColumn<bool>("low_on");
        QTest::addColumn<QStringList>("current");
        QTest::addColumn<int>("raises");
        const QStringList none;
        const QStringList high{QStringLiteral("high_temp")};
        const QStringList low{QStringLiteral("low_temp")};
        QTest::newRow("38.0 is not high") << QList<double>{38.0, 38.0, 38.0, 38.0} << true << false << none << 0;
        QTest::newRow("two above") << QList<double>{38.1, 38.1} << true << false << none << 0;
        QTest::newRow("three above") << QList<double>{38.1, 38.1, 38.1} << true << false << high << 1;
        QTest::newRow("more above raise once") << QList<double>{39, 39, 39, 39, 39} << true << false << high << 1;
        // Five readings, four of them high, but the 37.0 in the middle leaves streaks of two and
        // two, both short of three.
        QTest::newRow("normal restarts the streak") << QList<double>{38.1, 38.1, 37.0, 38.1, 38.1} << true << false
                                                    << none << 0;
        QTest::newRow("one normal clears high") << QList<double>{38.1, 38.1, 38.1, 37.0} << true << false << none
                                                << 1;
        // The low switch is on here, which shows that a high reading is not picked up by the other
        // temperature rule.
        QTest::newRow("high switch off") << QList<double>{39, 39, 39} << false << true << none << 0;
        QTest::newRow("32.5 is not low") << QList<double>{32.5, 32.5, 32.5, 32.5} << true << true << none << 0;
        QTest::newRow("three below") << QList<double>{32.4, 32.4, 32.4} << true << true << low << 1;
        QTest::newRow("low off by default") << QList<double>{32, 32, 32} << true << false << none << 0;
        // Two normal readings leave the low alarm current; the row below adds the third and it
        // goes. The raise count is 1 in both, because clearing an alarm does not take back its
        // raise.
        QTest::newRow("two normal keep low") << QList<double>{32, 32, 32, 36, 36} << true << true << low << 1;
        QTest::newRow("three normal clear low") << QList<double>{32, 32, 32, 36, 36, 36} << true << true << none
                                                << 1;
    }

    void temperature_thresholds()
    {
        QFETCH(QList<double>, readings);
        QFETCH(bool, high_on);
        QFETCH(bool, low_on);
        QFETCH(QStringList, current);
        QFETCH(int, raises);
        Rig rig(Json{{"high_temp_alarm_enabled", high_on}, {"low_temp_alarm_enabled", low_on}});
        for (const double t : readings)
            rig.send(Json{{"temp", t}}, 10);
        // Compares the whole list of current alarms, so an unexpected alarm of another type fails
        // the row as well.
        QCOMPARE(rig.device.current_alarms.values(), current);
        QCOMPARE(rig.raises.count(), raises);
    }

    // A low period gives one raise however long it lasts. The once flag is set by the raise,
    // outlives a silence, and is cleared by three normal readings, after which three low ones
    // raise again.
    void low_temperature_once_per_period()
    {
        Rig rig(Json{{"low_temp_alarm_enabled", true}});
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 1);
        QCOMPARE(rig.device.alarm_message, QStringLiteral("低温/脱落警告"));
        rig.device.silence_alarm_by_type(QStringLiteral("temperature"));
        rig.clock.advance(150); // past the two minutes
        // The fourth and fifth low readings in a row, sent after the silence has run out. The
        // streak is long enough and nothing is silenced, so only the once flag keeps the count at
        // 1.
        rig.send(Json{{"temp", 32.0}}, 10);
        rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 1);
        QVERIFY(rig.device.low_temp_alarm_triggered_once);
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 36.5}}, 10);
        QVERIFY(!rig.device.low_temp_alarm_triggered_once);
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 2);
    }

    // A gap between low readings longer than 30 minutes starts a new period. Exactly 30 still
    // belongs to the old one.
    void low_temperature_period_gap_data()
    {
        QTest::addColumn<double>("gap_minutes");
        QTest::addColumn<bool>("rearmed");
        QTest::newRow("29 minutes") << 29.0 << false;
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
        // The last send already moved the clock 10 s, so those are taken off to make the gap
        // between the two readings exact: for 30 minutes, 1800 - 10 = 1790 s more.
        rig.clock.advance(gap_minutes * 60 - 10);
        rig.send(Json{{"temp", 32.0}});
        // A new period keeps the current alarm.
        QVERIFY(rig.device.current_alarms.contains(AlarmType::LOW_TEMP));
        QCOMPARE(rig.device.low_temp_alarm_triggered_once, !rearmed);
        // A new period counts this reading as its first. Otherwise it is the fourth in a row after
        // the three that raised.
        QCOMPARE(rig.device.low_temp_abnormal_streak, rearmed ? 1 : 4);
        // The alarm from the old period is still current, so it is silenced away first, and 180 s
        // carry the clock past that silence. Two more readings then bring a re-armed streak to 1 +
        // 2 = 3 and raise; without re-arming the once flag holds.
        rig.device.silence_alarm_by_type(QStringLiteral("temperature"));
        rig.clock.advance(180);
        rig.send(Json{{"temp", 32.0}}, 10);
        rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), rearmed ? 2 : 1);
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
        // Both rows start with the low switch on and an alarm raised; they differ in whether any
        // temperature rule is left running. The state is checked after one more reading has passed
        // under the new switches.
        rig.device.update_alarm_settings(Json{{"low_temp_alarm_enabled", false}, {"high_temp_alarm_enabled", high_on}});
        rig.send(Json{{"temp", 32.0}}, 10);
        QVERIFY(!rig.device.is_temperature_alarm_active());
        QVERIFY(!rig.device.low_temp_alarm_triggered_once);
        rig.device.update_alarm_settings(Json{{"low_temp_alarm_enabled", true}, {"high_temp_alarm_enabled", true}});
        // Again three readings, as the streak starts over. No silence was set in this case, so the
        // second raise depends on the cleared flag alone.
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 2);
    }

    // A raise that is blocked goes into held_alarms instead of current_alarms and sends no signal.
    // It must not use up the one raise of the period, or a patient still cold after the unblock
    // would get no alarm.
    void blocked_raise_leaves_once_flag()
    {
        Rig rig(Json{{"low_temp_alarm_enabled", true}});
        rig.device.set_alarm_blocked(true);
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raises.count(), 0);
        QVERIFY(rig.device.current_alarms.empty());
        QVERIFY(rig.device.held_alarms.contains(AlarmType::LOW_TEMP));
        QVERIFY(!rig.device.low_temp_alarm_triggered_once);
        // Still cold after the unblock: the next reading raises, once per period.
        rig.device.set_alarm_blocked(false);
        QVERIFY(rig.device.held_alarms.empty());
        // One reading is enough here, because the streak went on counting during the block and now
        // stands at four.
        rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 1);
        QVERIFY(rig.device.low_temp_alarm_triggered_once);
        rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 1);
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 36.5}}, 10);
        for (int i = 0; i < 3; ++i)
            rig.send(Json{{"temp", 32.0}}, 10);
        QCOMPARE(rig.raised("low_temp"), 2);
    }

    // The counter starts at 4 on the first low wave and adds whole seconds: 11 s give 15, while
    // 10.9 s give 14 and stay below a threshold of 15. The shown value stops at 99, but the
    // threshold is compared with the uncapped one.
    void breathing_pause_raise_data()
    {
        QTest::addColumn<bool>("by_tick"); // the card's once-a-second run instead of a message
        QTest::addColumn<double>("after");
        QTest::addColumn<bool>("raised");
        QTest::addColumn<int>("counter");
        QTest::addColumn<int>("threshold");
        QTest::newRow("message at 11 s") << false << 11.0 << true << 15 << 15;
        QTest::newRow("message at 10.9 s") << false << 10.9 << false << 14 << 15;
        QTest::newRow("tick at 11 s") << true << 11.0 << true << 15 << 15;
        QTest::newRow("tick at 10.5 s") << true << 10.5 << false << 14 << 15;
        QTest::newRow("long pause, counter capped") << false << 200.0 << true << 99 << 15;
        QTest::newRow("threshold 25 by tick") << true << 21.0 << true << 25 << 25;
        // The shown counter stops at 99; a longer threshold must still be reached.
        QTest::newRow("threshold 120 before it") << true << 115.9 << false << 99 << 120;
        QTest::newRow("threshold 120 reached by tick") << true << 116.0 << true << 99 << 120;
        QTest::newRow("threshold 120 reached by message") << false << 300.0 << true << 99 << 120;
    }

    void breathing_pause_raise()
    {
        QFETCH(bool, by_tick);
        QFETCH(double, after);
        QFETCH(bool, raised);
        QFETCH(int, counter);
        QFETCH(int, threshold);
        Rig rig(Json{{"breathing_pause_seconds", threshold}});
        // Without a warm reading first the sensor counts as not worn, and the wave on the next
        // line would start no timing.
        rig.send(Json{{"temp", 36.5}});
        rig.send(Json{{"wave", 0.0}});
        QVERIFY(rig.device.is_breathing_pause_timing);
        QCOMPARE(rig.device.get_breathing_pause_seconds(), 4);
        rig.clock.advance(after);
        // Read before the tick or message is sent: the counter follows the clock by itself and
        // needs no event to move on.
        QCOMPARE(rig.device.get_breathing_pause_seconds(), counter);
        // Both ways in must give the same result. The tick gets the steady time passed in, while
        // the message carries another low wave, 0.05, which keeps the pause going.
        if (by_tick)
            rig.device._check_breathing_pause_alarm_with_timing(rig.clock.steady());
        else
            rig.send(Json{{"wave", 0.05}});
        QCOMPARE(rig.raised("breathing_weak"), raised ? 1 : 0);
        if (raised)
            QCOMPARE(rig.raises.at(0).at(2).toString(), QStringLiteral("呼吸暂停警告"));
    }

    // The once-a-second run only continues a pause that a wave started.
    void tick_needs_a_timed_low_wave()
    {
        // Tries two states without a pause, each left for 30 s, about twice what a raise needs: no
        // wave at all, then a wave of 0.5 that counts as breathing. The counter then reads 0 and
        // not its starting value of 4.
        Rig rig;
        rig.send(Json{{"temp", 36.5}});
        rig.clock.advance(30);
        rig.device._check_breathing_pause_alarm_with_timing(rig.clock.steady());
        QVERIFY(!rig.device.is_breathing_pause_timing);
        rig.send(Json{{"wave", 0.5}}, 30);
        rig.device._check_breathing_pause_alarm_with_timing(rig.clock.steady());
        QVERIFY(!rig.device.is_breathing_pause_timing);
        QCOMPARE(rig.device.get_breathing_pause_seconds(), 0);
        QCOMPARE(rig.raises.count(), 0);
    }

    void breathing_resumed_restarts_timing()
    {
        Rig rig;
        rig.send(Json{{"temp", 36.5}});
        rig.send(Json{{"wave", 0.0}}, 5);
        rig.send(Json{{"wave", 0.3}}, 1);
        QVERIFY(!rig.device.is_breathing_pause_timing);
        // The first wave came 6 s earlier. Were its timing still running, the next message at 16.9
        // s would stand at 4 + 16 = 20 and raise. Counted from here it stands at 14, and the last
        // 0.1 s brings it to 15.
        rig.send(Json{{"wave", 0.0}}, 10.9); // timing again from here
        rig.send(Json{{"wave", 0.0}}, 0.1);
        QCOMPARE(rig.raises.count(), 0);
        rig.send(Json{{"wave", 0.1}}); // at 0.1 still no breathing
        QCOMPARE(rig.raised("breathing_weak"), 1);
    }

    // A pause alarm and its timing end separately. Breathing ends the timing and leaves the alarm
    // current; a silence does the reverse. Losing the sensor or the switch ends both.
    void breathing_pause_latch_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("still_current");
        QTest::addColumn<bool>("still_timing");
        QTest::newRow("breathing resumes") << "resume" << true << false;
        QTest::newRow("nurse silences") << "silence" << false << true;
        QTest::newRow("unworn, then a wave") << "unworn" << false << false;
        // A wave is judged by the sleep state from before its message, so the alarm and the timing
        // both outlast this one. The row above needs a second message for the same reason.
        QTest::newRow("unworn in the same message") << "unworn_same" << true << true;
        QTest::newRow("switched off, then a wave") << "off" << false << false;
        QTest::newRow("sensor cools to 33.8") << "cold" << false << false;
    }

    void breathing_pause_latch()
    {
        QFETCH(QString, action);
        QFETCH(bool, still_current);
        QFETCH(bool, still_timing);
        Rig rig;
        rig.send(Json{{"temp", 36.5}});
        // 12 s give 4 + 12 = 16, past the default threshold of 15, so the next low wave raises.
        rig.send(Json{{"wave", 0.0}}, 12);
        rig.send(Json{{"wave", 0.0}}, 1);
        QVERIFY(rig.device.is_breathing_pause_alarm_active());
        if (action == u"resume") {
            // Two breathing waves a minute apart, to show that neither more breathing nor time
            // clears the alarm.
            rig.send(Json{{"wave", 0.8}}, 60);
            rig.send(Json{{"wave", 0.9}});
        } else if (action == u"silence") {
            rig.device.silence_alarm_by_type(QStringLiteral("breathing_pause"));
        } else if (action == u"unworn") {
            rig.send(Json{{"sleep", "unworn"}});
            rig.send(Json{{"wave", 0.0}});
        } else if (action == u"unworn_same") {
            rig.send(Json{{"wave", 0.0}, {"sleep", "unworn"}});
        } else if (action == u"off") {
            rig.device.update_alarm_settings(Json{{"breathing_pause_alarm_enabled", false}});
            rig.send(Json{{"wave", 0.0}});
        } else {
            rig.send(Json{{"temp", 33.8}});
        }
        QCOMPARE(rig.device.is_breathing_pause_alarm_active(), still_current);
        QCOMPARE(rig.device.is_breathing_pause_timing, still_timing);
    }

    // A cooling sensor ends a current pause alarm by silencing its category
    // for the configured minutes; waves are ignored while it stays cold.
    void cold_sensor_silences_breathing_pause()
    {
        Rig rig;
        rig.settings.set("silence_breathing_pause_minutes", 5);
        rig.send(Json{{"temp", 36.5}});
        rig.send(Json{{"wave", 0.0}}, 12);
        rig.send(Json{{"wave", 0.0}}, 1);
        QCOMPARE(rig.raised("breathing_weak"), 1);

        rig.send(Json{{"temp", 33.8}});
        QVERIFY(!rig.device.is_breathing_pause_alarm_active());
        // What is left is the technical alarm that says why the pause alarm went.
        QCOMPARE(rig.device.alarm_message, QStringLiteral("传感器未佩戴"));
        QCOMPARE(rig.device.current_alarms.types(), std::vector<AlarmType>{AlarmType::SENSOR_UNWORN});
        // The send moved the clock by nothing, so the silence must end exactly 5 x 60 = 300 s from
        // now. This also shows that the minutes come from the settings store.
        QCOMPARE(*rig.device.silenced_until(QStringLiteral("breathing_pause")), rig.clock.now() + 300);
        // The history size is compared because a missing raise alone would not show that the waves
        // were dropped and not stored.
        const std::size_t waves = rig.device.breathing_wave_history.size();
        rig.send(Json{{"wave", 0.0}}, 20);
        rig.send(Json{{"wave", 0.0}});
        QCOMPARE(rig.device.breathing_wave_history.size(), waves);
        QVERIFY(!rig.device.is_breathing_pause_timing);

        // Warm again: a new pause is timed, but the silence holds its raise back.
        rig.send(Json{{"temp", 36.5}});
        rig.send(Json{{"wave", 0.0}}, 20);
        rig.send(Json{{"wave", 0.0}});
        QCOMPARE(rig.raised("breathing_weak"), 1);
        // Past the end of the silence. The pause timed since the sensor warmed up is still
        // running, so the next low wave raises at once without a new wait of 11 s.
        rig.clock.advance(300);
        rig.send(Json{{"wave", 0.0}});
        QCOMPARE(rig.raised("breathing_weak"), 2);
    }

    // It takes 21 readings above 60 within 1200 s. The first and the last of 21 readings are 20
    // intervals apart: 20 x 60 = 1200 s still counts the oldest, 20 x 61 = 1220 s drops it and
    // leaves 20. A rate of exactly 60 does not count.
    void rapid_breathing_window_data()
    {
        QTest::addColumn<double>("interval");
        QTest::addColumn<int>("readings");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("raised");
        QTest::newRow("twenty") << 10.0 << 20 << 61 << false;
        QTest::newRow("twenty-first") << 10.0 << 21 << 61 << true;
        QTest::newRow("oldest at the window start stays") << 60.0 << 21 << 61 << true;
        QTest::newRow("oldest out of the window") << 61.0 << 21 << 61 << false;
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
            // Checked before each send, so a raise can come only from the last reading of the row.
            QCOMPARE(rig.raises.count(), 0);
            rig.send(Json{{"rr", rate}}, i + 1 < readings ? interval : 0);
        }
        QCOMPARE(rig.raised("breathing_rapid"), raised ? 1 : 0);
        // The stored events stay bounded at the number a raise needs, also in the row that sends
        // 30 readings.
        QVERIFY(rig.device.rapid_breathing_events.size() <= 21u);
        if (raised)
            QCOMPARE(rig.device.alarm_message, QStringLiteral("呼吸急促警告"));
    }

    void rapid_breathing_needs_worn_sensor()
    {
        Rig rig(Json{{"rapid_breathing_alarm_enabled", true}});
        // More than the 21 that would raise, but with no temperature yet the sensor is taken as
        // not worn.
        for (int i = 0; i < 25; ++i)
            rig.send(Json{{"rr", 80}}, 1);
        QCOMPARE(rig.raises.count(), 0);
        rig.send(Json{{"temp", 36.5}});
        for (int i = 0; i < 21; ++i)
            rig.send(Json{{"rr", 80}}, 1);
        QVERIFY(rig.device.is_rapid_breathing_alarm_active());
        // Lower readings do not clear it; a cold sensor in the same message does.
        rig.send(Json{{"rr", 30}}, 1);
        QVERIFY(rig.device.is_rapid_breathing_alarm_active());
        // This rule sees the temperature of its own message, unlike the posture rule. The events
        // go along with the alarm, so a later alarm has to gather its readings anew.
        rig.send(Json{{"rr", 30}, {"temp", 32.9}});
        QVERIFY(!rig.device.is_rapid_breathing_alarm_active());
        QVERIFY(rig.device.rapid_breathing_events.empty());
    }

    // A listener to data_updated can rely on the alarms of that message being raised already. Both
    // rules are made to fire on the same message to pin down their order as well.
    void alarm_triggered_before_data_updated()
    {
        Rig rig;
        QStringList order;
        // The connections end with this object. It is declared after the list, so it is destroyed
        // first and no slot can write to a list that is gone.
        QObject context;
        connect(&rig.device, &DeviceData::alarm_triggered, &context,
                [&order](const QString &, const QString &type, const QString &) { order << type; });
        connect(&rig.device, &DeviceData::data_updated, &context,
                [&order](const QString &, const Json &) { order << QStringLiteral("data_updated"); });
        rig.send(Json{{"temp", 38.6}, {"wave", 0.0}}, 5);
        rig.send(Json{{"temp", 38.6}, {"wave", 0.0}}, 7);
        QCOMPARE(order, QStringList({"data_updated", "data_updated"}));
        order.clear();
        // The third high reading, and 5 + 7 = 12 s into the pause, so 4 + 12 = 16 passes 15. This
        // works only because the first message already started the timing with its own
        // temperature: from the second it would be 4 + 7 = 11.
        rig.send(Json{{"temp", 38.6}, {"wave", 0.0}});
        QCOMPARE(order, QStringList({"high_temp", "breathing_weak", "data_updated"}));
    }

    // The sensor comes off while a pause is in hand: "传感器未佩戴", whatever
    // the low-temperature switch says; with no pause in hand nothing.
    void sensor_taken_off_data()
    {
        QTest::addColumn<QString>("before"); // timing, alarm, breathing
        QTest::addColumn<QString>("off");    // cold, unworn, unworn_with_wave
        QTest::addColumn<bool>("low_temp_switch");
        QTest::addColumn<int>("raised");
        // 33.8 is cold enough to count as not worn for the pause rule, yet above the 32.5 of the
        // low-temperature rule. The alarm here is therefore not a low-temperature one under
        // another name.
        QTest::newRow("timing, cools to 33.8") << "timing" << "cold" << false << 1;
        QTest::newRow("timing, cools, low switch on") << "timing" << "cold" << true << 1;
        QTest::newRow("timing, reported unworn") << "timing" << "unworn" << false << 1;
        // The raise comes with this very message, even though its wave is still judged by the
        // earlier sleep state.
        QTest::newRow("timing, unworn with a wave") << "timing" << "unworn_with_wave" << false << 1;
        QTest::newRow("alarm current, breathing again, cools") << "alarm" << "cold" << false << 1;
        QTest::newRow("alarm current, reported unworn") << "alarm" << "unworn" << false << 1;
        QTest::newRow("breathing, cools") << "breathing" << "cold" << false << 0;
        QTest::newRow("breathing, reported unworn") << "breathing" << "unworn" << false << 0;
    }

    void sensor_taken_off()
    {
        QFETCH(QString, before);
        QFETCH(QString, off);
        QFETCH(bool, low_temp_switch);
        QFETCH(int, raised);
        Rig rig(Json{{"low_temp_alarm_enabled", low_temp_switch}});
        rig.send(Json{{"temp", 36.5}, {"sleep", "sleep"}});
        if (before == u"timing") {
            // Three seconds stand at 7 of 15: a pause is being timed but has raised nothing yet.
            rig.send(Json{{"wave", 0.0}}, 3);
            QVERIFY(rig.device.is_breathing_pause_timing);
        } else if (before == u"alarm") {
            // Gets the alarm current and then lets breathing return, so that the alarm alone,
            // without running timing, is what counts as a pause in hand.
            rig.send(Json{{"wave", 0.0}}, 12);
            rig.send(Json{{"wave", 0.0}}, 1);
            rig.send(Json{{"wave", 0.8}}); // the alarm latches, the timing ends
            QVERIFY(rig.device.is_breathing_pause_alarm_active());
            QVERIFY(!rig.device.is_breathing_pause_timing);
        } else {
            rig.send(Json{{"wave", 0.8}});
        }
        if (off == u"cold")
            rig.send(Json{{"temp", 33.8}});
        else if (off == u"unworn")
            rig.send(Json{{"sleep", "unworn"}});
        else
            rig.send(Json{{"wave", 0.0}, {"sleep", "unworn"}});
        QCOMPARE(rig.raised("sensor_unworn"), raised);
        QCOMPARE(rig.device.current_alarms.contains(AlarmType::SENSOR_UNWORN), raised == 1);
        if (raised)
            QCOMPARE(rig.device.alarm_message, QStringLiteral("传感器未佩戴"));
        // Still off: the pause rule is blind and the alarm is not repeated.
        rig.send(Json{{"temp", 30.0}, {"wave", 0.0}, {"sleep", "unworn"}}, 5);
        rig.send(Json{{"temp", 30.0}, {"wave", 0.0}, {"sleep", "unworn"}});
        QCOMPARE(rig.raised("sensor_unworn"), raised);
        QVERIFY(!rig.device.is_breathing_pause_timing);
    }

    // Worn and warm again, the next wave ends the technical alarm.
    void sensor_worn_again_clears()
    {
        Rig rig;
        rig.send(Json{{"temp", 36.5}, {"sleep", "sleep"}});
        rig.send(Json{{"wave", 0.0}}, 3);
        rig.send(Json{{"temp", 31.0}, {"wave", 0.0}, {"sleep", "unworn"}});
        QVERIFY(rig.device.current_alarms.contains(AlarmType::SENSOR_UNWORN));
        rig.send(Json{{"temp", 36.4}, {"wave", 0.6}}); // warm, but still reported unworn
        QVERIFY(rig.device.current_alarms.contains(AlarmType::SENSOR_UNWORN));
        // The sleep state on its own does not end the alarm in this case; the wave after it is
        // judged with both conditions met, a warm sensor and a state other than unworn.
        rig.send(Json{{"sleep", "sleep"}});
        rig.send(Json{{"wave", 0.6}});
        QVERIFY(!rig.device.current_alarms.contains(AlarmType::SENSOR_UNWORN));
        // With the last alarm gone the message text is emptied too.
        QVERIFY(rig.device.alarm_message.isEmpty());
    }

    // Battery levels as the gateway reports them; "电量低" at 20 % or less,
    // once until the battery is above 30 % again.
    void battery_low_once_data()
    {
        QTest::addColumn<QList<int>>("levels");
        QTest::addColumn<int>("raised");
        QTest::addColumn<bool>("current");
        QTest::newRow("falling to 19") << QList<int>{25, 21, 19, 18, 17} << 1 << true;
        QTest::newRow("exactly 20") << QList<int>{20} << 1 << true;
        QTest::newRow("21 is not low") << QList<int>{40, 21, 21} << 0 << false;
        // 30 itself is not above 30, so the third 19 still belongs to the first raise. In the row
        // below, 31 clears the alarm and allows a second one.
        QTest::newRow("hovering below 30 does not re-arm") << QList<int>{19, 28, 19, 30, 19} << 1 << true;
        QTest::newRow("above 30 re-arms and clears") << QList<int>{19, 31, 19} << 2 << true;
        QTest::newRow("charged") << QList<int>{15, 80} << 1 << false;
    }

    void battery_low_once()
    {
        QFETCH(QList<int>, levels);
        QFETCH(int, raised);
        QFETCH(bool, current);
        Rig rig;
        for (int i = 0; i < levels.size(); ++i) {
            // Both forms the gateway uses.
            if (i % 2)
                rig.device.process_status_message(Json{{"event", "battery"}, {"value", levels[i]}});
            else
                rig.device.process_status_message(
                    Json{{"event", "device_status"}, {"battery", levels[i]}, {"connected", true}});
        }
        QCOMPARE(rig.raised("battery_low"), raised);
        // Tells the last two rows apart from a plain count: after 31 the new 19 is current again,
        // while 80 leaves no alarm.
        QCOMPARE(rig.device.current_alarms.contains(AlarmType::BATTERY_LOW), current);
    }

    // A low battery whose raise the silence of the category held back is
    // raised at the next reading after the silence; a nurse's handling of
    // the raised one is final until a charge.
    void battery_low_after_silence()
    {
        Rig rig;
        // Silenced before there is any alarm, so the first 19 has its raise held back. That does
        // not use up the one raise, and the same level raises 121 s later. The second silence
        // follows a real raise, which is used up, so 18 adds nothing.
        rig.device.silence_alarm_by_type(QStringLiteral("technical"));
        rig.device.process_status_message(Json{{"event", "battery"}, {"value", 19}});
        QCOMPARE(rig.raised("battery_low"), 0);
        rig.clock.advance(121);
        rig.device.process_status_message(Json{{"event", "battery"}, {"value", 19}});
        QCOMPARE(rig.raised("battery_low"), 1);
        rig.device.silence_alarm_by_type(QStringLiteral("technical"));
        rig.clock.advance(121);
        rig.device.process_status_message(Json{{"event", "battery"}, {"value", 18}});
        QCOMPARE(rig.raised("battery_low"), 1);
        QVERIFY(!rig.device.current_alarms.contains(AlarmType::BATTERY_LOW));
    }

    // The offline time-out turns an online device offline with "设备离线";
    // the next message from it ends the alarm.
    void offline_and_back()
    {
        Rig rig;
        // The result tells whether the call turned the device offline. It is false for one that
        // was not online, and then no alarm is raised.
        QVERIFY(!rig.device.mark_offline()); // never online
        QCOMPARE(rig.raised("device_offline"), 0);
        rig.send(Json{{"temp", 36.5}});
        QCOMPARE(rig.device.status, DeviceStatus::ONLINE);
        // Attached after the device came online, so the single signal expected below is the one
        // for going offline.
        QSignalSpy status(&rig.device, &DeviceData::status_updated);
        QVERIFY(rig.device.mark_offline());
        QCOMPARE(rig.device.status, DeviceStatus::OFFLINE);
        QCOMPARE(rig.raised("device_offline"), 1);
        QCOMPARE(status.count(), 1);
        QCOMPARE(rig.device.alarm_message, QStringLiteral("设备离线"));
        QVERIFY(!rig.device.mark_offline()); // already offline: once
        QCOMPARE(rig.raised("device_offline"), 1);
        rig.send(Json{{"temp", 36.6}});
        QVERIFY(!rig.device.current_alarms.contains(AlarmType::DEVICE_OFFLINE));
        QVERIFY(rig.device.alarm_message.isEmpty());
        QVERIFY(rig.device.mark_offline());
        // The second way back: a connected event ends the alarm just as the data message did
        // above. The count of 2 shows that returning online allows a new raise.
        rig.device.process_status_message(Json{{"event", "connected"}});
        QVERIFY(!rig.device.current_alarms.contains(AlarmType::DEVICE_OFFLINE));
        QCOMPARE(rig.raised("device_offline"), 2);
    }

    void choking_warning_raises_nothing()
    {
        // Asks for both switches, so the silence of the 30 warnings, 15 of each kind, is not due
        // to a switch left off by the case.
        Rig rig(Json{{"choking_alarm_enabled", true}, {"intense_activity_alarm_enabled", true}});
        rig.send(Json{{"temp", 36.5}});
        for (int i = 0; i < 30; ++i)
            rig.send(Json{{"warning", i % 2 ? "choking" : "hiact"}}, 1);
        QCOMPARE(rig.raises.count(), 0);
        // The choking switch reads back as off although the rig set it to true: the record does
        // not take that value over.
        QCOMPARE(rig.device.alarm_settings()["choking_alarm_enabled"], false);
    }
};

// Runs the cases on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestAlarmRules)
#include "tst_alarm_rules.moc"

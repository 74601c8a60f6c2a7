// The station's own technical alarms: when a condition becomes an alarm,
// what the banner says, when the low sound is wanted and when it ends.
#include "core/station_alarms.h"
#include "support/fake_clock.h"

#include <QSignalSpy>
#include <QtTest>

using Condition = StationAlarms::Condition;
Q_DECLARE_METATYPE(StationAlarms::Condition)
Q_DECLARE_METATYPE(std::optional<AlarmPriority>)

class TestStationAlarms : public QObject
{
    Q_OBJECT

private slots:
    // Each condition's delay: nothing just before it, an alarm at it.
    void delay_data()
    {
        QTest::addColumn<Condition>("condition");
        QTest::addColumn<double>("delay");
        QTest::addColumn<bool>("sounds");
        QTest::addColumn<QString>("text");
        QTest::newRow("broker") << Condition::MQTT_DOWN << 10.0 << true << "监护中断：消息服务器未连接 08:30 起";
        QTest::newRow("history") << Condition::HISTORY_WRITE_FAILING << 30.0 << true
                                 << "历史数据无法保存：数据库写入失败 08:30 起";
        QTest::newRow("sound") << Condition::SOUND_UNAVAILABLE << 0.0 << true
                               << "报警声音不可用：请检查音箱或声卡 08:30 起";
        QTest::newRow("server") << Condition::REST_UNREACHABLE << 0.0 << false << "中心服务器无法连接 08:30 起";
        QTest::newRow("sign-in refused") << Condition::SIGN_IN_EXPIRED << 0.0 << false
                                         << "登录已失效，请重新登录（监护照常进行） 08:30 起";
    }

    void delay()
    {
        QFETCH(Condition, condition);
        QFETCH(double, delay);
        QFETCH(bool, sounds);
        QFETCH(QString, text);
        FakeClock clock(QDateTime(QDate(2025, 12, 4), QTime(8, 30, 5)).toSecsSinceEpoch());
        StationAlarms alarms;
        QSignalSpy changed(&alarms, &StationAlarms::alarms_changed);
        QSignalSpy sound(&alarms, &StationAlarms::sound_wanted);
        alarms.set_condition(condition, true);
        if (delay > 0) {
            clock.advance(delay - 0.5);
            alarms.check();
            QVERIFY(!alarms.has_alarms());
            QCOMPARE(changed.count(), 0);
            clock.advance(0.5);
            alarms.check();
        }
        QVERIFY(alarms.has_alarms());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(alarms.alarms().size(), 1);
        // The time shown is when the condition began, not when it became an alarm.
        QCOMPARE(alarms.alarms().first().text, text);
        QCOMPARE(sound.count(), sounds ? 1 : 0);
        QCOMPARE(alarms.wants_sound(), sounds);
        // A repeat of the same state changes nothing.
        alarms.set_condition(condition, true);
        alarms.check();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(sound.count(), sounds ? 1 : 0);
    }

    // A blip shorter than the delay is never an alarm, and the next one
    // counts from its own start.
    void short_blips_are_not_alarms()
    {
        FakeClock clock;
        StationAlarms alarms;
        for (int i = 0; i < 5; ++i) {
            alarms.set_mqtt_connected(false);
            clock.advance(9);
            alarms.check();
            alarms.set_mqtt_connected(true);
            clock.advance(1);
        }
        QVERIFY(!alarms.has_alarms());
        alarms.set_mqtt_connected(false);
        clock.advance(9.9);
        alarms.check();
        QVERIFY(!alarms.has_alarms());
    }

    // The one-second timer promotes a condition without anyone calling check().
    void timer_promotes()
    {
        StationAlarms alarms;
        QSignalSpy sound(&alarms, &StationAlarms::sound_wanted);
        FakeClock clock;
        alarms.set_mqtt_connected(false);
        clock.advance(10);
        QVERIFY(sound.wait(3000));
        QVERIFY(alarms.has_alarms());
    }

    // Acknowledged: the sound ends, the line stays until the cause ends; a
    // new alarm sounds again; the cause ending ends everything.
    void acknowledge_and_end()
    {
        FakeClock clock;
        StationAlarms alarms;
        QSignalSpy wanted(&alarms, &StationAlarms::sound_wanted);
        QSignalSpy stopped(&alarms, &StationAlarms::sound_stop_wanted);
        alarms.set_mqtt_connected(false);
        clock.advance(11);
        alarms.check();
        QCOMPARE(wanted.count(), 1);

        alarms.acknowledge();
        QCOMPARE(stopped.count(), 1);
        QVERIFY(!alarms.wants_sound());
        QVERIFY(alarms.has_alarms());
        QVERIFY(alarms.alarms().first().acknowledged);

        alarms.set_sound_available(false);
        QCOMPARE(wanted.count(), 2);
        QCOMPARE(alarms.alarms().size(), 2);
        QCOMPARE(alarms.alarms().at(0).condition, Condition::MQTT_DOWN); // condition order
        QCOMPARE(alarms.alarms().at(1).condition, Condition::SOUND_UNAVAILABLE);

        // The broker comes back: the still unacknowledged sound alarm keeps the sound.
        alarms.set_mqtt_connected(true);
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(alarms.alarms().size(), 1);
        alarms.set_sound_available(true);
        QCOMPARE(stopped.count(), 2);
        QVERIFY(!alarms.has_alarms());

        // Down again: a fresh start time and a fresh alarm, heard again.
        alarms.set_mqtt_connected(false);
        clock.advance(10);
        alarms.check();
        QCOMPARE(wanted.count(), 3);
        QVERIFY(!alarms.alarms().first().acknowledged);
    }

    // The sound the station wants is the most urgent unacknowledged one of
    // its alarms that sound; each alarm carries its priority.
    void wanted_priority_data()
    {
        QTest::addColumn<QList<int>>("conditions"); // alarmed, in this order
        QTest::addColumn<bool>("acknowledge_first"); // the first one acknowledged before the others
        QTest::addColumn<std::optional<AlarmPriority>>("wanted");
        const auto c = [](Condition condition) { return static_cast<int>(condition); };
        QTest::newRow("none") << QList<int>{} << false << std::optional<AlarmPriority>();
        QTest::newRow("history: low") << QList<int>{c(Condition::HISTORY_WRITE_FAILING)} << false
                                      << std::optional(AlarmPriority::LOW);
        QTest::newRow("broker: medium") << QList<int>{c(Condition::MQTT_DOWN)} << false
                                        << std::optional(AlarmPriority::MEDIUM);
        QTest::newRow("sound over history") << QList<int>{c(Condition::HISTORY_WRITE_FAILING), c(Condition::SOUND_UNAVAILABLE)}
                                            << false << std::optional(AlarmPriority::MEDIUM);
        QTest::newRow("the broker acknowledged, history heard")
            << QList<int>{c(Condition::MQTT_DOWN), c(Condition::HISTORY_WRITE_FAILING)} << true
            << std::optional(AlarmPriority::LOW);
        QTest::newRow("the server is never heard") << QList<int>{c(Condition::REST_UNREACHABLE)} << false
                                                   << std::optional<AlarmPriority>();
    }

    void wanted_priority()
    {
        QFETCH(QList<int>, conditions);
        QFETCH(bool, acknowledge_first);
        QFETCH(std::optional<AlarmPriority>, wanted);
        FakeClock clock;
        StationAlarms alarms;
        for (int i = 0; i < conditions.size(); ++i) {
            alarms.set_condition(static_cast<Condition>(conditions[i]), true);
            clock.advance(30);
            alarms.check();
            if (i == 0 && acknowledge_first)
                alarms.acknowledge();
        }
        QCOMPARE(alarms.wanted_sound_priority(), wanted);
        QCOMPARE(alarms.wants_sound(), wanted.has_value());
        QCOMPARE(alarms.alarms().size(), conditions.size());
        for (const StationAlarms::Alarm &alarm : alarms.alarms())
            QCOMPARE(alarm.priority, priority_of(alarm.condition));
    }

    // The server alarm is shown only: it neither starts nor keeps a sound.
    void server_alarm_is_silent()
    {
        FakeClock clock;
        StationAlarms alarms;
        QSignalSpy wanted(&alarms, &StationAlarms::sound_wanted);
        alarms.set_rest_reachable(false);
        QVERIFY(alarms.has_alarms());
        QVERIFY(!alarms.wants_sound());
        QCOMPARE(wanted.count(), 0);
        alarms.set_rest_reachable(true);
        QVERIFY(!alarms.has_alarms());
    }
};

QTEST_GUILESS_MAIN(TestStationAlarms)
#include "tst_station_alarms.moc"

// The checks on what other stations publish: every hostile or broken message
// is refused whole, with a reason, and a good one survives a round trip.
#include "core/ward_message.h"
#include "utils/json.h"

#include <QtTest>

namespace {

// Handed to the parsers as the current time, so the time checks give the same result whenever the
// tests run.
constexpr double NOW = 1'800'000'000.0;
// Stands for the device named by the topic. The good messages carry the same address in their
// body, since the two must agree.
const QString DEVICE = QStringLiteral("aa:bb:cc:00:11:22");
const char *EVENT = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A message that passes each check; the refusal rows change one field of it, so the reason given
// can only concern that field. Its times keep the required order: since (NOW - 60), time (NOW -
// 5), pause_until (NOW + 600).
Json good_action()
{
    return Json{{"action", "ignore"},        {"event_id", EVENT},          {"device", "aa:bb:cc:00:11:22"},
                {"alarm_type", "high_temp"}, {"station", "护士站"},        {"station_id", "dashboard_0a1b2c3d4e5f_host"},
                {"time", NOW - 5},           {"since", NOW - 60},          {"pause_until", NOW + 600}};
}

// Has no pause fields, which is valid; the "pause without station" row relies on that.
Json good_event()
{
    return Json{{"event_id", EVENT}, {"alarm_type", "breathing_weak"}, {"priority", "high"}, {"since", NOW - 60},
                {"active", true},    {"latched", false},               {"seen_time", NOW - 1},
                {"status", "pending"}, {"status_time", NOW - 2},       {"status_station", "二号房"}};
}

Json good_state()
{
    return Json{{"device", "aa:bb:cc:00:11:22"}, {"station", "护士站"}, {"time", NOW}, {"events", Json::array({good_event()})}};
}

QByteArray bytes(const Json &j)
{
    return QByteArray::fromStdString(j.dump());
}

} // namespace

// Feeds payloads to the ward parsers with a fixed device and a fixed time. The refusal tests start
// from a good message and damage one thing, so they mean something only while
// good_messages_survive_a_round_trip() passes: if the good message were refused too, the rows
// would prove nothing about their own field.
class TestWardMessage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    // Each row names the exact reason, so a message refused by a different check than the intended
    // one still fails.
    void refuses_hostile_actions_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("reason");
        // Works on a fresh copy each time, so no row sees another row's change.
        const auto with = [](const char *key, const Json &value) {
            Json j = good_action();
            j[key] = value;
            return bytes(j);
        };
        const auto without = [](const char *key) {
            Json j = good_action();
            j.erase(key);
            return bytes(j);
        };
        QTest::newRow("not json") << QByteArray("{\"action\":") << QStringLiteral("不是JSON对象");
        QTest::newRow("array") << QByteArray("[1,2]") << QStringLiteral("不是JSON对象");
        // The length of the whole message has to be checked before its fields: 5000 characters are
        // also too long for a station name, and that check would give the other reason.
        QTest::newRow("oversize") << with("station", std::string(5000, 'x')) << QStringLiteral("消息过长");
        QTest::newRow("unknown action") << with("action", "delete_all") << QStringLiteral("未知操作");
        QTest::newRow("action not text") << with("action", 3) << QStringLiteral("未知操作");
        QTest::newRow("sql in event id") << with("event_id", "x'; DROP TABLE alarm_history;--")
                                          << QStringLiteral("事件ID无效");
        // The same id as EVENT in capitals. Only the lower-case form is accepted, so one event
        // cannot arrive under two spellings.
        QTest::newRow("upper-case id") << with("event_id", "0F8FAD5B-D9CB-469F-A165-70867728950E")
                                        << QStringLiteral("事件ID无效");
        QTest::newRow("other device than topic") << with("device", "aa:bb:cc:00:11:23")
                                                  << QStringLiteral("设备与主题不符");
        QTest::newRow("unknown alarm type") << with("alarm_type", "fire") << QStringLiteral("未知警报类型");
        QTest::newRow("no station") << without("station") << QStringLiteral("工作站名称无效");
        QTest::newRow("blank station") << with("station", "   ") << QStringLiteral("工作站名称无效");
        // Printed as it is, such a name would start a second line that reads like an entry of its
        // own.
        QTest::newRow("station with newline") << with("station", "A\n2027-01-01 alarm forged")
                                               << QStringLiteral("工作站名称无效");
        QTest::newRow("station with bidi override") << with("station", "站\u202e81") << QStringLiteral("工作站名称无效");
        QTest::newRow("station too long") << with("station", std::string(40, 'a')) << QStringLiteral("工作站名称无效");
        // The slash and # have a meaning of their own in MQTT topics, as level separator and
        // wildcard.
        QTest::newRow("station id with slash") << with("station_id", "a/b/#") << QStringLiteral("工作站ID无效");
        QTest::newRow("time as text") << with("time", "now") << QStringLiteral("时间无效");
        QTest::newRow("time far future") << with("time", NOW + 3 * 86400) << QStringLiteral("时间无效");
        // The alarm would begin at NOW + 100, after the action at NOW - 5 that answers it.
        QTest::newRow("since after time") << with("since", NOW + 100) << QStringLiteral("时间无效");
        // The pause would end at NOW - 100, 95 s before the action that starts it.
        QTest::newRow("pause before the action") << with("pause_until", NOW - 100)
                                                  << QStringLiteral("暂停结束时间无效");
        QTest::newRow("pause a year long") << with("pause_until", NOW + 365 * 86400.0)
                                            << QStringLiteral("暂停结束时间无效");
    }

    void refuses_hostile_actions()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, reason);
        QString why;
        QVERIFY(!ward::parse_action(DEVICE, payload, NOW, &why));
        QCOMPARE(why, reason);
    }

    // Unlike the action rows these name no reason; the test asks only that the message is refused
    // and that some reason is given.
    void refuses_hostile_states_data()
    {
        QTest::addColumn<QByteArray>("payload");
        // Changes the only event in the list, so one bad event must be enough to refuse the whole
        // state.
        const auto with_event = [](const char *key, const Json &value) {
            Json j = good_state();
            j["events"][0][key] = value;
            return bytes(j);
        };
        Json many = good_state();
        // Added to the one already there, this makes 41 events, each valid by itself; only their
        // number can be the cause.
        for (int i = 0; i < 40; ++i)
            many["events"].push_back(good_event());
        Json no_events = good_state();
        no_events.erase("events");
        Json other_device = good_state();
        other_device["device"] = "11:22:33:44:55:66";
        QTest::newRow("too many events") << bytes(many);
        QTest::newRow("no events") << bytes(no_events);
        QTest::newRow("other device") << bytes(other_device);
        QTest::newRow("unknown status") << with_event("status", "deleted");
        QTest::newRow("unknown priority") << with_event("priority", "urgent!!");
        QTest::newRow("active as text") << with_event("active", "yes");
        // \x1b is the escape character, which with [31m switches a terminal to red. The hex escape
        // ends at the bracket, as that is no hex digit.
        QTest::newRow("status station hostile") << with_event("status_station", "\x1b[31mX");
        // The end time itself is plausible, but nothing says which station paused the alarm.
        QTest::newRow("pause without station") << with_event("pause_until", NOW + 60);
        // Built and called on the spot because with_event() can only set a key inside the event,
        // not replace the event itself.
        QTest::newRow("event not object") << [] {
            Json j = good_state();
            j["events"][0] = "x";
            return bytes(j);
        }();
        // 200 arrays opened and none closed: the parser has to come back with a refusal.
        QTest::newRow("deep nesting") << QByteArray(200, '[');
    }

    void refuses_hostile_states()
    {
        QFETCH(QByteArray, payload);
        QString why;
        QVERIFY(!ward::parse_state(DEVICE, payload, NOW, &why));
        QVERIFY(!why.isEmpty());
    }

    // Parses a message, writes it out with to_payload() and parses that again, so what this
    // program publishes has to pass the same checks as what it receives.
    void good_messages_survive_a_round_trip()
    {
        const auto action = ward::parse_action(DEVICE, bytes(good_action()), NOW);
        QVERIFY(action);
        QCOMPARE(action->action, ward::Action::IGNORE);
        QCOMPARE(action->station, QStringLiteral("护士站"));
        QCOMPARE(action->pause_until, std::optional<double>(NOW + 600));
        const auto again = ward::parse_action(DEVICE, ward::to_payload(*action), NOW);
        QVERIFY(again);
        QCOMPARE(again->event_id, action->event_id);
        QCOMPARE(again->time, action->time);

        const auto state = ward::parse_state(DEVICE, bytes(good_state()), NOW);
        QVERIFY(state);
        QCOMPARE(state->events.size(), std::size_t(1));
        QCOMPARE(state->events[0].status, QStringLiteral("pending"));
        const auto state_again = ward::parse_state(DEVICE, ward::to_payload(*state), NOW);
        QVERIFY(state_again);
        QCOMPARE(state_again->events[0].status_station, QStringLiteral("二号房"));
        QVERIFY(state_again->events[0].active);
    }

    // The later time wins and the name decides only on a tie, the greater one winning. Stations
    // that compare the same two actions therefore settle on the same one, in whatever order they
    // arrived.
    void later_time_then_station_name_wins_data()
    {
        QTest::addColumn<double>("time_a");
        QTest::addColumn<QString>("station_a");
        QTest::addColumn<double>("time_b");
        QTest::addColumn<QString>("station_b");
        QTest::addColumn<bool>("a_wins");
        QTest::newRow("later") << 2.0 << "A" << 1.0 << "B" << true;
        QTest::newRow("earlier") << 1.0 << "B" << 2.0 << "A" << false;
        QTest::newRow("same time, greater name") << 1.0 << "B" << 1.0 << "A" << true;
        QTest::newRow("same time, smaller name") << 1.0 << "A" << 1.0 << "B" << false;
        // Winning is strict: an action equal to the one already held does not replace it, so a
        // repeated delivery changes nothing.
        QTest::newRow("the same action twice") << 1.0 << "A" << 1.0 << "A" << false;
    }

    void later_time_then_station_name_wins()
    {
        QFETCH(double, time_a);
        QFETCH(QString, station_a);
        QFETCH(double, time_b);
        QFETCH(QString, station_b);
        QFETCH(bool, a_wins);
        QCOMPARE(ward::status_wins(time_a, station_a, time_b, station_b), a_wins);
    }

    // The device address is the last level of an action topic. From "a/#/+b" the slashes, # and +
    // are removed, which leaves "ab" as a single level.
    void topics_stay_under_the_branch()
    {
        QCOMPARE(ward::action_topic(QStringLiteral("branch01"), DEVICE),
                 QStringLiteral("nuvea/ward/branch01/action/aa:bb:cc:00:11:22"));
        // Wildcards and levels in a branch name cannot widen the topics.
        QCOMPARE(ward::topic_root(QStringLiteral("a/#/+b")), QStringLiteral("nuvea/ward/ab"));
        // An empty branch gets a fixed name, so the topic has no empty level.
        QCOMPARE(ward::topic_root(QString()), QStringLiteral("nuvea/ward/default"));
    }
};

QTEST_GUILESS_MAIN(TestWardMessage)
#include "tst_ward_message.moc"

// A high alarm nobody answers: the strip and a louder sound at the first
// delay, the message to the branch at the second, all of it ended by one
// handling; counted afresh when a pause runs out. The ward runs on the fake
// clock with the real player (dummy audio driver); the message goes through
// the real broker client to a second subscriber on a real mosquitto.
#include "core/alarm_audio.h"
#include "core/alarm_escalation.h"
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/mosquitto_fixture.h"
#include "support/temp_env.h"
#include "utils/json.h"

#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <cmath>

// Drives a ward through unanswered breathing pauses and checks what the escalation does at exact
// seconds. Ward joins clock, settings, hub and audio; its helpers feed readings to the hub and
// move the fake clock from deadline to deadline. Two spies catch the escalation's signals before
// any broker, and the Branch tests put a real link behind them through an EscalationRelay. The
// last tests take the receiving side: parsing another station's message, then showing it as a
// report until something ends it. A pause must be raised before it can be handled, because
// handling passes its event id.
Q_DECLARE_METATYPE(DeviceHub::AlarmChoice)

namespace {

using Choice = DeviceHub::AlarmChoice;

// A wave of 0.5 counts as breathing. raise_pause sends this first so that timing left over from an
// earlier flat wave is cleared and its 11 s count from the FLAT reading.
const Json CALM = {{"temp", 36.6}, {"rr", 33}, {"wave", 0.5}, {"pos", "POS_FLAT"}};
// The warm temperature is part of it on purpose: on a cold sensor the wave would not be timed and
// no pause could be raised.
const Json FLAT = {{"temp", 36.6}, {"wave", 0.0}};
// Above the 38.0 limit, so the third in a row raises high_temp, which is not a high-priority
// alarm.
const Json FEVER = {{"temp", 38.6}};
// Handling goes by category, while the record's conditions are looked up by type; for this alarm
// that type is BREATHING_WEAK.
const AlarmCategory PAUSE = AlarmCategory::BREATHING_PAUSE;

// Members are built from top to bottom and destroyed in reverse, so their order matters: the clock
// stands before whatever may read the time, settings needs the folder of env, the hub needs
// settings and store, and the spies need the hub's escalation.
struct Ward
{
    FakeClock clock;
    TempEnv env;
    Settings settings{env.config_dir()};
    DataManager store{QString(), 3};
    DeviceHub hub{settings, &store};
    // Belongs to the hub; this is just a short name for it and is valid as long as the hub is.
    AlarmEscalation &escalation = hub.escalation();
    AlarmSoundPlayer player;
    AlarmAudio audio{settings, player};
    // The first argument of each entry is the message as Json: step 2 when the second delay is
    // reached, step 0 when an announced episode ends.
    QSignalSpy messages{&hub.escalation(), &AlarmEscalation::message_due};
    // Tests compare its size before and after an action, not an exact count, as one action may
    // signal more than once.
    QSignalSpy changes{&hub.escalation(), &AlarmEscalation::changed};

    explicit Ward(const Json &extra = Json::object())
    {
        // Written when the hub is already built. delays_from_settings depends on the escalation
        // taking up values that are set this late.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            settings.set(it.key(), it.value());
        // Comes after the settings, so the audio starts on this hub with the volume of the test
        // already stored.
        audio.watch(&hub, nullptr);
    }
    // The body runs before any member is destroyed, so the audio and the store are stopped while
    // the hub they work with still exists.
    ~Ward()
    {
        audio.stop();
        store.stop();
    }

    // A device has to be on the ward before anything else concerns it: a report about one that was
    // not added is answered with UNKNOWN_DEVICE.
    DeviceData *add(const QString &mac, const QString &room = QStringLiteral("101"))
    {
        return hub.add_device(device_info(mac, jsonutil::ss(room)));
    }
    // Hands the reading straight to the hub, without a broker, and leaves the clock where it is;
    // time moves in pass() and hold().
    void feed(const QString &mac, const Json &reading) { hub.on_device_data_received(mac, reading); }
    // The ward's timer fires on every deadline on the way, on the deadline itself.
    void pass(double seconds)
    {
        // Fixed before the loop, which moves the clock itself. With a deadline 3 s away, pass(11)
        // advances 3 s, runs it, and still has 8 s to go.
        const double target = clock_source::steady() + seconds;
        // The deadline is asked for anew each round, because running one can set the next. One
        // that falls exactly on the target is run too, so a test can stop right on a step.
        for (int fired = 0; hub.next_deadline() && *hub.next_deadline() <= target; ++fired) {
            // Breaks off when a deadline stays due for ever. QVERIFY2 returns from pass() alone:
            // the test counts as failed, but its remaining lines still run with the clock short of
            // the target.
            QVERIFY2(fired < 1000, "a deadline that running it does not move");
            // An overdue deadline gives a negative difference; the clock then stands still and the
            // deadline runs now, as time must not go backwards.
            clock_source::advance(std::max(0.0, *hub.next_deadline() - clock_source::steady()));
            hub.run_deadlines();
        }
        // The rest after the last deadline, 0 when that one lay on the target.
        clock_source::advance(target - clock_source::steady());
    }
    // A baby not breathing, reported every second, until the time is up.
    void hold(const QString &mac, double seconds)
    {
        // Whole seconds get a reading at their start, a remainder gets none: hold(a, 29.5) sends
        // 29 readings and then lets 0.5 s pass, and hold(a, 0.01) only moves the clock.
        const double target = clock_source::steady() + seconds;
        // Asks for a full second of room, so that the loop cannot run past the target.
        while (clock_source::steady() + 1.0 <= target) {
            feed(mac, FLAT);
            // Deadlines inside this second run at their own time and do not wait for the next
            // reading.
            pass(1.0);
        }
        pass(target - clock_source::steady());
    }
    // Raises a breathing pause on the device; the steady time it began.
    double raise_pause(const QString &mac)
    {
        // The pause is timed from the FLAT reading with the counter starting at 4, so the default
        // threshold of 15 is reached after 11 s, by the deadline and without another reading. The
        // time returned is that of the raise, not of the flat wave. It is -1 when nothing was
        // raised, which callers can check with since >= 0.
        feed(mac, CALM);
        feed(mac, FLAT);
        pass(11);
        const AlarmCondition &c = hub.record(mac)->alarm_condition(AlarmType::BREATHING_WEAK);
        return c.active ? c.since_steady : -1.0;
    }
    QString event_of(const QString &mac) const
    {
        // Read afresh at each use, because a new episode on the same device has a new id.
        return hub.record(mac)->alarm_condition(AlarmType::BREATHING_WEAK).event_id;
    }
    // Passes the id of the episode that is current now, so the answer is meant for that one and
    // not for an earlier one.
    void handle(const QString &mac, Choice choice) { hub.handle_alarm(mac, PAUSE, choice, event_of(mac)); }
};

int mixer(double volume)
{
    // The mixer counts in whole steps up to 128. Rounding matters: 0.7 gives 89.6 and so 90, where
    // a plain cast would give 89; 0.5 is 64 exactly.
    return static_cast<int>(std::lround(volume * 128.0));
}

} // namespace

// Qt Test runs a slot once per row of the slot with the same name and "_data". Each run builds a
// Ward of its own, so no alarm, pause or setting carries over to the next.
class TestAlarmEscalation final : public QObject
{
    Q_OBJECT

private slots:
    void steps_and_their_end_data();
    void steps_and_their_end();
    void pause_run_out_counts_afresh();
    void new_episode_during_a_pause_escalates();
    void latched_alarm_escalates_until_acknowledged();
    void only_high_alarms_escalate();
    void delays_from_settings_data();
    void delays_from_settings();
    void louder_never_above_the_maximum_data();
    void louder_never_above_the_maximum();
    void message_reaches_another_subscriber();
    void message_waits_for_the_link();
    void end_announced_only_after_the_message_data();
    void end_announced_only_after_the_message();
    void message_checks_data();
    void message_checks();
    void reports_shown_until_answered_data();
    void reports_shown_until_answered();
};

void TestAlarmEscalation::steps_and_their_end_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("ignore") << "ignore";
    QTest::newRow("to-do") << "todo";
    QTest::newRow("dialog closed (pause)") << "closed";
    // Does not go through handle(): the key names neither device nor event, and the hub has to
    // find the alarm itself.
    QTest::newRow("page key") << "page_key";
}

void TestAlarmEscalation::steps_and_their_end()
{
    QFETCH(QString, how);
    Ward w(Json{{"alarm_volume", 0.5}});
    const QString a = mac_of(1);
    w.add(a, QStringLiteral("101"));
    const double since = w.raise_pause(a);
    // A -1 here means that no pause was raised, and every time computed from it below would be
    // meaningless.
    QVERIFY(since >= 0.0);
    QVERIFY(w.player.is_alarm_playing());
    QCOMPARE(AlarmSoundPlayer::music_volume(), mixer(0.5));

    // Just before the first delay: nothing has grown.
    w.hold(a, since + 30 - 0.01 - w.clock.steady());
    QVERIFY(w.escalation.escalated().isEmpty());
    QCOMPARE(w.escalation.sound_step(), 0);
    // The hub's own timer is set for the step, so it comes on time even if the device sends
    // nothing more.
    QCOMPARE(*w.hub.next_deadline(), since + 30);

    // Too short for a reading, so it is the deadline alone that brings the step.
    w.hold(a, 0.01);
    const QList<AlarmEscalation::Escalated> first = w.escalation.escalated();
    QCOMPARE(first.size(), 1);
    QCOMPARE(first[0].key, a);
    QCOMPARE(first[0].room, QStringLiteral("101"));
    QCOMPARE(first[0].type, AlarmType::BREATHING_WEAK);
    QCOMPARE(first[0].event_id, w.event_of(a));
    QCOMPARE(first[0].step, 1);
    QCOMPARE(w.escalation.sound_step(), 1);
    // The louder step adds 0.2 to the set 0.5.
    QCOMPARE(w.audio.wanted_volume(), 0.7);
    QCOMPARE(AlarmSoundPlayer::music_volume(), mixer(0.7));
    // The first step stays on this station; subscribers hear nothing of it yet.
    QCOMPARE(w.messages.size(), 0);
    // With the first step done, the deadline moves on to the message, counted from the raise and
    // not from the first step.
    QCOMPARE(*w.hub.next_deadline(), since + 60);

    w.hold(a, since + 60 - w.clock.steady());
    QCOMPARE(w.messages.size(), 1);
    // The first emission, and of that its first argument.
    const Json message = w.messages.first().first().value<Json>();
    QCOMPARE(jsonutil::get_string(message, "device_mac"), a);
    QCOMPARE(jsonutil::get_string(message, "event_id"), w.event_of(a));
    QCOMPARE(message.value("step", 0), 2);
    QCOMPARE(w.escalation.escalated().first().step, 2);

    // One handling, any kind: every step ends at once.
    const qsizetype changes_before = w.changes.size();
    // Three rows answer through the dialog's choices, the last one by the page key, which must
    // report that it found something to handle.
    if (how == u"ignore")
        w.handle(a, Choice::IGNORE);
    else if (how == u"todo")
        w.handle(a, Choice::TODO);
    else if (how == u"closed")
        w.handle(a, Choice::CLOSED);
    else
        QVERIFY(w.hub.page_key_pressed());
    QVERIFY(w.escalation.escalated().isEmpty());
    QCOMPARE(w.escalation.sound_step(), 0);
    QVERIFY(w.changes.size() > changes_before);
    // The set volume comes back at once, so that a later alarm does not start at the louder one.
    QCOMPARE(w.audio.wanted_volume(), 0.5);
    QVERIFY(!w.player.is_alarm_playing()); // its sound is paused
    // Who heard the announcement hears that it ended.
    QCOMPARE(w.messages.size(), 2);
    const Json ended = w.messages.at(1).first().value<Json>();
    // The default of -1 keeps a message without a step from passing as the end, which is step 0.
    QCOMPARE(ended.value("step", -1), 0);
    QCOMPARE(jsonutil::get_string(ended, "event_id"), jsonutil::get_string(message, "event_id"));

    // The pause holds (2 minutes): no step comes back meanwhile.
    w.hold(a, 90);
    // 90 s is longer than both delays but shorter than the pause of 120 s: a count that ran on
    // during the pause would show here.
    QVERIFY(w.escalation.escalated().isEmpty());
    QCOMPARE(w.messages.size(), 2);
}

// Handled 5 s after the raise, the pause ends at 125 s. The strip is then due at 155 s and the
// message at 185 s; counted from the raise, both would be overdue the moment the pause ends.
void TestAlarmEscalation::pause_run_out_counts_afresh()
{
    Ward w;
    const QString a = mac_of(1);
    w.add(a);
    w.raise_pause(a);
    w.hold(a, 5);
    w.handle(a, Choice::IGNORE);
    // Has to be read after handle(), which sets it; before that there is no pause to dereference.
    const double pause_end = *w.hub.record(a)->alarm_condition(AlarmType::BREATHING_WEAK).paused_until_steady;
    w.hold(a, pause_end - w.clock.steady());
    // Sounding again is what makes the alarm unanswered once more, so the new count starts here.
    QVERIFY(w.hub.record(a)->alarm_wants_sound(AlarmType::BREATHING_WEAK));
    // Unanswered again, but only from the pause's end: not from the episode's start.
    w.hold(a, 29.5);
    QVERIFY(w.escalation.escalated().isEmpty());
    w.hold(a, 0.5);
    QCOMPARE(w.escalation.escalated().size(), 1);
    // The strip is back, but the message has its own full delay to wait, another 30 s.
    QCOMPARE(w.messages.size(), 0);
    w.hold(a, 30);
    QCOMPARE(w.messages.size(), 1);
}

void TestAlarmEscalation::new_episode_during_a_pause_escalates()
{
    Ward w;
    const QString a = mac_of(1);
    w.add(a);
    w.raise_pause(a);
    const QString first = w.event_of(a);
    w.handle(a, Choice::IGNORE);
    w.feed(a, CALM); // handled and over: gone
    w.pass(5);
    // A new episode while the first pause would still run: a new alarm nobody answered.
    const double since = w.raise_pause(a);
    QVERIFY(since >= 0.0);
    // A different id shows a new episode; with the old id the first answer would still apply to
    // it.
    QVERIFY(w.event_of(a) != first);
    // The second raise comes 16 s after the first answer (5 and 11), the step 30 s later at 46 s.
    // That is well inside the first pause of 120 s, so a pause carried over would hold it back.
    w.hold(a, since + 30 - w.clock.steady());
    QCOMPARE(w.escalation.escalated().size(), 1);
    QCOMPARE(w.escalation.escalated().first().event_id, w.event_of(a));
}

// Breathing came back before anyone looked: still nobody answered it.
void TestAlarmEscalation::latched_alarm_escalates_until_acknowledged()
{
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    const double since = w.raise_pause(a);
    w.feed(a, CALM);
    // The baby breathes again, but the alarm was not handled, so it stays as latched and keeps its
    // start time.
    QVERIFY(record->alarm_condition(AlarmType::BREATHING_WEAK).latched);
    for (int s = 0; s < 25; ++s) {
        w.feed(a, CALM);
        w.pass(1);
    }
    // 25 s have gone by in the loop; the remaining 5 s lead to the step, still counted from the
    // raise.
    w.pass(since + 30 - w.clock.steady());
    QCOMPARE(w.escalation.escalated().size(), 1);

    // It stops again: a new episode replaces the latched one and counts from its own start.
    const qsizetype changes_before = w.changes.size();
    w.feed(a, FLAT);
    // The new raise comes at 41 s after the first one, so its own strip is due at 71 s and nothing
    // may be escalated now.
    w.pass(11);
    const double again = record->alarm_condition(AlarmType::BREATHING_WEAK).since_steady;
    QVERIFY(record->alarm_condition(AlarmType::BREATHING_WEAK).active);
    QVERIFY(again > since);
    QVERIFY(w.escalation.escalated().isEmpty());
    QVERIFY(w.changes.size() > changes_before); // the strip let go of the old one
    w.hold(a, again + 30 - w.clock.steady());
    QCOMPARE(w.escalation.escalated().size(), 1);
    w.handle(a, Choice::IGNORE);
    QVERIFY(w.escalation.escalated().isEmpty());
}

void TestAlarmEscalation::only_high_alarms_escalate()
{
    Ward w;
    const QString a = mac_of(1);
    w.add(a);
    // The alarm is raised by the third reading and is 88 s old at the end, past both default
    // delays of 30 and 60 s.
    for (int s = 0; s < 90; ++s) {
        w.feed(a, FEVER);
        w.pass(1);
    }
    // Without this, the empty strip below could simply mean that no alarm was raised.
    QVERIFY(w.hub.record(a)->current_alarms.contains(AlarmType::HIGH_TEMP));
    QVERIFY(w.escalation.escalated().isEmpty());
    QCOMPARE(w.messages.size(), 0);
}

void TestAlarmEscalation::delays_from_settings_data()
{
    QTest::addColumn<Json>("first");
    QTest::addColumn<Json>("second");
    QTest::addColumn<int>("want_first");
    QTest::addColumn<int>("want_second");
    // Null stands for a key that is not written at all, so this row gets the built-in delays.
    QTest::newRow("defaults") << Json() << Json() << 30 << 60;
    QTest::newRow("shortest") << Json(10) << Json(20) << 10 << 20;
    // The message comes at least 10 s after the strip: 60 would be earlier than 120, so it becomes
    // 130.
    QTest::newRow("message not after the strip") << Json(120) << Json(60) << 120 << 130;
    // Each value is moved to the nearest limit, 2 up to 10 and 100000 down to 300, and not
    // replaced by the default.
    QTest::newRow("out of range both ways") << Json(2) << Json(100000) << 10 << 300;
    QTest::newRow("text, not a number") << Json("soon") << Json("later") << 30 << 60;
}

void TestAlarmEscalation::delays_from_settings()
{
    QFETCH(Json, first);
    QFETCH(Json, second);
    QFETCH(int, want_first);
    QFETCH(int, want_second);
    Json extra = Json::object();
    // A null is left out and not stored, so that the default is taken for want of a key.
    if (!first.is_null())
        extra["escalation_delay_s"] = first;
    if (!second.is_null())
        extra["escalation_message_delay_s"] = second;
    Ward w(extra);
    QCOMPARE(w.escalation.delay_s(), want_first);
    QCOMPARE(w.escalation.message_delay_s(), want_second);
    const QString a = mac_of(1);
    w.add(a);
    const double since = w.raise_pause(a);
    // The numbers above could be right while the timer used others, so both steps are also met on
    // the clock, 0.01 s before and exactly on time.
    w.hold(a, since + want_first - 0.01 - w.clock.steady());
    QVERIFY(w.escalation.escalated().isEmpty());
    w.hold(a, 0.01);
    QCOMPARE(w.escalation.sound_step(), 1);
    w.hold(a, since + want_second - 0.01 - w.clock.steady());
    QCOMPARE(w.messages.size(), 0);
    w.hold(a, 0.01);
    QCOMPARE(w.messages.size(), 1);
}

void TestAlarmEscalation::louder_never_above_the_maximum_data()
{
    QTest::addColumn<double>("volume");
    QTest::addColumn<double>("louder");
    QTest::newRow("half") << 0.5 << 0.7;
    // 0.9 and 0.2 would make 1.1; the sum stops at 1.0.
    QTest::newRow("near the top") << 0.9 << 1.0;
    QTest::newRow("at the top") << 1.0 << 1.0;
    // Even a volume set to silent becomes audible at 0.2 once nobody has answered.
    QTest::newRow("silent set") << 0.0 << 0.2;
}

void TestAlarmEscalation::louder_never_above_the_maximum()
{
    QFETCH(double, volume);
    QFETCH(double, louder);
    Ward w(Json{{"alarm_volume", volume}});
    const QString a = mac_of(1);
    w.add(a);
    const double since = w.raise_pause(a);
    QCOMPARE(AlarmSoundPlayer::music_volume(), mixer(volume));
    w.hold(a, since + 30 - w.clock.steady());
    QCOMPARE(w.audio.wanted_volume(), louder);
    QCOMPARE(AlarmSoundPlayer::music_volume(), mixer(louder));
    w.handle(a, Choice::IGNORE);
    // Back to the set value itself: at 0.9, taking 0.2 off the capped 1.0 would wrongly leave 0.8.
    QCOMPARE(w.audio.wanted_volume(), volume);
}

namespace {

// The broker is declared first and so outlives both clients. The station's own client is left
// unconnected by start(), which lets a test raise a message while there is no link.
struct Branch
{
    MosquittoFixture broker;
    RawMqttClient peer{QStringLiteral("pager-bridge")};
    MQTTClient client{1000, 30000};

    bool start()
    {
        if (!broker.start())
            return false;
        client.configure(Json{{"host", "127.0.0.1"}, {"port", broker.port()}});
        // The peer subscribes before the station can publish anything. Messages are not retained,
        // so a subscriber that came later would miss them.
        return peer.connect_to(broker.host(), broker.port()) && peer.subscribe(QStringLiteral("nuvea/ward/#"));
    }
    bool connect_station()
    {
        client.connect_to_broker();
        // The link comes up while events are processed, so the caller must wait for it before
        // relying on a message going out.
        return wait_until([this] { return client.is_connected(); }, 10000);
    }
};

// A failed check returns from this function alone and the calling test goes on. Call it while the
// episode is still current, because the event id and the start time are compared with the live
// record.
void check_message(const RawMqttClient::Message &m, const Ward &w, const QString &mac, const QString &station)
{
    QCOMPARE(m.topic, AlarmEscalation::escalation_topic(QStringLiteral("demo")));
    // The literal pins the topic that other stations subscribe to; the line above would also pass
    // if the function itself changed.
    QCOMPARE(m.topic, QStringLiteral("nuvea/ward/demo/escalation"));
    // A retained message would be handed to each later subscriber, long after the alarm was
    // answered.
    QVERIFY(!m.retained);
    const Json j = Json::parse(m.payload.toStdString());
    QCOMPARE(jsonutil::get_string(j, "device_mac"), mac);
    QCOMPARE(jsonutil::get_string(j, "room"), QStringLiteral("208"));
    QCOMPARE(jsonutil::get_string(j, "baby"), QStringLiteral("宝宝"));
    QCOMPARE(jsonutil::get_string(j, "category"), QStringLiteral("breathing_pause"));
    QCOMPARE(jsonutil::get_string(j, "alarm_type"), QStringLiteral("breathing_weak"));
    QCOMPARE(jsonutil::get_string(j, "event_id"), w.event_of(mac));
    QCOMPARE(jsonutil::get_string(j, "priority"), QStringLiteral("high"));
    QCOMPARE(j.value("step", 0), 2);
    QCOMPARE(jsonutil::get_string(j, "station"), station);
    QCOMPARE(jsonutil::get_string(j, "station_id").size(), Settings::STATION_ID_CHARS);
    const QDateTime since = QDateTime::fromString(jsonutil::get_string(j, "since"), Qt::ISODateWithMs);
    const QDateTime time = QDateTime::fromString(jsonutil::get_string(j, "time"), Qt::ISODateWithMs);
    QVERIFY(since.isValid() && time.isValid());
    QCOMPARE(since.timeSpec(), Qt::UTC);
    const double since_s = since.toMSecsSinceEpoch() / 1000.0;
    // The text carries whole milliseconds, so the start time can differ from the record's by a
    // fraction of one.
    QVERIFY(std::abs(since_s - w.hub.record(mac)->alarm_condition(AlarmType::BREATHING_WEAK).since) < 0.01);
    // The message belongs to the second delay, 60000 ms after the raise. The 2 ms allow for both
    // times being cut to milliseconds separately.
    QVERIFY(std::abs(time.toMSecsSinceEpoch() - since.toMSecsSinceEpoch() - 60000) <= 2);
}

} // namespace

void TestAlarmEscalation::message_reaches_another_subscriber()
{
    Branch branch;
    QVERIFY2(branch.start(), qPrintable(branch.broker.last_error()));
    QVERIFY(branch.connect_station());
    Ward w(Json{{"station_name", "护士站二"}});
    // Built last and so destroyed first, while the escalation, client and settings it was given
    // still exist.
    EscalationRelay relay(w.escalation, branch.client, w.settings, QStringLiteral("demo"));
    const QString a = mac_of(7);
    w.add(a, QStringLiteral("208"));
    const double since = w.raise_pause(a);
    w.hold(a, since + 59 - w.clock.steady());
    QCOMPARE(w.escalation.sound_step(), 1);
    w.hold(a, 1);
    // Waits for real network traffic; the ward's fake clock stands still meanwhile, so no further
    // step can come due.
    QVERIFY(branch.peer.wait_for([](const QList<RawMqttClient::Message> &got) { return !got.isEmpty(); }, 5000));
    const QList<RawMqttClient::Message> got = branch.peer.messages();
    QCOMPARE(got.size(), 1); // the strip alone sends nothing
    check_message(got.first(), w, a, QStringLiteral("护士站二"));
}

void TestAlarmEscalation::message_waits_for_the_link()
{
    Branch branch;
    QVERIFY2(branch.start(), qPrintable(branch.broker.last_error()));
    Ward w;
    EscalationRelay relay(w.escalation, branch.client, w.settings, QStringLiteral("demo"));
    const QString a = mac_of(8);
    w.add(a, QStringLiteral("208"));
    const double since = w.raise_pause(a);
    w.hold(a, since + 60 - w.clock.steady());
    QCOMPARE(w.messages.size(), 1);
    QCOMPARE(relay.pending(), 1); // no link yet: kept
    QVERIFY(branch.connect_station());
    QVERIFY(branch.peer.wait_for([](const QList<RawMqttClient::Message> &got) { return !got.isEmpty(); }, 5000));
    QCOMPARE(relay.pending(), 0);
    // No name was set in this ward, so the message must carry what the settings give as the
    // station's name.
    check_message(branch.peer.messages().first(), w, a, w.settings.station_name());
}

// An episode that was never announced ends silently; one that was, with a
// step-0 message, whether handled or gone.
void TestAlarmEscalation::end_announced_only_after_the_message_data()
{
    QTest::addColumn<double>("held");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("messages");
    // 40 s lies between the two steps: the strip was up, but nobody outside was told, so there is
    // no end to announce.
    QTest::newRow("handled at the strip") << 40.0 << "ignore" << 0;
    QTest::newRow("handled after the message") << 61.0 << "ignore" << 2;
    QTest::newRow("device removed after the message") << 61.0 << "removed" << 2;
    QTest::newRow("alarm switched off after the message") << 61.0 << "off" << 2;
}

void TestAlarmEscalation::end_announced_only_after_the_message()
{
    QFETCH(double, held);
    QFETCH(QString, how);
    QFETCH(int, messages);
    Ward w;
    const QString a = mac_of(2);
    w.add(a);
    const double since = w.raise_pause(a);
    w.hold(a, since + held - w.clock.steady());
    // Kept now, because after remove_device there is no record left to ask for it.
    const QString event_id = w.event_of(a);
    if (how == u"ignore")
        w.handle(a, Choice::IGNORE);
    else if (how == u"removed")
        w.hub.remove_device(a);
    else {
        // The switch takes effect with the next wave, hence the reading that follows.
        w.hub.record(a)->update_alarm_settings(Json{{"breathing_pause_alarm_enabled", false}});
        w.feed(a, FLAT);
    }
    // Removing a device brings neither a reading nor a deadline of its own, so the escalation is
    // asked to look again.
    w.escalation.review();
    QVERIFY(w.escalation.escalated().isEmpty());
    QCOMPARE(w.messages.size(), messages);
    if (messages > 1) {
        const Json ended = w.messages.last().first().value<Json>();
        QCOMPARE(ended.value("step", -1), 0);
        QCOMPARE(jsonutil::get_string(ended, "event_id"), event_id);
        QCOMPARE(jsonutil::get_string(ended, "device_mac"), a);
    }
    w.escalation.review(); // said once
    QCOMPARE(w.messages.size(), messages);
}

namespace {

// A well-formed message of another station, as the README gives its form.
Json good_message()
{
    // The alarm starts 60 s before the message, as with the default delay, and the time equals the
    // fixed now of message_checks. Changing either date means changing the other places too.
    return Json{{"device_mac", "a4:c1:38:00:00:07"},
                {"room", "208"},
                {"baby", "宝宝"},
                {"category", "breathing_pause"},
                {"alarm_type", "breathing_weak"},
                {"event_id", "5f0c8a3e-1b2d-4c5e-8f9a-0b1c2d3e4f50"},
                {"priority", "high"},
                {"since", "2025-12-04T00:29:05.000Z"},
                {"step", 2},
                {"time", "2025-12-04T00:30:05.000Z"},
                {"station", "护士站二"},
                {"station_id", "3f9a0c1b2d4e"}};
}

} // namespace

void TestAlarmEscalation::message_checks_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<Json>("value"); // discarded: the member left out
    QTest::addColumn<bool>("taken");
    // Differs from null, which would be a member that is present with an empty value.
    const Json gone(Json::value_t::discarded);
    QTest::newRow("as sent") << "" << Json() << true;
    QTest::newRow("its end") << "step" << Json(0) << true;
    QTest::newRow("step 1 is never sent") << "step" << Json(1) << false;
    QTest::newRow("step as text") << "step" << Json("2") << false;
    QTest::newRow("no device") << "device_mac" << gone << false;
    QTest::newRow("device of another form") << "device_mac" << Json("../../x") << false;
    QTest::newRow("upper-case device") << "device_mac" << Json("A4:C1:38:00:00:07") << false;
    QTest::newRow("medium alarm") << "alarm_type" << Json("high_temp") << false;
    QTest::newRow("unknown alarm") << "alarm_type" << Json("fire") << false;
    // The category has to be the one that belongs to the alarm type; two values that are valid
    // alone are refused together.
    QTest::newRow("category of another type") << "category" << Json("choking") << false;
    QTest::newRow("priority not high") << "priority" << Json("low") << false;
    QTest::newRow("event id of another form") << "event_id" << Json("5F0C8A3E-1B2D") << false;
    QTest::newRow("room too long") << "room" << Json(std::string(101, 'x')) << false;
    QTest::newRow("baby not text") << "baby" << Json(7) << false;
    // The doubled backslash leaves a JSON escape in the text, which message_checks parses into the
    // real control character.
    QTest::newRow("station with a control") << "station" << Json("护士\\u0007站") << false;
    QTest::newRow("station with a bidi override") << "station" << Json("\\u202e站") << false;
    QTest::newRow("station too long") << "station" << Json(std::string(33, 'x')) << false;
    QTest::newRow("empty station") << "station" << Json(" ") << false;
    QTest::newRow("station id of another form") << "station_id" << Json("3F9A0C1B2D4E") << false;
    QTest::newRow("time without zone") << "time" << Json("2025-12-04T00:30:05.000") << false;
    // 48 h ahead of the fixed now, although its form is correct.
    QTest::newRow("time a day away") << "time" << Json("2025-12-06T00:30:05.000Z") << false;
    QTest::newRow("since after time") << "since" << Json("2025-12-04T00:40:05.000Z") << false;
    QTest::newRow("no time") << "time" << gone << false;
}

void TestAlarmEscalation::message_checks()
{
    QFETCH(QString, member);
    QFETCH(Json, value);
    QFETCH(bool, taken);
    const double now = 1764808205.0; // 2025-12-04T00:30:05Z
    Json m = good_message();
    if (!member.isEmpty()) {
        // Asked first, since a discarded value is not a string and assigning it would not take the
        // member out. Text goes through the parser so that its escapes become characters.
        if (value.is_discarded())
            m.erase(member.toStdString());
        else if (value.is_string())
            m[member.toStdString()] = Json::parse("\"" + value.get<std::string>() + "\"");
        else
            m[member.toStdString()] = value;
    }
    QString why;
    const auto report = AlarmEscalation::parse_message(QByteArray::fromStdString(m.dump()), now, &why);
    QCOMPARE(report.has_value(), taken);
    if (!taken) {
        // A refusal has to come with a reason.
        QVERIFY(!why.isEmpty());
        return;
    }
    QCOMPARE(report->device, QStringLiteral("a4:c1:38:00:00:07"));
    QCOMPARE(report->type, AlarmType::BREATHING_WEAK);
    QCOMPARE(report->station, QStringLiteral("护士站二"));
    QCOMPARE(report->station_id, QStringLiteral("3f9a0c1b2d4e"));
    QCOMPARE(report->since, now - 60);
    QCOMPARE(report->time, now);
}

void TestAlarmEscalation::reports_shown_until_answered_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("gone");
    QTest::newRow("handled here") << "here" << true;
    QTest::newRow("its station's end") << "end" << true;
    // Two stations report the episode and one of them ends it, so the other still holds the entry.
    QTest::newRow("another station's end") << "other_end" << false;
    QTest::newRow("handled anywhere") << "anywhere" << true;
    QTest::newRow("just before its age") << "almost_aged" << false;
    QTest::newRow("aged") << "aged" << true;
    QTest::newRow("device removed") << "removed" << true;
}

void TestAlarmEscalation::reports_shown_until_answered()
{
    QFETCH(QString, end);
    QFETCH(bool, gone);
    Ward w;
    const QString a = mac_of(5);
    const QString b = mac_of(6);
    w.add(a, QStringLiteral("305"));
    w.add(b, QStringLiteral("306"));
    // Gives the record a warm, breathing baby, so that the row "handled here" can raise the pause
    // from a flat wave later.
    w.feed(a, CALM);
    // Neither raised here: known to the branch only.
    AlarmEscalation::Report r;
    r.device = a;
    r.type = AlarmType::BREATHING_WEAK;
    r.event_id = QStringLiteral("5f0c8a3e-1b2d-4c5e-8f9a-0b1c2d3e4f50");
    r.room = QStringLiteral("房间名被改");
    r.baby = QStringLiteral("别名");
    r.station = QStringLiteral("护士站二");
    r.station_id = QStringLiteral("3f9a0c1b2d4e");
    r.since = w.clock.now() - 60;
    r.time = w.clock.now();
    r.step = 2;
    // The same report is refused with false and shown with true further down, so this flag alone
    // decides.
    QCOMPARE(w.escalation.take_report(r, false), AlarmEscalation::Taken::UNKNOWN_EVENT);
    AlarmEscalation::Report stranger = r;
    stranger.device = QStringLiteral("a4:c1:38:ff:ff:ff");
    QCOMPARE(w.escalation.take_report(stranger, true), AlarmEscalation::Taken::UNKNOWN_DEVICE);
    QVERIFY(w.escalation.strip_entries().isEmpty());
    // Its age counts from here, which the rows about ageing depend on.
    QCOMPARE(w.escalation.take_report(r, true), AlarmEscalation::Taken::SHOWN);
    AlarmEscalation::Report second = r;
    second.station = QStringLiteral("走廊");
    second.station_id = QStringLiteral("0123456789ab");
    QCOMPARE(w.escalation.take_report(second, true), AlarmEscalation::Taken::SHOWN);
    const QList<AlarmEscalation::Escalated> shown = w.escalation.strip_entries();
    QCOMPARE(shown.size(), 1); // one episode, however many stations say it
    QCOMPARE(shown.first().reported_by, QStringLiteral("护士站二"));
    // Stations are told apart by their id; the first to report stays the one named.
    QCOMPARE(shown.first().reporters, 2);
    QCOMPARE(shown.first().room, QStringLiteral("305")); // this station's names for the baby
    QVERIFY(w.escalation.escalated().isEmpty());
    // A report is shown but does not make this station louder, nor does it count as escalated
    // here.
    QCOMPARE(w.escalation.sound_step(), 0);

    // A baby escalated here stays first, the report after it.
    const double since = w.raise_pause(b);
    w.hold(b, since + 30 - w.clock.steady());
    QCOMPARE(w.escalation.strip_entries().size(), 2);
    QCOMPARE(w.escalation.strip_entries().first().key, b);
    QCOMPARE(w.escalation.strip_entries().last().key, a);
    w.handle(b, Choice::IGNORE);
    QCOMPARE(w.escalation.strip_entries().size(), 1);

    if (end == u"here") {
        // The nurse here handles the episode once its readings raise it here.
        w.feed(a, FLAT);
        w.pass(11);
        // The local raise got an id of its own. It must take over the branch's id first, or the
        // answer below would not match the report.
        QVERIFY(w.hub.adopt_event_id(a, AlarmType::BREATHING_WEAK, w.event_of(a), r.event_id));
        w.handle(a, Choice::TODO);
    } else if (end == u"end") {
        // Both stations have to end it; after the first call the second one's report still stands.
        w.escalation.end_reports(r.event_id, r.station_id);
        w.escalation.end_reports(r.event_id, second.station_id);
    } else if (end == u"other_end") {
        w.escalation.end_reports(r.event_id, r.station_id);
    } else if (end == u"anywhere") {
        // Without a station the end applies to all who reported the event.
        w.escalation.end_reports(r.event_id);
    } else if (end == u"almost_aged" || end == u"aged") {
        // Counted from when the words came: 41 s ago (the other baby's raise and strip).
        w.pass(AlarmEscalation::REPORT_MAX_AGE_S - (end == u"aged" ? 0 : 1) - 41);
    } else {
        w.hub.remove_device(a);
        w.escalation.review();
    }
    // (The other baby's pause may run out meanwhile: this station's own again.)
    QCOMPARE(w.escalation.reported().isEmpty(), gone);
}

// Runs without a GUI but with an application object, whose event loop the broker clients need. The
// moc include below is required because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestAlarmEscalation)
#include "tst_alarm_escalation.moc"

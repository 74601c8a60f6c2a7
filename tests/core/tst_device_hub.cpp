// The ward without a window: readings and status messages into records and
// history, alarm events with their metric, snapshot and id, the latest-event
// cache, which alarm sound is wanted, the bounded block and mute, the nurse's
// handling, the ward's deadlines and the device list merge. Devices are added
// the way the device list adds them; readings enter where the broker client
// hands them over; time comes from the fake clock, and the ward's timer is
// played by running its deadlines where it would fire.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "db_test_helpers.h"
#include "models/alarm_format.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/history_reads.h"
#include "support/temp_env.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

// The Choice column in handling_one_keeps_another_heard_data and its QFETCH carry the value
// through Qt's meta-type system. The macro has to stand at global scope, so it comes before the
// unnamed namespace.
Q_DECLARE_METATYPE(DeviceHub::AlarmChoice)

namespace {

using Choice = DeviceHub::AlarmChoice;

// Holds a temperature alone, so feeding it brings no wave or position and leaves those from an
// earlier reading standing; the snapshot check in alarm_event_and_sound depends on that.
const Json FEVER = {{"temp", 38.6}};
// The numbers reappear as expected text in alarm_metric_by_type_data: 36.6 as "36.6°C", rr 33 as
// "33/min", wave 0.5 as "呼吸中", POS_FLAT as "平躺". Its moving wave also ends a pause begun with
// FLAT. Change a value here and those rows must change with it.
const Json CALM = {{"temp", 36.6}, {"rr", 33}, {"wave", 0.5}, {"pos", "POS_FLAT"}};
// A wave of 0.0 starts the breathing-pause count, which raises breathing_weak after 11 s at the
// default limit. The normal 36.6 keeps temperature alarms out of the way.
const Json FLAT = {{"temp", 36.6}, {"wave", 0.0}};

// Full optionals instead of std::nullopt or bare enumerators: QCOMPARE wants one type on both
// sides, and the data tables stream these into columns of std::optional<AlarmPriority>.
const std::optional<AlarmPriority> NONE;
const std::optional<AlarmPriority> HIGH = AlarmPriority::HIGH;
const std::optional<AlarmPriority> MEDIUM = AlarmPriority::MEDIUM;
const std::optional<AlarmPriority> LOW = AlarmPriority::LOW;

// Everything one test needs, built afresh for each so that no alarm, setting or stored row carries
// over. Member order matters: the settings need the environment's directory, the hub holds on to
// settings and store, and the spy needs the hub. Destruction runs backwards, so the hub goes
// before what it uses. Tests on fake time declare their FakeClock before the Ward, so that it is
// in place when the hub is built.
struct Ward
{
    TempEnv env;
    Settings settings{env.config_dir()};
    DataManager store{QString(), 3};
    DeviceHub hub{settings, &store};
    // Connected as soon as the hub exists, so it also gathers signals from a test's set-up. Clear
    // it before the step whose signal is to be proved, as alarm_event_and_sound does before
    // handle_alarm.
    QSignalSpy sound{&hub, &DeviceHub::sound_changed};

    // The body runs after the hub has been built, so extra values arrive too late for whatever the
    // hub takes in at construction. That suits technical_alarm_sound and offline_timeout_minutes.
    // Values to be found at start-up need a second hub on the same settings, as in
    // block_and_mute_end_by_themselves.
    explicit Ward(const Json &extra = Json::object())
    {
        for (auto it = extra.begin(); it != extra.end(); ++it)
            settings.set(it.key(), it.value());
    }
    // A destructor's body runs before its members are destroyed, so the store is stopped while the
    // hub and the temporary environment are still there.
    ~Ward() { store.stop(); }

    // Gives the hub's record, or null when the MAC is blank. Adding the same key again or removing
    // it replaces or drops that record, so a pointer kept from before must not be used afterwards.
    DeviceData *add(const QString &mac, const Json &room = "101") { return hub.add_device(device_info(mac, room)); }
    void feed(const QString &mac, const Json &reading) { hub.on_device_data_received(mac, reading); }
    // Three fever readings in a row raise high_temp without the clock moving. With a FakeClock the
    // event therefore carries exactly the caller's present time, which the timestamp checks rely
    // on.
    void raise_fever(const QString &mac)
    {
        for (int i = 0; i < 3; ++i)
            feed(mac, FEVER);
    }
    // The result of record is used unchecked, so the device must be on the hub. The id comes from
    // the alarm's condition on the record, not from the database, and no flush is needed. Take it
    // before a step that removes the alarm from the card.
    QString event_of(const QString &mac, AlarmType type) { return hub.record(mac)->alarm_condition(type).event_id; }

    // Time passes; the ward's timer fires at every deadline on the way, on
    // the deadline itself.
    void pass(double seconds)
    {
        // The end is fixed before the loop, so stops on the way do not lengthen the total:
        // pass(120) with a deadline 50 s ahead moves 50, runs the deadlines, then moves the
        // remaining 70.
        const double target = clock_source::steady() + seconds;
        // The deadline is asked for again on each round because running one can clear it or bring
        // up another. The comparison includes the target: pass(11) after a flat reading fires the
        // breathing alarm due at exactly 11 s.
        for (int fired = 0; hub.next_deadline() && *hub.next_deadline() <= target; ++fired) {
            // Without this limit, a deadline that stays in place would loop forever with the clock
            // standing still. QVERIFY2 leaves pass and not the calling test, which goes on but is
            // already marked as failed.
            QVERIFY2(fired < 1000, "a deadline that running it does not move");
            // A test may have advanced the clock past a deadline without running it. The
            // difference is then negative, and the clamp to 0 runs that deadline now instead of
            // turning time back.
            clock_source::advance(std::max(0.0, *hub.next_deadline() - clock_source::steady()));
            hub.run_deadlines();
        }
        clock_source::advance(target - clock_source::steady());
    }
    // Exactly onto the ward's next deadline, or that long before it.
    void to_deadline(double before = 0.0)
    {
        // Guards the dereference below. On failure it returns from this helper alone; the test is
        // marked failed and continues at the old time.
        QVERIFY(hub.next_deadline());
        // Moves the clock but runs nothing; run_deadlines is left to the caller. The distance is
        // measured from the present time, so to_deadline(0.001) followed by to_deadline() stops 1
        // ms short and then lands on the deadline itself.
        clock_source::advance(*hub.next_deadline() - clock_source::steady() - before);
    }

    // Writes are queued, so they are flushed before the history is read. The newest event comes
    // first: second_pause_inside_the_first_pause has two events stored and finds the second one's
    // time in first().
    QList<AlarmRecord> alarms(const QString &mac)
    {
        store.flush_pending_writes();
        return store.get_alarm_history(mac, 24);
    }
    // Stored events, straight from the file: (event id, type, status) by id.
    QList<QStringList> events(const QString &mac = QString())
    {
        // The query below uses its own connection, which sees what has been committed and nothing
        // still queued in the store. The flush has to come first or the newest events would be
        // missing.
        store.flush_pending_writes();
        SQLite::Database db(store.db_path().toStdString(), SQLite::OPEN_READONLY);
        // The MAC is bound twice. Left empty, it makes the first condition true for each row, so
        // events() counts over the whole ward; otherwise the second condition picks one device.
        // Ordering by id gives the order of storing. The MAC must be lower case, as the hub stores
        // it.
        SQLite::Statement q(db, "SELECT event_id, alarm_type, status FROM alarm_history"
                                " WHERE ? = '' OR mac_address = ? ORDER BY id");
        q.bind(1, mac.toStdString());
        q.bind(2, mac.toStdString());
        QList<QStringList> out;
        while (q.executeStep())
            out.append({QString::fromStdString(q.getColumn(0).getString()),
                        QString::fromStdString(q.getColumn(1).getString()),
                        QString::fromStdString(q.getColumn(2).getString())});
        return out;
    }
    QString status_of(const QString &event_id)
    {
        for (const QStringList &e : events())
            if (e[0] == event_id)
                return e[2];
        // A text that no event has as its status, so a wrong id shows up in the failed comparison
        // as what it is and not as an empty status.
        return QStringLiteral("<no event>");
    }
    // The processing log of one event, oldest first.
    QStringList actions_of(const QString &event_id)
    {
        store.flush_pending_writes();
        SQLite::Database db(store.db_path().toStdString(), SQLite::OPEN_READONLY);
        QStringList out;
        // Preparing a statement on a missing table throws in SQLiteCpp. A file without the log
        // table is read as no actions, so an expected empty list holds whether the table exists or
        // not.
        if (!db.tableExists("alarm_process_log"))
            return out;
        SQLite::Statement q(db, "SELECT action FROM alarm_process_log WHERE event_id = ? ORDER BY process_id");
        q.bind(1, event_id.toStdString());
        while (q.executeStep())
            out << QString::fromStdString(q.getColumn(0).getString());
        return out;
    }
};

// Expects rows as events returns them, with the type at index 1. The cast is there because
// count_if returns a wider signed type, while QCOMPARE needs the same type as the int literals it
// is compared with.
int count_of(const QList<QStringList> &events, const QString &type)
{
    return static_cast<int>(std::count_if(events.cbegin(), events.cend(),
                                          [&type](const QStringList &e) { return e[1] == type; }));
}

} // namespace

// Qt Test calls the private slots in the order declared and, for a slot with a matching _data
// slot, runs it once per row. Each run builds its own Ward, so the slots do not depend on one
// another, apart from initTestCase, which comes before them.
class TestDeviceHub final : public QObject
{
    Q_OBJECT

private slots:
    // Runs once ahead of the test slots, so Json is known to the meta-type system before the first
    // addColumn<Json> and QFETCH(Json, ...) need it.
    void initTestCase() { jsonutil::register_metatype(); }

    void records_in_server_order();
    void readings_into_history_data();
    void readings_into_history();
    void first_live_reading_is_logged_once();
    void status_into_history_data();
    void status_into_history();
    void alarm_event_and_sound();
    void alarm_metric_by_type_data();
    void alarm_metric_by_type();
    void wanted_sound_follows_the_most_urgent_data();
    void wanted_sound_follows_the_most_urgent();
    void second_pause_inside_the_first_pause();
    void cold_sensor_never_leaves_a_baby_unwatched();
    void block_hides_only_the_sound_data();
    void block_hides_only_the_sound();
    void block_and_mute_end_by_themselves_data();
    void block_and_mute_end_by_themselves();
    void handling_one_keeps_another_heard_data();
    void handling_one_keeps_another_heard();
    void closed_dialog_pauses_each_event_it_handled();
    void ended_fever_latches_until_acknowledged_data();
    void ended_fever_latches_until_acknowledged();
    void ended_alarm_closed_is_acknowledged();
    void ignore_all_and_page_key_data();
    void ignore_all_and_page_key();
    void page_key_keeps_a_todo_whose_pause_ran_out();
    void technical_event_from_history();
    void technical_alarm_sound_data();
    void technical_alarm_sound();
    void offline_timeout_data();
    void offline_timeout();
    void reported_disconnect_raises_offline();
    void subscribed_device_never_heard_from_data();
    void subscribed_device_never_heard_from();
    void merge_keeps_what_the_list_keeps();
    void audit_trail();
    void intervals_ignore_wall_steps_data();
    void intervals_ignore_wall_steps();
};

// Follows the hub's list through adding, refusing, replacing, removing and clearing, with
// device_removed counted along the way. MACs are given in both cases to show that adding, looking
// up and removing share one lower-case key.
void TestDeviceHub::records_in_server_order()
{
    Ward w;
    QSignalSpy removed(&w.hub, &DeviceHub::device_removed);
    QVERIFY(w.add(mac_of(3), "3"));
    QVERIFY(w.add(mac_of(1).toUpper(), "1")); // keyed lower case
    QVERIFY(!w.hub.add_device(Json::array()));  // no object: skipped
    QVERIFY(!w.add(QStringLiteral("  "), "9")); // no MAC: skipped
    // The order of adding, 3 before 1, and not a sorted one. The two refused entries left no key
    // behind.
    QCOMPARE(w.hub.keys(), (QStringList{mac_of(3), mac_of(1)}));
    QCOMPARE(w.hub.record(mac_of(1).toUpper())->room_number, QStringLiteral("1"));

    // A key listed twice replaces its record in place, after saying so.
    DeviceData *again = w.add(mac_of(3), "33");
    // Replacing counts as a removal: the signal comes with the same key that is on the list again
    // when add returns. The device count stays at 2.
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().first().toString(), mac_of(3));
    QCOMPARE(w.hub.record(mac_of(3)), again);
    QCOMPARE(w.hub.device_count(), 2);

    QVERIFY(w.hub.remove_device(mac_of(1).toUpper()));
    QVERIFY(!w.hub.remove_device(mac_of(1)));
    // One signal from the replacement and one from the first remove_device; the second call found
    // nothing, returned false and stayed silent. clear_devices then adds one for mac_of(3), the
    // last device left, which makes 3.
    QCOMPARE(removed.size(), 2);
    w.hub.clear_devices();
    QCOMPARE(removed.size(), 3);
    QCOMPARE(w.hub.device_count(), 0);
}

void TestDeviceHub::readings_into_history_data()
{
    QTest::addColumn<Json>("reading");
    // The types that must end up with a row, in the order in which the test asks for them: temp,
    // rr, wave, sleep. Another order here would fail the comparison even with the right rows
    // stored.
    QTest::addColumn<QStringList>("types");
    QTest::newRow("four rows") << Json{{"temp", 36.8}, {"rr", 32}, {"wave", 0.4}, {"sleep", "sleep"}}
                               << QStringList{"temp", "rr", "wave", "sleep"};
    // A value that is no number costs its own row and nothing else; the other three parts of the
    // same reading are still stored.
    QTest::newRow("text temperature is skipped") << Json{{"temp", "hot"}, {"rr", 32}, {"wave", 0.4}, {"sleep", "sleep"}}
                                                 << QStringList{"rr", "wave", "sleep"};
    QTest::newRow("numeric text converts") << Json{{"temp", "36.5"}} << QStringList{"temp"};
    QTest::newRow("empty sleep is no row") << Json{{"rr", 40}, {"sleep", ""}} << QStringList{"rr"};
}

// Feeds one reading to a known device in upper case and to an unknown one, then collects which
// types have a row in the file. The unknown device must have none for each type.
void TestDeviceHub::readings_into_history()
{
    QFETCH(Json, reading);
    QFETCH(QStringList, types);
    Ward w;
    // Has letters in it, so toUpper below really gives a different text and the lower-casing of
    // the key is put to the test.
    const QString mac = QStringLiteral("a4:c1:38:00:00:0a");
    w.add(mac);
    QSignalSpy changed(&w.hub, &DeviceHub::record_changed);
    w.feed(mac.toUpper(), reading); // the key is lower-cased
    w.feed(QStringLiteral("ff:ff:ff:ff:ff:ff"), reading); // not on the dashboard: dropped
    QVERIFY(!changed.isEmpty());
    QCOMPARE(changed.last().first().toString(), mac);
    QVERIFY(w.store.flush_pending_writes());
    QStringList stored;
    for (const char *type : {"temp", "rr", "wave", "sleep"}) {
        const QList<DataPoint> rows = history_reads::stored_readings(w.store.db_path(), mac, QLatin1String(type));
        // One reading gives at most one row per type; a second would mean that the same reading
        // was stored twice.
        QVERIFY(rows.size() <= 1);
        if (!rows.isEmpty())
            stored.append(QLatin1String(type));
        QVERIFY(history_reads::stored_readings(w.store.db_path(), QStringLiteral("ff:ff:ff:ff:ff:ff"), QLatin1String(type)).isEmpty());
    }
    QCOMPARE(stored, types);
    if (types.contains(QStringLiteral("sleep"))) {
        const DataPoint sleep = history_reads::stored_readings(w.store.db_path(), mac, QStringLiteral("sleep")).first();
        // A sleep state is text, so its row has no number. The state sits in the row's JSON part
        // under sleep_status, and code reading sleep rows has to look there.
        QVERIFY(!sleep.value);
        QVERIFY(sleep.data);
        QCOMPARE(sleep.data->value("sleep_status", ""), std::string("sleep"));
    }
}

// The log tells when the ward first had a live value (start-up is timed by
// it from outside): once, for a device on the dashboard.
void TestDeviceHub::first_live_reading_is_logged_once()
{
    Ward w;
    const QString first = QStringLiteral("a4:c1:38:00:00:0a");
    const QString second = QStringLiteral("a4:c1:38:00:00:0b");
    w.add(first, "101");
    w.add(second, "102");
    // Starts capturing after both devices were added, so what it holds comes from the readings
    // below.
    LogCapture log;
    w.feed(QStringLiteral("ff:ff:ff:ff:ff:ff"), CALM); // not on the dashboard
    QCOMPARE(log.count_starting(QStringLiteral("首个实时读数")), 0);
    // The device added second speaks first. The line must then name this one, which tells the
    // first to send a value apart from the first on the list.
    w.feed(second, CALM);
    w.feed(first, CALM);
    w.feed(second, CALM);
    const QStringList lines = log.messages(QStringLiteral("main"));
    // Three readings from two devices give one line: it is logged once for the ward, not once per
    // device.
    QCOMPARE(log.count_starting(QStringLiteral("首个实时读数")), 1);
    QVERIFY2(lines.filter(QStringLiteral("首个实时读数")).first().contains(second), qPrintable(lines.join('\n')));
}

void TestDeviceHub::status_into_history_data()
{
    QTest::addColumn<Json>("status");
    QTest::addColumn<QString>("status_type");
    QTest::addColumn<QString>("value");
    // Numbers are kept as text in the value column, so -60 is expected as "-60". A message without
    // an event falls back to the type "unknown" with an empty value, as the last row shows.
    QTest::newRow("event and number") << Json{{"event", "rssi"}, {"value", -60}} << "rssi" << "-60";
    QTest::newRow("event and text") << Json{{"event", "battery"}, {"value", "80"}} << "battery" << "80";
    QTest::newRow("no event, no value") << Json{{"connected", true}} << "unknown" << "";
}

// Sends one status for a known device and one for an unknown, then reads the table without a
// filter. Finding exactly one row thus proves both that the first was stored and that the second
// was dropped.
void TestDeviceHub::status_into_history()
{
    QFETCH(Json, status);
    QFETCH(QString, status_type);
    QFETCH(QString, value);
    Ward w;
    const QString mac = mac_of(1);
    w.add(mac);
    w.hub.on_device_status_received(mac.toUpper(), status); // the key is lower-cased
    w.hub.on_device_status_received(QStringLiteral("ff:ff:ff:ff:ff:ff"), status); // dropped
    QVERIFY(w.store.flush_pending_writes());
    SQLite::Database db(w.store.db_path().toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT mac_address, status_type, value, json_data FROM device_status ORDER BY id");
    QVERIFY(query.executeStep());
    QCOMPARE(QString::fromStdString(query.getColumn(0).getString()), mac);
    QCOMPARE(QString::fromStdString(query.getColumn(1).getString()), status_type);
    QCOMPARE(QString::fromStdString(query.getColumn(2).getString()), value);
    // The whole message is kept beside the extracted columns. Comparing parsed JSON and not text
    // leaves key order and spacing out of it.
    QCOMPARE(Json::parse(query.getColumn(3).getString()), status);
    QVERIFY(!query.executeStep()); // nothing for the device that is not on the dashboard
}

// Follows one fever from the readings to the stored row, the cached event and the wanted sound,
// then through a nurse's ignore, and last raises a second baby's fever under a mute. The first
// alarm stays paused to the end, so the sound that returns after the mute must come from the
// second baby.
void TestDeviceHub::alarm_event_and_sound()
{
    FakeClock clock;
    Ward w;
    const QString mac = mac_of(1);
    DeviceData *record = w.add(mac);
    w.feed(mac, CALM);
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    w.raise_fever(mac);

    const QList<AlarmRecord> rows = w.alarms(mac);
    QCOMPARE(rows.size(), 1);
    const AlarmRecord &row = rows.first();
    QCOMPARE(row.alarm_type, QStringLiteral("high_temp"));
    QCOMPARE(row.message.value_or(QString()), QStringLiteral("高温警告"));
    QVERIFY(row.event_id);
    // The version 4 form: the third group begins with 4 and the fourth with 8, 9, a or b. Lower
    // case and no braces, which QUuid::toString would add by default.
    static const QRegularExpression uuid4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QVERIFY2(uuid4.match(*row.event_id).hasMatch(), qPrintable(*row.event_id));
    QCOMPARE(row.metric_type.value_or(QString()), QStringLiteral("temp"));
    QCOMPARE(row.metric_value_text.value_or(QString()), QStringLiteral("38.6°C"));
    QCOMPARE(row.status.value_or(QString()), QStringLiteral("new"));
    QCOMPARE(row.timestamp, clock_source::now_datetime());
    QVERIFY(row.health_data);
    // The fever readings carried nothing but 38.6, so rate 33, wave 0.5 and the posture are still
    // those of CALM: the snapshot shows the record's last known values, not the reading that
    // raised the alarm. Comparing dumps also catches 33 turned into 33.0, which Json equality
    // would let pass.
    QCOMPARE(row.health_data->dump(),
             Json({{"posture", "POS_FLAT"}, {"temperature", 38.6}, {"breathing_rate", 33}, {"breathing_wave", 0.5}}).dump());

    const std::optional<CachedAlarmEvent> cached = w.hub.latest_event(mac, AlarmCategory::TEMPERATURE);
    QVERIFY(cached);
    QCOMPARE(cached->event_id, *row.event_id);
    QCOMPARE(cached->timestamp, clock_source::now_datetime());
    QCOMPARE(w.event_of(mac, AlarmType::HIGH_TEMP), *row.event_id); // the episode knows its event
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
    QVERIFY(!w.sound.isEmpty());

    // The dialog's ignore: the event is ignored, the card keeps the alarm,
    // its sound pauses.
    QSignalSpy handled(&w.hub, &DeviceHub::alarms_handled);
    // Drops the signals from raising the fever, so that the check after handle_alarm proves a
    // signal of its own.
    w.sound.clear();
    w.hub.handle_alarm(mac.toUpper(), AlarmCategory::TEMPERATURE, Choice::IGNORE, *row.event_id);
    QCOMPARE(handled.size(), 1);
    QCOMPARE(handled.first().first().toString(), mac);
    QVERIFY(!w.sound.isEmpty());
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    // The temperature is still high, so ignoring pauses the sound and leaves the alarm on the
    // card. An alarm that has already ended is removed by the same call; see
    // ended_fever_latches_until_acknowledged.
    QVERIFY(record->current_alarms.contains(AlarmType::HIGH_TEMP));
    QVERIFY(record->is_alarm_paused(AlarmType::HIGH_TEMP));
    QCOMPARE(w.status_of(*row.event_id), QStringLiteral("ignored"));
    QCOMPARE(w.actions_of(*row.event_id), QStringList{"ignored"});

    // Muted: the next alarm is stored and shown but heard only after the mute.
    const QString other = mac_of(2);
    w.add(other);
    QSignalSpy changed(&w.hub, &DeviceHub::record_changed);
    QSignalSpy enabled(&w.hub, &DeviceHub::sound_enabled_changed);
    w.hub.set_sound_mute(15);
    QVERIFY(!w.hub.alarm_sound_enabled());
    // 15 minutes are 900 s on the wall clock. The deadline that ends the mute runs on the steady
    // clock, as block_and_mute_end_by_themselves checks.
    QCOMPARE(w.hub.mute_until(), std::optional(clock.now() + 900));
    QCOMPARE(enabled.size(), 1);
    QCOMPARE(enabled.first().first().toBool(), false);
    w.raise_fever(other);
    QCOMPARE(w.alarms(other).size(), 1);
    QVERIFY(changed.contains(QVariantList{other}));
    QVERIFY(w.hub.record(other)->current_alarms.contains(AlarmType::HIGH_TEMP));
    // The fever of the first baby is paused and that of the second is not, so it is the mute alone
    // that gives NONE here. Lifting it below brings MEDIUM without a new alarm.
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    w.hub.set_sound_mute(0);
    QVERIFY(w.hub.alarm_sound_enabled());
    QVERIFY(!w.hub.mute_until());
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
}

void TestDeviceHub::alarm_metric_by_type_data()
{
    QTest::addColumn<QString>("alarm_type");
    QTest::addColumn<QString>("metric_type"); // "<null>": no metric
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("category"); // key of the cached event
    // A text of its own for a missing metric, because QString compares null and empty as equal.
    // Without it the choking row, whose raw value is present but empty, could not be told from a
    // type with no metric.
    const QString null = QStringLiteral("<null>");
    QTest::newRow("high_temp") << "high_temp" << "temp" << "36.6" << "36.6°C" << "temperature";
    QTest::newRow("low_temp") << "low_temp" << "temp" << "36.6" << "36.6°C" << "temperature";
    QTest::newRow("posture_abnormal") << "posture_abnormal" << "posture" << "POS_FLAT" << "平躺" << "posture";
    QTest::newRow("breathing_rapid") << "breathing_rapid" << "rr" << "33" << "33/min" << "rapid_breathing";
    QTest::newRow("breathing_weak") << "breathing_weak" << "wave" << "0.5" << "呼吸中" << "breathing_pause";
    QTest::newRow("choking") << "choking" << "choking" << "" << "疑似呛奶/呼吸异常" << "choking";
    QTest::newRow("intense_activity") << "intense_activity" << "intense_activity" << "" << "激烈活动/睡醒"
                                      << "intense_activity";
    QTest::newRow("sensor_unworn") << "sensor_unworn" << "temp" << "36.6" << "36.6°C" << "technical";
    // CALM says nothing about the battery, so the metric is built from the record's 0 and reads
    // "0%". It is present with that value, unlike the offline alarm's metric, which is missing.
    QTest::newRow("battery_low") << "battery_low" << "battery_level" << "0" << "0%" << "technical";
    QTest::newRow("device_offline") << "device_offline" << null << null << null << "technical";
    // "unknown" is no value of AlarmCategory. alarm_category_from_value gives nothing for it, and
    // the test takes the branch that looks for an absent cache entry.
    QTest::newRow("any other") << "device_fault" << null << null << null << "unknown";
}

// Each type gets the same CALM readings and must pick its own metric out of them. The stored row
// and the cached event are compared separately, since a nurse's action may draw on either.
void TestDeviceHub::alarm_metric_by_type()
{
    QFETCH(QString, alarm_type);
    QFETCH(QString, metric_type);
    QFETCH(QString, raw);
    QFETCH(QString, text);
    QFETCH(QString, category);
    const QString null = QStringLiteral("<null>");
    Ward w;
    const QString mac = mac_of(1);
    w.add(mac);
    w.feed(mac, CALM);
    // Hands the alarm to the hub directly, past the record's rules. Types that CALM would never
    // raise can be tried this way, and no alarm condition has to be set up on the record.
    w.hub.on_device_alarm_triggered(mac, alarm_type, QStringLiteral("警报"));
    const QList<AlarmRecord> rows = w.alarms(mac);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().alarm_type, alarm_type);
    QCOMPARE(rows.first().metric_type.value_or(null), metric_type);
    QCOMPARE(rows.first().metric_value_raw.value_or(null), raw);
    QCOMPARE(rows.first().metric_value_text.value_or(null), text);
    const std::optional<AlarmCategory> known = alarm_category_from_value(category);
    if (!known) {
        // Stored as it came, but no category's latest event: a nurse's
        // action on a real category never lands on it.
        for (const AlarmCategoryInfo &info : ALARM_CATEGORIES)
            QVERIFY2(!w.hub.latest_event(mac, info.member), qPrintable(info.value.toString()));
        return;
    }
    const std::optional<CachedAlarmEvent> cached = w.hub.latest_event(mac, *known);
    QVERIFY(cached);
    QCOMPARE(cached->event_id, rows.first().event_id.value_or(QString()));
    QCOMPARE(cached->metric_value_text.value_or(null), text);
}

// Types raised on two babies, then handled or ended; the sound the ward
// wants is that of the most urgent shown alarm whose sound is not paused.
void TestDeviceHub::wanted_sound_follows_the_most_urgent_data()
{
    QTest::addColumn<QStringList>("raised_a");
    QTest::addColumn<QStringList>("raised_b");
    QTest::addColumn<QStringList>("steps"); // "a~type": ends; "b!category": handled
    QTest::addColumn<std::optional<AlarmPriority>>("wanted");
    QTest::newRow("nothing shown") << QStringList{} << QStringList{} << QStringList{} << NONE;
    QTest::newRow("a low battery") << QStringList{"battery_low"} << QStringList{} << QStringList{} << LOW;
    QTest::newRow("a fever over another baby's battery")
        << QStringList{"battery_low"} << QStringList{"high_temp"} << QStringList{} << MEDIUM;
    QTest::newRow("a breathing pause over all")
        << QStringList{"battery_low", "high_temp"} << QStringList{"breathing_weak"} << QStringList{} << HIGH;
    QTest::newRow("the pause handled: the fever next")
        << QStringList{"battery_low", "high_temp"} << QStringList{"breathing_weak"}
        << QStringList{"b!breathing_pause"} << MEDIUM;
    // Handling works by category: "a!temperature" pauses A's fever and leaves A's battery alarm,
    // which is technical, still wanting its low sound.
    QTest::newRow("the fever handled too: the battery")
        << QStringList{"battery_low", "high_temp"} << QStringList{"breathing_weak"}
        << QStringList{"b!breathing_pause", "a!temperature"} << LOW;
    QTest::newRow("everything handled")
        << QStringList{"high_temp"} << QStringList{"breathing_weak"}
        << QStringList{"b!breathing_pause", "a!temperature"} << NONE;
    QTest::newRow("an ended pause is still heard")
        << QStringList{"high_temp"} << QStringList{"breathing_weak"} << QStringList{"b~breathing_weak"} << HIGH;
    QTest::newRow("an ended pause acknowledged")
        << QStringList{"high_temp"} << QStringList{"breathing_weak"}
        << QStringList{"b~breathing_weak", "b!breathing_pause"} << MEDIUM;
    // The two steps of the row above in the other order. Handled first and ended afterwards, the
    // alarm is dropped at once and not kept as ended. A has no alarm here, so NONE shows that
    // nothing of it is left.
    QTest::newRow("a handled pause that ends is gone")
        << QStringList{} << QStringList{"breathing_weak"} << QStringList{"b!breathing_pause", "b~breathing_weak"}
        << NONE;
}

void TestDeviceHub::wanted_sound_follows_the_most_urgent()
{
    QFETCH(QStringList, raised_a);
    QFETCH(QStringList, raised_b);
    QFETCH(QStringList, steps);
    QFETCH(std::optional<AlarmPriority>, wanted);
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1), b = mac_of(2);
    DeviceData *records[] = {w.add(a), w.add(b)};
    for (int i = 0; i < 2; ++i) {
        for (const QString &value : i == 0 ? raised_a : raised_b) {
            const AlarmType type = *alarm_type_from_value(value);
            // Raised on the record itself, without readings, so no rule or timer adds an alarm of
            // its own and the result depends on the listed types alone.
            records[i]->trigger_alarm(type, alarm_message_of(type));
        }
    }
    for (const QString &step : steps) {
        // A step is read by position: the letter of the baby, then the sign, then a name from
        // index 2 on. "b!breathing_pause" becomes baby b, handled, category breathing_pause; after
        // "~" the name is an alarm type instead.
        const QString key = step.startsWith(u'a') ? a : b;
        if (step.at(1) == u'~')
            w.hub.record(key)->clear_alarm(*alarm_type_from_value(step.mid(2)));
        else
            w.hub.handle_alarm(key, alarm_category_from_value(step.mid(2)).value(), Choice::CLOSED, QString());
    }
    QCOMPARE(w.hub.wanted_sound_priority(), wanted);
    QCOMPARE(w.hub.alarm_wants_sound(), wanted.has_value());
}

// A baby pauses; the nurse ignores it; she breathes, then pauses again
// while the first pause of the sound still runs: a new alarm with a new
// event, heard on the deadline itself.
void TestDeviceHub::second_pause_inside_the_first_pause()
{
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    w.feed(a, CALM);
    w.feed(a, FLAT);
    QCOMPARE(*w.hub.next_deadline(), clock.steady() + 11); // 15 s on the counter that starts at 4
    w.to_deadline();
    w.hub.run_deadlines();
    const QString first = w.event_of(a, AlarmType::BREATHING_WEAK);
    QVERIFY(!first.isEmpty());
    QCOMPARE(w.hub.wanted_sound_priority(), HIGH);
    w.hub.handle_alarm(a, AlarmCategory::BREATHING_PAUSE, Choice::IGNORE, first);
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    // Read while the first episode still exists. With the first flat reading at 0 s, the nurse
    // handles the alarm at 11 s and its two minutes would run to 131 s. The next flat reading
    // comes at 41 s and is due at 52 s, well inside that time.
    const double first_pause_end = *record->alarm_condition(AlarmType::BREATHING_WEAK).paused_until_steady;

    clock.advance(20);
    w.feed(a, CALM); // handled and over: gone
    QVERIFY(!record->current_alarms.contains(AlarmType::BREATHING_WEAK));
    clock.advance(10);
    w.feed(a, FLAT);
    const double deadline = clock.steady() + 11;
    QVERIFY(deadline < first_pause_end);
    QCOMPARE(*w.hub.next_deadline(), deadline);

    // One millisecond early nothing may happen: no alarm on the card, no sound and still a single
    // stored event. This makes the next step a test of the exact moment.
    w.to_deadline(0.001);
    w.hub.run_deadlines();
    QVERIFY(!record->current_alarms.contains(AlarmType::BREATHING_WEAK));
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    QCOMPARE(count_of(w.events(a), QStringLiteral("breathing_weak")), 1);

    w.to_deadline();
    QCOMPARE(clock.steady(), deadline);
    w.hub.run_deadlines();
    const QString second = w.event_of(a, AlarmType::BREATHING_WEAK);
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    // The first pause of the sound has over a minute left, yet it belonged to the episode that
    // ended. A new episode must not inherit it, or a second breathing pause would go unheard.
    QVERIFY(!record->is_alarm_paused(AlarmType::BREATHING_WEAK));
    QCOMPARE(w.hub.wanted_sound_priority(), HIGH);
    // The earlier event keeps the nurse's "ignored", and the new one starts as "new" with no
    // actions logged.
    QCOMPARE(w.events(a), (QList<QStringList>{{first, "breathing_weak", "ignored"}, {second, "breathing_weak", "new"}}));
    QCOMPARE(w.alarms(a).first().timestamp, clock_source::now_datetime());
    QVERIFY(w.actions_of(second).isEmpty());
    QCOMPARE(w.hub.latest_event(a, AlarmCategory::BREATHING_PAUSE)->event_id, second);
}

// A sensor at 30.5 °C that never sent a wave: from 10 s on the card always
// shows an alarm, and its sound is heard unless a nurse paused it.
void TestDeviceHub::cold_sensor_never_leaves_a_baby_unwatched()
{
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    // A subscribed device is also watched for silence. The reading every 5 s below keeps that
    // time-out from running down and putting an offline alarm in the picture.
    w.hub.device_subscribed(a);
    const Json cold{{"temp", 30.5}};
    w.feed(a, cold);
    const double off_at = clock.steady();
    QCOMPARE(*w.hub.next_deadline(), off_at + DeviceData::NOT_WORN_ALARM_S);
    // Goes through ten minutes in steps of one second, with the deadlines run in pass before the
    // reading is fed. A gap of a single second without an alarm on the card would be seen.
    for (int s = 1; s <= 600; ++s) {
        w.pass(1);
        if (s % 5 == 0)
            w.feed(a, cold);
        if (s == 60) // a nurse handles it once: paused for two minutes, not hidden
            w.hub.handle_alarm(a, AlarmCategory::TECHNICAL, Choice::CLOSED, w.event_of(a, AlarmType::SENSOR_UNWORN));
        if (s < 10) {
            QVERIFY(record->current_alarms.empty());
            continue;
        }
        QVERIFY2(!record->shown_alarms().empty(), qPrintable(QStringLiteral("nothing shown at %1 s").arg(s)));
        QCOMPARE(record->top_alarm(), std::optional(AlarmType::SENSOR_UNWORN));
        // Handled at 60 s for two minutes, so quiet from 60 to 179. At 180 the step of pass ends
        // on the pause's own deadline, which counts as reached, and the sound is back in that same
        // second.
        const bool paused = s >= 60 && s < 180;
        QCOMPARE(w.hub.wanted_sound_priority(), paused ? NONE : MEDIUM);
    }
    // One event for the whole ten minutes: neither the repeated readings nor the end of the pause
    // stores another. The status "ignored" comes from the dialog closed at 60 s.
    QCOMPARE(w.events(a), (QList<QStringList>{{w.event_of(a, AlarmType::SENSOR_UNWORN), "sensor_unworn", "ignored"}}));
    QVERIFY(!record->is_breathing_pause_alarm_active());
}

// Raised while a 5-minute block runs: stored and shown, not heard; heard
// when the block ends by itself; never stored a second time.
void TestDeviceHub::block_hides_only_the_sound_data()
{
    // Switches on the rule a row needs before its readings arrive. Rows with an empty object rely
    // on the defaults.
    QTest::addColumn<Json>("alarm_settings");
    QTest::addColumn<Json>("reading");
    QTest::addColumn<QString>("type");
    QTest::addColumn<std::optional<AlarmPriority>>("after");
    QTest::newRow("fever") << Json::object() << Json{{"temp", 39.0}} << "high_temp" << MEDIUM;
    QTest::newRow("cold sensor") << Json{{"low_temp_alarm_enabled", true}} << Json{{"temp", 32.0}} << "low_temp"
                                 << MEDIUM;
    QTest::newRow("prone") << Json{{"prone_sleep_alarm", true}} << Json{{"temp", 36.6}, {"pos", "POS_LIEDOWN"}}
                           << "posture_abnormal" << MEDIUM;
    QTest::newRow("breathing pause") << Json::object() << FLAT << "breathing_weak" << HIGH;
}

void TestDeviceHub::block_hides_only_the_sound()
{
    QFETCH(Json, alarm_settings);
    QFETCH(Json, reading);
    QFETCH(QString, type);
    QFETCH(std::optional<AlarmPriority>, after);
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    record->update_alarm_settings(alarm_settings);
    QSignalSpy block(&w.hub, &DeviceHub::alarm_block_changed);
    w.hub.set_alarm_block(5);
    QVERIFY(w.hub.alarm_blocked());
    // 5 minutes are 300 s. The same wall-clock end goes into the settings, so a hub started later
    // can read it, as block_and_mute_end_by_themselves does.
    QCOMPARE(w.hub.block_until(), std::optional(clock.now() + 300));
    QCOMPARE(w.settings.get_double("alarm_blocked_until", 0), clock.now() + 300);
    QCOMPARE(block.size(), 1);
    QCOMPARE(block.first().first().toBool(), true);
    // The hub passes the block on to its records, which keep a flag of their own; both have to
    // change when it starts and when it ends.
    QVERIFY(record->alarm_blocked);
    const double end = clock.steady() + 300;

    // 29 rounds of 10 s stop at 290 s, just before the block's end at 300 s. pass runs the
    // deadlines in between, so an alarm due by time, such as the breathing pause at 11 s, is
    // raised during the block.
    for (int i = 0; i < 29; ++i) {
        w.feed(a, reading);
        w.pass(10);
    }
    QVERIFY(record->current_alarms.contains(*alarm_type_from_value(type)));
    QCOMPARE(count_of(w.events(a), type), 1);
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    QCOMPARE(w.hub.keys_with_unsilenced_alarms(), QStringList{a}); // the block hides no card
    QVERIFY(w.hub.alarm_blocked());
    // The last reading came at 280 s, which puts the offline time-out at 460 s. The end of the
    // block at 300 s is the nearest deadline.
    QCOMPARE(*w.hub.next_deadline(), end);

    w.to_deadline(0.001);
    w.hub.run_deadlines();
    QVERIFY(w.hub.alarm_blocked());
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    w.to_deadline();
    w.hub.run_deadlines();
    QVERIFY(!w.hub.alarm_blocked());
    QVERIFY(!record->alarm_blocked);
    QCOMPARE(block.size(), 2);
    QCOMPARE(block.last().first().toBool(), false);
    // The default of -1 tells a stored 0 from a missing key: the end is written as 0, so a later
    // start finds no block in force.
    QCOMPARE(w.settings.get_double("alarm_blocked_until", -1), 0.0);
    QCOMPARE(w.hub.wanted_sound_priority(), after);

    for (int i = 0; i < 12; ++i) {
        w.feed(a, reading);
        w.pass(10);
    }
    // One event per shown episode, before and after the block alike.
    const QList<QStringList> events = w.events(a);
    QCOMPARE(count_of(events, type), 1);
    // Readings may raise more than the row's own type. Equal totals, with one event per shown
    // type, mean that no episode was stored twice, whichever alarms there are.
    QCOMPARE(events.size(), record->current_alarms.size());
    for (AlarmType shown : record->shown_alarms())
        QCOMPARE(count_of(events, value_of(shown)), 1);
}

// Set on one ward, read by a ward started a minute later on the same
// settings (or stored there directly): in force only until its end, never
// more than an hour.
void TestDeviceHub::block_and_mute_end_by_themselves_data()
{
    QTest::addColumn<bool>("block");        // else the mute
    QTest::addColumn<int>("set_minutes");   // -1: the end is stored directly
    QTest::addColumn<double>("stored_ahead");
    // Rows that set minutes lose the 60 s that pass before the restart: 5 minutes leave 300 - 60 =
    // 240, and 90 are cut to 60 minutes and leave 3540. Directly stored ends are read at once, so
    // 300 stays 300 and 7200 is cut to 3600.
    QTest::addColumn<double>("remaining"); // at the restart; 0: not in force
    QTest::newRow("block for 5 minutes") << true << 5 << 0.0 << 240.0;
    QTest::newRow("block asked for 90 minutes: 60") << true << 90 << 0.0 << 3540.0;
    QTest::newRow("block ended by 0") << true << 0 << 0.0 << 0.0;
    QTest::newRow("mute for 15 minutes") << false << 15 << 0.0 << 840.0;
    QTest::newRow("mute asked for 600 minutes: 60") << false << 600 << 0.0 << 3540.0;
    QTest::newRow("stored block 5 minutes ahead") << true << -1 << 300.0 << 300.0;
    QTest::newRow("stored block 2 hours ahead: an hour") << true << -1 << 7200.0 << 3600.0;
    QTest::newRow("stored block a second past") << true << -1 << -1.0 << 0.0;
    QTest::newRow("stored mute 61 minutes ahead: an hour") << false << -1 << 3660.0 << 3600.0;
    QTest::newRow("stored mute ending now") << false << -1 << 0.0 << 0.0;
}

void TestDeviceHub::block_and_mute_end_by_themselves()
{
    QFETCH(bool, block);
    QFETCH(int, set_minutes);
    QFETCH(double, stored_ahead);
    QFETCH(double, remaining);
    FakeClock clock;
    Ward w;
    const char *key = block ? "alarm_blocked_until" : "sound_muted_until";
    if (set_minutes >= 0) {
        block ? w.hub.set_alarm_block(set_minutes) : w.hub.set_sound_mute(set_minutes);
        // The cap holds when the value is written: 90 minutes are stored as 60 * 60 = 3600 s
        // ahead, and 0 minutes as 0. The stored value is thus already bounded before another hub
        // reads it.
        const double expected_end = set_minutes > 0 ? clock.now() + std::min(set_minutes, 60) * 60.0 : 0.0;
        QCOMPARE(w.settings.get_double(key, -1), expected_end);
        clock.advance(60);
    } else {
        // Skips the setter and its cap, so the limit of an hour has to be applied by the hub that
        // reads the value. The clock does not move in this branch.
        w.settings.set(key, clock.now() + stored_ahead);
    }

    // Plays the restart: it takes its state from the shared settings. The first hub still exists,
    // but its deadlines are not run again, so the end seen below is the work of this one.
    DeviceHub later(w.settings, &w.store);
    QSignalSpy block_changed(&later, &DeviceHub::alarm_block_changed);
    QSignalSpy sound_changed(&later, &DeviceHub::sound_enabled_changed);
    DeviceData *record = later.add_device(device_info(mac_of(9), "9"));
    const bool in_force = remaining > 0;
    QCOMPARE(block ? later.alarm_blocked() : later.sound_muted(), in_force);
    QVERIFY(!(block ? later.sound_muted() : later.alarm_blocked()));
    // The block and the mute are separate: a block leaves alarm_sound_enabled true although no
    // sound is wanted while it runs. Code that asks whether sound may play has to use
    // wanted_sound_priority.
    QCOMPARE(later.alarm_sound_enabled(), block || !in_force);
    QCOMPARE(record->alarm_blocked, block && in_force);
    const std::optional<double> until = block ? later.block_until() : later.mute_until();
    QCOMPARE(until, in_force ? std::optional(clock.now() + remaining) : std::nullopt);
    if (!in_force) {
        // The device was neither fed nor subscribed, so it brings no time-out, and an ended block
        // or mute leaves nothing to wait for.
        QVERIFY(!later.next_deadline());
        return;
    }
    QCOMPARE(*later.next_deadline(), clock.steady() + remaining);
    record->trigger_alarm(AlarmType::BREATHING_WEAK, alarm_message_of(AlarmType::BREATHING_WEAK));
    QCOMPARE(later.wanted_sound_priority(), NONE);

    clock.advance(remaining - 0.001);
    later.run_deadlines();
    QCOMPARE(block ? later.alarm_blocked() : later.sound_muted(), true);
    // Takes the rest from the deadline itself. Adding back 0.001 could miss it by a rounding
    // error, and the check is about the exact moment.
    clock.advance(*later.next_deadline() - clock.steady());
    later.run_deadlines();
    QVERIFY(!later.alarm_blocked() && !later.sound_muted());
    QVERIFY(!record->alarm_blocked);
    QCOMPARE(w.settings.get_double(key, -1), 0.0);
    QCOMPARE(block ? block_changed.size() : sound_changed.size(), 1);
    QCOMPARE(later.wanted_sound_priority(), HIGH);
    QVERIFY(!later.next_deadline());
}

void TestDeviceHub::handling_one_keeps_another_heard_data()
{
    QTest::addColumn<Choice>("choice"); // the way the nurse handles A's fever
    // Status and action are different things: the status belongs to the event, the action is one
    // row in its log. A closed dialog gives "ignored" as the status but "paused" as the action.
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("action");
    QTest::newRow("ignore") << Choice::IGNORE << "ignored" << "ignored";
    QTest::newRow("to-do") << Choice::TODO << "pending" << "added_to_todo";
    QTest::newRow("dialog closed without a choice") << Choice::CLOSED << "ignored" << "paused";
}

// A has a fever, B a breathing pause; the nurse handles A from its dialog.
// B's flat wave goes on for 600 s: the high sound with it, second by second.
void TestDeviceHub::handling_one_keeps_another_heard()
{
    QFETCH(Choice, choice);
    QFETCH(QString, status);
    QFETCH(QString, action);
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1), b = mac_of(2);
    w.add(a);
    w.add(b);
    w.raise_fever(a);
    w.feed(b, FLAT);
    // B's flat wave was fed at 0 s and is due at 11 s, the very end of this step, which pass
    // includes.
    w.pass(11);
    QVERIFY(w.hub.record(b)->current_alarms.contains(AlarmType::BREATHING_WEAK));
    QCOMPARE(w.hub.wanted_sound_priority(), HIGH);

    const AlarmCategory temperature = AlarmCategory::TEMPERATURE;
    QCOMPARE(w.hub.category_to_handle(a), std::optional<AlarmCategory>(temperature));
    const std::optional<AlarmActionEvent> event = w.hub.event_for_action(a, temperature);
    QVERIFY(event);
    QCOMPARE(event->event_id, w.event_of(a, AlarmType::HIGH_TEMP));
    w.hub.handle_alarm(a, temperature, choice, event->event_id);
    QCOMPARE(w.status_of(event->event_id), status);
    QCOMPARE(w.actions_of(event->event_id), QStringList{action});
    QVERIFY(w.hub.record(a)->is_alarm_paused(AlarmType::HIGH_TEMP));

    int heard_s = 0;
    for (int s = 0; s < 600; ++s) {
        w.feed(b, FLAT);
        // A goes on being fed as well. Its fever stays current and its time-out for silence does
        // not run down in the 600 s.
        w.feed(a, FEVER);
        w.pass(1);
        if (w.hub.wanted_sound_priority() == HIGH)
            ++heard_s;
    }
    // A's fever is paused for the first 120 s and wants sound for the rest, yet medium stays below
    // B's high. Each of the 600 steps must therefore give HIGH, with no gap when A's pause ends.
    QCOMPARE(heard_s, 600);
    // A's two minutes are over: its fever wants to be heard again, after B's pause.
    QVERIFY(w.hub.record(a)->alarm_wants_sound(AlarmType::HIGH_TEMP));
    QCOMPARE(w.hub.keys_with_unsilenced_alarms(), (QStringList{a, b}));

    w.hub.handle_alarm(b, AlarmCategory::BREATHING_PAUSE, Choice::IGNORE, w.event_of(b, AlarmType::BREATHING_WEAK));
    // With B paused, the next most urgent is A's fever, which has been asking again since its two
    // minutes ran out.
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
    // The dialog of A closed this time: a decision taken before stays.
    w.hub.handle_alarm(a, temperature, Choice::CLOSED, event->event_id);
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    QCOMPARE(w.status_of(event->event_id), status);
    // Closing the dialog a second time adds a "paused" row and pauses the sound again but leaves
    // the status, so a to-do remains "pending".
    QCOMPARE(w.actions_of(event->event_id), (QStringList{action, "paused"}));
    QCOMPARE(w.events().size(), 2); // one episode each, all along
}

// A battery alarm put on the to-do list, then the sensor comes off: the
// technical dialog closed pauses both; the one shown takes "paused", the
// other one its own "paused" row, and the to-do stays a to-do.
void TestDeviceHub::closed_dialog_pauses_each_event_it_handled()
{
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    w.feed(a, CALM);
    w.hub.on_device_status_received(a, Json{{"event", "battery"}, {"value", 19}});
    const QString battery = w.event_of(a, AlarmType::BATTERY_LOW);
    w.hub.handle_alarm(a, AlarmCategory::TECHNICAL, Choice::TODO, battery);
    QVERIFY(w.store.flush_pending_writes()); // a change queued behind its event
    QCOMPARE(w.hub.pending_count(a), std::optional(1));

    w.feed(a, Json{{"sleep", "unworn"}});
    // The sensor-off alarm is due exactly at the end of this step. The battery alarm's pause of
    // two minutes is still running then, so the medium sound checked below belongs to the sensor.
    w.pass(DeviceData::NOT_WORN_ALARM_S);
    const QString unworn = w.event_of(a, AlarmType::SENSOR_UNWORN);
    QVERIFY(!unworn.isEmpty());
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
    QCOMPARE(w.hub.event_for_action(a, AlarmCategory::TECHNICAL)->event_id, unworn); // the card's top one

    // The id names the shown event, but the choice covers the whole technical category. Both
    // alarms are paused, and the battery's event gets its own log row without losing "pending".
    w.hub.handle_alarm(a, AlarmCategory::TECHNICAL, Choice::CLOSED, unworn);
    QCOMPARE(w.status_of(unworn), QStringLiteral("ignored"));
    QCOMPARE(w.actions_of(unworn), QStringList{"paused"});
    QCOMPARE(w.status_of(battery), QStringLiteral("pending"));
    QCOMPARE(w.actions_of(battery), (QStringList{"added_to_todo", "paused"})); // flushed
    QCOMPARE(w.hub.pending_count(a), std::optional(1));
    QCOMPARE(w.hub.pending_todos(a).first().event_id, std::optional(battery));
    QVERIFY(record->is_alarm_paused(AlarmType::SENSOR_UNWORN));
    QVERIFY(record->is_alarm_paused(AlarmType::BATTERY_LOW));
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
}

void TestDeviceHub::ended_fever_latches_until_acknowledged_data()
{
    QTest::addColumn<bool>("other_current"); // B still has a fever
    QTest::newRow("nothing else shown") << false;
    QTest::newRow("another baby's fever holds") << true;
}

// A's fever falls by itself before anyone saw it: the card keeps it as
// ended with its time and the sound goes on until a nurse acknowledges it.
void TestDeviceHub::ended_fever_latches_until_acknowledged()
{
    QFETCH(bool, other_current);
    // A fixed moment makes the shown text predictable: 14:02:09 plus the 30 s below is the
    // 14:02:39 on the card. It is built as local time, so the text does not depend on the
    // machine's time zone.
    FakeClock clock(static_cast<double>(QDateTime(QDate(2025, 12, 4), QTime(14, 2, 9)).toSecsSinceEpoch()));
    Ward w;
    const QString a = mac_of(1), b = mac_of(2);
    DeviceData *record = w.add(a);
    w.add(b);
    w.raise_fever(a);
    if (other_current)
        w.raise_fever(b);
    const QString id = w.event_of(a, AlarmType::HIGH_TEMP);
    clock.advance(30);
    w.feed(a, CALM);
    QVERIFY(record->alarm_condition(AlarmType::HIGH_TEMP).latched);
    QCOMPARE(alarm_line_of(*record).text, QStringLiteral("高温 已恢复 14:02:39"));
    // B was last heard at 0 s and A at 30 s; now it is 130 s. Both stay under the offline time-out
    // of 180 s, so no other medium alarm can stand in for the fever.
    w.pass(100);
    QVERIFY(record->current_alarms.contains(AlarmType::HIGH_TEMP));
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
    QVERIFY(w.hub.keys_with_unsilenced_alarms().contains(a));
    QCOMPARE(w.hub.category_to_handle(a), std::optional<AlarmCategory>(AlarmCategory::TEMPERATURE));

    w.hub.handle_alarm(a.toUpper(), AlarmCategory::TEMPERATURE, Choice::IGNORE, id);
    // The fever is over, so the acknowledgement takes it off the card at once. A pause would have
    // nothing to wait for.
    QVERIFY(record->current_alarms.empty());
    QVERIFY(!alarm_line_of(*record).type);
    QVERIFY(!w.hub.category_to_handle(a));
    // A's alarm is gone in both rows. What sound is left can come from B alone.
    QCOMPARE(w.hub.wanted_sound_priority(), other_current ? MEDIUM : NONE);
    QCOMPARE(w.status_of(id), QStringLiteral("ignored"));
    QCOMPARE(count_of(w.events(a), QStringLiteral("high_temp")), 1);
}

// A dialog closed over an alarm that had ended acknowledges it, and says so.
void TestDeviceHub::ended_alarm_closed_is_acknowledged()
{
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    w.raise_fever(a);
    const QString id = w.event_of(a, AlarmType::HIGH_TEMP);
    w.feed(a, CALM);
    QVERIFY(record->alarm_condition(AlarmType::HIGH_TEMP).latched);
    w.hub.handle_alarm(a, AlarmCategory::TEMPERATURE, Choice::CLOSED, id);
    QVERIFY(record->current_alarms.empty());
    // The same choice logs "paused" for an alarm that is still going on. Here the condition had
    // ended, so the log says "acknowledged", while the status is "ignored" in both cases.
    QCOMPARE(w.actions_of(id), QStringList{QStringLiteral("acknowledged")});
    QCOMPARE(w.status_of(id), QStringLiteral("ignored"));
}

void TestDeviceHub::ignore_all_and_page_key_data()
{
    // Time between two key presses. 500 ms itself is already long enough; 499 ms is not.
    QTest::addColumn<double>("gap_s");
    QTest::addColumn<bool>("second_acts");
    QTest::newRow("300 ms apart") << 0.3 << false;
    QTest::newRow("499 ms apart") << 0.499 << false;
    QTest::newRow("exactly 500 ms apart") << 0.5 << true;
    QTest::newRow("600 ms apart") << 0.6 << true;
}

// The page keys pause every shown alarm nobody handled and mark its event
// ignored; what a nurse already decided stays as it is.
void TestDeviceHub::ignore_all_and_page_key()
{
    QFETCH(double, gap_s);
    QFETCH(bool, second_acts);
    FakeClock clock;
    Ward w;
    QSignalSpy messages(&w.hub, &DeviceHub::service_message);
    const QString a = mac_of(1), b = mac_of(2), c = mac_of(3), d = mac_of(4);
    for (const QString &key : {a, b, c, d})
        w.add(key);
    w.raise_fever(a);
    w.raise_fever(b);
    w.raise_fever(d);
    const QString todo = w.event_of(d, AlarmType::HIGH_TEMP);
    w.hub.handle_alarm(d, AlarmCategory::TEMPERATURE, Choice::TODO, todo);
    // D has a fever on its card too, but it is on the to-do list and paused, so it is missing from
    // this list and the page key does not count it.
    QCOMPARE(w.hub.keys_with_unsilenced_alarms(), (QStringList{a, b}));

    QVERIFY(w.hub.page_key_pressed());
    QVERIFY(w.hub.keys_with_unsilenced_alarms().isEmpty());
    QCOMPARE(messages.size(), 1);
    // Two for A and B. D's to-do was left alone, as its "pending" status and single log row show
    // below.
    QCOMPARE(messages.first().at(0).toString(), QStringLiteral("已忽略 2 个警报"));
    QCOMPARE(messages.first().at(1).toInt(), 3000);
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    for (const QString &key : {a, b}) {
        QVERIFY(w.hub.record(key)->current_alarms.contains(AlarmType::HIGH_TEMP)); // still on the card
        QVERIFY(w.hub.record(key)->is_alarm_silenced(AlarmCategory::TEMPERATURE));
        QCOMPARE(w.alarms(key).first().status.value_or(QString()), QStringLiteral("ignored"));
    }
    QCOMPARE(w.status_of(todo), QStringLiteral("pending"));
    QCOMPARE(w.actions_of(todo), QStringList{"added_to_todo"});

    // A new alarm, then the second key after the gap.
    w.raise_fever(c);
    QCOMPARE(w.hub.keys_with_unsilenced_alarms(), QStringList{c});
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
    // The clock has stood still since the first press, so gap_s is exactly the time between the
    // two.
    clock.advance(gap_s);
    QCOMPARE(w.hub.page_key_pressed(), second_acts);
    QCOMPARE(w.hub.record(c)->is_alarm_paused(AlarmType::HIGH_TEMP), second_acts);
    QCOMPARE(w.alarms(c).first().status.value_or(QString()),
             second_acts ? QStringLiteral("ignored") : QStringLiteral("new"));
    QCOMPARE(messages.size(), second_acts ? 2 : 1);

    if (!second_acts) {
        // A debounced key does not move the remembered time.
        clock.advance(0.5 - gap_s + 0.01);
        // With a gap of 0.499 the clock moves another 0.011: 0.51 s after the first press but
        // 0.011 s after the rejected one. The press acts, so the time is counted from the last
        // press that acted, and holding the key down cannot lock it out.
        QVERIFY(w.hub.page_key_pressed());
        QVERIFY(w.hub.record(c)->is_alarm_paused(AlarmType::HIGH_TEMP));
    }

    // Nothing unhandled: ignoring all marks nothing and says nothing.
    QCOMPARE(w.hub.ignore_all_alarms(), 0);
    // Two messages whichever way the row went: one for A and B, one for C, whether at the second
    // press or the third.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    QCOMPARE(w.events().size(), 4);
}

// A fever put on the to-do list goes on past its two minutes: heard again,
// but still the nurse's to-do; the page keys pause it without undoing that.
void TestDeviceHub::page_key_keeps_a_todo_whose_pause_ran_out()
{
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    w.raise_fever(a);
    const QString todo = w.event_of(a, AlarmType::HIGH_TEMP);
    w.hub.handle_alarm(a, AlarmCategory::TEMPERATURE, Choice::TODO, todo);
    // 130 s go past the 120 s pause. The fever is fed each second, so it is still current when the
    // sound comes back.
    for (int s = 0; s < 130; ++s) {
        w.feed(a, FEVER);
        w.pass(1);
    }
    QVERIFY(record->alarm_wants_sound(AlarmType::HIGH_TEMP));
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);

    QVERIFY(w.hub.page_key_pressed());
    QVERIFY(record->is_alarm_paused(AlarmType::HIGH_TEMP));
    QCOMPARE(w.hub.wanted_sound_priority(), NONE);
    // The key paused the sound again, but the event is not turned into "ignored". Otherwise a
    // to-do would be lost by a key meant to quiet the ward.
    QCOMPARE(w.status_of(todo), QStringLiteral("pending"));
    QCOMPARE(w.hub.pending_count(a), std::optional(1));
}

// A window opened after the raise has nothing cached: the alarm line's
// action finds the device's technical event in the history.
void TestDeviceHub::technical_event_from_history()
{
    FakeClock clock;
    Ward w;
    const QString mac = mac_of(1);
    w.add(mac);
    w.hub.on_device_status_received(mac, Json{{"event", "battery"}, {"value", 19}});
    const QList<AlarmRecord> rows = w.alarms(mac);
    QCOMPARE(rows.size(), 1);
    // Shares the history with the first hub but has a cache of its own, still empty, and its
    // record carries no alarm. The event found below can therefore only come from the store.
    DeviceHub later(w.settings, &w.store);
    later.add_device(device_info(mac, "101"));
    QVERIFY(!later.latest_event(mac, AlarmCategory::TECHNICAL));
    const std::optional<AlarmActionEvent> event = later.event_for_action(mac, AlarmCategory::TECHNICAL);
    QVERIFY(event);
    QCOMPARE(event->event_id, rows.first().event_id.value_or(QString()));
    QCOMPARE(event->message, QStringLiteral("电量低"));
    QCOMPARE(event->metric_text, QStringLiteral("19%"));
    // A baby's category does not take it.
    const std::optional<AlarmActionEvent> other = later.event_for_action(mac, AlarmCategory::TEMPERATURE);
    // An answer comes back even for a category with no event of its own. Callers must go by the
    // id, which differs from that of the technical event.
    QVERIFY(other);
    QVERIFY(other->event_id != event->event_id);
}

// technical_alarm_sound decides whether a device's technical alarm is heard;
// it is stored and shown either way, and a baby's alarm is heard regardless.
void TestDeviceHub::technical_alarm_sound_data()
{
    QTest::addColumn<bool>("setting");
    QTest::addColumn<QString>("alarm_type");
    QTest::addColumn<std::optional<AlarmPriority>>("heard");
    QTest::newRow("on, offline") << true << "device_offline" << MEDIUM;
    QTest::newRow("on, sensor off") << true << "sensor_unworn" << MEDIUM;
    QTest::newRow("on, battery") << true << "battery_low" << LOW;
    QTest::newRow("off, offline") << false << "device_offline" << NONE;
    QTest::newRow("off, sensor off") << false << "sensor_unworn" << NONE;
    QTest::newRow("off, battery") << false << "battery_low" << NONE;
    // The setting concerns technical alarms alone; a fever is heard with it off.
    QTest::newRow("off, a fever") << false << "high_temp" << MEDIUM;
}

void TestDeviceHub::technical_alarm_sound()
{
    QFETCH(bool, setting);
    QFETCH(QString, alarm_type);
    QFETCH(std::optional<AlarmPriority>, heard);
    FakeClock clock;
    Ward w(Json{{"technical_alarm_sound", setting}});
    const QString mac = mac_of(1);
    DeviceData *record = w.add(mac);
    w.feed(mac, CALM);
    const AlarmType type = *alarm_type_from_value(alarm_type);
    record->trigger_alarm(type, alarm_message_of(type));
    QCOMPARE(w.alarms(mac).size(), 1);
    QCOMPARE(w.hub.wanted_sound_priority(), heard);
    QCOMPARE(w.hub.keys_with_unsilenced_alarms(), QStringList{mac}); // shown either way
    // Read at each decision: switching it changes the sound at once.
    const bool technical = category_of(type) == AlarmCategory::TECHNICAL;
    w.settings.set("technical_alarm_sound", !setting);
    // When the setting was on it is now off, and a technical alarm falls silent. When it was off
    // it is now on, and the alarm is heard at its own priority. A fever takes the second branch
    // both times. No reading or signal comes between the change and the answer.
    QCOMPARE(w.hub.wanted_sound_priority(), technical && setting ? NONE : std::optional(priority_of(type)));
}

void TestDeviceHub::offline_timeout_data()
{
    QTest::addColumn<double>("silent_s");
    QTest::addColumn<int>("timeout_minutes");
    QTest::addColumn<bool>("offline");
    // Surrounds the limit: 179.999 s is still online, and 180 s is offline, so the time-out
    // includes its own moment.
    QTest::newRow("1 ms before 3 minutes") << 179.999 << 3 << false;
    QTest::newRow("at 3 minutes") << 180.0 << 3 << true;
    QTest::newRow("custom 1 minute") << 61.0 << 1 << true;
    QTest::newRow("within custom 5 minutes") << 240.0 << 5 << false;
}

void TestDeviceHub::offline_timeout()
{
    QFETCH(double, silent_s);
    QFETCH(int, timeout_minutes);
    QFETCH(bool, offline);
    FakeClock clock;
    Ward w(Json{{"offline_timeout_minutes", timeout_minutes}});
    const QString seen = mac_of(1), never = mac_of(2);
    w.add(seen);
    w.add(never);
    w.feed(seen, {{"temp", 36.6}});
    QCOMPARE(w.hub.record(seen)->status, DeviceStatus::ONLINE);
    QCOMPARE(w.hub.online_count(), 1);
    // Counted from the last reading. The second device was not heard from or subscribed, so it
    // adds no deadline.
    QCOMPARE(*w.hub.next_deadline(), clock.steady() + timeout_minutes * 60.0);
    QSignalSpy status_spy(w.hub.record(seen), &DeviceData::status_updated);
    QSignalSpy changed(&w.hub, &DeviceHub::record_changed);

    clock.advance(silent_s);
    // Run once after the whole silence, not at the deadline: in the row with 1 minute it comes a
    // second late and must still take the device offline.
    w.hub.run_deadlines();
    QCOMPARE(w.hub.record(seen)->status == DeviceStatus::OFFLINE, offline);
    QCOMPARE(status_spy.size(), offline ? 1 : 0);
    QCOMPARE(changed.size(), offline ? 2 : 0); // the raised "设备离线", then the status
    if (offline)
        QCOMPARE(status_spy.first().at(1).toString(), QStringLiteral("offline"));
    const QList<AlarmRecord> events = w.alarms(seen);
    QCOMPARE(events.size(), offline ? 1 : 0);
    if (offline) {
        QCOMPARE(events.first().alarm_type, QStringLiteral("device_offline"));
        QCOMPARE(events.first().message.value_or(QString()), QStringLiteral("设备离线"));
        QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
        // The alarm is raised and the device is offline already, so no time-out is left. Its sound
        // is not paused either, which would have added a deadline.
        QVERIFY(!w.hub.next_deadline()); // nothing more to watch for
    }
    // The sweep again: offline once, not once a tick.
    w.hub.check_device_offline_timeout();
    QCOMPARE(w.alarms(seen).size(), offline ? 1 : 0);
    QCOMPARE(w.hub.online_count(), offline ? 0 : 1);
    QVERIFY(!w.hub.record(never)->last_seen); // never seen and not subscribed: left alone
    QVERIFY(w.hub.record(never)->current_alarms.empty());
}

// A gateway reporting its sensor disconnected leaves the baby unwatched:
// "设备离线" once the time-out has passed since the report, whatever status
// messages follow, and once only.
void TestDeviceHub::reported_disconnect_raises_offline()
{
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    w.feed(a, {{"temp", 36.6}});
    clock.advance(10);
    w.hub.on_device_status_received(a, Json{{"event", "disconnect"}});
    QCOMPARE(record->status, DeviceStatus::OFFLINE);
    // The report at 10 s starts the count anew, so the alarm is due at 190 s and not at 180 s
    // after the reading. The status follows at once; the alarm waits for the time-out.
    QCOMPARE(*w.hub.next_deadline(), clock.steady() + 180.0);
    clock.advance(120);
    // Arrives at 130 s and must not push the time-out back: a gateway's signal message is no sign
    // of the sensor. The next check stands at 189.999 s and the one after it at 190 s.
    w.hub.on_device_status_received(a, Json{{"event", "rssi"}, {"value", -70}});
    clock.advance(59.999);
    w.hub.run_deadlines();
    QVERIFY(!record->current_alarms.contains(AlarmType::DEVICE_OFFLINE));
    clock.advance(0.001);
    w.hub.run_deadlines();
    QVERIFY(record->current_alarms.contains(AlarmType::DEVICE_OFFLINE));
    QCOMPARE(count_of(w.events(a), QStringLiteral("device_offline")), 1);
    clock.advance(600);
    w.hub.run_deadlines();
    QCOMPARE(count_of(w.events(a), QStringLiteral("device_offline")), 1);
    // Contact again ends it; nobody handled it, so it latches.
    w.hub.on_device_status_received(a, Json{{"event", "connected"}});
    QVERIFY(record->alarm_condition(AlarmType::DEVICE_OFFLINE).latched);
}

// Subscribed and never heard from: "设备离线" at the time-out itself; a
// message before it moves the time-out to the usual one after that message.
void TestDeviceHub::subscribed_device_never_heard_from_data()
{
    QTest::addColumn<double>("heard_at"); // -1: never
    QTest::addColumn<bool>("subscribed_again");
    // Seconds after the subscription. Heard at 100 s gives 100 + 180 = 280, while a second
    // subscription at 100 s leaves it at 180.
    QTest::addColumn<double>("offline_at");
    QTest::newRow("never heard from") << -1.0 << false << 180.0;
    QTest::newRow("subscribed again does not restart it") << -1.0 << true << 180.0;
    QTest::newRow("heard from after 100 s") << 100.0 << false << 280.0;
}

void TestDeviceHub::subscribed_device_never_heard_from()
{
    QFETCH(double, heard_at);
    QFETCH(bool, subscribed_again);
    QFETCH(double, offline_at);
    FakeClock clock;
    Ward w(Json{{"offline_timeout_minutes", 3}});
    const QString a = mac_of(1), b = mac_of(2);
    DeviceData *record = w.add(a);
    w.add(b);
    const double start = clock.steady();
    w.hub.device_subscribed(a.toUpper());
    QCOMPARE(*w.hub.next_deadline(), start + 180);
    if (heard_at >= 0 || subscribed_again) {
        // Both kinds of row act at 100 s: one feeds a reading, which moves the deadline, the other
        // subscribes again, which must not.
        clock.advance(heard_at >= 0 ? heard_at : 100);
        if (heard_at >= 0)
            w.feed(a, CALM);
        else
            w.hub.device_subscribed(a);
    }
    QCOMPARE(*w.hub.next_deadline(), start + offline_at);
    clock.advance(start + offline_at - clock.steady() - 0.001);
    w.hub.run_deadlines();
    QVERIFY(record->current_alarms.empty());
    w.to_deadline();
    w.hub.run_deadlines();
    QCOMPARE(record->current_alarms.values(), QStringList{"device_offline"});
    QCOMPARE(record->status, DeviceStatus::OFFLINE);
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
    // An hour more of silence. The event must remain the one stored, and pass would report a
    // deadline that keeps coming back.
    w.pass(3600);
    QCOMPARE(w.events(a), (QList<QStringList>{{w.event_of(a, AlarmType::DEVICE_OFFLINE), "device_offline", "new"}}));
    QVERIFY(w.events(b).isEmpty()); // never subscribed: not watched

    // It speaks at last: the alarm ends, shown until acknowledged.
    w.feed(a, CALM);
    // One reading brings the device back online, but the alarm nobody handled is kept as ended, so
    // the time without watch does not vanish from the card.
    QCOMPARE(record->status, DeviceStatus::ONLINE);
    QVERIFY(record->alarm_condition(AlarmType::DEVICE_OFFLINE).latched);
}

// The device list arrives again: five babies with alarms stay as they
// were, one new device is handed back to be added, one no longer listed goes.
void TestDeviceHub::merge_keeps_what_the_list_keeps()
{
    FakeClock clock;
    Ward w;
    QStringList babies;
    for (int i = 1; i <= 5; ++i)
        babies << mac_of(i);
    const QString gone = mac_of(6), fresh = mac_of(7);
    QList<DeviceData *> records;
    for (const QString &key : babies) {
        records << w.add(key);
        w.feed(key, CALM);
        w.raise_fever(key);
    }
    w.add(gone);
    w.feed(gone, FLAT);
    w.pass(11); // the removed one's breathing pause is the loudest
    QCOMPARE(w.hub.wanted_sound_priority(), HIGH);
    w.hub.handle_alarm(babies[1], AlarmCategory::TEMPERATURE, Choice::IGNORE, w.event_of(babies[1], AlarmType::HIGH_TEMP));
    // The earlier wave was 0.5, so the count begins here and is due in 11 s. The merge and the
    // adding of a new device fall in between and must not restart or lose it.
    w.feed(babies[4], Json{{"wave", 0.0}}); // a pause being timed when the list comes
    const double pause_deadline = clock.steady() + 11;
    QStringList ids;
    for (const QString &key : babies)
        ids << w.event_of(key, AlarmType::HIGH_TEMP);
    const int stored = w.events().size();
    // Five fevers and the breathing pause of the device that is about to go.
    QCOMPARE(stored, 6);

    Json list = Json::array();
    for (const QString &key : babies)
        list.push_back(device_info(key, key == babies[0] ? Json("201") : Json("101")));
    list.push_back(device_info(fresh, "301"));
    QSignalSpy removed(&w.hub, &DeviceHub::device_removed);
    // Gives back the entries the hub does not know and does not add them itself: that is up to the
    // caller, which does it with add_device further down. Known devices are updated and missing
    // ones removed in the same call.
    const Json added = w.hub.merge_devices(list);
    QCOMPARE(added, Json::array({device_info(fresh, "301")}));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().first().toString(), gone);
    QVERIFY(!w.hub.record(gone));
    QCOMPARE(w.hub.keys(), babies);
    for (int i = 0; i < 5; ++i) {
        DeviceData *record = w.hub.record(babies[i]);
        // The same objects as before, not equal copies. Pointers held elsewhere stay good across a
        // merge, and with them alarms, event ids and running pauses.
        QCOMPARE(record, records[i]);
        QVERIFY(record->current_alarms.contains(AlarmType::HIGH_TEMP));
        QCOMPARE(w.event_of(babies[i], AlarmType::HIGH_TEMP), ids[i]);
    }
    QCOMPARE(w.hub.record(babies[0])->room_number, QStringLiteral("201"));
    QVERIFY(w.hub.record(babies[1])->is_alarm_paused(AlarmType::HIGH_TEMP));
    QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM); // the removed baby's pause went with it
    QCOMPARE(w.events().size(), stored);

    QVERIFY(w.hub.add_device(added[0]));
    // The new device goes to the end, after those that kept their places.
    QCOMPARE(w.hub.keys(), babies + QStringList{fresh});
    // The timed pause goes on across the merge and raises on time.
    QCOMPARE(*w.hub.next_deadline(), pause_deadline);
    w.pass(11);
    QVERIFY(w.hub.record(babies[4])->current_alarms.contains(AlarmType::BREATHING_WEAK));
    QCOMPARE(w.hub.wanted_sound_priority(), HIGH);
    QCOMPARE(w.events().size(), stored + 1);
}

// What the alarm system did, in dashboard.log under the alarm category.
void TestDeviceHub::audit_trail()
{
    FakeClock clock;
    Ward w;
    const QString log = w.env.path(QStringLiteral("audit.log"));
    logging::install(log);
    // Undoes the installation should the test leave early. It is dismissed before the explicit
    // uninstall below, which would otherwise be followed by a second one.
    auto restore = qScopeGuard([] { logging::uninstall(); });
    const QString a = mac_of(1), b = mac_of(2);
    w.add(a, "101");
    w.add(b, "102");
    w.raise_fever(a);
    w.feed(a, CALM);
    // The fever has already ended here, so this choice is logged as an acknowledgement. The one
    // two lines down meets a running fever and is logged as a pause of 2 minutes.
    w.hub.handle_alarm(a, AlarmCategory::TEMPERATURE, Choice::IGNORE, w.event_of(a, AlarmType::HIGH_TEMP));
    w.raise_fever(a);
    w.hub.handle_alarm(a, AlarmCategory::TEMPERATURE, Choice::CLOSED, w.event_of(a, AlarmType::HIGH_TEMP));
    // Exactly the length of the pause, so its end falls on the last moment of this step and is
    // logged before the block begins.
    w.pass(120);
    w.hub.set_alarm_block(5);
    w.raise_fever(b);
    w.hub.set_alarm_block(0);
    // Asks for 90 minutes; the last expected line says 60, so the log shows what is in force and
    // not what was asked for.
    w.hub.set_sound_mute(90);
    restore.dismiss();
    logging::uninstall();

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList lines;
    // Picks the alarm category's INFO lines and cuts off what stands before the text, such as the
    // time, so the rest can be compared word for word.
    const QString marker = QStringLiteral(" - alarm - INFO - ");
    for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        if (const qsizetype at = line.indexOf(marker); at >= 0)
            lines << line.mid(at + marker.size());
    }
    const QString room_a = QStringLiteral("房间 101 (%1)").arg(a), room_b = QStringLiteral("房间 102 (%1)").arg(b);
    // The full list is compared, so a missing line, an extra one or a changed order fails. B's
    // fever is marked as raised during the block, which is then ended by hand before its 5 minutes
    // are up.
    QCOMPARE(lines, (QStringList{
                        QStringLiteral("警报触发: %1 高温警告 优先级 medium").arg(room_a),
                        QStringLiteral("警报已恢复(保持至确认): %1 高温警告").arg(room_a),
                        QStringLiteral("警报已确认: %1 高温警告 (忽略)").arg(room_a),
                        QStringLiteral("警报触发: %1 高温警告 优先级 medium").arg(room_a),
                        QStringLiteral("警报声音暂停 2 分钟: %1 高温警告 (关闭窗口)").arg(room_a),
                        QStringLiteral("警报暂停结束: %1 高温警告").arg(room_a),
                        QStringLiteral("警报屏蔽 5 分钟"),
                        QStringLiteral("警报触发: %1 高温警告 优先级 medium (屏蔽中)").arg(room_b),
                        QStringLiteral("警报屏蔽结束"),
                        QStringLiteral("警报静音 60 分钟"),
                    }));
}

// Each interval with the wall clock set an hour back or forward while it
// runs: it ends when the time has passed, not when the wall says so; stored
// and shown times stay wall time.
void TestDeviceHub::intervals_ignore_wall_steps_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<double>("step_s");
    // Both directions are needed: measured on the wall clock, a step back would stretch an
    // interval by an hour and a step forward would end it at once. A fault in one direction need
    // not show in the other.
    for (const char *interval : {"breathing pause", "rapid breathing", "silence", "offline", "page key", "low-temperature period"}) {
        QTest::addRow("%s, wall an hour back", interval) << QString::fromLatin1(interval) << -3600.0;
        QTest::addRow("%s, wall an hour forward", interval) << QString::fromLatin1(interval) << 3600.0;
    }
}

void TestDeviceHub::intervals_ignore_wall_steps()
{
    QFETCH(QString, interval);
    QFETCH(double, step_s);
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);

    if (interval == u"breathing pause") {
        // Default 15 s: the counter starts at 4, so 11 s of flat wave raise.
        w.feed(a, FLAT);
        // The count starts at 4 with the flat reading at 0 s and gains one per second: 14 at 10 s,
        // and 15, the limit, at 11 s. The step of the wall clock comes at 5 s, in the middle.
        clock.advance(5);
        clock.step_wall(step_s);
        for (int s = 6; s <= 10; ++s) {
            clock.advance(1);
            w.feed(a, FLAT);
        }
        QCOMPARE(record->get_breathing_pause_seconds(), 14);
        QVERIFY(!record->is_breathing_pause_alarm_active());
        clock.advance(1);
        w.feed(a, FLAT);
        QVERIFY(record->is_breathing_pause_alarm_active());
        // Taken after the step, so the stored time includes it: the length is measured on the
        // steady clock and the time of day read from the wall.
        QCOMPARE(record->alarm_history.back().timestamp, clock.now());
    } else if (interval == u"rapid breathing") {
        // More than 20 fast readings within 20 minutes raise.
        record->update_alarm_settings(Json{{"rapid_breathing_alarm_enabled", true}});
        const Json fast = {{"temp", 36.6}, {"rr", 70}};
        const auto feed_fast = [&](int count) {
            for (int i = 0; i < count; ++i) {
                w.feed(a, fast);
                clock.advance(1);
            }
        };
        feed_fast(10); // at 0..9 s
        clock.advance(690);
        feed_fast(5); // at 700..704 s
        // On the wall clock, a step back would keep the first ten readings in the window and reach
        // 10 + 5 + 6 = 21 too early. A step forward would drop the first fifteen and end at 16,
        // with no alarm.
        clock.step_wall(step_s);
        clock.advance(500);
        feed_fast(6); // at 1205..1210 s: the first ten have left the window
        QVERIFY(!record->is_rapid_breathing_alarm_active());
        feed_fast(10); // at 1211..1220 s: 21 within the window
        QVERIFY(record->is_rapid_breathing_alarm_active());
    } else if (interval == u"silence") {
        // The pause of the temperature sound lasts its default 2 minutes.
        w.raise_fever(a);
        QCOMPARE(w.hub.ignore_all_alarms(), 1);
        // The end as told to the nurse is worked out once, when the pause starts, and must still
        // read the same after the wall clock has been set.
        const double shown_end = clock.now() + 120;
        QCOMPARE(*record->silenced_until(AlarmCategory::TEMPERATURE), shown_end);
        clock.advance(60);
        clock.step_wall(step_s);
        // 60 + 59.75 leaves a quarter of a second. Quarters are exact in binary, so the last 0.25
        // makes a full 120 with no rounding error.
        w.pass(59.75);
        w.feed(a, FEVER);
        QVERIFY(record->is_alarm_silenced(AlarmCategory::TEMPERATURE));
        QCOMPARE(*record->silenced_until(AlarmCategory::TEMPERATURE), shown_end); // as shown to the nurse
        QCOMPARE(w.hub.wanted_sound_priority(), NONE);
        w.pass(0.25);
        QVERIFY(!record->is_alarm_silenced(AlarmCategory::TEMPERATURE));
        QVERIFY(record->current_alarms.contains(AlarmType::HIGH_TEMP));
        QCOMPARE(w.hub.wanted_sound_priority(), MEDIUM);
        // The sound came back for the same episode, so there is no second event.
        QCOMPARE(w.events(a).size(), 1);
    } else if (interval == u"offline") {
        // Default 3 minutes.
        w.feed(a, {{"temp", 36.6}});
        const double seen_at = clock.now();
        clock.advance(100);
        clock.step_wall(step_s);
        // 100 + 79.999 is 1 ms short of the 180 s; the next step completes them. The sweep is
        // called directly here and not through run_deadlines.
        clock.advance(79.999);
        w.hub.check_device_offline_timeout();
        QCOMPARE(record->status, DeviceStatus::ONLINE);
        clock.advance(0.001);
        w.hub.check_device_offline_timeout();
        QCOMPARE(record->status, DeviceStatus::OFFLINE);
        QCOMPARE(*record->last_seen, seen_at); // shown as wall time
    } else if (interval == u"page key") {
        // The press counts although no alarm is shown, and the time until the next one is measured
        // from it: 0.2 + 0.29 = 0.49 s is refused, and 0.01 s later, at 0.5 s, it acts.
        QVERIFY(w.hub.page_key_pressed());
        clock.advance(0.2);
        clock.step_wall(step_s);
        clock.advance(0.29);
        QVERIFY(!w.hub.page_key_pressed());
        clock.advance(0.01);
        QVERIFY(w.hub.page_key_pressed());
    } else if (interval == u"low-temperature period") {
        // Readings more than 30 minutes apart start a new low-temperature
        // period, with its streak from one. Each direction checks the side
        // its step would fake: back hides a long gap, forward invents one.
        record->update_alarm_settings(Json{{"low_temp_alarm_enabled", true}});
        const Json cold = {{"temp", 32.0}};
        const auto feed_cold = [&] {
            for (int i = 0; i < 3; ++i) {
                w.feed(a, cold);
                clock.advance(1);
            }
        };
        feed_cold();
        QVERIFY(record->current_alarms.contains(AlarmType::LOW_TEMP));
        QCOMPARE(w.hub.ignore_all_alarms(), 1);
        const bool new_period = step_s < 0;
        clock.advance(10 * 60);
        clock.step_wall(step_s);
        // With the 10 minutes before the step this makes 31 minutes for a new period and 29 for
        // the same one. The wall would show 31 - 60 = -29 and 29 + 60 = 89, the wrong answer both
        // times.
        clock.advance((new_period ? 21 : 19) * 60);
        w.feed(a, cold);
        // Three cold readings came before. The fourth makes the streak 4 in the same period; after
        // the long gap it is the first of a new one, and the mark that the alarm was already
        // raised is cleared too.
        QCOMPARE(record->rule_state().low_temp_abnormal_streak, new_period ? 1 : 4);
        QCOMPARE(record->rule_state().low_temp_alarm_triggered_once, !new_period);
    } else {
        // Catches a row whose text matches no branch, which would otherwise pass without checking
        // a thing.
        QFAIL("unknown interval");
    }
}

// Starts a QCoreApplication without a display, enough for signals and timers. The moc file is
// included below because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestDeviceHub)
#include "tst_device_hub.moc"

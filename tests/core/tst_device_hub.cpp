// The ward without a window: readings and status messages into records and
// history, alarm events with their metric, snapshot and id, the latest-event
// cache, when the sound is wanted, the block and mute switches and the offline
// sweep. Devices are added the way the device list adds them; readings enter
// where the broker client hands them over; time comes from the fake clock.
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "utils/json.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Carries the temperature and nothing else, so a record keeps the posture, rate and wave of an
// earlier reading while a fever is raised.
const Json FEVER = {{"temp", 38.6}};
// Raises no alarm by itself but fills the values that alarm events quote. The 33, 0.5 and POS_FLAT
// come back in the expected texts as "33/min", "呼吸中" and "平躺", so changing a number here means
// changing those rows too.
const Json CALM = {{"temp", 36.6}, {"rr", 33}, {"wave", 0.5}, {"pos", "POS_FLAT"}};
// The temperature is normal on purpose: the zero wave is then the only condition that can build up
// to an alarm.
const Json FLAT = {{"temp", 36.6}, {"wave", 0.0}};

// The window's player on the dummy driver, driven by the ward's two sound signals.
struct Speaker
{
    AlarmSoundPlayer player;
    explicit Speaker(DeviceHub &hub)
    {
        // The connections have the hub as their context but capture this Speaker, so the hub must
        // not emit either signal once the Speaker is gone.
        QObject::connect(&hub, &DeviceHub::sound_wanted, &hub, [this] { player.play(QStringLiteral("soft")); });
        QObject::connect(&hub, &DeviceHub::sound_stop_wanted, &hub, [this] { player.stop(); });
    }
};

// One complete ward per test. Member order matters: the settings need the directory of env, the
// hub needs the settings and the store, and the spies need the hub. Destruction runs the other
// way, so nothing outlives what it refers to.
struct Ward
{
    TempEnv env;
    Settings settings{env.config_dir()};
    DataManager store{QString(), 3};
    DeviceHub hub{settings, &store};
    // Both sound spies are attached before a test can add a device, so their counts start at zero
    // and cover the whole test.
    QSignalSpy sound_wanted{&hub, &DeviceHub::sound_wanted};
    QSignalSpy sound_stopped{&hub, &DeviceHub::sound_stop_wanted};

    // Extra settings are written when the hub already exists, because members are built before the
    // constructor body. Tests that pass some, such as the offline timeout, therefore also rely on
    // the hub picking up values set after its construction.
    explicit Ward(const Json &extra = Json::object())
    {
        for (auto it = extra.begin(); it != extra.end(); ++it)
            settings.set(it.key(), it.value());
    }
    // Runs before the members are destroyed, so the store is stopped while the hub, the settings
    // and the temporary directory still exist.
    ~Ward() { store.stop(); }

    // Returns null when the hub refuses the entry. The record belongs to the hub, and adding the
    // same MAC again replaces it, so a pointer from an earlier call must not be used after that.
    DeviceData *add(const QString &mac, const Json &room = "101") { return hub.add_device(device_info(mac, room)); }
    // The MAC is passed on exactly as given, which lets tests hand over upper case and check that
    // the hub finds the record anyway.
    void feed(const QString &mac, const Json &reading) { hub.on_device_data_received(mac, reading); }
    // Three fever readings in a row are enough to raise one high-temperature alarm. No time has to
    // pass between them, so this also works with a fake clock that stands still.
    void raise_fever(const QString &mac)
    {
        for (int i = 0; i < 3; ++i)
            feed(mac, FEVER);
    }
    QList<AlarmRecord> alarms(const QString &mac)
    {
        // Alarm rows are queued before they are written; without the flush the query could run
        // ahead of them and find too few.
        store.flush_pending_writes();
        return store.get_alarm_history(mac, 24);
    }
};

} // namespace

// Qt Test calls the private slots in the order they are declared and runs a slot once for each row
// of its _data partner. Each test builds its own Ward, so no test depends on what another left
// behind.
class TestDeviceHub final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test. Json travels through test columns as a
    // QVariant, so its meta-type is registered up front.
    void initTestCase() { jsonutil::register_metatype(); }

    void records_in_server_order();
    void readings_into_history_data();
    void readings_into_history();
    void status_into_history_data();
    void status_into_history();
    void alarm_event_and_sound();
    void alarm_metric_by_type_data();
    void alarm_metric_by_type();
    void sound_allowed_by_category_data();
    void sound_allowed_by_category();
    void block_and_mute();
    void blocked_cold_sensor_alarms_after_unblock();
    void block_holds_conditions_data();
    void block_holds_conditions();
    void handling_one_keeps_another_heard_data();
    void handling_one_keeps_another_heard();
    void outlived_sound_ends_on_its_card_data();
    void outlived_sound_ends_on_its_card();
    void ignore_all_and_page_key_data();
    void ignore_all_and_page_key();
    void technical_event_from_history();
    void technical_alarm_sound_data();
    void technical_alarm_sound();
    void offline_timeout_data();
    void offline_timeout();
    void intervals_ignore_wall_steps_data();
    void intervals_ignore_wall_steps();
};

void TestDeviceHub::records_in_server_order()
{
    Ward w;
    QSignalSpy removed(&w.hub, &DeviceHub::device_removed);
    QVERIFY(w.add(mac_of(3), "3"));
    QVERIFY(w.add(mac_of(1).toUpper(), "1")); // keyed lower case
    QVERIFY(!w.hub.add_device(Json::array()));  // no object: skipped
    QVERIFY(!w.add(QStringLiteral("  "), "9")); // no MAC: skipped
    // Key 3 was added before key 1, so this order can only be the order of adding; a sorted list
    // would be the other way round.
    QCOMPARE(w.hub.keys(), (QStringList{mac_of(3), mac_of(1)}));
    QCOMPARE(w.hub.record(mac_of(1).toUpper())->room_number, QStringLiteral("1"));

    // A key listed twice replaces its record in place, after saying so.
    DeviceData *again = w.add(mac_of(3), "33");
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().first().toString(), mac_of(3));
    // The lookup gives the new record. The pointer from the first add is no longer valid at this
    // point.
    QCOMPARE(w.hub.record(mac_of(3)), again);
    QCOMPARE(w.hub.device_count(), 2);

    QVERIFY(w.hub.remove_device(mac_of(1).toUpper()));
    // A second removal finds nothing and reports false, and it emits no signal: the count below is
    // 2, one from the replacement and one from the real removal.
    QVERIFY(!w.hub.remove_device(mac_of(1)));
    QCOMPARE(removed.size(), 2);
    w.hub.clear_devices();
    // Clearing announces the one device that was left, which takes the count from 2 to 3.
    QCOMPARE(removed.size(), 3);
    QCOMPARE(w.hub.device_count(), 0);
}

void TestDeviceHub::readings_into_history_data()
{
    QTest::addColumn<Json>("reading");
    // The expected names must stand in the order temp, rr, wave, sleep, because the test asks for
    // the types in that order and compares the lists as a whole.
    QTest::addColumn<QStringList>("types");
    QTest::newRow("four rows") << Json{{"temp", 36.8}, {"rr", 32}, {"wave", 0.4}, {"sleep", "sleep"}}
                               << QStringList{"temp", "rr", "wave", "sleep"};
    // A field that can't be read as a number costs only its own row; the other three fields of the
    // same reading are still stored.
    QTest::newRow("text temperature is skipped") << Json{{"temp", "hot"}, {"rr", 32}, {"wave", 0.4}, {"sleep", "sleep"}}
                                                 << QStringList{"rr", "wave", "sleep"};
    QTest::newRow("numeric text converts") << Json{{"temp", "36.5"}} << QStringList{"temp"};
    QTest::newRow("empty sleep is no row") << Json{{"rr", 40}, {"sleep", ""}} << QStringList{"rr"};
}

void TestDeviceHub::readings_into_history()
{
    QFETCH(Json, reading);
    QFETCH(QStringList, types);
    Ward w;
    const QString mac = QStringLiteral("a4:c1:38:00:00:0a");
    w.add(mac);
    QSignalSpy changed(&w.hub, &DeviceHub::record_changed);
    w.feed(mac.toUpper(), reading); // the key is lower-cased
    w.feed(QStringLiteral("ff:ff:ff:ff:ff:ff"), reading); // not on the dashboard: dropped
    QVERIFY(!changed.isEmpty());
    // The unknown device was fed last, so the last signal naming the known one shows that the
    // dropped reading announced nothing. The name is in lower case although the reading came in
    // upper case.
    QCOMPARE(changed.last().first().toString(), mac);
    QVERIFY(w.store.flush_pending_writes());
    QStringList stored;
    for (const char *type : {"temp", "rr", "wave", "sleep"}) {
        const QList<DataPoint> rows = w.store.get_device_data_history(mac, QLatin1String(type), 1);
        // One reading may leave at most one row per type; a second would mean that it was stored
        // twice.
        QVERIFY(rows.size() <= 1);
        if (!rows.isEmpty())
            stored.append(QLatin1String(type));
        QVERIFY(w.store.get_device_data_history(QStringLiteral("ff:ff:ff:ff:ff:ff"), QLatin1String(type), 1).isEmpty());
    }
    QCOMPARE(stored, types);
    if (types.contains(QStringLiteral("sleep"))) {
        // Sleep is text, so it has no numeric value: the row's value stays empty and the state is
        // kept under sleep_status in the JSON part.
        const DataPoint sleep = w.store.get_device_data_history(mac, QStringLiteral("sleep"), 1).first();
        QVERIFY(!sleep.value);
        QVERIFY(sleep.data);
        QCOMPARE(sleep.data->value("sleep_status", ""), std::string("sleep"));
    }
}

void TestDeviceHub::status_into_history_data()
{
    // The type comes from the event field and falls back to "unknown"; the value is stored as
    // text, so the number -60 becomes "-60" and a missing value becomes an empty text.
    QTest::addColumn<Json>("status");
    QTest::addColumn<QString>("status_type");
    QTest::addColumn<QString>("value");
    QTest::newRow("event and number") << Json{{"event", "rssi"}, {"value", -60}} << "rssi" << "-60";
    QTest::newRow("event and text") << Json{{"event", "battery"}, {"value", "80"}} << "battery" << "80";
    QTest::newRow("no event, no value") << Json{{"connected", true}} << "unknown" << "";
}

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
    // Reads the table directly, through a second, read-only connection. The flush has to come
    // first, since this connection sees only what has already been written.
    SQLite::Database db(w.store.db_path().toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT mac_address, status_type, value, json_data FROM device_status ORDER BY id");
    QVERIFY(query.executeStep());
    QCOMPARE(QString::fromStdString(query.getColumn(0).getString()), mac);
    QCOMPARE(QString::fromStdString(query.getColumn(1).getString()), status_type);
    QCOMPARE(QString::fromStdString(query.getColumn(2).getString()), value);
    // The complete message is kept beside the two extracted columns, so a status without event or
    // value, such as {"connected": true}, loses nothing.
    QCOMPARE(Json::parse(query.getColumn(3).getString()), status);
    QVERIFY(!query.executeStep()); // nothing for the device that is not on the dashboard
}

void TestDeviceHub::alarm_event_and_sound()
{
    // The fake clock stands still until it is advanced. That is what allows the stored timestamps
    // to be compared for equality with the current time below.
    FakeClock clock;
    Ward w;
    const QString mac = mac_of(1);
    w.add(mac);
    // This reading supplies what the fever readings lack. The snapshot checked further down mixes
    // both: 38.6 from the fever, and posture, rate 33 and wave 0.5 from here.
    w.feed(mac, CALM);
    w.raise_fever(mac);

    const QList<AlarmRecord> rows = w.alarms(mac);
    QCOMPARE(rows.size(), 1);
    const AlarmRecord &row = rows.first();
    QCOMPARE(row.alarm_type, QStringLiteral("high_temp"));
    QCOMPARE(row.message.value_or(QString()), QStringLiteral("高温警告"));
    QVERIFY(row.event_id);
    static const QRegularExpression uuid4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // Checks the form of a random UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    QVERIFY2(uuid4.match(*row.event_id).hasMatch(), qPrintable(*row.event_id));
    QCOMPARE(row.metric_type.value_or(QString()), QStringLiteral("temp"));
    QCOMPARE(row.metric_value_text.value_or(QString()), QStringLiteral("38.6°C"));
    QCOMPARE(row.status.value_or(QString()), QStringLiteral("new"));
    QCOMPARE(row.timestamp, clock_source::now_datetime());
    QVERIFY(row.health_data);
    // Comparing the dumped text also checks how numbers are written: 33 and 33.0 would count as
    // different.
    QCOMPARE(row.health_data->dump(),
             Json({{"posture", "POS_FLAT"}, {"temperature", 38.6}, {"breathing_rate", 33}, {"breathing_wave", 0.5}}).dump());

    // The cache is keyed by category, not by alarm type: the high_temp alarm is found under
    // "temperature".
    const std::optional<CachedAlarmEvent> cached = w.hub.latest_event(mac, QStringLiteral("temperature"));
    QVERIFY(cached);
    QCOMPARE(cached->event_id, *row.event_id);
    QCOMPARE(cached->timestamp, clock_source::now_datetime());
    // Three fever readings made one alarm, so the sound was asked for once.
    QCOMPARE(w.sound_wanted.size(), 1);

    // The alarm line press: the card silences, the ward stops the sound.
    QSignalSpy handled(&w.hub, &DeviceHub::alarms_handled);
    // The record has to be silenced before the hub is told. The hub decides about the sound from
    // what is still current, and would otherwise find the alarm there.
    w.hub.record(mac)->silence_alarm_by_type(QStringLiteral("temperature"));
    w.hub.on_device_alarm_silenced(mac.toUpper());
    QCOMPARE(w.sound_stopped.size(), 1);
    QCOMPARE(handled.size(), 1);
    QCOMPARE(handled.first().first().toString(), mac);

    // Sound off: the next alarm is stored and shown but wants no sound, and
    // switching sound on again does not want it either.
    const QString other = mac_of(2);
    w.add(other);
    QSignalSpy changed(&w.hub, &DeviceHub::record_changed);
    w.hub.toggle_sound();
    QVERIFY(!w.hub.alarm_sound_enabled());
    // The second stop comes from the switch itself; the first came from the alarm line press.
    QCOMPARE(w.sound_stopped.size(), 2);
    w.raise_fever(other);
    QCOMPARE(w.alarms(other).size(), 1);
    // The spy's argument lists are searched for the device's key, because how many changes the
    // fever readings cause doesn't matter here.
    QVERIFY(changed.contains(QVariantList{other}));
    w.hub.toggle_sound();
    // Still the single request from the first device's fever.
    QCOMPARE(w.sound_wanted.size(), 1);
}

void TestDeviceHub::alarm_metric_by_type_data()
{
    QTest::addColumn<QString>("alarm_type");
    // The marker keeps "no metric" apart from an empty one. Choking has a metric whose raw value
    // is the empty text, while device_offline has no metric at all.
    QTest::addColumn<QString>("metric_type"); // "<null>": no metric
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("category"); // key of the cached event
    const QString null = QStringLiteral("<null>");
    QTest::newRow("high_temp") << "high_temp" << "temp" << "36.6" << "36.6°C" << "temperature";
    QTest::newRow("low_temp") << "low_temp" << "temp" << "36.6" << "36.6°C" << "temperature";
    QTest::newRow("posture_abnormal") << "posture_abnormal" << "posture" << "POS_FLAT" << "平躺" << "posture";
    QTest::newRow("breathing_rapid") << "breathing_rapid" << "rr" << "33" << "33/min" << "rapid_breathing";
    // The raw value keeps the number while the text puts it into words; a wave of 0.5 reads as
    // breathing.
    QTest::newRow("breathing_weak") << "breathing_weak" << "wave" << "0.5" << "呼吸中" << "breathing_pause";
    QTest::newRow("choking") << "choking" << "choking" << "" << "疑似呛奶/呼吸异常" << "choking";
    QTest::newRow("intense_activity") << "intense_activity" << "intense_activity" << "" << "激烈活动/睡醒"
                                      << "intense_activity";
    QTest::newRow("sensor_unworn") << "sensor_unworn" << "temp" << "36.6" << "36.6°C" << "technical";
    // The calm reading carries no battery level, so the event quotes 0 for it.
    QTest::newRow("battery_low") << "battery_low" << "battery_level" << "0" << "0%" << "technical";
    QTest::newRow("device_offline") << "device_offline" << null << null << null << "technical";
    // A type without an entry of its own is still stored, without a metric, and cached under
    // "unknown".
    QTest::newRow("any other") << "device_fault" << null << null << null << "unknown";
}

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
    // Calls the hub's slot directly instead of meeting each alarm's rule with readings, so every
    // type can be checked against the same calm values. The single row below also shows that the
    // calm reading raised nothing itself.
    w.hub.on_device_alarm_triggered(mac, alarm_type, QStringLiteral("警报"));
    const QList<AlarmRecord> rows = w.alarms(mac);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().alarm_type, alarm_type);
    QCOMPARE(rows.first().metric_type.value_or(null), metric_type);
    QCOMPARE(rows.first().metric_value_raw.value_or(null), raw);
    QCOMPARE(rows.first().metric_value_text.value_or(null), text);
    const std::optional<CachedAlarmEvent> cached = w.hub.latest_event(mac, category);
    QVERIFY(cached);
    QCOMPARE(cached->event_id, rows.first().event_id.value_or(QString()));
    QCOMPARE(cached->metric_value_text.value_or(null), text);
}

void TestDeviceHub::sound_allowed_by_category_data()
{
    // A message that maps to a category is quiet only if that category is silenced. A message that
    // maps to none is quiet as soon as anything is silenced, even a name such as "custom" that
    // belongs to no category.
    QTest::addColumn<QString>("silenced"); // empty: nothing silenced
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("plays");
    const QString fever = QStringLiteral("高温警告"), odd = QStringLiteral("设备异常");
    QTest::newRow("known, nothing silenced") << QString() << fever << true;
    QTest::newRow("known, another category silenced") << QStringLiteral("posture") << fever << true;
    QTest::newRow("known, its category silenced") << QStringLiteral("temperature") << fever << false;
    QTest::newRow("unknown, nothing silenced") << QString() << odd << true;
    QTest::newRow("unknown, a category silenced") << QStringLiteral("posture") << odd << false;
    QTest::newRow("unknown, a name outside the table silenced") << QStringLiteral("custom") << odd << false;
}

void TestDeviceHub::sound_allowed_by_category()
{
    QFETCH(QString, silenced);
    QFETCH(QString, message);
    QFETCH(bool, plays);
    FakeClock clock;
    Ward w;
    const QString mac = mac_of(1);
    DeviceData *record = w.add(mac);
    if (!silenced.isEmpty())
        record->silence_alarm_by_type(silenced);
    // The rule is asked directly first, then the complete alarm path below has to come to the same
    // answer.
    QCOMPARE(w.hub.sound_allowed(*record, message), plays);
    // The type is high_temp in each row, even beside the odd message. With posture silenced the
    // odd message stays quiet and the fever message sounds, so the sound follows the message and
    // not the type.
    w.hub.on_device_alarm_triggered(mac.toUpper(), QStringLiteral("high_temp"), message);
    QCOMPARE(w.sound_wanted.size(), plays ? 1 : 0);
    QCOMPARE(w.alarms(mac).size(), 1); // stored either way
}

void TestDeviceHub::block_and_mute()
{
    Ward w;
    const QString a = mac_of(1), b = mac_of(2);
    w.add(a);
    w.add(b);
    w.raise_fever(a);
    w.raise_fever(b);
    QCOMPARE(w.sound_wanted.size(), 2); // the window's player keeps one sound for both

    // Blocking stops the sound and clears every record.
    QSignalSpy block(&w.hub, &DeviceHub::alarm_block_changed);
    QSignalSpy handled(&w.hub, &DeviceHub::alarms_handled);
    w.hub.toggle_alarm_block();
    QVERIFY(w.hub.alarm_blocked());
    QCOMPARE(block.size(), 1);
    QCOMPARE(block.first().first().toBool(), true);
    // The switch is written to the settings at once, not at shutdown.
    QCOMPARE(w.settings.get("alarm_blocked"), Json(true));
    // One stop serves both devices, while the handled signal below is sent once for each.
    QCOMPARE(w.sound_stopped.size(), 1);
    QCOMPARE(handled.size(), 2);
    for (const QString &key : {a, b})
        QVERIFY(w.hub.record(key)->current_alarms.empty());
    QVERIFY(w.hub.keys_with_unsilenced_alarms().isEmpty());

    // While blocked nothing is raised, stored or sounded, new devices included.
    const QString c = mac_of(3);
    // Added while the block is on, so the new record has to take over the block as it is created.
    w.add(c);
    w.raise_fever(c);
    QVERIFY(w.hub.record(c)->current_alarms.empty());
    QCOMPARE(w.alarms(c).size(), 0);
    QCOMPARE(w.sound_wanted.size(), 2);

    // Unblocking: alarms come back only with new readings meeting the rules.
    w.hub.toggle_alarm_block();
    QCOMPARE(w.settings.get("alarm_blocked"), Json(false));
    // Unblocking handles no alarm, so the count stays at the two from the start of the block.
    QCOMPARE(handled.size(), 2);
    QVERIFY(w.hub.record(a)->current_alarms.empty());
    // A full run of three new readings is fed after the unblock, and the sound is asked for a
    // third time.
    w.raise_fever(a);
    QCOMPARE(w.sound_wanted.size(), 3);

    // Both switches survive a restart through the settings.
    w.hub.toggle_sound();
    // A second hub on the same settings stands in for the restart. It reads both switches as it is
    // built, so the toggles have to come before it.
    DeviceHub reread(w.settings, &w.store);
    QVERIFY(!reread.alarm_sound_enabled());
    QVERIFY(!reread.alarm_blocked());
    w.hub.toggle_alarm_block();
    // The hub also works without a store. The block was switched on again just before, and this
    // hub has to start with it and pass it to a device it adds.
    DeviceHub blocked(w.settings, nullptr);
    QVERIFY(blocked.alarm_blocked());
    QVERIFY(blocked.add_device(device_info(mac_of(9), "9"))->alarm_blocked);
}

void TestDeviceHub::blocked_cold_sensor_alarms_after_unblock()
{
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    // The low-temperature alarm is switched on for this record explicitly, because the test
    // depends on it.
    w.add(a)->update_alarm_settings(Json{{"low_temp_alarm_enabled", true}});
    w.hub.toggle_alarm_block();
    // Three cold readings would raise the alarm if there were no block. They must not use up the
    // one alarm allowed per cold period, or the device would stay quiet after the unblock.
    for (int i = 0; i < 3; ++i) {
        w.feed(a, Json{{"temp", 32.0}});
        clock.advance(10);
    }
    QCOMPARE(w.alarms(a).size(), 0);

    // Half an hour of the same cold readings, a minute apart, after the unblock.
    w.hub.toggle_alarm_block();
    // The readings are 60 s apart and never leave a gap of more than 30 minutes, so they form one
    // cold period. Thirty readings therefore give exactly one stored alarm and one sound.
    for (int minute = 0; minute < 30; ++minute) {
        w.feed(a, Json{{"temp", 32.0}});
        clock.advance(60);
    }
    const QList<AlarmRecord> stored = w.alarms(a);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().alarm_type, QStringLiteral("low_temp"));
    QCOMPARE(w.sound_wanted.size(), 1);
}

void TestDeviceHub::block_holds_conditions_data()
{
    QTest::addColumn<Json>("settings");
    QTest::addColumn<Json>("reading");
    QTest::addColumn<Json>("recovered");
    // The text that held_alarm_message() must report while the block swallows the alarm itself.
    QTest::addColumn<QString>("held");

    QTest::newRow("fever") << Json::object() << Json{{"temp", 39.0}} << Json{{"temp", 36.6}}
                           << QStringLiteral("高温警告");
    QTest::newRow("cold sensor") << Json{{"low_temp_alarm_enabled", true}} << Json{{"temp", 32.0}}
                                 << Json{{"temp", 36.6}} << QStringLiteral("低温/脱落警告");
    // The temperature is the same in both readings and only the posture changes, so nothing but
    // the posture can start or end the held condition.
    QTest::newRow("prone") << Json{{"prone_sleep_alarm", true}} << Json{{"temp", 36.6}, {"pos", "POS_LIEDOWN"}}
                           << Json{{"temp", 36.6}, {"pos", "POS_FLAT"}} << QStringLiteral("姿态警告");
}

void TestDeviceHub::block_holds_conditions()
{
    QFETCH(Json, settings);
    QFETCH(Json, reading);
    QFETCH(Json, recovered);
    QFETCH(QString, held);
    FakeClock clock;
    Ward w;
    const QString a = mac_of(1);
    DeviceData *record = w.add(a);
    record->update_alarm_settings(settings);
    w.hub.toggle_alarm_block();

    // Twelve readings, 10 s apart, span 110 s. That is long enough for each of the three
    // conditions to be met, so one loop serves all rows.
    for (int i = 0; i < 12; ++i) {
        w.feed(a, reading);
        clock.advance(10);
    }
    // Swallowed: nothing current, stored or sounded, but the condition is told.
    QVERIFY(record->current_alarms.empty());
    QCOMPARE(w.alarms(a).size(), 0);
    QCOMPARE(w.sound_wanted.size(), 0);
    QCOMPARE(record->held_alarm_message(), held);

    // Three recovered readings end the held condition while the block is still on. Without this
    // step a card could go on telling of a fever that is over.
    for (int i = 0; i < 3; ++i) {
        w.feed(a, recovered);
        clock.advance(10);
    }
    QCOMPARE(record->held_alarm_message(), QString());

    // What was current when the block began is held too, and an unblock forgets it.
    w.hub.toggle_alarm_block();
    for (int i = 0; i < 12; ++i) {
        w.feed(a, reading);
        clock.advance(10);
    }
    // Makes sure that a real alarm is current before the next block; the check on the held message
    // would prove nothing otherwise.
    QVERIFY(!record->current_alarms.empty());
    w.hub.toggle_alarm_block();
    QVERIFY(record->current_alarms.empty());
    // No reading came in since the toggle, so the message can only have been carried over from the
    // alarm that was current.
    QCOMPARE(record->held_alarm_message(), held);
    w.hub.toggle_alarm_block();
    QCOMPARE(record->held_alarm_message(), QString());
}

void TestDeviceHub::handling_one_keeps_another_heard_data()
{
    QTest::addColumn<QString>("how"); // the way the nurse handles A's fever
    QTest::newRow("ignore") << QStringLiteral("ignore");
    QTest::newRow("to-do") << QStringLiteral("todo");
    QTest::newRow("dialog closed without a choice") << QStringLiteral("closed");
}

// A has a fever, B a breathing pause; the nurse handles A the way the card
// and its dialog do. B's flat wave goes on for 600 s: the sound with it.
void TestDeviceHub::handling_one_keeps_another_heard()
{
    QFETCH(QString, how);
    FakeClock clock;
    Ward w;
    // Needs the hub and must exist before the first fever, otherwise the player would miss the
    // request for sound.
    Speaker speaker(w.hub);
    const QString a = mac_of(1), b = mac_of(2);
    w.add(a);
    w.add(b);
    w.raise_fever(a);
    // Stops as soon as B's alarm is current. The pause counter starts at 4 with the first flat
    // reading and the default limit is 15, so the reading at 11 s raises it; the bound of 15
    // rounds leaves some room.
    for (int s = 0; s < 15 && w.hub.record(b)->current_alarms.empty(); ++s) {
        w.feed(b, FLAT);
        clock.advance(1);
    }
    QVERIFY(w.hub.record(b)->current_alarms.contains(AlarmType::BREATHING_WEAK));
    QVERIFY(speaker.player.is_playing());

    const QString temperature = QStringLiteral("temperature");
    const std::optional<AlarmActionEvent> event = w.hub.event_for_action(a, temperature);
    QVERIFY(event);
    // For "closed" neither branch runs: the event is left as it is and only the card's silence
    // below follows.
    if (how == u"ignore")
        w.hub.ignore_event(a, event->event_id, temperature);
    else if (how == u"todo")
        w.hub.add_todo(a, event->event_id, temperature);
    QVERIFY(speaker.player.is_playing()); // while the dialog is still open
    w.hub.record(a)->silence_alarm_by_type(temperature); // the card, after the dialog
    // The hub looks at the whole ward again. A has nothing left to sound for, but B's pause is
    // still current, so no stop may be sent.
    w.hub.on_device_alarm_silenced(a);

    int heard_s = 0;
    // Flat readings go on so that B's alarm stays current. The player is checked once a second,
    // and 600 of 600 means that the sound did not drop out at any of these checks.
    for (int s = 0; s < 600; ++s) {
        w.feed(b, FLAT);
        clock.advance(1);
        if (speaker.player.is_playing())
            ++heard_s;
    }
    QCOMPARE(heard_s, 600);

    // B handled too: nothing current any more, the sound ends.
    w.hub.record(b)->silence_alarm_by_type(QStringLiteral("breathing_pause"));
    w.hub.on_device_alarm_silenced(b);
    QVERIFY(!speaker.player.is_playing());
}

void TestDeviceHub::outlived_sound_ends_on_its_card_data()
{
    QTest::addColumn<bool>("other_current"); // B still has a current fever
    QTest::addColumn<bool>("heard_after");
    QTest::newRow("nothing else current") << false << false;
    QTest::newRow("another baby's fever current") << true << true;
}

// A's fever falls by itself; the sound it started goes on until A's alarm
// line is pressed, and then only while another alarm is current.
void TestDeviceHub::outlived_sound_ends_on_its_card()
{
    QFETCH(bool, other_current);
    QFETCH(bool, heard_after);
    FakeClock clock;
    Ward w;
    Speaker speaker(w.hub);
    const QString a = mac_of(1), b = mac_of(2), c = mac_of(3);
    for (const QString &key : {a, b, c})
        w.add(key);
    w.raise_fever(a);
    if (other_current)
        w.raise_fever(b);
    // One normal reading is enough to end A's alarm. The sound must not end with it, since nobody
    // has come to the card yet.
    w.feed(a, CALM);
    QVERIFY(w.hub.record(a)->current_alarms.empty());
    QVERIFY(speaker.player.is_playing());

    // A press on a card that never sounded changes nothing.
    w.hub.acknowledge_alarm(c);
    QVERIFY(speaker.player.is_playing());

    w.hub.acknowledge_alarm(a.toUpper());
    QCOMPARE(speaker.player.is_playing(), heard_after);
    // With B's fever current no stop is sent at all, rather than a stop followed by a new start,
    // which could be heard as a gap.
    QCOMPARE(w.sound_stopped.size(), heard_after ? 0 : 1);
}

void TestDeviceHub::ignore_all_and_page_key_data()
{
    // The rows fix the edge of the debounce: a key 499 ms after the last one that acted is
    // dropped, one after exactly 500 ms acts.
    QTest::addColumn<double>("gap_s");
    QTest::addColumn<bool>("second_acts");
    QTest::newRow("300 ms apart") << 0.3 << false;
    QTest::newRow("499 ms apart") << 0.499 << false;
    QTest::newRow("exactly 500 ms apart") << 0.5 << true;
    QTest::newRow("600 ms apart") << 0.6 << true;
}

void TestDeviceHub::ignore_all_and_page_key()
{
    QFETCH(double, gap_s);
    QFETCH(bool, second_acts);
    FakeClock clock;
    Ward w;
    QSignalSpy messages(&w.hub, &DeviceHub::service_message);
    const QString a = mac_of(1), b = mac_of(2), c = mac_of(3);
    for (const QString &key : {a, b, c})
        w.add(key);
    w.raise_fever(a);
    w.raise_fever(b);
    QCOMPARE(w.hub.keys_with_unsilenced_alarms(), (QStringList{a, b}));

    // The first key of a new hub acts at once, as there is no earlier one to measure from.
    QVERIFY(w.hub.page_key_pressed());
    QVERIFY(w.hub.keys_with_unsilenced_alarms().isEmpty());
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().at(0).toString(), QStringLiteral("已忽略 2 个警报"));
    QCOMPARE(messages.first().at(1).toInt(), 3000);
    // Two alarms were ignored, but the sound is stopped once for both.
    QCOMPARE(w.sound_stopped.size(), 1);
    for (const QString &key : {a, b}) {
        QVERIFY(w.hub.record(key)->current_alarms.empty());
        QVERIFY(w.hub.record(key)->_is_alarm_silenced(QStringLiteral("temperature")));
        // Ignoring changes the stored row as well: its status goes from "new" to "ignored".
        QCOMPARE(w.alarms(key).first().status.value_or(QString()), QStringLiteral("ignored"));
    }

    // A new alarm, then the second key after the gap.
    w.raise_fever(c);
    // Only c is listed, so the silenced devices do not come back when another alarm is raised.
    QCOMPARE(w.hub.keys_with_unsilenced_alarms(), QStringList{c});
    clock.advance(gap_s);
    // The return value tells whether the key acted. A dropped key must leave the alarm current,
    // the stored row "new" and the message count unchanged.
    QCOMPARE(w.hub.page_key_pressed(), second_acts);
    QCOMPARE(w.hub.record(c)->current_alarms.empty(), second_acts);
    QCOMPARE(w.alarms(c).first().status.value_or(QString()),
             second_acts ? QStringLiteral("ignored") : QStringLiteral("new"));
    QCOMPARE(messages.size(), second_acts ? 2 : 1);

    if (!second_acts) {
        // A debounced key does not move the remembered time.
        clock.advance(0.5 - gap_s + 0.01);
        // For the 300 ms row 0.21 s are added: 0.51 s since the first key but only 0.21 s since
        // the dropped one. The key acts only if the time is measured from the first.
        QVERIFY(w.hub.page_key_pressed());
        QVERIFY(w.hub.record(c)->current_alarms.empty());
    }

    // Nothing current: ignoring all still stops the sound and says nothing.
    QCOMPARE(w.hub.ignore_all_alarms(), 0);
    // Each row has come to two messages by now, either from the second key or from the late third
    // one, so the empty call added none.
    QCOMPARE(messages.size(), 2);
}

// A window opened after the raise has nothing cached: the alarm line's
// action finds the device's technical event in the history.
void TestDeviceHub::technical_event_from_history()
{
    FakeClock clock;
    Ward w;
    const QString mac = mac_of(1);
    w.add(mac);
    // A battery level of 19 in a status message raises the technical alarm without any reading.
    w.hub.on_device_status_received(mac, Json{{"event", "battery"}, {"value", 19}});
    const QList<AlarmRecord> rows = w.alarms(mac);
    QCOMPARE(rows.size(), 1);
    // Shares the settings and the store with the first hub but has its own cache, which starts
    // empty.
    DeviceHub later(w.settings, &w.store);
    later.add_device(device_info(mac, "101"));
    QVERIFY(!later.latest_event(mac, QStringLiteral("technical")));
    const std::optional<AlarmActionEvent> event = later.event_for_action(mac, QStringLiteral("technical"));
    QVERIFY(event);
    QCOMPARE(event->event_id, rows.first().event_id.value_or(QString()));
    QCOMPARE(event->message, QStringLiteral("电量低"));
    QCOMPARE(event->metric_text, QStringLiteral("19%"));
    // A baby's category does not take it.
    const std::optional<AlarmActionEvent> other = later.event_for_action(mac, QStringLiteral("temperature"));
    // An event is still returned for the temperature category, so the test can't ask for none;
    // what counts is that it carries a different id.
    QVERIFY(other);
    QVERIFY(other->event_id != event->event_id);
}

// technical_alarm_sound decides whether a device's technical alarm is heard;
// it is stored and shown either way, and a baby's alarm is heard regardless.
void TestDeviceHub::technical_alarm_sound_data()
{
    QTest::addColumn<bool>("setting");
    QTest::addColumn<QString>("alarm_type");
    QTest::addColumn<bool>("heard");
    QTest::newRow("on, offline") << true << "device_offline" << true;
    QTest::newRow("on, battery") << true << "battery_low" << true;
    QTest::newRow("off, offline") << false << "device_offline" << false;
    QTest::newRow("off, sensor off") << false << "sensor_unworn" << false;
    QTest::newRow("off, battery") << false << "battery_low" << false;
    QTest::newRow("off, a fever") << false << "high_temp" << true;
}

void TestDeviceHub::technical_alarm_sound()
{
    QFETCH(bool, setting);
    QFETCH(QString, alarm_type);
    QFETCH(bool, heard);
    FakeClock clock;
    // The setting is in place before the device is added and the alarm raised.
    Ward w(Json{{"technical_alarm_sound", setting}});
    const QString mac = mac_of(1);
    DeviceData *record = w.add(mac);
    w.feed(mac, CALM);
    const AlarmType type = *alarm_type_from_value(alarm_type);
    // Raises the alarm on the record and not on the hub, so the way from the record's signal to
    // the hub is covered too, while the rules for readings are bypassed.
    record->_trigger_alarm(type, alarm_message_of(type));
    QCOMPARE(w.sound_wanted.size(), heard ? 1 : 0);
    QCOMPARE(w.alarms(mac).size(), 1);
    // The lasting answer has to agree with the signal. If it didn't, a later check of whether
    // anything still needs sound would decide differently from the raise.
    QCOMPARE(w.hub.alarm_wants_sound(), heard);
    QCOMPARE(w.hub.keys_with_unsilenced_alarms(), QStringList{mac}); // shown either way
}

void TestDeviceHub::offline_timeout_data()
{
    // A device is offline only when it has been silent for longer than the limit: 180 s against 3
    // minutes is still online, 181 s is not.
    QTest::addColumn<double>("silent_s");
    QTest::addColumn<int>("timeout_minutes");
    QTest::addColumn<bool>("offline");
    QTest::newRow("exactly 3 minutes") << 180.0 << 3 << false;
    QTest::newRow("3 minutes 1 second") << 181.0 << 3 << true;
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
    // Attached after the first reading, so the change to online is not counted and only the sweep
    // can add to it.
    QSignalSpy status_spy(w.hub.record(seen), &DeviceData::status_updated);
    QSignalSpy changed(&w.hub, &DeviceHub::record_changed);

    clock.advance(silent_s);
    w.hub.check_device_offline_timeout();
    QCOMPARE(w.hub.record(seen)->status == DeviceStatus::OFFLINE, offline);
    QCOMPARE(status_spy.size(), offline ? 1 : 0);
    // This spy hears both devices, so the exact count also shows that the sweep announces nothing
    // for the one never seen.
    QCOMPARE(changed.size(), offline ? 2 : 0); // the raised "设备离线", then the status
    if (offline)
        QCOMPARE(status_spy.first().at(1).toString(), QStringLiteral("offline"));
    const QList<AlarmRecord> events = w.alarms(seen);
    QCOMPARE(events.size(), offline ? 1 : 0);
    if (offline) {
        QCOMPARE(events.first().alarm_type, QStringLiteral("device_offline"));
        QCOMPARE(events.first().message.value_or(QString()), QStringLiteral("设备离线"));
        QCOMPARE(w.sound_wanted.size(), 1);
    }
    // The sweep again: offline once, not once a tick.
    w.hub.check_device_offline_timeout();
    // The sweep must act on the change from online to offline, not on the silence itself, or each
    // run would store another alarm.
    QCOMPARE(w.alarms(seen).size(), offline ? 1 : 0);
    QCOMPARE(w.hub.online_count(), offline ? 0 : 1);
    QVERIFY(!w.hub.record(never)->last_seen); // never seen: left alone
    QCOMPARE(w.hub.record(never)->status, DeviceStatus::OFFLINE);
}

// Each interval with the wall clock set an hour back or forward while it
// runs: it ends when the time has passed, not when the wall says so; stored
// and shown times stay wall time.
void TestDeviceHub::intervals_ignore_wall_steps_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<double>("step_s");
    // These names select the branch in the test. A name without a branch ends in the failure at
    // its end instead of passing with nothing checked.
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
        clock.advance(5);
        // Moves only the wall time, while advance() lets real time pass. An interval measured on
        // the wall would jump by an hour here.
        clock.step_wall(step_s);
        for (int s = 6; s <= 10; ++s) {
            clock.advance(1);
            w.feed(a, FLAT);
        }
        // Ten seconds have passed since the first flat reading, and 4 + 10 is 14, one short of the
        // limit. The reading at 11 s brings the counter to 15 and raises the alarm.
        QCOMPARE(record->get_breathing_pause_seconds(), 14);
        QVERIFY(!record->is_breathing_pause_alarm_active());
        clock.advance(1);
        w.feed(a, FLAT);
        QVERIFY(record->is_breathing_pause_alarm_active());
        // The stored time is wall time and therefore includes the step, unlike the counter.
        QCOMPARE(record->alarm_history.back().timestamp, clock.now());
    } else if (interval == u"rapid breathing") {
        // More than 20 fast readings within 20 minutes raise.
        record->update_alarm_settings(Json{{"rapid_breathing_alarm_enabled", true}});
        const Json fast = {{"temp", 36.6}, {"rr", 70}};
        // Each reading is followed by one second, so a batch of n takes n seconds and the times
        // noted at the calls below add up.
        const auto feed_fast = [&](int count) {
            for (int i = 0; i < count; ++i) {
                w.feed(a, fast);
                clock.advance(1);
            }
        };
        feed_fast(10); // at 0..9 s
        clock.advance(690);
        feed_fast(5); // at 700..704 s
        clock.step_wall(step_s);
        clock.advance(500);
        feed_fast(6); // at 1205..1210 s: the first ten have left the window
        // Only 5 + 6 = 11 readings lie within the last 1200 s. Measured on a wall set back, the
        // first ten would still count, and 21 would raise the alarm too early.
        QVERIFY(!record->is_rapid_breathing_alarm_active());
        feed_fast(10); // at 1211..1220 s: 21 within the window
        // Now 5 + 6 + 10 = 21 readings are in the window. On a wall set forward the five from 700
        // s would have dropped out, leaving 16 and no alarm.
        QVERIFY(record->is_rapid_breathing_alarm_active());
    } else if (interval == u"silence") {
        // The temperature silence lasts its default 2 minutes.
        w.raise_fever(a);
        QCOMPARE(w.hub.ignore_all_alarms(), 1);
        // Taken before the wall is moved: the end is fixed as wall time when the silence begins
        // and must not shift with the step.
        const double shown_end = clock.now() + 120;
        QCOMPARE(*record->silenced_until(QStringLiteral("temperature")), shown_end);
        clock.advance(60);
        clock.step_wall(step_s);
        // 60 + 59.75 s is just short of the 120 s, so a fever reading still raises nothing. The
        // last 0.25 s brings it to exactly 120, and there the silence is over.
        clock.advance(59.75);
        w.feed(a, FEVER);
        QVERIFY(record->_is_alarm_silenced(QStringLiteral("temperature")));
        QVERIFY(record->current_alarms.empty());
        clock.advance(0.25);
        QVERIFY(!record->_is_alarm_silenced(QStringLiteral("temperature")));
        w.feed(a, FEVER);
        QVERIFY(record->current_alarms.contains(AlarmType::HIGH_TEMP));
        QCOMPARE(*record->silenced_until(QStringLiteral("temperature")), shown_end); // as shown to the nurse
    } else if (interval == u"offline") {
        // Default 3 minutes.
        w.feed(a, {{"temp", 36.6}});
        const double seen_at = clock.now();
        clock.advance(100);
        clock.step_wall(step_s);
        // 100 + 80 s is exactly the limit and still online; one more second takes the device over
        // it.
        clock.advance(80);
        w.hub.check_device_offline_timeout();
        QCOMPARE(record->status, DeviceStatus::ONLINE);
        clock.advance(1);
        w.hub.check_device_offline_timeout();
        QCOMPARE(record->status, DeviceStatus::OFFLINE);
        QCOMPARE(*record->last_seen, seen_at); // shown as wall time
    } else if (interval == u"page key") {
        QVERIFY(w.hub.page_key_pressed());
        clock.advance(0.2);
        clock.step_wall(step_s);
        // 0.2 + 0.29 s makes 0.49, so the key is dropped; another 0.01 s reaches the half second
        // and the next one acts.
        clock.advance(0.29);
        QVERIFY(!w.hub.page_key_pressed());
        clock.advance(0.01);
        QVERIFY(w.hub.page_key_pressed());
    } else if (interval == u"low-temperature period") {
        // A low alarm is raised once a period; readings more than 30 minutes
        // apart start a new one. Each direction checks the side its step
        // would fake: back hides a long gap, forward invents one.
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
        // Ignoring clears the current alarm, so finding one later means a new raise. The silence
        // it starts lasts 2 minutes and is long over by then, so it can't be what keeps the alarm
        // away.
        QCOMPARE(w.hub.ignore_all_alarms(), 1);
        const bool new_period = step_s < 0;
        clock.advance(10 * 60);
        clock.step_wall(step_s);
        // The last cold reading was 1 s before the first wait. The back row leaves 1 + 600 + 1260
        // = 1861 s between readings, more than the 1800 s of a period, so the alarm returns. The
        // forward row leaves 1741 s, and the period goes on although the wall shows over an hour
        // more.
        clock.advance((new_period ? 21 : 19) * 60);
        feed_cold();
        QCOMPARE(record->current_alarms.contains(AlarmType::LOW_TEMP), new_period);
    } else {
        QFAIL("unknown interval");
    }
}

// Runs the tests on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestDeviceHub)
#include "tst_device_hub.moc"

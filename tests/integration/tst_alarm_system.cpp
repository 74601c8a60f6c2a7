// The alarm system of the whole window against a real broker and the
// centre simulator: the simulator serves the sign-in, the device list and
// the broker's address; the babies' readings come from a device publisher of
// the test's own through the broker, so each one arrives when the test says.
// The history is read back from the data directory's dashboard.db with SQL.
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "db/migration_manager.h"
#include "models/device_data.h"
#include "support/fake_clock.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/card/device_card.h"
#include "ui/main_window/alarm_handling_panel.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

// A baby breathing quietly, asleep, sensor on.
const Json CALM = {{"pos", "POS_FLAT"}, {"temp", 36.6}, {"rr", 32}, {"wave", 0.6}, {"sleep", "sleep"}};
// The pause threshold of every device here: the alarm 2 s after the pause begins.
constexpr double PAUSE_SECONDS = 6;

QString line_of(DeviceCard *card)
{
    return card->findChild<QLabel *>(QStringLiteral("notification_label"))->text();
}

} // namespace

class TestAlarmSystem final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void second_pause_within_the_first_pause_is_a_new_event();
    void cold_sensor_keeps_the_pause_and_raises_sensor_off();
    void block_keeps_alarms_quiet_until_it_ends();
    void pause_over_low_battery();
    void device_list_load_keeps_current_alarms();
    void close_choice_records_a_pause();
    void audit_trail_in_dashboard_log();

private:
    MainWindow *window() const { return m_window.get(); }
    DeviceHub *hub() const { return m_window->device_hub(); }
    DeviceData *record(const QString &mac) const { return hub()->record(mac); }
    DeviceCard *card(const QString &mac) const { return m_window->device_grid()->card(mac); }
    AlarmSoundPlayer *player() const { return m_window->sound_player(); }
    bool publish(const QString &mac, const Json &reading);
    bool publish_status(const QString &mac, const Json &status);
    // The history file read with SQL on a connection of the test's own, once
    // the writer has stored what it holds.
    QList<QStringList> sql(const QString &query, const QStringList &binds = {});
    // Starts a breathing pause; the ward's deadline for its alarm (steady).
    std::optional<double> start_pause(const QString &mac);
    // Waits until the player plays `priority`; the steady time it was first seen.
    std::optional<double> wait_for_sound(AlarmPriority priority, int timeout_ms);
    void raise_fever(const QString &mac);
    // Presses the card's alarm line and, in the alarm pane's panel it opens
    // (no box over the grid), the button of that object name.
    bool handle_on_card(const QString &mac, const char *button);

    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<RawMqttClient> m_devices;
    QString m_token;
    QStringList m_macs;

    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MainWindow> m_window;
};

void TestAlarmSystem::initTestCase()
{
    jsonutil::register_metatype();
    m_broker = std::make_unique<MosquittoFixture>();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    m_sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    options.devices = 6;
    options.mqtt_port = 0; // REST only: the readings are the test's
    options.extra_args = {QStringLiteral("--client-mqtt-host"), m_broker->host(), QStringLiteral("--client-mqtt-port"),
                          QString::number(m_broker->port())};
    QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
    m_token = m_sim->login();
    QVERIFY(!m_token.isEmpty());
    for (const QString &mac : m_sim->device_macs())
        m_macs.append(mac.toLower());
    QCOMPARE(m_macs.size(), 6);
    m_devices = std::make_unique<RawMqttClient>(QStringLiteral("alarm-system-devices"));
    QVERIFY(m_devices->connect_to(m_broker->host(), m_broker->port()));
}

void TestAlarmSystem::cleanupTestCase()
{
    m_devices.reset();
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
}

void TestAlarmSystem::init()
{
    m_env = std::make_unique<TempEnv>();
    db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
    {
        // Kept locally, the way the detail window keeps a threshold.
        DataManager store;
        for (const QString &mac : m_macs)
            store.save_device_config(mac, Json(), Json{{"breathing_pause_seconds", PAUSE_SECONDS}});
        store.stop();
    }
    m_settings = std::make_unique<Settings>(m_env->config_dir());
    m_settings->set("server_url", jsonutil::ss(m_sim->base_url()));
    m_settings->set("theme", "light");
    m_settings->set("device_detail_password_show_tip", false);
    // Devices the test leaves quiet must not time out meanwhile.
    m_settings->set("offline_timeout_minutes", 60);
    m_settings->set_user_token(m_token, 259200);
    m_window = std::make_unique<MainWindow>(*m_settings);
    QVERIFY(QTest::qWaitFor([this] { return window()->isVisible() && window()->is_mqtt_connected(); }, 20000));
    QCOMPARE(hub()->device_count(), qsizetype(m_macs.size()));
    // Subscribed once a reading gets through.
    for (const QString &mac : m_macs) {
        QElapsedTimer waited;
        waited.start();
        while (!record(mac)->last_seen && waited.elapsed() < 15000) {
            QVERIFY(publish(mac, CALM));
            QTest::qWait(100);
        }
        QVERIFY2(record(mac)->last_seen, qPrintable(mac));
        QVERIFY(publish_status(mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 80}, {"rssi", -55}}));
    }
    QVERIFY(QTest::qWaitFor([this] { return record(m_macs.last())->battery_level == 80; }, 10000));
    QCOMPARE(record(m_macs.first())->alarm_rule_settings().breathing_pause_seconds, PAUSE_SECONDS);
    QVERIFY(!player()->is_alarm_playing());
}

void TestAlarmSystem::cleanup()
{
    if (m_window && m_window->data_manager())
        m_window->data_manager()->stop();
    m_window.reset();
    QTest::qWait(0);
    m_settings.reset();
    m_env.reset();
}

bool TestAlarmSystem::publish(const QString &mac, const Json &reading)
{
    return m_devices->publish(MQTTClient::data_topic(mac), QByteArray::fromStdString(reading.dump()));
}

bool TestAlarmSystem::publish_status(const QString &mac, const Json &status)
{
    return m_devices->publish(MQTTClient::status_topic(mac), QByteArray::fromStdString(status.dump()));
}

QList<QStringList> TestAlarmSystem::sql(const QString &query, const QStringList &binds)
{
    window()->data_manager()->flush_pending_writes();
    SQLite::Database db(paths::get_db_path().toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement statement(db, query.toStdString());
    for (int i = 0; i < binds.size(); ++i)
        statement.bind(i + 1, binds.at(i).toStdString());
    QList<QStringList> rows;
    while (statement.executeStep()) {
        QStringList row;
        for (int c = 0; c < statement.getColumnCount(); ++c)
            row.append(QString::fromStdString(statement.getColumn(c).getString()));
        rows.append(row);
    }
    return rows;
}

std::optional<double> TestAlarmSystem::start_pause(const QString &mac)
{
    if (!publish(mac, Json{{"temp", 36.6}, {"wave", 0.0}, {"rr", 0}}))
        return std::nullopt;
    if (!QTest::qWaitFor([&] { return record(mac)->is_breathing_pause_timing(); }, 10000))
        return std::nullopt;
    // The pause's own deadline: the earliest of the ward's.
    return record(mac)->next_deadline();
}

std::optional<double> TestAlarmSystem::wait_for_sound(AlarmPriority priority, int timeout_ms)
{
    std::optional<double> seen;
    const bool heard = QTest::qWaitFor(
        [&] {
            if (player()->playing_priority() == priority)
                seen = clock_source::steady();
            return seen.has_value();
        },
        timeout_ms);
    return heard ? seen : std::nullopt;
}

void TestAlarmSystem::raise_fever(const QString &mac)
{
    for (int i = 0; i < 3; ++i)
        QVERIFY(publish(mac, Json{{"temp", 39.0}}));
    QVERIFY(QTest::qWaitFor([&] { return record(mac)->current_alarms.contains(AlarmType::HIGH_TEMP); }, 10000));
}

bool TestAlarmSystem::handle_on_card(const QString &mac, const char *button)
{
    if (!QTest::qWaitFor([&] { return card(mac)->isVisible(); }, 10000))
        return false;
    QTest::mouseClick(card(mac)->findChild<QLabel *>(QStringLiteral("notification_label")), Qt::LeftButton);
    AlarmHandlingPanel *panel = m_window->alarm_pane()->panel();
    if (!panel->is_open() || panel->key() != mac || QApplication::activeModalWidget())
        return false;
    QTest::mouseClick(panel->findChild<QPushButton *>(QLatin1String(button)), Qt::LeftButton);
    return !panel->is_open();
}

// The first pause is handled with the dialog's "忽略"; the baby breathes,
// then pauses again while the first pause's sound pause still runs: a new
// stored event, heard on the high pattern within 1 s of its deadline.
void TestAlarmSystem::second_pause_within_the_first_pause_is_a_new_event()
{
    const QString mac = m_macs.at(0);
    QVERIFY(start_pause(mac));
    QVERIFY(QTest::qWaitFor([&] { return record(mac)->current_alarms.contains(AlarmType::BREATHING_WEAK); }, 10000));
    QVERIFY(wait_for_sound(AlarmPriority::HIGH, 2000));
    QVERIFY(player()->playing_file().endsWith(QStringLiteral("/alarm_soft.mp3")));
    const QString first_id = record(mac)->alarm_condition(AlarmType::BREATHING_WEAK).event_id;
    QVERIFY(!first_id.isEmpty());

    QVERIFY(handle_on_card(mac, "ignore_button"));
    QVERIFY(!player()->is_alarm_playing());
    QVERIFY(record(mac)->is_alarm_silenced(AlarmCategory::BREATHING_PAUSE));
    const std::optional<double> pause_end = record(mac)->alarm_condition(AlarmType::BREATHING_WEAK).paused_until_steady;
    QVERIFY(pause_end);

    QVERIFY(publish(mac, CALM));
    QVERIFY(QTest::qWaitFor([&] { return !record(mac)->current_alarms.contains(AlarmType::BREATHING_WEAK); }, 10000));
    const std::optional<double> deadline = start_pause(mac);
    QVERIFY(deadline);
    QVERIFY(*deadline < *pause_end); // within the first one's audio pause
    const std::optional<double> heard = wait_for_sound(AlarmPriority::HIGH, 10000);
    QVERIFY(heard);
    qInfo("second pause heard %.3f s after its deadline", *heard - *deadline);
    QVERIFY2(*heard >= *deadline && *heard - *deadline <= 1.0, qPrintable(QString::number(*heard - *deadline)));
    QVERIFY(!record(mac)->alarm_condition(AlarmType::BREATHING_WEAK).handled);
    QCOMPARE(line_of(card(mac)), QStringLiteral("呼吸暂停警告"));
    QVERIFY(card(mac)->is_blinking());

    const QList<QStringList> rows = sql(QStringLiteral("SELECT event_id, status FROM alarm_history WHERE mac_address = ? "
                                                       "AND alarm_type = 'breathing_weak' ORDER BY id"),
                                        {mac});
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0), (QStringList{first_id, QStringLiteral("ignored")}));
    QVERIFY(rows.at(1).at(0) != first_id);
    QCOMPARE(rows.at(1).at(0), record(mac)->alarm_condition(AlarmType::BREATHING_WEAK).event_id);
    QCOMPARE(rows.at(1).at(1), QStringLiteral("new"));
}

// A pausing baby's sensor reads 33.6 °C with a flat wave: nobody has seen
// the baby breathe, so the pause alarm stays; 10 s of a cold sensor raise
// "传感器未佩戴" beside it.
void TestAlarmSystem::cold_sensor_keeps_the_pause_and_raises_sensor_off()
{
    const QString mac = m_macs.at(1);
    QVERIFY(start_pause(mac));
    QVERIFY(QTest::qWaitFor([&] { return record(mac)->current_alarms.contains(AlarmType::BREATHING_WEAK); }, 10000));
    QVERIFY(publish(mac, Json{{"temp", 33.6}, {"wave", 0.0}}));
    QVERIFY(QTest::qWaitFor([&] { return record(mac)->temperature == 33.6; }, 10000));
    const double cold_at = clock_source::steady();
    QVERIFY(QTest::qWaitFor([&] { return record(mac)->current_alarms.contains(AlarmType::SENSOR_UNWORN); }, 20000));
    QVERIFY(clock_source::steady() - cold_at >= DeviceData::NOT_WORN_ALARM_S - 0.5);
    QVERIFY(record(mac)->alarm_condition(AlarmType::BREATHING_WEAK).active);
    QCOMPARE(record(mac)->top_alarm(), std::optional<AlarmType>(AlarmType::BREATHING_WEAK));
    QCOMPARE(line_of(card(mac)), QStringLiteral("呼吸暂停警告 +1"));
    QCOMPARE(card(mac)->alarm_priority(), std::optional<AlarmPriority>(AlarmPriority::HIGH));
    QCOMPARE(player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::HIGH));
    const QList<QStringList> rows =
        sql(QStringLiteral("SELECT alarm_type FROM alarm_history WHERE mac_address = ? ORDER BY id"), {mac});
    QCOMPARE(rows, (QList<QStringList>{{QStringLiteral("breathing_weak")}, {QStringLiteral("sensor_unworn")}}));
}

// A one-minute block on a moved clock: what the rules raise meanwhile is
// stored and shown, neither flashing nor heard; when the block ends by
// itself, what still holds is heard, the most urgent first.
void TestAlarmSystem::block_keeps_alarms_quiet_until_it_ends()
{
    FakeClock clock(clock_source::now());
    const QString pausing = m_macs.at(2), fevered = m_macs.at(3);
    hub()->set_alarm_block(1);
    QVERIFY(hub()->alarm_blocked());

    raise_fever(fevered);
    const std::optional<double> deadline = start_pause(pausing);
    QVERIFY(deadline);
    clock.advance(*deadline - clock.steady());
    hub()->run_deadlines(); // the ward's timer at the pause's deadline
    QVERIFY(record(pausing)->current_alarms.contains(AlarmType::BREATHING_WEAK));
    QVERIFY(hub()->alarm_blocked());
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM alarm_history WHERE alarm_type IN ('high_temp', 'breathing_weak')")),
             (QList<QStringList>{{QStringLiteral("2")}}));
    QCOMPARE(line_of(card(pausing)), QStringLiteral("呼吸暂停警告"));
    QCOMPARE(line_of(card(fevered)), QStringLiteral("高温警告"));
    for (const QString &mac : {pausing, fevered}) {
        QVERIFY(card(mac)->is_alarm_active);
        QVERIFY(!card(mac)->is_blinking());
    }
    QVERIFY(!player()->is_alarm_playing());

    clock.advance(60);
    hub()->run_deadlines(); // the ward's timer at the block's end
    QVERIFY(!hub()->alarm_blocked());
    QCOMPARE(m_settings->get_double("alarm_blocked_until", -1), 0.0);
    QCOMPARE(player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::HIGH));
    QVERIFY(card(pausing)->is_blinking());
    QVERIFY(card(fevered)->is_blinking());

    // The pause handled: the fever is heard next.
    QVERIFY(handle_on_card(pausing, "ignore_button"));
    QCOMPARE(player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::MEDIUM));
}

// A baby with a low battery starts to pause: the card names the pause, and
// the low battery's sound gives way to the high pattern within 1 s of the
// pause's deadline.
void TestAlarmSystem::pause_over_low_battery()
{
    const QString mac = m_macs.at(4);
    QVERIFY(publish_status(mac, Json{{"event", "battery"}, {"value", 15}}));
    QVERIFY(QTest::qWaitFor([&] { return record(mac)->current_alarms.contains(AlarmType::BATTERY_LOW); }, 10000));
    QVERIFY(wait_for_sound(AlarmPriority::LOW, 2000));
    QVERIFY(player()->playing_file().endsWith(QStringLiteral("/alarm_soft_low.mp3")));
    QCOMPARE(line_of(card(mac)), QStringLiteral("电量低"));
    QVERIFY(!card(mac)->is_blinking());

    const std::optional<double> deadline = start_pause(mac);
    QVERIFY(deadline);
    QCOMPARE(player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::LOW)); // not yet
    const std::optional<double> heard = wait_for_sound(AlarmPriority::HIGH, 10000);
    QVERIFY(heard);
    qInfo("high pattern %.3f s after the pause's deadline", *heard - *deadline);
    QVERIFY2(*heard >= *deadline && *heard - *deadline <= 1.0, qPrintable(QString::number(*heard - *deadline)));
    QVERIFY(player()->playing_file().endsWith(QStringLiteral("/alarm_soft.mp3")));
    QCOMPARE(line_of(card(mac)), QStringLiteral("呼吸暂停警告 +1"));
    QCOMPARE(card(mac)->alarm_priority(), std::optional<AlarmPriority>(AlarmPriority::HIGH));
    QVERIFY(card(mac)->is_blinking());
}

// A device added at the centre while five babies alarm: the new list keeps
// the five records with their alarms and event ids, the next readings raise
// nothing again, and the new device gets its card.
void TestAlarmSystem::device_list_load_keeps_current_alarms()
{
    const QStringList alarming = m_macs.mid(0, 5);
    QList<QPointer<DeviceData>> records;
    QStringList ids;
    for (const QString &mac : alarming) {
        raise_fever(mac);
        records.append(record(mac));
        ids.append(record(mac)->alarm_condition(AlarmType::HIGH_TEMP).event_id);
    }
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT event_id) FROM alarm_history")),
             (QList<QStringList>{{QStringLiteral("5"), QStringLiteral("5")}}));

    const QString added = QStringLiteral("a4:c1:38:00:0a:01");
    const SimulatorFixture::Reply reply =
        m_sim->request("POST", QStringLiteral("/api/devices/"),
                       Json{{"mac_address", jsonutil::ss(added)}, {"baby_name", "新宝宝"}, {"room_number", "8199"}},
                       m_token);
    QCOMPARE(reply.status, 200);
    const int added_id = reply.json()["data"]["id"].get<int>();
    window()->load_devices();
    const bool loaded = QTest::qWaitFor([&] { return card(added) != nullptr; }, 15000);
    QCOMPARE(m_sim->request("DELETE", QStringLiteral("/api/devices/%1").arg(added_id), Json(), m_token).status, 200);
    QVERIFY(loaded);

    for (int i = 0; i < alarming.size(); ++i) {
        const QString &mac = alarming.at(i);
        QVERIFY2(records.at(i) && records.at(i) == record(mac), qPrintable(mac));
        QVERIFY(record(mac)->current_alarms.contains(AlarmType::HIGH_TEMP));
        QCOMPARE(record(mac)->alarm_condition(AlarmType::HIGH_TEMP).event_id, ids.at(i));
        QCOMPARE(line_of(card(mac)), QStringLiteral("高温警告"));
        QVERIFY(card(mac)->is_blinking());
    }
    QVERIFY(!record(added)->top_alarm());
    QVERIFY(player()->is_alarm_playing());
    // The fevers go on: a record made afresh would raise them again.
    for (const QString &mac : alarming) {
        for (int i = 0; i < 3; ++i)
            QVERIFY(publish(mac, Json{{"temp", 39.1}}));
    }
    QVERIFY(QTest::qWaitFor([&] { return record(alarming.last())->temperature == 39.1; }, 10000));
    QTest::qWait(300); // what was still in flight
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT event_id) FROM alarm_history")),
             (QList<QStringList>{{QStringLiteral("5"), QStringLiteral("5")}}));
    const QList<QStringList> stored = sql(QStringLiteral("SELECT event_id FROM alarm_history ORDER BY id"));
    QStringList stored_ids;
    for (const QStringList &row : stored)
        stored_ids.append(row.first());
    QCOMPARE(stored_ids, ids);
}

// 关闭 in the alarm pane, neither ignore nor to-do: the alarm's sound pauses,
// the card keeps it, and its event gets a "paused" row.
void TestAlarmSystem::close_choice_records_a_pause()
{
    const QString mac = m_macs.at(5);
    raise_fever(mac);
    QVERIFY(wait_for_sound(AlarmPriority::MEDIUM, 2000));
    const QString id = record(mac)->alarm_condition(AlarmType::HIGH_TEMP).event_id;
    QVERIFY(handle_on_card(mac, "close_choice_button"));
    QVERIFY(!player()->is_alarm_playing());
    QVERIFY(record(mac)->current_alarms.contains(AlarmType::HIGH_TEMP));
    QCOMPARE(line_of(card(mac)), QStringLiteral("高温 已静音 2:00"));
    QCOMPARE(sql(QStringLiteral("SELECT action FROM alarm_process_log WHERE event_id = ?"), {id}),
             (QList<QStringList>{{QStringLiteral("paused")}}));
    QCOMPARE(sql(QStringLiteral("SELECT status FROM alarm_history WHERE event_id = ?"), {id}),
             (QList<QStringList>{{QStringLiteral("ignored")}}));
}

// The audit trail: the raise, the sound's start with its priority and file,
// the handling and the sound's stop, each an "alarm" line of dashboard.log.
void TestAlarmSystem::audit_trail_in_dashboard_log()
{
    logging::install(); // where the program writes it
    struct Uninstall {
        ~Uninstall() { logging::uninstall(); }
    } uninstall;
    const QString mac = m_macs.at(2);
    raise_fever(mac);
    QVERIFY(wait_for_sound(AlarmPriority::MEDIUM, 2000));
    QVERIFY(handle_on_card(mac, "ignore_button"));
    QVERIFY(!player()->is_alarm_playing());

    QFile log(paths::log_file_path());
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
    QStringList alarm_lines;
    for (const QString &line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral(" - alarm - INFO - ")))
            alarm_lines.append(line);
    const auto has = [&alarm_lines](const QStringList &parts) {
        for (const QString &line : alarm_lines) {
            bool all = true;
            for (const QString &part : parts)
                all = all && line.contains(part);
            if (all)
                return true;
        }
        return false;
    };
    const QString room = record(mac)->room_number;
    QVERIFY2(has({QStringLiteral("警报触发"), room, mac, QStringLiteral("高温警告"), QStringLiteral("medium")}),
             qPrintable(alarm_lines.join(u'\n')));
    QVERIFY2(has({QStringLiteral("警报声音开始"), QStringLiteral("优先级 medium"), QStringLiteral("alarm_soft_medium.mp3")}),
             qPrintable(alarm_lines.join(u'\n')));
    QVERIFY2(has({QStringLiteral("警报声音暂停"), mac, QStringLiteral("忽略")}), qPrintable(alarm_lines.join(u'\n')));
    QVERIFY2(has({QStringLiteral("警报声音停止"), QStringLiteral("优先级 medium"), QStringLiteral("alarm_soft_medium.mp3")}),
             qPrintable(alarm_lines.join(u'\n')));
}

QTEST_MAIN(TestAlarmSystem)
#include "tst_alarm_system.moc"

// Several stations of one branch on one real broker and the simulator's
// centre: headless stations in this process, each with its own settings and
// history file, fed the same readings. What a nurse does at one station is
// heard at the others, one alarm is one event everywhere, and a station that
// restarts, or a broker that restarts, loses nothing.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "core/station.h"
#include "core/ward_message.h"
#include "core/ward_sync.h"
#include "db/migration_manager.h"
#include "models/device_data.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const Json CALM = {{"pos", "POS_FLAT"}, {"temp", 36.6}, {"rr", 32}, {"wave", 0.6}, {"sleep", "sleep"}};
const Json FEVER = {{"pos", "POS_FLAT"}, {"temp", 39.0}, {"rr", 32}, {"wave", 0.6}, {"sleep", "sleep"}};
constexpr double PAUSE_SECONDS = 6;

// One dashboard: its own directory, settings, history and station.
struct Dashboard
{
    QString name;
    QString dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Station> station;

    DeviceHub *hub() const { return station->device_hub(); }
    WardSync *ward() const { return station->ward_sync(); }
    DataManager *store() const { return station->data_manager(); }
    DeviceData *record(const QString &mac) const { return hub()->record(mac); }

    QList<QStringList> sql(const QString &query, const QStringList &binds = {}) const
    {
        store()->flush_pending_writes();
        SQLite::Database db(store()->db_path().toStdString(), SQLite::OPEN_READONLY);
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
};

} // namespace

class TestWardSync final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void ignore_at_one_station_quiets_the_others();
    void new_pause_episode_sounds_everywhere();
    void restarted_station_restores_the_ward();
    void broker_restart_loses_no_action();

private:
    std::unique_ptr<Dashboard> start_dashboard(const QString &name, const QString &dir);
    bool all_ready(const QList<Dashboard *> &dashboards, int timeout_ms);
    bool publish(const QString &mac, const Json &reading);
    // Keeps the readings coming until every dashboard shows the alarm.
    bool raise(const QString &mac, const Json &reading, AlarmType type, const QList<Dashboard *> &dashboards);
    QString event_of(const Dashboard &d, const QString &mac, AlarmType type) const
    {
        return d.record(mac)->alarm_condition(type).event_id;
    }
    bool same_event_everywhere(const QString &mac, AlarmType type, const QList<Dashboard *> &dashboards) const;

    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<RawMqttClient> m_devices;
    QString m_token;
    QStringList m_macs;
    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<Dashboard> m_a;
    std::unique_ptr<Dashboard> m_b;
    std::unique_ptr<Dashboard> m_c;
};

void TestWardSync::initTestCase()
{
    jsonutil::register_metatype();
    m_broker = std::make_unique<MosquittoFixture>();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    m_sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    options.devices = 3;
    options.mqtt_port = 0; // REST only: the readings are the test's
    options.extra_args = {QStringLiteral("--client-mqtt-host"), m_broker->host(), QStringLiteral("--client-mqtt-port"),
                          QString::number(m_broker->port())};
    QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
    m_token = m_sim->login();
    QVERIFY(!m_token.isEmpty());
    for (const QString &mac : m_sim->device_macs())
        m_macs.append(mac.toLower());
    QCOMPARE(m_macs.size(), 3);
    m_devices = std::make_unique<RawMqttClient>(QStringLiteral("ward-sync-devices"));
    QVERIFY(m_devices->connect_to(m_broker->host(), m_broker->port()));
}

void TestWardSync::cleanupTestCase()
{
    m_devices.reset();
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
}

std::unique_ptr<Dashboard> TestWardSync::start_dashboard(const QString &name, const QString &dir)
{
    auto d = std::make_unique<Dashboard>();
    d->name = name;
    d->dir = dir;
    QDir().mkpath(dir + QStringLiteral("/data"));
    // The station's history file is fixed when it is made.
    qputenv("DASHBOARD_DATA_DIR", dir.toUtf8());
    db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
    {
        DataManager store;
        for (const QString &mac : m_macs)
            store.save_device_config(mac, Json(), Json{{"breathing_pause_seconds", PAUSE_SECONDS}});
        store.stop();
    }
    d->settings = std::make_unique<Settings>(dir + QStringLiteral("/config"));
    d->settings->set("server_url", jsonutil::ss(m_sim->base_url()));
    d->settings->set("offline_timeout_minutes", 60);
    d->settings->set("station_name", jsonutil::ss(name));
    // A branch of each test's own: what an earlier test left retained on the broker is another ward's.
    d->settings->set("ward_branch", jsonutil::ss(QString::fromLatin1(QTest::currentTestFunction()).left(32)));
    d->settings->set_user_token(m_token, 259200);
    d->station = std::make_unique<Station>(*d->settings);
    d->station->start();
    return d;
}

bool TestWardSync::all_ready(const QList<Dashboard *> &dashboards, int timeout_ms)
{
    return QTest::qWaitFor(
        [&] {
            for (Dashboard *d : dashboards) {
                if (!d->station->is_ward_ready() || d->ward()->is_restoring() || d->hub()->device_count() != 3)
                    return false;
            }
            return true;
        },
        timeout_ms);
}

void TestWardSync::init()
{
    m_env = std::make_unique<TempEnv>();
    m_a = start_dashboard(QStringLiteral("护士站A"), m_env->path(QStringLiteral("a")));
    m_b = start_dashboard(QStringLiteral("二号房B"), m_env->path(QStringLiteral("b")));
    m_c = start_dashboard(QStringLiteral("走廊C"), m_env->path(QStringLiteral("c")));
    QVERIFY(all_ready({m_a.get(), m_b.get(), m_c.get()}, 20000));
    // Every device is heard from everywhere.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const QString &mac : m_macs)
                publish(mac, CALM);
            QTest::qWait(100);
            for (Dashboard *d : {m_a.get(), m_b.get(), m_c.get()}) {
                for (const QString &mac : m_macs) {
                    if (!d->record(mac)->last_seen)
                        return false;
                }
            }
            return true;
        },
        15000));
}

void TestWardSync::cleanup()
{
    for (auto *d : {&m_c, &m_b, &m_a}) {
        if (*d && (*d)->station)
            (*d)->station->stop();
        d->reset();
    }
    QTest::qWait(0);
    m_env.reset();
    m_sim->clear_faults();
}

bool TestWardSync::publish(const QString &mac, const Json &reading)
{
    return m_devices->publish(MQTTClient::data_topic(mac), QByteArray::fromStdString(reading.dump()));
}

bool TestWardSync::raise(const QString &mac, const Json &reading, AlarmType type, const QList<Dashboard *> &dashboards)
{
    return QTest::qWaitFor(
        [&] {
            publish(mac, reading);
            QTest::qWait(200);
            for (Dashboard *d : dashboards) {
                if (!d->record(mac)->alarm_condition(type).shown())
                    return false;
            }
            return true;
        },
        15000);
}

bool TestWardSync::same_event_everywhere(const QString &mac, AlarmType type, const QList<Dashboard *> &dashboards) const
{
    const QString first = event_of(*dashboards.first(), mac, type);
    if (first.isEmpty())
        return false;
    for (Dashboard *d : dashboards) {
        if (event_of(*d, mac, type) != first)
            return false;
    }
    return true;
}

// A fever raised at three stations from the same readings is one event; an
// ignore at A pauses its sound at B and C within 2 s, B's log names A, and
// the other babies' alarms sound on.
void TestWardSync::ignore_at_one_station_quiets_the_others()
{
    const QList<Dashboard *> all = {m_a.get(), m_b.get(), m_c.get()};
    const QString mac = m_macs.at(0);
    const QString other = m_macs.at(1);
    QVERIFY(raise(mac, FEVER, AlarmType::HIGH_TEMP, all));
    QVERIFY(raise(other, FEVER, AlarmType::HIGH_TEMP, all));
    QVERIFY(QTest::qWaitFor([&] { return same_event_everywhere(mac, AlarmType::HIGH_TEMP, all); }, 3000));
    const QString event_id = event_of(*m_a, mac, AlarmType::HIGH_TEMP);
    for (Dashboard *d : all)
        QVERIFY(d->record(mac)->alarm_wants_sound(AlarmType::HIGH_TEMP));

    QElapsedTimer since;
    since.start();
    m_a->hub()->handle_alarm(mac, AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::IGNORE, event_id);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !m_b->record(mac)->alarm_wants_sound(AlarmType::HIGH_TEMP)
                   && !m_c->record(mac)->alarm_wants_sound(AlarmType::HIGH_TEMP);
        },
        2000));
    QVERIFY2(since.elapsed() < 2000, qPrintable(QString::number(since.elapsed())));
    // Only that baby's alarm: the other fever still sounds everywhere.
    for (Dashboard *d : all)
        QVERIFY(d->record(other)->alarm_wants_sound(AlarmType::HIGH_TEMP));
    // The pause at B ends no later than B's own minutes.
    const AlarmCondition &at_b = m_b->record(mac)->alarm_condition(AlarmType::HIGH_TEMP);
    QVERIFY(at_b.paused_until <= clock_source::now() + m_b->record(mac)->silence_minutes_for(AlarmCategory::TEMPERATURE) * 60 + 1);

    const QList<QStringList> log_b = m_b->sql(
        QStringLiteral("SELECT action, message FROM alarm_process_log WHERE event_id = ?"), {event_id});
    QCOMPARE(log_b, (QList<QStringList>{{QStringLiteral("ignored"), m_a->name}}));
    QCOMPARE(m_b->ward()->handled_by(event_id), m_a->name);
    // One event id per alarm in every history.
    for (Dashboard *d : all) {
        const QList<QStringList> rows = d->sql(
            QStringLiteral("SELECT event_id, status FROM alarm_history WHERE mac_address = ? AND alarm_type = 'high_temp'"),
            {mac});
        QCOMPARE(rows, (QList<QStringList>{{event_id, QStringLiteral("ignored")}}));
    }
}

// The first breathing pause ignored at A; the baby breathes, then pauses
// again: the new episode is a new event of its own and sounds at every
// station, the old pause does not reach it.
void TestWardSync::new_pause_episode_sounds_everywhere()
{
    const QList<Dashboard *> all = {m_a.get(), m_b.get(), m_c.get()};
    const QString mac = m_macs.at(2);
    const Json pause = {{"temp", 36.6}, {"wave", 0.0}, {"rr", 0}};
    QVERIFY(raise(mac, pause, AlarmType::BREATHING_WEAK, all));
    QVERIFY(QTest::qWaitFor([&] { return same_event_everywhere(mac, AlarmType::BREATHING_WEAK, all); }, 3000));
    const QString first = event_of(*m_a, mac, AlarmType::BREATHING_WEAK);
    m_a->hub()->handle_alarm(mac, AlarmCategory::BREATHING_PAUSE, DeviceHub::AlarmChoice::IGNORE, first);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !m_b->record(mac)->alarm_wants_sound(AlarmType::BREATHING_WEAK)
                   && !m_c->record(mac)->alarm_wants_sound(AlarmType::BREATHING_WEAK);
        },
        2000));
    // Breathing again: the handled episode ends everywhere.
    QVERIFY(QTest::qWaitFor(
        [&] {
            publish(mac, CALM);
            QTest::qWait(200);
            for (Dashboard *d : all) {
                if (d->record(mac)->alarm_condition(AlarmType::BREATHING_WEAK).shown())
                    return false;
            }
            return true;
        },
        10000));
    // A second pause while the first one's sound pause would still run.
    QVERIFY(raise(mac, pause, AlarmType::BREATHING_WEAK, all));
    QVERIFY(QTest::qWaitFor([&] { return same_event_everywhere(mac, AlarmType::BREATHING_WEAK, all); }, 3000));
    const QString second = event_of(*m_a, mac, AlarmType::BREATHING_WEAK);
    QVERIFY(second != first);
    // Still heard a moment later: nothing of the old handling reached it.
    QTest::qWait(1000);
    for (Dashboard *d : all)
        QVERIFY2(d->record(mac)->alarm_wants_sound(AlarmType::BREATHING_WEAK), qPrintable(d->name));
    for (Dashboard *d : all) {
        const QList<QStringList> rows = d->sql(
            QStringLiteral("SELECT event_id FROM alarm_history WHERE mac_address = ? AND alarm_type = 'breathing_weak' "
                           "ORDER BY timestamp"),
            {mac});
        QCOMPARE(rows, (QList<QStringList>{{first}, {second}}));
    }
}

// B stops; meanwhile A makes a fever a to-do. B starts again on its own
// history, its device list slower than the broker, and within 5 s shows the to-do, the pause A set on another fever
// and the latched alarm nobody acknowledged.
void TestWardSync::restarted_station_restores_the_ward()
{
    const QList<Dashboard *> all = {m_a.get(), m_b.get(), m_c.get()};
    const QString paused = m_macs.at(0);
    const QString todo = m_macs.at(1);
    const QString latched = m_macs.at(2);
    QVERIFY(raise(paused, FEVER, AlarmType::HIGH_TEMP, all));
    QVERIFY(raise(todo, FEVER, AlarmType::HIGH_TEMP, all));
    QVERIFY(raise(latched, FEVER, AlarmType::HIGH_TEMP, all));
    for (const QString &mac : m_macs)
        QVERIFY(QTest::qWaitFor([&] { return same_event_everywhere(mac, AlarmType::HIGH_TEMP, all); }, 3000));
    const QString paused_id = event_of(*m_a, paused, AlarmType::HIGH_TEMP);
    const QString todo_id = event_of(*m_a, todo, AlarmType::HIGH_TEMP);
    const QString latched_id = event_of(*m_a, latched, AlarmType::HIGH_TEMP);
    m_a->hub()->handle_alarm(paused, AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::IGNORE, paused_id);
    // The third baby's temperature falls before anyone acts: latched.
    QVERIFY(QTest::qWaitFor(
        [&] {
            publish(latched, CALM);
            QTest::qWait(200);
            for (Dashboard *d : all) {
                if (!d->record(latched)->alarm_condition(AlarmType::HIGH_TEMP).latched)
                    return false;
            }
            return true;
        },
        10000));

    m_b->station->stop();
    m_b.reset();
    m_a->hub()->handle_alarm(todo, AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::TODO, todo_id);
    QVERIFY(QTest::qWaitFor([&] { return !m_c->record(todo)->alarm_wants_sound(AlarmType::HIGH_TEMP); }, 2000));

    // The device list comes late, after the broker's retained states.
    SimulatorFault slow_list;
    slow_list.path = QStringLiteral("/api/devices/");
    slow_list.method = QStringLiteral("GET");
    slow_list.delay_ms = 1500;
    slow_list.times = 1;
    QVERIFY(m_sim->set_fault(slow_list));
    QElapsedTimer since;
    since.start();
    m_b = start_dashboard(QStringLiteral("二号房B"), m_env->path(QStringLiteral("b")));
    const auto restored = [&] {
        if (!m_b->station->is_ward_ready() || m_b->hub()->device_count() != 3)
            return false;
        publish(paused, FEVER);
        publish(todo, FEVER);
        const auto todos = m_b->hub()->pending_todos(todo);
        const bool has_todo = std::any_of(todos.cbegin(), todos.cend(),
                                          [&](const TodoItem &t) { return t.event_id == todo_id; });
        const AlarmCondition &p = m_b->record(paused)->alarm_condition(AlarmType::HIGH_TEMP);
        const AlarmCondition &l = m_b->record(latched)->alarm_condition(AlarmType::HIGH_TEMP);
        const AlarmCondition &t = m_b->record(todo)->alarm_condition(AlarmType::HIGH_TEMP);
        return has_todo && t.event_id == todo_id && t.todo && m_b->record(todo)->is_alarm_paused(AlarmType::HIGH_TEMP)
               && p.event_id == paused_id && m_b->record(paused)->is_alarm_paused(AlarmType::HIGH_TEMP)
               && l.latched && l.event_id == latched_id;
    };
    QVERIFY2(QTest::qWaitFor(restored, 5000), qPrintable(QString::number(since.elapsed())));
    // The latched alarm is heard until acknowledged, at B too.
    QVERIFY(m_b->record(latched)->alarm_wants_sound(AlarmType::HIGH_TEMP));
    // Acknowledged at the restarted B, gone at A and C.
    m_b->hub()->handle_alarm(latched, AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::CLOSED, latched_id);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !m_a->record(latched)->alarm_condition(AlarmType::HIGH_TEMP).shown()
                   && !m_c->record(latched)->alarm_condition(AlarmType::HIGH_TEMP).shown();
        },
        2000));
}

// The broker stops while A ignores one fever and C makes another a to-do;
// once it is back every history holds the same events with the same
// statuses.
void TestWardSync::broker_restart_loses_no_action()
{
    const QList<Dashboard *> all = {m_a.get(), m_b.get(), m_c.get()};
    const QString first = m_macs.at(0);
    const QString second = m_macs.at(1);
    QVERIFY(raise(first, FEVER, AlarmType::HIGH_TEMP, all));
    QVERIFY(raise(second, FEVER, AlarmType::HIGH_TEMP, all));
    QVERIFY(QTest::qWaitFor([&] { return same_event_everywhere(first, AlarmType::HIGH_TEMP, all); }, 3000));
    QVERIFY(QTest::qWaitFor([&] { return same_event_everywhere(second, AlarmType::HIGH_TEMP, all); }, 3000));
    const QString first_id = event_of(*m_a, first, AlarmType::HIGH_TEMP);
    const QString second_id = event_of(*m_c, second, AlarmType::HIGH_TEMP);

    m_broker->stop();
    QVERIFY(QTest::qWaitFor([&] { return !m_a->station->is_mqtt_connected() && !m_c->station->is_mqtt_connected(); },
                            10000));
    m_a->hub()->handle_alarm(first, AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::IGNORE, first_id);
    m_c->hub()->handle_alarm(second, AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::TODO, second_id);
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    QVERIFY(m_devices->connect_to(m_broker->host(), m_broker->port()));

    const QString query = QStringLiteral("SELECT event_id, status FROM alarm_history WHERE alarm_type = 'high_temp' "
                                         "ORDER BY event_id");
    const QList<QStringList> expected = [&] {
        QList<QStringList> rows{{first_id, QStringLiteral("ignored")}, {second_id, QStringLiteral("pending")}};
        std::sort(rows.begin(), rows.end());
        return rows;
    }();
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (Dashboard *d : all) {
                if (d->sql(query) != expected)
                    return false;
            }
            return true;
        },
        30000));
    QVERIFY(!m_b->record(first)->alarm_wants_sound(AlarmType::HIGH_TEMP));
    QVERIFY(!m_b->record(second)->alarm_wants_sound(AlarmType::HIGH_TEMP));
    // B's log names who did what.
    QCOMPARE(m_b->sql(QStringLiteral("SELECT message FROM alarm_process_log WHERE event_id = ?"), {first_id}),
             (QList<QStringList>{{m_a->name}}));
    QCOMPARE(m_b->sql(QStringLiteral("SELECT message FROM alarm_process_log WHERE event_id = ?"), {second_id}),
             (QList<QStringList>{{m_c->name}}));
}

QTEST_GUILESS_MAIN(TestWardSync)
#include "tst_ward_sync.moc"

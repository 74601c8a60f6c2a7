// The dashboard as a process: SIGTERM and SIGINT end it the way its close
// button does, with exit code 0 and the history queue written.
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "db/migration_manager.h"
#include "support/child_process.h"
#include "support/hostile_rest_peer.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "utils/app_info.h"
#include "utils/json.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <algorithm>
#include <map>
#include <vector>
#include <memory>

namespace {

// Rows of readings per device, read through a connection of the test's own
// while the dashboard writes (the file is in WAL mode).
std::map<std::string, long long> stored_temperatures(const QString &db_path)
{
    std::map<std::string, long long> rows;
    if (!QFileInfo::exists(db_path))
        return rows;
    try {
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "SELECT mac_address, COUNT(*) FROM device_data WHERE data_type = ? GROUP BY mac_address");
        q.bind(1, "temp");
        while (q.executeStep())
            rows[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    } catch (const std::exception &) {
        // not created yet
    }
    return rows;
}

// The breathing-wave values of one device in the order they were stored.
std::vector<double> stored_waves(const QString &db_path, const std::string &mac)
{
    std::vector<double> values;
    try {
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "SELECT value FROM device_data WHERE mac_address = ? AND data_type = ? ORDER BY id");
        q.bind(1, mac);
        q.bind(2, "wave");
        while (q.executeStep())
            values.push_back(q.getColumn(0).getDouble());
    } catch (const std::exception &) {
    }
    return values;
}

long long alarm_events(const QString &db_path)
{
    try {
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "SELECT COUNT(*) FROM alarm_history");
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

long long total(const std::map<std::string, long long> &rows)
{
    long long n = 0;
    for (const auto &[mac, count] : rows)
        n += count;
    return n;
}

} // namespace

class TestTermination : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signal_ends_like_the_close_button_data();
    void signal_ends_like_the_close_button();
    void signal_during_a_hanging_token_check_data();
    void signal_during_a_hanging_token_check();

private:
    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<HostileRestPeer> m_peer;
};

void TestTermination::initTestCase()
{
    jsonutil::register_metatype();
    m_broker = std::make_unique<MosquittoFixture>();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    m_sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    options.devices = 3;
    options.mqtt_port = m_broker->port();
    options.rate_hz = 20; // batches of the writer hold several readings per device at any moment
    QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
    QVERIFY(m_sim->wait_mqtt_connected());
}

void TestTermination::signal_ends_like_the_close_button_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::addColumn<bool>("alarm_sounding");
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGINT") << SIGINT << false;
    // The sound output open: the audio library must not have taken the signals over.
    QTest::newRow("SIGTERM while an alarm sounds") << SIGTERM << true;
}

void TestTermination::signal_ends_like_the_close_button()
{
    QFETCH(int, signal_number);
    QFETCH(bool, alarm_sounding);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString xdg_config = dir.filePath(QStringLiteral("xdg-config"));
    const QString data_dir = dir.filePath(QStringLiteral("data"));
    const QString db_path = data_dir + QStringLiteral("/dashboard.db");
    {
        // Where the program's own store looks: Qt's configuration location under XDG_CONFIG_HOME.
        Settings settings(xdg_config + QLatin1Char('/') + app_info::get_organization() + QLatin1Char('/')
                          + app_info::get_app_name());
        settings.set("server_url", jsonutil::ss(m_sim->base_url()));
        const QString token = m_sim->login();
        QVERIFY(!token.isEmpty());
        settings.set_user_token(token, 3600);
    }

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg_config);
    env.insert(QStringLiteral("DASHBOARD_DATA_DIR"), data_dir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    program.setProcessChannelMode(QProcess::MergedChannels);
    end_with_this_process(program);
    program.start(QStringLiteral(DASHBOARD_BINARY_DIR "/src/NuveaDashBoard"), {});
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

    // Streaming and stored: every device has readings in the file.
    QVERIFY2(QTest::qWaitFor([&] { return stored_temperatures(db_path).size() == 3; }, 60000),
             program.readAll().constData());

    if (alarm_sounding) {
        const QString mac = m_sim->device_macs().value(0);
        QVERIFY(m_sim->set_scenario(mac, QStringLiteral("breathing_pause")));
        const auto restore = qScopeGuard([&] { m_sim->set_scenario(mac, QStringLiteral("normal")); });
        QVERIFY2(QTest::qWaitFor([&] { return alarm_events(db_path) > 0; }, 60000), "no alarm was raised");
    }

    // The broker hands every reading to this subscriber as to the dashboard.
    RawMqttClient watcher;
    QVERIFY(watcher.connect_to(m_broker->host(), m_broker->port()));
    QVERIFY(watcher.subscribe(QStringLiteral("nuvea/index/10000/#"), 1));
    QVERIFY(watcher.wait_for([](const auto &m) { return m.size() >= 30; }, 10000));

    // Signal right after the writer committed a batch, so the next one is still queued.
    const long long committed = total(stored_temperatures(db_path));
    QVERIFY(QTest::qWaitFor([&] { return total(stored_temperatures(db_path)) > committed; }, 10000));
    const quint64 at_commit = watcher.message_count();
    QVERIFY(QTest::qWaitFor([&] { return watcher.message_count() >= at_commit + 3 * 4; }, 10000));
    std::map<std::string, std::vector<double>> seen;
    for (const auto &m : watcher.messages()) {
        const Json reading = jsonutil::parse(m.payload);
        if (reading.is_object() && reading.contains("wave") && reading["wave"].is_number())
            seen[m.topic.section(QLatin1Char('/'), 3).toStdString()].push_back(reading["wave"].get<double>());
    }
    const long long before_signal = total(stored_temperatures(db_path));

    QElapsedTimer stopping;
    stopping.start();
    QCOMPARE(::kill(static_cast<pid_t>(program.processId()), signal_number), 0);
    QVERIFY2(program.waitForFinished(10000), "the dashboard ignored the signal");
    const qint64 took_ms = stopping.elapsed();
    const QByteArray output = program.readAll();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(took_ms < 3000, qPrintable(QStringLiteral("ended after %1 ms").arg(took_ms)));

    // What the run stored is in the file, whole: the first-use PIN tip was shown.
    {
        QFile config(xdg_config + QLatin1Char('/') + app_info::get_organization() + QLatin1Char('/')
                     + app_info::get_app_name() + QStringLiteral("/config.json"));
        QVERIFY(config.open(QIODevice::ReadOnly));
        const Json stored = jsonutil::parse(config.readAll());
        QVERIFY2(stored.is_object(), output.constData());
        QCOMPARE(stored.value("device_detail_password_show_tip", Json(true)), Json(false));
    }

    // What the watcher had before the signal reached the dashboard too, in
    // the same order: it stands in the file as one run, up to the batch that
    // was still queued. The last two readings of each device are slack for
    // the two subscribers' delivery order.
    QVERIFY2(total(stored_temperatures(db_path)) > before_signal, output.constData());
    QCOMPARE(seen.size(), std::size_t(3));
    for (const auto &[mac, waves] : seen) {
        QVERIFY(waves.size() > 6);
        const std::vector<double> stored = stored_waves(db_path, mac);
        const auto run_end = waves.end() - 2;
        QVERIFY2(std::search(stored.begin(), stored.end(), waves.begin(), run_end) != stored.end(),
                 qPrintable(QStringLiteral("%1: %2 readings seen before the signal are not all stored (%3 stored)")
                                .arg(QString::fromStdString(mac))
                                .arg(waves.size() - 2)
                                .arg(stored.size())));
    }
    QVERIFY2(output.contains("MQTT连接已断开"), output.constData());
}

void TestTermination::signal_during_a_hanging_token_check_data()
{
    QTest::addColumn<bool>("known_ward");
    // The ward watched in the main window while the station checks the token.
    QTest::newRow("known ward") << true;
    // The login window checking the token, nothing known to watch yet.
    QTest::newRow("first run") << false;
}

void TestTermination::signal_during_a_hanging_token_check()
{
    QFETCH(bool, known_ward);
    if (!m_peer) {
        m_peer = std::make_unique<HostileRestPeer>(static_cast<quint16>(m_sim->port()));
        QVERIFY(m_peer->start());
    }
    const QString check = QStringLiteral("/api/auth/branch-info");
    m_peer->clear_faults();
    m_peer->set_slow_ms(40000);
    m_peer->set_fault(check, HostileRestPeer::Fault::Slow);
    const auto clear = qScopeGuard([this] { m_peer->clear_faults(); });
    const int hits_before = m_peer->hits(check);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString xdg_config = dir.filePath(QStringLiteral("xdg-config"));
    const QString data_dir = dir.filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(data_dir));
    const QString token = m_sim->login();
    QVERIFY(!token.isEmpty());
    if (known_ward) {
        const QString db_path = data_dir + QStringLiteral("/dashboard.db");
        db::ensure_up_to_date(db_path, db::TARGET_VERSION);
        APIClient client(m_sim->base_url(), 10);
        client.set_access_token(token);
        const Json list = client.fetch_devices();
        QVERIFY(list.contains("devices"));
        DataManager store(db_path);
        store.save_known_devices(list["devices"]);
        store.stop();
    }
    {
        Settings settings(xdg_config + QLatin1Char('/') + app_info::get_organization() + QLatin1Char('/')
                          + app_info::get_app_name());
        settings.set("server_url", jsonutil::ss(m_peer->base_url()));
        settings.set("device_detail_password_show_tip", false);
        settings.set("mqtt_host", "127.0.0.1");
        settings.set("mqtt_port", m_broker->port());
        settings.set_user_token(token, 3 * 24 * 3600);
    }

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg_config);
    env.insert(QStringLiteral("DASHBOARD_DATA_DIR"), data_dir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    program.setProcessChannelMode(QProcess::MergedChannels);
    end_with_this_process(program);
    program.start(QStringLiteral(DASHBOARD_BINARY_DIR "/src/NuveaDashBoard"), {});
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

    // The token check has reached the server, which holds it.
    QVERIFY2(QTest::qWaitFor([&] { return m_peer->hits(check) > hits_before; }, 20000), program.readAll().constData());
    QTest::qWait(300); // well inside the held answer

    QElapsedTimer stopping;
    stopping.start();
    QCOMPARE(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    QVERIFY2(program.waitForFinished(10000), "the dashboard ignored the signal");
    const qint64 took_ms = stopping.elapsed();
    const QByteArray output = program.readAll();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(took_ms < 1000, qPrintable(QStringLiteral("ended after %1 ms\n").arg(took_ms) + QString::fromUtf8(output)));
}

QTEST_GUILESS_MAIN(TestTermination)
#include "tst_termination.moc"

// The signed-in station without a window: with a stored sign-in and a known
// ward, monitoring starts on the broker at once while the centre's server is
// slow, failing, unreachable or refusing, and only a refusal (401) asks for a
// new sign-in, with the ward still watched. A broker down at start does not
// hold the ward back: it is the broker condition until the broker is up.
#include "core/api_call.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/station.h"
#include "core/station_alarms.h"
#include "models/device_data.h"
#include "support/mosquitto_fixture.h"
#include "support/stored_sign_in.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

using namespace stored_sign_in;

Q_DECLARE_METATYPE(stored_sign_in::Row)

class TestStation final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void watches_before_the_server_answers_data();
    void watches_before_the_server_answers();
    void known_ward_needs_devices_and_an_unexpired_token();
    void first_run_waits_for_the_list_not_the_broker_data();
    void first_run_waits_for_the_list_not_the_broker();
    void cleanupTestCase();

private:
    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<HostileRestPeer> m_peer;
    EarlierRun m_run;
    QString m_fever_mac;
};

void TestStation::initTestCase()
{
    jsonutil::register_metatype();
    const QString failed = start_peers(m_broker, m_sim, m_peer, m_run);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QVERIFY2(!m_run.mqtt.contains("error"), m_run.mqtt.dump().c_str());
    m_fever_mac = m_sim->device_macs().value(0).toLower();
}

void TestStation::cleanupTestCase()
{
    // Calls still hanging on the slow peer end now, before the peers go.
    abort_api_requests();
    QTRY_COMPARE_WITH_TIMEOUT(api_calls_running(), 0, 5000);
    m_peer.reset();
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
}

void TestStation::watches_before_the_server_answers_data()
{
    QTest::addColumn<Row>("row");
    for (const Row &row : rows())
        QTest::newRow(row.name) << row;
}

void TestStation::watches_before_the_server_answers()
{
    QFETCH(Row, row);
    TempEnv env;
    const std::unique_ptr<Settings> settings = prepare(env, m_run, *m_sim, *m_peer, row);
    QVERIFY(Station::can_watch_at_once(*settings));
    const bool broker_down = row.what == Misbehaviour::BrokerDown;
    if (broker_down)
        m_broker->stop();
    // The next rows need the broker, whatever becomes of this one.
    const auto broker_back = qScopeGuard([this] {
        if (!m_broker->is_running())
            m_broker->start();
    });

    QElapsedTimer since_start;
    since_start.start();
    Station station(*settings);
    station.set_token_verified(false);
    QSignalSpy ready(&station, &Station::ward_ready);
    QSignalSpy refused(&station, &Station::sign_in_expired);
    station.start();

    // The known ward is on the broker within 2 s, whatever the server does.
    QVERIFY2(QTest::qWaitFor([&] { return ready.size() > 0; }, 2000),
             qPrintable(QStringLiteral("no ward after %1 ms").arg(since_start.elapsed())));
    QCOMPARE(station.device_hub()->device_count(), qsizetype(3));
    const StationAlarms *alarms = station.station_alarms();
    QElapsedTimer since_live = since_start;
    if (broker_down) {
        // Never reached counts as lost, after the grace a lost link gets;
        // heard at the broker condition's priority.
        QVERIFY(!station.is_mqtt_connected());
        const auto broker_alarm = [&] {
            const QList<StationAlarms::Alarm> shown = alarms->alarms();
            return std::any_of(shown.begin(), shown.end(), [](const StationAlarms::Alarm &alarm) {
                return alarm.condition == StationAlarms::Condition::MQTT_DOWN;
            });
        };
        const double grace = StationAlarms::delay_seconds(StationAlarms::Condition::MQTT_DOWN);
        QVERIFY2(QTest::qWaitFor(broker_alarm, static_cast<int>(grace * 1000) + 3000), "no broker alarm");
        QVERIFY(since_start.elapsed() >= static_cast<qint64>(grace * 1000) - 500);
        QCOMPARE(alarms->wanted_sound_priority(), std::optional<AlarmPriority>(AlarmPriority::MEDIUM));
        QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
        since_live.start();
    } else {
        QVERIFY(QTest::qWaitFor([&] { return station.is_mqtt_connected(); },
                                static_cast<int>(std::max<qint64>(0, 2000 - since_start.elapsed()))));
    }

    // Within the first 10 s live: readings stored, the fever raised and heard.
    const auto left = [&] { return std::max<qint64>(0, 10000 - since_live.elapsed()); };
    DeviceHub *hub = station.device_hub();
    const auto fever_raised = [&] {
        const DeviceData *record = hub->record(m_fever_mac);
        if (!record)
            return false;
        const std::vector<AlarmType> shown = record->shown_alarms();
        return std::find(shown.begin(), shown.end(), AlarmType::HIGH_TEMP) != shown.end();
    };
    QVERIFY2(QTest::qWaitFor(fever_raised, static_cast<int>(left())), "no fever alarm within 10 s");
    QVERIFY(hub->wanted_sound_priority().has_value());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     station.data_manager()->flush_pending_writes(200);
                     return stored_temperatures(paths::get_db_path()) > 0;
                 },
                 static_cast<int>(left())),
             "no reading stored within 10 s");

    if (broker_down) {
        // Back on the broker: the condition has ended and nothing else is wrong.
        QVERIFY(station.is_mqtt_connected());
        QVERIFY(!alarms->condition_active(StationAlarms::Condition::MQTT_DOWN));
        QVERIFY(!alarms->has_alarms());
        QCOMPARE(refused.size(), 0);
        QVERIFY(station.is_ward_ready());
    } else if (row.what == Misbehaviour::Unauthorized) {
        // The only verdict that ends the sign-in; the ward is still watched.
        QVERIFY(QTest::qWaitFor([&] { return refused.size() > 0; }, static_cast<int>(left())));
        QVERIFY(alarms->condition_active(StationAlarms::Condition::SIGN_IN_EXPIRED));
        const qint64 readings = stored_temperatures(paths::get_db_path());
        QVERIFY(QTest::qWaitFor(
            [&] {
                station.data_manager()->flush_pending_writes(200);
                return stored_temperatures(paths::get_db_path()) > readings;
            },
            5000));
    } else {
        QCOMPARE(refused.size(), 0);
        QVERIFY(!alarms->condition_active(StationAlarms::Condition::SIGN_IN_EXPIRED));
        QVERIFY(!settings->get_user_token().isEmpty());
        // A failing answer shows as the server's condition at once; one
        // that hangs, once it has waited its patience (10 s).
        const bool fails_at_once = row.what == Misbehaviour::ServerError || row.what == Misbehaviour::Redirect
                                   || row.what == Misbehaviour::Refused;
        const int wait = fails_at_once ? static_cast<int>(left()) : Station::TOKEN_CHECK_PATIENCE_MS + 2000;
        QVERIFY(QTest::qWaitFor([&] { return alarms->condition_active(StationAlarms::Condition::REST_UNREACHABLE); },
                                wait));
        QVERIFY(station.is_ward_ready());
    }
}

void TestStation::known_ward_needs_devices_and_an_unexpired_token()
{
    TempEnv env;
    const Row row{"stored", DEVICE_LIST, Misbehaviour::Slow};
    const std::unique_ptr<Settings> settings = prepare(env, m_run, *m_sim, *m_peer, row);
    QVERIFY(Station::can_watch_at_once(*settings));
    // A token about to run out is no sign-in to watch on.
    settings->set_user_token(m_run.token, 100);
    QVERIFY(!Station::can_watch_at_once(*settings));
    // Nothing known from an earlier run: nothing to watch before the server's list.
    settings->set_user_token(m_run.token, 3 * 24 * 3600);
    {
        DataManager store(paths::get_db_path());
        store.save_known_devices(Json::array());
        store.stop();
    }
    QVERIFY(!Station::can_watch_at_once(*settings));
}

void TestStation::first_run_waits_for_the_list_not_the_broker_data()
{
    QTest::addColumn<int>("list_delay_ms");
    QTest::newRow("list at once") << 0;
    // Later than the broker is waited for: the ward still opens with the list.
    QTest::newRow("list after 1.5 s") << Station::BROKER_WAIT_MS + 500;
}

void TestStation::first_run_waits_for_the_list_not_the_broker()
{
    QFETCH(int, list_delay_ms);
    TempEnv env;
    // Nothing known from an earlier run: the ward is what the server lists.
    const Row row{"first run", DEVICE_LIST, Misbehaviour::None};
    const std::unique_ptr<Settings> settings = prepare(env, m_run, *m_sim, *m_peer, row);
    {
        DataManager store(paths::get_db_path());
        store.save_known_devices(Json::array());
        store.stop();
    }
    if (list_delay_ms > 0) {
        m_peer->set_slow_ms(list_delay_ms);
        m_peer->set_fault(DEVICE_LIST, HostileRestPeer::Fault::Slow);
    }
    m_broker->stop();
    const auto broker_back = qScopeGuard([this] {
        if (!m_broker->is_running())
            m_broker->start();
    });

    Station station(*settings); // signed in with the password: the token is the server's
    QList<int> stages;
    connect(&station, &Station::startup_progress, this, [&](const QString &, int percent) { stages.append(percent); });
    QSignalSpy failed(&station, &Station::startup_failed);
    qsizetype devices_at_completion = -1;
    bool connected_at_completion = true;
    connect(&station, &Station::startup_completed, this, [&] {
        devices_at_completion = station.device_hub()->device_count();
        connected_at_completion = station.is_mqtt_connected();
    });
    QElapsedTimer since_start;
    since_start.start();
    station.start();

    QVERIFY2(QTest::qWaitFor([&] { return station.is_startup_done(); }, list_delay_ms + 2000),
             qPrintable(QStringLiteral("not started after %1 ms").arg(since_start.elapsed())));
    QVERIFY(since_start.elapsed() >= list_delay_ms);
    QCOMPARE(devices_at_completion, qsizetype(3));
    QVERIFY(!connected_at_completion);
    QVERIFY(station.is_ward_ready());
    QCOMPARE(stages, (QList<int>{10, 20, 40, 60, 80, 90, 100}));
    QCOMPARE(failed.size(), 0);
    // Counted as lost from the first connect; an alarm once its grace is over.
    QVERIFY(station.station_alarms()->condition_active(StationAlarms::Condition::MQTT_DOWN));
    QVERIFY(station.mqtt_client()->is_reconnect_timer_active());
}

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"

// The program's start-up with a stored sign-in, as a nurse meets it: the
// login window hands the known ward to the main window at once, the cards
// show live values and a fever is heard while the centre's server is slow,
// failing, unreachable or refusing; a refusal only puts up the banner that
// asks for a new sign-in. With the broker down the ward opens all the same,
// the banner tells of the broker, and the cards go live once it is up.
#include "core/api_call.h"
#include "core/device_hub.h"
#include "core/station.h"
#include "core/station_alarms.h"
#include "models/device_data.h"
#include "support/mosquitto_fixture.h"
#include "support/stored_sign_in.h"
#include "ui/app_controller.h"
#include "ui/login/login_window.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/station_alarm_banner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>

using namespace stored_sign_in;

Q_DECLARE_METATYPE(stored_sign_in::Row)

class TestStoredSignIn final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ward_opens_before_the_server_answers_data();
    void ward_opens_before_the_server_answers();
    void cleanupTestCase();

private:
    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<HostileRestPeer> m_peer;
    EarlierRun m_run;
    QString m_fever_mac;
};

void TestStoredSignIn::initTestCase()
{
    jsonutil::register_metatype();
    const QString failed = start_peers(m_broker, m_sim, m_peer, m_run);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    m_fever_mac = m_sim->device_macs().value(0).toLower();
}

void TestStoredSignIn::cleanupTestCase()
{
    abort_api_requests();
    QTRY_COMPARE_WITH_TIMEOUT(api_calls_running(), 0, 5000);
    m_peer.reset();
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
}

void TestStoredSignIn::ward_opens_before_the_server_answers_data()
{
    QTest::addColumn<Row>("row");
    for (const Row &row : rows())
        QTest::newRow(row.name) << row;
}

void TestStoredSignIn::ward_opens_before_the_server_answers()
{
    QFETCH(Row, row);
    TempEnv env;
    const std::unique_ptr<Settings> settings = prepare(env, m_run, *m_sim, *m_peer, row);
    const bool broker_down = row.what == Misbehaviour::BrokerDown;
    if (broker_down)
        m_broker->stop();
    const auto broker_back = qScopeGuard([this] {
        if (!m_broker->is_running())
            m_broker->start();
    });

    QElapsedTimer since_start;
    since_start.start();
    auto controller = std::make_unique<AppController>(*settings, false);
    controller->start();
    const auto window = [&] { return controller->main_window(); };

    // The main window with the ward's cards within 2 s of start-up.
    QVERIFY2(QTest::qWaitFor([&] { return window() && window()->isVisible(); }, 2000),
             qPrintable(QStringLiteral("no main window after %1 ms").arg(since_start.elapsed())));
    QCOMPARE(window()->device_hub()->device_count(), qsizetype(3));
    const auto failure_box = [] {
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::any_of(windows.begin(), windows.end(), [](QWidget *widget) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            return box && box->isVisible() && box->windowTitle() == QStringLiteral("初始化失败");
        });
    };
    QVERIFY(!failure_box());

    StationAlarmBanner *banner = window()->station_alarm_banner();
    const QString broker_line = StationAlarms::description(StationAlarms::Condition::MQTT_DOWN);
    QElapsedTimer since_live = since_start;
    if (broker_down) {
        // The broker never reached is its banner line, heard, once its grace is over.
        const int grace_ms =
            static_cast<int>(StationAlarms::delay_seconds(StationAlarms::Condition::MQTT_DOWN) * 1000);
        QVERIFY2(QTest::qWaitFor([&] { return banner->isVisible() && banner->text().contains(broker_line); },
                                 grace_ms + 3000),
                 qPrintable(banner->text()));
        QVERIFY(window()->is_alarm_sound_playing());
        QVERIFY(window()->isVisible());
        QVERIFY(!failure_box());
        QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
        since_live.start();
    }

    // Within the first 10 s live: values stored, the fever shown and heard.
    const auto left = [&] { return static_cast<int>(std::max<qint64>(0, 10000 - since_live.elapsed())); };
    DeviceHub *hub = window()->device_hub();
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const DeviceData *record = hub->record(m_fever_mac);
                     const std::vector<AlarmType> shown = record ? record->shown_alarms() : std::vector<AlarmType>{};
                     return std::find(shown.begin(), shown.end(), AlarmType::HIGH_TEMP) != shown.end();
                 },
                 left()),
             "no fever alarm within 10 s");
    if (broker_down) {
        // Live again: the broker line has gone, the fever is what is heard.
        QVERIFY(window()->is_mqtt_connected());
        QVERIFY(!window()->station_alarms()->condition_active(StationAlarms::Condition::MQTT_DOWN));
        QVERIFY2(!banner->text().contains(broker_line), qPrintable(banner->text()));
    }
    QVERIFY(QTest::qWaitFor([&] { return window()->is_alarm_sound_playing(); }, left()));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     window()->data_manager()->flush_pending_writes(200);
                     return stored_temperatures(paths::get_db_path()) > 0;
                 },
                 left()),
             "no reading stored within 10 s");

    if (row.what == Misbehaviour::Unauthorized) {
        QVERIFY(QTest::qWaitFor([&] { return banner->isVisible(); }, left() + 1000));
        QVERIFY2(banner->text().contains(QStringLiteral("登录已失效，请重新登录")), qPrintable(banner->text()));
        // Still watched: the stream goes on into the history.
        const qint64 readings = stored_temperatures(paths::get_db_path());
        QVERIFY(QTest::qWaitFor(
            [&] {
                window()->data_manager()->flush_pending_writes(200);
                return stored_temperatures(paths::get_db_path()) > readings;
            },
            5000));
        QVERIFY(window()->isVisible());
    } else {
        QVERIFY(!window()->station_alarms()->condition_active(StationAlarms::Condition::SIGN_IN_EXPIRED));
        QVERIFY(!banner->text().contains(QStringLiteral("Token无效")));
    }
    controller.reset();
}

QTEST_MAIN(TestStoredSignIn)
#include "tst_stored_sign_in.moc"

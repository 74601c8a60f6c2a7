// A hostile centre server: the ward keeps running, says what failed, keeps
// the devices it knows and recovers by itself.
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/device_list_loader.h"
#include "core/settings.h"
#include "db/migration_manager.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"
#include "utils/paths.h"

#include "support/fake_clock.h"
#include "support/gui_gap_limit.h"
#include "support/gui_pause_probe.h"
#include "support/hostile_rest_peer.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

using Fault = HostileRestPeer::Fault;

constexpr int API_TIMEOUT_S = 2;
constexpr qint64 MAX_GUI_GAP_MS = GUI_GAP_LIMIT_MS;

QString held_text(const GuiPauseProbe &probe)
{
    return QStringLiteral("GUI held %1 ms (%2 ms waiting for a CPU left out)").arg(probe.longest_ms()).arg(probe.waited_ms());
}

struct Ward
{
    std::unique_ptr<MainWindow> window;

    // The labels are found once: a search walks every card's widgets, and a
    // poll on the GUI thread would count as the dashboard's pause.
    explicit Ward(Settings &settings)
        : window(std::make_unique<MainWindow>(settings))
        , status_label(window->findChild<QLabel *>(QStringLiteral("device_list_status")))
        , placeholder_label(window->findChild<QLabel *>(QStringLiteral("device_placeholder")))
    {
    }
    ~Ward()
    {
        if (window && window->data_manager())
            window->data_manager()->stop();
    }
    qsizetype devices() const { return window->device_hub()->device_count(); }
    DeviceListLoader *loader() const { return window->device_list_loader(); }
    QLabel *list_status() const { return status_label; }
    QLabel *placeholder() const { return placeholder_label; }

private:
    QLabel *const status_label;
    QLabel *const placeholder_label;
};

} // namespace

Q_DECLARE_METATYPE(HostileRestPeer::Fault)

class TestRestFaults final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void hostile_device_list_data();
    void hostile_device_list();
    void failure_with_no_known_ward();
    void refused_token_is_not_retried();

private:
    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    QString m_token;
};

void TestRestFaults::initTestCase()
{
    jsonutil::register_metatype();
    m_broker = std::make_unique<MosquittoFixture>();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    m_sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    options.devices = 3;
    options.mqtt_port = m_broker->port();
    QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
    m_token = m_sim->login();
    QVERIFY(!m_token.isEmpty());
}

void TestRestFaults::cleanupTestCase()
{
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
}

void TestRestFaults::hostile_device_list_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("shown"); // part of the list's status text

    QTest::newRow("slow answer") << Fault::Slow << QStringLiteral("timed out");
    QTest::newRow("1 byte a second") << Fault::Trickle << QStringLiteral("timed out");
    QTest::newRow("500") << Fault::ServerError << QStringLiteral("服务器内部错误");
    QTest::newRow("302") << Fault::Redirect << QStringLiteral("invalid JSON");
    QTest::newRow("cut connection") << Fault::Cut << QStringLiteral("transfer closed");
    QTest::newRow("50 MB") << Fault::Huge << QStringLiteral("答复超过16 MB");
    QTest::newRow("junk") << Fault::Junk << QStringLiteral("invalid JSON");
    QTest::newRow("object instead of a list") << Fault::WrongShape << QStringLiteral("答复不是列表");
    QTest::newRow("10,000 devices") << Fault::ManyDevices << QStringLiteral("超过上限，仅显示前1000台");
}

void TestRestFaults::hostile_device_list()
{
    QFETCH(Fault, fault);
    QFETCH(QString, shown);
    const QString list_path = QStringLiteral("/api/devices/");

    FakeClock clock;
    TempEnv env;
    db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
    HostileRestPeer peer(static_cast<quint16>(m_sim->port()));
    QVERIFY(peer.start());
    peer.set_slow_ms(40000);

    Settings settings(env.config_dir());
    settings.set("server_url", jsonutil::ss(peer.base_url()));
    settings.set("api_timeout", API_TIMEOUT_S);
    settings.set("theme", "light");
    settings.set("device_detail_password_show_tip", false);
    settings.set_user_token(m_token, 259200);

    // A first start with a sound server: the ward as the server has it.
    {
        Ward first(settings);
        QTRY_COMPARE_WITH_TIMEOUT(first.devices(), 3, 10000);
        QVERIFY(!first.list_status()->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(first.window->data_manager()->get_known_devices().size(), 3u, 5000);
    }

    peer.set_fault(list_path, fault);
    QElapsedTimer settling;
    settling.start();
    Ward ward(settings);
    // From the window's construction on: building it is start-up work of its
    // own that runs before the loop does, whatever the server answers.
    GuiPauseProbe probe;
    QSignalSpy reachability(ward.window.get(), &MainWindow::rest_reachability_changed);
    // Settled: the list's status is shown once its devices are in.
    QTRY_VERIFY_WITH_TIMEOUT(reachability.count() >= 1 && ward.list_status()->isVisible(), LIST_SETTLE_LIMIT_MS);
    const qint64 settled_ms = settling.elapsed();
    // A list cut to a thousand cards is shown and sized in steps; what is
    // left is the first show of a window whose grid holds a thousand cards
    // (its layout pass and the show, ~0.2 s on a loaded machine). Every
    // other row keeps the station's limit.
    const qint64 limit = fault == Fault::ManyDevices ? 2 * MAX_GUI_GAP_MS : MAX_GUI_GAP_MS;
    QVERIFY2(probe.longest_ms() <= limit, qPrintable(held_text(probe)));
    QVERIFY2(ward.list_status()->text().contains(shown), qPrintable(ward.list_status()->text()));
    QVERIFY(ward.list_status()->isVisible());

    qInfo("settled in %lld ms, longest GUI pause until then: %lld ms", static_cast<long long>(settled_ms),
          static_cast<long long>(probe.longest_ms()));
    if (fault == Fault::ManyDevices) {
        // Reached, but cut to what a ward can show.
        QCOMPARE(reachability.at(0).at(0).toBool(), true);
        QCOMPARE(ward.devices(), 1000);
        QVERIFY(!ward.loader()->retry_pending());
        return;
    }

    QCOMPARE(reachability.at(0).at(0).toBool(), false);
    QCOMPARE(ward.devices(), 3); // the last known list, not an empty ward
    QVERIFY(!ward.placeholder()->isVisible());

    // A reload while the ward is on screen keeps it too.
    const int asked = peer.hits(list_path);
    ward.window->load_devices();
    QTRY_VERIFY_WITH_TIMEOUT(peer.hits(list_path) > asked && !ward.loader()->is_loading(), 20000);
    QCOMPARE(ward.devices(), 3);
    QVERIFY(ward.list_status()->isVisible());
    QVERIFY(ward.loader()->retry_pending());

    // The server mends; the retry 30 s on brings the list back.
    peer.clear_faults();
    reachability.clear();
    clock.advance(DeviceListLoader::RETRY_SECONDS - 1);
    QTest::qWait(DeviceListLoader::RETRY_TICK_MS + 200);
    QCOMPARE(reachability.count(), 0); // not due yet
    clock.advance(1);
    QTRY_COMPARE_WITH_TIMEOUT(reachability.count(), 1, 10000);
    QCOMPARE(reachability.at(0).at(0).toBool(), true);
    QVERIFY(!ward.loader()->has_failed());
    // The status follows once the list's cards are in, a few turns of the loop later.
    QTRY_VERIFY_WITH_TIMEOUT(!ward.list_status()->isVisible(), 10000);
    QCOMPARE(ward.devices(), 3);
    QVERIFY2(probe.longest_ms() <= MAX_GUI_GAP_MS, qPrintable(held_text(probe)));
}

void TestRestFaults::failure_with_no_known_ward()
{
    FakeClock clock;
    TempEnv env;
    db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
    HostileRestPeer peer(static_cast<quint16>(m_sim->port()));
    QVERIFY(peer.start());
    peer.set_fault(QStringLiteral("/api/devices/"), Fault::ServerError);
    Settings settings(env.config_dir());
    settings.set("server_url", jsonutil::ss(peer.base_url()));
    settings.set("api_timeout", API_TIMEOUT_S);
    settings.set("theme", "light");
    settings.set("device_detail_password_show_tip", false);
    settings.set_user_token(m_token, 259200);

    // Never loaded here before: nothing to show, but not "no devices" either.
    Ward ward(settings);
    QTRY_VERIFY_WITH_TIMEOUT(ward.list_status()->isVisible(), 10000);
    QCOMPARE(ward.devices(), 0);
    QVERIFY(ward.placeholder()->isVisible());
    QCOMPARE(ward.placeholder()->text(),
             QStringLiteral("设备列表获取失败\n\n服务器内部错误\n\n每30秒自动重试"));
    QCOMPARE(ward.list_status()->text(), QStringLiteral("获取设备列表失败: 服务器内部错误（30秒后重试）"));

    peer.clear_faults();
    clock.advance(DeviceListLoader::RETRY_SECONDS);
    QTRY_COMPARE_WITH_TIMEOUT(ward.devices(), 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!ward.list_status()->isVisible(), 5000);
    QVERIFY(!ward.placeholder()->isVisible());
    QCOMPARE(ward.placeholder()->text(), QStringLiteral("暂无设备\n\n点击右上角\"添加设备\"按钮添加第一个设备"));
}

void TestRestFaults::refused_token_is_not_retried()
{
    FakeClock clock;
    APIClient client(m_sim->base_url(), API_TIMEOUT_S);
    client.set_access_token(QStringLiteral("made-up-token"));
    DeviceListLoader loader(client);
    QSignalSpy expired(&loader, &DeviceListLoader::token_expired);
    QSignalSpy failed(&loader, &DeviceListLoader::devices_failed);
    QSignalSpy loaded(&loader, &DeviceListLoader::devices_loaded);
    loader.load();
    loader.load(); // asked again while the first runs: once more after it
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, 10000);
    QVERIFY(!loader.is_loading());
    QCOMPARE(expired.count(), 4); // branch information and list, twice
    QVERIFY(!loader.retry_pending());

    // A renewed token and a load bring the list; no retry is left behind.
    client.set_access_token(m_token);
    loader.load();
    QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
    QCOMPARE(loaded.at(0).at(0).value<Json>().size(), 3u);
    QVERIFY(!loader.has_failed());
    QVERIFY(!loader.retry_pending());
}

QTEST_MAIN(TestRestFaults)
#include "tst_rest_faults.moc"

// Technical alarms of the whole dashboard against a real broker and the
// centre simulator: a sensor taken off during a breathing pause, a battery
// falling into the red, a device whose stream stops, and the broker itself
// going away and coming back. Signed in through the login window, as the
// program does.
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "core/station_alarms.h"
#include "db/migration_manager.h"
#include "models/device_data.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/app_controller.h"
#include "ui/card/device_card.h"
#include "ui/main_window/alarm_handling_panel.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/login/login_window.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/station_alarm_banner.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

// The card must have a child label with this object name, since the result is dereferenced at
// once. ignore_on_card presses the same label.
QString notification(DeviceCard *card)
{
    return card->findChild<QLabel *>(QStringLiteral("notification_label"))->text();
}

} // namespace

// The cases share one broker, one simulator and one signed-in program, and Qt Test runs them in
// the order they are declared. Each case drives its own device: 0 loses the sensor, 1 the battery,
// 2 the stream, 3 gets the fever. Order matters: broker_lost_and_back expects silence at its start
// and reads the row that battery_falling_raises_once left behind.
class TestTechnicalAlarms final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sensor_taken_off_during_pause();
    void battery_falling_raises_once();
    void stream_stops_device_offline();
    void broker_lost_and_back();
    void cleanupTestCase();

private:
    // Null until the main window exists, which is why initTestCase tests it before use; the
    // helpers below dereference it directly.
    MainWindow *window() const { return m_controller->main_window(); }
    DeviceData *record(int i) const { return window()->device_hub()->record(m_macs.at(i)); }
    DeviceCard *card(int i) const { return window()->device_grid()->card(m_macs.at(i)); }
    // Stored rows of one alarm type for device i. With flush the pending writes are forced out
    // first, so an exact count can be trusted; without it only what the program has already
    // written by itself is seen.
    QList<AlarmRecord> events(int i, const QString &alarm_type, bool flush = true) const;
    // The alarm line pressed and "忽略" chosen: the nurse's handling of any alarm.
    void ignore_on_card(int i);

    // Declared in order of dependence: members are destroyed in reverse, so the controller would
    // go before the settings it was built from.
    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<AppController> m_controller;
    QStringList m_macs;
};

void TestTechnicalAlarms::initTestCase()
{
    jsonutil::register_metatype();
    m_env = std::make_unique<TempEnv>();
    m_broker = std::make_unique<MosquittoFixture>();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    m_sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    options.devices = 4;
    options.mqtt_port = m_broker->port();
    options.rate_hz = 2;
    options.status_interval_s = 1;
    QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
    QVERIFY(m_sim->wait_mqtt_connected());
    for (const QString &mac : m_sim->device_macs())
        m_macs.append(mac.toLower());
    QCOMPARE(m_macs.size(), 4);

    db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
    m_settings = std::make_unique<Settings>(m_env->config_dir());
    m_settings->set("server_url", jsonutil::ss(m_sim->base_url()));
    m_settings->set("theme", "light");
    m_settings->set("device_detail_password_show_tip", false);
    // A handled alarm that still holds is not heard again while the suite runs.
    m_settings->set("silence_technical_minutes", 30);

    m_controller = std::make_unique<AppController>(*m_settings, false);
    m_controller->start();
    QPointer<LoginWindow> login = m_controller->login_window();
    QVERIFY(login);
    login->findChild<QLineEdit *>(QStringLiteral("username_edit"))->setText(m_sim->account());
    login->findChild<QLineEdit *>(QStringLiteral("password_edit"))->setText(m_sim->password());
    login->findChild<QPushButton *>(QStringLiteral("login_button"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(window() && window()->is_mqtt_connected(), 15000);
    for (int i = 0; i < m_macs.size(); ++i)
        QTRY_VERIFY_WITH_TIMEOUT(record(i) && record(i)->status == DeviceStatus::ONLINE, 5000);
    QVERIFY(!window()->station_alarm_banner()->isVisible());
}

void TestTechnicalAlarms::cleanupTestCase()
{
    // The controller goes first, while the settings, simulator and broker still exist. The zero
    // wait then lets the event loop handle what its destruction posted.
    m_controller.reset();
    QTest::qWait(0);
    m_settings.reset();
    // Null when initTestCase stopped at an earlier check.
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
    m_env.reset();
}

QList<AlarmRecord> TestTechnicalAlarms::events(int i, const QString &alarm_type, bool flush) const
{
    if (flush)
        window()->data_manager()->flush_pending_writes();
    QList<AlarmRecord> out;
    for (const AlarmRecord &row : window()->data_manager()->get_alarm_history(m_macs.at(i), 24))
        if (row.alarm_type == alarm_type)
            out.append(row);
    return out;
}

void TestTechnicalAlarms::ignore_on_card(int i)
{
    QTest::mouseClick(card(i)->findChild<QLabel *>(QStringLiteral("notification_label")), Qt::LeftButton);
    AlarmHandlingPanel *panel = window()->alarm_pane()->panel();
    QVERIFY(panel->is_open());
    QVERIFY(!QApplication::activeModalWidget());
    panel->findChild<QPushButton *>(QStringLiteral("ignore_button"))->click();
    QVERIFY(!panel->is_open());
}

// The wave is being timed when the sensor comes off: the pause rule stops,
// and once the sensor has been off for 10 s "传感器未佩戴" is stored and heard
// on the medium pattern, on the ward's timer, and is handled like any alarm.
void TestTechnicalAlarms::sensor_taken_off_during_pause()
{
    std::optional<QElapsedTimer> since_off;
    QObject scope; // the watch ends with this function, however it returns
    connect(record(0), &DeviceData::data_updated, &scope,
                                            [&since_off](const QString &, const Json &message) {
                                                if (!since_off && message.contains("sleep")
                                                    && message["sleep"] == "unworn") {
                                                    since_off.emplace();
                                                    since_off->start();
                                                }
                                            });
    QVERIFY(m_sim->set_scenario(m_macs.at(0), QStringLiteral("pause_then_off")));
    QTRY_VERIFY_WITH_TIMEOUT(record(0)->is_breathing_pause_timing(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(since_off.has_value(), 10000);
    QVERIFY(!record(0)->is_breathing_pause_timing());
    const double limit_ms = DeviceData::NOT_WORN_ALARM_S * 1000 + 1000;
    QTRY_VERIFY_WITH_TIMEOUT(!events(0, QStringLiteral("sensor_unworn"), false).isEmpty()
                                 && window()->is_alarm_sound_playing(),
                             static_cast<int>(limit_ms) + 5000);
    qInfo("sensor off: stored and heard %lld ms after the reading", since_off->elapsed());
    // Not before the sensor was off for 10 s, and not long after.
    QVERIFY2(since_off->elapsed() >= DeviceData::NOT_WORN_ALARM_S * 1000 - 100,
             qPrintable(QString::number(since_off->elapsed())));
    QVERIFY2(since_off->elapsed() <= limit_ms, qPrintable(QString::number(since_off->elapsed())));
    QVERIFY(record(0)->current_alarms.contains(AlarmType::SENSOR_UNWORN));
    QCOMPARE(notification(card(0)), QStringLiteral("传感器未佩戴"));
    const AlarmRecord event = events(0, QStringLiteral("sensor_unworn")).first();
    QCOMPARE(event.message.value_or(QString()), QStringLiteral("传感器未佩戴"));
    QCOMPARE(event.metric_type.value_or(QString()), QStringLiteral("temp"));
    QVERIFY(window()->sound_player()->playing_file().endsWith(QStringLiteral("alarm_soft_medium.mp3")));
    QCOMPARE(window()->sound_player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::MEDIUM));

    ignore_on_card(0);
    QCOMPARE(events(0, QStringLiteral("sensor_unworn")).first().status.value_or(QString()), QStringLiteral("ignored"));
    QVERIFY(!window()->is_alarm_sound_playing());
    QVERIFY(record(0)->is_alarm_silenced(AlarmCategory::TECHNICAL));
    QVERIFY(notification(card(0)).startsWith(QStringLiteral("传感器未佩戴 已静音 ")));
    QTest::qWait(1500); // still off: nothing raised again
    QCOMPARE(events(0, QStringLiteral("sensor_unworn")).size(), 1);
    QVERIFY(m_sim->set_scenario(m_macs.at(0), QStringLiteral("normal")));
    // Worn again: a handled alarm that ends is over.
    QTRY_VERIFY_WITH_TIMEOUT(!record(0)->current_alarms.contains(AlarmType::SENSOR_UNWORN), 5000);
}

// A battery falling through 20 % raises "电量低" once, however far it falls.
void TestTechnicalAlarms::battery_falling_raises_once()
{
    QVERIFY(m_sim->set_scenario(m_macs.at(1), QStringLiteral("battery_falling")));
    QTRY_VERIFY_WITH_TIMEOUT(record(1)->battery_level <= 19, 15000);
    QVERIFY(record(1)->current_alarms.contains(AlarmType::BATTERY_LOW));
    QTRY_VERIFY_WITH_TIMEOUT(record(1)->battery_level <= 16, 15000);
    QCOMPARE(events(1, QStringLiteral("battery_low")).size(), 1);
    QCOMPARE(notification(card(1)), QStringLiteral("电量低"));
    QVERIFY(window()->is_alarm_sound_playing());
    QVERIFY(window()->sound_player()->playing_file().endsWith(QStringLiteral("alarm_soft_low.mp3")));
    ignore_on_card(1);
    QVERIFY(!window()->is_alarm_sound_playing());
    QTRY_VERIFY_WITH_TIMEOUT(record(1)->battery_level <= 13, 15000);
    QCOMPARE(events(1, QStringLiteral("battery_low")).size(), 1);
}

// A device that stops sending turns offline with "设备离线" within the
// time-out plus one status tick.
void TestTechnicalAlarms::stream_stops_device_offline()
{
    m_settings->set("offline_timeout_minutes", 0.1); // 6 s
    std::optional<double> raised_steady;
    QObject scope;
    // The time is taken inside the signal, so the polling interval of the wait below does not add
    // to the measured silence.
    connect(record(2), &DeviceData::alarm_triggered, &scope,
            [&raised_steady](const QString &, const QString &type, const QString &) {
                if (type == u"device_offline" && !raised_steady)
                    raised_steady = clock_source::steady();
            });
    QVERIFY(m_sim->set_scenario(m_macs.at(2), QStringLiteral("silent")));
    QTRY_VERIFY_WITH_TIMEOUT(raised_steady.has_value(), 20000);
    const double silent_for = *raised_steady - *record(2)->last_seen_steady;
    qInfo("offline: raised %.2f s after the last message (time-out 6 s)", silent_for);
    // Above 6 s, so never early; at most 6 + 1 + 0.3 = 7.3 s, which is the time-out, one status
    // tick and a little slack. 6.8 s passes, 7.4 s fails.
    QVERIFY2(silent_for > 6.0 && silent_for <= 6.0 + 1.0 + 0.3, qPrintable(QString::number(silent_for)));
    QCOMPARE(record(2)->status, DeviceStatus::OFFLINE);
    QCOMPARE(events(2, QStringLiteral("device_offline")).size(), 1);
    QCOMPARE(notification(card(2)), QStringLiteral("设备离线"));
    // The short time-out applies to the whole ward, so the devices that still send must not be
    // caught by it.
    for (int i : {0, 1, 3})
        QVERIFY(!record(i)->current_alarms.contains(AlarmType::DEVICE_OFFLINE));
    ignore_on_card(2);
    QVERIFY(!window()->is_alarm_sound_playing());

    // Talking again ends the alarm; the next silence is a new one.
    QVERIFY(m_sim->set_scenario(m_macs.at(2), QStringLiteral("normal")));
    QTRY_COMPARE_WITH_TIMEOUT(record(2)->status, DeviceStatus::ONLINE, 5000);
    QVERIFY(!record(2)->current_alarms.contains(AlarmType::DEVICE_OFFLINE));
    // The next case can keep the broker away for longer than 6 s; 3 minutes is well beyond its
    // waits of 12 s and 35 s.
    m_settings->set("offline_timeout_minutes", 3);
}

// The broker goes away: the banner and the medium sound within 11 s, the nurse
// can acknowledge; back again, the banner goes and the ward alarms as before.
void TestTechnicalAlarms::broker_lost_and_back()
{
    StationAlarms *station = window()->station_alarms();
    StationAlarmBanner *banner = window()->station_alarm_banner();
    QVERIFY(!window()->is_alarm_sound_playing());
    QSignalSpy wanted(station, &StationAlarms::sound_wanted);
    QElapsedTimer since_kill;
    qint64 lost_ms = -1;
    QObject scope;
    connect(window()->mqtt_client(), &MQTTClient::disconnected, &scope, [&] {
        if (lost_ms < 0)
            lost_ms = since_kill.elapsed();
    });
    m_broker->kill();
    since_kill.start();
    QVERIFY(wanted.wait(12000));
    qInfo("broker lost: banner and sound after %lld ms (the client saw the loss after %lld ms)", since_kill.elapsed(),
          lost_ms);
    QVERIFY2(since_kill.elapsed() <= 11000, qPrintable(QString::number(since_kill.elapsed())));
    QVERIFY(banner->isVisible());
    QVERIFY(banner->text().startsWith(QStringLiteral("监护中断：消息服务器未连接 ")));
    QVERIFY(banner->text().endsWith(QStringLiteral(" 起")));
    QVERIFY(window()->is_alarm_sound_playing());
    QVERIFY(window()->sound_player()->playing_file().endsWith(QStringLiteral("alarm_soft_medium.mp3")));

    auto *ack = banner->findChild<QPushButton *>(QStringLiteral("station_alarm_ack"));
    QVERIFY(ack->isVisible());
    ack->click();
    QVERIFY(!window()->is_alarm_sound_playing());
    QVERIFY(banner->isVisible()); // the cause holds: still shown
    QVERIFY(!ack->isVisible());

    QElapsedTimer since_back;
    QVERIFY(m_broker->restart());
    since_back.start();
    QTRY_VERIFY_WITH_TIMEOUT(!banner->isVisible(), 35000);
    qInfo("broker back: banner gone after %lld ms", since_back.elapsed());
    QVERIFY(since_back.elapsed() <= 35000);
    QVERIFY(window()->is_mqtt_connected());
    QVERIFY(!station->has_alarms());

    // Nothing was lost: a fever raised after the return is stored and heard.
    QVERIFY(m_sim->wait_mqtt_connected(15000));
    QVERIFY(m_sim->set_scenario(m_macs.at(3), QStringLiteral("fever")));
    QTRY_VERIFY_WITH_TIMEOUT(record(3)->current_alarms.contains(AlarmType::HIGH_TEMP), 15000);
    QCOMPARE(events(3, QStringLiteral("high_temp")).size(), 1);
    QVERIFY(window()->is_alarm_sound_playing());
    QVERIFY(window()->sound_player()->playing_file().endsWith(QStringLiteral("alarm_soft_medium.mp3")));
    // ...and what was handled before the outage stays handled.
    QCOMPARE(events(1, QStringLiteral("battery_low")).first().status.value_or(QString()), QStringLiteral("ignored"));
}

QTEST_MAIN(TestTechnicalAlarms)
#include "tst_technical_alarms.moc"

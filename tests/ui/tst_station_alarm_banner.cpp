// The station's technical alarms in the main window: the banner's lines and
// its acknowledge button, the sound of each priority and how it shares the one stream
// with a baby's alarm, and the device-list load reporting an unreachable
// centre server. Conditions are reported where the window learns of them.
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "core/station_alarms.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/mosquitto_fixture.h"
#include "support/temp_env.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/station_alarm_banner.h"
#include "ui/theme/theme_manager.h"
#include "utils/json.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

struct StationRig
{
    TempEnv env;
    Settings settings{env.config_dir()};
    std::unique_ptr<MainWindow> window;

    explicit StationRig(const QString &theme = QStringLiteral("light"))
    {
        settings.set("theme", jsonutil::ss(theme));
        settings.set("device_detail_password_show_tip", false);
        window = std::make_unique<MainWindow>(settings);
        // The start-up probe of the output runs first: it would end a
        // condition a test reports before it.
        QTest::qWait(20);
    }
    ~StationRig()
    {
        if (window && window->data_manager())
            window->data_manager()->stop();
    }

    StationAlarms &alarms() const { return *window->station_alarms(); }
    StationAlarmBanner &banner() const { return *window->station_alarm_banner(); }
    QPushButton *ack() const { return banner().findChild<QPushButton *>(QStringLiteral("station_alarm_ack")); }
    QString playing() const
    {
        const QString file = window->sound_player()->playing_file();
        return file.mid(file.lastIndexOf(u'/') + 1);
    }
    void fever(const QString &mac)
    {
        for (int i = 0; i < 3; ++i)
            window->on_device_data_received(mac, Json{{"temp", 38.6}});
    }
};

} // namespace

class TestStationAlarmBanner final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    // Shown while an alarm is, in the theme's warning colour, heard on the
    // pattern of its priority in the chosen family; "确认" ends the sound and
    // leaves the line; the cause ending hides it.
    void banner_and_acknowledge_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<int>("condition");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("heard");
        using C = StationAlarms::Condition;
        QTest::newRow("history, light") << "light" << int(C::HISTORY_WRITE_FAILING) << "soft"
                                        << "历史数据无法保存：数据库写入失败 " << "alarm_soft_low.mp3";
        QTest::newRow("history, dark, strong") << "dark" << int(C::HISTORY_WRITE_FAILING) << "strong"
                                               << "历史数据无法保存：数据库写入失败 " << "alarm_strong_low.mp3";
        QTest::newRow("broker down") << "light" << int(C::MQTT_DOWN) << "soft" << "监护中断：消息服务器未连接 "
                                     << "alarm_soft_medium.mp3";
        QTest::newRow("sound unavailable, dark") << "dark" << int(C::SOUND_UNAVAILABLE) << "strong"
                                                 << "报警声音不可用：请检查音箱或声卡 " << "alarm_strong_medium.mp3";
    }

    void banner_and_acknowledge()
    {
        QFETCH(QString, theme);
        QFETCH(int, condition);
        QFETCH(QString, family);
        QFETCH(QString, text);
        QFETCH(QString, heard);
        FakeClock clock;
        StationRig s(theme);
        s.settings.set("alarm_type", jsonutil::ss(family));
        QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
        QVERIFY(!s.banner().isVisible());
        QVERIFY(s.banner().styleSheet().contains(
            s.window->theme_manager()->get_current_colors().value(QStringLiteral("warning"))));

        const auto c = static_cast<StationAlarms::Condition>(condition);
        s.alarms().set_condition(c, true);
        clock.advance(StationAlarms::delay_seconds(c));
        s.alarms().check();
        QVERIFY(s.banner().isVisible());
        QVERIFY2(s.banner().text().startsWith(text), qPrintable(s.banner().text()));
        QVERIFY(s.ack()->isVisible());
        QCOMPARE(s.playing(), heard);
        QCOMPARE(s.window->sound_player()->playing_priority(), std::optional<AlarmPriority>(priority_of(c)));

        s.ack()->click();
        QVERIFY(!s.window->is_alarm_sound_playing());
        QVERIFY(s.banner().isVisible());
        QVERIFY(!s.ack()->isVisible());

        s.alarms().set_condition(c, false);
        QVERIFY(!s.banner().isVisible());
    }

    // Another connection holds the write lock: once the writer has been
    // failing for 30 s the banner says so; stored again, it goes.
    void history_writes_failing()
    {
        FakeClock clock;
        StationRig s;
        const QString mac = mac_of(1);
        s.window->add_device_to_ui(device_info(mac, "101"));
        DataManager &store = *s.window->data_manager();
        auto holder = std::make_unique<SQLite::Database>(store.db_path().toStdString(), SQLite::OPEN_READWRITE);
        holder->exec("BEGIN IMMEDIATE");
        QSignalSpy state(&store, &DataManager::write_state_changed);
        s.window->on_device_data_received(mac, Json{{"temp", 36.6}});
        QTRY_VERIFY_WITH_TIMEOUT(!state.isEmpty(), 15000);
        QCOMPARE(state.first().at(0).toBool(), false);
        QVERIFY(s.alarms().condition_active(StationAlarms::Condition::HISTORY_WRITE_FAILING));
        clock.advance(29);
        s.alarms().check();
        QVERIFY(!s.alarms().has_alarms());
        clock.advance(1);
        s.alarms().check();
        QVERIFY(s.banner().text().startsWith(QStringLiteral("历史数据无法保存：数据库写入失败 ")));

        holder->exec("ROLLBACK");
        holder.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!s.alarms().has_alarms(), 15000);
        QVERIFY(!s.banner().isVisibleTo(s.window.get()));
    }

    // The most urgent alarm of ward and station is heard: a baby's breathing
    // pause (high) takes the stream from the station's medium sound, which
    // comes back once the pause is handled; the mute is for the babies'
    // alarms only.
    void most_urgent_alarm_takes_the_stream()
    {
        FakeClock clock;
        StationRig s;
        const QString mac = mac_of(1);
        s.window->add_device_to_ui(device_info(mac, "101"));
        s.alarms().set_sound_available(false);
        QCOMPARE(s.playing(), QStringLiteral("alarm_soft_medium.mp3"));

        s.window->on_device_data_received(mac, Json{{"temp", 36.6}, {"wave", 0.0}});
        DeviceHub *hub = s.window->device_hub();
        QVERIFY(hub->next_deadline());
        clock.advance(*hub->next_deadline() - clock.steady());
        hub->run_deadlines();
        QVERIFY(hub->record(mac)->current_alarms.contains(AlarmType::BREATHING_WEAK));
        QCOMPARE(s.playing(), QStringLiteral("alarm_soft.mp3"));
        QCOMPARE(s.window->sound_player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::HIGH));
        QCOMPARE(hub->ignore_all_alarms(), 1);
        QCOMPARE(s.playing(), QStringLiteral("alarm_soft_medium.mp3"));

        hub->set_sound_mute(15);
        QCOMPARE(s.playing(), QStringLiteral("alarm_soft_medium.mp3"));
        s.alarms().acknowledge();
        QVERIFY(!s.window->is_alarm_sound_playing());
    }

    // A device technical alarm sounds, on the pattern of its priority, when
    // the setting lets it; with the setting off it is shown only.
    void device_technical_alarm_sound_data()
    {
        QTest::addColumn<bool>("setting");
        QTest::addColumn<QString>("heard");
        QTest::newRow("on") << true << "alarm_soft_low.mp3";
        QTest::newRow("off") << false << "";
    }

    void device_technical_alarm_sound()
    {
        QFETCH(bool, setting);
        QFETCH(QString, heard);
        FakeClock clock;
        StationRig s;
        s.settings.set("technical_alarm_sound", setting);
        const QString mac = mac_of(1);
        s.window->add_device_to_ui(device_info(mac, "101"));
        s.window->on_device_status_received(mac, Json{{"event", "battery"}, {"value", 19}});
        QCOMPARE(s.window->device_hub()->record(mac)->alarm_message, QStringLiteral("电量低"));
        QCOMPARE(s.playing(), heard);
    }

    // A device-list load the server does not answer shows the banner line,
    // without sound.
    void unreachable_server_on_device_list()
    {
        const quint16 port = loopback::free_port(); // nothing listens there: refused at once
        QVERIFY(port != 0);
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("theme", "light");
        // The first-run tip is a modal box: opened inside the wait below, it would hold the test.
        settings.set("device_detail_password_show_tip", false);
        settings.set("server_url", jsonutil::ss(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        MainWindow window(settings);
        QVERIFY(!window.station_alarm_banner()->isVisibleTo(&window));
        window.load_devices(); // answered off the GUI thread
        QTRY_VERIFY(window.station_alarms()->condition_active(StationAlarms::Condition::REST_UNREACHABLE));
        QVERIFY(window.station_alarm_banner()->isVisibleTo(&window));
        const QString text = window.station_alarm_banner()->text();
        QVERIFY2(text.startsWith(QStringLiteral("中心服务器无法连接 ")), qPrintable(text));
        QVERIFY(!window.station_alarms()->wants_sound());
        QVERIFY(!window.is_alarm_sound_playing());
        QVERIFY(!window.station_alarm_banner()->findChild<QPushButton *>(QStringLiteral("station_alarm_ack"))->isVisibleTo(&window));
        window.data_manager()->stop();
    }
};

QTEST_MAIN(TestStationAlarmBanner)
#include "tst_station_alarm_banner.moc"

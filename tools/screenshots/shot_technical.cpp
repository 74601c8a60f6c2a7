// Technical alarms: the station's banner (broker link lost, centre server
// unreachable) over a small ward, and the three device technical alarms on
// their cards. No server or broker: readings and status messages enter where
// the broker client hands them over; the station's conditions are reported
// the way the window reports them.
#include "shot_registry.h"

#include "core/device_hub.h"
#include "core/settings.h"
#include "core/station_alarms.h"
#include "models/device_data.h"
#include "ui/main_window/main_window.h"
#include "utils/clock.h"
#include "utils/json.h"

#include <QDateTime>
#include <QLabel>

namespace {

const char *const NAMES[] = {"王小明", "李朵朵", "张一一", "Emma", "陈安安", "刘星辰", "赵可可", "孙乐乐"};

QString mac_of(int i)
{
    return QStringLiteral("a4:c1:38:00:02:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
}

MainWindow *make_ward(ShotContext &context, int devices)
{
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    context.settings.set("device_detail_password_show_tip", false);
    context.settings.set("grid_rows", 3);
    context.settings.set("grid_cols", 4);
    auto *window = new MainWindow(context.settings);
    window->showNormal();
    window->resize(1280, 800);
    window->findChild<QLabel *>(QStringLiteral("branch_name_label"))->setText(QStringLiteral("示范月子中心 - 一号分店"));
    window->on_mqtt_connected();
    for (int i = 0; i < devices; ++i) {
        const QString mac = mac_of(i);
        window->add_device_to_ui(Json{{"id", i + 1},
                                      {"mac_address", jsonutil::ss(mac)},
                                      {"baby_name", NAMES[i % 8]},
                                      {"room_number", std::to_string(8201 + i)}});
        window->on_device_status_received(
            mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 86 - i * 3}, {"rssi", -52 - i}});
        window->on_device_data_received(
            mac, Json{{"pos", "POS_FLAT"}, {"temp", 36.5}, {"rr", 34 + i}, {"wave", 0.55}, {"sleep", "sleep"}});
    }
    return window;
}

// Real time again once the picture's conditions are set; the window's
// timers must not run on a frozen clock.
struct FrozenAt
{
    explicit FrozenAt(const QTime &local) { clock_source::set_fake_time(QDateTime(QDate::currentDate(), local).toSecsSinceEpoch()); }
    ~FrozenAt() { clock_source::use_real_time(); }
    Q_DISABLE_COPY_MOVE(FrozenAt)
};

} // namespace

// The broker has been gone since 02:14 and the server did not answer the
// last device-list load: two lines, the acknowledge button.
REGISTER_SHOT_WITH_SETTLE(technical_banner, 900, [](ShotContext &context) -> QWidget * {
    MainWindow *window = make_ward(context, 8);
    {
        FrozenAt frozen(QTime(2, 14, 20));
        window->on_mqtt_disconnected();
        // The window only shows the link; the station's conditions hear it from the station.
        window->station_alarms()->set_mqtt_connected(false);
        clock_source::advance(11);
        window->station_alarms()->check();
        window->station_alarms()->set_rest_reachable(false);
    }
    window->update_device_grid_layout();
    window->update_status();
    return window;
})

// The server refused the stored sign-in at 07:05: the ward is still
// watched, the banner asks for a new sign-in.
REGISTER_SHOT_WITH_SETTLE(sign_in_refused_banner, 900, [](ShotContext &context) -> QWidget * {
    MainWindow *window = make_ward(context, 8);
    {
        FrozenAt frozen(QTime(7, 5, 0));
        window->on_token_expired();
    }
    window->update_device_grid_layout();
    window->update_status();
    return window;
})

// Each device technical alarm on its card: offline after the time-out, the
// sensor taken off during a breathing pause, a battery at 18 %.
REGISTER_SHOT_WITH_SETTLE(technical_device_alarms, 900, [](ShotContext &context) -> QWidget * {
    MainWindow *window = make_ward(context, 8);
    DeviceHub *hub = window->device_hub();
    {
        FrozenAt frozen(QTime(2, 30, 0));
        // Sensor taken off mid-pause: a flat wave is being timed, then cold and "unworn".
        window->on_device_data_received(mac_of(1), Json{{"temp", 36.4}, {"wave", 0.02}, {"sleep", "sleep"}});
        clock_source::advance(5);
        window->on_device_data_received(mac_of(1), Json{{"temp", 30.6}, {"wave", 0.01}, {"sleep", "unworn"}});
        // Battery in the red.
        window->on_device_status_received(
            mac_of(4), Json{{"event", "device_status"}, {"connected", true}, {"battery", 18}, {"rssi", -60}});
        // Every other device keeps talking; the one in 8207 falls silent.
        clock_source::advance(3 * 60 + 1);
        for (int i = 0; i < 8; ++i) {
            if (i != 6)
                window->on_device_data_received(mac_of(i), Json{{"temp", i == 1 ? 30.5 : 36.5}, {"wave", 0.55}});
        }
        hub->check_device_offline_timeout();
    }
    window->update_device_grid_layout();
    window->update_status();
    return window;
})

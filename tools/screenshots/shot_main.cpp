// The main window: a full grid of 54 cards with live values and a few alarms,
// and the empty dashboard with its placeholder. No server or broker: devices
// and readings enter where the device list and the broker client hand them over.
#include "utils/clock.h"
#include "shot_registry.h"

#include "core/settings.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"

#include <QLabel>

#include <algorithm>
#include <initializer_list>

namespace {

const char *const NAMES[] = {"王小明", "李朵朵", "张一一", "Emma", "陈安安", "刘星辰", "赵可可", "孙乐乐", "周甜甜"};

MainWindow *make_window(ShotContext &context)
{
    // Never the real sound device from a picture run.
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    context.settings.set("device_detail_password_show_tip", false);
    auto *window = new MainWindow(context.settings);
    window->showNormal();
    window->resize(1920, 1080);
    window->header_bar()->set_branch_name(QStringLiteral("示范月子中心 - 一号分店"));
    window->on_mqtt_connected();
    return window;
}

} // namespace

REGISTER_SHOT_WITH_SETTLE(main_window, 900, [](ShotContext &context) -> QWidget * {
    MainWindow *window = make_window(context);
    for (int i = 0; i < 54; ++i) {
        const QString mac = QStringLiteral("a4:c1:38:00:00:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
        Json info = {{"id", i + 1},
                     {"mac_address", jsonutil::ss(mac)},
                     {"baby_name", NAMES[i % 9]},
                     {"room_number", std::to_string(8101 + i)},
                     {"is_special_care", i % 7 == 0}};
        window->add_device_to_ui(info);
        if (i % 17 == 16)
            continue; // never seen: offline look
        window->on_device_status_received(
            mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 95 - i}, {"rssi", -45 - i % 40}});
        const bool fever = i == 7 || i == 30;
        const bool pause = i == 2;
        Json reading = {{"pos", i == 19 ? "POS_LIEDOWN" : "POS_FLAT"},
                        {"temp", fever ? 38.8 : 36.4 + (i % 6) * 0.1},
                        {"rr", pause ? 0 : 30 + i % 15},
                        {"wave", pause ? 0.02 : 0.4 + (i % 5) * 0.15},
                        {"sleep", i % 4 == 0 ? "wake" : "sleep"}};
        for (int n = 0; n < (fever ? 3 : 1); ++n)
            window->on_device_data_received(mac, reading);
    }
    window->update_device_grid_layout();
    window->update_status();
    return window;
})

REGISTER_SHOT_WITH_SETTLE(main_window_empty, 600, [](ShotContext &context) -> QWidget * {
    MainWindow *window = make_window(context);
    window->update_device_grid_layout();
    window->update_status();
    return window;
})

namespace {

// A nurses' station screen of 1280 x 800 with 60 devices, fevers at the given places.
MainWindow *make_small_ward(ShotContext &context, std::initializer_list<int> fevers)
{
    MainWindow *window = make_window(context);
    window->resize(1280, 800);
    for (int i = 0; i < 60; ++i) {
        const QString mac = QStringLiteral("a4:c1:38:00:01:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
        window->add_device_to_ui(Json{{"id", i + 1},
                                      {"mac_address", jsonutil::ss(mac)},
                                      {"baby_name", NAMES[i % 9]},
                                      {"room_number", std::to_string(8101 + i)}});
        window->on_device_status_received(mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 90}});
        const bool fever = std::find(fevers.begin(), fevers.end(), i) != fevers.end();
        for (int n = 0; n < (fever ? 3 : 1); ++n)
            window->on_device_data_received(
                mac, Json{{"pos", "POS_FLAT"}, {"temp", fever ? 39.0 : 36.5}, {"rr", 32}, {"wave", 0.5}});
    }
    window->update_device_grid_layout();
    window->update_status();
    return window;
}

} // namespace

// Blocked and muted: the banner says so and a fevered card tells its condition.
REGISTER_SHOT_WITH_SETTLE(main_window_blocked, 900, [](ShotContext &context) -> QWidget * {
    // Both bounded: they end by themselves, a quarter of an hour from now.
    context.settings.set("alarm_blocked_until", clock_source::now() + 15 * 60);
    context.settings.set("sound_muted_until", clock_source::now() + 15 * 60);
    return make_small_ward(context, {3, 12});
})

// Alarming cards below the fold: named in the header and pinned above the grid.
REGISTER_SHOT_WITH_SETTLE(main_window_unseen_alarm, 900, [](ShotContext &context) -> QWidget * {
    return make_small_ward(context, {50, 58});
})

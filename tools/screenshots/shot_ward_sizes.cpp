// The ward at the screen sizes a station has: 1920 x 1080, 1280 x 800 and
// 1024 x 768, 54 babies with the demo's names (long ones cut with "…"),
// values, fevers, a timed breathing pause, a fever a nurse has silenced, a
// device whose link was lost, and two alarms below the fold (a breathing
// pause and a fever) pinned above the grid. The alarm dock is the empty column at the
// right.
#include "shot_registry.h"

#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "utils/clock.h"
#include "utils/json.h"

#include <QLabel>

namespace {

const char *const NAMES[] = {"王小明", "李朵朵", "张一一", "Emma", "陈安安", "欧阳一二三四五六七", "赵可可",
                             "Alexandra Johnson", "周甜甜"};

MainWindow *make_ward(ShotContext &context, QSize size)
{
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    context.settings.set("device_detail_password_show_tip", false);
    auto *window = new MainWindow(context.settings);
    window->showNormal();
    window->resize(size);
    window->header_bar()->set_branch_name(QStringLiteral("示范月子中心 - 一号分店"));
    window->on_mqtt_connected();
    // Frozen while the readings go in, so that a breathing pause can last
    // past its threshold; real time again before the window runs.
    clock_source::set_fake_time(clock_source::now());
    for (int i = 0; i < 54; ++i) {
        const QString mac = QStringLiteral("a4:c1:38:00:02:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
        window->add_device_to_ui(Json{{"id", i + 1},
                                      {"mac_address", jsonutil::ss(mac)},
                                      {"baby_name", NAMES[i % 9]},
                                      {"room_number", std::to_string(8101 + i)},
                                      {"is_special_care", i % 7 == 0}});
        if (i == 16)
            continue; // never seen: offline
        window->on_device_status_received(
            mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 95 - i}, {"rssi", -45 - i % 40}});
        const bool fever = i == 1 || i == 4 || i == 12 || i == 51;
        const bool pause = i == 2;
        const Json reading = {{"pos", i == 19 ? "POS_HANDSTAND" : "POS_FLAT"},
                              {"temp", fever ? 39.1 : 36.4 + (i % 6) * 0.1},
                              {"rr", i == 9 ? 120 : 30 + i % 15},
                              {"wave", pause ? 0.02 : 0.4 + (i % 5) * 0.15},
                              {"sleep", i % 4 == 0 ? "wake" : "sleep"}};
        for (int n = 0; n < (fever ? 3 : 1); ++n)
            window->on_device_data_received(mac, reading);
    }
    // Below the fold: a breathing pause past its threshold.
    const QString paused = QStringLiteral("a4:c1:38:00:02:30");
    window->on_device_data_received(paused, Json{{"wave", 0.0}});
    clock_source::advance(20);
    if (DeviceData *record = window->device_hub()->record(paused))
        record->run_deadlines(clock_source::steady());
    clock_source::use_real_time();
    // A fever a nurse has silenced: the value stays red, the line counts down.
    const QString silenced = QStringLiteral("a4:c1:38:00:02:0d");
    if (DeviceData *record = window->device_hub()->record(silenced)) {
        record->silence_alarm_by_type(AlarmCategory::TEMPERATURE);
        window->device_grid()->refresh_card_now(silenced);
    }
    window->update_device_grid_layout();
    window->update_status();
    return window;
}

} // namespace

REGISTER_SHOT_WITH_SETTLE(ward_1920x1080, 900,
                          [](ShotContext &context) -> QWidget * { return make_ward(context, QSize(1920, 1080)); })
REGISTER_SHOT_WITH_SETTLE(ward_1280x800, 900,
                          [](ShotContext &context) -> QWidget * { return make_ward(context, QSize(1280, 800)); })
REGISTER_SHOT_WITH_SETTLE(ward_1024x768, 900,
                          [](ShotContext &context) -> QWidget * { return make_ward(context, QSize(1024, 768)); })

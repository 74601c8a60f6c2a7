// The ward with its alarm pane at the station's screen sizes: alarms of every
// priority (breathing pauses, fevers, a posture, a sensor off, low batteries),
// one paused by a nurse, one ended and waiting to be acknowledged, one being
// handled in the docked panel and one that arrived while it was open.
#include "shot_registry.h"

#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace {

const char *const NAMES[] = {"王小明", "李朵朵", "张一一", "Emma", "陈安安", "欧阳一二三四五六七", "赵可可",
                             "Alexandra Johnson", "周甜甜"};

QString mac_at(int i)
{
    return QStringLiteral("a4:c1:38:00:03:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
}

void fever(MainWindow &window, int i)
{
    for (int n = 0; n < 3; ++n)
        window.on_device_data_received(mac_at(i), Json{{"temp", 38.9}});
}

void raise(MainWindow &window, int i, AlarmType type)
{
    if (DeviceData *record = window.device_hub()->record(mac_at(i)))
        record->trigger_alarm(type, alarm_message_of(type));
}

MainWindow *make_ward_with_pane(ShotContext &context, QSize size)
{
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    context.settings.set("device_detail_password_show_tip", false);
    auto *window = new MainWindow(context.settings);
    window->showNormal();
    window->resize(size);
    window->header_bar()->set_branch_name(QStringLiteral("示范月子中心 - 一号分店"));
    window->on_mqtt_connected();
    for (int i = 0; i < 54; ++i) {
        const QString mac = mac_at(i);
        window->add_device_to_ui(Json{{"id", i + 1},
                                      {"mac_address", jsonutil::ss(mac)},
                                      {"baby_name", NAMES[i % 9]},
                                      {"room_number", std::to_string(8101 + i)}});
        window->on_device_status_received(
            mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 95 - i}, {"rssi", -45 - i % 40}});
        window->on_device_data_received(mac, Json{{"pos", "POS_FLAT"},
                                                  {"temp", 36.4 + (i % 6) * 0.1},
                                                  {"rr", 30 + i % 15},
                                                  {"wave", 0.4 + (i % 5) * 0.15},
                                                  {"sleep", "sleep"}});
    }
    // Oldest first within a priority: time passes between the arrivals. The
    // clock stays frozen for the picture (the countdowns hold still) and runs
    // again once the window is gone.
    const auto later = [] { clock_source::advance(23); }; // well inside the offline time-out
    clock_source::set_fake_time(clock_source::now());
    QObject::connect(window, &QObject::destroyed, [] { clock_source::use_real_time(); });
    fever(*window, 4);
    later();
    raise(*window, 30, AlarmType::BATTERY_LOW);
    later();
    raise(*window, 12, AlarmType::POSTURE_ABNORMAL);
    later();
    raise(*window, 21, AlarmType::SENSOR_UNWORN);
    if (DeviceData *record = window->device_hub()->record(mac_at(21)))
        record->clear_alarm(AlarmType::SENSOR_UNWORN); // ended, to be acknowledged
    later();
    raise(*window, 7, AlarmType::BREATHING_WEAK);
    later();
    fever(*window, 40);
    // A nurse paused the posture alarm and is handling the first fever now.
    window->device_hub()->handle_alarm(mac_at(12), AlarmCategory::POSTURE, DeviceHub::AlarmChoice::CLOSED,
                                       QString());
    window->on_alarm_action_requested(mac_at(4), AlarmCategory::TEMPERATURE);
    // ...when another baby stops breathing.
    later();
    raise(*window, 33, AlarmType::BREATHING_WEAK);
    window->update_device_grid_layout();
    window->update_status();
    window->alarm_pane()->refresh();
    return window;
}

} // namespace

REGISTER_SHOT_WITH_SETTLE(alarm_pane_1920x1080, 900, [](ShotContext &context) -> QWidget * {
    return make_ward_with_pane(context, QSize(1920, 1080));
})
REGISTER_SHOT_WITH_SETTLE(alarm_pane_1280x800, 900, [](ShotContext &context) -> QWidget * {
    return make_ward_with_pane(context, QSize(1280, 800));
})
REGISTER_SHOT_WITH_SETTLE(alarm_pane_1024x768, 900, [](ShotContext &context) -> QWidget * {
    return make_ward_with_pane(context, QSize(1024, 768));
})

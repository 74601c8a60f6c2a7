// A breathing pause nobody answered for 40 s: the red strip across the band
// above the grid names room and baby, the cards stay where they were.
#include "shot_registry.h"

#include "core/alarm_escalation.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace {

const char *const NAMES[] = {"王小明", "李朵朵", "张一一", "Emma", "陈安安", "刘星辰", "赵可可", "孙乐乐", "周甜甜"};

// The ward of 54 babies on a frozen clock; the baby at `pausing` (or none,
// -1) sends a flat breathing wave.
MainWindow *ward_window(ShotContext &context, int pausing)
{
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    context.settings.set("device_detail_password_show_tip", false);
    auto *window = new MainWindow(context.settings);
    window->showNormal();
    window->resize(1920, 1080);
    window->header_bar()->set_branch_name(QStringLiteral("示范月子中心 - 一号分店"));
    window->on_mqtt_connected();
    // Frozen for the picture, running again once the window is gone.
    clock_source::set_fake_time(clock_source::now());
    QObject::connect(window, &QObject::destroyed, [] { clock_source::use_real_time(); });
    for (int i = 0; i < 54; ++i) {
        const QString mac = QStringLiteral("a4:c1:38:00:02:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
        window->add_device_to_ui(Json{{"id", i + 1},
                                      {"mac_address", jsonutil::ss(mac)},
                                      {"baby_name", NAMES[i % 9]},
                                      {"room_number", std::to_string(8101 + i)}});
        window->on_device_status_received(mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 90}});
        window->on_device_data_received(
            mac, Json{{"pos", "POS_FLAT"}, {"temp", 36.5}, {"rr", 32}, {"wave", i == pausing ? 0.0 : 0.5}});
    }
    return window;
}

} // namespace

REGISTER_SHOT_WITH_SETTLE(main_window_escalation, 900, [](ShotContext &context) -> QWidget * {
    MainWindow *window = ward_window(context, 11);
    DeviceHub *hub = window->device_hub();
    // The pause is raised at its threshold, then nobody answers for 40 s.
    for (int s = 0; s < 60; ++s) {
        clock_source::advance(1);
        hub->run_deadlines();
    }
    window->update_device_grid_layout();
    window->update_status();
    return window;
})

// Another station announced a breathing pause this station's own rules do
// not raise: the strip names the baby by this station's names and the
// station that called.
REGISTER_SHOT_WITH_SETTLE(main_window_escalation_announced, 900, [](ShotContext &context) -> QWidget * {
    MainWindow *window = ward_window(context, -1);
    AlarmEscalation::Report report;
    report.device = QStringLiteral("a4:c1:38:00:02:0c");
    report.type = AlarmType::BREATHING_WEAK;
    report.event_id = QStringLiteral("5f0c8a3e-1b2d-4c5e-8f9a-0b1c2d3e4f50");
    report.station = QStringLiteral("护士站A");
    report.station_id = QStringLiteral("3f9a0c1b2d4e");
    report.since = clock_source::now() - 60;
    report.time = clock_source::now();
    report.step = 2;
    window->device_hub()->escalation().take_report(report, true);
    window->update_device_grid_layout();
    window->update_status();
    return window;
})

// The ward's alarm pane at a full ward, offscreen: what its once-a-second
// pass costs with nothing to change and with alarms counting down, what a new
// alarm costs until it is in the list, and a block switched on (one redraw
// per baby). Prints figures, asserts nothing.
//   bench_alarm_pane [--rounds N]
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/temp_env.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/main_window/alarm_pane_model.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Figures
{
    double p50 = 0, p99 = 0, max = 0;
};

Figures measure(int rounds, const std::function<void()> &step)
{
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        step();
        us.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    const auto at = [&us](double p) { return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))]; };
    return {at(0.5), at(0.99), us.back()};
}

void print(const char *what, const Figures &f)
{
    std::printf("%-44s p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", what, f.p50, f.p99, f.max);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("SDL_AUDIODRIVER", "dummy");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
    jsonutil::register_metatype();
    int rounds = 500;
    const QStringList args = app.arguments();
    if (const qsizetype i = args.indexOf(QStringLiteral("--rounds")); i >= 0 && i + 1 < args.size())
        rounds = std::max(10, args.at(i + 1).toInt());

    TempEnv env;
    Settings settings(env.config_dir());
    settings.set("device_detail_password_show_tip", false);
    MainWindow window(settings);
    window.resize(1920, 1080);
    window.show();
    constexpr int BABIES = 55;
    for (int i = 0; i < BABIES; ++i)
        window.add_device_to_ui(device_info(mac_of(i), std::to_string(8101 + i)));
    window.update_device_grid_layout();
    QCoreApplication::processEvents();
    AlarmPane *pane = window.alarm_pane();
    DeviceHub *hub = window.device_hub();

    print("tick, quiet ward (55 babies)", measure(rounds, [pane] { pane->refresh(); }));

    // Twenty alarms, five of them paused and counting down.
    for (int i = 0; i < 20; ++i)
        hub->record(mac_of(i))->trigger_alarm(i % 2 ? AlarmType::HIGH_TEMP : AlarmType::BREATHING_WEAK,
                                               QStringLiteral("报警"));
    for (int i = 0; i < 5; ++i)
        hub->handle_alarm(mac_of(i), AlarmCategory::BREATHING_PAUSE, DeviceHub::AlarmChoice::CLOSED, QString());
    print("tick, 20 alarms (5 counting down)", measure(rounds, [pane] { pane->refresh(); }));

    // A new alarm: the raise returns with its row in the list.
    int next = 20;
    const Figures raise = measure(std::min(rounds, BABIES - 21), [&] {
        hub->record(mac_of(next++))->trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
    });
    print("new alarm raised until listed (store, cards)", raise);
    std::printf("rows listed: %d\n", pane->model()->rowCount());

    print("block on and off (one redraw per baby)", measure(std::min(rounds, 40), [hub] {
              hub->set_alarm_block(5);
              hub->set_alarm_block(0);
          }));
    if (window.data_manager())
        window.data_manager()->stop();
    return 0;
}

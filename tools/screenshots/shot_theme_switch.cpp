// The full ward switched into the rendered theme from the other one with the
// header's theme button: it must look like main_window in that theme.
#include "shot_registry.h"

#include "core/settings.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "ui/theme/theme_manager.h"
#include "utils/json.h"

#include <QCoreApplication>
#include <QPushButton>

namespace {

// Nine entries, matched by the i % 9 below; change both together.
const char *const NAMES[] = {"王小明", "李朵朵", "张一一", "Emma", "陈安安", "刘星辰", "赵可可", "孙乐乐", "周甜甜"};

} // namespace

REGISTER_SHOT_WITH_SETTLE(main_window_switched, 900, [](ShotContext &context) -> QWidget * {
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    // A copy, because the handler on the window's destruction runs after this function has
    // returned and still needs the name.
    const QString theme = context.theme;
    const bool dark = theme == QLatin1String("dark");
    context.settings.set("device_detail_password_show_tip", false);
    // The stored setting and the application sheet are both put on the opposite theme before the
    // window exists, so the click at the end has a real switch to make. Rendering "dark" starts
    // from "light".
    context.settings.set("theme", dark ? "light" : "dark");
    ThemeManager().load_theme(dark ? QStringLiteral("light") : QStringLiteral("dark"));

    auto *window = new MainWindow(context.settings);
    // The shots after this one find the application sheet as the runner set it.
    QObject::connect(window, &QObject::destroyed, [theme] { ThemeManager().load_theme(theme); });
    window->showNormal();
    window->resize(1920, 1080);
    window->header_bar()->set_branch_name(QStringLiteral("示范月子中心 - 一号分店"));
    window->on_mqtt_connected();
    for (int i = 0; i < 54; ++i) {
        // The last byte is i + 1 as two hex digits: the first device ends in 01, the last, i = 53,
        // in 36.
        const QString mac = QStringLiteral("a4:c1:38:00:00:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
        window->add_device_to_ui(Json{{"id", i + 1},
                                      {"mac_address", jsonutil::ss(mac)},
                                      {"baby_name", NAMES[i % 9]},
                                      {"room_number", std::to_string(8101 + i)},
                                      {"is_special_care", i % 7 == 0}});
        // Leaves out 16, 33 and 50: those cards are added but get neither status nor reading.
        if (i % 17 == 16)
            continue; // never seen: offline look
        // Battery falls from 95 to 42 over the ward. The remainder binds before the minus, so i =
        // 53 gives an rssi of -45 - 13 = -58.
        window->on_device_status_received(
            mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 95 - i}, {"rssi", -45 - i % 40}});
        const bool fever = i == 7 || i == 30;
        const bool pause = i == 2;
        // Normal values cycle with the index, temperature from 36.4 to 36.9 and wave from 0.4 to
        // 1.0, so neighbouring cards differ. The paused device has a rate of 0 and a nearly flat
        // wave.
        const Json reading = {{"pos", i == 19 ? "POS_LIEDOWN" : "POS_FLAT"},
                              {"temp", fever ? 38.8 : 36.4 + (i % 6) * 0.1},
                              {"rr", pause ? 0 : 30 + i % 15},
                              {"wave", pause ? 0.02 : 0.4 + (i % 5) * 0.15},
                              {"sleep", i % 4 == 0 ? "wake" : "sleep"}};
        for (int n = 0; n < (fever ? 3 : 1); ++n)
            window->on_device_data_received(mac, reading);
    }
    window->update_device_grid_layout();
    window->update_status();
    // Lets events queued while the ward was filled run under the starting theme, so that the click
    // meets a window already laid out.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    if (auto *button = window->findChild<QPushButton *>(QStringLiteral("theme_toggle_btn")))
        button->click();
    return window;
})

// Theme switch at 54 cards, offscreen: from the press of the theme button to
// the window repainted in the new theme, with the demo's names, values and a
// few alarms at 1920 x 1080. Each switch is timed from the toggle to the end
// of the repaint it asks for, with the posted work (polish, layout) done.
// Prints figures, asserts nothing.
//   bench_theme_switch [--switches N]
#include "core/data_manager.h"
#include "core/settings.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "ui/theme/theme_manager.h"
#include "utils/json.h"

#include "support/temp_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct PaintCount final : QObject
{
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

const char *const NAMES[] = {"王小明", "李朵朵", "张一一", "Emma", "陈安安", "刘星辰", "赵可可", "孙乐乐", "周甜甜"};

void fill_ward(MainWindow &window)
{
    for (int i = 0; i < 54; ++i) {
        const QString mac = QStringLiteral("a4:c1:38:00:00:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
        window.add_device_to_ui(Json{{"id", i + 1},
                                     {"mac_address", jsonutil::ss(mac)},
                                     {"baby_name", NAMES[i % 9]},
                                     {"room_number", std::to_string(8101 + i)},
                                     {"is_special_care", i % 7 == 0}});
        window.on_device_status_received(
            mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 95 - i}, {"rssi", -45 - i % 40}});
        const bool fever = i == 7 || i == 30;
        const Json reading = {{"pos", "POS_FLAT"},
                              {"temp", fever ? 38.8 : 36.4 + (i % 6) * 0.1},
                              {"rr", 30 + i % 15},
                              {"wave", 0.4 + (i % 5) * 0.15},
                              {"sleep", i % 4 == 0 ? "wake" : "sleep"}};
        for (int n = 0; n < (fever ? 3 : 1); ++n)
            window.on_device_data_received(mac, reading);
    }
    window.update_device_grid_layout();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("SDL_AUDIODRIVER", "dummy");
    QApplication app(argc, argv);
    jsonutil::register_metatype();
    int switches = 10;
    const QStringList args = QCoreApplication::arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--switches")); at >= 0 && at + 1 < args.size())
        switches = std::max(2, args.at(at + 1).toInt());

    TempEnv env;
    Settings settings(env.config_dir());
    settings.set("theme", "light");
    settings.set("device_detail_password_show_tip", false);
    MainWindow window(settings);
    window.showNormal();
    window.resize(1920, 1080);
    fill_ward(window);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    window.repaint();

    // A nurse sees the switch once the window is painted in the new theme:
    // the click, the work it posts, and the repaint it asks for. The repaint
    // is counted on the grid's container (it spans the ward), and forced
    // only when the posted work did not paint.
    auto *button = window.findChild<QPushButton *>(QStringLiteral("theme_toggle_btn"));
    PaintCount painted;
    window.device_grid()->widget()->installEventFilter(&painted);
    std::vector<double> to_dark;
    std::vector<double> to_light;
    int forced = 0;
    for (int i = 0; i < switches; ++i) {
        const bool dark = settings.get_string("theme", QStringLiteral("light")) == QStringLiteral("light");
        painted.count = 0;
        QElapsedTimer timer;
        timer.start();
        button->click();
        QCoreApplication::processEvents();
        if (painted.count == 0) {
            ++forced;
            window.repaint();
        }
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        (dark ? to_dark : to_light).push_back(ms);
        for (int n = 0; n < 5; ++n)
            QCoreApplication::processEvents();
    }
    const auto worst = [](const std::vector<double> &v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    std::printf("theme switch, 54 cards, 1920x1080 offscreen, %d switches (%d painted by a forced repaint)\n",
                switches, forced);
    std::printf("  to dark : median %7.1f ms  max %7.1f ms\n", median(to_dark), worst(to_dark));
    std::printf("  to light: median %7.1f ms  max %7.1f ms\n", median(to_light), worst(to_light));

    // Where the time goes: the window's tree, the cards' restyle, the
    // repaint.
    const auto time_ms = [](const auto &step) {
        QElapsedTimer timer;
        timer.start();
        step();
        return static_cast<double>(timer.nsecsElapsed()) / 1e6;
    };
    for (const char *theme : {"dark", "light"}) {
        settings.set("theme", theme);
        const double sheet = time_ms([&] {
            QSignalBlocker quiet(window.theme_manager());
            window.theme_manager()->apply_theme_to_window(QString::fromLatin1(theme), &window);
            QCoreApplication::processEvents();
        });
        const double cards = time_ms([&] {
            window.device_grid()->restyle_cards(true);
            QCoreApplication::processEvents();
        });
        const double paint = time_ms([&] { window.repaint(); });
        std::printf("  parts to %-5s: window tree %7.1f ms, cards %7.1f ms, repaint %6.1f ms\n", theme, sheet, cards,
                    paint);
    }
    if (window.data_manager())
        window.data_manager()->stop();
    return 0;
}

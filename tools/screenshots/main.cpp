// Renders each registered window in the light and the dark theme to
// {out}/{name}_{theme}.png without a desktop (QT_QPA_PLATFORM=offscreen).
//   dashboard-screenshots [--out DIR] [--only NAME]...
#include "shot_registry.h"

#include "core/settings.h"
#include "ui/startup.h"
#include "ui/theme/theme_manager.h"
#include "utils/app_info.h"
#include "utils/json.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QPixmap>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Takes the pictures in two nested loops, theme outside and shot inside. main sets up Qt and a
// scratch directory, then hands each chosen factory its own Settings plus the ThemeManager of the
// current pass, shows the widget it gets back, lets settle run and grabs the result. There is no
// app.exec(), so settle has to pump the event loop itself; without it timers and animations would
// stand still. Widgets are built on references to Settings and ThemeManager and therefore have to
// be deleted before them.
void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Qt chooses its platform plugin while QApplication is constructed, so the default must be in
    // the environment by then. A value set by the caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Hiding a shot's window can leave none open, which Qt must not take as a cue to quit while
    // shots remain.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(app_info::get_app_name());
    QApplication::setOrganizationName(app_info::get_organization());
    jsonutil::register_metatype();
    startup::install_qt_translation();
    QFont font = QApplication::font();
    font.setPointSize(12);
    QApplication::setFont(font);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption out_option(QStringLiteral("out"), QStringLiteral("Output directory."),
                                        QStringLiteral("dir"), QStringLiteral(DASHBOARD_SCREENSHOT_DIR));
    const QCommandLineOption only_option(QStringLiteral("only"), QStringLiteral("Render only this shot."),
                                         QStringLiteral("name"));
    parser.addOption(out_option);
    parser.addOption(only_option);
    parser.process(app);

    const QString out_dir = parser.value(out_option);
    const QStringList only = parser.values(only_option);
    if (!QDir().mkpath(out_dir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out_dir));
        return 1;
    }

    // Keep the shots away from the user's configuration and history.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    qputenv("DASHBOARD_DATA_DIR", QDir(scratch.path()).filePath(QStringLiteral("data")).toUtf8());

    int written = 0;
    int failed = 0;
    for (const QString &theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
        ThemeManager theme_manager;
        if (theme == QLatin1String("dark"))
            theme_manager.apply_dark_theme();
        else
            theme_manager.apply_light_theme();

        for (const Shot &shot : shots::all()) {
            // Names must match whole and in case. Without --only the list is empty and nothing is
            // filtered out.
            if (!only.isEmpty() && !only.contains(shot.name))
                continue;
            // A store of its own per shot: what one scene sets (a block, a token,
            // a grid size) never shows up in the next.
            const QString config_dir =
                QDir(scratch.path()).filePath(QStringLiteral("config-%1-%2").arg(theme, shot.name));
            QDir().mkpath(config_dir);
            Settings settings(config_dir);
            settings.set("theme", jsonutil::ss(theme));
            ShotContext context{settings, theme_manager, theme};
            std::unique_ptr<QWidget> widget(shot.make(context));
            if (!widget)
                continue;
            widget->show();
            settle(shot.settle_ms);
            const QString file = QDir(out_dir).filePath(shot.name + QLatin1Char('_') + theme + QStringLiteral(".png"));
            const QPixmap pixmap = widget->grab();
            if (pixmap.isNull() || !pixmap.save(file)) {
                std::fprintf(stderr, "failed: %s\n", qPrintable(file));
                ++failed;
            } else {
                std::printf("%s (%dx%d)\n", qPrintable(file), pixmap.width(), pixmap.height());
                ++written;
            }
            widget->hide();
            // Deletes the widget while the settings and theme manager it was built on still exist,
            // then gives leftover events 20 ms before the next shot.
            widget.reset();
            settle(20);
        }
    }
    std::printf("%d screenshot(s) written to %s\n", written, qPrintable(out_dir));
    // Skipped shots count neither as written nor as failed. A run in which no name matches
    // therefore writes 0 files and exits with 1, as does a run with a single failed save.
    return failed == 0 && written > 0 ? 0 : 1;
}

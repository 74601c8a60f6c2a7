// Entry point: the start-up sequence.
#include "core/api_call.h"
#include "core/settings.h"
#include "core/signal_watcher.h"
#include "ui/app_controller.h"
#include "ui/login/login_window.h"
#include "ui/main_window/main_window.h"
#include "ui/startup.h"
#include "ui/theme/interface_font.h"
#include "ui/theme/theme_manager.h"
#include "utils/app_info.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QFont>
#include <QIcon>
#include <QLockFile>
#include <QTranslator>

#include <exception>
#include <iostream>
#include <memory>

namespace {

int run(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Windows close during hand-overs; only the ending rules quit.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setAttribute(Qt::AA_DontShowIconsInMenus, false);

    QApplication::setApplicationName(app_info::get_app_name());
    QApplication::setApplicationVersion(app_info::get_version());
    QApplication::setOrganizationName(app_info::get_organization());
    jsonutil::register_metatype();

    // Qt's own texts in Chinese before the first message box can show.
    startup::install_qt_translation();

    interface_font::apply(app);
    QApplication::setWindowIcon(QIcon(paths::get_logo_path()));

    // One program per data directory: a second would write the same history.
    std::unique_ptr<QLockFile> instance_lock;
    if (!startup::lock_data_dir(paths::data_dir(), &instance_lock))
        return startup::ALREADY_RUNNING_EXIT_CODE;

    QStringList notices;
    QString db_notice;
    if (!startup::migrate_database(paths::get_db_path(), 101, &db_notice))
        return 1;
    if (!db_notice.isEmpty())
        notices << db_notice;

    Settings settings;
    if (!settings.load_notice().isEmpty())
        notices << settings.load_notice();
    ThemeManager theme_manager;

    const QString language = settings.value(setting::language);
    QTranslator translator;
    if (language != QStringLiteral("zh_CN")
        && translator.load(QStringLiteral("translations/") + language + QStringLiteral(".qm"))) {
        QApplication::installTranslator(&translator);
        qCInfo(lcMain).noquote() << QStringLiteral("已加载语言: ") + language;
    }

    const Theme theme = settings.theme();
    theme_manager.apply_theme(theme, &app);
    qCInfo(lcMain).noquote() << QStringLiteral("应用主题: ") + theme_names::name_of(theme);

    // The login window, the main window after each sign-in, and the ending rules.
    AppController controller(settings);
    // A service manager, a shutdown or Ctrl-C ends the program as the close button does.
    SignalWatcher signals_watcher;
    QObject::connect(&signals_watcher, &SignalWatcher::termination_requested, &controller,
                     [&controller, &settings](int s) {
        qCInfo(lcMain).noquote() << QStringLiteral("收到终止信号 %1，正在关闭").arg(s);
        // On disk before anything else: a second signal may not wait for the orderly close.
        settings.flush();
        controller.request_exit();
    });
    controller.start();
    startup::show_notices(controller.login_window(), notices);

    qCInfo(lcMain).noquote() << QStringLiteral("应用程序启动成功");
    const QFont font = QApplication::font();
    qCInfo(lcMain).noquote() << QStringLiteral("当前字体: %1 %2pt").arg(font.family()).arg(font.pointSize());
    qCInfo(lcMain).noquote() << QStringLiteral("当前主题: ") + theme_names::name_of(theme_manager.theme());

    const int code = app.exec();
    // Requests still under way end at once when aborted; the program does
    // not wait for a server on its way out, only for them to let go.
    abort_api_requests();
    QDeadlineTimer let_go(500);
    while (api_calls_running() > 0 && !let_go.hasExpired())
        QThread::msleep(5);
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    // Installed before anything else, so that the start-up steps and the handlers below can
    // already log.
    logging::install();
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        qCCritical(lcMain).noquote() << QStringLiteral("应用程序启动失败: ") + QString::fromUtf8(e.what());
        return 1;
    } catch (...) {
        // What was thrown carries no readable text here, so a fixed line goes to standard output.
        std::cout << "应用程序启动失败: unknown error" << std::endl;
        return 1;
    }
}

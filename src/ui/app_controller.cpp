/*
 * Moves the program between its login and main windows and decides when it ends. A sign-in builds
 * a station and a main window around it; a logout discards both windows and opens a fresh login
 * window. Both are held through QPointer, so a window deleted elsewhere reads as null here. A
 * window that is replaced or logged out is disconnected from the controller first, so its closing
 * is not taken for the end of the program.
 */
#include "app_controller.h"

#include "core/api_call.h"
#include "core/settings.h"
#include "core/station.h"
#include "ui/login/login_window.h"
#include "ui/main_window/main_window.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include <exception>
#include <memory>

AppController::AppController(Settings &settings, bool quit_application, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    // Queued, because QCoreApplication::exit() has no effect while no event loop runs: an exit
    // asked for that early is carried out once the loop starts.
    if (quit_application)
        connect(this, &AppController::exit_requested, QCoreApplication::instance(),
                [](int code) { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

AppController::~AppController()
{
    delete m_login_window.data();
    delete m_main_window.data();
}

void AppController::start()
{
    _show_login_window();
}

void AppController::request_exit()
{
    if (m_exit_requested)
        return;
    // Set before anything closes, so a call that comes in while the windows are closing returns at
    // once.
    m_exit_requested = true;
    // Nothing waits for the centre's server on the way out: requests under
    // way (a hanging token check too) end now.
    abort_api_requests();
    if (MainWindow *window = m_main_window) {
        window->close(); // emits application_exit_requested after its orderly shutdown
        return;
    }
    if (LoginWindow *login = m_login_window)
        login->close();
    emit exit_requested(0);
}

void AppController::_show_login_window()
{
    LoginWindow *window = nullptr;
    try {
        window = new LoginWindow(m_settings);
    } catch (const std::exception &e) {
        qCCritical(lcMain).noquote() << QStringLiteral("创建登录窗口失败: ") + QString::fromUtf8(e.what());
        // A window that can only be closed, so the user is not left with nothing.
        auto *fallback = new QDialog;
        fallback->setAttribute(Qt::WA_DeleteOnClose);
        fallback->setWindowTitle(QStringLiteral("简化登录窗口"));
        auto *column = new QVBoxLayout(fallback);
        column->addWidget(new QLabel(QStringLiteral("应用启动时出现问题，使用简化界面"), fallback));
        // This dialog takes the login window's part in the ending rules: closing it ends the
        // program unless a main window exists by then.
        connect(fallback, &QDialog::finished, this, [this] {
            if (!m_main_window)
                emit exit_requested(0);
        });
        fallback->show();
        return;
    }
    m_login_window = window;
    // A result without a "verified" entry counts as verified.
    connect(window, &LoginWindow::login_successful, this,
            [this](const Json &result) { _on_login_successful(result.value("verified", true) != false); });
    connect(window, &LoginWindow::closed_without_main_window, this, [this] { emit exit_requested(0); });
    window->show();
    emit login_window_shown(window);
}

void AppController::_on_login_successful(bool token_verified)
{
    qCInfo(lcMain).noquote() << QStringLiteral("登录成功，正在打开主界面...");
    try {
        // The station first, then the window that shows it.
        auto station = std::make_unique<Station>(m_settings);
        station->set_token_verified(token_verified);
        auto *window = new MainWindow(m_settings, station.release());
        // A sign-in after a failed start-up replaces that window; two
        // dashboards with two broker connections would only confuse.
        if (MainWindow *previous = m_main_window) {
            // Disconnected before it closes, so nothing it emits on the way reaches the
            // controller.
            previous->disconnect(this);
            previous->close_without_exit();
            previous->deleteLater();
        }
        m_main_window = window;
        connect(window, &MainWindow::logged_out, this, [this, window] { _on_logged_out(window); });
        connect(window, &MainWindow::application_exit_requested, this, [this] { emit exit_requested(0); });
        emit main_window_created(window);
        if (m_login_window)
            m_login_window->attach_startup_signals(window);
        qCInfo(lcMain).noquote() << QStringLiteral("主界面已打开");
    } catch (const std::exception &e) {
        // If building the station or the window threw, m_main_window was not touched yet and still
        // names the earlier window, if there was one.
        const QString text = QStringLiteral("打开主界面失败: ") + QString::fromUtf8(e.what());
        qCCritical(lcMain).noquote() << text;
        QMessageBox::critical(m_login_window, QStringLiteral("错误"), text);
    }
}

void AppController::_on_logged_out(MainWindow *window)
{
    window->disconnect(this);
    // Deleted later, not now: this runs inside the window's own logged_out signal.
    window->deleteLater();
    if (m_main_window == window)
        m_main_window = nullptr;
    if (LoginWindow *old = m_login_window) {
        old->disconnect(this);
        old->deleteLater();
        // deleteLater() leaves the QPointer set until the event loop deletes the window, so it is
        // cleared by hand; otherwise a failed creation below would leave it naming the old one.
        m_login_window = nullptr;
    }
    _show_login_window();
}

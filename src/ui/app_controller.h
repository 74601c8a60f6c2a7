#pragma once

#include <QObject>
#include <QPointer>

class LoginWindow;
class MainWindow;
class Settings;

// The sign-in hand-over and the ending rules: shows the login window, creates
// a main window on every successful sign-in and lets the login window follow
// its start-up, shows a new login window after a logout, and asks the
// application to end when the main window is closed other than by logout or
// a login window is closed while no main window exists.
class AppController final : public QObject
{
    Q_OBJECT

public:
    // settings: the process's one store; it must outlive the controller.
    // quit_application: whether exit_requested also ends the Qt event loop
    // (tests watch the signal instead).
    explicit AppController(Settings &settings, bool quit_application = true, QObject *parent = nullptr);
    ~AppController() override;
    Q_DISABLE_COPY_MOVE(AppController)

    // Creates and shows the first login window.
    void start();

    // Ends the program as the user would: the main window closes the way its
    // close button closes it (services stopped, history written), or else the
    // login window closes. Exit code 0. Later calls do nothing.
    void request_exit();

    LoginWindow *login_window() const { return m_login_window; }
    MainWindow *main_window() const { return m_main_window; }

signals:
    void login_window_shown(LoginWindow *window);
    // Emitted right after construction, before the window's start-up runs.
    void main_window_created(MainWindow *window);
    void exit_requested(int code);

private:
    void _show_login_window();
    void _on_login_successful(bool token_verified);
    void _on_logged_out(MainWindow *window);

    Settings &m_settings;
    QPointer<LoginWindow> m_login_window;
    QPointer<MainWindow> m_main_window;
    bool m_exit_requested = false;
};

#pragma once

#include "utils/json.h"

#include <QDialog>
#include <QSize>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <type_traits>

class APIClient;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QThread;
class RememberedCredentials;
class Settings;
class SignInThread;
class ThemeManager;
class ToggleSwitch;

// The sign-in window: user name and password, or a stored token tried 500 ms
// after construction; afterwards a progress screen for the main window's
// start-up. Construction shows nothing.
class LoginWindow final : public QDialog
{
    Q_OBJECT

public:
    static constexpr int LOGIN_TIMEOUT_MS = 15000;
    static constexpr int TOKEN_TIMEOUT_MS = 10000;
    static constexpr int TOKEN_LOGIN_DELAY_MS = 500;
    // A stored token that could not be checked is kept and checked again.
    static constexpr int TOKEN_RETRY_MS = 30000;
    // Object names of the single-shot timers behind timed texts, so tests
    // can read a deadline and run it out instead of waiting for it.
    static constexpr const char *HINT_CLEAR_TIMER = "hint_clear_timer";
    static constexpr const char *HINT_EXPIRY_TIMER = "hint_expiry_timer";
    static constexpr const char *STAGE_CLEAR_TIMER = "stage_clear_timer";
    // The window's size where the screen has room for it.
    static constexpr QSize FULL_SIZE{1200, 800};

    // The window's fixed size on a screen with this available area: the
    // full size, cut down to the area on a smaller screen (1024 x 768).
    static QSize size_for_screen(const QSize &available);

    // settings: the process's one store; it must outlive the window.
    explicit LoginWindow(Settings &settings, QWidget *parent = nullptr);
    ~LoginWindow() override;
    Q_DISABLE_COPY_MOVE(LoginWindow)

    // Follows a main window's start-up: any QWidget subclass with the signals
    // startup_progress(QString, int), startup_completed() and
    // startup_failed(QString). A window attached before is no longer followed.
    template <class MainWindowT>
    void attach_startup_signals(MainWindowT *main_window);

    // Time-outs of the two sign-ins; tests shorten them.
    void set_login_timeout_ms(int ms);
    int login_timeout_ms() const;
    void set_token_timeout_ms(int ms);
    int token_timeout_ms() const;
    void set_token_retry_ms(int ms);
    int token_retry_ms() const;

    // Blocks until every sign-in worker this window started has finished,
    // abandoned ones included. False when the deadline passed first.
    bool wait_for_workers(int timeout_ms = -1);

    ThemeManager *theme_manager() const { return m_theme_manager; }
    bool has_main_window() const { return !m_main_window.isNull(); }

    // Remembered credentials.
    void load_saved_credentials();
    bool _save_password_protected(const QString &password);
    void _handle_remember_password_change(bool checked);
    void _update_password_expiry_hint();

signals:
    // The login answer, or for a token sign-in access_token, token_type and
    // user_info.
    void login_successful(const Json &result);
    // The window was closed or dismissed while no main window existed; the
    // application is told to quit as well.
    void closed_without_main_window();

protected:
    void done(int result) override;
    // Enter and Escape do nothing here (see the definition).
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _build_ui();
    void _apply_theme();
    void _set_form_enabled(bool enabled);
    void _after(int ms, const char *name, const std::function<void()> &action);
    void _show_hint(const QString &text, int clear_after_ms = 0);
    void _show_stage(const QString &text, int clear_after_ms = 0);
    QPointer<QWidget> _show_box(int icon, const QString &title, const QString &text);
    void _track_worker(SignInThread *worker);
    void _abandon(SignInThread *worker);

    void _try_token_login();
    void _on_token_success(const Json &result);
    void _on_token_failed(const QString &message);
    void _on_token_timeout();
    void _on_token_unverified(const QString &message);
    // After a check without verdict: the next one later, with the form free.
    void _schedule_token_retry();
    void _retry_token_login();
    bool _start_token_worker(const QString &token);

    void _start_login();
    void _on_login_success(const Json &result, const QString &username, const QString &password);
    void _on_login_failed(const QString &message);
    void _on_login_timeout();
    void _on_login_finished();

    // "清除应用数据": the question, the connection password, then the wipe.
    void _clear_app_data();
    void _ask_wipe_password();
    void _wipe_local_database();

    void _detach_startup_signals();
    void _on_startup_progress(const QString &stage, int percent);
    void _on_startup_completed();
    void _on_startup_failed(const QString &message);

    Settings &m_settings;
    std::unique_ptr<RememberedCredentials> m_credentials;
    ThemeManager *m_theme_manager = nullptr;
    // Its address and time-out are what each worker's own client uses.
    APIClient *m_api_client = nullptr;

    QPointer<SignInThread> m_login_thread;
    QPointer<SignInThread> m_token_login_thread;
    QList<QPointer<SignInThread>> m_workers; // every live worker, abandoned ones too
    bool m_login_succeeded = false;
    QTimer *m_login_timer = nullptr;
    QTimer *m_token_timer = nullptr;
    QTimer *m_token_retry_timer = nullptr;
    bool m_token_check_quiet = false; // a retry: the form stays usable

    QPointer<QWidget> m_main_window;
    QList<QMetaObject::Connection> m_startup_connections;
    bool m_closing = false;

    QLineEdit *m_username_edit = nullptr;
    QLineEdit *m_password_edit = nullptr;
    ToggleSwitch *m_remember_switch = nullptr;
    QLabel *m_hint_label = nullptr;
    QProgressBar *m_login_progress = nullptr;
    QPushButton *m_login_button = nullptr;
    QPushButton *m_clear_button = nullptr;
    QPushButton *m_close_button = nullptr;
    QLabel *m_stage_label = nullptr;
    QProgressBar *m_stage_progress = nullptr;
    QString m_brand_family;
};

template <class MainWindowT>
void LoginWindow::attach_startup_signals(MainWindowT *main_window)
{
    static_assert(std::is_base_of_v<QWidget, MainWindowT>, "the main window must be a widget");
    _detach_startup_signals();
    m_main_window = main_window;
    if (!main_window)
        return;
    m_startup_connections = {
        connect(main_window, &MainWindowT::startup_progress, this,
                [this](const QString &stage, int percent) { _on_startup_progress(stage, percent); }),
        connect(main_window, &MainWindowT::startup_completed, this, [this] { _on_startup_completed(); }),
        connect(main_window, &MainWindowT::startup_failed, this,
                [this](const QString &message) { _on_startup_failed(message); }),
    };
}

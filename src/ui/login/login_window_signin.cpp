// Token and password sign-in, and following the main window's start-up.
#include "core/api_client.h"
#include "core/login_thread.h"
#include "core/remembered_credentials.h"
#include "core/settings.h"
#include "core/station.h"
#include "ui/login/login_window.h"

#include "ui/widgets/modal_box.h"
#include "ui/widgets/toggle_switch.h"
#include "utils/logging.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <exception>

// Tries the stored token, with two ways to go on: either the sign-in is reported at once from the
// saved data, or a worker asks the server and one of the _on_token_ handlers finishes the job.
// Nothing happens while the window closes, while a password attempt runs or after a sign-in, and a
// token that is not valid leaves the form as it is.
void LoginWindow::_try_token_login()
{
    if (m_closing || m_login_thread || m_login_succeeded)
        return;
    try {
        if (!m_settings.is_token_valid())
            return;
        const QString token = m_settings.get_user_token();
        const qint64 remaining = m_settings.get_token_remaining_time();
        // The remaining seconds are split for display by integer division: 7500 gives 7500 / 3600
        // = 2 hours and (7500 % 3600) / 60 = 300 / 60 = 5 minutes, with left-over seconds dropped.
        const qint64 hours = remaining / 3600;
        const qint64 minutes = (remaining % 3600) / 60;
        m_stage_progress->show();
        _set_form_enabled(false);
        if (Station::can_watch_at_once(m_settings)) {
            // A known ward is watched at once; the station checks the token
            // in the background and only a refusal asks for a new sign-in.
            m_login_succeeded = true;
            _show_stage(QStringLiteral("使用保存的登录信息(剩余%1h%2m)，正在打开监护...").arg(hours).arg(minutes));
            Json result = Json::object();
            result["access_token"] = jsonutil::ss(token);
            result["token_type"] = "bearer";
            result["user_info"] = m_settings.get_user_info();
            // Marks this result as built from stored data, with no server answer behind it yet.
            result["verified"] = false;
            emit login_successful(result);
            return;
        }
        _show_stage(QStringLiteral("正在验证保存的登录信息...(剩余%1h%2m)").arg(hours).arg(minutes));
        m_token_check_quiet = false;
        _start_token_worker(token);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("自动登录准备失败: ") + QString::fromUtf8(e.what()));
        m_token_timer->stop();
        m_stage_progress->hide();
        m_stage_label->clear();
        _set_form_enabled(true);
    }
}

// Runs one check of the token in its own thread. The outcome comes back through signals, and every
// handler first compares its worker with m_token_login_thread, so an answer from a worker that is
// no longer the current one is ignored.
bool LoginWindow::_start_token_worker(const QString &token)
{
    auto *worker = new TokenLoginThread(m_api_client->base_url(), m_api_client->timeout(), token);
    m_token_login_thread = worker;
    _track_worker(worker);
    connect(worker, &SignInThread::login_success, this, [this, worker](const Json &result) {
        if (worker == m_token_login_thread)
            _on_token_success(result);
    });
    connect(worker, &SignInThread::login_failed, this, [this, worker](const QString &message) {
        if (worker == m_token_login_thread)
            _on_token_failed(message);
    });
    connect(worker, &SignInThread::login_unverified, this, [this, worker](const QString &message) {
        if (worker == m_token_login_thread)
            _on_token_unverified(message);
    });
    // Covers a worker that ends without a verdict. The pointer has to become null, because
    // _retry_token_login and _on_token_timeout read it as "a check is running".
    connect(worker, &QThread::finished, this, [this, worker] {
        if (worker == m_token_login_thread)
            m_token_login_thread.clear();
    });
    m_token_timer->start();
    // Started only after all connections are made, so that a quick answer cannot be missed.
    worker->start_detached();
    return true;
}

void LoginWindow::_on_token_success(const Json &result)
{
    m_token_timer->stop();
    m_token_retry_timer->stop();
    m_token_login_thread.clear();
    m_login_succeeded = true;
    _set_form_enabled(false);
    m_stage_progress->show();
    try {
        // An answer without user_info stores an empty object. A failure to store is only logged,
        // and the sign-in still goes on.
        m_settings.set_user_info(result.contains("user_info") ? result["user_info"] : Json::object());
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("保存用户信息失败: ") + QString::fromUtf8(e.what()));
    }
    _show_stage(QStringLiteral("自动登录成功，正在初始化..."));
    emit login_successful(result);
}

void LoginWindow::_on_token_failed(const QString &message)
{
    // A refusal: the one verdict that signs the user out.
    m_token_timer->stop();
    m_token_retry_timer->stop();
    m_token_login_thread.clear();
    logging::diag(QStringLiteral("自动登录失败: ") + message);
    // Drops the stored sign-in, so is_token_valid has nothing left to retry with. Unlike the
    // unverified and time-out cases, this one does not look at m_token_check_quiet: the user is
    // told even when a background check brought the refusal.
    m_settings.clear_user_data();
    m_stage_progress->hide();
    _show_stage(QStringLiteral("登录信息已过期，请重新登录"), 3000);
    _set_form_enabled(true);
}

void LoginWindow::_on_token_unverified(const QString &message)
{
    m_token_timer->stop();
    m_token_login_thread.clear();
    logging::diag(QStringLiteral("无法验证保存的登录信息: ") + message);
    // A quiet check left the form enabled and showed no stage, so there is nothing to undo, and
    // the user may be typing. Only the first, visible check has to give the form back.
    if (!m_token_check_quiet) {
        m_stage_progress->hide();
        _show_stage(QStringLiteral("暂时无法验证登录信息，稍后自动重试"), 3000);
        _set_form_enabled(true);
    }
    _schedule_token_retry();
}

void LoginWindow::_on_token_timeout()
{
    // A null pointer means the check has already ended, so there is nothing to time out.
    if (!m_token_login_thread)
        return;
    _abandon(m_token_login_thread);
    // The token stays: a slow server is no refusal.
    if (!m_token_check_quiet) {
        m_stage_progress->hide();
        _show_stage(QStringLiteral("验证超时，请手动登录"), 3000);
        _set_form_enabled(true);
    }
    _schedule_token_retry();
}

void LoginWindow::_schedule_token_retry()
{
    if (!m_closing && !m_login_succeeded)
        m_token_retry_timer->start();
}

void LoginWindow::_retry_token_login()
{
    // Not while the user signs in with the password or the last check runs.
    if (m_closing || m_login_succeeded || m_token_login_thread)
        return;
    // A password attempt has priority, so the check is put off by another timer period instead of
    // being dropped.
    if (m_login_thread) {
        _schedule_token_retry();
        return;
    }
    try {
        if (!m_settings.is_token_valid())
            return;
        // Set before the worker starts, because the outcome handlers and _start_login read it to
        // tell a background check from the visible one.
        m_token_check_quiet = true;
        _start_token_worker(m_settings.get_user_token());
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("自动登录准备失败: ") + QString::fromUtf8(e.what()));
    }
}

void LoginWindow::_start_login()
{
    // The form is disabled while an attempt runs; Enter in a disabled edit
    // cannot come, but a second click path must not start a second worker.
    if (m_closing || m_login_thread || m_login_succeeded)
        return;
    // A background re-check of the stored token gives way to the user.
    if (m_token_login_thread && !m_token_check_quiet)
        return;
    // Both values lose leading and trailing white space, so a password made only of spaces counts
    // as empty. The trimmed texts are what the worker sends and what is later remembered.
    const QString username = m_username_edit->text().trimmed();
    const QString password = m_password_edit->text().trimmed();
    if (username.isEmpty()) {
        _show_box(QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("请输入用户名"));
        m_username_edit->setFocus();
        return;
    }
    if (password.isEmpty()) {
        _show_box(QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("请输入密码"));
        m_password_edit->setFocus();
        return;
    }

    // Only a quiet check can get here, since a visible one returned above. Its timer is stopped
    // too, or _on_token_timeout could schedule a retry in the middle of the password attempt.
    if (m_token_login_thread) {
        m_token_timer->stop();
        _abandon(m_token_login_thread);
    }
    // _on_login_finished starts this timer again if the attempt fails and the stored token is
    // still valid.
    m_token_retry_timer->stop();
    _set_form_enabled(false);
    m_login_progress->show();
    _show_stage(QStringLiteral("开始登录..."));
    m_stage_progress->show();
    m_login_timer->start();

    auto *worker = new LoginThread(m_api_client->base_url(), m_api_client->timeout(), username, password);
    m_login_thread = worker;
    _track_worker(worker);
    // The name and password are captured by value, so what gets remembered is what was sent,
    // whatever the edits hold by then.
    connect(worker, &SignInThread::login_success, this, [this, worker, username, password](const Json &result) {
        if (worker == m_login_thread)
            _on_login_success(result, username, password);
    });
    connect(worker, &SignInThread::login_failed, this, [this, worker](const QString &message) {
        if (worker == m_login_thread)
            _on_login_failed(message);
    });
    connect(worker, &QThread::finished, this, [this, worker] {
        if (worker == m_login_thread)
            _on_login_finished();
    });
    worker->start_detached();
}

void LoginWindow::_on_login_success(const Json &result, const QString &username, const QString &password)
{
    m_login_timer->stop();
    // Set before the worker's finished signal is handled, so that _on_login_finished keeps the
    // form disabled and schedules no token check.
    m_login_succeeded = true;
    try {
        // Missing or wrongly typed fields fall back to an empty token and 0.0. An expires_in sent
        // as the string "3600" is not a number and therefore also gives 0.0.
        const Json token = result.value("access_token", Json(""));
        const Json expires_in = result.value("expires_in", Json(0));
        m_settings.set_user_token(token.is_string() ? jsonutil::qs(token.get<std::string>()) : QString(),
                                  expires_in.is_number() ? expires_in.get<double>() : 0.0);
        m_settings.set_user_info(result.contains("user_info") ? result["user_info"] : Json::object());
        m_credentials->after_sign_in(username, password, m_remember_switch->isChecked());
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("保存登录信息失败: ") + QString::fromUtf8(e.what()));
    }
    // The stage line is set first so a stage the main window reports at
    // once is not overwritten.
    _show_stage(QStringLiteral("登录成功，正在初始化..."));
    m_stage_progress->show();
    emit login_successful(result);
}

// Leaves the form disabled and m_login_thread set. The worker's finished signal still has to match
// that pointer to reach _on_login_finished, which does the rest.
void LoginWindow::_on_login_failed(const QString &message)
{
    m_login_timer->stop();
    m_stage_progress->hide();
    m_stage_label->clear();
    _show_box(QMessageBox::Critical, QStringLiteral("登录失败"), message);
}

void LoginWindow::_on_login_timeout()
{
    if (!m_login_thread)
        return;
    _abandon(m_login_thread);
    _show_box(QMessageBox::Critical, QStringLiteral("登录失败"), QStringLiteral("登录超时：服务器超过15秒无响应"));
    m_stage_progress->hide();
    m_stage_label->clear();
    // Called directly, so the form is free at the time-out and not only when the slow worker ends.
    // It also clears m_login_thread, which makes the handlers ignore a late answer.
    _on_login_finished();
}

// The common end of a password attempt, reached from the worker's finished signal or from the
// time-out. After a success the form stays disabled while the main window starts.
void LoginWindow::_on_login_finished()
{
    m_login_thread.clear();
    m_login_progress->hide();
    if (!m_login_succeeded) {
        _set_form_enabled(true);
        // A stored token kept through a slow check is tried again.
        if (m_settings.is_token_valid())
            _schedule_token_retry();
    }
}

// Cuts only the stored connections. m_main_window stays set, and _on_startup_completed still needs
// it afterwards.
void LoginWindow::_detach_startup_signals()
{
    for (const QMetaObject::Connection &connection : std::as_const(m_startup_connections))
        disconnect(connection);
    m_startup_connections.clear();
}

void LoginWindow::_on_startup_progress(const QString &stage, int)
{
    m_stage_progress->show();
    m_stage_label->setText(stage);
}

void LoginWindow::_on_startup_completed()
{
    // Detached first, so that a late progress or failure report cannot replace the final text
    // during the 300 ms before the window closes.
    _detach_startup_signals();
    m_stage_label->setText(QStringLiteral("初始化完成"));
    QTimer::singleShot(300, this, [this] {
        accept();
        // The main window may have been destroyed during the delay. The QPointer is then null and
        // only this dialog is closed.
        if (QWidget *main_window = m_main_window) {
            if (!main_window->isVisible())
                main_window->show();
            // A box the main window opened meanwhile stays above it.
            modal_box::bring_forward(main_window);
        }
    });
}

void LoginWindow::_on_startup_failed(const QString &message)
{
    m_stage_progress->hide();
    m_login_progress->hide();
    // The sign-in had counted as done. Without this reset _start_login would return at its first
    // check and the enabled form would do nothing.
    m_login_succeeded = false;
    _set_form_enabled(true);
    _show_box(QMessageBox::Critical, QStringLiteral("初始化失败"), message);
}

// Wiping the local history database from the login window, behind the
// connection password and after a backup.
#include "core/connection_lock.h"
#include "db/local_data_wipe.h"
#include "ui/login/login_window.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QAbstractButton>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <exception>

namespace {

// Empty when typed is the connection password. Checked by the lock of the
// connection settings, so wrong entries here count against the same
// attempts and lockout.
QString password_refusal(Settings &settings, const QString &typed)
{
    // Blank input is refused before the lock is asked, so an accidental OK on an empty field never
    // reaches verify. Other input is passed on untrimmed.
    if (typed.trimmed().isEmpty())
        return QStringLiteral("未输入连接密码");
    try {
        ConnectionLock lock(settings);
        const ConnectionLock::Result result = lock.verify(typed);
        // An error outranks the verdict: when error is set, the verdict is not read at all.
        if (!result.error.isEmpty())
            return QStringLiteral("验证过程出错: ") + result.error;
        switch (result.verdict) {
        case ConnectionLock::Verdict::Verified:
            return QString();
        case ConnectionLock::Verdict::Wrong:
            return QStringLiteral("连接密码错误！剩余尝试次数：%1次").arg(result.attempts_left);
        case ConnectionLock::Verdict::LockedNow:
            return QStringLiteral("连接密码错误次数过多，已被锁定 %1 分钟。").arg(result.lock_seconds / 60);
        case ConnectionLock::Verdict::AlreadyLocked:
            break;
        }
        // Reached for AlreadyLocked, and for a verdict the switch does not list. The text is not
        // empty, so the caller treats both as a refusal.
        return QStringLiteral("密码输入已被锁定，请稍后重试");
    } catch (const std::exception &e) {
        // A check that throws becomes a refusal too, so a failure while verifying cannot lead on
        // to the wipe.
        return QStringLiteral("验证过程出错: ") + QString::fromUtf8(e.what());
    }
}

} // namespace

// First of three steps: this question, then the password prompt, then the wipe. Each step is
// started from the previous one's signal handler, so leaving either dialog without accepting it
// ends the chain with nothing changed.
void LoginWindow::_clear_app_data()
{
    const QString text = QStringLiteral("此操作将清空本地所有数据，包括：\n\n"
                                        "• 设备配置信息\n• 历史指标数据\n• 报警记录\n• 报警处理记录\n\n"
                                        "注意：此操作不影响服务器上的设备列表\n"
                                        "注意：不会清除登录token（可继续使用当前账户）\n"
                                        "清除前会先把全部历史数据备份到 backups 文件夹\n\n"
                                        "需要连接密码，确定继续吗？");
    auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("确认清除数据"), text,
                                QMessageBox::Yes | QMessageBox::No, this);
    // Pressing Enter straight away therefore declines.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton *button) {
        if (box->standardButton(button) == QMessageBox::Yes)
            _ask_wipe_password();
    });
    // open returns at once and the answer arrives through the connection above, which is why box
    // is on the heap and deletes itself when closed.
    box->open();
}

void LoginWindow::_ask_wipe_password()
{
    // Opened without a nested event loop, like the window's message boxes.
    auto *prompt = new QInputDialog(this);
    prompt->setObjectName(QStringLiteral("wipe_password_prompt"));
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowTitle(QStringLiteral("验证连接密码"));
    prompt->setLabelText(QStringLiteral("清除应用数据需要连接密码，请输入连接密码："));
    prompt->setTextEchoMode(QLineEdit::Password);
    prompt->setOkButtonText(QStringLiteral("确定"));
    prompt->setCancelButtonText(QStringLiteral("取消"));
    // textValueSelected comes when the prompt is accepted, so cancelling runs none of this. A
    // refusal does not reopen the prompt; the user starts again from the confirmation question.
    connect(prompt, &QInputDialog::textValueSelected, this, [this](const QString &typed) {
        const QString refusal = password_refusal(m_settings, typed);
        if (!refusal.isEmpty()) {
            _show_box(QMessageBox::Warning, QStringLiteral("验证失败"), refusal + QStringLiteral("\n\n本地数据未清除"));
            return;
        }
        _wipe_local_database();
    });
    prompt->open();
}

// Does no checking of its own: call it only after password_refusal has returned an empty string.
// The call below returns its result directly, so the window waits until the wipe has finished.
void LoginWindow::_wipe_local_database()
{
    const db::WipeResult wiped = db::wipe_local_data(paths::get_db_path());
    switch (wiped.outcome) {
    case db::WipeResult::Outcome::NO_DATABASE:
        _show_box(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("本地数据库不存在，无需清除"));
        return;
    case db::WipeResult::Outcome::WIPED:
        // The path is inserted last, so a percent sign in it cannot be taken for a marker of the
        // count. noquote keeps the text free of added quotes and escapes.
        qCInfo(lcData).noquote() << QStringLiteral("本地数据已清除，共删除 %1 条记录，清除前的备份: %2")
                                        .arg(wiped.cleared_count)
                                        .arg(wiped.backup_path);
        _show_box(QMessageBox::Information, QStringLiteral("清除成功"),
                  QStringLiteral("本地数据已清除\n\n共删除 %1 条记录\n\n清除前的数据已备份到：\n%2\n\n"
                                 "重新登录后将从服务器获取最新设备列表")
                      .arg(wiped.cleared_count)
                      .arg(wiped.backup_path));
        return;
    // Kept apart from FAILED because the message here can state that the local data was not
    // cleared; the one for FAILED makes no such promise.
    case db::WipeResult::Outcome::BACKUP_FAILED:
        qCWarning(lcData).noquote() << QStringLiteral("清除数据前备份失败，未清除任何数据: ") + wiped.error;
        _show_box(QMessageBox::Critical, QStringLiteral("备份失败"),
                  QStringLiteral("清除前的备份未能完成，本地数据未清除：\n\n") + wiped.error
                      + QStringLiteral("\n\n详情请查看日志"));
        return;
    case db::WipeResult::Outcome::FAILED:
        qCWarning(lcData).noquote() << QStringLiteral("清除数据时出错: ") + wiped.error;
        _show_box(QMessageBox::Critical, QStringLiteral("清除失败"),
                  QStringLiteral("清除数据时出错：\n\n") + wiped.error + QStringLiteral("\n\n详情请查看日志"));
        return;
    }
}

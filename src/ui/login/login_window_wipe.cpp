// Wiping the local history database from the login window.
#include "db/local_data_wipe.h"
#include "ui/login/login_window.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QAbstractButton>
#include <QMessageBox>

// Only asks; nothing is deleted until Yes is clicked. open() returns at once, so the answer
// arrives later through buttonClicked.
void LoginWindow::_clear_app_data()
{
    const QString text = QStringLiteral("此操作将清空本地所有数据，包括：\n\n"
                                        "• 设备配置信息\n• 历史指标数据\n• 报警记录\n• 报警处理记录\n\n"
                                        "注意：此操作不影响服务器上的设备列表\n"
                                        "注意：不会清除登录token（可继续使用当前账户）\n\n"
                                        "此操作不可恢复，确定继续吗？");
    auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("确认清除数据"), text,
                                QMessageBox::Yes | QMessageBox::No, this);
    // Pressing Enter straight away therefore keeps the data.
    box->setDefaultButton(QMessageBox::No);
    // The box lives on the heap because it outlasts this call, and it deletes itself once closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton *button) {
        if (box->standardButton(button) == QMessageBox::Yes)
            _wipe_local_database();
    });
    box->open();
}

// Runs the wipe in the calling thread and reports each outcome in a box. It passes on only the
// database path and leaves the settings alone, which is why the stored token survives.
void LoginWindow::_wipe_local_database()
{
    const db::WipeResult wiped = db::wipe_local_data(paths::get_db_path());
    switch (wiped.outcome) {
    case db::WipeResult::Outcome::NO_DATABASE:
        _show_box(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("本地数据库不存在，无需清除"));
        return;
    case db::WipeResult::Outcome::WIPED:
        logging::diag(QStringLiteral("本地数据已清除，共删除 %1 条记录").arg(wiped.cleared_count));
        _show_box(QMessageBox::Information, QStringLiteral("清除成功"),
                  QStringLiteral("本地数据已清除\n\n共删除 %1 条记录\n\n重新登录后将从服务器获取最新设备列表")
                      .arg(wiped.cleared_count));
        return;
    case db::WipeResult::Outcome::FAILED:
        // The error text is joined with + rather than put in through arg(), so a percent sign in
        // it stays as it is.
        logging::diag(QStringLiteral("清除数据时出错: ") + wiped.error);
        _show_box(QMessageBox::Critical, QStringLiteral("清除失败"),
                  QStringLiteral("清除数据时出错：\n\n") + wiped.error + QStringLiteral("\n\n详情请查看日志"));
        return;
    }
}

// Wiping the local history database from the login window.
#include "ui/login_window.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QAbstractButton>
#include <QFileInfo>
#include <QMessageBox>

#include <exception>

// Empties the local history tables once the user has agreed, in one transaction, and reports how
// many rows went. The question box is opened without waiting: open() returns at once, and the wipe
// starts from the button handler when Yes is pressed. The wipe works on its own connection to the
// database file, passes over tables the file does not have, and turns a standard exception into a
// log line and an error box.
void LoginWindow::_clear_app_data()
{
    const QString text = QStringLiteral("此操作将清空本地所有数据，包括：\n\n"
                                        "• 设备配置信息\n• 历史指标数据\n• 报警记录\n• 报警处理记录\n\n"
                                        "注意：此操作不影响服务器上的设备列表\n"
                                        "注意：不会清除登录token（可继续使用当前账户）\n\n"
                                        "此操作不可恢复，确定继续吗？");
    auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("确认清除数据"), text,
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setDefaultButton(QMessageBox::No);
    // The box lives on the heap because it must outlast this method; this attribute deletes it
    // once it is closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton *button) {
        if (box->standardButton(button) == QMessageBox::Yes)
            _wipe_local_database();
    });
    box->open();
}

void LoginWindow::_wipe_local_database()
{
    const QString path = paths::get_db_path();
    // The database is opened below without the create flag, so a missing file would end in an
    // error; here it becomes a plain notice.
    if (!QFileInfo::exists(path)) {
        _show_box(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("本地数据库不存在，无需清除"));
        return;
    }
    // Fixed statements in the order the tables are emptied.
    static const char *const TABLES[][2] = {
        {"device_data", "DELETE FROM device_data"},
        {"device_status", "DELETE FROM device_status"},
        {"alarm_history", "DELETE FROM alarm_history"},
        {"alarm_process_log", "DELETE FROM alarm_process_log"},
        {"device_config", "DELETE FROM device_config"},
    };
    try {
        qint64 cleared_count = 0;
        {
            // The inner block ends the statement, the transaction and the connection before the
            // result box is shown. The 5000 is the busy timeout in milliseconds, for when another
            // connection holds the lock.
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE, 5000);
            // Rolls back in its destructor unless commit() was reached, so a failure at the fourth
            // table also restores the first three.
            SQLite::Transaction transaction(db);
            SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
            for (const auto &table : TABLES) {
                // SQLite refuses to bind to a statement that has been stepped and not reset.
                exists.reset();
                exists.bind(1, table[0]);
                if (!exists.executeStep())
                    continue;
                // exec() returns the rows changed by the statement: 10 rows in one table and 2 in
                // the next give 12.
                cleared_count += db.exec(table[1]);
            }
            transaction.commit();
        }
        logging::diag(QStringLiteral("本地数据已清除，共删除 %1 条记录").arg(cleared_count));
        _show_box(QMessageBox::Information, QStringLiteral("清除成功"),
                  QStringLiteral("本地数据已清除\n\n共删除 %1 条记录\n\n重新登录后将从服务器获取最新设备列表")
                      .arg(cleared_count));
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        logging::diag(QStringLiteral("清除数据时出错: ") + error);
        _show_box(QMessageBox::Critical, QStringLiteral("清除失败"),
                  QStringLiteral("清除数据时出错：\n\n") + error + QStringLiteral("\n\n详情请查看日志"));
    }
}

#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QLockFile;
class QMessageBox;
class QWidget;

// Start-up steps that can stop the program before any window opens.
namespace startup {

// The exit code of a start that found its data directory in use.
inline constexpr int ALREADY_RUNNING_EXIT_CODE = 2;

// Takes the data directory for this process: the lock file "dashboard.lock"
// in it, held as long as *held lives. A lock left by a process that is gone
// (a crash, a power cut) is taken over. While another running program holds
// it, the critical "程序已在运行" box says so and false comes back with
// nothing in the directory touched: the caller ends with
// ALREADY_RUNNING_EXIT_CODE. SIGTERM and SIGINT close the box as its button
// does. A lock that cannot be made at all is logged and start-up goes on.
bool lock_data_dir(const QString &data_dir, std::unique_ptr<QLockFile> *held);
QString lock_file_path(const QString &data_dir);

// Brings the history database to the target version. A file that is not a
// database at all is set aside as "dashboard.db.damaged-{time}" and a new
// history started; notice then holds what the nurse is to be told. Any other
// failure is logged, shown in the critical "数据库错误" box and returns false:
// the caller ends the process with code 1.
bool migrate_database(const QString &db_path, int target_version = 101, QString *notice = nullptr);

// Tells the nurse what start-up had to repair (a settings file or history set
// aside): one warning box, parented to the window just shown and not
// waiting, so monitoring goes on while it is open. Nothing when empty.
void show_notices(QWidget *parent, const QStringList &notices);
// The box show_notices opens, not yet shown.
QMessageBox *notice_box(QWidget *parent, const QStringList &notices);

// Installs Qt's own Chinese texts (the standard buttons of message boxes) on
// the application. False, with a warning in the log, when they are missing.
bool install_qt_translation();

} // namespace startup

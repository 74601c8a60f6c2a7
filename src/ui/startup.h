#pragma once

#include <QString>

// Start-up steps that can stop the program before any window opens.
namespace startup {

// Brings the history database to the target version. On failure logs it,
// shows the critical "数据库错误" box and returns false: the caller ends the
// process with code 1.
bool migrate_database(const QString &db_path, int target_version = 101);

// Installs Qt's own Chinese texts (the standard buttons of message boxes) on
// the application. False, with a warning in the log, when they are missing.
bool install_qt_translation();

} // namespace startup

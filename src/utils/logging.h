#pragma once

#include <QLoggingCategory>
#include <QString>

// Components that write to dashboard.log; everything else prints diagnostic
// lines to standard output with diag().
Q_DECLARE_LOGGING_CATEGORY(lcMain)
Q_DECLARE_LOGGING_CATEGORY(lcMigrate)
Q_DECLARE_LOGGING_CATEGORY(lcApi)
Q_DECLARE_LOGGING_CATEGORY(lcData)
Q_DECLARE_LOGGING_CATEGORY(lcMqtt)

namespace logging {

// Installs the process-wide handler: records of INFO and above from the
// components above go to the log file (UTF-8, appended) and to stderr as
// "2025-12-04 08:30:05,123 - {component} - {LEVEL} - {message}".
// Without a path the file is paths::log_file_path(), opened at the first record: by then the
// application and its identity exist, which the user's data location depends on.
void install(const QString &log_file_path = QString());
void uninstall();

// The line as written, without the newline (exposed for tests).
QString format_line(const QDateTime &when, const QString &component, QtMsgType type, const QString &message);

// A diagnostic line on standard output.
void diag(const QString &line);

} // namespace logging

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
// The audit trail of the alarm system: raised, latched, paused, acknowledged, sound.
Q_DECLARE_LOGGING_CATEGORY(lcAlarm)

namespace logging {

// Installs the process-wide handler: records of INFO and above from the
// components above go to the log file (UTF-8, appended) and to stderr as
// "2025-12-04 08:30:05,123 - {component} - {LEVEL} - {message}".
// A record is always one line: control characters in the message are escaped.
// The file is created 0600 and rotated by size (dashboard.log.1 the newest of
// the kept ones).
// Without a path the file is paths::log_file_path(), opened at the first record: by then the
// application and its identity exist, which the user's data location depends on.
void install(const QString &log_file_path = QString());
void uninstall();

// The line as written, without the newline (exposed for tests).
QString format_line(const QDateTime &when, const QString &component, QtMsgType type, const QString &message);

// Size at which dashboard.log is rotated, and how many older files are kept.
inline constexpr qint64 DEFAULT_ROTATE_BYTES = 10 * 1024 * 1024;
inline constexpr int DEFAULT_KEPT_FILES = 5;
void set_rotation(qint64 max_bytes, int kept_files);

// Text from outside (a device's payload, a server's answer) made fit for a
// log line: control characters escaped, cut to about max_chars with the
// full size noted, so a peer can neither flood the log nor forge a line.
inline constexpr int FOREIGN_TEXT_CHARS = 200;
QString foreign(const QString &text, int max_chars = FOREIGN_TEXT_CHARS);
QString foreign(const QByteArray &bytes, int max_chars = FOREIGN_TEXT_CHARS);

// A diagnostic line on standard output.
void diag(const QString &line);

} // namespace logging

#pragma once

#include <QDateTime>
#include <QString>

// A history file that SQLite refuses outright (not a database, or damaged in
// its structure) would stop every start; it is set aside instead, so that
// monitoring starts on a new history and the old bytes stay for recovery.
namespace db {

// Whether the file exists and SQLite reports it as not a database or as
// malformed. A valid database whose migration fails is not damaged.
bool is_damaged(const QString &db_path);

// Moves the file and its -wal and -shm to "{name}.damaged-{yyyyMMdd-HHmmss}"
// (and "-wal"/"-shm" after that), 0600. Returns the new path of the main
// file, or empty when it could not be moved.
QString set_aside_damaged(const QString &db_path, const QDateTime &when);

} // namespace db

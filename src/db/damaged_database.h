#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace SQLite {
class Database;
}

// A history file that SQLite refuses outright (not a database, or damaged in
// its structure) would stop every start; it is set aside instead, so that
// monitoring starts on a new history and the old bytes stay for recovery.
// While the program runs the writer does the same with a file that another
// one replaced or overwrote.
namespace db {

// Whether the file exists and SQLite reports it as not a database or as
// malformed. A valid database whose migration fails is not damaged.
bool is_damaged(const QString &db_path);

// Moves the file and its -wal and -shm to "{name}.damaged-{yyyyMMdd-HHmmss}"
// (and "-wal"/"-shm" after that), 0600. Returns the new path of the main
// file, or empty when it could not be moved.
QString set_aside_damaged(const QString &db_path, const QDateTime &when);

// What the nurse is told once the file was set aside and a new history made.
QString set_aside_notice(const QString &aside_path);

// What a file found at the history path holds.
enum class HistoryFile {
    missing,
    history, // a database with our tables (some may be missing), each with the columns written to it
    foreign, // a database without them: another program's, or empty
    damaged, // not a database, or malformed
    unknown, // could not be read (locked, I/O error): taken as it is
};
HistoryFile inspect_history_file(const QString &db_path);

// Which file a path names (device and inode), to notice one deleted or
// replaced under an open connection: SQLite goes on writing into an unlinked
// or renamed file.
struct FileIdentity
{
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity &) const = default;
};
FileIdentity file_identity(const QString &path);

// Whether the main file under an open connection still starts as a database
// in the connection's journal mode. Read through the connection's own file
// handle: opening the file a second time and closing it would drop the
// connection's POSIX locks. False when it was overwritten in place (by
// bytes that are no database, or by a file in another journal mode).
bool main_file_intact(SQLite::Database &db, bool wal);

} // namespace db

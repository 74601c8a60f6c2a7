#pragma once

#include "db/db_error.h"

#include <QString>

#include <functional>
#include <map>

namespace SQLite {
class Database;
}

// Brings the history database to a schema version, kept in the file's
// user_version header field, with a backup before every step and a log of its
// own (logs/db_migration.log in paths::log_dir(), plus the main log).
namespace db {

inline constexpr int TARGET_VERSION = 101;

// A step changes the schema inside the transaction the manager opened.
using MigrationStep = std::function<void(SQLite::Database &)>;

// Target version -> step. A further version is added by registering a step.
extern std::map<int, MigrationStep> MIGRATIONS;

void baseline_migration_101(SQLite::Database &db);
void migration_101_to_102(SQLite::Database &db);

// Runs the registered steps up to target_version. Throws DatabaseError when a
// step, a backup copy or opening the file fails; the failed step leaves no
// trace and the version stays where it was.
void ensure_up_to_date(const QString &db_path, int target_version = TARGET_VERSION, bool make_snapshot = false);

// A consistent copy in the backups directory beside the data directory,
// named "{yyyyMMdd_HHmmss}_{base}[_{label}].db"; returns its path. Throws
// DatabaseError only when the fallback file copy fails.
QString backup_database(const QString &db_path, const QString &label = QString());

int get_user_version(SQLite::Database &db);
void set_user_version(SQLite::Database &db, int version);

// "1.01" -> 101.
int version_to_int(const QString &label);

// Writes db_struct_{version_label}.txt into out_dir. Throws on failure.
void snapshot_schema(const QString &db_path, const QString &out_dir, const QString &version_label, int version_int);

// Where the migration log goes (created with its directory on first use).
QString migration_log_path();

} // namespace db

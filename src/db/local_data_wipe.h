#pragma once

#include <QString>
#include <QtGlobal>

// Emptying the local history: every row of the five history tables in one
// transaction, after a copy of the whole file into backups/ (the migration's
// backup, "{yyyyMMdd_HHmmss}_dashboard_before_wipe.db") that was read back
// and found to hold every row about to go. Settings, token and remembered
// login live elsewhere and are not touched. Callers above the data layer see
// no SQL.
namespace db {

struct WipeResult
{
    enum class Outcome { NO_DATABASE, WIPED, BACKUP_FAILED, FAILED };
    Outcome outcome = Outcome::FAILED;
    qint64 cleared_count = 0; // rows deleted, when WIPED
    QString backup_path;      // the copy, when WIPED
    QString error;            // why it failed, when BACKUP_FAILED or FAILED
};

// A missing file is reported, never created; a table that does not exist is
// skipped. Nothing is deleted unless the backup holds every row and every
// table was emptied.
WipeResult wipe_local_data(const QString &db_path);

} // namespace db

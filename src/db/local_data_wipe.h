#pragma once

#include <QString>
#include <QtGlobal>

// Emptying the local history: every row of the five history tables in one
// transaction. Settings, token and remembered login live elsewhere and are
// not touched. Callers above the data layer see no SQL.
namespace db {

struct WipeResult
{
    enum class Outcome { NO_DATABASE, WIPED, FAILED };
    Outcome outcome = Outcome::FAILED;
    qint64 cleared_count = 0; // rows deleted, when WIPED
    QString error;            // why it failed, when FAILED
};

// A missing file is reported, never created; a table that does not exist is
// skipped. Nothing is deleted unless every table was emptied.
WipeResult wipe_local_data(const QString &db_path);

} // namespace db

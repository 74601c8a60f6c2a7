/*
 * Empties the history tables inside one transaction and reports the outcome as a value. Each table
 * is looked up in sqlite_master first, so a file lacking one still gets the rest cleared. WIPED is
 * set after the commit; an earlier exception destroys the transaction, which rolls the deletions
 * back, and becomes FAILED with its text.
 */
#include "db/local_data_wipe.h"

#include "db/schema.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFileInfo>

#include <exception>

namespace db {

namespace {

// Fixed statements, in the order the tables are emptied.
constexpr const char *WIPE_ORDER[][2] = {
    {"device_data", "DELETE FROM device_data"},
    {"device_status", "DELETE FROM device_status"},
    {"alarm_history", "DELETE FROM alarm_history"},
    {"alarm_process_log", "DELETE FROM alarm_process_log"},
    {"device_config", "DELETE FROM device_config"},
};

} // namespace

WipeResult wipe_local_data(const QString &db_path)
{
    WipeResult result;
    if (!QFileInfo::exists(db_path)) {
        result.outcome = WipeResult::Outcome::NO_DATABASE;
        return result;
    }
    try {
        SQLite::Database db = open_database(db_path);
        SQLite::Transaction transaction(db);
        SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        qint64 cleared = 0;
        for (const auto &table : WIPE_ORDER) {
            // SQLite refuses to bind on a statement that has been stepped and not reset.
            exists.reset();
            exists.bind(1, table[0]);
            if (!exists.executeStep())
                continue;
            // Rows that a delete trigger removes are not part of this count.
            cleared += db.exec(table[1]);
        }
        transaction.commit();
        result.outcome = WipeResult::Outcome::WIPED;
        result.cleared_count = cleared;
    } catch (const std::exception &e) {
        result.outcome = WipeResult::Outcome::FAILED;
        result.error = QString::fromUtf8(e.what());
    }
    return result;
}

} // namespace db

/*
 * Empties the history tables after proving that a backup holds the same number of rows in each.
 * wipe_local_data takes the write lock, counts the rows, has backup_database make the copy,
 * recounts in that copy and deletes only when both counts agree. The lock has to be held from the
 * first count to the commit, or another writer could add rows that the copy lacks. Failures after
 * the file is found come back in the result rather than as exceptions.
 */
#include "db/local_data_wipe.h"

#include "db/db_error.h"
#include "db/migration_manager.h"
#include "db/schema.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFileInfo>

#include <array>
#include <exception>
#include <iterator>
#include <optional>

namespace db {

namespace {

// The name is bound as a value in the lookup in sqlite_master. Counting and deleting need whole
// statements, because SQL takes no bound parameter for a table name.
struct HistoryTable
{
    const char *name;
    const char *count;
    const char *wipe;
};

// Fixed statements, in the order the tables are emptied.
constexpr HistoryTable HISTORY_TABLES[] = {
    {"device_data", "SELECT count(*) FROM device_data", "DELETE FROM device_data"},
    {"device_status", "SELECT count(*) FROM device_status", "DELETE FROM device_status"},
    {"alarm_history", "SELECT count(*) FROM alarm_history", "DELETE FROM alarm_history"},
    {"alarm_process_log", "SELECT count(*) FROM alarm_process_log", "DELETE FROM alarm_process_log"},
    {"device_config", "SELECT count(*) FROM device_config", "DELETE FROM device_config"},
};

// Rows of each history table; nullopt for a table the file does not have.
using Counts = std::array<std::optional<qint64>, std::size(HISTORY_TABLES)>;

Counts count_rows(SQLite::Database &db)
{
    Counts counts;
    SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // The statement is still on its last row from the previous round and must be reset before
        // it can be bound again.
        exists.reset();
        exists.bind(1, HISTORY_TABLES[i].name);
        if (exists.executeStep())
            counts[i] = db.execAndGet(HISTORY_TABLES[i].count).getInt64();
    }
    return counts;
}

// Throws at the first table that differs. Absence counts as well: a table with 0 rows in the
// original but missing from the copy fails, since nullopt does not equal 0.
void check_backup(const QString &backup_path, const Counts &expected)
{
    SQLite::Database copy(backup_path.toStdString(), SQLite::OPEN_READONLY);
    const Counts found = count_rows(copy);
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i] != expected[i])
            throw DatabaseError(QStringLiteral("备份不完整：%1 表原有 %2 条记录，备份中 %3 条")
                                    .arg(QLatin1String(HISTORY_TABLES[i].name))
                                    .arg(expected[i].value_or(0))
                                    .arg(found[i] ? QString::number(*found[i]) : QStringLiteral("无此表"))
                                    .toStdString());
    }
}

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
        // Writers wait from here until the rows are gone, so the copy holds
        // exactly what is deleted.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // Counted under the write lock, so the numbers still hold when the backup is compared with
        // them.
        const Counts before = count_rows(db);
        try {
            const QString backup = backup_database(db_path, QStringLiteral("before_wipe"));
            check_backup(backup, before);
            result.backup_path = backup;
        } catch (const std::exception &e) {
            // Returning here destroys the uncommitted transaction, which rolls back and releases
            // the lock with no row deleted.
            result.outcome = WipeResult::Outcome::BACKUP_FAILED;
            result.error = QString::fromUtf8(e.what());
            return result;
        }
        qint64 cleared = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            // A DELETE on a table that does not exist would throw and undo the whole wipe. exec
            // returns the rows it deleted, so tables with 3, 0 and 2 rows add up to 5.
            if (before[i])
                cleared += db.exec(HISTORY_TABLES[i].wipe);
        }
        transaction.commit();
        // Set after the commit, so a commit that throws ends as FAILED and not as WIPED.
        result.outcome = WipeResult::Outcome::WIPED;
        result.cleared_count = cleared;
    } catch (const std::exception &e) {
        // Unwinding has already rolled the transaction back by now. The path is cleared from the
        // result, but a backup that was made stays on disk.
        result.outcome = WipeResult::Outcome::FAILED;
        result.backup_path.clear();
        result.error = QString::fromUtf8(e.what());
    }
    return result;
}

} // namespace db

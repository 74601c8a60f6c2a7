/*
 * Deletes expired rows from two tables on a thread with its own database connection. Within each
 * table it walks the device addresses in order and removes old rows in a series of IMMEDIATE
 * transactions, timing each one to choose the size of the next and the pause after it.
 * Interruption is checked between transactions, and only a pass that was not interrupted and did
 * not throw emits cleanup_completed.
 */
#include "core/data_cleanup_thread.h"

#include "db/schema.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QElapsedTimer>

#include <algorithm>
#include <optional>
#include <string>

namespace {

constexpr int FIRST_CHUNK_ROWS = 2000;
constexpr int MIN_CHUNK_ROWS = 100;
constexpr int MAX_CHUNK_ROWS = 200000;
constexpr int MIN_PAUSE_MS = 20;

// The next device key after `after` (the first when none), by an index seek.
std::optional<std::string> next_mac(SQLite::Database &db, const std::string &table,
                                    const std::optional<std::string> &after)
{
    // The strict comparison moves past the given address, so the walk ends even when that device
    // still has newer rows. The statement has a parameter only when an address is given, hence the
    // conditional bind.
    SQLite::Statement query(db, after ? "SELECT mac_address FROM " + table
                                            + " WHERE mac_address > ? ORDER BY mac_address LIMIT 1"
                                      : "SELECT mac_address FROM " + table + " ORDER BY mac_address LIMIT 1");
    if (after)
        query.bind(1, *after);
    if (!query.executeStep())
        return std::nullopt;
    return query.getColumn(0).getString();
}

} // namespace

DataCleanupThread::DataCleanupThread(const QString &db_path, int retention_days, QObject *parent)
    : DataCleanupThread(db_path, retention_days, HOLD_TARGET_MS, parent)
{
}

DataCleanupThread::DataCleanupThread(const QString &db_path, int retention_days, int hold_target_ms, QObject *parent)
    : QThread(parent)
    , m_db_path(db_path)
    , m_retention_days(retention_days)
    , m_hold_target_ms(std::max(1, hold_target_ms))
{
    setObjectName(QStringLiteral("DataCleanupThread"));
}

DataCleanupThread::~DataCleanupThread()
{
    // A QThread must not be destroyed while it runs, so the destructor asks for an early end and
    // then waits for the current transaction and pause to finish.
    requestInterruption();
    wait();
}

void DataCleanupThread::run()
{
    m_transactions.store(0);
    m_longest_hold_ms.store(0);
    try {
        SQLite::Database db = db::open_database(m_db_path);
        db::set_bulk_pragmas(db);
        // Local wall-clock days, so a change of daylight saving time keeps the day boundary.
        const double cutoff
            = static_cast<double>(clock_source::now_datetime().addDays(-m_retention_days).toMSecsSinceEpoch()) / 1000.0;

        // Captured by reference and shared by both tables, so the size learnt on device_data is
        // the starting size for alarm_history.
        int chunk = FIRST_CHUNK_ROWS;
        // Table names come from this list only.
        const auto delete_old = [&](const std::string &table) {
            int deleted = 0;
            // The limit sits in a subquery because DELETE with its own LIMIT works only in SQLite
            // builds that enable it. The statement is prepared once and reset for each
            // transaction.
            SQLite::Statement remove(db, "DELETE FROM " + table + " WHERE rowid IN (SELECT rowid FROM " + table
                                             + " WHERE mac_address = ? AND timestamp < ? LIMIT ?)");
            std::optional<std::string> mac = next_mac(db, table, std::nullopt);
            while (mac && !isInterruptionRequested()) {
                QElapsedTimer held;
                SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
                // Started after the IMMEDIATE transaction has taken the write lock, so time spent
                // waiting for the lock does not count as holding it.
                held.start();
                remove.reset();
                remove.bind(1, *mac);
                remove.bind(2, cutoff);
                remove.bind(3, chunk);
                const int removed = remove.exec();
                tx.commit();
                const qint64 hold = held.elapsed();
                deleted += removed;
                m_transactions.fetch_add(1);
                m_longest_hold_ms.store(std::max(m_longest_hold_ms.load(), hold));
                // Kept because chunk changes before the comparison below. With a target of 100 ms
                // and 2000 rows, a hold of 200 ms gives 2000 * 0.7 * 100 / 200 = 700 rows, a hold
                // of 40 ms gives 4000, and holds from 50 to 100 ms leave the size alone.
                const int asked = chunk;
                // Aim the next transaction at the hold target.
                if (hold > m_hold_target_ms)
                    chunk = std::max(MIN_CHUNK_ROWS, static_cast<int>(chunk * 0.7 * m_hold_target_ms / hold));
                else if (hold < m_hold_target_ms / 2)
                    chunk = std::min(MAX_CHUNK_ROWS, chunk * 2);
                // Fewer rows than asked for means this device has no old ones left. An exact match
                // may hide more, so the same device gets another turn, which may delete nothing.
                if (removed < asked)
                    mac = next_mac(db, table, mac);
                // The lock is free for at least as long as it was held.
                if (removed > 0)
                    QThread::msleep(static_cast<unsigned long>(std::max<qint64>(MIN_PAUSE_MS, hold)));
            }
            return deleted;
        };
        const int data_deleted = delete_old("device_data");
        const int alarm_deleted = delete_old("alarm_history");
        if (isInterruptionRequested())
            return;

        qCInfo(lcData).noquote() << QStringLiteral("数据清理完成，删除 %1 条设备数据，%2 条报警记录")
                                        .arg(data_deleted)
                                        .arg(alarm_deleted);
        qCInfo(lcData).noquote() << QStringLiteral("数据清理分 %1 次提交，最长持锁 %2 ms")
                                        .arg(m_transactions.load())
                                        .arg(m_longest_hold_ms.load());
        emit cleanup_completed(data_deleted + alarm_deleted);
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("数据清理失败: ") + QString::fromUtf8(e.what());
    }
}

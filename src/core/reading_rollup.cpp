#include "core/reading_rollup.h"

#include "core/data_write_thread.h"

#include "db/history_sql.h"
#include "db/raw_statement.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>

using reading_summary::bucket_of;
using reading_summary::bucket_start;

void ReadingRollup::store_finished(SQLite::Database &db)
{
    if (m_finished.empty())
        return;
    const db::RawStatement count = db::prepare_raw(db, db::DEVICE_ROW_COUNT_SQL);
    const db::RawStatement insert = db::prepare_raw(db, reading_summary::STORE_SQL);
    for (const Minute &m : m_finished) {
        if (!m.summary.in_order)
            continue;
        sqlite3_reset(count.get());
        sqlite3_bind_text(count.get(), 1, m.mac.c_str(), static_cast<int>(m.mac.size()), SQLITE_STATIC);
        sqlite3_bind_double(count.get(), 2, bucket_start(m.minute));
        sqlite3_bind_double(count.get(), 3, bucket_start(m.minute + 1));
        if (!db::next_raw_row(db, count.get()) || sqlite3_column_int64(count.get(), 0) != m.summary.rows)
            continue;
        m_unsummed.erase(key_of(m.mac, m.minute));
        reading_summary::bind_row(insert.get(), m.mac, m.minute, m.summary);
        db::next_raw_row(db, insert.get());
    }
}

std::string ReadingRollup::key_of(const std::string &mac, qint64 minute)
{
    return mac + '\n' + std::to_string(minute);
}

void ReadingRollup::mark_stale(SQLite::Database &db, const std::vector<WriteRecord> &batch)
{
    m_unsummed_pending.clear();
    std::optional<db::RawStatement> remove;
    for (const WriteRecord &record : batch) {
        if (record.kind != WriteKind::device_data)
            continue;
        const std::string mac = record.mac.toStdString();
        const qint64 minute = bucket_of(record.ts);
        std::string key = key_of(mac, minute);
        if (m_unsummed.count(key)
            || std::find(m_unsummed_pending.begin(), m_unsummed_pending.end(), key) != m_unsummed_pending.end())
            continue;
        if (!remove)
            remove.emplace(db::prepare_raw(db, "DELETE FROM device_data_minute WHERE mac_address = ? AND minute = ?"));
        sqlite3_reset(remove->get());
        sqlite3_bind_text(remove->get(), 1, mac.c_str(), static_cast<int>(mac.size()), SQLITE_STATIC);
        sqlite3_bind_int64(remove->get(), 2, minute);
        db::next_raw_row(db, remove->get());
        m_unsummed_pending.push_back(std::move(key));
    }
}

void ReadingRollup::before_rows(SQLite::Database &db, const std::vector<WriteRecord> &batch)
{
    store_finished(db);
    mark_stale(db, batch);
}

void ReadingRollup::committed(const std::vector<WriteRecord> &batch)
{
    m_finished.clear(); // stored with this batch
    if (!m_enabled)
        return;
    // Kept small: a device minute forgotten only costs one removal more.
    if (m_unsummed.size() + m_unsummed_pending.size() > MAX_UNSUMMED)
        m_unsummed.clear();
    for (std::string &key : m_unsummed_pending)
        m_unsummed.insert(std::move(key));
    m_unsummed_pending.clear();
    for (const WriteRecord &record : batch) {
        if (record.kind != WriteKind::device_data)
            continue;
        std::string mac = record.mac.toStdString();
        const qint64 minute = bucket_of(record.ts);
        auto it = m_current.find(mac);
        if (it == m_current.end()) {
            it = m_current.emplace(mac, Minute{mac, minute, {}}).first;
        } else if (it->second.minute != minute) {
            m_finished.push_back(std::move(it->second));
            it->second = Minute{std::move(mac), minute, {}};
        }
        it->second.summary.add(record.type.toStdString(), record.ts, record.number);
    }
}

void ReadingRollup::finish(SQLite::Database &db)
{
    if (!m_enabled)
        return;
    for (auto &[mac, minute] : m_current)
        m_finished.push_back(std::move(minute));
    m_current.clear();
    // If anything throws before commit(), the transaction is rolled back when tx goes out of
    // scope.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    store_finished(db);
    tx.commit();
    m_finished.clear();
}

void ReadingRollup::reset()
{
    m_current.clear();
    m_finished.clear();
    m_unsummed.clear();
    m_unsummed_pending.clear();
    m_enabled = true;
}

void ReadingRollup::disable()
{
    m_current.clear();
    m_finished.clear();
    m_unsummed.clear();
    m_unsummed_pending.clear();
    m_enabled = false;
}

#pragma once

#include "core/reading_summary.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SQLite {
class Database;
}
struct WriteRecord;

// Keeps device_data_minute beside the writer's readings. Each device's
// readings of the current minute are summed up in memory; when a later
// minute begins, the finished one is stored with the next batch, and only
// when its row count is the file's count of that minute (rows from before a
// restart, given up or dropped leave it unsaid). A row written to a minute
// later removes its summary: the writer's connection runs without the
// table's triggers (they stay for every other writer), so the summaries of
// the minutes a batch writes to are removed here, in the batch's transaction.
class ReadingRollup
{
public:
    // Inside a batch's transaction, before its rows: stores the minutes
    // finished by the batches before it, then removes any stored summary of
    // a minute the batch writes to.
    void before_rows(SQLite::Database &db, const std::vector<WriteRecord> &batch);
    // Once the batch is committed.
    void committed(const std::vector<WriteRecord> &batch);
    // Stores every minute still being summed, in its own transaction; at the writer's end.
    void finish(SQLite::Database &db);
    // Another file is open: nothing summed so far belongs to it.
    void reset();
    // The table cannot be written: no more summaries on this connection.
    // Those stored stay right: the triggers remove any whose rows change.
    void disable();
    bool enabled() const { return m_enabled; }

private:
    struct Minute
    {
        std::string mac;
        qint64 minute = 0;
        reading_summary::Summary summary;
    };
    static constexpr std::size_t MAX_UNSUMMED = 4096;

    void store_finished(SQLite::Database &db);
    void mark_stale(SQLite::Database &db, const std::vector<WriteRecord> &batch);
    static std::string key_of(const std::string &mac, qint64 minute);

    std::unordered_map<std::string, Minute> m_current; // by device
    std::vector<Minute> m_finished;                    // not stored yet
    // Device minutes known to have no stored summary in the file, so a row
    // written to them needs no removal; those of the open batch join at its commit.
    std::unordered_set<std::string> m_unsummed;
    std::vector<std::string> m_unsummed_pending;
    bool m_enabled = true;
};

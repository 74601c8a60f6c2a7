#pragma once

#include "core/reading_summary.h"

#include <string>
#include <unordered_map>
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
// later removes its summary by the table's triggers.
class ReadingRollup
{
public:
    // Inside a batch's transaction, before its rows: stores the minutes
    // finished by the batches before it.
    void before_rows(SQLite::Database &db);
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
    void store_finished(SQLite::Database &db);

    std::unordered_map<std::string, Minute> m_current; // by device
    std::vector<Minute> m_finished;                    // not stored yet
    bool m_enabled = true;
};

#pragma once

#include "core/bounded_queue.h"
#include "db/busy_timeout.h"
#include "utils/json.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

enum class WriteKind : int {
    device_data,     // a device_data row
    device_status,   // a device_status row
    alarm_event,     // an alarm_history row without the event columns
    alarm_event_ext, // an alarm_history row from payload, replacing one with its event_id
    event_status,    // a nurse's status change of an event and its processing-log row
};

// Alarm events and status changes are never given up; readings may be.
inline bool is_kept_until_stored(WriteKind kind)
{
    return kind == WriteKind::alarm_event || kind == WriteKind::alarm_event_ext || kind == WriteKind::event_status;
}

// One record on the write queue. Which fields count depends on the kind.
struct WriteRecord
{
    WriteKind kind = WriteKind::device_data;
    QString mac;
    double ts = 0.0;                 // Unix seconds
    QString type;                    // data type, status type or alarm type
    std::optional<double> number;    // device_data value
    std::optional<QString> text;     // device_status value, alarm_event message
    std::optional<std::string> json; // json_data or health_data text
    // alarm_event_ext: mac, ts, alarm_type, message, health_json (required);
    // event_id, metric_type, metric_value_raw, metric_value_text, status.
    Json payload;
    // event_status: the event, its new status (type) and the log action; ts
    // is the time of the action.
    QString event_id;
    QString action;
};

// How hard the writer tries. The defaults are the program's; tests shorten them.
struct WriteTuning
{
    int busy_timeout_ms = db::BUSY_TIMEOUT_MS; // wait for another connection's lock
    int retry_delay_ms = 1000;                 // pause before a failed batch is tried again
    int reading_tries = 3;                     // tries before a failing batch's readings are given up
};

using WriteQueue = BoundedQueue<WriteRecord>;

// Drains the write queue into the database on its own connection, in
// batches of one transaction each: a batch is written at 100 records, 0.5 s
// after the last commit, or when a 0.2 s wait brings nothing.
//
// A batch that fails because the file is busy or cannot be written is tried
// again after a pause, holding back the records behind it so the order
// stays: a nurse's status change lands after its event. While another
// connection holds the lock, the batch's readings are given up after
// reading_tries failed tries (counted in the log); when the storage itself
// fails (disk full, read-only, I/O error) they are kept and tried until space
// returns, the bounded queue behind them being the buffer. Alarm events and
// status changes are always tried until they are stored. On a full disk the
// WAL is checkpointed and truncated first, so it never holds the space the
// batch needs; it is kept small throughout (journal_size_limit).
//
// Before each batch the file at db_path is compared with the one open: when
// it was deleted, replaced or overwritten in place, the connection is closed,
// so writes never go on into a file nobody can read. A file of ours at the
// path is opened and migrated; anything else there (not a database, damaged,
// another program's) is set aside as at start ("{name}.damaged-{time}") and a
// new history made, migrated and opened; database_reopened tells of it. A
// batch failing because the file is not a database, malformed or lacks our
// tables has the file looked at the same way before its next try. Readings
// are kept meanwhile: the bounded queue is all that may be lost. A record that
// can never be stored (a malformed payload) is dropped alone and the rest of
// its batch written. write_state_changed reports, from this thread, the
// change between storing and failing.
//
// stop() sets the interruption flag and wakes the waits; the current batch is
// then tried once more and records still in the queue stay there.
class DataWriteThread final : public QThread
{
    Q_OBJECT

public:
    static constexpr std::size_t BATCH_SIZE = 100;
    static constexpr int WAIT_MS = 200;
    static constexpr int COMMIT_INTERVAL_MS = 500;
    // Pages between automatic checkpoints (about 1 MB), and the size the WAL
    // is cut back to after one: the WAL and the file grow together on a full
    // disk, so a WAL larger than the free space can never be checkpointed.
    static constexpr int WAL_CHECKPOINT_PAGES = 256;
    static constexpr qint64 WAL_SIZE_LIMIT = 1024 * 1024;

    DataWriteThread(const QString &db_path, std::shared_ptr<WriteQueue> queue, QObject *parent = nullptr);
    DataWriteThread(const QString &db_path, std::shared_ptr<WriteQueue> queue, const WriteTuning &tuning,
                    QObject *parent = nullptr);
    ~DataWriteThread() override;
    Q_DISABLE_COPY_MOVE(DataWriteThread)

    // Returns at once.
    void stop();

    // How many records, counted from the first taken, have had their batch
    // written or dropped.
    std::uint64_t handled_count() const { return m_handled.load(std::memory_order_acquire); }

    // Makes the writer write, without waiting for its batch rules, every
    // record up to the count-th ever put on the queue, and waits for it at
    // most timeout_ms. True when they are handled; false at once when the
    // writer does not run.
    bool flush_until(std::uint64_t count, int timeout_ms);

    // Readings given up so far after failed tries.
    std::uint64_t given_up_count() const { return m_given_up.load(std::memory_order_acquire); }
    // How often the file was found deleted, replaced or unfit and opened anew.
    std::uint64_t reopen_count() const { return m_reopens.load(std::memory_order_acquire); }

signals:
    // ok false: a batch failed and waits to be tried again; reason is the
    // database's message; failing_since is the QElapsedTimer::msecsSinceReference()
    // when the failing batch was first tried. ok true: stored again after failures.
    void write_state_changed(bool ok, const QString &reason, qint64 failing_since);
    // A batch with a nurse's status change (ignore, to-do, resolve) is in the file.
    void status_changes_stored();
    // The file at the path was not the one open (deleted, replaced,
    // overwritten, damaged) and a history is open there again; reason says
    // which. notice, when the file was set aside, is what the nurse is told
    // (as when a damaged file is found at start).
    void database_reopened(const QString &reason, const QString &notice);

protected:
    void run() override;

private:
    void mark_handled(std::uint64_t taken);
    // Writes the batch, trying again while the file is busy; false when stop
    // came first and the batch is still unwritten.
    template<typename Write>
    bool store_batch(std::vector<WriteRecord> &batch, Write &&write);
    // Waits the retry delay; false when stop came first.
    bool pause_before_retry();

    const QString m_db_path;
    const std::shared_ptr<WriteQueue> m_queue;
    const WriteTuning m_tuning;
    std::atomic<std::uint64_t> m_handled{0};
    std::atomic<std::uint64_t> m_given_up{0};
    std::atomic<std::uint64_t> m_reopens{0};
    bool m_failing = false; // writer thread only
    std::atomic<std::uint64_t> m_flush_target{0};
    std::atomic<bool> m_exited{false};
    std::mutex m_progress_mutex;
    std::condition_variable m_progress;
    std::condition_variable m_stop_wake;
};

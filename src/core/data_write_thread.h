#pragma once

#include "core/bounded_queue.h"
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
};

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
};

using WriteQueue = BoundedQueue<WriteRecord>;

// Drains the write queue into the database on its own connection, in
// batches of one transaction each: a batch is written at 100 records, 0.5 s
// after the last commit, or when a 0.2 s wait brings nothing. stop() sets the
// interruption flag and wakes the wait; the current batch is then written and
// records still in the queue stay there.
class DataWriteThread final : public QThread
{
    Q_OBJECT

public:
    static constexpr std::size_t BATCH_SIZE = 100;
    static constexpr int WAIT_MS = 200;
    static constexpr int COMMIT_INTERVAL_MS = 500;

    DataWriteThread(const QString &db_path, std::shared_ptr<WriteQueue> queue, QObject *parent = nullptr);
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

protected:
    void run() override;

private:
    void mark_handled(std::uint64_t taken);

    const QString m_db_path;
    const std::shared_ptr<WriteQueue> m_queue;
    std::atomic<std::uint64_t> m_handled{0};
    std::atomic<std::uint64_t> m_flush_target{0};
    std::atomic<bool> m_exited{false};
    std::mutex m_progress_mutex;
    std::condition_variable m_progress;
};

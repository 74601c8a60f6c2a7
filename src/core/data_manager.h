#pragma once

#include "core/data_write_thread.h"
#include "db/history_records.h"
#include "utils/json.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class DataCleanupThread;
class QTimer;
class StationRunKeeper;

namespace SQLite {
class Database;
}

// A to-do, as get_pending_todos reads it.
struct TodoItem
{
    std::optional<QString> event_id;
    QDateTime timestamp;
    std::optional<QString> message;
    std::optional<QString> metric_type;
    std::optional<QString> metric_value_text;
};

// The gateway to the history database. Recording only queues a record for the
// writer thread and never blocks; queries and direct changes run on the
// calling (GUI) thread, each on its own short-lived connection. Nothing here
// throws except the constructor, when the file cannot be initialised.
//
// A busy or failing file loses no alarm event and no status change: the
// writer tries them again until they are stored (readings are given up after
// a few tries while another connection holds the lock, kept while the disk is
// full or read-only), alarm events are queued even when the queue is full,
// and status changes never wait for a lock on the GUI thread. A history file
// deleted or replaced under the program is opened anew; one replaced by
// something that is no history is set aside and a new one made.
// write_state_changed tells the window while writes fail.
class DataManager final : public QObject
{
    Q_OBJECT

public:
    static constexpr std::size_t QUEUE_CAPACITY = 10000;
    static constexpr int CLEANUP_INTERVAL_MS = 86400000;
    static constexpr int STOP_WAIT_MS = 2000;
    // Longest a status change gives the writer to catch up before it is
    // queued instead of stored at once.
    static constexpr int STATUS_CATCH_UP_MS = 10;
    // Longest a delete or a flush waits for the write queue.
    static constexpr int STATUS_FLUSH_WAIT_MS = 2000;

    // An empty db_path means paths::get_db_path(). Throws DatabaseError when
    // the database cannot be initialised.
    explicit DataManager(const QString &db_path = QString(), int retention_days = 3, QObject *parent = nullptr);
    // With the writer's busy timeout, retry pause and tries for readings set (tests).
    DataManager(const QString &db_path, int retention_days, const WriteTuning &tuning, QObject *parent = nullptr);
    ~DataManager() override;
    Q_DISABLE_COPY_MOVE(DataManager)

    QString db_path() const { return m_db_path; }
    int retention_days() const { return m_retention_days; }

    // Recording. An invalid time means now; null or empty extra data is stored as NULL.
    void save_device_data(const QString &mac_address, const QString &data_type,
                          std::optional<double> value = std::nullopt, const Json &extra_data = Json(),
                          const QDateTime &timestamp = QDateTime());
    void save_device_status(const QString &mac_address, const QString &status_type,
                            const std::optional<QString> &value = std::nullopt, const Json &extra_data = Json(),
                            const QDateTime &timestamp = QDateTime());
    // The same at a time given in Unix seconds: the reading's path, with no
    // local-time conversion per record.
    void save_device_data(const QString &mac_address, const QString &data_type, std::optional<double> value,
                          const Json &extra_data, double epoch_seconds);
    void save_device_status(const QString &mac_address, const QString &status_type,
                            const std::optional<QString> &value, const Json &extra_data, double epoch_seconds);
    // metric_value_raw is kept as given (number, text or null) and written in text form.
    void save_alarm_event(const QString &mac_address, const QString &alarm_type, const QString &message,
                          const Json &health_data = Json(), const QDateTime &timestamp = QDateTime(),
                          const std::optional<QString> &event_id = std::nullopt,
                          const std::optional<QString> &metric_type = std::nullopt,
                          const Json &metric_value_raw = Json(),
                          const std::optional<QString> &metric_value_text = std::nullopt,
                          const QString &status = QStringLiteral("new"));

    // Queries on the calling (GUI) thread, events newest first. The detail
    // window reads its history off that thread (DeviceHistoryReader).
    QList<AlarmRecord> get_alarm_history(const QString &mac_address, int hours = 24);
    QList<TodoItem> get_pending_todos(const QString &mac_address);
    int get_pending_count(const QString &mac_address);
    // {"device_info": {...}, "alarm_settings": {...}}; a missing or unreadable part is {}.
    Json get_device_config(const QString &mac_address);

    // Status changes. Each returns at once, never waiting for a lock: when
    // the writer catches up within STATUS_CATCH_UP_MS and the file is free,
    // the change is stored before the call returns (a query right after sees it);
    // otherwise it is queued, and the writer stores it after the events
    // queued before it, trying until it is stored. So on return a change is
    // "stored or queued", no longer always "stored"; a count read right after
    // a queued change shows it once the writer got there.
    void add_todo(const QString &event_id, const QString &station = QString());
    void ignore_event(const QString &event_id, const QString &station = QString());
    // A nurse paused the event's sound without a decision (the dialog closed,
    // or another alarm of its category handled): "paused" in the processing
    // log, and a new event counts as ignored from then on.
    void pause_event(const QString &event_id, const QString &station = QString());
    // A nurse acknowledged an alarm that had already ended (latched):
    // "acknowledged" in the processing log, a new event counts as ignored.
    void acknowledge_event(const QString &event_id, const QString &station = QString());
    void resolve_event(const QString &event_id, const QString &station = QString());
    // The station an action came from is its processing row's message
    // (empty: this one, as before stations shared their alarms).
    // Shared alarms: the event's status in the history (none when it holds
    // no such event), and the branch's id taking the place of a local one
    // (rows and log move with it; an event already stored under the new id
    // keeps its row).
    std::optional<QString> event_status(const QString &event_id);
    bool rename_event(const QString &old_id, const QString &new_id);
    // A null argument leaves that part as stored.
    void save_device_config(const QString &mac_address, const Json &device_info = Json(),
                            const Json &alarm_settings = Json());
    // The last device list the server gave, kept so that a ward whose server
    // fails at start-up still shows its babies: each listed device's
    // information is stored, a device no longer listed loses its stored one.
    void save_known_devices(const Json &devices);
    // The same on a thread of its own with a connection of its own, so the
    // caller never waits for the disk; saves follow each other in order.
    void save_known_devices_later(const Json &devices);
    // The stored device information records, oldest first; [] on failure.
    Json get_known_devices();
    // The same from a database file without a store (before one is made).
    static Json read_known_devices(const QString &db_path);
    // Has the writer store what is queued first (bounded wait), so no queued
    // record of the device is written after the delete.
    void delete_device_data(const QString &mac_address);

    // Writes what the queue holds now, waiting at most timeout_ms. False when
    // the writer does not run or did not get there in time.
    bool flush_pending_writes(int timeout_ms = STATUS_FLUSH_WAIT_MS);

    // Records waiting in the write queue (not those in the writer's current batch).
    std::size_t pending_write_count() const { return m_write_queue->size(); }

    // The writer's state, as last reported: false from the first failed
    // batch until a batch is stored again.
    bool write_ok() const { return m_write_ok; }
    // The database's message of the failure; empty while writes succeed.
    QString write_failure() const { return m_write_failure; }
    // How long writes have been failing (from the first try of the failing
    // batch, on the monotonic clock); 0 while they succeed.
    qint64 write_failing_ms() const;
    // Readings the writer gave up after failed tries.
    std::uint64_t given_up_count() const { return m_write_thread->given_up_count(); }
    // Records refused because the queue was full (the writer held back by a
    // failing disk, or outrun).
    std::uint64_t refused_count() const { return m_refused; }
    // Times the writer found its file deleted or replaced and opened it anew.
    std::uint64_t reopen_count() const { return m_write_thread->reopen_count(); }

    // Stops the writer (its current batch is written) and waits up to 2000 ms.
    // Queries and changes keep working; later records are not written.
    void stop();

public slots:
    void schedule_cleanup();

signals:
    void cleanup_completed(int deleted_count);
    // Writes began failing (ok false, the database's message) or succeed
    // again (ok true, empty reason). Emitted on the GUI thread, on changes only.
    void write_state_changed(bool ok, const QString &reason);
    // A status change that had to wait for the writer is stored now: counts
    // read before it (pending to-dos) are worth reading again.
    void status_changes_stored();
    // The history file was deleted or replaced while the program ran; the
    // writer has opened the file at the path anew (reason in Chinese). A file
    // that was no history was set aside: notice is what the nurse is told.
    void database_reopened(const QString &reason, const QString &notice);

private slots:
    void on_cleanup_completed(int deleted_count);
    void on_write_state_changed(bool ok, const QString &reason, qint64 failing_since);

private:
    void init_database();
    bool enqueue(WriteRecord &&record);
    // Counts a refused record; logs at most once a minute, with the count.
    void report_refused(const char *kind);
    void enqueue_kept(WriteRecord &&record);
    void change_event_status(const QString &event_id, const char *status, const char *action,
                             const QString &failure_text, const QString &station = QString());

    static void save_known_devices_at(const QString &db_path, const Json &devices, quint64 ticket);
    QString m_db_path;
    int m_retention_days;
    std::shared_ptr<WriteQueue> m_write_queue;
    DataWriteThread *m_write_thread = nullptr;
    QTimer *m_cleanup_timer = nullptr;
    QPointer<DataCleanupThread> m_cleanup_thread;
    StationRunKeeper *m_station_run = nullptr; // the station's run in the file, for the shift report
    std::uint64_t m_enqueued = 0; // records ever accepted by the queue
    std::uint64_t m_refused = 0;
    struct RefusalLog
    {
        QElapsedTimer logged; // invalid until the first line
        std::uint64_t unlogged = 0;
    };
    QHash<QString, RefusalLog> m_refusal_log;
    bool m_stopped = false;
    bool m_write_ok = true;
    QString m_write_failure;
    qint64 m_failing_since = 0; // QElapsedTimer reference time
};

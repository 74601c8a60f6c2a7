/*
 * Loads a device's stored history on a worker thread, so the caller gets a serial back at once and
 * the rows later by signal. Each request stores its serial as the latest of its kind and queues a
 * job; the job reads SQLite and posts its result back to the reader's own thread. Day and event
 * requests share one serial counter and one connection but keep separate latest serials, so a
 * newer request cancels only waiting ones of its own kind. A skipped request emits no signal.
 */
#include "core/device_history_reader.h"

#include "db/busy_timeout.h"
#include "db/damaged_database.h"
#include "db/history_sql.h"
#include "utils/json.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDateTime>
#include <QMetaObject>
#include <QThread>

#include <limits>

namespace {

using jsonutil::qs;

// Local midnight in Unix seconds. Taking the next day's midnight as a day's end, not adding 86400,
// keeps days of 23 or 25 hours whole when the clocks change.
double epoch_of(const QDate &day)
{
    return static_cast<double>(QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

// Each queued job holds a shared_ptr to this. The atomics are written by the requesting side and
// read on the worker.
struct DeviceHistoryReader::Shared
{
    QString db_path;
    std::atomic<int> latest_day{0};
    std::atomic<int> latest_events{0};
    // Opened on the worker thread and used there only.
    std::unique_ptr<SQLite::Database> db;
    db::FileIdentity opened;

    SQLite::Database &connection()
    {
        // A history replaced or set aside under the program: the file at the path is the one to read.
        const db::FileIdentity now = db::file_identity(db_path);
        if (db && !(now == opened))
            db.reset();
        if (!db) {
            db = std::make_unique<SQLite::Database>(db_path.toStdString(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX,
                                                    db::BUSY_TIMEOUT_MS);
            // Taken before the open: if the file is replaced in between, the identities differ at
            // the next call and it is opened again.
            opened = now;
        }
        return *db;
    }
    // A failed read drops the connection, so the next one opens afresh
    // (the file may have been created or replaced meanwhile).
    void drop() { db.reset(); }
};

DeviceHistoryReader::DeviceHistoryReader(const QString &db_path, QObject *parent)
    : QObject(parent), m_shared(std::make_shared<Shared>()), m_db_path(db_path)
{
    m_shared->db_path = db_path;
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("history_reader"));
    // Has no parent, since Qt refuses to move an object that has one; it is deleted when the
    // thread finishes.
    m_worker = new QObject;
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

DeviceHistoryReader::~DeviceHistoryReader()
{
    // Waiting requests are skipped; the one running ends by itself.
    m_shared->latest_day = std::numeric_limits<int>::max();
    m_shared->latest_events = std::numeric_limits<int>::max();
    // The jobs capture this, so the wait must end before the members go.
    m_thread->quit();
    m_thread->wait();
}

int DeviceHistoryReader::request_day(const QString &key, const QDate &day, bool with_posture)
{
    const int serial = ++m_serial;
    ++m_pending;
    m_shared->latest_day = serial;
    const double start = epoch_of(day);
    const double end = epoch_of(day.addDays(1));
    QMetaObject::invokeMethod(m_worker, [this, shared = m_shared, serial, key, day, start, end, with_posture] {
        // With day requests 4 and 5 waiting, job 4 finds 5 here and returns; an events request
        // numbered 5 would leave it valid.
        if (shared->latest_day.load() != serial) {
            QMetaObject::invokeMethod(this, [this] { --m_pending; }, Qt::QueuedConnection);
            return;
        }
        DayHistory history{key, day, {}, {}, {}, {}};
        try {
            SQLite::Database &db = shared->connection();
            SQLite::Transaction snapshot(db); // one view of the file for the three reads
            history.temperature = db::chart_series(db, key, QStringLiteral("temp"), start, end);
            history.breathing_rate = db::chart_series(db, key, QStringLiteral("rr"), start, end);
            if (with_posture)
                history.posture = db::readings(db, key, QStringLiteral("posture"), start, end);
        } catch (const std::exception &e) {
            // Unwinding has already ended the snapshot, so no transaction still uses the
            // connection. Series read before the failure are delivered beside the error.
            shared->drop();
            history.error = qs(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, serial, history = std::move(history)] {
                // Runs on the reader's thread, so the count needs no lock while requests come from
                // there too.
                --m_pending;
                emit day_ready(serial, history);
            },
            Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    return serial;
}

int DeviceHistoryReader::request_events(const QString &key, double now, int hours)
{
    const int serial = ++m_serial;
    ++m_pending;
    m_shared->latest_events = serial;
    // For example, now 100000 and 24 hours give 13600.
    const double since = now - hours * 3600.0;
    QMetaObject::invokeMethod(m_worker, [this, shared = m_shared, serial, key, since, now] {
        if (shared->latest_events.load() != serial) {
            QMetaObject::invokeMethod(this, [this] { --m_pending; }, Qt::QueuedConnection);
            return;
        }
        EventLists lists{key, {}, {}, {}, {}};
        try {
            lists.events = db::alarm_events(shared->connection(), key, since, now);
        } catch (const std::exception &e) {
            shared->drop();
            lists.events_error = qs(e.what());
        }
        // Tried separately, so a failure in the events still lets the logs load, on a newly opened
        // connection.
        try {
            lists.logs = db::process_logs(shared->connection(), key, since);
        } catch (const std::exception &e) {
            shared->drop();
            lists.logs_error = qs(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, serial, lists = std::move(lists)] {
                --m_pending;
                emit events_ready(serial, lists);
            },
            Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    return serial;
}

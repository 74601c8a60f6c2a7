#include "core/device_history_reader.h"

#include "db/busy_timeout.h"
#include "db/column_values.h"
#include "db/damaged_database.h"
#include "utils/json.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDateTime>
#include <QMetaObject>
#include <QThread>

#include <cmath>
#include <limits>
#include <optional>

namespace {

using db::opt_double;
using db::opt_json;
using db::opt_text;

using jsonutil::qs;

QDateTime from_epoch(double ts)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(ts * 1000.0)));
}

double epoch_of(const QDate &day)
{
    return static_cast<double>(QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch()) / 1000.0;
}

qint64 floor_div(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The start of the next local minute after ts. Zone offsets change on whole
// minutes, so it is looked up once per quarter hour rather than per row.
class NextLocalMinute final
{
public:
    double after(double ts)
    {
        const qint64 secs = static_cast<qint64>(std::floor(ts));
        const qint64 bucket = floor_div(secs, 900);
        if (bucket != m_bucket) {
            m_bucket = bucket;
            m_offset = QDateTime::fromSecsSinceEpoch(bucket * 900).offsetFromUtc();
        }
        const qint64 minute = floor_div(secs + m_offset, 60);
        return static_cast<double>((minute + 1) * 60 - m_offset);
    }

private:
    qint64 m_bucket = std::numeric_limits<qint64>::min();
    qint64 m_offset = 0;
};

// The first reading of each local minute: one index seek per minute
// instead of reading every row of a 1 Hz day.
QList<ChartPoint> first_per_minute(SQLite::Database &db, const QString &key, const char *type, double start,
                                   double end)
{
    SQLite::Statement query(db, "SELECT timestamp, value FROM device_data "
                                "WHERE mac_address = ? AND data_type = ? AND timestamp >= ? AND timestamp < ? "
                                "ORDER BY timestamp ASC, id ASC LIMIT 1");
    query.bind(1, key.toStdString());
    query.bind(2, type);
    query.bind(4, end);
    NextLocalMinute next;
    QList<ChartPoint> points;
    double from = start;
    while (from < end) {
        query.bind(3, from);
        if (!query.executeStep())
            break;
        const double ts = query.getColumn(0).getDouble();
        points.append(ChartPoint{from_epoch(ts), opt_double(query.getColumn(1))});
        from = next.after(ts);
        query.reset();
    }
    return points;
}

QList<DataPoint> all_rows(SQLite::Database &db, const QString &key, const char *type, double start, double end)
{
    SQLite::Statement query(db, "SELECT timestamp, value, json_data FROM device_data "
                                "WHERE mac_address = ? AND data_type = ? AND timestamp >= ? AND timestamp < ? "
                                "ORDER BY timestamp ASC, id ASC");
    query.bind(1, key.toStdString());
    query.bind(2, type);
    query.bind(3, start);
    query.bind(4, end);
    QList<DataPoint> rows;
    while (query.executeStep())
        rows.append(DataPoint{from_epoch(query.getColumn(0).getDouble()), opt_double(query.getColumn(1)),
                              opt_json(query.getColumn(2))});
    return rows;
}

QList<AlarmRecord> alarm_events(SQLite::Database &db, const QString &key, double since, double now)
{
    SQLite::Statement query(db, "SELECT timestamp, alarm_type, message, event_id, metric_type, metric_value_raw, "
                                "metric_value_text, status, health_data FROM alarm_history "
                                "WHERE mac_address = ? AND timestamp >= ? AND timestamp <= ? "
                                "ORDER BY timestamp DESC");
    query.bind(1, key.toStdString());
    query.bind(2, since);
    query.bind(3, now);
    QList<AlarmRecord> records;
    while (query.executeStep()) {
        AlarmRecord record;
        record.timestamp = from_epoch(query.getColumn(0).getDouble());
        record.alarm_type = opt_text(query.getColumn(1)).value_or(QString());
        record.message = opt_text(query.getColumn(2));
        record.event_id = opt_text(query.getColumn(3));
        record.metric_type = opt_text(query.getColumn(4));
        record.metric_value_raw = opt_text(query.getColumn(5));
        record.metric_value_text = opt_text(query.getColumn(6));
        record.status = opt_text(query.getColumn(7));
        record.health_data = opt_json(query.getColumn(8));
        records.append(std::move(record));
    }
    return records;
}

QList<ProcessLogRecord> process_logs(SQLite::Database &db, const QString &key, double since)
{
    SQLite::Statement query(db, "SELECT l.timestamp, l.action, h.event_id, h.message, h.metric_type, "
                                "h.metric_value_text, l.message FROM alarm_process_log AS l "
                                "JOIN alarm_history AS h ON l.event_id = h.event_id "
                                "WHERE h.mac_address = ? AND l.timestamp >= ? "
                                "ORDER BY l.timestamp DESC, l.process_id DESC");
    query.bind(1, key.toStdString());
    query.bind(2, since);
    QList<ProcessLogRecord> records;
    while (query.executeStep()) {
        ProcessLogRecord record;
        record.timestamp = from_epoch(query.getColumn(0).getDouble());
        record.action = opt_text(query.getColumn(1));
        record.event_id = opt_text(query.getColumn(2));
        record.message = opt_text(query.getColumn(3));
        record.metric_type = opt_text(query.getColumn(4));
        record.metric_value_text = opt_text(query.getColumn(5));
        record.station = opt_text(query.getColumn(6)).value_or(QString());
        records.append(std::move(record));
    }
    return records;
}

} // namespace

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
        if (shared->latest_day.load() != serial) {
            QMetaObject::invokeMethod(this, [this] { --m_pending; }, Qt::QueuedConnection);
            return;
        }
        DayHistory history{key, day, {}, {}, {}, {}};
        try {
            SQLite::Database &db = shared->connection();
            SQLite::Transaction snapshot(db); // one view of the file for the three reads
            history.temperature = first_per_minute(db, key, "temp", start, end);
            history.breathing_rate = first_per_minute(db, key, "rr", start, end);
            if (with_posture)
                history.posture = all_rows(db, key, "posture", start, end);
        } catch (const std::exception &e) {
            shared->drop();
            history.error = qs(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, serial, history = std::move(history)] {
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
    const double since = now - hours * 3600.0;
    QMetaObject::invokeMethod(m_worker, [this, shared = m_shared, serial, key, since, now] {
        if (shared->latest_events.load() != serial) {
            QMetaObject::invokeMethod(this, [this] { --m_pending; }, Qt::QueuedConnection);
            return;
        }
        EventLists lists{key, {}, {}, {}, {}};
        try {
            lists.events = alarm_events(shared->connection(), key, since, now);
        } catch (const std::exception &e) {
            shared->drop();
            lists.events_error = qs(e.what());
        }
        try {
            lists.logs = process_logs(shared->connection(), key, since);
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

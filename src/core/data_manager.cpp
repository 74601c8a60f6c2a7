/*
 * Stores device readings, statuses and alarm events in an SQLite file and answers queries on them.
 * New records cross a bounded queue to one writer thread, while queries, configuration changes,
 * renames and deletes open a connection of their own for the call. m_enqueued counts the accepted
 * records and is compared with the writer's handled_count(), which is how a caller waits for
 * earlier writes. Status changes of events try the file first and fall back to the queue. A timer
 * starts retention passes on another thread.
 */
#include "core/data_manager.h"

#include "core/data_cleanup_thread.h"
#include "core/station_run_keeper.h"
#include "db/column_values.h"
#include "db/db_error.h"
#include "db/history_sql.h"
#include "db/schema.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

using db::opt_json;
using db::opt_text;

using jsonutil::qs;

double to_epoch(const QDateTime &time)
{
    // An invalid time, such as a default-constructed QDateTime, stands for the present moment.
    if (!time.isValid())
        return clock_source::now();
    return static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0;
}

QDateTime from_epoch(double ts)
{
    // Rounds down to the millisecond, towards the past for negative values too: 1.2345 s gives
    // 1234 ms.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(ts * 1000.0)));
}

// Null, {} and [] give no text, which callers store as a null; other values, 0 and false included,
// are serialised.
std::optional<std::string> json_text(const Json &data)
{
    if (data.is_null() || (data.is_object() && data.empty()) || (data.is_array() && data.empty()))
        return std::nullopt;
    return jsonutil::dumps(data);
}

void bind_opt(SQLite::Statement &statement, int index, const std::optional<std::string> &text)
{
    if (text)
        statement.bind(index, *text);
    else
        statement.bind(index);
}

} // namespace

DataManager::DataManager(const QString &db_path, int retention_days, QObject *parent)
    : DataManager(db_path, retention_days, WriteTuning{}, parent)
{
}

// The order of the body matters: the directory must exist before SQLite can create the file,
// init_database() uses the station-run keeper, and the schema must be in place before the writer
// starts. A failure in init_database() throws out of the constructor before a writer thread has
// been created.
DataManager::DataManager(const QString &db_path, int retention_days, const WriteTuning &tuning, QObject *parent)
    : QObject(parent)
    , m_db_path(db_path.isEmpty() ? paths::get_db_path() : db_path)
    , m_retention_days(retention_days)
    , m_write_queue(std::make_shared<WriteQueue>(QUEUE_CAPACITY))
{
    QDir().mkpath(QFileInfo(m_db_path).absolutePath());
    m_station_run = new StationRunKeeper(m_db_path, StationRunKeeper::ALIVE_INTERVAL_MS, this);
    init_database();

    m_write_thread = new DataWriteThread(m_db_path, m_write_queue, tuning, this);
    // Queued, so the write-state members are changed on this object's thread and not on the
    // writer's.
    connect(m_write_thread, &DataWriteThread::write_state_changed, this, &DataManager::on_write_state_changed,
            Qt::QueuedConnection);
    connect(m_write_thread, &DataWriteThread::status_changes_stored, this, &DataManager::status_changes_stored,
            Qt::QueuedConnection);
    connect(m_write_thread, &DataWriteThread::database_reopened, this, &DataManager::database_reopened,
            Qt::QueuedConnection);
    m_write_thread->start();

    m_cleanup_timer = new QTimer(this);
    m_cleanup_timer->setInterval(CLEANUP_INTERVAL_MS);
    connect(m_cleanup_timer, &QTimer::timeout, this, &DataManager::schedule_cleanup);
    m_cleanup_timer->start();
}

// stop() waits for a limited time and the wait() after it without limit, because destroying a
// QThread that still runs aborts the program. The cleanup thread is waited for likewise, once its
// current transaction has ended.
DataManager::~DataManager()
{
    stop();
    // A writer stuck on a lock ends within the busy timeout; never leave it running.
    m_write_thread->wait();
    if (m_cleanup_thread) {
        m_cleanup_thread->requestInterruption();
        m_cleanup_thread->wait();
    }
}

// The schema and the start of the station run are committed together or not at all: on an
// exception the transaction's destructor rolls back. The error is logged and passed on as
// DatabaseError, so construction fails.
void DataManager::init_database()
{
    try {
        SQLite::Database db = db::open_database(m_db_path, true);
        db::set_bulk_pragmas(db);
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        db::create_schema(db);
        m_station_run->start(db);
        tx.commit();
        qCInfo(lcData).noquote() << QStringLiteral("数据库初始化完成");
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("数据库初始化失败: ") + qs(e.what());
        throw DatabaseError(e.what());
    }
}

// Counts accepted records only. A refused one never reaches the writer, and counting it would make
// flush_pending_writes() wait for a record that cannot be handled.
bool DataManager::enqueue(WriteRecord &&record)
{
    if (!m_write_queue->try_put(std::move(record)))
        return false;
    ++m_enqueued;
    return true;
}

// Each kind has its own entry, so a flood of readings does not hide refused statuses. The first
// refusal is logged at once; if 200 more follow within the minute they are just counted, and the
// next one after it writes a line naming the 200 and starts a new minute.
void DataManager::report_refused(const char *kind)
{
    ++m_refused;
    // A writer held back by a full disk refuses hundreds a second: one line
    // a minute for each kind, with what was refused in between.
    RefusalLog &entry = m_refusal_log[QLatin1String(kind)];
    if (entry.logged.isValid() && entry.logged.elapsed() < 60000) {
        ++entry.unlogged;
        return;
    }
    entry.logged.start();
    QString line = QStringLiteral("写入队列已满，丢弃一条%1记录").arg(QLatin1String(kind));
    if (qstrcmp(kind, "device_data") == 0)
        line += QStringLiteral("以保护UI流畅性");
    if (entry.unlogged > 0)
        line += QStringLiteral("（此前一分钟内另丢弃%1条）").arg(entry.unlogged);
    entry.unlogged = 0;
    qCWarning(lcData).noquote() << line;
}

// For records that must not be lost to a full queue, which may grow past its capacity here. They
// are counted like the others, so a flush waits for them too.
void DataManager::enqueue_kept(WriteRecord &&record)
{
    m_write_queue->put_always(std::move(record));
    ++m_enqueued;
}

void DataManager::save_device_data(const QString &mac_address, const QString &data_type, std::optional<double> value,
                                   const Json &extra_data, const QDateTime &timestamp)
{
    save_device_data(mac_address, data_type, value, extra_data, to_epoch(timestamp));
}

// Hands the reading to the writer without touching the file. A full queue drops it, and an
// exception while the record is built is logged here, so the caller gets no sign of either. A
// missing value stays missing in the record instead of becoming zero.
void DataManager::save_device_data(const QString &mac_address, const QString &data_type, std::optional<double> value,
                                   const Json &extra_data, double epoch_seconds)
{
    try {
        WriteRecord record;
        record.kind = WriteKind::device_data;
        record.mac = mac_address;
        record.ts = epoch_seconds;
        record.type = data_type;
        record.number = value;
        record.json = json_text(extra_data);
        if (!enqueue(std::move(record)))
            report_refused("device_data");
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("保存设备数据入队失败: ") + qs(e.what());
    }
}

void DataManager::save_device_status(const QString &mac_address, const QString &status_type,
                                     const std::optional<QString> &value, const Json &extra_data,
                                     const QDateTime &timestamp)
{
    save_device_status(mac_address, status_type, value, extra_data, to_epoch(timestamp));
}

// Same path as save_device_data(), with a text value. A full queue refuses these records too,
// unlike the status changes of alarm events.
void DataManager::save_device_status(const QString &mac_address, const QString &status_type,
                                     const std::optional<QString> &value, const Json &extra_data,
                                     double epoch_seconds)
{
    try {
        WriteRecord record;
        record.kind = WriteKind::device_status;
        record.mac = mac_address;
        record.ts = epoch_seconds;
        record.type = status_type;
        record.text = value;
        record.json = json_text(extra_data);
        if (!enqueue(std::move(record)))
            report_refused("device_status");
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("保存设备状态入队失败: ") + qs(e.what());
    }
}

// Carries the event as a JSON payload instead of the record's own fields. Missing optional texts
// become JSON null, not empty strings. An invalid timestamp is replaced by the present moment
// here, not when the writer gets to the record.
void DataManager::save_alarm_event(const QString &mac_address, const QString &alarm_type, const QString &message,
                                   const Json &health_data, const QDateTime &timestamp,
                                   const std::optional<QString> &event_id, const std::optional<QString> &metric_type,
                                   const Json &metric_value_raw, const std::optional<QString> &metric_value_text,
                                   const QString &status)
{
    try {
        auto text_or_null = [](const std::optional<QString> &text) {
            return text ? Json(text->toStdString()) : Json();
        };
        const auto health = json_text(health_data);
        WriteRecord record;
        record.kind = WriteKind::alarm_event_ext;
        record.payload = Json::object();
        record.payload["mac"] = mac_address.toStdString();
        record.payload["ts"] = to_epoch(timestamp);
        record.payload["alarm_type"] = alarm_type.toStdString();
        record.payload["message"] = message.toStdString();
        // Already serialised text, so a string inside the payload, while metric_value_raw below is
        // nested as a JSON value.
        record.payload["health_json"] = health ? Json(*health) : Json();
        record.payload["event_id"] = text_or_null(event_id);
        record.payload["metric_type"] = text_or_null(metric_type);
        record.payload["metric_value_raw"] = metric_value_raw;
        record.payload["metric_value_text"] = text_or_null(metric_value_text);
        record.payload["status"] = status.toStdString();
        // Never refused: an alarm raised is stored, however full the queue.
        enqueue_kept(std::move(record));
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("保存报警事件入队失败: ") + qs(e.what());
    }
}

// Looks back from now, so 24 hours reach 86400 s into the past. There is no flush first: an event
// still in the queue is missing from the result. An empty list means no events or a failed read,
// and only the log tells them apart.
QList<AlarmRecord> DataManager::get_alarm_history(const QString &mac_address, int hours)
{
    try {
        const double now = clock_source::now();
        SQLite::Database db = db::open_database(m_db_path);
        return db::alarm_events(db, mac_address, now - hours * 3600.0, now);
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("获取报警历史失败: ") + qs(e.what());
        return {};
    }
}

// Selects the status that add_todo() gives, newest first. A change still waiting in the queue
// shows up on a later call, once it is stored.
QList<TodoItem> DataManager::get_pending_todos(const QString &mac_address)
{
    try {
        SQLite::Database db = db::open_database(m_db_path);
        SQLite::Statement query(db, "SELECT event_id, timestamp, message, metric_type, metric_value_text "
                                    "FROM alarm_history WHERE mac_address = ? AND status = ? "
                                    "ORDER BY timestamp DESC");
        query.bind(1, mac_address.toStdString());
        query.bind(2, "pending");
        QList<TodoItem> items;
        while (query.executeStep()) {
            TodoItem item;
            item.event_id = opt_text(query.getColumn(0));
            item.timestamp = from_epoch(query.getColumn(1).getDouble());
            item.message = opt_text(query.getColumn(2));
            item.metric_type = opt_text(query.getColumn(3));
            item.metric_value_text = opt_text(query.getColumn(4));
            items.append(std::move(item));
        }
        return items;
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("获取待办清单失败: ") + qs(e.what());
        return {};
    }
}

// Uses the same filter as get_pending_todos(). A failed read gives 0, without a log line.
int DataManager::get_pending_count(const QString &mac_address)
{
    try {
        SQLite::Database db = db::open_database(m_db_path);
        SQLite::Statement query(db, "SELECT COUNT(*) FROM alarm_history WHERE mac_address = ? AND status = ?");
        query.bind(1, mac_address.toStdString());
        query.bind(2, "pending");
        return query.executeStep() ? query.getColumn(0).getInt() : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

// A device without a row, or a failed read, gives both keys with empty objects. For an existing
// row a NULL column leaves its key out, and a column that opt_json() gives nothing for becomes an
// empty object, so callers must allow for a missing key.
Json DataManager::get_device_config(const QString &mac_address)
{
    const Json empty = {{"device_info", Json::object()}, {"alarm_settings", Json::object()}};
    try {
        SQLite::Database db = db::open_database(m_db_path);
        SQLite::Statement query(db, "SELECT device_info, alarm_settings FROM device_config WHERE mac_address = ?");
        query.bind(1, mac_address.toStdString());
        if (!query.executeStep())
            return empty;
        Json config = Json::object();
        const char *keys[] = {"device_info", "alarm_settings"};
        for (int i = 0; i < 2; ++i) {
            const SQLite::Column column = query.getColumn(i);
            if (column.isNull())
                continue;
            std::optional<Json> parsed = opt_json(column);
            config[keys[i]] = parsed ? std::move(*parsed) : Json::object();
        }
        return config;
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("获取设备配置失败: ") + qs(e.what());
        return empty;
    }
}

// True when the writer has handled the records accepted so far; refused ones do not count. After
// stop() there is no waiting, just a comparison of the two counters.
bool DataManager::flush_pending_writes(int timeout_ms)
{
    if (m_stopped)
        return m_write_thread->handled_count() >= m_enqueued;
    return m_write_thread->flush_until(m_enqueued, timeout_ms);
}

namespace {

// The status change and its log row in one transaction on a connection of
// its own; throws on failure.
void write_status_now(const QString &db_path, int busy_timeout_ms, const QString &event_id, const char *status,
                      const char *action, double when, const QString &station)
{
    SQLite::Database db = db::open_database(db_path);
    // With 0, SQLite gives up at once when another connection holds the write lock. The IMMEDIATE
    // transaction asks for that lock at its start, so a busy file is noticed before a statement
    // has run.
    db.setBusyTimeout(busy_timeout_ms);
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db::create_process_log_table(db);
    SQLite::Statement update(db, db::EVENT_STATUS_SQL);
    SQLite::Statement log(db, db::EVENT_LOG_SQL);
    db::store_event_action(update, log, event_id.toStdString(), status, action, when, station.toStdString());
    tx.commit();
}

} // namespace

// Takes one of three routes: to the file with the full busy timeout when no writer runs, to the
// file without waiting for its lock when the writer has caught up, or through the queue. A failed
// direct write is rolled back before the record is queued, so the change is not logged twice.
// failure_text serves the first route, where a failure is logged and the change is not tried
// again.
void DataManager::change_event_status(const QString &event_id, const char *status, const char *action,
                                      const QString &failure_text, const QString &station)
{
    // Whole seconds, taken before any waiting, so a change stored later still bears the time of
    // the call: 1700000000.9 gives 1700000000.
    const double when = std::floor(clock_source::now());
    if (m_stopped || !m_write_thread->isRunning()) {
        // No writer to hand it to: straight to the file, as before.
        try {
            write_status_now(m_db_path, db::BUSY_TIMEOUT_MS, event_id, status, action, when, station);
        } catch (const std::exception &e) {
            qCCritical(lcData).noquote() << failure_text + qs(e.what());
        }
        return;
    }
    // With nothing outstanding at the writer the change can go to the file
    // at once, so a query right after sees it; only if the lock is free now,
    // since the GUI thread must never wait for it. A writer that is merely
    // behind (its event just raised) gets a moment, far below a frame, to
    // catch up; a busy file does not.
    if (m_write_thread->handled_count() >= m_enqueued
        || m_write_thread->flush_until(m_enqueued, STATUS_CATCH_UP_MS)) {
        try {
            write_status_now(m_db_path, 0, event_id, status, action, when, station);
            return;
        } catch (const std::exception &e) {
            qCDebug(lcData).noquote() << "status change queued: " + qs(e.what());
        }
    }
    // Otherwise through the writer, behind the events queued before it (its
    // own event among them), tried until it is stored.
    WriteRecord record;
    record.kind = WriteKind::event_status;
    record.ts = when;
    record.type = QString::fromLatin1(status);
    record.event_id = event_id;
    record.action = QString::fromLatin1(action);
    record.text = station;
    enqueue_kept(std::move(record));
}

qint64 DataManager::write_failing_ms() const
{
    if (m_write_ok)
        return 0;
    // m_failing_since is a reading of QElapsedTimer's reference clock, not wall-clock time, so the
    // present reading must come from the same clock: 62000 less 50000 gives 12000 ms.
    QElapsedTimer now;
    now.start();
    return std::max<qint64>(0, now.msecsSinceReference() - m_failing_since);
}

// The members are set before the signal goes out, so a slot that calls write_failing_ms() sees the
// new state. Recovery clears the reason, whatever text came with it.
void DataManager::on_write_state_changed(bool ok, const QString &reason, qint64 failing_since)
{
    m_write_ok = ok;
    m_write_failure = ok ? QString() : reason;
    m_failing_since = failing_since;
    emit write_state_changed(ok, m_write_failure);
}

void DataManager::add_todo(const QString &event_id, const QString &station)
{
    change_event_status(event_id, "pending", "added_to_todo", QStringLiteral("加入待办失败: "), station);
}

// Ignoring, pausing and acknowledging all store the status "ignored", which takes a pending event
// off the to-do list; the action text is what tells them apart.
void DataManager::ignore_event(const QString &event_id, const QString &station)
{
    change_event_status(event_id, "ignored", "ignored", QStringLiteral("忽略报警失败: "), station);
}

void DataManager::pause_event(const QString &event_id, const QString &station)
{
    change_event_status(event_id, "ignored", "paused", QStringLiteral("记录警报暂停失败: "), station);
}

void DataManager::acknowledge_event(const QString &event_id, const QString &station)
{
    change_event_status(event_id, "ignored", "acknowledged", QStringLiteral("记录警报确认失败: "), station);
}

void DataManager::resolve_event(const QString &event_id, const QString &station)
{
    change_event_status(event_id, "resolved", "resolved", QStringLiteral("办理报警失败: "), station);
}

// Flushes first so that a change made just before is seen; if the flush runs out of time, the
// query goes ahead with what is stored. An unknown event and a failed read both give nothing, and
// a NULL status counts as "new".
std::optional<QString> DataManager::event_status(const QString &event_id)
{
    flush_pending_writes();
    try {
        SQLite::Database db = db::open_database(m_db_path);
        SQLite::Statement query(db, "SELECT coalesce(status, 'new') FROM alarm_history WHERE event_id = ?");
        query.bind(1, event_id.toStdString());
        if (query.executeStep())
            return qs(query.getColumn(0).getString());
        return std::nullopt;
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("读取报警状态失败: ") + qs(e.what());
        return std::nullopt;
    }
}

// Moves an event and its processing log to another ID in one transaction. If no row has the old
// ID, the updates change nothing and the result is still true; false means an exception was caught
// and logged.
bool DataManager::rename_event(const QString &old_id, const QString &new_id)
{
    if (old_id == new_id)
        return true;
    // The event's own row may still be in the write queue.
    flush_pending_writes();
    try {
        SQLite::Database db = db::open_database(m_db_path);
        db.setBusyTimeout(db::BUSY_TIMEOUT_MS);
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        db::create_process_log_table(db);
        const std::string from = old_id.toStdString();
        const std::string to = new_id.toStdString();
        SQLite::Statement exists(db, "SELECT 1 FROM alarm_history WHERE event_id = ?");
        exists.bind(1, to);
        // The event is already stored under the new ID. Renaming would leave two rows for it, so
        // the old row goes and its log rows join the existing event below.
        if (exists.executeStep()) {
            SQLite::Statement drop(db, "DELETE FROM alarm_history WHERE event_id = ?");
            drop.bind(1, from);
            drop.exec();
        } else {
            SQLite::Statement move(db, "UPDATE alarm_history SET event_id = ? WHERE event_id = ?");
            move.bind(1, to);
            move.bind(2, from);
            move.exec();
        }
        SQLite::Statement log(db, "UPDATE alarm_process_log SET event_id = ? WHERE event_id = ?");
        log.bind(1, to);
        log.bind(2, from);
        log.exec();
        tx.commit();
        return true;
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("更新报警事件ID失败: ") + qs(e.what());
        return false;
    }
}

// On an existing row a null argument leaves its column alone, so the two parts can be saved
// separately; if both are null, updated_at stays as well. The IMMEDIATE transaction takes the
// write lock before the lookup, so no other connection can add the row between lookup and insert.
void DataManager::save_device_config(const QString &mac_address, const Json &device_info, const Json &alarm_settings)
{
    try {
        SQLite::Database db = db::open_database(m_db_path);
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        const std::string mac = mac_address.toStdString();
        SQLite::Statement find(db, "SELECT 1 FROM device_config WHERE mac_address = ?");
        find.bind(1, mac);
        if (find.executeStep()) {
            // Column names come from this list only; every value is bound.
            std::string sql = "UPDATE device_config SET ";
            std::vector<std::string> values;
            if (!device_info.is_null()) {
                sql += "device_info = ?, ";
                values.push_back(jsonutil::dumps(device_info));
            }
            if (!alarm_settings.is_null()) {
                sql += "alarm_settings = ?, ";
                values.push_back(jsonutil::dumps(alarm_settings));
            }
            if (!values.empty()) {
                sql += "updated_at = julianday('now') WHERE mac_address = ?";
                SQLite::Statement update(db, sql);
                // The values follow the order of their columns and the MAC comes last: parameter 3
                // with both columns, 2 with one.
                int index = 1;
                for (const std::string &value : values)
                    update.bind(index++, value);
                update.bind(index, mac);
                update.exec();
            }
        } else {
            SQLite::Statement insert(db, "INSERT INTO device_config (mac_address, device_info, alarm_settings) "
                                         "VALUES (?, ?, ?)");
            insert.bind(1, mac);
            // A new row stores null and empty values as NULL, and get_device_config() then leaves
            // the key out; the UPDATE above writes an empty object as text.
            bind_opt(insert, 2, json_text(device_info));
            bind_opt(insert, 3, json_text(alarm_settings));
            insert.exec();
        }
        tx.commit();
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("保存设备配置失败: ") + qs(e.what());
    }
}

// Clears four tables in one transaction, so a failed statement undoes the deletes before it. Rows
// of alarm_process_log stay. If the flush times out, the delete still goes ahead.
void DataManager::delete_device_data(const QString &mac_address)
{
    // Records of the device still waiting for the writer would otherwise be
    // written after the delete and bring the device's history back.
    if (!flush_pending_writes(STATUS_FLUSH_WAIT_MS) && !m_stopped && m_write_thread->isRunning())
        qCWarning(lcData).noquote() << QStringLiteral("等待写入队列超时: ") + mac_address;
    try {
        SQLite::Database db = db::open_database(m_db_path);
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        const std::string mac = mac_address.toStdString();
        int counts[4] = {0, 0, 0, 0};
        // The log line below reads the counts by position, so the order here must match its text.
        const char *statements[] = {
            "DELETE FROM device_data WHERE mac_address = ?",
            "DELETE FROM device_status WHERE mac_address = ?",
            "DELETE FROM alarm_history WHERE mac_address = ?",
            "DELETE FROM device_config WHERE mac_address = ?",
        };
        for (int i = 0; i < 4; ++i) {
            SQLite::Statement remove(db, statements[i]);
            remove.bind(1, mac);
            counts[i] = remove.exec();
        }
        tx.commit();
        qCInfo(lcData).noquote() << QStringLiteral("删除设备数据: %1, 数据: %2, 状态: %3, 报警: %4, 配置: %5")
                                        .arg(mac_address)
                                        .arg(counts[0])
                                        .arg(counts[1])
                                        .arg(counts[2])
                                        .arg(counts[3]);
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("删除设备数据失败: ") + qs(e.what());
    }
}

// May be called again, as the destructor does. The writer is asked to end first, and the station
// run is stopped after it even when the wait timed out.
void DataManager::stop()
{
    if (m_stopped)
        return;
    // Set before the writer ends, so status changes from here on go straight to the file and
    // flushes no longer wait.
    m_stopped = true;
    try {
        m_write_thread->stop();
        if (!m_write_thread->wait(QDeadlineTimer(STOP_WAIT_MS)))
            qCWarning(lcData).noquote() << QStringLiteral("停止写入线程失败: 等待超时");
        m_station_run->stop();
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("停止写入线程失败: ") + qs(e.what());
    }
}

// Runs one retention pass at a time: a timer tick during a running pass is skipped and the next
// tick tries again. A failed pass emits no signal, so its thread object is still held here and is
// released on the next tick.
void DataManager::schedule_cleanup()
{
    if (m_cleanup_thread && m_cleanup_thread->isRunning()) {
        qCInfo(lcData).noquote() << QStringLiteral("数据清理正在进行中，跳过本次清理");
        return;
    }
    qCInfo(lcData).noquote() << QStringLiteral("开始清理 %1 天前的数据").arg(m_retention_days);
    if (m_cleanup_thread)
        m_cleanup_thread->deleteLater(); // the previous run failed and sent nothing
    auto *thread = new DataCleanupThread(m_db_path, m_retention_days, this);
    connect(thread, &DataCleanupThread::cleanup_completed, this, &DataManager::on_cleanup_completed,
            Qt::QueuedConnection);
    m_cleanup_thread = thread;
    thread->start();
}

void DataManager::on_cleanup_completed(int deleted_count)
{
    qCInfo(lcData).noquote() << QStringLiteral("数据清理完成，删除了 %1 条记录").arg(deleted_count);
    emit cleanup_completed(deleted_count);
    // The thread is taken from sender() because the member may already hold a newer pass; the
    // member is cleared only while it still points to the finished one.
    if (auto *finished = qobject_cast<DataCleanupThread *>(sender())) {
        finished->deleteLater();
        if (m_cleanup_thread == finished)
            m_cleanup_thread = nullptr;
    }
}

#include "core/data_write_thread.h"

#include "core/reading_rollup.h"
#include "db/damaged_database.h"
#include "db/history_sql.h"
#include "db/migration_manager.h"
#include "db/schema.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

using jsonutil::qs;

// Prepared once per connection, on first use, and reused for every batch.
struct Statements
{
    explicit Statements(SQLite::Database &database)
        : db(database)
    {
    }

    SQLite::Statement &get(std::optional<SQLite::Statement> &slot, const char *sql)
    {
        if (!slot)
            slot.emplace(db, sql);
        slot->tryReset();
        return *slot;
    }

    SQLite::Database &db;
    std::optional<SQLite::Statement> device_data;
    std::optional<SQLite::Statement> device_status;
    std::optional<SQLite::Statement> alarm_event;
    std::optional<SQLite::Statement> alarm_event_ext;
    std::optional<SQLite::Statement> status_update;
    std::optional<SQLite::Statement> status_log;
};

void bind_text(SQLite::Statement &st, int index, const std::optional<std::string> &value)
{
    if (value)
        st.bindNoCopy(index, *value);
    else
        st.bind(index);
}

// Text form of the raw metric value: text unchanged, integers as digits,
// floating point in the shortest form that reads back, always with a point.
std::optional<std::string> metric_raw_text(const Json &value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number))
            return std::string("nan");
        if (std::isinf(number))
            return std::string(number > 0 ? "inf" : "-inf");
        return value.dump(); // nlohmann writes 36.0 as "36.0", 0.05 as "0.05"
    }
    if (value.is_number())
        return value.dump();
    return jsonutil::dumps(value);
}

std::optional<std::string> optional_text(const Json &payload, const char *key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    return jsonutil::dumps(*it);
}

std::optional<std::string> to_std(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    return text->toStdString();
}

void insert_record(Statements &st, const WriteRecord &record)
{
    switch (record.kind) {
    case WriteKind::device_data: {
        auto &s = st.get(st.device_data, "INSERT INTO device_data (mac_address, timestamp, data_type, value, json_data) "
                                         "VALUES (?, ?, ?, ?, ?)");
        const std::string mac = record.mac.toStdString();
        const std::string type = record.type.toStdString();
        s.bindNoCopy(1, mac);
        s.bind(2, record.ts);
        s.bindNoCopy(3, type);
        if (record.number)
            s.bind(4, *record.number);
        else
            s.bind(4);
        bind_text(s, 5, record.json);
        s.exec();
        break;
    }
    case WriteKind::device_status: {
        auto &s = st.get(st.device_status, "INSERT INTO device_status (mac_address, timestamp, status_type, value, "
                                           "json_data) VALUES (?, ?, ?, ?, ?)");
        const std::string mac = record.mac.toStdString();
        const std::string type = record.type.toStdString();
        const auto value = to_std(record.text);
        s.bindNoCopy(1, mac);
        s.bind(2, record.ts);
        s.bindNoCopy(3, type);
        bind_text(s, 4, value);
        bind_text(s, 5, record.json);
        s.exec();
        break;
    }
    case WriteKind::alarm_event: {
        auto &s = st.get(st.alarm_event, "INSERT INTO alarm_history (mac_address, timestamp, alarm_type, message, "
                                         "health_data) VALUES (?, ?, ?, ?, ?)");
        const std::string mac = record.mac.toStdString();
        const std::string type = record.type.toStdString();
        const auto message = to_std(record.text);
        s.bindNoCopy(1, mac);
        s.bind(2, record.ts);
        s.bindNoCopy(3, type);
        bind_text(s, 4, message);
        bind_text(s, 5, record.json);
        s.exec();
        break;
    }
    case WriteKind::alarm_event_ext: {
        auto &s = st.get(st.alarm_event_ext,
                         "INSERT OR REPLACE INTO alarm_history (mac_address, timestamp, alarm_type, message, "
                         "health_data, event_id, metric_type, metric_value_raw, metric_value_text, status, "
                         "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        const Json &p = record.payload;
        // Required members: a payload without them fails its batch.
        const std::string mac = p.at("mac").get<std::string>();
        const double ts = p.at("ts").get<double>();
        const std::string alarm_type = p.at("alarm_type").get<std::string>();
        (void)p.at("message");
        (void)p.at("health_json");
        const auto message = optional_text(p, "message");
        const auto health = optional_text(p, "health_json");
        const auto event_id = optional_text(p, "event_id");
        const auto metric_type = optional_text(p, "metric_type");
        const auto raw_it = p.find("metric_value_raw");
        const auto raw = raw_it == p.end() ? std::nullopt : metric_raw_text(*raw_it);
        const auto metric_text = optional_text(p, "metric_value_text");
        const auto status_it = p.find("status");
        const std::optional<std::string> status = status_it == p.end() ? std::optional<std::string>("new")
                                                                        : optional_text(p, "status");
        s.bindNoCopy(1, mac);
        s.bind(2, ts);
        s.bindNoCopy(3, alarm_type);
        bind_text(s, 4, message);
        bind_text(s, 5, health);
        bind_text(s, 6, event_id);
        bind_text(s, 7, metric_type);
        bind_text(s, 8, raw);
        bind_text(s, 9, metric_text);
        bind_text(s, 10, status);
        s.bind(11, ts);
        s.exec();
        break;
    }
    case WriteKind::event_status: {
        // The processing log may be missing from an older file.
        db::create_process_log_table(st.db);
        SQLite::Statement &update = st.get(st.status_update, db::EVENT_STATUS_SQL);
        SQLite::Statement &log = st.get(st.status_log, db::EVENT_LOG_SQL);
        db::store_event_action(update, log, record.event_id.toStdString(), record.type.toStdString(),
                               record.action.toStdString(), record.ts, record.text.value_or(QString()).toStdString());
        break;
    }
    default:
        // Unknown kinds are skipped without a message.
        break;
    }
}

// The file is not (or no longer) a history the statements fit: not a
// database, malformed, or without the tables and columns they name (our
// statements are fixed, so an SQL error is the file's schema, never the
// record's). The file is looked at again before the next try.
bool is_unfit_file(const std::exception &e)
{
    const auto *sqlite = dynamic_cast<const SQLite::Exception *>(&e);
    if (!sqlite)
        return false;
    switch (sqlite->getErrorCode() & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_ERROR:
        return true;
    default:
        return false;
    }
}

// The file at the path could not be set aside, made or migrated: a failure
// of the storage, like a full disk.
class ReopenFailure final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A failure of the file rather than of one record: busy, locked, full,
// unreadable, unfit. Such a batch is tried again; any other failure is the record's.
bool is_file_failure(const std::exception &e)
{
    if (is_unfit_file(e))
        return true;
    const auto *sqlite = dynamic_cast<const SQLite::Exception *>(&e);
    if (!sqlite)
        return false;
    switch (sqlite->getErrorCode() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}

// The storage itself fails (full, read-only, gone, unfit): nothing another
// connection will let go of. Readings are then kept, not given up: an unfit
// file is set aside or repaired before the next try.
bool is_storage_failure(const std::exception &e)
{
    if (dynamic_cast<const ReopenFailure *>(&e) || is_unfit_file(e))
        return true;
    const auto *sqlite = dynamic_cast<const SQLite::Exception *>(&e);
    if (!sqlite)
        return false;
    switch (sqlite->getErrorCode() & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
        return true;
    default:
        return false;
    }
}

bool is_schema_error(const std::exception &e)
{
    const auto *sqlite = dynamic_cast<const SQLite::Exception *>(&e);
    return sqlite && (sqlite->getErrorCode() & 0xff) == SQLITE_ERROR;
}

// The writer keeps the minute summaries of what it writes itself (the
// rollup removes those its rows make stale); the table's triggers, one
// removal per row, are for every other writer.
void set_minute_triggers(SQLite::Database &db, bool on)
{
    sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, nullptr);
}

// The minute summaries never hold back the readings: when their table cannot
// be written the batch goes on without them, and the triggers take over.
void roll_up(SQLite::Database &db, ReadingRollup &rollup, const std::vector<WriteRecord> &batch)
{
    if (!rollup.enabled())
        return;
    db.exec("SAVEPOINT roll_up");
    try {
        rollup.before_rows(db, batch);
        db.exec("RELEASE roll_up");
    } catch (const std::exception &e) {
        // A summary table of another shape is no reason to hold back readings.
        if (is_file_failure(e) && !is_schema_error(e))
            throw;
        db.exec("ROLLBACK TO roll_up");
        db.exec("RELEASE roll_up");
        rollup.disable();
        set_minute_triggers(db, true);
        qCWarning(lcData).noquote() << QStringLiteral("停止记录分钟汇总: ") + qs(e.what());
    }
}

// One transaction for the batch. When a record fails on its own, the batch is
// written again with a savepoint per record, so only that record is lost.
void write_batch(SQLite::Database &db, Statements &statements, ReadingRollup &rollup,
                 const std::vector<WriteRecord> &batch)
{
    try {
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        roll_up(db, rollup, batch);
        for (const WriteRecord &record : batch)
            insert_record(statements, record);
        tx.commit();
        rollup.committed(batch);
        return;
    } catch (const std::exception &e) {
        if (is_file_failure(e))
            throw;
    }
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    roll_up(db, rollup, batch);
    for (const WriteRecord &record : batch) {
        db.exec("SAVEPOINT one_record");
        try {
            insert_record(statements, record);
            db.exec("RELEASE one_record");
        } catch (const std::exception &e) {
            if (is_file_failure(e))
                throw;
            db.exec("ROLLBACK TO one_record");
            db.exec("RELEASE one_record");
            qCCritical(lcData).noquote() << QStringLiteral("丢弃一条无法写入的记录: ") + qs(e.what());
        }
    }
    tx.commit();
    rollup.committed(batch); // a dropped reading leaves its minute's count short: not stored
}

qint64 steady_ms()
{
    QElapsedTimer now;
    now.start();
    return now.msecsSinceReference();
}

} // namespace

DataWriteThread::DataWriteThread(const QString &db_path, std::shared_ptr<WriteQueue> queue, QObject *parent)
    : DataWriteThread(db_path, std::move(queue), WriteTuning{}, parent)
{
}

DataWriteThread::DataWriteThread(const QString &db_path, std::shared_ptr<WriteQueue> queue, const WriteTuning &tuning,
                                 QObject *parent)
    : QThread(parent)
    , m_db_path(db_path)
    , m_queue(std::move(queue))
    , m_tuning(tuning)
{
    setObjectName(QStringLiteral("DataWriteThread"));
}

DataWriteThread::~DataWriteThread()
{
    stop();
    wait();
}

void DataWriteThread::stop()
{
    requestInterruption();
    m_queue->wake();
    {
        // Taken so a writer between its check and its wait cannot miss the wake.
        std::lock_guard lock(m_progress_mutex);
    }
    m_stop_wake.notify_all();
}

void DataWriteThread::mark_handled(std::uint64_t taken)
{
    {
        std::lock_guard lock(m_progress_mutex);
        m_handled.store(taken, std::memory_order_release);
    }
    m_progress.notify_all();
}

bool DataWriteThread::flush_until(std::uint64_t count, int timeout_ms)
{
    if (handled_count() >= count)
        return true;
    if (!isRunning() || m_exited.load())
        return false;
    std::uint64_t target = m_flush_target.load();
    while (target < count && !m_flush_target.compare_exchange_weak(target, count)) {
    }
    m_queue->wake();
    std::unique_lock lock(m_progress_mutex);
    return m_progress.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return handled_count() >= count || m_exited.load(); })
           && handled_count() >= count;
}

bool DataWriteThread::pause_before_retry()
{
    std::unique_lock lock(m_progress_mutex);
    return !m_stop_wake.wait_for(lock, std::chrono::milliseconds(m_tuning.retry_delay_ms),
                                 [this] { return isInterruptionRequested(); });
}

template<typename Write>
bool DataWriteThread::store_batch(std::vector<WriteRecord> &batch, Write &&write)
{
    const qint64 first_try = steady_ms();
    for (int tries = 1;; ++tries) {
        bool storage_failed = false;
        try {
            write(batch);
            if (std::any_of(batch.begin(), batch.end(),
                            [](const WriteRecord &r) { return r.kind == WriteKind::event_status; }))
                emit status_changes_stored();
            if (m_failing) {
                m_failing = false;
                qCInfo(lcData).noquote() << QStringLiteral("批量写入已恢复");
                emit write_state_changed(true, QString(), 0);
            }
            return true;
        } catch (const std::exception &e) {
            const QString reason = qs(e.what());
            storage_failed = is_storage_failure(e);
            qCCritical(lcData).noquote() << QStringLiteral("批量写入失败: ") + reason;
            if (!m_failing) {
                m_failing = true;
                emit write_state_changed(false, reason, first_try);
            }
        }
        // A full or read-only disk keeps its readings until space returns.
        if (tries >= m_tuning.reading_tries && !storage_failed) {
            const auto kept_end = std::stable_partition(batch.begin(), batch.end(), [](const WriteRecord &r) {
                return is_kept_until_stored(r.kind);
            });
            const auto given_up = static_cast<std::uint64_t>(batch.end() - kept_end);
            if (given_up > 0) {
                batch.erase(kept_end, batch.end());
                m_given_up.fetch_add(given_up, std::memory_order_acq_rel);
                qCWarning(lcData).noquote() << QStringLiteral("写入 %1 次失败，放弃 %2 条读数，累计放弃 %3 条")
                                                   .arg(tries)
                                                   .arg(given_up)
                                                   .arg(given_up_count());
            }
            if (batch.empty())
                return true;
        }
        if (!pause_before_retry())
            return false;
    }
}

void DataWriteThread::run()
{
    using steady = std::chrono::steady_clock;
    std::uint64_t taken = 0;
    std::vector<WriteRecord> batch;
    batch.reserve(BATCH_SIZE);
    try {
        std::optional<SQLite::Database> db;
        std::optional<Statements> statements;
        ReadingRollup rollup;
        db::FileIdentity opened;
        bool wal = false;
        // checkpoint false: the file under the connection is no longer ours,
        // and our pages must not be written into the bytes that replaced them.
        const auto close = [&](bool checkpoint) {
            statements.reset();
            if (db && !checkpoint)
                sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            db.reset();
            rollup.reset();
        };
        // All or nothing: a connection half set up is closed again, and the
        // next batch opens anew.
        const auto open = [&](bool create) {
            try {
                db.emplace(db::open_database(m_db_path, create));
                db->setBusyTimeout(m_tuning.busy_timeout_ms);
                db::set_bulk_pragmas(*db);
                // A WAL larger than a small disk's free space turns one full
                // moment into a lasting one.
                for (const std::string &pragma :
                     {"PRAGMA wal_autocheckpoint=" + std::to_string(WAL_CHECKPOINT_PAGES),
                      "PRAGMA journal_size_limit=" + std::to_string(WAL_SIZE_LIMIT)}) {
                    try {
                        SQLite::Statement st(*db, pragma);
                        while (st.executeStep()) {
                        }
                    } catch (const std::exception &e) {
                        // Tuning only: the writer works without it.
                        qCWarning(lcData).noquote() << QStringLiteral("数据库参数设置失败: ") + qs(e.what());
                    }
                }
                if (create) {
                    SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
                    db::create_schema(*db);
                    tx.commit();
                }
                wal = db->execAndGet("PRAGMA journal_mode").getString() == "wal";
                opened = db::file_identity(m_db_path);
                set_minute_triggers(*db, false);
                statements.emplace(*db);
            } catch (const std::exception &) {
                close(true);
                throw;
            }
        };
        open(false);

        // What became of the file, kept until a file is open again: the
        // reason for the log and database_reopened, what the nurse is told.
        QString reopen_reason;
        QString notice;
        bool unfit = false; // the last try found the file unfit
        const auto remove_journal = [&] {
            // The journal beside the path is the old file's: SQLite would
            // replay it into whatever file now has the name.
            for (const char *side : {"-wal", "-shm"})
                QFile::remove(m_db_path + QLatin1String(side));
        };
        const auto check_file = [&] {
            const db::FileIdentity now = db::file_identity(m_db_path);
            if (!(now == opened)) {
                reopen_reason = now.exists ? QStringLiteral("数据库文件已被替换") : QStringLiteral("数据库文件已被删除");
                qCCritical(lcData).noquote() << reopen_reason + QStringLiteral("，重新打开: ") + m_db_path;
                // The old file, wherever it went, gets what the WAL holds:
                // SQLite skips that on close while a reader holds it open.
                try {
                    db->exec("PRAGMA wal_checkpoint(PASSIVE)");
                } catch (const std::exception &e) {
                    qCWarning(lcData).noquote() << QStringLiteral("旧数据库文件检查点失败: ") + qs(e.what());
                }
                close(true);
                remove_journal();
            } else if (!db::main_file_intact(*db, wal)) {
                reopen_reason = QStringLiteral("数据库文件已被覆盖");
                qCCritical(lcData).noquote() << reopen_reason + QStringLiteral("，重新打开: ") + m_db_path;
                // Our journal belongs to the bytes that were overwritten.
                close(false);
                remove_journal();
            } else if (unfit) {
                // The same file, looked at again with no connection of ours on it.
                close(true);
            }
            unfit = false;
        };
        // The file at the path becomes the history: ours is brought to the
        // schema version, anything else is set aside for a new one.
        const auto reopen = [&] {
            const db::HistoryFile found = db::inspect_history_file(m_db_path);
            if (found == db::HistoryFile::damaged || found == db::HistoryFile::foreign) {
                const QString aside = db::set_aside_damaged(m_db_path, clock_source::now_datetime());
                if (aside.isEmpty())
                    throw ReopenFailure("无法另存不可用的数据库文件: " + m_db_path.toStdString());
                if (reopen_reason.isEmpty())
                    reopen_reason = QStringLiteral("数据库文件已损坏");
                qCCritical(lcData).noquote()
                    << (found == db::HistoryFile::damaged ? QStringLiteral("数据库文件不是数据库或已损坏")
                                                          : QStringLiteral("数据库文件不是历史数据库"))
                           + QStringLiteral("，已另存为: ") + aside;
                notice = db::set_aside_notice(aside);
            }
            // A file of ours looked at again is only repaired (its tables
            // made); a new or restored one is migrated as at start.
            if (!reopen_reason.isEmpty()) {
                QDir().mkpath(QFileInfo(m_db_path).absolutePath());
                try {
                    db::ensure_up_to_date(m_db_path, db::TARGET_VERSION);
                } catch (const std::exception &e) {
                    throw ReopenFailure(e.what());
                }
            }
            open(true);
            if (reopen_reason.isEmpty())
                return;
            m_reopens.fetch_add(1, std::memory_order_acq_rel);
            qCInfo(lcData).noquote() << QStringLiteral("数据库已重新打开: ") + m_db_path;
            emit database_reopened(reopen_reason, notice);
            reopen_reason.clear();
            notice.clear();
        };
        const auto write = [&](const std::vector<WriteRecord> &records) {
            if (db)
                check_file();
            if (!db)
                reopen();
            try {
                write_batch(*db, *statements, rollup, records);
            } catch (const SQLite::Exception &e) {
                if ((e.getErrorCode() & 0xff) == SQLITE_FULL) {
                    // What the WAL holds goes into the main file and the WAL is
                    // cut to nothing, giving its space back to the next try.
                    try {
                        db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
                    } catch (const std::exception &checkpoint) {
                        // The disk is full: this may fail too, and the batch is retried anyway.
                        qCWarning(lcData).noquote() << QStringLiteral("数据库检查点失败: ") + qs(checkpoint.what());
                    }
                }
                unfit = is_unfit_file(e);
                throw;
            }
        };
        auto last_commit = steady::now();

        while (!isInterruptionRequested()) {
            // Records that are already waiting are taken together, never
            // beyond the batch size, so batches close exactly as with one
            // record per pass.
            const std::size_t arrived
                = m_queue->take_up_to(batch, BATCH_SIZE - batch.size(), std::chrono::milliseconds(WAIT_MS));
            taken += arrived;
            // A waiting flush wants its records in the file now.
            const std::uint64_t flush_target = m_flush_target.load();
            if (batch.empty())
                continue;
            const bool due = batch.size() >= BATCH_SIZE || arrived == 0 || flush_target > handled_count()
                             || steady::now() - last_commit >= std::chrono::milliseconds(COMMIT_INTERVAL_MS);
            if (!due)
                continue;
            if (!store_batch(batch, write))
                break; // stopped while the file was failing: one last try below
            batch.clear();
            mark_handled(taken);
            last_commit = steady::now();
        }

        // Readings that reached the queue before the stop are history too:
        // the producer has stopped, so what waits is drained, not dropped.
        for (;;) {
            const std::size_t more = m_queue->take_up_to(batch, BATCH_SIZE - batch.size(), std::chrono::milliseconds(0));
            taken += more;
            if (batch.empty())
                break;
            if (more > 0 && batch.size() < BATCH_SIZE)
                continue;
            try {
                write(batch);
            } catch (const std::exception &e) {
                qCCritical(lcData).noquote() << QStringLiteral("写入线程退出前冲刷失败: ") + qs(e.what());
            }
            batch.clear();
            mark_handled(taken);
        }
        if (db) {
            try {
                rollup.finish(*db);
            } catch (const std::exception &e) {
                qCWarning(lcData).noquote() << QStringLiteral("写入线程退出前保存分钟汇总失败: ") + qs(e.what());
            }
        }
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("数据写入线程异常: ") + qs(e.what());
    }
    {
        std::lock_guard lock(m_progress_mutex);
        m_exited.store(true);
    }
    m_progress.notify_all();
}

#include "db/schema.h"

#include "utils/paths.h"

#include <SQLiteCpp/Statement.h>

#include <set>
#include <string>

namespace db {

namespace {

constexpr const char *CREATE_DEVICE_DATA = R"(CREATE TABLE IF NOT EXISTS device_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mac_address TEXT NOT NULL,
    timestamp REAL NOT NULL,
    data_type TEXT NOT NULL,
    value REAL,
    json_data TEXT,
    created_at REAL DEFAULT (julianday('now'))
))";

constexpr const char *CREATE_DEVICE_STATUS = R"(CREATE TABLE IF NOT EXISTS device_status (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mac_address TEXT NOT NULL,
    timestamp REAL NOT NULL,
    status_type TEXT NOT NULL,
    value TEXT,
    json_data TEXT,
    created_at REAL DEFAULT (julianday('now'))
))";

constexpr const char *CREATE_ALARM_HISTORY = R"(CREATE TABLE IF NOT EXISTS alarm_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mac_address TEXT NOT NULL,
    timestamp REAL NOT NULL,
    alarm_type TEXT NOT NULL,
    message TEXT,
    health_data TEXT,
    event_id TEXT UNIQUE,
    metric_type TEXT,
    metric_value_raw TEXT,
    metric_value_text TEXT,
    status TEXT DEFAULT 'new',
    updated_at REAL,
    created_at REAL DEFAULT (julianday('now'))
))";

constexpr const char *CREATE_PROCESS_LOG = R"(CREATE TABLE IF NOT EXISTS alarm_process_log (
    process_id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT,
    action TEXT,
    timestamp REAL,
    message TEXT
))";

constexpr const char *CREATE_DEVICE_CONFIG = R"(CREATE TABLE IF NOT EXISTS device_config (
    mac_address TEXT PRIMARY KEY,
    device_info TEXT,
    alarm_settings TEXT,
    updated_at REAL DEFAULT (julianday('now'))
))";

// One row per device and minute with readings: what the shift report needs
// of them (reading_summary::Summary). Stored by the writer once a minute is
// over; a missing row only means the report reads that minute's rows.
constexpr const char *CREATE_DEVICE_DATA_MINUTE = R"(CREATE TABLE IF NOT EXISTS device_data_minute (
    mac_address TEXT NOT NULL,
    minute INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    waves INTEGER NOT NULL,
    temp_min REAL,
    temp_max REAL,
    first_t REAL,
    last_t REAL,
    first_low INTEGER NOT NULL,
    lead_open INTEGER NOT NULL,
    lead_end REAL NOT NULL,
    rest_longest REAL NOT NULL,
    tail_in_run INTEGER NOT NULL,
    tail_start REAL NOT NULL,
    temp_last REAL,
    wave_before_temp INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (mac_address, minute)
) WITHOUT ROWID)";

// The station's runs: one row per start of the data store, marked alive
// every minute and stopped at a clean end, so the report expects readings
// only while the station was running.
constexpr const char *CREATE_STATION_RUN = R"(CREATE TABLE IF NOT EXISTS station_run (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at REAL NOT NULL,
    alive_at REAL NOT NULL,
    stopped_at REAL
))";

// The minute of a timestamp X as reading_summary::bucket_of gives it, in
// SQL: the quotient truncated, then moved by one where it rounded over a
// minute's edge or truncated towards zero below it.
#define MINUTE_OF(X)                                                                                               \
    "(CASE WHEN CAST(" X " / 60.0 AS INTEGER) * 60 > " X " THEN CAST(" X " / 60.0 AS INTEGER) - 1"               \
    " WHEN CAST(" X " / 60.0 AS INTEGER) * 60 + 60 <= " X " THEN CAST(" X " / 60.0 AS INTEGER) + 1"              \
    " ELSE CAST(" X " / 60.0 AS INTEGER) END)"

// A row added, removed or changed by anyone (another build, a clean-up, a
// tool) takes its minute's summary with it, so a stored summary always is
// the sum of its minute's rows.
constexpr const char *CREATE_MINUTE_TRIGGERS[] = {
    "CREATE TRIGGER IF NOT EXISTS device_data_minute_insert AFTER INSERT ON device_data BEGIN"
    " DELETE FROM device_data_minute WHERE mac_address = NEW.mac_address AND minute = " MINUTE_OF("NEW.timestamp") ";"
    " END",
    "CREATE TRIGGER IF NOT EXISTS device_data_minute_delete AFTER DELETE ON device_data BEGIN"
    " DELETE FROM device_data_minute WHERE mac_address = OLD.mac_address AND minute = " MINUTE_OF("OLD.timestamp") ";"
    " END",
    "CREATE TRIGGER IF NOT EXISTS device_data_minute_update AFTER UPDATE ON device_data BEGIN"
    " DELETE FROM device_data_minute WHERE mac_address = OLD.mac_address AND minute = " MINUTE_OF("OLD.timestamp") ";"
    " DELETE FROM device_data_minute WHERE mac_address = NEW.mac_address AND minute = " MINUTE_OF("NEW.timestamp") ";"
    " END",
};

#undef MINUTE_OF

constexpr const char *CREATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_device_data_mac_time ON device_data (mac_address, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_device_status_mac_time ON device_status (mac_address, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_alarm_history_mac_time ON alarm_history (mac_address, timestamp)",
};

// Column name and the ALTER TABLE text that adds it, in the order they are added.
struct EventColumn
{
    const char *name;
    const char *add_sql;
};

constexpr EventColumn EVENT_COLUMNS[] = {
    {"event_id", "ALTER TABLE alarm_history ADD COLUMN event_id TEXT"},
    {"metric_type", "ALTER TABLE alarm_history ADD COLUMN metric_type TEXT"},
    {"metric_value_raw", "ALTER TABLE alarm_history ADD COLUMN metric_value_raw TEXT"},
    {"metric_value_text", "ALTER TABLE alarm_history ADD COLUMN metric_value_text TEXT"},
    {"status", "ALTER TABLE alarm_history ADD COLUMN status TEXT DEFAULT 'new'"},
    {"updated_at", "ALTER TABLE alarm_history ADD COLUMN updated_at REAL"},
};

} // namespace

SQLite::Database open_database(const QString &path, bool create)
{
    // Every connection stays on the thread that opened it, so SQLite's
    // per-call connection mutex is only overhead.
    const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX | (create ? SQLite::OPEN_CREATE : 0);
    SQLite::Database db(path.toStdString(), flags, BUSY_TIMEOUT_MS);
    if (create) {
        // SQLite gives -wal and -shm the main file's mode; an older file may still be 0644.
        for (const char *suffix : {"", "-wal", "-shm"})
            paths::restrict_to_owner(path + QLatin1String(suffix));
    }
    return db;
}

void set_bulk_pragmas(SQLite::Database &db)
{
    // temp_store: a row's insert runs the minute trigger, so it keeps a
    // statement journal; in memory, not a temporary file per statement.
    for (const char *pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA temp_store=MEMORY"}) {
        try {
            SQLite::Statement statement(db, pragma);
            while (statement.executeStep()) {
            }
        } catch (const std::exception &) {
            // Optional tuning only.
        }
    }
}

void ensure_alarm_history_columns(SQLite::Database &db)
{
    std::set<std::string> existing;
    {
        SQLite::Statement info(db, "PRAGMA table_info(alarm_history)");
        while (info.executeStep())
            existing.insert(info.getColumn(1).getString());
    }
    for (const EventColumn &column : EVENT_COLUMNS) {
        if (existing.count(column.name))
            continue;
        try {
            db.exec(column.add_sql);
        } catch (const std::exception &) {
            // One column that cannot be added must not stop the others.
        }
    }
}

void create_process_log_table(SQLite::Database &db)
{
    db.exec(CREATE_PROCESS_LOG);
}

bool minute_summaries_current(SQLite::Database &db)
{
    SQLite::Statement info(db, "SELECT 1 FROM pragma_table_info('device_data_minute') WHERE name = 'wave_before_temp'");
    return info.executeStep();
}

void create_schema(SQLite::Database &db)
{
    db.exec(CREATE_DEVICE_DATA);
    db.exec(CREATE_DEVICE_STATUS);
    db.exec(CREATE_ALARM_HISTORY);
    ensure_alarm_history_columns(db);
    db.exec(CREATE_PROCESS_LOG);
    db.exec(CREATE_DEVICE_CONFIG);
    // Summaries of an older layout follow an older pause rule: they go, and
    // their minutes are read from the rows until the writer sums new ones.
    if (db.tableExists("device_data_minute") && !minute_summaries_current(db))
        db.exec("DROP TABLE device_data_minute");
    db.exec(CREATE_DEVICE_DATA_MINUTE);
    if (!db.tableExists("station_run")) {
        db.exec(CREATE_STATION_RUN);
        // A history kept before runs were: one run over it, as far as it goes.
        db.exec("INSERT INTO station_run (started_at, alive_at, stopped_at)"
                " SELECT f.timestamp, l.timestamp, l.timestamp"
                " FROM (SELECT timestamp FROM device_data ORDER BY id LIMIT 1) f,"
                " (SELECT timestamp FROM device_data ORDER BY id DESC LIMIT 1) l");
    }
    for (const char *sql : CREATE_MINUTE_TRIGGERS)
        db.exec(sql);
    for (const char *sql : CREATE_INDEXES)
        db.exec(sql);
}

} // namespace db

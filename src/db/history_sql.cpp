/*
 * Runs the shared history statements on the caller's connection: four range reads that turn rows
 * into record structs, and one write that applies an action to an alarm event and logs it. Stored
 * times are epoch seconds as doubles; from_epoch turns them into local times, and the column
 * helpers turn NULL into an empty optional. chart_series works on the raw SQLite interface with
 * LocalMinute deciding which rows to keep, while the other reads step a wrapped statement once
 * over the range. Nothing here opens a transaction, so reads that must agree with each other need
 * one from the caller.
 */
#include "db/history_sql.h"

#include "db/column_values.h"
#include "db/raw_statement.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace db {

namespace {

// Rounds down to the millisecond, so a time is not pushed into the next second: 1.9996 becomes
// 1999 ms, not 2000. floor also keeps that direction for times before 1970, where a plain cast
// would round up.
QDateTime from_epoch(double ts)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(ts * 1000.0)));
}

// Local minute of a time, with the zone offset looked up once per quarter
// hour (offsets change only on such boundaries) instead of once per row.
class LocalMinute final
{
public:
    // Counts minutes since the epoch on the local clock. With an offset of 3600, ts 1000.7 gives
    // second 1000, quarter hour 1 (starting at 900) and minute (1000 + 3600) / 60 = 76.
    qint64 of(double ts)
    {
        const qint64 secs = static_cast<qint64>(std::floor(ts));
        const qint64 bucket = floor_div(secs, 900);
        if (bucket != m_bucket) {
            m_bucket = bucket;
            m_offset = QDateTime::fromSecsSinceEpoch(bucket * 900).offsetFromUtc();
        }
        return floor_div(secs + m_offset, 60);
    }

    // The first whole second after ts whose local minute differs from that
    // of ts. Zone offsets change on whole minutes, so the next minute start
    // under the offset of ts is also where a new offset would begin.
    double next_change(double ts)
    {
        // of() must run first, because it leaves the offset that applies at ts in m_offset. For ts
        // 1000.7 and offset 3600 the minute is 76, so the result is 77 * 60 - 3600 = 1020.
        const qint64 minute = of(ts);
        return static_cast<double>((minute + 1) * 60 - m_offset);
    }

private:
    // Division that rounds down for negative values too: -1 / 60 is 0 in C++, but second -1
    // belongs to minute -1. Without it the minutes on both sides of zero would merge.
    static qint64 floor_div(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

    // No second divided by 900 can give this value, so the first call looks the offset up.
    qint64 m_bucket = std::numeric_limits<qint64>::min();
    qint64 m_offset = 0;
};

} // namespace

// Both bounds count as special: 0.1 and 1.1 match, 0.11 and 1.09 do not.
bool is_special_wave_point(double value)
{
    return value <= 0.1 || value >= 1.1;
}

QList<ChartPoint> chart_series(SQLite::Database &db, const QString &key, const QString &data_type, double start,
                               double end)
{
    // Breathing waves keep special points anywhere, so every row is read.
    // Other series keep only the first reading of each local minute: one
    // index seek per minute instead of a table lookup for every reading of
    // the day. Both on the C interface: the wrapper's per-column objects
    // were a fifth of a scan.
    const bool wave = data_type == QLatin1String("wave");
    // With LIMIT 1 each run yields the earliest remaining row, and the loop below moves the start
    // bound and runs the statement again. The id in the sort order settles which of two readings
    // with the same time comes first.
    const RawStatement query = prepare_raw(db, wave ? "SELECT timestamp, value FROM device_data"
                                                      " WHERE mac_address = ? AND data_type = ?"
                                                      " AND timestamp >= ? AND timestamp < ?"
                                                      " ORDER BY timestamp ASC, id ASC"
                                                    : "SELECT timestamp, value FROM device_data"
                                                      " WHERE mac_address = ? AND data_type = ?"
                                                      " AND timestamp >= ? AND timestamp < ?"
                                                      " ORDER BY timestamp ASC, id ASC LIMIT 1");
    sqlite3_stmt *raw = query.get();
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so both byte arrays have to
    // stay alive and unchanged while the statement is stepped. Binding a temporary here would
    // leave a dangling pointer.
    const QByteArray mac = key.toUtf8();
    const QByteArray type = data_type.toUtf8();
    sqlite3_bind_text(raw, 1, mac.constData(), static_cast<int>(mac.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw, 2, type.constData(), static_cast<int>(type.size()), SQLITE_STATIC);
    sqlite3_bind_double(raw, 3, start);
    sqlite3_bind_double(raw, 4, end);

    LocalMinute minute_of;
    // Needed beside last_minute, since 0 is itself a possible minute number.
    bool first = true;
    qint64 last_minute = 0;
    QList<ChartPoint> points;
    while (next_raw_row(db, raw)) {
        const double ts = sqlite3_column_double(raw, 0);
        std::optional<double> value;
        // sqlite3_column_double returns 0.0 for NULL, which would look like a special wave point.
        // The type check keeps a missing value missing.
        if (sqlite3_column_type(raw, 1) != SQLITE_NULL)
            value = sqlite3_column_double(raw, 1);
        const qint64 minute = minute_of.of(ts);
        // Wave values 0.5, 0.6 and 0.05 within one minute keep 0.5 as the first and 0.05 as
        // special, and drop 0.6. A first reading is kept even when its value is NULL.
        if (first || minute != last_minute || (wave && value && is_special_wave_point(*value))) {
            first = false;
            last_minute = minute;
            points.append(ChartPoint{from_epoch(ts), value});
        }
        if (!wave) {
            // Rows before the next change of the minute cannot be kept.
            sqlite3_reset(raw);
            // A statement can be rebound after a reset, not while it is on a row, and the reset
            // leaves the other three bindings in place. Readings at 12:00:05, 12:00:40 and
            // 12:01:10 give the first, then a seek from 12:01:00 finds the third. The bound grows
            // on each pass, so the loop ends once nothing lies before end.
            sqlite3_bind_double(raw, 3, minute_of.next_change(ts));
        }
    }
    return points;
}

QList<DataPoint> readings(SQLite::Database &db, const QString &key, const QString &data_type, double start,
                          double end)
{
    SQLite::Statement query(db, "SELECT timestamp, value, json_data FROM device_data "
                                "WHERE mac_address = ? AND data_type = ? AND timestamp >= ? AND timestamp < ? "
                                "ORDER BY timestamp ASC, id ASC");
    // This bind copies the string, so the temporary may go away at once, unlike the static
    // bindings in chart_series.
    query.bind(1, key.toStdString());
    query.bind(2, data_type.toStdString());
    query.bind(3, start);
    query.bind(4, end);
    QList<DataPoint> rows;
    while (query.executeStep())
        rows.append(DataPoint{from_epoch(query.getColumn(0).getDouble()), opt_double(query.getColumn(1)),
                              opt_json(query.getColumn(2))});
    return rows;
}

// Both ends of the range are included, unlike the half-open ranges above. Time is the sole sort
// key, so events with equal times have no defined order among themselves.
QList<AlarmRecord> alarm_events(SQLite::Database &db, const QString &key, double since, double until)
{
    SQLite::Statement query(db, "SELECT timestamp, alarm_type, message, event_id, metric_type, metric_value_raw, "
                                "metric_value_text, status, health_data FROM alarm_history "
                                "WHERE mac_address = ? AND timestamp >= ? AND timestamp <= ? "
                                "ORDER BY timestamp DESC");
    query.bind(1, key.toStdString());
    query.bind(2, since);
    query.bind(3, until);
    QList<AlarmRecord> records;
    while (query.executeStep()) {
        AlarmRecord record;
        record.timestamp = from_epoch(query.getColumn(0).getDouble());
        // alarm_type is not optional in the record, so NULL becomes an empty string here.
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

// The limit applies to the time of the action, not of the event, so a recent action on an old
// event is included. Actions with equal times come with the higher process_id first.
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
        // Column 6 is the log row's own message, where store_event_action puts the station; the
        // event's message is column 3. Swapping the two would show station names as alarm texts.
        record.station = opt_text(query.getColumn(6)).value_or(QString());
        records.append(std::move(record));
    }
    return records;
}

// The strings are bound without a copy and must outlive both exec calls. Neither statement is
// reset here, so a caller that reuses the pair has to reset both before the next call.
void store_event_action(SQLite::Statement &update, SQLite::Statement &log, const std::string &event_id,
                        const std::string &status, const std::string &action, double when,
                        const std::string &station)
{
    update.bindNoCopy(1, status);
    update.bindNoCopy(2, event_id);
    // With 1 the update matches only an event whose status is 'new' or NULL; with 0 it matches
    // whatever the status is. Acknowledging an event with another status therefore changes no row,
    // which is no error, and the log row is still written.
    update.bind(3, action == "paused" || action == "acknowledged" ? 1 : 0);
    update.exec();
    log.bindNoCopy(1, event_id);
    log.bindNoCopy(2, action);
    log.bind(3, when);
    log.bindNoCopy(4, station);
    log.exec();
}

} // namespace db

#pragma once

#include "db/history_records.h"

#include <QList>
#include <QString>

#include <string>

namespace SQLite {
class Database;
class Statement;
}

// The statements of the history tables that more than one part of the
// program runs: read here, or named here and prepared where they run.
namespace db {

// Reads of one device, on the caller's connection (inside its transaction
// when it holds one). Each throws when the file cannot be read.

// What a chart draws of [start, end): the first reading of each local
// minute, oldest first. A breathing wave ("wave") also keeps every special
// point, however many a minute has.
QList<ChartPoint> chart_series(SQLite::Database &db, const QString &key, const QString &data_type, double start,
                               double end);
// A breathing-wave value that marks a pause (<= 0.1) or strong movement (>= 1.1).
bool is_special_wave_point(double value);
// Every reading of the type in [start, end), oldest first; readings of one
// time in the order they were stored.
QList<DataPoint> readings(SQLite::Database &db, const QString &key, const QString &data_type, double start,
                          double end);
// The device's alarm events with since <= time <= until, newest first.
QList<AlarmRecord> alarm_events(SQLite::Database &db, const QString &key, double since, double until);
// The actions taken since then on the device's events (joined on the event
// id, so those of deleted events are left out), newest first.
QList<ProcessLogRecord> process_logs(SQLite::Database &db, const QString &key, double since);

// A device's readings of any type in [start, end): bind the key, start and
// end. The count, and the rows (data_type, timestamp, value) in time order.
inline constexpr const char *DEVICE_ROW_COUNT_SQL = "SELECT COUNT(*) FROM device_data"
                                                    " WHERE mac_address = ? AND timestamp >= ? AND timestamp < ?";
inline constexpr const char *DEVICE_ROWS_SQL = "SELECT data_type, timestamp, value FROM device_data"
                                               " WHERE mac_address = ? AND timestamp >= ? AND timestamp < ?"
                                               " ORDER BY timestamp, id";

// A nurse's action on an event: its new status and the processing-log row.
// update and log are prepared from these two (once, or for every action).
inline constexpr const char *EVENT_STATUS_SQL = "UPDATE alarm_history SET status = ?, updated_at = julianday('now')"
                                                " WHERE event_id = ? AND (? = 0 OR status = 'new' OR status IS NULL)";
inline constexpr const char *EVENT_LOG_SQL = "INSERT INTO alarm_process_log (event_id, action, timestamp, message)"
                                             " VALUES (?, ?, ?, ?)";
// A pause or an acknowledgement sets aside only an event nobody decided on
// (a to-do stays one); the log has every action. station is the log row's
// message. Runs inside the caller's transaction; throws on failure.
void store_event_action(SQLite::Statement &update, SQLite::Statement &log, const std::string &event_id,
                        const std::string &status, const std::string &action, double when,
                        const std::string &station);

} // namespace db

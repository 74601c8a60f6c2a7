#pragma once

// Reading the history back in tests: what the file holds, on a connection of
// the test's own, and the detail window's reader waited for on the event loop.

#include "core/device_history_reader.h"
#include "db/busy_timeout.h"
#include "db/history_sql.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDate>
#include <QList>
#include <QObject>
#include <QString>
#include <QTest>

#include <limits>
#include <optional>

namespace history_reads {

// Never creates the file; reads only.
inline SQLite::Database open_existing(const QString &db_path)
{
    return SQLite::Database(db_path.toStdString(), SQLite::OPEN_READWRITE, db::BUSY_TIMEOUT_MS);
}

// Every stored reading of the device and type, of any time, oldest first.
inline QList<DataPoint> stored_readings(const QString &db_path, const QString &key, const QString &data_type)
{
    SQLite::Database db = open_existing(db_path);
    return db::readings(db, key, data_type, std::numeric_limits<double>::lowest(),
                        std::numeric_limits<double>::max());
}

// Every processing-log row of the device's stored events, newest first.
inline QList<ProcessLogRecord> stored_process_logs(const QString &db_path, const QString &key)
{
    SQLite::Database db = open_existing(db_path);
    return db::process_logs(db, key, std::numeric_limits<double>::lowest());
}

inline QStringList actions_of(const QList<ProcessLogRecord> &logs)
{
    QStringList out;
    for (const ProcessLogRecord &r : logs)
        out << r.action.value_or(QStringLiteral("<null>"));
    return out;
}

// The reader's answer to one request of a day; nullopt when none came in time.
inline std::optional<DayHistory> read_day(DeviceHistoryReader &reader, const QString &key, const QDate &day,
                                          bool with_posture = true, int timeout_ms = 20000)
{
    int serial = -1;
    std::optional<DayHistory> got;
    const auto connection = QObject::connect(&reader, &DeviceHistoryReader::day_ready, &reader,
                                             [&](int s, const DayHistory &history) {
                                                 if (s == serial)
                                                     got = history;
                                             });
    serial = reader.request_day(key, day, with_posture);
    const bool answered = QTest::qWaitFor([&] { return got.has_value(); }, timeout_ms);
    QObject::disconnect(connection);
    return answered ? got : std::nullopt;
}

// The same for the events and processing records of the hours before now.
inline std::optional<EventLists> read_events(DeviceHistoryReader &reader, const QString &key, double now,
                                             int hours = 168, int timeout_ms = 20000)
{
    int serial = -1;
    std::optional<EventLists> got;
    const auto connection = QObject::connect(&reader, &DeviceHistoryReader::events_ready, &reader,
                                             [&](int s, const EventLists &lists) {
                                                 if (s == serial)
                                                     got = lists;
                                             });
    serial = reader.request_events(key, now, hours);
    const bool answered = QTest::qWaitFor([&] { return got.has_value(); }, timeout_ms);
    QObject::disconnect(connection);
    return answered ? got : std::nullopt;
}

} // namespace history_reads

/*
 * Fills an SQLite database with repeatable synthetic readings and alarms, and rebuilds per-minute
 * summaries for rows already stored. Generation runs on one connection: the schema goes in first,
 * then a single transaction takes readings, events, last summaries and the station run. All random
 * draws come from one shared generator, so their order is part of the result. Generator and
 * rebuild both feed their rows through the same summing class, which needs each device's rows in
 * time order and a final flush before the commit.
 */
#include "report_history.h"

#include "core/reading_summary.h"
#include "db/raw_statement.h"
#include "db/schema.h"
#include "db/station_run.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

// Events pick from this list by (device + event index) modulo its size, so reordering or extending
// it changes the type of generated events.
const QStringList REPORT_HISTORY_ALARM_TYPES{
    QStringLiteral("breathing_weak"),   QStringLiteral("choking"),   QStringLiteral("posture_abnormal"),
    QStringLiteral("breathing_rapid"),  QStringLiteral("intense_activity"), QStringLiteral("high_temp"),
    QStringLiteral("low_temp"),         QStringLiteral("legacy_alarm")};

namespace {

// A small deterministic generator: the same history on every run.
struct Lcg
{
    quint64 state;
    quint32 next()
    {
        // Unsigned arithmetic wraps at 2^64, which serves as the generator's modulus.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Dropping 33 bits leaves the upper 31, so the result stays below 2^31 and unit() below 1.
        return static_cast<quint32>(state >> 33);
    }
    double unit() { return next() / 2147483648.0; }
};

// Each device's summary of the minute being written, stored when the next begins.
class MinuteSums
{
public:
    explicit MinuteSums(SQLite::Database &db)
        : m_db(db)
        , m_store(db::prepare_raw(db, reading_summary::STORE_SQL))
    {
    }
    // Rows of different devices may be mixed, since each has its own open minute, but one device's
    // rows must arrive in time order: going back to an earlier minute would store it a second time
    // from only part of its rows.
    void add(const std::string &mac, const char *type, double t, std::optional<double> value)
    {
        const qint64 minute = reading_summary::bucket_of(t);
        auto it = m_current.find(mac);
        if (it == m_current.end()) {
            it = m_current.emplace(mac, Minute{minute, {}}).first;
        } else if (it->second.minute != minute) {
            // The finished minute has to be stored before the next line overwrites its sums.
            store(mac, it->second);
            it->second = Minute{minute, {}};
        }
        it->second.sum.add(type, t, value);
    }
    // A device's last minute has no later row to push it out, so this must run after the final
    // add() and before the commit. Clearing makes a second call store nothing.
    void store_all()
    {
        for (const auto &[mac, minute] : m_current)
            store(mac, minute);
        m_current.clear();
    }

private:
    struct Minute
    {
        qint64 minute = 0;
        reading_summary::Summary sum;
    };
    void store(const std::string &mac, const Minute &m)
    {
        reading_summary::bind_row(m_store.get(), mac, m.minute, m.sum);
        db::next_raw_row(m_db, m_store.get());
    }

    // Borrowed: the connection must outlive this object, whose statement is prepared on it.
    SQLite::Database &m_db;
    db::RawStatement m_store;
    std::unordered_map<std::string, Minute> m_current;
};

// Device d's four readings of second s, none in its hole. Every third
// device misses a stretch of d minutes; device d pauses 5 + d seconds once,
// two hours in. Returns the rows written.
int write_reading(SQLite::Statement &reading, Lcg &rng, const ReportHistoryShape &shape, const std::string &mac,
                  int d, qint64 seconds, qint64 s, MinuteSums *sums)
{
    // With 12 hours (43200 s), device 3 has its hole from 14400 + 111 = 14511 up to, but not
    // including, 14691, which is 3 minutes. Device 0 qualifies too, but its hole has length zero.
    const qint64 hole_from = seconds / 3 + d * 37;
    const qint64 hole_to = d % 3 == 0 ? hole_from + d * 60 : hole_from;
    // Device 3 pauses from 7233 up to 7241, 8 seconds. A history of two hours or less contains no
    // pause.
    const qint64 pause_from = 7200 + d * 11;
    const qint64 pause_to = pause_from + 5 + d;
    if (s >= hole_from && s < hole_to)
        return 0;
    const double t = shape.start + static_cast<double>(s);
    // Swings between 35.7 and 37.3 over about 94 minutes, shifted by 97 s per device so that the
    // curves differ.
    const double temp = 36.5 + 0.8 * std::sin(static_cast<double>(s + d * 97) / 900.0);
    // No number is drawn during a pause, so moving or resizing one shifts all later random values.
    const double wave = s >= pause_from && s < pause_to ? 0.05 : 0.3 + 0.5 * rng.unit();
    const double rr = 30 + std::floor(10 * rng.unit());
    for (const auto &[type, value] : {std::pair{"temp", temp}, std::pair{"rr", rr}, std::pair{"wave", wave}}) {
        reading.bind(1, mac);
        reading.bind(2, t);
        reading.bind(3, type);
        reading.bind(4, value);
        // Binds NULL. Bindings survive reset(), so without this the JSON of the previous sleep row
        // would stay on the next numeric one.
        reading.bind(5);
        reading.exec();
        reading.reset();
        if (sums)
            sums->add(mac, type, t, value);
    }
    reading.bind(1, mac);
    reading.bind(2, t);
    reading.bind(3, "sleep");
    // Sleep has no number: the value is NULL, the state is in the JSON, and the summary likewise
    // gets no value.
    reading.bind(4);
    reading.bind(5, "{\"sleep_status\": \"sleep\"}");
    reading.exec();
    reading.reset();
    if (sums)
        sums->add(mac, "sleep", t, std::nullopt);
    return 4;
}

} // namespace

ReportHistory generate_report_history(const QString &db_path, const ReportHistoryShape &shape)
{
    SQLite::Database db = db::open_database(db_path, true);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=OFF");
    {
        SQLite::Transaction schema(db);
        db::create_schema(db);
        // The rows and their minute summaries are written together here, so
        // the trigger that drops a summary when its minute gets a row would
        // only look for one at every row; it is made again at the end.
        db.exec("DROP TRIGGER IF EXISTS device_data_minute_insert");
        schema.commit();
    }
    ReportHistory history;
    const qint64 seconds = static_cast<qint64>(shape.hours * 3600.0);
    SQLite::Transaction tx(db);
    SQLite::Statement reading(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value, json_data)"
                                  " VALUES (?, ?, ?, ?, ?)");
    SQLite::Statement event(db, "INSERT INTO alarm_history (mac_address, timestamp, alarm_type, message, event_id,"
                                " metric_type, metric_value_text, status, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement log(db, "INSERT INTO alarm_process_log (event_id, action, timestamp, message) VALUES (?, ?, ?, '')");
    std::optional<MinuteSums> sums;
    if (shape.minute_summaries)
        sums.emplace(db);
    // Readings and events share this sequence, so switching readings or interleaved also changes
    // the random event times.
    Lcg rng{0x5EED};
    const QStringList statuses{QStringLiteral("new"), QStringLiteral("ignored"), QStringLiteral("pending"),
                               QStringLiteral("resolved")};
    for (int d = 0; d < shape.devices; ++d) {
        ReportDeviceInput device;
        // The device number fills the last two bytes in hex: device 300 ends in 01:2c.
        device.mac_address = QStringLiteral("a4:c1:38:10:%1:%2")
                                 .arg(d / 256, 2, 16, QLatin1Char('0'))
                                 .arg(d % 256, 2, 16, QLatin1Char('0'));
        device.room_number = QString::number(801 + d);
        device.baby_name = QStringLiteral("宝宝%1号").arg(d + 1);
        device.online = d % 9 != 4;
        const std::string mac = device.mac_address.toStdString();

        // The step is at least 1, as zero would never end the loop.
        if (shape.readings && !shape.interleaved)
            for (qint64 s = 0; s < seconds; s += std::max(1, shape.reading_step))
                history.reading_rows += write_reading(reading, rng, shape, mac, d, seconds, s, sums ? &*sums : nullptr);

        // Events at random seconds and on every whole hour of the history.
        QList<double> times;
        for (int e = 0; e < shape.events_per_device; ++e)
            times.append(shape.start + std::floor(rng.unit() * static_cast<double>(seconds)));
        // Devices take turns: over 12 hours even ones get hours 2 to 10, odd ones hours 1 to 11,
        // in steps of two. They follow the random times, so the list is not sorted.
        for (int h = 1; h < static_cast<int>(shape.hours); ++h)
            if ((h + d) % 2 == 0)
                times.append(shape.start + h * 3600.0);
        for (qsizetype e = 0; e < times.size(); ++e) {
            const QString type = REPORT_HISTORY_ALARM_TYPES.at((d + e) % REPORT_HISTORY_ALARM_TYPES.size());
            // Device 1, event 2 gives type 3 (breathing_rapid) and status 5 % 4 = 1 (ignored).
            // With 8 types and 4 statuses, even type positions only meet new or pending, odd ones
            // ignored or resolved.
            const QString status = statuses.at((d * 3 + e) % statuses.size());
            // Ids do not come from the seeded generator and differ on every run, so expected
            // results cannot name them.
            const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            event.bind(1, mac);
            event.bind(2, times.at(e));
            event.bind(3, type.toStdString());
            event.bind(4, QString(type + QStringLiteral(" 警告")).toStdString());
            event.bind(5, id);
            event.bind(6, "temp");
            event.bind(7, "37.9°C");
            event.bind(8, status.toStdString());
            event.bind(9, times.at(e));
            event.exec();
            event.reset();
            history.event_rows += 1;
            auto add_log = [&](const char *action, double at) {
                log.bind(1, id);
                log.bind(2, action);
                log.bind(3, std::floor(at));
                log.exec();
                log.reset();
            };
            // Actions follow 30 s and 40 min after the alarm: some fall past the window's end.
            if (status == u"ignored")
                add_log("ignored", times.at(e) + 30);
            // A resolved event gets both rows, at 30 s and 2400 s; a new one gets none.
            if (status == u"pending" || status == u"resolved")
                add_log("added_to_todo", times.at(e) + 30);
            if (status == u"resolved")
                add_log("resolved", times.at(e) + 2400);
        }
        // Only the device entry says offline; its readings still run to the end of the history.
        if (!device.online)
            device.last_seen = shape.start + static_cast<double>(seconds) - 600;
        if (d % 7 == 0)
            device.silenced_until.insert(QStringLiteral("posture"), shape.start + static_cast<double>(seconds) + 90);
        history.devices.append(device);
    }
    // Runs after the device loop because it takes the addresses from the completed list.
    if (shape.readings && shape.interleaved)
        for (qint64 s = 0; s < seconds; s += std::max(1, shape.reading_step))
            for (int d = 0; d < shape.devices; ++d)
                history.reading_rows += write_reading(reading, rng, shape,
                                                      history.devices.at(d).mac_address.toStdString(), d, seconds, s,
                                                      sums ? &*sums : nullptr);
    if (sums)
        sums->store_all();
    if (shape.station_run)
        db::stop_station_run(db, db::start_station_run(db, shape.start), shape.start + static_cast<double>(seconds));
    // Has to follow the last reading, or the returning trigger would act on the inserts; being
    // inside the transaction, it appears together with the rows.
    db::create_schema(db);
    tx.commit();
    return history;
}

void write_minute_summaries(SQLite::Database &db)
{
    // IMMEDIATE takes the write lock at once, so no other connection can add rows between the
    // delete and the scan. An exception rolls back and keeps the old summaries.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec("DELETE FROM device_data_minute");
    // The order by device and time is what MinuteSums relies on; id settles rows with equal
    // timestamps.
    const db::RawStatement rows = db::prepare_raw(db, "SELECT mac_address, data_type, timestamp, value FROM device_data"
                                                      " ORDER BY mac_address, timestamp, id");
    sqlite3_stmt *raw = rows.get();
    MinuteSums sums(db);
    while (db::next_raw_row(db, raw)) {
        // SQLite keeps these texts only until the statement's next step, so they are used within
        // this pass.
        const auto *mac = reinterpret_cast<const char *>(sqlite3_column_text(raw, 0));
        const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(raw, 1));
        std::optional<double> value;
        // SQLite reads NULL as 0.0, so without the check a sleep row would count as a measured
        // zero.
        if (sqlite3_column_type(raw, 3) != SQLITE_NULL)
            value = sqlite3_column_double(raw, 3);
        sums.add(mac ? mac : "", type ? type : "", sqlite3_column_double(raw, 2), value);
    }
    sums.store_all();
    tx.commit();
}

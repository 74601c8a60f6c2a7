// Throughput and latency of the history store: writer drain against a plain
// prepared-statement baseline, the producer's cost per reading, and the two
// queries the detail window runs. Prints figures; asserts nothing.
#include "core/data_manager.h"
#include "core/data_write_thread.h"
#include "db/history_sql.h"
#include "db/schema.h"
#include "support/fake_clock.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// drain_once queues this many before its writer starts and then waits until as many are handled,
// so the queue has to hold all of them at once.
constexpr int READINGS = 10000;
constexpr int DEVICES = 5;
// Four types against five devices: 4 and 5 share no factor, so reading() goes through all 20
// device and type pairs before one repeats.
const char *TYPES[] = {"temp", "rr", "wave", "sleep"};

double seconds_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values; seven runs give index 3. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Index is p times the count, cut to a whole number: 40000 samples at 0.99 give index 39600. The
// min keeps p = 1 on the last element; an empty vector is not allowed.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

QString mac_of(int device) { return QStringLiteral("aa:bb:cc:dd:ee:%1").arg(device, 2, 10, QLatin1Char('0')); }

void make_file(const QString &path)
{
    SQLite::Database db = db::open_database(path, true);
    db::set_bulk_pragmas(db);
    db::create_schema(db);
}

// Depends on i alone, so the writer and every baseline store identical rows. Reading 7 is device
// 2, type sleep, 1.4 s after the first, with JSON and no number.
WriteRecord reading(int i)
{
    WriteRecord r;
    r.kind = WriteKind::device_data;
    r.mac = mac_of(i % DEVICES);
    // Steps of 0.2 s put 300 readings in each minute, 15 per device and type pair, and spread the
    // whole set over 2000 s.
    r.ts = 1764808205.0 + i * 0.2;
    r.type = QString::fromLatin1(TYPES[i % 4]);
    // A record carries either JSON or a number, never both. The numbers run from 36.00 to 36.98,
    // because an i ending in 99 is always a sleep reading.
    if (i % 4 == 3)
        r.json = std::string(R"({"sleep_status": "\u6df1\u7761"})");
    else
        r.number = 36.0 + (i % 100) / 100.0;
    return r;
}

double drain_once(const QString &dir, int run)
{
    const QString path = dir + QStringLiteral("/drain_%1.db").arg(run);
    make_file(path);
    auto queue = std::make_shared<WriteQueue>(DataManager::QUEUE_CAPACITY);
    // The queue is filled before the writer exists, so the time measured holds no producer work
    // and no waiting for readings.
    for (int i = 0; i < READINGS; ++i)
        queue->try_put(reading(i));
    DataWriteThread writer(path, queue);
    // Thread start-up counts towards the result, much as the baseline's clock includes opening its
    // connection.
    const auto start = steady::now();
    writer.start();
    // Yields rather than sleeps, so the end of the drain is not rounded up to a sleep interval.
    // The time is taken before stop() and wait(), which keeps shutdown out of the figure.
    while (writer.handled_count() < static_cast<std::uint64_t>(READINGS))
        std::this_thread::yield();
    const double elapsed = seconds_since(start);
    writer.stop();
    // The writer is a local and is destroyed on return, so its thread must have ended by then.
    writer.wait();
    return elapsed;
}

// chunk: rows per transaction (READINGS for the baseline proper).
// triggers false: the rows alone, without the minute triggers an outside
// writer's insert runs.
double baseline_once(const QString &dir, int run, int chunk = READINGS, bool triggers = true)
{
    const QString path = dir + QStringLiteral("/baseline_%1.db").arg(run);
    make_file(path);
    // Rows are built ahead of the clock; the conversions to std::string below are still timed, as
    // part of binding.
    std::vector<WriteRecord> rows;
    rows.reserve(READINGS);
    for (int i = 0; i < READINGS; ++i)
        rows.push_back(reading(i));
    const auto start = steady::now();
    SQLite::Database db = db::open_database(path);
    db::set_bulk_pragmas(db);
    // Switches triggers off for this connection only; the schema in the file keeps them.
    if (!triggers)
        sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value, json_data) "
                                 "VALUES (?, ?, ?, ?, ?)");
    db.exec("BEGIN");
    int in_tx = 0;
    for (const WriteRecord &r : rows) {
        // Checked before the insert, so a commit inside the loop is always followed by at least
        // one more row. With chunk equal to READINGS the count reaches 10000 only after the last
        // row, and the single commit is the one after the loop.
        if (in_tx == chunk) {
            db.exec("COMMIT");
            db.exec("BEGIN");
            in_tx = 0;
        }
        ++in_tx;
        // A statement that has run must be reset before SQLite accepts new bindings.
        insert.reset();
        insert.bind(1, r.mac.toStdString());
        insert.bind(2, r.ts);
        insert.bind(3, r.type.toStdString());
        // Bindings survive a reset, so the absent column is bound to NULL explicitly; otherwise a
        // sleep row would repeat the number of the row before it.
        if (r.number)
            insert.bind(4, *r.number);
        else
            insert.bind(4);
        if (r.json)
            insert.bind(5, *r.json);
        else
            insert.bind(5);
        insert.exec();
    }
    db.exec("COMMIT");
    return seconds_since(start);
}

void bench_drain(const QString &dir)
{
    // Interleaved, so a busy moment of the machine falls on all of them alike.
    std::vector<double> drain, base, base_rows, base_chunked;
    for (int run = 0; run < 7; ++run) {
        // The run number names the file. The offsets 0, 100 and 200 keep the three baseline
        // variants from opening each other's databases.
        base.push_back(baseline_once(dir, run));
        base_rows.push_back(baseline_once(dir, run + 200, READINGS, false));
        base_chunked.push_back(baseline_once(dir, run + 100, static_cast<int>(DataWriteThread::BATCH_SIZE)));
        drain.push_back(drain_once(dir, run));
    }
    // Rates come from the median time, so one slow run does not shift them. A ratio above 1 means
    // the writer thread was faster than that baseline.
    const double drain_rate = READINGS / median(drain);
    const double base_rate = READINGS / median(base);
    const double rows_rate = READINGS / median(base_rows);
    std::printf("drain of %d queued readings: writer %.0f rows/s (%.1f ms), baseline one transaction %.0f rows/s "
                "(%.1f ms), ratio %.2f\n",
                READINGS, drain_rate, median(drain) * 1000, base_rate, median(base) * 1000, drain_rate / base_rate);
    std::printf("  against one transaction of the rows alone (no minute triggers): %.0f rows/s, ratio %.2f\n",
                rows_rate, drain_rate / rows_rate);
    std::printf("  (for reference: the same statement committing every %zu rows: %.0f rows/s)\n",
                DataWriteThread::BATCH_SIZE, READINGS / median(base_chunked));
}

void bench_producer(const QString &dir)
{
    DataManager store(dir + QStringLiteral("/producer.db"));
    const QString mac = mac_of(1);
    const QString temp = QStringLiteral("temp");
    const QString sleep = QStringLiteral("sleep");
    const Json sleep_data = {{"sleep_status", "deep"}};
    std::vector<double> numeric_ns, json_ns;
    // Twenty rounds give 40000 numeric and 10000 JSON samples. Each sample also contains the cost
    // of reading the clock.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 2000; ++i) {
            const auto a = steady::now();
            store.save_device_data(mac, temp, 36.5);
            const auto b = steady::now();
            numeric_ns.push_back(std::chrono::duration<double, std::nano>(b - a).count());
        }
        for (int i = 0; i < 500; ++i) {
            const auto a = steady::now();
            store.save_device_data(mac, sleep, std::nullopt, sleep_data);
            const auto b = steady::now();
            json_ns.push_back(std::chrono::duration<double, std::nano>(b - a).count());
        }
        // Runs outside the timed sections and between rounds, so the backlog of 2500 saves is
        // worked off before the next round is measured.
        store.flush_pending_writes(10000);
    }
    std::printf("save_device_data on the caller's thread: numeric median %.0f ns (p99 %.0f ns); "
                "with extra data median %.0f ns (p99 %.0f ns)\n",
                median(numeric_ns), percentile(numeric_ns, 0.99), median(json_ns), percentile(json_ns, 0.99));
}

void bench_queries(const QString &dir)
{
    const QString path = dir + QStringLiteral("/week.db");
    make_file(path);
    const double week_start = 1764777600.0; // 2025-12-04 00:00 +08:00
    const auto fill_start = steady::now();
    {
        SQLite::Database db = db::open_database(path);
        SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value) "
                                     "VALUES (?, ?, ?, ?)");
        // About three million rows go into one transaction, since a commit per row would dominate
        // the fill. If an insert throws, the destructor rolls everything back.
        SQLite::Transaction tx(db);
        std::vector<std::string> macs;
        for (int d = 0; d < DEVICES; ++d)
            macs.push_back(mac_of(d).toStdString());
        // Devices alternate within each second, so one device's rows lie scattered among the
        // others' instead of in one run.
        for (int s = 0; s < 7 * 86400; ++s) {
            for (int d = 0; d < DEVICES; ++d) {
                insert.reset();
                insert.bind(1, macs[d]);
                insert.bind(2, week_start + s);
                insert.bind(3, "temp");
                insert.bind(4, 36.0 + (s % 60) / 100.0);
                insert.exec();
            }
        }
        // One day of breathing wave for one device: its chart reads every row.
        for (int s = 3 * 86400; s < 4 * 86400; ++s) {
            insert.reset();
            insert.bind(1, macs[2]);
            // The half second keeps wave rows off the timestamps of the temperature rows.
            insert.bind(2, week_start + s + 0.5);
            insert.bind(3, "wave");
            // Every 97th second dips to 0.05; the others range from 0.50 to 0.99.
            insert.bind(4, s % 97 == 0 ? 0.05 : 0.5 + (s % 50) / 100.0);
            insert.exec();
        }
        SQLite::Statement event(db, "INSERT INTO alarm_history (mac_address, timestamp, alarm_type, message, "
                                    "health_data, event_id, metric_type, metric_value_raw, metric_value_text, status, "
                                    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (int i = 0; i < 1000; ++i) {
            // Spaces the events evenly, 604.8 s apart, over the seven days.
            const double ts = week_start + 7 * 86400.0 * i / 1000.0;
            event.reset();
            event.bind(1, macs[2]);
            event.bind(2, ts);
            event.bind(3, "high_temp");
            event.bind(4, "\u4f53\u6e29\u8fc7\u9ad8");
            event.bind(5, R"({"temp": 38.2, "rr": 32, "posture": "\u4ef0\u5367", "sleep_status": "\u6d45\u7761"})");
            // Adding i to a twelve-digit base keeps the last group at twelve digits and every id
            // distinct.
            event.bind(6, "00000000-0000-4000-8000-" + std::to_string(100000000000 + i));
            event.bind(7, "temp");
            event.bind(8, "38.2");
            event.bind(9, "38.2\u00b0C");
            event.bind(10, "new");
            event.bind(11, ts);
            event.exec();
        }
        tx.commit();
    }
    std::printf("query database: %d devices x 7 days of 1 Hz readings (%d rows) and 1000 events, built in %.1f s\n",
                DEVICES, DEVICES * 7 * 86400, seconds_since(fill_start));

    // The week's last second. 168 hours back from here is one second before week_start, so all
    // 1000 events fall inside the alarm query's span.
    FakeClock clock(week_start + 7 * 86400.0 - 1);
    DataManager store(path);
    // Day 3 counted from zero, the one day that was given wave rows.
    const QDateTime day_start = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(week_start) + 3 * 86400);
    // The day's last millisecond; day_series adds one back, so its upper bound is the next
    // midnight.
    const QDateTime day_end = day_start.addMSecs(86400 * 1000LL - 1);
    std::vector<double> chart, wave, alarms;
    qsizetype points = 0, wave_points = 0, events = 0;
    // The detail window's reads: a connection and a snapshot of their own.
    const auto day_series = [&](const QString &type) {
        SQLite::Database db = db::open_database(path);
        // Never committed: the destructor rolls it back, which loses nothing because the block
        // only reads.
        SQLite::Transaction snapshot(db);
        return db::chart_series(db, mac_of(2), type, day_start.toMSecsSinceEpoch() / 1000.0,
                                day_end.addMSecs(1).toMSecsSinceEpoch() / 1000.0)
            .size();
    };
    for (int run = 0; run < 7; ++run) {
        auto start = steady::now();
        points = day_series(QStringLiteral("temp"));
        chart.push_back(seconds_since(start) * 1000);
        start = steady::now();
        wave_points = day_series(QStringLiteral("wave"));
        wave.push_back(seconds_since(start) * 1000);
        start = steady::now();
        events = store.get_alarm_history(mac_of(2), 168).size();
        alarms.push_back(seconds_since(start) * 1000);
    }
    std::printf("chart series of one day of 86400 readings: median %.1f ms (%lld points)\n", median(chart),
                static_cast<long long>(points));
    std::printf("chart series of one day of 86400 wave readings (every row read): median %.1f ms (%lld points)\n",
                median(wave), static_cast<long long>(wave_points));
    std::printf("get_alarm_history 168 h: median %.2f ms (%lld events)\n", median(alarms),
                static_cast<long long>(events));
    store.stop();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Removed with its contents at the end of main, after each bench has closed its own
    // connections.
    QTemporaryDir dir;
    bench_drain(dir.path());
    bench_producer(dir.path());
    bench_queries(dir.path());
    return 0;
}

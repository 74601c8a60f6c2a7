// The history store under a busy file: another connection holding the write
// lock for 6 s, and the daily cleanup of a 4-day, 54-device history, each
// while 54 devices stream readings and alarms are raised and ignored.
// Prints alarm events and status changes lost, readings given up, the GUI
// thread's timer lag (p50/p99/max) and the cleanup's longest lock hold.
// Usage: bench_busy_store [readings per device per minute in the history, default 6]
#include "core/data_cleanup_thread.h"
#include "core/data_manager.h"
#include "db/schema.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int DEVICES = 54;
constexpr int TICK_MS = 10;

// Pads the number to two decimal digits, so device 7 becomes aa:bb:cc:dd:ee:07 and the 54 devices
// run from 00 to 53.
QString mac_of(int device) { return QStringLiteral("aa:bb:cc:dd:ee:%1").arg(device, 2, 10, QLatin1Char('0')); }

// Takes the samples by value, so sorting leaves the caller's list in arrival order. The index is p
// times the count, cut to a whole number: 10 samples at p = 0.5 give index 5. At p = 1.0 the
// product equals the count, and the clamp to the last index turns that into the maximum.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Traffic
{
    // Ids in the order they were raised; report() looks up each one in the file afterwards.
    QStringList event_ids;
    std::vector<double> lag_ms;
};

// Runs the ward's traffic on the GUI thread until done() holds: every device
// a reading each 250 ms, an alarm event and its "ignore" every 100 ms, and a
// 10 ms probe timer whose lateness is the GUI lag.
Traffic run_traffic(DataManager &store, const std::function<bool()> &done, const QString &tag)
{
    Traffic traffic;
    QEventLoop loop;
    QTimer readings;
    int round = 0;
    QObject::connect(&readings, &QTimer::timeout, &loop, [&] {
        // One round is 54 readings at once, all with the same value, which steps from 0.3 to 0.9
        // and starts again after seven rounds.
        for (int d = 0; d < DEVICES; ++d)
            store.save_device_data(mac_of(d), QStringLiteral("wave"), 0.3 + (round % 7) / 10.0);
        ++round;
    });
    QTimer alarms;
    QObject::connect(&alarms, &QTimer::timeout, &loop, [&] {
        // The count before the append numbers the event and also picks its device in turn, so ids
        // such as held-0 and held-1 stay unique within a run.
        const QString id = tag + QString::number(traffic.event_ids.size());
        store.save_alarm_event(mac_of(traffic.event_ids.size() % DEVICES), QStringLiteral("high_temp"),
                               QStringLiteral("体温过高"), Json(), QDateTime(), id);
        store.ignore_event(id);
        traffic.event_ids << id;
    });
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.elapsed();
        // A tick 35 ms after the previous one counts as 25 ms late. An early tick would give a
        // negative figure and is counted as 0.
        traffic.lag_ms.push_back(static_cast<double>(std::max<qint64>(0, now - last - TICK_MS)));
        last = now;
        // done() runs on this thread, inside the probe, so it may use plain local variables. It
        // also means the end is noticed only at the next tick.
        if (done())
            loop.quit();
    });
    clock.start();
    readings.start(250);
    alarms.start(100);
    probe.start(TICK_MS);
    loop.exec();
    return traffic;
}

void report(const char *name, DataManager &store, const QString &path, const Traffic &traffic)
{
    // Events still waiting in the store's queue would look lost to the separate connection opened
    // below, so they are written out first.
    store.flush_pending_writes(120000);
    SQLite::Database db = db::open_database(path);
    int events_lost = 0;
    int changes_lost = 0;
    SQLite::Statement status(db, "SELECT status FROM alarm_history WHERE event_id = ?");
    for (const QString &id : traffic.event_ids) {
        // The statement is reused for every id, and SQLite needs a reset before a stepped
        // statement takes new bindings.
        status.reset();
        status.bind(1, id.toStdString());
        // No row means the event itself is gone; a row with another status means only the ignore
        // is. An event counts in one of the two figures at most.
        if (!status.executeStep())
            ++events_lost;
        else if (status.getColumn(0).getString() != "ignored")
            ++changes_lost;
    }
    std::printf("%s: %lld alarm events, %d lost; %d status changes lost; readings given up so far %llu\n", name,
                static_cast<long long>(traffic.event_ids.size()), events_lost, changes_lost,
                static_cast<unsigned long long>(store.given_up_count()));
    std::printf("%s: GUI lag p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu probes, target p99 <= 50 ms)\n", name,
                percentile(traffic.lag_ms, 0.5), percentile(traffic.lag_ms, 0.99), percentile(traffic.lag_ms, 1.0),
                traffic.lag_ms.size());
}

void bench_held_lock(const QString &dir)
{
    const QString path = dir + QStringLiteral("/held.db");
    // Constructed before the holder thread starts, so opening the store does not compete with the
    // lock.
    DataManager store(path);
    std::atomic<bool> released{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        SQLite::Database db = db::open_database(path);
        // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
        // write, and this transaction writes nothing.
        db.exec("BEGIN IMMEDIATE");
        held.store(true);
        std::this_thread::sleep_for(std::chrono::seconds(6));
        db.exec("COMMIT");
        released.store(true);
    });
    // Traffic must not start before the lock is really held, or its first writes would go through
    // unhindered.
    while (!held.load())
        std::this_thread::yield();
    // Traffic during the 6 s and 2 s beyond.
    QElapsedTimer after;
    bool timing = false;
    const Traffic traffic = run_traffic(store, [&] {
        // The first probe that sees the release starts the 2 s tail, so the whole run lasts about
        // 8 s and raises about 80 events.
        if (released.load() && !timing) {
            timing = true;
            after.start();
        }
        return timing && after.elapsed() > 2000;
    }, QStringLiteral("held-"));
    holder.join();
    report("held write lock 6 s", store, path, traffic);
}

void bench_cleanup(const QString &dir, int per_minute)
{
    const QString path = dir + QStringLiteral("/cleanup.db");
    {
        // The inner scope closes this connection once the tables exist, before the store opens the
        // same file.
        SQLite::Database db = db::open_database(path, true);
        db::set_bulk_pragmas(db);
        db::create_schema(db);
    }
    DataManager store(path, 3);
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // Seconds between two readings of one device. The default of 6 a minute gives 10 s, so 34560
    // steps for 54 devices, about 1.87 million rows.
    const double step = 60.0 / per_minute;
    QElapsedTimer fill;
    fill.start();
    long long rows = 0;
    {
        SQLite::Database db = db::open_database(path);
        db::set_bulk_pragmas(db);
        // One transaction spans the whole fill; otherwise each insert would be a commit of its
        // own.
        SQLite::Transaction tx(db);
        SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value) "
                                     "VALUES (?, ?, 'wave', 0.5)");
        for (double ts = now - 4 * 86400; ts < now; ts += step) {
            for (int d = 0; d < DEVICES; ++d) {
                insert.reset();
                insert.bind(1, mac_of(d).toStdString());
                insert.bind(2, ts);
                insert.exec();
                ++rows;
            }
        }
        tx.commit();
    }
    std::printf("cleanup: history of %lld rows (%d devices, 4 days, %d a minute each) made in %.1f s\n", rows, DEVICES,
                per_minute, static_cast<double>(fill.elapsed()) / 1000.0);

    DataCleanupThread cleanup(path, 3);
    QElapsedTimer took;
    took.start();
    cleanup.start();
    const Traffic traffic = run_traffic(store, [&] { return cleanup.isFinished(); }, QStringLiteral("cleanup-"));
    // Read before report(), whose flush would otherwise be added to the cleanup time.
    const double seconds = static_cast<double>(took.elapsed()) / 1000.0;
    report("cleanup", store, path, traffic);
    std::printf("cleanup: %.1f s, %d transactions, longest lock hold %lld ms (target about 200 ms)\n", seconds,
                cleanup.transaction_count(), static_cast<long long>(cleanup.longest_hold_ms()));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    // Text that is not a number becomes 0 in atoi and is raised to 1, which also keeps the
    // division by per_minute from meeting zero.
    const int per_minute = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    QTemporaryDir dir;
    bench_held_lock(dir.path());
    bench_cleanup(dir.path(), per_minute);
    return 0;
}

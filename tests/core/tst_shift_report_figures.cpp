// The hand-over report's figures against what happened on the ward: when an
// offline device went offline, how many readings the station could have
// received while it ran, and the longest breathing pause counted the way the
// alarm counts it.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "core/shift_report.h"
#include "core/shift_report_document.h"
#include "core/shift_report_live.h"
#include "core/station_run_keeper.h"
#include "db/schema.h"
#include "db/station_run.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/report_history.h"
#include "support/temp_env.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QtTest>

#include <cmath>
#include <optional>

namespace {

constexpr double HOUR = 3600.0;
constexpr double W = 1774717200.0; // a whole hour: the report's window starts here
constexpr double WINDOW_END = W + 12 * HOUR;
constexpr double PAUSE_THRESHOLD = 15; // a device's default breathing-pause seconds
// The writer under a busy machine (a sanitized build among other builds).
constexpr int FLUSH_WAIT_MS = 30000;

const QString BREATHING_PAUSE = QStringLiteral("breathing_pause");

ReportHistory history_of(const QString &path, int devices, double start, double hours, bool station_run)
{
    ReportHistoryShape shape;
    shape.devices = devices;
    shape.start = start;
    shape.hours = hours;
    shape.events_per_device = 0;
    shape.readings = hours > 0;
    shape.station_run = station_run;
    return generate_report_history(path, shape);
}

ReportRequest request_of(const QString &path, const QList<ReportDeviceInput> &devices, const ReportTimeRange &range,
                         double generated_at)
{
    ReportRequest request;
    request.db_path = path;
    request.devices = devices;
    request.range = range;
    request.generated_at = generated_at;
    return request;
}

// Time passes on the ward as its precise timer sees it: every deadline that
// falls before the next message runs at its moment, then the clock reaches it.
void pass(FakeClock &clock, DeviceHub &hub, double seconds)
{
    const double until = clock.steady() + seconds;
    for (int guard = 0; guard < 100; ++guard) {
        const std::optional<double> due = hub.next_deadline();
        if (!due || *due > until)
            break;
        clock.advance(std::max(0.0, *due - clock.steady()));
        hub.run_deadlines();
    }
    clock.advance(until - clock.steady());
}

} // namespace

class TestShiftReportFigures : public QObject
{
    Q_OBJECT

private slots:
    // "离线自": when the device went offline, not its last message: a gateway
    // goes on reporting the link down, and each report is a message.
    void offline_since_is_when_the_device_went_data()
    {
        QTest::addColumn<bool>("stored"); // the ward writes its history
        QTest::addColumn<bool>("readings"); // a minute of readings before the statuses
        QTest::addColumn<QList<double>>("offsets"); // seconds after the last reading
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<double>("since"); // seconds after the last reading
        QTest::newRow("readings stop, the link reported down on and on")
            << true << true << QList<double>{30, 60, 90, 600, 3000}
            << QStringList{"down", "down", "down", "down", "down"} << 0.0;
        QTest::newRow("readings stop, the time-out") << true << true << QList<double>{} << QStringList{} << 0.0;
        QTest::newRow("statuses keep it online after the readings")
            << true << true << QList<double>{20, 40, 150, 170, 200} << QStringList{"rssi", "up", "rssi", "down", "down"}
            << 150.0;
        QTest::newRow("timed out, then statuses that change nothing")
            << true << true << QList<double>{40, 600, 900} << QStringList{"rssi", "rssi", "rssi"} << 40.0;
        QTest::newRow("down, then connected again without readings")
            << true << true << QList<double>{5, 700, 730, 760, 790}
            << QStringList{"disconnect", "connected", "rssi", "disconnect", "down"} << 730.0;
        QTest::newRow("never a reading, only the link reported down")
            << true << false << QList<double>{30, 60, 90} << QStringList{"down", "rssi", "down"} << 30.0;
        QTest::newRow("nothing stored: the ward's last message stands in")
            << false << true << QList<double>{30, 60} << QStringList{"down", "down"} << 60.0;
    }

    void offline_since_is_when_the_device_went()
    {
        QFETCH(bool, stored);
        QFETCH(bool, readings);
        QFETCH(QList<double>, offsets);
        QFETCH(QStringList, statuses);
        QFETCH(double, since);
        FakeClock clock(W);
        TempEnv env;
        Settings settings(env.config_dir());
        const QString db = env.path(QStringLiteral("ward.db"));
        history_of(db, 0, W, 0, true); // the file, for a ward that stores nothing
        std::optional<DataManager> store;
        if (stored)
            store.emplace(db);
        DeviceHub hub(settings, stored ? &*store : nullptr);
        const QString mac = mac_of(1);
        hub.add_device(device_info(mac, "801"));
        if (readings) {
            for (int i = 0; i < 60; ++i) {
                if (i > 0)
                    pass(clock, hub, 1);
                hub.on_device_data_received(mac, Json{{"temp", 36.6}, {"rr", 32}, {"wave", 0.5}});
            }
        }
        const double last_reading = clock.now();
        for (qsizetype i = 0; i < offsets.size(); ++i) {
            pass(clock, hub, last_reading + offsets.at(i) - clock.now());
            const QString &status = statuses.at(i);
            Json payload;
            if (status == u"down" || status == u"up")
                payload = Json{{"event", "device_status"}, {"rssi", -70}, {"battery", 80}, {"connected", status == u"up"}};
            else if (status == u"rssi")
                payload = Json{{"event", "rssi"}, {"value", -70}};
            else
                payload = Json{{"event", jsonutil::ss(status)}};
            hub.on_device_status_received(mac, payload);
        }
        pass(clock, hub, 600); // past the offline time-out
        QVERIFY(!stored || store->flush_pending_writes(FLUSH_WAIT_MS));

        ReportRequest request = live_report_request(hub, {mac}, Json::object(), db);
        request.range = shift_report::last_hours(clock.now());
        request.generated_at = clock.now();
        QVERIFY(!request.devices.at(0).online);
        const ShiftReport report = build_shift_report(request);
        QVERIFY2(report.ok, qPrintable(report.error));
        QCOMPARE(report.offline.size(), 1);
        QCOMPARE(report.offline.at(0).since, std::optional<double>(last_reading + since));
        const QString page = shift_report_document::to_html(report);
        QVERIFY2(page.contains(shift_report_document::format_time(last_reading + since)), qPrintable(page.left(2000)));
        if (store)
            store->stop();
    }

    // Readings are expected only while the station ran: a station that ran
    // for 2 of the report's 12 hours misses nothing of the other ten.
    void expected_readings_count_the_runs_data()
    {
        QTest::addColumn<QList<double>>("runs"); // start, last mark, stop (-1: none), hours after the window's start
        QTest::addColumn<double>("hours"); // expected at one reading a second
        QTest::newRow("the last 2 hours, running now") << QList<double>{10, 10, -1} << 2.0;
        QTest::newRow("2 hours, stopped") << QList<double>{3, 5, 5} << 2.0;
        QTest::newRow("ended without a stop, at its last mark")
            << QList<double>{3, 5, -1, 11, 11, -1} << 3.0;
        QTest::newRow("a run without a stop ends where the next began")
            << QList<double>{1, 4, -1, 2, 2, 3} << 2.0;
        QTest::newRow("begun before the window") << QList<double>{-5, 1, 1} << 1.0;
        QTest::newRow("after the report was made") << QList<double>{12.5, 13, 13} << 0.0;
        QTest::newRow("two stores on one file") << QList<double>{1, 3, 3, 2, 4, 4} << 3.0;
        QTest::newRow("never ran") << QList<double>{} << 0.0;
    }

    void expected_readings_count_the_runs()
    {
        QFETCH(QList<double>, runs);
        QFETCH(double, hours);
        TempEnv env;
        const QString path = env.path(QStringLiteral("ward.db"));
        // Two hours of readings at the window's end.
        const ReportHistory history = history_of(path, 2, WINDOW_END - 2 * HOUR, 2, false);
        {
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
            for (qsizetype i = 0; i + 2 < runs.size(); i += 3) {
                const db::StationRun run = db::start_station_run(db, W + runs.at(i) * HOUR);
                db::mark_station_run_alive(db, run, W + runs.at(i + 1) * HOUR);
                if (runs.at(i + 2) >= 0)
                    db::stop_station_run(db, run, W + runs.at(i + 2) * HOUR);
            }
        }
        for (const bool summaries : {true, false}) {
            ReportRequest request = request_of(path, history.devices, {W, WINDOW_END}, WINDOW_END);
            request.minute_summaries = summaries;
            const ShiftReport report = build_shift_report(request);
            QVERIFY2(report.ok, qPrintable(report.error));
            for (const BabySummary &baby : report.babies)
                QCOMPARE(baby.readings_expected, static_cast<qint64>(hours * HOUR));
        }
    }

    void the_figure_of_a_station_that_ran_two_hours()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("ward.db"));
        const ReportHistory history = history_of(path, 2, WINDOW_END - 2 * HOUR, 2, true);
        const ShiftReport report = build_shift_report(request_of(path, history.devices, {W, WINDOW_END}, WINDOW_END));
        QVERIFY2(report.ok, qPrintable(report.error));
        const BabySummary &baby = report.babies.at(1); // without a hole in its data
        QCOMPARE(baby.readings_received, static_cast<qint64>(2 * HOUR));
        QCOMPARE(baby.readings_expected, static_cast<qint64>(2 * HOUR));
        const QString page = shift_report_document::to_html(report);
        QVERIFY(page.contains(QStringLiteral("7200 / 7200")));
        QVERIFY2(!page.contains(QStringLiteral("缺 36000")), qPrintable(page.left(2000)));
    }

    // The data store writes its runs: started with it, stopped at its clean end.
    void the_store_records_its_runs()
    {
        FakeClock clock(W + 3 * HOUR);
        TempEnv env;
        const QString path = env.path(QStringLiteral("ward.db"));
        {
            DataManager store(path);
            clock.advance(2 * HOUR);
        }
        clock.advance(6 * HOUR);
        DataManager store(path); // running when the report is made
        clock.advance(HOUR);
        ReportDeviceInput device;
        device.mac_address = mac_of(1);
        const ShiftReport report = build_shift_report(request_of(path, {device}, {W, WINDOW_END}, clock.now()));
        QVERIFY2(report.ok, qPrintable(report.error));
        QCOMPARE(report.babies.at(0).readings_expected, static_cast<qint64>(3 * HOUR));
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement runs(db, "SELECT started_at, stopped_at FROM station_run ORDER BY id");
        QVERIFY(runs.executeStep());
        QCOMPARE(runs.getColumn(0).getDouble(), W + 3 * HOUR);
        QCOMPARE(runs.getColumn(1).getDouble(), W + 5 * HOUR);
        QVERIFY(runs.executeStep());
        QCOMPARE(runs.getColumn(0).getDouble(), W + 11 * HOUR);
        QVERIFY(runs.getColumn(1).isNull());
        QVERIFY(!runs.executeStep());
        store.stop();
    }

    // A station that died (a crash, the power) left its run unstopped: it
    // counts up to the last mark the keeper made while it lived.
    void a_run_without_a_clean_stop_ends_at_its_last_mark()
    {
        FakeClock clock(W + HOUR);
        TempEnv env;
        const QString path = env.path(QStringLiteral("ward.db"));
        const ReportHistory history = history_of(path, 1, W, 0, false);
        const auto alive_at = [&path] {
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
            return db.execAndGet("SELECT MAX(alive_at) FROM station_run").getDouble();
        };
        {
            StationRunKeeper keeper(path, 20);
            {
                SQLite::Database db = db::open_database(path);
                keeper.start(db);
            }
            clock.advance(1.5 * HOUR);
            QTRY_COMPARE_WITH_TIMEOUT(alive_at(), W + 2.5 * HOUR, 20000);
        } // gone without stop()
        clock.advance(7.5 * HOUR);
        StationRunKeeper later(path, StationRunKeeper::ALIVE_INTERVAL_MS);
        {
            SQLite::Database db = db::open_database(path);
            later.start(db);
        }
        clock.advance(2 * HOUR);
        const ShiftReport report = build_shift_report(request_of(path, history.devices, {W, WINDOW_END}, clock.now()));
        QVERIFY2(report.ok, qPrintable(report.error));
        QCOMPARE(report.babies.at(0).readings_expected, static_cast<qint64>(3.5 * HOUR));
        later.stop();
    }

    // The longest pause and the pause alarms of the same readings agree: a
    // live ward raises its alarms, the report reads what it stored. Messages
    // come every 0.75 s, so no pause ends at its alarm's very deadline.
    void pause_figure_agrees_with_the_alarm_data()
    {
        QTest::addColumn<QList<double>>("temps"); // per message
        QTest::addColumn<QList<double>>("waves");
        QTest::addColumn<double>("longest"); // -1: none
        const auto script = [](std::initializer_list<std::tuple<int, double, double>> parts) {
            QList<double> temps;
            QList<double> waves;
            for (const auto &[count, temp, wave] : parts)
                for (int i = 0; i < count; ++i) {
                    temps.append(temp);
                    waves.append(wave);
                }
            return std::pair{temps, waves};
        };
        const auto row = [&](const char *name, std::initializer_list<std::tuple<int, double, double>> parts,
                             double longest) {
            const auto [temps, waves] = script(parts);
            QTest::newRow(name) << temps << waves << longest;
        };
        row("no pause", {{20, 36.6, 0.5}}, -1);
        // 15 intervals of 0.75 s from the first no-breath reading to the breath: 11.25 s.
        row("a pause reaching the threshold", {{5, 36.6, 0.5}, {15, 36.6, 0.0}, {5, 36.6, 0.5}}, 15);
        row("a pause just short of it", {{5, 36.6, 0.5}, {14, 36.6, 0.0}, {5, 36.6, 0.5}}, 14);
        row("a long pause", {{5, 36.6, 0.5}, {40, 36.6, 0.05}, {5, 36.6, 0.5}}, 34);
        row("a flat wave while the sensor is cold", {{5, 36.6, 0.5}, {60, 30.0, 0.0}, {5, 36.6, 0.5}}, -1);
        row("the sensor comes off during a pause",
            {{5, 36.6, 0.5}, {8, 36.6, 0.0}, {40, 30.0, 0.0}, {5, 36.6, 0.5}}, 10);
        row("worn again during a flat wave", {{5, 36.6, 0.5}, {20, 31.0, 0.0}, {16, 36.6, 0.0}, {5, 36.6, 0.5}}, 16);
    }

    void pause_figure_agrees_with_the_alarm()
    {
        QFETCH(QList<double>, temps);
        QFETCH(QList<double>, waves);
        QFETCH(double, longest);
        FakeClock clock(W);
        TempEnv env;
        Settings settings(env.config_dir());
        const QString db = env.path(QStringLiteral("ward.db"));
        DataManager store(db);
        DeviceHub hub(settings, &store);
        const QString mac = mac_of(1);
        hub.add_device(device_info(mac, "801"));
        const double start = clock.now();
        for (qsizetype i = 0; i < temps.size(); ++i) {
            if (i > 0)
                pass(clock, hub, 0.75);
            hub.on_device_data_received(mac, Json{{"temp", temps.at(i)}, {"rr", 32}, {"wave", waves.at(i)}});
        }
        QVERIFY(store.flush_pending_writes(FLUSH_WAIT_MS));

        ReportRequest request = live_report_request(hub, {mac}, Json::object(), db);
        request.range = {start - 60, clock.now() + 1};
        request.generated_at = clock.now() + 1;
        const ShiftReport report = build_shift_report(request);
        QVERIFY2(report.ok, qPrintable(report.error));
        const BabySummary &baby = report.babies.at(0);
        QCOMPARE(baby.longest_pause_seconds.value_or(-1.0), longest);
        const bool reached = baby.longest_pause_seconds && *baby.longest_pause_seconds >= PAUSE_THRESHOLD;
        QCOMPARE(baby.alarms_by_category.value(BREATHING_PAUSE) > 0, reached);
        store.stop();
    }

    // A cold sensor's flat wave is no pause whichever way the report reads
    // the rows: minute summaries, the table in stretches, one device through
    // the index; and a window that begins while the sensor is off.
    void a_cold_flat_wave_on_every_read_path_data()
    {
        QTest::addColumn<bool>("summaries");
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("one_device"); // read through the index
        QTest::addColumn<double>("from"); // seconds after the history's start
        for (const double from : {0.0, 705.0}) {
            const QByteArray edge = from > 0 ? "from inside the cold stretch" : "the whole history";
            QTest::addRow("minute summaries, %s", edge.constData()) << true << 4 << false << from;
            QTest::addRow("every row in stretches, %s", edge.constData()) << false << 8 << false << from;
            QTest::addRow("every row of one device, %s", edge.constData()) << false << 1 << true << from;
        }
    }

    void a_cold_flat_wave_on_every_read_path()
    {
        QFETCH(bool, summaries);
        QFETCH(int, threads);
        QFETCH(bool, one_device);
        QFETCH(double, from);
        TempEnv env;
        const QString path = env.path(QStringLiteral("ward.db"));
        ReportHistoryShape shape;
        shape.devices = 6;
        shape.start = W;
        shape.hours = 3;
        shape.events_per_device = 0;
        shape.interleaved = true;
        const ReportHistory history = generate_report_history(path, shape);
        const int cold = 2;
        const std::string mac = history.devices.at(cold).mac_address.toStdString();
        {
            // Off the skin for five minutes with a flat wave, its temperature
            // reported every 10 s only, so minutes and the window's start
            // begin with waves before a temperature.
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
            const auto change = [&](const char *sql) {
                SQLite::Statement q(db, sql);
                q.bind(1, mac);
                q.bind(2, W + 600);
                q.bind(3, W + 900);
                q.exec();
            };
            change("UPDATE device_data SET value = 30.5 WHERE mac_address = ? AND data_type = 'temp'"
                   " AND timestamp >= ? AND timestamp < ?");
            change("UPDATE device_data SET value = 0.0 WHERE mac_address = ? AND data_type = 'wave'"
                   " AND timestamp >= ? AND timestamp < ?");
            change("DELETE FROM device_data WHERE mac_address = ? AND data_type = 'temp'"
                   " AND timestamp >= ? AND timestamp < ? AND CAST(timestamp AS INTEGER) % 10 != 5");
            write_minute_summaries(db);
        }
        ReportRequest request = request_of(path, history.devices, {W + from, W + 3 * HOUR}, W + 3 * HOUR);
        if (one_device)
            request.devices = {history.devices.at(cold)};
        request.minute_summaries = summaries;
        request.threads = threads;
        const ShiftReport report = build_shift_report(request);
        QVERIFY2(report.ok, qPrintable(report.error));
        const BabySummary *baby = report.baby(history.devices.at(cold).mac_address);
        QVERIFY(baby);
        // What is left is the history's own pause two hours in: 5 + d seconds, counted from 4.
        QCOMPARE(baby->longest_pause_seconds, std::optional<double>(9 + cold));
        QCOMPARE(baby->temp_min, std::optional<double>(30.5));
    }

    // A file from before: its summaries followed the older pause rule and
    // go; its readings stay and count as one run of the station.
    void an_older_history_is_brought_up()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("old.db"));
        {
            SQLite::Database db = db::open_database(path, true);
            db.exec("CREATE TABLE device_data (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address TEXT NOT NULL,"
                    " timestamp REAL NOT NULL, data_type TEXT NOT NULL, value REAL, json_data TEXT,"
                    " created_at REAL DEFAULT (julianday('now')))");
            db.exec("CREATE TABLE device_data_minute (mac_address TEXT NOT NULL, minute INTEGER NOT NULL,"
                    " rows INTEGER NOT NULL, waves INTEGER NOT NULL, temp_min REAL, temp_max REAL, first_t REAL,"
                    " last_t REAL, first_low INTEGER NOT NULL, lead_open INTEGER NOT NULL, lead_end REAL NOT NULL,"
                    " rest_longest REAL NOT NULL, tail_in_run INTEGER NOT NULL, tail_start REAL NOT NULL,"
                    " PRIMARY KEY (mac_address, minute)) WITHOUT ROWID");
            SQLite::Statement reading(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value)"
                                          " VALUES ('aa:bb:cc:dd:ee:01', ?, 'wave', 0.0)");
            for (const double t : {W - 600.0, W, W + 7200.0}) {
                reading.reset();
                reading.bind(1, t);
                reading.exec();
            }
            db.exec("INSERT INTO device_data_minute VALUES ('aa:bb:cc:dd:ee:01', 1, 1, 1, NULL, NULL, 0, 0, 1, 1,"
                    " 0, -1, 1, 0)");
        }
        FakeClock clock(W + 3 * HOUR);
        {
            DataManager store(path);
            store.stop();
        }
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
        QVERIFY(db::minute_summaries_current(db));
        QCOMPARE(db.execAndGet("SELECT COUNT(*) FROM device_data_minute").getInt(), 0);
        QCOMPARE(db.execAndGet("SELECT COUNT(*) FROM device_data").getInt(), 3);
        SQLite::Statement runs(db, "SELECT started_at, stopped_at FROM station_run ORDER BY id");
        QVERIFY(runs.executeStep());
        QCOMPARE(runs.getColumn(0).getDouble(), W - 600.0);
        QCOMPARE(runs.getColumn(1).getDouble(), W + 7200.0);
        QVERIFY(runs.executeStep()); // the store's own
        QCOMPARE(runs.getColumn(0).getDouble(), W + 3 * HOUR);
    }
};

QTEST_MAIN(TestShiftReportFigures)
#include "tst_shift_report_figures.moc"

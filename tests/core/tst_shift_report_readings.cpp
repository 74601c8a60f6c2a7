/*
 * Builds shift reports from generated and hand-written reading tables and checks each baby's
 * figures against values computed on their own. One three-hour ward is generated once and shared;
 * tests that change rows first copy it into a file of their own, so the shared file stays as
 * generated. The expected figures come from plain SQL over the same file and from a second,
 * independent scan for breathing pauses. A last group writes a few rows by hand, in an awkward
 * stored order, and compares with pauses worked out in advance.
 */
#include "core/shift_report.h"
#include "support/report_history.h"
#include "support/temp_env.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QTest>

#include <cmath>
#include <memory>
#include <optional>
#include <tuple>

// The readings part of the report over tables laid out as a real ward
// stores them: devices side by side, and rows written after the clock was
// set back. The per-baby numbers must not depend on the row order, the
// number of read connections, or which devices are asked for.

namespace {

// Also a whole minute, since START / 60 = 29578620 exactly. The tests rely on this when they turn
// offsets into minute boundaries and summary keys.
constexpr double START = 1774717200.0; // a whole hour
constexpr double HOURS = 3;
// The tests that cover the whole ward spell out the indexes 0 to 11, so those lists have to change
// together with this count.
constexpr int DEVICES = 12;

} // namespace

class TestShiftReportReadings : public QObject
{
    Q_OBJECT

private:
    // Held by the class and not by a single test, because m_ward is a path taken from it and the
    // shared file has to stay in place between tests.
    std::unique_ptr<TempEnv> m_env;
    QString m_ward;
    // A device's index in this list is the d of the pause formula in compare_with_rows, so the
    // order matters. Copies of the ward keep the same addresses, which lets this list serve them
    // too.
    ReportHistory m_history;

private slots:
    // Qt Test runs this once before the first test, and a failure here keeps the tests from
    // running on a half-built ward.
    void initTestCase()
    {
        m_env = std::make_unique<TempEnv>();
        m_ward = m_env->path(QStringLiteral("ward.db"));
        ReportHistoryShape shape;
        shape.devices = DEVICES;
        shape.start = START;
        shape.hours = HOURS;
        shape.events_per_device = 0;
        shape.interleaved = true;
        m_history = generate_report_history(m_ward, shape);
        QCOMPARE(m_history.devices.size(), DEVICES);
    }

    void a_ward_stored_side_by_side_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<double>("from"); // seconds after START
        QTest::addColumn<double>("to");
        QTest::addColumn<QList<int>>("devices"); // empty: all
        QTest::addColumn<bool>("summaries"); // read the minute summaries
        for (const bool summaries : {false, true}) {
            const char *how = summaries ? "minute summaries" : "every row";
            QTest::addRow("%s, one connection, the whole history", how)
                << 1 << 0.0 << HOURS * 3600 << QList<int>{} << summaries;
            // The window runs from 10 min 1.5 s to 170 min 0.5 s, so minutes 10 and 170 belong to
            // it only in part and their whole-minute figures would count too much.
            QTest::addRow("%s, four connections, edges inside the history", how)
                << 4 << 601.5 << HOURS * 3600 - 599.5 << QList<int>{} << summaries;
            // More connections than the twelve devices, so the work cannot be one device for each
            // connection.
            QTest::addRow("%s, many connections", how) << 16 << 0.0 << HOURS * 3600 << QList<int>{} << summaries;
            QTest::addRow("%s, two devices of the ward", how) << 4 << 0.0 << HOURS * 3600 << QList<int>{3, 9} << summaries;
            // The pauses begin two hours in, so this window ends well before the first of them and
            // no pause may be reported.
            QTest::addRow("%s, a window without the pauses", how) << 4 << 0.0 << 3600.0 << QList<int>{} << summaries;
        }
        // The pauses of devices 4 and 5 (7244..7253 s, 7255..7265 s) cut by minute-inside edges.
        QTest::newRow("minute summaries, edges inside a pause")
            << 4 << 7247.5 << 7262.25 << QList<int>{} << true;
        // The 40 seconds cover parts of minutes 120 and 121 and neither of them whole. The pauses
        // of devices 3 to 5 lie inside, device 5's crosses the minute boundary at 7260 s, and
        // device 6's (7266..7277 s) is cut by the end.
        QTest::newRow("minute summaries, a window shorter than a minute")
            << 4 << 7230.0 << 7270.0 << QList<int>{} << true;
    }

    void a_ward_stored_side_by_side()
    {
        QFETCH(int, threads);
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(QList<int>, devices);
        QFETCH(bool, summaries);
        ReportRequest request;
        request.db_path = m_ward;
        request.range = {START + from, START + to};
        request.generated_at = START + HOURS * 3600;
        request.threads = threads;
        request.minute_summaries = summaries;
        if (devices.isEmpty())
            devices = QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        // The order of the request is the order compare_with_rows expects in the report: it
        // matches babies.at(i) with devices.at(i).
        for (int d : devices)
            request.devices.append(m_history.devices.at(d));
        const ShiftReport report = build_shift_report(request);
        QVERIFY2(report.ok, qPrintable(report.error));
        compare_with_rows(m_ward, request, report, devices);
    }

    // Rows removed or added behind the writer's back (another program, a
    // tool) take their minute's summary with them: those minutes are read
    // from their rows.
    void rows_changed_behind_the_writer_data()
    {
        QTest::addColumn<QString>("change");
        // Minute 20 of device 2, and the minute of device 5's pause (7255..7265 s).
        QTest::newRow("a minute's rows removed")
            << QStringLiteral("DELETE FROM device_data WHERE mac_address = :mac2 AND timestamp >= :t20 AND timestamp < :t21");
        // A wave of 0.3 is a breath, so the right answer is one more reading and the same longest
        // pause.
        QTest::newRow("a reading added to a summed minute")
            << QStringLiteral("INSERT INTO device_data (mac_address, timestamp, data_type, value) VALUES (:mac5, :t20 + 0.5, 'wave', 0.3)");
        // 34.5 is not below the limit of 34, so the pause goes on and still counts 14. A stale
        // summary would show in the lowest temperature instead.
        QTest::newRow("a colder temperature added in the pause's minute")
            << QStringLiteral("INSERT INTO device_data (mac_address, timestamp, data_type, value) VALUES (:mac5, 7260.5 + :start, 'temp', 34.5)");
        QTest::newRow("every summary gone") << QStringLiteral("DELETE FROM device_data_minute");
    }

    void rows_changed_behind_the_writer()
    {
        QFETCH(QString, change);
        TempEnv env;
        const QString path = ward_copy(env);
        {
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Statement q(db, change.toStdString());
            auto bind = [&](const char *name, auto value) {
                // getIndex gives 0 for a name the statement does not contain. Each change uses
                // only some of the names, and the last one uses none, so the absent ones are
                // passed over.
                const int i = q.getIndex(name);
                if (i > 0)
                    q.bind(i, value);
            };
            bind(":mac2", m_history.devices.at(2).mac_address.toStdString());
            bind(":mac5", m_history.devices.at(5).mac_address.toStdString());
            bind(":t20", START + 20 * 60.0);
            bind(":t21", START + 21 * 60.0);
            bind(":start", START);
            // A change that touched no row would leave nothing to test, so that counts as a
            // failure.
            QVERIFY(q.exec() > 0);
        }
        const ReportRequest request = whole_ward(path);
        const QList<int> devices{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        const ShiftReport report = build_shift_report(request);
        QVERIFY2(report.ok, qPrintable(report.error));
        compare_with_rows(path, request, report, devices);
    }

    // What the summaries are for: their rows are not read. A stored summary
    // is taken as it stands.
    void a_stored_summary_is_read_in_place_of_its_rows()
    {
        TempEnv env;
        const QString path = ward_copy(env);
        {
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
            // Only the summary is changed, not the rows under it, so the two disagree on purpose
            // and the report's figure tells which one was read.
            SQLite::Statement q(db, "UPDATE device_data_minute SET temp_max = 41.5 WHERE mac_address = ? AND minute = ?");
            q.bind(1, m_history.devices.at(3).mac_address.toStdString());
            // Summaries are keyed by whole minutes since the epoch: 29578620 + 30 is the minute
            // that starts half an hour into the history.
            q.bind(2, static_cast<int64_t>(START / 60) + 30);
            QCOMPARE(q.exec(), 1);
        }
        ReportRequest request = whole_ward(path);
        for (const bool summaries : {true, false}) {
            request.minute_summaries = summaries;
            const ShiftReport report = build_shift_report(request);
            QVERIFY2(report.ok, qPrintable(report.error));
            // Checks both directions: 41.5 has to appear when summaries are used and must not
            // appear when the rows are read.
            QCOMPARE(report.babies.at(3).temp_max == std::optional<double>(41.5), summaries);
        }
    }

    // A kept history gets its summaries written afterwards (the benchmark's
    // week): the same as written with the rows.
    void summaries_written_afterwards_are_the_same()
    {
        TempEnv env;
        const QString path = ward_copy(env);
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
        const int stored = db.execAndGet("SELECT COUNT(*) FROM device_data_minute").getInt();
        // At least half of the 12 * 3 * 60 = 2160 possible device minutes must be there, or the
        // comparison below could pass on nearly empty tables.
        QVERIFY(stored > DEVICES * HOURS * 60 / 2);
        write_minute_summaries(db);
        // The shared ward still has the summaries written with its rows, while the copy has just
        // had its own written again. Attaching it lets one query compare the two.
        SQLite::Statement attach(db, "ATTACH DATABASE ? AS ward");
        attach.bind(1, m_ward.toStdString());
        attach.exec();
        QCOMPARE(db.execAndGet("SELECT COUNT(*) FROM main.device_data_minute").getInt(), stored);
        // EXCEPT looks one way only, for rows of the copy that the ward lacks. Together with the
        // equal counts above it shows that the tables hold the same rows.
        QCOMPARE(db.execAndGet("SELECT COUNT(*) FROM (SELECT * FROM main.device_data_minute"
                               " EXCEPT SELECT * FROM ward.device_data_minute)")
                     .getInt(),
                 0);
    }

private:
    QString ward_copy(TempEnv &env) const
    {
        const QString path = env.path(QStringLiteral("copy.db"));
        SQLite::Database db(m_ward.toStdString(), SQLite::OPEN_READONLY);
        // VACUUM INTO writes a complete database, schema included, while the source is open
        // read-only. It fails if the target already has content, so call this once for each
        // TempEnv.
        SQLite::Statement copy(db, "VACUUM INTO ?");
        copy.bind(1, path.toStdString());
        copy.exec();
        return path;
    }

    // Threads and minute_summaries stay at the request's defaults; a caller that needs a certain
    // read path sets them afterwards.
    ReportRequest whole_ward(const QString &path) const
    {
        ReportRequest request;
        request.db_path = path;
        request.range = {START, START + HOURS * 3600};
        request.generated_at = START + HOURS * 3600;
        request.devices = m_history.devices;
        return request;
    }

    // The pause rule over the rows in time order, on its own here: no-breath
    // waves (at most 0.1) in a row, ended by a breath, a temperature below
    // 34 (whose waves are passed over) or a hole over 10 s; counted as the
    // alarm counts, floor(4 + elapsed).
    static std::optional<double> longest_pause(SQLite::Database &db, const QString &mac, const ReportTimeRange &range)
    {
        // The window may open while the sensor is already cold, which only an earlier temperature
        // can tell. With no such row the sensor counts as warm.
        SQLite::Statement before(db, "SELECT value FROM device_data WHERE mac_address = ? AND data_type = 'temp'"
                                     " AND value IS NOT NULL AND timestamp < ? ORDER BY timestamp DESC, id DESC LIMIT 1");
        before.bind(1, mac.toStdString());
        before.bind(2, range.start);
        bool cold = before.executeStep() && before.getColumn(0).getDouble() < 34.0;
        SQLite::Statement q(db, "SELECT timestamp, value, data_type FROM device_data WHERE mac_address = ?"
                                " AND data_type IN ('wave', 'temp') AND timestamp >= ? AND timestamp < ?"
                                " ORDER BY timestamp, id");
        q.bind(1, mac.toStdString());
        q.bind(2, range.start);
        q.bind(3, range.end);
        std::optional<double> longest;
        bool running = false;
        double begun = 0;
        double last_low = 0;
        auto end_run = [&](double at) {
            // Device 2 pauses from 7222 s to the breath at 7229 s, which gives floor(4 + 7) = 11.
            const double counted = std::floor(4.0 + at - begun);
            longest = std::max(longest.value_or(counted), counted);
            running = false;
        };
        while (q.executeStep()) {
            const double t = q.getColumn(0).getDouble();
            if (q.getColumn(2).getString() == "temp") {
                // An empty temperature says nothing about the sensor, so the last known state
                // stands.
                if (q.getColumn(1).isNull())
                    continue;
                const bool was_cold = cold;
                cold = q.getColumn(1).getDouble() < 34.0;
                // Only the change from warm to cold ends a run, as none can begin while cold. The
                // run lasts up to this temperature, unless the waves had already stopped for over
                // 10 s; then it ended at the last no-breath wave.
                if (cold && !was_cold && running)
                    end_run(t - last_low > 10.0 ? last_low : t);
                continue;
            }
            if (cold)
                continue;
            // A wave without a value is not low, so it ends a run just as a breath does.
            const bool low = !q.getColumn(1).isNull() && q.getColumn(1).getDouble() <= 0.1;
            // This has to come before the wave itself is judged: the old run is closed at its last
            // low wave, and a low wave after the hole then starts a new one.
            if (running && t - last_low > 10.0)
                end_run(last_low);
            if (low) {
                if (!running)
                    begun = t;
                running = true;
                last_low = t;
            } else if (running) {
                end_run(t);
            }
        }
        // No breath was seen before the window closed, so the run counts only up to its last low
        // wave and not to the window's end.
        if (running)
            end_run(last_low);
        return longest;
    }

    // Every baby's numbers against plain SQL over the rows.
    void compare_with_rows(const QString &path, const ReportRequest &request, const ShiftReport &report,
                           const QList<int> &devices)
    {
        // A failed check in here returns from this helper only, not from the test that called it,
        // so the callers make it their last step.
        const double from = request.range.start - START;
        const double to = request.range.end - START;
        QCOMPARE(report.babies.size(), devices.size());
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement waves(db, "SELECT COUNT(*) FROM device_data WHERE mac_address = ? AND data_type = 'wave'"
                                    " AND timestamp >= ? AND timestamp < ?");
        SQLite::Statement temps(db, "SELECT MIN(value), MAX(value) FROM device_data WHERE mac_address = ?"
                                    " AND data_type = 'temp' AND timestamp >= ? AND timestamp < ?");
        for (qsizetype i = 0; i < devices.size(); ++i) {
            const int d = devices.at(i);
            const BabySummary &baby = report.babies.at(i);
            QCOMPARE(baby.mac_address, m_history.devices.at(d).mac_address);
            for (SQLite::Statement *q : {&waves, &temps}) {
                // The two statements are reused for every baby, and SQLite takes new bindings only
                // after a reset.
                q->reset();
                q->bind(1, baby.mac_address.toStdString());
                q->bind(2, request.range.start);
                q->bind(3, request.range.end);
                QVERIFY(q->executeStep());
            }
            QCOMPARE(baby.readings_received, waves.getColumn(0).getInt64());
            // Two zeros would agree as well, so this makes sure that the window really held
            // readings for this baby.
            QVERIFY(baby.readings_received > 0);
            QCOMPARE(baby.temp_min, std::optional<double>(temps.getColumn(0).getDouble()));
            QCOMPARE(baby.temp_max, std::optional<double>(temps.getColumn(1).getDouble()));
            // Device d stops breathing for 5 + d seconds, two hours in (counted from 4 as the alarm
            // counts); other wave values are breaths.
            const bool pause_in_window = 7200 + d * 11 >= from && 7200 + d * 11 + 5 + d < to;
            // The end is compared strictly because the breath that ends the pause must itself fall
            // before the window's end. This ties the result to the known length, for device 4 9 +
            // 4 = 13. When an edge cuts the pause, only the scan below decides.
            if (pause_in_window)
                QCOMPARE(baby.longest_pause_seconds, std::optional<double>(9 + d));
            QCOMPARE(baby.longest_pause_seconds, longest_pause(db, baby.mac_address, request.range));
        }
    }

private slots:

    void rows_stored_out_of_time_order_data()
    {
        QTest::addColumn<QList<double>>("times"); // in the order stored
        QTest::addColumn<QList<double>>("waves");
        QTest::addColumn<int>("threads");
        QTest::addColumn<double>("pause"); // -1: none; as the alarm counts it, 4 + elapsed
        // In time order 2..6 is one pause ended by the breath at 7; read in
        // the order stored it would be two of 2 s.
        const QList<double> set_back{5, 6, 7, 1, 2, 3, 4};
        // In time order the run goes from 2 to the breath at 7, so 4 + 5 = 9. Taken as stored,
        // both pieces would count only 4 + 2 = 6.
        const QList<double> set_back_waves{0.05, 0.05, 0.5, 0.5, 0.05, 0.05, 0.05};
        QTest::newRow("clock set back, one connection") << set_back << set_back_waves << 1 << 9.0;
        QTest::newRow("clock set back, many connections") << set_back << set_back_waves << 8 << 9.0;
        // The same breath twice at one time: ties keep the order stored.
        QTest::newRow("equal times") << QList<double>{0, 1, 1, 2, 3} << QList<double>{0.5, 0.05, 0.5, 0.05, 0.5}
                                     << 8 << 5.0;
        // A pause read in pieces: each row may fall to another connection.
        QTest::newRow("one long pause in many pieces")
            << QList<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}
            << QList<double>{0.5, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.5} << 8 << 14.0;
        // The hole from 2 to 30 splits the run: 4 + 2 = 6 before it and 4 + 3 = 7 after it.
        // Joining the pieces across the hole would give 37.
        QTest::newRow("pieces across a hole in the data")
            << QList<double>{0, 1, 2, 30, 31, 32, 33} << QList<double>{0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.5} << 8
            << 7.0;
        // The run begins at 2 and no breath follows, so it counts to the last low wave at 5: 4 + 3
        // = 7.
        QTest::newRow("pieces, still paused at the end")
            << QList<double>{0, 1, 2, 3, 4, 5} << QList<double>{0.5, 0.5, 0.05, 0.05, 0.05, 0.05} << 8 << 7.0;
    }

    void rows_stored_out_of_time_order()
    {
        QFETCH(QList<double>, times);
        QFETCH(QList<double>, waves);
        QFETCH(int, threads);
        QFETCH(double, pause);
        TempEnv env;
        const QString path = env.path(QStringLiteral("pause.db"));
        ReportHistoryShape shape;
        shape.devices = 2;
        // With no generated readings and zero hours, the rows inserted below are the only ones the
        // figures can come from.
        shape.readings = false;
        shape.events_per_device = 0;
        shape.hours = 0;
        shape.start = START;
        const ReportHistory history = generate_report_history(path, shape);
        {
            // The other device's rows lie between this one's, as on a ward.
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value)"
                                         " VALUES (?, ?, ?, ?)");
            // Inserting in list order makes the ids follow the stored order, which settles equal
            // times. In the "equal times" case the breath at 1 ends the first run at once and the
            // second counts 4 + 1 = 5; swapped, a single run from 1 to 3 would count 6.
            for (qsizetype i = 0; i < times.size(); ++i) {
                for (const auto &[device, type, value] :
                     {std::tuple{0, "wave", waves.at(i)}, std::tuple{1, "wave", 0.5}, std::tuple{0, "temp", 36.0 + i}}) {
                    insert.reset();
                    insert.bind(1, history.devices.at(device).mac_address.toStdString());
                    insert.bind(2, START + times.at(i));
                    insert.bind(3, type);
                    insert.bind(4, value);
                    insert.exec();
                }
            }
        }
        ReportRequest request;
        request.db_path = path;
        request.range = {START, START + 3600};
        request.devices = history.devices;
        request.generated_at = START + 3600;
        request.threads = threads;
        const ShiftReport report = build_shift_report(request);
        QVERIFY2(report.ok, qPrintable(report.error));
        const BabySummary &baby = report.babies.at(0);
        QCOMPARE(baby.longest_pause_seconds.value_or(-1.0), pause);
        // Only waves count as readings: this device has as many temperatures again, and they must
        // not be added.
        QCOMPARE(baby.readings_received, static_cast<qint64>(times.size()));
        QCOMPARE(baby.temp_min, std::optional<double>(36.0));
        // The temperatures rise by one degree with each stored step, so the first and last stored
        // rows set the two limits. With seven rows the highest is 42. None is below 34, so no
        // pause is cut short by a cold sensor.
        QCOMPARE(baby.temp_max, std::optional<double>(36.0 + static_cast<double>(times.size() - 1)));
        QCOMPARE(report.babies.at(1).readings_received, static_cast<qint64>(times.size()));
        // The second device only breathes, so a pause here would mean that rows of its neighbour
        // were mixed in.
        QVERIFY(!report.babies.at(1).longest_pause_seconds);
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestShiftReportReadings)
#include "tst_shift_report_readings.moc"

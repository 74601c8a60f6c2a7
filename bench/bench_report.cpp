// The shift report over a generated ward history of 54 devices: the 12-hour
// report at 1 Hz and a 7-day report (at one reading per device every
// STEP seconds, default 10: a week at 1 Hz is 130 million rows), each against
// a baseline measured in the same run (one plain aggregate over the same
// rows on one connection), and the GUI thread's timer lag (10 ms probe,
// p50/p99/max) while the report window builds and shows the 12-hour report.
// Targets: 12 h <= 1 s, 7 days <= 5 s, lag p99 <= 50 ms.
// Usage: bench_report [STEP]
#include "core/shift_report.h"
#include "support/report_history.h"
#include "ui/report/shift_report_window.h"
#include "utils/clock.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int TICK_MS = 10;
constexpr double START = 1774717200.0; // a whole hour

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double seconds_since(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// What any report must at least do: read every device's readings of the window once.
double baseline(const QString &db_path, const ReportHistory &history, const ReportTimeRange &range)
{
    QElapsedTimer timer;
    timer.start();
    SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT COUNT(*), MIN(value), MAX(value) FROM device_data WHERE mac_address = ?"
                            " AND timestamp >= ? AND timestamp < ?");
    for (const ReportDeviceInput &d : history.devices) {
        q.reset();
        q.bind(1, d.mac_address.toStdString());
        q.bind(2, range.start);
        q.bind(3, range.end);
        q.executeStep();
    }
    return seconds_since(timer);
}

void measure(const char *name, const QString &db_path, const ReportHistory &history, const ReportTimeRange &range,
             double target)
{
    ReportRequest request;
    request.db_path = db_path;
    request.range = range;
    request.devices = history.devices;
    request.generated_at = range.end;
    const double base = baseline(db_path, history, range);
    double best = 1e9;
    int alarms = 0;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        const ShiftReport report = build_shift_report(request);
        best = std::min(best, seconds_since(timer));
        alarms = report.alarm_total;
        if (!report.ok)
            std::printf("%s: failed: %s\n", name, qPrintable(report.error));
    }
    std::printf("%s: %lld reading rows, %d alarms: report %.3f s (best of 3), baseline %.3f s, ratio %.2f"
                " (target <= %.0f s)\n",
                name, static_cast<long long>(history.reading_rows), alarms, best, base, best / base, target);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int step = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    QTemporaryDir dir;

    const QString day_db = dir.filePath(QStringLiteral("day.db"));
    ReportHistoryShape day;
    day.start = START;
    QElapsedTimer gen;
    gen.start();
    const ReportHistory day_history = generate_report_history(day_db, day);
    std::printf("generated 12 h x 54 devices at 1 Hz in %.1f s\n", seconds_since(gen));
    const ReportTimeRange twelve{START, START + 12 * 3600.0};
    measure("12 h report", day_db, day_history, twelve, 1);
    // GUI lag while the window builds and shows the 12-hour report.
    clock_source::set_fake_time(twelve.end);
    std::vector<double> lag_ms;
    {
        QEventLoop loop;
        QTimer probe;
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
            const qint64 now = clock.elapsed();
            lag_ms.push_back(static_cast<double>(std::max<qint64>(0, now - last - TICK_MS)));
            last = now;
        });
        ShiftReportWindow window(
            [&] {
                ReportRequest request;
                request.db_path = day_db;
                request.devices = day_history.devices;
                return request;
            },
            false);
        int shown = 0;
        QObject::connect(&window, &ShiftReportWindow::report_ready, &loop, [&] {
            if (++shown < 3)
                window.refresh();
            else
                QTimer::singleShot(100, &loop, &QEventLoop::quit);
        });
        window.show();
        probe.start(TICK_MS);
        last = clock.elapsed();
        loop.exec();
    }
    clock_source::use_real_time();
    std::printf("GUI lag while the window builds and shows the 12 h report 3 times: p50 %.1f ms, p99 %.1f ms,"
                " max %.1f ms (%zu probes, target p99 <= 50 ms)\n",
                percentile(lag_ms, 0.5), percentile(lag_ms, 0.99), percentile(lag_ms, 1.0), lag_ms.size());

    ReportHistoryShape week;
    week.start = START;
    week.hours = 7 * 24;
    week.reading_step = step;
    week.events_per_device = 24 * 14;
    // A week at 1 Hz takes minutes to generate: a file named here is kept and reused.
    const QString kept = qEnvironmentVariable("BENCH_REPORT_WEEK_DB");
    const QString week_db = kept.isEmpty() ? dir.filePath(QStringLiteral("week.db")) : kept;
    ReportHistory week_history;
    gen.restart();
    if (!kept.isEmpty() && QFileInfo::exists(kept)) {
        // The device list does not depend on the readings: a history without them gives it.
        ReportHistoryShape devices_only = week;
        devices_only.readings = false;
        week_history = generate_report_history(dir.filePath(QStringLiteral("devices.db")), devices_only);
        SQLite::Database db(kept.toStdString(), SQLite::OPEN_READONLY);
        week_history.reading_rows = db.execAndGet("SELECT MAX(id) FROM device_data").getInt64();
        std::printf("reusing %s (%lld reading rows; made with its own STEP)\n", qPrintable(kept),
                    static_cast<long long>(week_history.reading_rows));
    } else {
        week_history = generate_report_history(week_db, week);
        std::printf("generated 7 d x 54 devices, a reading every %d s, in %.1f s\n", step, seconds_since(gen));
    }
    measure("7 d report", week_db, week_history, {START, START + 7 * 86400.0}, 5);
    return 0;
}

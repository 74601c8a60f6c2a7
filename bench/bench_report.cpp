// The shift report over a generated ward history of 54 devices: the 12-hour
// report at 1 Hz and a 7-day report at one reading per device every STEP
// seconds (default 10), each read twice, from the writer's minute summaries
// and from every row (a file kept before there were summaries), against a
// baseline measured in the same run (one plain aggregate per device over the
// same rows on one connection), and the GUI thread's timer lag (10 ms probe,
// p50/p99/max) while the report window builds and shows them, and across
// theme switches with the 12-hour report shown. The readings are stored side
// by side, message by message, as the writer stores a reporting ward;
// "by-device" stores each device's readings together instead.
// Targets: 12 h <= 1 s, 7 days <= 5 s, lag p99 <= 50 ms.
// Usage: bench_report [STEP] [by-device]
// The week at 1 Hz (130 M rows, about 12 GB, some 10 minutes to generate):
//   BENCH_REPORT_WEEK_DB=/some/disk/week_1hz.db bench_report 1
// keeps the generated week in that file and reuses it on later runs (a file
// kept from before the summaries gets them written once, some 4 minutes).
// The week's baseline reads every row through the index (2 minutes at 1 Hz):
// BENCH_REPORT_NO_BASELINE=1 skips it.
#include "core/shift_report.h"
#include "db/schema.h"
#include "support/report_history.h"
#include "ui/report/shift_report_window.h"
#include "utils/clock.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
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
             double target, double base)
{
    for (const bool summaries : {true, false}) {
        ReportRequest request;
        request.db_path = db_path;
        request.range = range;
        request.devices = history.devices;
        request.generated_at = range.end;
        request.minute_summaries = summaries;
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
        const QByteArray against = base > 0 ? QString::asprintf("baseline %.3f s, ratio %.3f", base, best / base).toUtf8()
                                            : QByteArray("baseline skipped");
        std::printf("%s, %s: %lld reading rows, %d alarms: report %.3f s (best of 3), %s (target <= %.0f s)\n", name,
                    summaries ? "minute summaries" : "every row (a file kept before summaries)",
                    static_cast<long long>(history.reading_rows), alarms, best, against.constData(), target);
    }
}

struct LagFigures
{
    std::vector<double> lag_ms; // while building and showing
    double theme_call_ms = 0; // the longest set_dark call
    std::vector<double> theme_lag_ms; // after the theme switches
};

constexpr int THEME_SWITCHES = 4;

// The GUI thread's timer lag while the report window builds and shows the
// report over range `builds` times, then (when asked) across theme switches.
LagFigures gui_lag(const QString &db_path, const ReportHistory &history, const ReportTimeRange &range, int builds,
                   bool theme)
{
    clock_source::set_fake_time(range.end);
    LagFigures figures;
    QEventLoop loop;
    QTimer probe;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    std::vector<double> *into = &figures.lag_ms;
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.elapsed();
        into->push_back(static_cast<double>(std::max<qint64>(0, now - last - TICK_MS)));
        last = now;
    });
    ShiftReportWindow window(
        [&] {
            ReportRequest request;
            request.db_path = db_path;
            request.devices = history.devices;
            return request;
        },
        false);
    if (range.seconds() > 12 * 3600.0) {
        window.findChild<QComboBox *>(QStringLiteral("range_combo"))->setCurrentIndex(3); // custom
        const auto at = [](double t) { return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t)); };
        window.findChild<QDateTimeEdit *>(QStringLiteral("range_from"))->setDateTime(at(range.start));
        window.findChild<QDateTimeEdit *>(QStringLiteral("range_to"))->setDateTime(at(range.end));
    }
    int shown = 0;
    QObject::connect(&window, &ShiftReportWindow::report_ready, &loop, [&] {
        if (++shown < builds)
            window.refresh();
        else
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
    });
    window.show();
    probe.start(TICK_MS);
    last = clock.elapsed();
    loop.exec(); // the window's first build, for the range set above
    if (theme) {
        into = &figures.theme_lag_ms;
        for (int i = 0; i < THEME_SWITCHES; ++i) {
            QElapsedTimer call;
            call.start();
            window.set_dark(i % 2 == 0);
            figures.theme_call_ms
                = std::max(figures.theme_call_ms, static_cast<double>(call.nsecsElapsed()) / 1e6);
            QTimer::singleShot(300, &loop, &QEventLoop::quit); // what the switch leaves for later runs here
            loop.exec();
        }
    }
    clock_source::use_real_time();
    return figures;
}

void print_lag(const char *what, const std::vector<double> &lag_ms)
{
    std::printf("GUI lag while the window builds and shows the %s: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
                " (%zu probes, target p99 <= 50 ms)\n",
                what, percentile(lag_ms, 0.5), percentile(lag_ms, 0.99), percentile(lag_ms, 1.0), lag_ms.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures show as they come when written to a log
    const int step = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const bool by_device = argc > 2 && qstrcmp(argv[2], "by-device") == 0;
    const char *layout = by_device ? "stored by device" : "stored side by side";
    QTemporaryDir dir;

    const QString day_db = dir.filePath(QStringLiteral("day.db"));
    ReportHistoryShape day;
    day.start = START;
    day.interleaved = !by_device;
    QElapsedTimer gen;
    gen.start();
    const ReportHistory day_history = generate_report_history(day_db, day);
    std::printf("generated 12 h x 54 devices at 1 Hz, %s, in %.1f s\n", layout, seconds_since(gen));
    const ReportTimeRange twelve{START, START + 12 * 3600.0};
    measure("12 h report", day_db, day_history, twelve, 1, baseline(day_db, day_history, twelve));
    const LagFigures day_lag = gui_lag(day_db, day_history, twelve, 3, true);
    print_lag("12 h report 3 times", day_lag.lag_ms);
    std::printf("theme switch with the 12 h report shown: set_dark holds the GUI thread %.1f ms (worst of %d),"
                " GUI lag after it max %.1f ms (target <= 50 ms)\n",
                day_lag.theme_call_ms, THEME_SWITCHES, percentile(day_lag.theme_lag_ms, 1.0));

    ReportHistoryShape week;
    week.start = START;
    week.hours = 7 * 24;
    week.reading_step = step;
    week.interleaved = !by_device;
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
        std::printf("reusing %s (%lld reading rows; made with its own STEP and layout)\n", qPrintable(kept),
                    static_cast<long long>(week_history.reading_rows));
    } else {
        week_history = generate_report_history(week_db, week);
        std::printf("generated 7 d x 54 devices, a reading every %d s, %s, in %.1f s\n", step, layout,
                    seconds_since(gen));
    }
    {
        SQLite::Database db(week_db.toStdString(), SQLite::OPEN_READWRITE);
        if (!db::minute_summaries_current(db)
            || !db.execAndGet("SELECT COUNT(*) FROM device_data_minute").getInt64()) {
            // Kept from before the writer summed up minutes, or summed by an older rule.
            gen.restart();
            SQLite::Transaction schema(db);
            db::create_schema(db);
            schema.commit();
            write_minute_summaries(db);
            std::printf("minute summaries of the kept week written in %.1f s\n", seconds_since(gen));
        }
    }
    const ReportTimeRange seven{START, START + 7 * 86400.0};
    const double week_base = qEnvironmentVariableIsSet("BENCH_REPORT_NO_BASELINE") ? 0 : baseline(week_db, week_history, seven);
    measure("7 d report", week_db, week_history, seven, 5, week_base);
    print_lag("7 d report", gui_lag(week_db, week_history, seven, 1, false).lag_ms);
    return 0;
}

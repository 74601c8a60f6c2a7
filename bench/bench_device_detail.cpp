// Opening a device's detail window on a full history file, offscreen, while
// the ward streams: the main window signed in against the centre simulator,
// 54 devices at 1 Hz through a real broker.
//   history: the opened device has 7 days of 1 Hz temperature and breathing
//     rate (about 600,000 readings of each kind) and 300 alarm events with
//     processing records; every other device of the 54 has --other-hours of
//     1 Hz readings (the file's other rows the queries must step over).
//   figures: time from construction to the first paint with the three charts
//     and both lists drawn; time per day switch (redraw and paint); GUI
//     event-loop lag (10 ms probe) p50/p99/max meanwhile. Baseline, same run:
//     the same day's reads made synchronously on the GUI thread through the
//     data store, which is how long a window reading on the GUI thread would
//     freeze the ward.
// Prints figures, asserts nothing.
//   bench_device_detail [--other-hours H] [--rounds N]
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "db/history_sql.h"
#include "db/migration_manager.h"
#include "db/schema.h"
#include "models/device_data.h"
#include "ui/detail/detail_charts_tab.h"
#include "ui/detail/device_detail_dialog.h"
#include "ui/main_window/main_window.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/paths.h"

#include "support/event_loop.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int DEVICES = 54;
constexpr int DAYS = 7;

// Rounds to the nearest index over size - 1: seven samples at 0.5 give index 3, at 0.99 index 6,
// the maximum. An empty set gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Writes the position as two hex bytes, so position 10 ends in 00:0a. The seeded rows belong to
// the streamed devices only as long as this matches the simulator's numbering; main looks device 1
// up in the hub by it.
QString mac_at(int position)
{
    return QStringLiteral("a4:c1:38:00:%1:%2").arg(position / 256, 2, 16, QLatin1Char('0')).arg(position % 256, 2, 16, QLatin1Char('0'));
}

// Writes the history straight into the file, in one transaction.
qint64 seed(const QString &db_path, double now, double other_hours)
{
    // Has to come first: the open below asks for read and write without create, so the file must
    // already exist.
    db::ensure_up_to_date(db_path, db::TARGET_VERSION);
    SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode=WAL");
    // Skips the disk syncs for this connection only, while WAL mode stays with the file.
    // Durability does not matter for seeded data.
    db.exec("PRAGMA synchronous=OFF");
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value) VALUES (?, ?, ?, ?)");
    qint64 rows = 0;
    auto series = [&](const QString &mac, double seconds) {
        const std::string key = mac.toStdString();
        // One step per second and two rows per step: seven days give 1,209,600 rows, and six hours
        // on each of the other 53 devices 2,289,600 more.
        for (double t = now - seconds; t < now; t += 1.0) {
            // A sawtooth from 0 to 1 every ten minutes. Temperature climbs from 36.4 to 37.4 and
            // breathing rate from 28 to 38, then both drop back, so the charts have a changing
            // line to draw.
            const double phase = std::fmod(t, 600.0) / 600.0;
            for (const auto &[type, value] : {std::pair<const char *, double>{"temp", 36.4 + phase},
                                              std::pair<const char *, double>{"rr", 28.0 + 10.0 * phase}}) {
                insert.bind(1, key);
                insert.bind(2, t);
                insert.bind(3, type);
                insert.bind(4, value);
                insert.exec();
                // Needed before the next bind, which SQLite refuses on a statement that has run
                // and was not reset.
                insert.reset();
                ++rows;
            }
        }
    };
    series(mac_at(1), DAYS * 86400.0);
    for (int i = 2; i <= DEVICES; ++i)
        series(mac_at(i), other_hours * 3600.0);
    SQLite::Statement event(db, "INSERT INTO alarm_history (mac_address, timestamp, alarm_type, message, health_data,"
                                " event_id, metric_type, metric_value_text, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement log(db, "INSERT INTO alarm_process_log (event_id, action, timestamp) VALUES (?, ?, ?)");
    for (int i = 0; i < 300; ++i) {
        // One event every 2016 s going back from now; the oldest, i = 299, is 602,784 s old and
        // still inside the seven days.
        const double t = now - i * (DAYS * 86400.0 / 300.0);
        const std::string id = QStringLiteral("%1-0000-4000-8000-000000000000").arg(i, 8, 10, QLatin1Char('0')).toStdString();
        event.bind(1, mac_at(1).toStdString());
        event.bind(2, t);
        event.bind(3, "high_temp");
        event.bind(4, "体温过高");
        event.bind(5, R"({"posture": "POS_LEFT", "temperature": 38.4, "breathing_rate": 30, "breathing_wave": 0.8})");
        event.bind(6, id);
        event.bind(7, "temp");
        event.bind(8, "38.4°C");
        // Odd events are ignored and even ones pending, and the log action written below follows
        // the same parity, so status and log agree.
        event.bind(9, i % 2 ? "ignored" : "pending");
        event.exec();
        event.reset();
        log.bind(1, id);
        log.bind(2, i % 2 ? "ignored" : "added_to_todo");
        // Thirty seconds after its event; for i = 0 that lies slightly ahead of now.
        log.bind(3, t + 30);
        log.exec();
        log.reset();
    }
    tx.commit();
    return rows;
}

// Like run_loop_until, polled every millisecond: the figures measure the
// window, not the poll.
bool run_until(const std::function<bool()> &done, int timeout_ms)
{
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // The loop is the receiver, so a timeout still outstanding when the wait ends early is dropped
    // together with it.
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    poll.start(1);
    loop.exec();
    // Evaluated again, so a condition that became true just at the timeout still counts as
    // success.
    return done();
}

} // namespace

int main(int argc, char **argv)
{
    // Must precede the QApplication constructor, which loads the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    jsonutil::register_metatype();
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
    double other_hours = 6;
    int rounds = 3;
    const QStringList args = app.arguments();
    // Stops one short of the end, because each option needs a value after it; an option in last
    // place is ignored. Text that is not a number reads as 0.
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"--other-hours")
            other_hours = args[i + 1].toDouble();
        if (args[i] == u"--rounds")
            rounds = std::max(1, args[i + 1].toInt());
    }

    TempEnv env;
    // Zero means no limit in mosquitto, so queued messages are not dropped for a client that falls
    // behind while its GUI is busy.
    MosquittoFixture broker{{}, {QStringLiteral("max_queued_messages 0")}};
    SimulatorFixture sim;
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", qPrintable(broker.last_error()));
        return 1;
    }
    SimulatorOptions options;
    options.devices = DEVICES;
    options.rate_hz = 1.0;
    options.mqtt_port = broker.port();
    if (!sim.start(options)) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.error_string()));
        return 1;
    }
    const QElapsedTimer seeding = [] { QElapsedTimer t; t.start(); return t; }();
    // Done before the main window exists, so this long write transaction does not compete with the
    // window's own use of the file.
    const qint64 rows = seed(paths::get_db_path(), clock_source::now(), other_hours);
    std::printf("history file: %lld readings (device 1: 7 days at 1 Hz, %d others: %.1f h), seeded in %.1f s\n",
                static_cast<long long>(rows), DEVICES - 1, other_hours, static_cast<double>(seeding.elapsed()) / 1000.0);

    Settings settings(env.config_dir());
    settings.set("server_url", jsonutil::ss(sim.base_url()));
    settings.set("theme", "light");
    settings.set("data_retention_days", 7); // the cleanup keeps the seeded week
    settings.set("device_detail_password_show_tip", false);
    APIClient api(sim.base_url(), 10);
    // Signs in ahead of the window and leaves token and user info in the settings it is built
    // from, so no login dialog has to be driven.
    const Json answer = api.login(sim.account(), sim.password());
    if (!answer.contains("access_token")) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    settings.set_user_token(jsonutil::qs(answer["access_token"].get<std::string>()), answer.value("expires_in", 3600.0));
    settings.set_user_info(answer.value("user_info", Json::object()));
    auto window = std::make_unique<MainWindow>(settings);
    window->showNormal();
    window->resize(1920, 1080);
    bool ready = false;
    QObject::connect(window.get(), &MainWindow::startup_completed, window.get(), [&ready] { ready = true; });
    if (!run_loop_until([&] { return ready; }, 20000)) {
        std::fprintf(stderr, "start-up did not complete\n");
        return 1;
    }
    // The predicate never holds, so this is a fixed two-second wait with the event loop running.
    run_loop_until([] { return false; }, 2000); // streaming settles
    DeviceData *record = window->device_hub()->record(mac_at(1));
    if (!record) {
        std::fprintf(stderr, "device 1 missing\n");
        return 1;
    }

    // Baseline: the same reads, synchronously on the GUI thread.
    std::vector<double> baseline_ms;
    const QDate today = clock_source::now_datetime().date();
    for (int day = 0; day < DAYS; ++day) {
        const QDate date = today.addDays(-day);
        const Clock::time_point t0 = Clock::now();
        // Opened anew for each day, so the cost of a connection is part of every baseline sample.
        SQLite::Database db = db::open_database(window->data_manager()->db_path());
        const double start = QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch() / 1000.0;
        // Midnight of the next date rather than start plus 86400 s, which stays right on days when
        // the clocks change.
        const double end = QDateTime(date.addDays(1), QTime(0, 0)).toMSecsSinceEpoch() / 1000.0;
        db::chart_series(db, mac_at(1), QStringLiteral("temp"), start, end);
        db::chart_series(db, mac_at(1), QStringLiteral("rr"), start, end);
        // The two lists are read with the first day only; the other six samples hold chart reads
        // alone.
        if (day == 0) {
            const double now = clock_source::now();
            db::alarm_events(db, mac_at(1), now - 168 * 3600.0, now);
            db::process_logs(db, mac_at(1), now - 168 * 3600.0);
        }
        baseline_ms.push_back(ms_since(t0));
    }

    std::vector<double> lags_ms;
    Clock::time_point last_probe = Clock::now();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, window.get(), [&] {
        const Clock::time_point now = Clock::now();
        // Lag is the gap between two ticks beyond the 10 ms interval, never below zero: a gap of
        // 37 ms records 27. Missed ticks are not made up, so one long stall gives one large sample
        // rather than many.
        lags_ms.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - last_probe).count() - 10.0));
        last_probe = now;
    });
    // Set again right before the start, so the set-up time does not show up as lag in the first
    // sample.
    last_probe = Clock::now();
    probe.start(10);

    // The ward alone first: the lag the window adds is what exceeds this.
    run_until([] { return false; }, 3000);
    // Split here: samples so far describe the ward alone, and after the clear the vector collects
    // only what happens while the detail window is in use.
    const std::vector<double> idle_lags = lags_ms;
    lags_ms.clear();
    std::vector<double> open_ms;
    std::vector<double> build_ms;
    std::vector<double> paint_ms;
    std::vector<double> switch_ms;
    for (int round = 0; round < rounds; ++round) {
        const Clock::time_point t0 = Clock::now();
        auto *dialog = new DeviceDetailDialog(*record, *window->api_client(), *window->data_manager(), window.get(),
                                              window->theme_manager(), &settings);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        // Covers construction and show() only; the data arrives later, through the event loop.
        build_ms.push_back(ms_since(t0));
        // Waiting through the event loop lets the load finish and keeps the probe ticking, so
        // stalls during loading are caught.
        if (!run_until([&] { return !dialog->is_busy(); }, 30000)) {
            std::fprintf(stderr, "the window did not finish loading\n");
            return 1;
        }
        const Clock::time_point p0 = Clock::now();
        // repaint() paints before it returns, whereas update() would only schedule it and leave
        // the drawing out of the figure.
        dialog->repaint();
        paint_ms.push_back(ms_since(p0));
        open_ms.push_back(ms_since(t0));
        DetailChartsTab *charts = dialog->charts_tab();
        // Six steps back from the day first shown, staying within the seeded week; three rounds
        // give 18 samples.
        for (int day = 1; day < DAYS; ++day) {
            const Clock::time_point s0 = Clock::now();
            charts->on_prev_date_clicked();
            // Includes up to about a millisecond of polling. A load that never ends is still
            // recorded, as a sample above 30000 ms.
            run_until([&] { return !charts->is_loading(); }, 30000);
            dialog->repaint();
            switch_ms.push_back(ms_since(s0));
        }
        dialog->close();
        // Delete-on-close takes effect in the event loop, so this pause lets the old dialog go
        // before the next round builds one.
        run_loop_until([] { return false; }, 300);
    }
    probe.stop();

    std::printf("detail window, %d rounds, 54 devices streaming at 1 Hz\n", rounds);
    std::printf("  open to first paint (charts + lists): p50 %.1f ms, max %.1f ms (target <= 300)\n",
                percentile(open_ms, 0.5), *std::max_element(open_ms.begin(), open_ms.end()));
    std::printf("  day switch (redraw + paint):          p50 %.1f ms, max %.1f ms (target <= 150, %zu switches)\n",
                percentile(switch_ms, 0.5), *std::max_element(switch_ms.begin(), switch_ms.end()), switch_ms.size());
    std::printf("  GUI lag meanwhile (10 ms probe):      p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 <= 50)\n",
                percentile(lags_ms, 0.5), percentile(lags_ms, 0.99),
                lags_ms.empty() ? 0.0 : *std::max_element(lags_ms.begin(), lags_ms.end()));
    std::printf("    of which construction %.1f ms, final paint %.1f ms (p50)\n", percentile(build_ms, 0.5),
                percentile(paint_ms, 0.5));
    std::printf("  GUI lag of the ward alone (baseline): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                percentile(idle_lags, 0.5), percentile(idle_lags, 0.99),
                idle_lags.empty() ? 0.0 : *std::max_element(idle_lags.begin(), idle_lags.end()));
    std::printf("  baseline, same reads on the GUI thread: p50 %.1f ms, max %.1f ms per day (the stall avoided)\n",
                percentile(baseline_ms, 0.5), *std::max_element(baseline_ms.begin(), baseline_ms.end()));
    // Gets the figures out before the teardown, whatever that does.
    std::fflush(stdout);
    // The window goes first, while simulator and broker still run, so it does not react to lost
    // connections on its way out.
    window->close_without_exit();
    window.reset();
    sim.stop();
    broker.stop();
    return 0;
}

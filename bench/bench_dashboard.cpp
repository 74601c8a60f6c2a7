// The dashboard under load, offscreen: the main window signed in against the
// centre simulator, its devices streaming through a real broker.
//   load runs: 54 devices at 1 Hz and 200 devices at 2 Hz, each twice: the
//     readings of all devices published in the same instant ("sync", as the
//     simulator does), and spread over the period, each gateway on its own
//     clock ("spread"). The readings come from a child process (this program
//     with --publish), so its work is not counted. Per case: process CPU as a
//     share of one core and per reading (all in), GUI event-loop lag (10 ms
//     probe: p50, p99, max), history rows dropped, and alarm latency from
//     publishing the reading that completes a high-temperature alarm to the
//     return of the window's alarm handling (which plays the sound). The
//     spread case is printed beside the sync case of the same run.
//   cards run: resident size of the signed-in window with 54 and with 200
//     cards, and the CPU of that idle ward (its timers), beside the same
//     window with no device, measured in the same run.
//   memory run: resident size after one minute's and one hour's worth of
//     54 devices at 1 Hz, sent as bursts (accelerated).
// Prints figures, asserts nothing.
//   bench_dashboard [--duration S] [--hour-scale F] [--only load54|load200|cards|memory]
//                   [--feed sync|spread]
#include "core/data_manager.h"
#include "core/api_client.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "db/migration_manager.h"
#include "db/schema.h"
#include "models/device_data.h"
#include "core/device_hub.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"
#include "utils/paths.h"

#include "support/event_loop.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <sys/resource.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Adds user and system time of all threads in this process; child processes are not included. The
// absolute value means little here: run_load() subtracts two readings and divides by wall time, so
// 3 s of CPU in 60 s is 5 % of one core, and several busy threads can exceed 100 %.
double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the kernel's own figure from a line such as "VmRSS:   123456 kB": the six-character label
// is cut off, the padding trimmed and the first word converted. Gives -1 when the file cannot be
// opened or has no such line, and run_memory() allows for that before it divides.
long resident_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Picks the nearest rank by rounding p times the last index: 101 values at p = 0.99 give index 99.
// The values are copied so that the caller's order survives the sort, and an empty list gives 0,
// which is what a run without a single alarm prints.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// One signed-in dashboard over a fresh broker and simulator.
struct Rig
{
    TempEnv env;
    // In mosquitto a limit of 0 means no limit, so the broker does not discard queued messages
    // when the dashboard falls behind and a burst piles up.
    MosquittoFixture broker{{}, {QStringLiteral("max_queued_messages 0")}};
    SimulatorFixture sim;
    // Declared before the window, which is built on a reference to it; members are destroyed in
    // reverse order, so the settings outlive their user.
    std::unique_ptr<Settings> settings;
    std::unique_ptr<MainWindow> window;
    // Both counters grow in the slot that start() connects. run_load() sets them to zero when
    // measuring begins, while run_memory() lets them run from the start.
    quint64 received = 0;      // data messages for dashboard devices
    quint64 expected_rows = 0; // history rows those messages should give

    bool start(int devices, double rate, const QStringList &scenarios, double status_interval_s = 5.0)
    {
        if (!broker.start()) {
            std::fprintf(stderr, "broker: %s\n", qPrintable(broker.last_error()));
            return false;
        }
        SimulatorOptions options;
        options.devices = devices;
        options.rate_hz = rate;
        options.mqtt_port = broker.port();
        options.scenarios = scenarios;
        options.status_interval_s = status_interval_s;
        if (!sim.start(options)) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.error_string()));
            return false;
        }
        db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
        settings = std::make_unique<Settings>(env.config_dir());
        settings->set("server_url", jsonutil::ss(sim.base_url()));
        settings->set("theme", "dark");
        settings->set("device_detail_password_show_tip", false);
        APIClient api(sim.base_url(), 10);
        const Json answer = api.login(sim.account(), sim.password());
        if (!answer.contains("access_token")) {
            std::fprintf(stderr, "sign-in failed: %s\n", answer.dump().c_str());
            return false;
        }
        settings->set_user_token(jsonutil::qs(answer["access_token"].get<std::string>()),
                                 answer.value("expires_in", 3600.0));
        settings->set_user_info(answer.value("user_info", Json::object()));

        window = std::make_unique<MainWindow>(*settings);
        window->showNormal();
        window->resize(1920, 1080);
        bool ready = false;
        QObject::connect(window.get(), &MainWindow::startup_completed, window.get(), [&ready] { ready = true; });
        if (!run_loop_until([&] { return ready; }, 20000)) {
            std::fprintf(stderr, "start-up did not complete\n");
            return false;
        }
        QObject::connect(window->mqtt_client(), &MQTTClient::device_data_received, window.get(),
                         [this](const QString &mac, const Json &data) {
                             if (!window->device_hub()->record(mac) || !data.is_object())
                                 return;
                             ++received;
                             for (const char *key : {"temp", "rr", "wave"})
                                 if (data.contains(key) && data[key].is_number())
                                     ++expected_rows;
                             if (data.contains("sleep") && data["sleep"].is_string() && !data["sleep"].get<std::string>().empty())
                                 ++expected_rows;
                         });
        return true;
    }
    qint64 stored_rows()
    {
        window->data_manager()->flush_pending_writes(30000);
        try {
            SQLite::Database db = db::open_database(window->data_manager()->db_path());
            return db.execAndGet("SELECT COUNT(*) FROM device_data").getInt64();
        } catch (const std::exception &) {
            return -1; // told as a count that cannot match
        }
    }
    ~Rig()
    {
        if (window)
            window->close_without_exit();
        window.reset();
        sim.stop();
        broker.stop();
    }
};

QString mac_at(int position) // the simulator's MAC of a 1-based position
{
    // Splits the position into two hexadecimal bytes: 56 gives a4:c1:38:00:00:38, and 256 gives an
    // ending of 01:00.
    return QStringLiteral("a4:c1:38:00:%1:%2").arg(position / 256, 2, 16, QLatin1Char('0')).arg(position % 256, 2, 16, QLatin1Char('0'));
}

// Readings of `devices` sensors at `rate` Hz for `duration_s`, published by
// this process (the --publish child). Spread: each device at its own phase of
// the period with a few milliseconds of jitter, as gateways on their own
// clocks; else all devices in the same instant.
int run_publisher(const QStringList &args)
{
    if (args.size() < 6)
        return 2;
    const QString host = args.at(0);
    const auto port = static_cast<quint16>(args.at(1).toUInt());
    const int devices = args.at(2).toInt();
    const double rate = args.at(3).toDouble();
    const bool spread = args.at(4) == QLatin1String("spread");
    const double duration = args.at(5).toDouble();
    RawMqttClient client(QStringLiteral("bench-feed-%1").arg(QCoreApplication::applicationPid()));
    if (!client.connect_to(host, port))
        return 3;
    QRandomGenerator rng(7);
    const double period = 1.0 / rate;
    struct Sensor
    {
        QString topic;
        double phase = 0;
        double temp = 36.6;
        double rr = 40;
        double wave_phase = 0;
    };
    std::vector<Sensor> sensors;
    for (int i = 1; i <= devices; ++i) {
        Sensor s;
        s.topic = MQTTClient::data_topic(mac_at(i));
        s.phase = spread ? rng.bounded(period) : 0.0;
        s.wave_phase = rng.bounded(6.28);
        sensors.push_back(s);
    }
    struct Due
    {
        double at;
        std::size_t sensor;
    };
    std::vector<Due> queue;
    for (std::size_t i = 0; i < sensors.size(); ++i)
        for (double t = sensors[i].phase; t < duration; t += period)
            queue.push_back({t, i});
    std::sort(queue.begin(), queue.end(), [](const Due &a, const Due &b) { return a.at < b.at; });
    const Clock::time_point start = Clock::now();
    for (const Due &due : queue) {
        double at = due.at;
        if (spread)
            at += rng.bounded(0.01); // the gateway's own jitter
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
        Sensor &s = sensors[due.sensor];
        s.temp = std::clamp(s.temp + (rng.bounded(1.0) - 0.5) * 0.16, 36.3, 37.2);
        s.rr = std::clamp(s.rr + (rng.bounded(1.0) - 0.5) * 3.0, 30.0, 50.0);
        s.wave_phase += 0.9;
        const double wave = std::clamp(0.65 + 0.3 * std::sin(s.wave_phase) + rng.bounded(0.05), 0.3, 1.2);
        const QByteArray payload = QStringLiteral(R"({"pos": "POS_FLAT", "temp": %1, "rr": %2, "wave": %3, "sleep": "sleep"})")
                                       .arg(std::round(s.temp * 10) / 10, 0, 'f', 1)
                                       .arg(std::lround(s.rr))
                                       .arg(std::round(wave * 100) / 100, 0, 'f', 2)
                                       .toUtf8();
        client.publish(s.topic, payload, 0);
    }
    client.disconnect();
    return 0;
}

struct LoadFigures
{
    bool ok = false;
    double cpu_share = 0; // of one core
    double us_per_reading = 0;
    double lag_p99_ms = 0;
};

LoadFigures run_load(const char *label, int devices, double rate, int duration_s, bool spread)
{
    LoadFigures figures;
    // Two more devices that publish nothing themselves: the bench completes
    // alarm conditions on them and times the handling. The simulator's own
    // readings are rare; the child process publishes the load.
    const QStringList probes = {mac_at(devices + 1), mac_at(devices + 2)};
    Rig rig;
    if (!rig.start(devices + 2, 0.01,
                   {QStringLiteral("%1=link_lost").arg(devices + 1), QStringLiteral("%1=link_lost").arg(devices + 2)}))
        return figures;
    MainWindow &window = *rig.window;
    RawMqttClient publisher(QStringLiteral("bench-alarm-publisher"));
    if (!publisher.connect_to(rig.broker.host(), rig.broker.port())) {
        std::fprintf(stderr, "publisher did not connect\n");
        return figures;
    }
    // A warm-up second of the same feed, then the measured one.
    const auto start_feed = [&](QProcess &feed, double seconds) {
        feed.setProgram(QCoreApplication::applicationFilePath());
        feed.setArguments({QStringLiteral("--publish"), rig.broker.host(), QString::number(rig.broker.port()),
                           QString::number(devices), QString::number(rate),
                           spread ? QStringLiteral("spread") : QStringLiteral("sync"), QString::number(seconds)});
        feed.setProcessChannelMode(QProcess::ForwardedChannels);
        feed.start();
        return feed.waitForStarted(5000);
    };
    {
        QProcess warm;
        if (!start_feed(warm, 3)) {
            std::fprintf(stderr, "feed did not start\n");
            return figures;
        }
        run_loop_until([&] { return warm.state() == QProcess::NotRunning; }, 10000);
    }

    std::vector<double> latencies_ms;
    Clock::time_point pending{};
    bool waiting = false;
    for (const QString &mac : probes) {
        DeviceData *record = window.device_hub()->record(mac);
        if (!record) {
            std::fprintf(stderr, "probe device %s missing\n", qPrintable(mac));
            return figures;
        }
        // Connected after the window's own slot, so it runs once that returned.
        QObject::connect(record, &DeviceData::alarm_triggered, &window, [&](const QString &, const QString &type) {
            if (waiting && type == QLatin1String("high_temp")) {
                latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pending).count());
                waiting = false;
            }
        });
    }
    int sample = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &window, [&] {
        if (waiting)
            return; // the previous one has not come back yet
        const QString topic = MQTTClient::data_topic(probes.at(sample++ % probes.size()));
        publisher.publish(topic, R"({"temp": 36.5})", 0); // clears and restarts the streak
        publisher.publish(topic, R"({"temp": 38.6})", 0);
        publisher.publish(topic, R"({"temp": 38.6})", 0);
        pending = Clock::now();
        waiting = true;
        publisher.publish(topic, R"({"temp": 38.6})", 0); // completes the condition
    });

    std::vector<double> lags_ms;
    lags_ms.reserve(static_cast<std::size_t>(duration_s) * 110);
    Clock::time_point last_probe = Clock::now();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, &window, [&] {
        const Clock::time_point now = Clock::now();
        lags_ms.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - last_probe).count() - 10.0));
        last_probe = now;
    });

    const qint64 rows_before = rig.stored_rows();
    QProcess feed;
    if (!start_feed(feed, duration_s)) {
        std::fprintf(stderr, "feed did not start\n");
        return figures;
    }
    rig.received = 0;
    rig.expected_rows = 0;
    const double cpu_before = process_cpu_seconds();
    const Clock::time_point wall_before = Clock::now();
    last_probe = wall_before;
    probe.start(10);
    sampler.start(1000);
    run_loop_until([] { return false; }, duration_s * 1000);
    probe.stop();
    sampler.stop();
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    run_loop_until([&] { return feed.state() == QProcess::NotRunning; }, 5000);
    run_loop_until([] { return false; }, 500); // the last messages in flight
    const qint64 stored = rig.stored_rows() - rows_before;
    const qint64 dropped = static_cast<qint64>(rig.expected_rows) - stored;

    figures.ok = rig.received > 0;
    figures.cpu_share = cpu / wall;
    figures.us_per_reading = rig.received > 0 ? 1e6 * cpu / static_cast<double>(rig.received) : 0.0;
    figures.lag_p99_ms = percentile(lags_ms, 0.99);
    std::printf("%s %s: %d devices at %.0f Hz for %.0f s\n", label, spread ? "spread" : "sync", devices, rate, wall);
    std::printf("  data messages handled:   %llu (%.0f/s)\n", static_cast<unsigned long long>(rig.received),
                static_cast<double>(rig.received) / wall);
    std::printf("  process CPU:             %.2f %% of one core, %.0f us per reading\n", 100.0 * figures.cpu_share,
                figures.us_per_reading);
    std::printf("  event-loop lag (10 ms):  p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu probes)\n",
                percentile(lags_ms, 0.5), figures.lag_p99_ms,
                lags_ms.empty() ? 0.0 : *std::max_element(lags_ms.begin(), lags_ms.end()), lags_ms.size());
    std::printf("  history rows:            %lld expected, %lld stored, %lld dropped\n",
                static_cast<long long>(rig.expected_rows), static_cast<long long>(stored),
                static_cast<long long>(dropped));
    std::printf("  alarm latency:           p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu alarms)\n",
                percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.99),
                latencies_ms.empty() ? 0.0 : *std::max_element(latencies_ms.begin(), latencies_ms.end()),
                latencies_ms.size());
    std::fflush(stdout);
    return figures;
}

// Both feeds of one load, the spread one against the sync one.
void run_load_pair(const char *label, int devices, double rate, int duration_s, const QString &feed)
{
    if (!feed.isEmpty()) { // one case alone (profiling)
        run_load(label, devices, rate, duration_s, feed == QLatin1String("spread"));
        return;
    }
    const LoadFigures sync = run_load(label, devices, rate, duration_s, false);
    const LoadFigures spread = run_load(label, devices, rate, duration_s, true);
    if (!sync.ok || !spread.ok)
        return;
    std::printf("%s spread / sync:          CPU %.2fx, per reading %.2fx, lag p99 %.2f ms vs %.2f ms\n", label,
                sync.cpu_share > 0 ? spread.cpu_share / sync.cpu_share : 0.0,
                sync.us_per_reading > 0 ? spread.us_per_reading / sync.us_per_reading : 0.0, spread.lag_p99_ms,
                sync.lag_p99_ms);
    std::fflush(stdout);
}

struct Settled
{
    long resident_kib = -1;
    double idle_cpu_share = 0; // process CPU over idle seconds (no reading arrives)
};

// Resident size of the signed-in window, settled, with that many cards, and
// what the idle ward costs (its timers) over a few seconds.
Settled settled_window(int devices)
{
    Settled out;
    Rig rig;
    // No reading (one in 100 s) and no status message during the idle window.
    if (!rig.start(std::max(devices, 1), 0.01, {}, 600))
        return out;
    if (devices == 0) {
        // The same window with its one device removed: no card left.
        const QStringList keys = rig.window->device_hub()->keys();
        for (const QString &key : keys)
            rig.window->device_hub()->remove_device(key);
    }
    run_loop_until([] { return false; }, 2000);
    out.resident_kib = resident_kib();
    const double cpu_before = process_cpu_seconds();
    const Clock::time_point wall_before = Clock::now();
    run_loop_until([] { return false; }, 5000);
    out.idle_cpu_share = (process_cpu_seconds() - cpu_before)
                         / std::chrono::duration<double>(Clock::now() - wall_before).count();
    return out;
}

void run_cards()
{
    const Settled base = settled_window(0);
    for (int devices : {54, 200}) {
        const Settled with = settled_window(devices);
        std::printf("cards: %3d cards: resident %ld KiB (%.1f MB); no card: %ld KiB; %.0f KiB a card\n", devices,
                    with.resident_kib, static_cast<double>(with.resident_kib) / 1024.0, base.resident_kib,
                    devices > 0 && base.resident_kib > 0
                        ? static_cast<double>(with.resident_kib - base.resident_kib) / devices
                        : 0.0);
        std::printf("       idle ward (a reading a device per 100 s), 5 s: %.2f %% of one core; no card: %.2f %%\n",
                    100.0 * with.idle_cpu_share, 100.0 * base.idle_cpu_share);
    }
    std::fflush(stdout);
}

void run_memory(double hour_scale)
{
    constexpr int DEVICES = 54;
    Rig rig;
    // At 0.01 Hz the 54 devices send about one message every two seconds between them, so nearly
    // all the traffic comes from the bursts.
    if (!rig.start(DEVICES, 0.01, {}))
        return;
    // The target is a total since the rig started, not an amount to add: after the first minute's
    // 3240 messages, a target of 194400 sends only the remaining 191160.
    const auto burst_until = [&](quint64 target) {
        while (rig.received < target) {
            // Sends at most 5400 at a time and waits for their arrival, so the backlog stays
            // bounded; the full hour takes about 36 such chunks.
            const quint64 chunk = std::min<quint64>(target - rig.received, 5400);
            const quint64 goal = rig.received + chunk;
            if (rig.sim.request("POST", QStringLiteral("/_sim/burst"), Json{{"count", chunk}, {"qos", 1}}).status != 200) {
                // A refused burst is tried again after 200 ms, with the loop running so that the
                // window keeps working meanwhile.
                run_loop_until([] { return false; }, 200);
                continue;
            }
            // Wait for the dashboard to take the chunk (the slow rate adds a few more).
            if (!run_loop_until([&] { return rig.received >= goal; }, 120000)) {
                std::fprintf(stderr, "burst not delivered (%llu of %llu)\n",
                             static_cast<unsigned long long>(rig.received), static_cast<unsigned long long>(goal));
                return false;
            }
        }
        return true;
    };
    const QElapsedTimer started = [] { QElapsedTimer t; t.start(); return t; }();
    const quint64 minute = DEVICES * 60;
    // 194400 messages at scale 1 and 97200 at 0.5. At a sixtieth or less the minute already covers
    // it, and the second burst sends nothing.
    const auto hour = static_cast<quint64>(DEVICES * 3600 * hour_scale);
    if (!burst_until(minute))
        return;
    // Queued writes and pending window events would count as resident memory, so both get a chance
    // to drain before the reading. The second measurement does the same, which keeps the two
    // comparable.
    rig.window->data_manager()->flush_pending_writes(30000);
    run_loop_until([] { return false; }, 1000);
    const long after_minute = resident_kib();
    if (!burst_until(hour))
        return;
    rig.window->data_manager()->flush_pending_writes(30000);
    run_loop_until([] { return false; }, 1000);
    const long after_hour = resident_kib();
    const qint64 stored = rig.stored_rows();
    std::printf("memory: %d devices, %.2f hour(s) of 1 Hz readings (%llu messages) in %.0f s\n", DEVICES, hour_scale,
                static_cast<unsigned long long>(rig.received), static_cast<double>(started.elapsed()) / 1000.0);
    std::printf("  resident after 1 minute: %ld KiB\n", after_minute);
    // The check on after_minute covers both a failed reading of -1 and a division by zero. Going
    // from 200000 to 210000 KiB prints +5.0 %.
    std::printf("  resident after the hour: %ld KiB (%+.1f %%)\n", after_hour,
                after_minute > 0 ? 100.0 * static_cast<double>(after_hour - after_minute) / static_cast<double>(after_minute) : 0.0);
    std::printf("  history rows:            %lld expected, %lld stored\n",
                static_cast<long long>(rig.expected_rows), static_cast<long long>(stored));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--publish") == 0) {
        QCoreApplication app(argc, argv);
        return run_publisher(app.arguments().mid(2));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    if (qEnvironmentVariableIsEmpty("DASHBOARD_RESOURCE_ROOT"))
        qputenv("DASHBOARD_RESOURCE_ROOT", DASHBOARD_SOURCE_DIR);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    jsonutil::register_metatype();
    // Per-message records are not what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("mqtt.info=false\ndata.info=false\napi.info=false"));

    const QStringList args = app.arguments();
    const auto option = [&](const char *name, const QString &fallback) {
        const qsizetype at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
    };
    const int duration = option("--duration", QStringLiteral("60")).toInt();
    const double hour_scale = option("--hour-scale", QStringLiteral("1")).toDouble();
    const QString only = option("--only", QString());
    const QString feed = option("--feed", QString()); // sync or spread: that case only

    if (only.isEmpty() || only == QLatin1String("load54"))
        run_load_pair("load54", 54, 1, duration, feed);
    if (only.isEmpty() || only == QLatin1String("load200"))
        run_load_pair("load200", 200, 2, duration, feed);
    if (only.isEmpty() || only == QLatin1String("cards"))
        run_cards();
    if (only.isEmpty() || only == QLatin1String("memory"))
        run_memory(hour_scale);
    return 0;
}

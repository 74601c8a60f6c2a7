// How late a breathing pause alarm is raised after its deadline when the
// pausing device sends nothing more, while the rest of the ward keeps sending
// at 1 Hz with jitter. Real time, real timers, one event loop.
//   new:      the hub, its one deadline timer
//   baseline: bare records whose pause rule is re-run by a 1 s tick per card,
//             as before the ward timer (no hub, so its timer plays no part)
// Same seeds, same schedule of readings in both. Prints figures, asserts nothing.
#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "models/device_enums.h"
#include "utils/clock.h"
#include "utils/json.h"

#include "support/device_records.h"
#include "support/event_loop.h"
#include "support/temp_env.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int DEVICES = 54;
constexpr int PAUSERS = 12;
constexpr int PAUSES_EACH = 4;               // 48 pauses per design
constexpr double PAUSE_THRESHOLD_S = 5.0;    // deadline 1 s after the first flat wave
constexpr int SCENARIO_CAP_MS = 40000;       // bounds each design's run
constexpr double GIVE_UP_AFTER_S = 3.0;      // a pause not raised by then counts as missed
constexpr double TARGET_P99_MS = 50.0;

struct Result {
    std::vector<double> delays_ms;
    int missed = 0;
    int unexpected = 0;   // a pause alarm with no pause being timed by the bench
    int readings = 0;
    int readings_while_pending = 0; // fed while some pause waited for its deadline
    double max_start_lag_us = 0.0;  // the record's own start after the bench's
    double seconds = 0.0;
};

// One ward under test: feeds a reading, returns a device's record.
struct Ward {
    std::function<void(int, const Json &)> feed;
    std::function<DeviceData *(int)> record;
};

struct Device {
    std::unique_ptr<QTimer> next; // the next reading
    bool pauser = false;
    int pauses_done = 0;
    int breaths_left = 0;          // breathing readings before the next pause
    bool pending = false;          // flat, silent, waiting for the alarm
    double flat_at = 0.0;
    double deadline = 0.0;
};

Result run_scenario(const Ward &ward)
{
    // The bench's connections end with the run.
    QObject scope;
    QObject *context = &scope;
    Result result;
    std::mt19937 rng(20240611);
    const auto uniform_ms = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::uniform_real_distribution<double> breathing_wave(0.3, 0.9);
    const double after = std::max(0.0, std::ceil(PAUSE_THRESHOLD_S) - 4.0);
    const QString weak = value_of(AlarmType::BREATHING_WEAK);

    std::vector<Device> devices(DEVICES);
    int pending_count = 0;
    for (int p = 0; p < PAUSERS; ++p)
        devices[static_cast<std::size_t>(p * DEVICES / PAUSERS + 2)].pauser = true;

    const auto pausing_done = [&] {
        for (const Device &d : devices)
            if (d.pauser && (d.pauses_done < PAUSES_EACH || d.pending))
                return false;
        return true;
    };

    const auto send = [&](int i) {
        Device &d = devices[static_cast<std::size_t>(i)];
        const bool go_flat = d.pauser && d.pauses_done < PAUSES_EACH && d.breaths_left <= 0;
        Json reading = {{"temp", 36.5}, {"rr", 30}, {"wave", go_flat ? 0.0 : breathing_wave(rng)}};
        ++result.readings;
        if (pending_count > 0)
            ++result.readings_while_pending;
        if (!go_flat) {
            ward.feed(i, reading);
            --d.breaths_left;
            d.next->start(uniform_ms(800, 1200));
            return;
        }
        d.flat_at = clock_source::steady();
        ward.feed(i, reading);
        if (const DeviceData *r = ward.record(i); r && r->rule_state().breathing_pause_start_time)
            result.max_start_lag_us =
                std::max(result.max_start_lag_us, (*r->rule_state().breathing_pause_start_time - d.flat_at) * 1e6);
        d.deadline = d.flat_at + after;
        d.pending = true;
        ++pending_count;
        // Silent from here: only a timer can raise the alarm.
    };

    const auto resume = [&](Device &d) {
        d.pending = false;
        --pending_count;
        ++d.pauses_done;
        d.breaths_left = uniform_ms(2, 4);
        d.next->start(uniform_ms(300, 900));
    };

    for (int i = 0; i < DEVICES; ++i) {
        Device &d = devices[static_cast<std::size_t>(i)];
        d.breaths_left = uniform_ms(1, 4);
        d.next = std::make_unique<QTimer>();
        d.next->setSingleShot(true);
        d.next->setTimerType(Qt::PreciseTimer);
        QObject::connect(d.next.get(), &QTimer::timeout, context, [&send, i] { send(i); });
        QObject::connect(ward.record(i), &DeviceData::alarm_triggered, context,
                         [&, i](const QString &, const QString &type, const QString &) {
                             if (type != weak)
                                 return;
                             Device &dev = devices[static_cast<std::size_t>(i)];
                             if (!dev.pending) {
                                 ++result.unexpected;
                                 return;
                             }
                             // The raise's own steady time, taken just before the signal.
                             const double raised = ward.record(i)->alarm_condition(AlarmType::BREATHING_WEAK).since_steady;
                             result.delays_ms.push_back((raised - dev.deadline) * 1000.0);
                             resume(dev);
                         });
        d.next->start(uniform_ms(0, 1000));
    }

    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, context, [&] {
        const double now = clock_source::steady();
        for (Device &d : devices) {
            if (d.pending && now > d.deadline + GIVE_UP_AFTER_S) {
                ++result.missed;
                resume(d);
            }
        }
    });
    watchdog.start(100);

    const double begin = clock_source::steady();
    run_loop_until(pausing_done, SCENARIO_CAP_MS);
    result.seconds = clock_source::steady() - begin;
    for (Device &d : devices)
        d.next->stop();
    return result;
}

double percentile(std::vector<double> sorted, double q)
{
    if (sorted.empty())
        return NAN;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void report(const char *name, const Result &r)
{
    const double lo = r.delays_ms.empty() ? NAN : *std::min_element(r.delays_ms.begin(), r.delays_ms.end());
    const double hi = r.delays_ms.empty() ? NAN : *std::max_element(r.delays_ms.begin(), r.delays_ms.end());
    std::printf("%s\n", name);
    std::printf("  pauses raised               : %6zu  (missed %d, unexpected %d) in %.1f s\n", r.delays_ms.size(),
                r.missed, r.unexpected, r.seconds);
    std::printf("  readings fed                : %6d  (%d while a pause waited for its deadline)\n", r.readings,
                r.readings_while_pending);
    std::printf("  late by min / median / p99 / max: %.2f / %.2f / %.2f / %.2f ms\n", lo, median(r.delays_ms),
                percentile(r.delays_ms, 0.99), hi);
    std::printf("  record's start after bench's: %.1f us at most\n", r.max_start_lag_us);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    QLoggingCategory::setFilterRules(QStringLiteral("alarm.info=false\ndata.info=false"));
    const Json pause_settings = {{"breathing_pause_seconds", PAUSE_THRESHOLD_S}};

    Result fresh;
    {
        TempEnv env;
        Settings settings(env.config_dir());
        DeviceHub hub(settings, nullptr);
        for (int i = 0; i < DEVICES; ++i)
            hub.add_device(device_info(mac_of(i), "1"))->update_alarm_settings(pause_settings);
        const Ward ward{[&hub](int i, const Json &m) { hub.on_device_data_received(mac_of(i), m); },
                        [&hub](int i) { return hub.record(mac_of(i)); }};
        fresh = run_scenario(ward);
    }

    Result old;
    {
        std::vector<std::unique_ptr<DeviceData>> records;
        std::vector<std::unique_ptr<QTimer>> ticks;
        for (int i = 0; i < DEVICES; ++i) {
            records.push_back(std::make_unique<DeviceData>(mac_of(i), device_info(mac_of(i), "1")));
            records.back()->update_alarm_settings(pause_settings);
            // Each card's own once-a-second tick, started with the card.
            ticks.push_back(std::make_unique<QTimer>());
            ticks.back()->setTimerType(Qt::PreciseTimer);
            DeviceData *record = records.back().get();
            QObject::connect(ticks.back().get(), &QTimer::timeout, &app,
                             [record] { record->check_breathing_pause_alarm_with_timing(clock_source::steady()); });
            ticks.back()->start(1000);
        }
        const Ward ward{[&records](int i, const Json &m) { records[static_cast<std::size_t>(i)]->process_data_message(m); },
                        [&records](int i) { return records[static_cast<std::size_t>(i)].get(); }};
        old = run_scenario(ward);
    }

    std::printf("Breathing pause deadline: %d devices, %d pausing %d times each, threshold %.0f s (deadline %.0f s "
                "after the first flat wave), the rest at 1 Hz +-200 ms\n",
                DEVICES, PAUSERS, PAUSES_EACH, PAUSE_THRESHOLD_S, std::ceil(PAUSE_THRESHOLD_S) - 4.0);
    report("new: the hub's deadline timer", fresh);
    report("baseline: a 1000 ms tick per card, no hub", old);
    const double p99_new = percentile(fresh.delays_ms, 0.99);
    const double p99_old = percentile(old.delays_ms, 0.99);
    std::printf("ratio p99 new / baseline       : %.4f\n", p99_new / p99_old);
    std::printf("p99 new <= %.0f ms              : %s (%.2f ms)\n", TARGET_P99_MS,
                p99_new <= TARGET_P99_MS ? "yes" : "no", p99_new);
    return 0;
}

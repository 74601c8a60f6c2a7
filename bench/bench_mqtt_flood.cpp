// A flood of 20,000 data messages a second for 10 s into the whole ward
// (broker client, hub, records, history): resident size before, at its peak
// and after, the longest hold of the event loop, and how many messages were
// thinned out. The baseline is the resident size before the flood, in the
// same run. Prints figures, asserts nothing.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"

#include "support/device_records.h"
#include "support/event_loop.h"
#include "support/mosquitto_fixture.h"
#include "support/temp_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Messages go round the devices in turn, so each one gets 20,000 / 50 = 400 a second.
constexpr int DEVICES = 50;
// 20 per millisecond is 20,000 a second, up to 200,000 messages over the 10 seconds.
constexpr int RATE_PER_MS = 20;
constexpr int SECONDS = 10;

// Takes the number out of the VmRSS line of /proc, which the kernel gives in kB. Returns -1 where
// that file or line does not exist, as on systems other than Linux.
qint64 resident_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    // Log output during the flood would add its own time and memory to the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("mqtt.info=false\nmqtt.warning=false\ndata.info=false"));

    MosquittoFixture broker;
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", qPrintable(broker.last_error()));
        return 1;
    }
    TempEnv env;
    Settings settings(env.config_dir());
    DataManager store(env.path(QStringLiteral("dashboard.db")), 3);
    DeviceHub hub(settings, &store);
    MQTTClient client(60000, 30000);
    // Connected before the counter further down. Slots run in the order of connection, so by the
    // time received goes up, the hub has had that message.
    QObject::connect(&client, &MQTTClient::device_data_received, &hub, &DeviceHub::on_device_data_received);
    Json config = Json::object();
    config["host"] = jsonutil::ss(broker.host());
    config["port"] = broker.port();
    config["username"] = "";
    client.configure(config);
    bool up = false;
    QObject::connect(&client, &MQTTClient::connected, &app, [&] { up = true; });
    client.connect_to_broker();
    if (!run_loop_until([&] { return up; }, 5000)) {
        std::fprintf(stderr, "client did not connect\n");
        return 1;
    }
    QStringList topics;
    for (int i = 0; i < DEVICES; ++i) {
        // The hub knows the device before its topic is subscribed, so no reading can arrive for a
        // device not yet added.
        hub.add_device(device_info(mac_of(i), "1"));
        client.subscribe_device(mac_of(i));
        topics << MQTTClient::data_topic(mac_of(i));
    }
    int received = 0;
    QObject::connect(&client, &MQTTClient::device_data_received, &app, [&] { ++received; });
    RawMqttClient publisher(QStringLiteral("bench-flood"));
    if (!publisher.connect_to(broker.host(), broker.port())) {
        std::fprintf(stderr, "publisher did not connect\n");
        return 1;
    }
    run_loop_until([] { return false; }, 300); // subscriptions acknowledged
    // One reading per device before the first measurement, so what is allocated on a device's
    // first message counts as before and not as growth.
    for (const QString &topic : topics)
        publisher.publish(topic, R"({"temp": 36.5, "rr": 32, "wave": 0.5})", 0);
    run_loop_until([&] { return received >= DEVICES; }, 10000);
    // Writes still waiting in memory would raise the starting figure and hide part of the growth.
    store.flush_pending_writes(10000);
    const qint64 before = resident_kib();

    qint64 peak = before;
    qint64 longest_gap = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 last_tick = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    // The gap is the whole time between two ticks, so an undisturbed loop already shows about 50
    // ms. The peak is sampled here too, and a rise that comes and goes between two ticks is not
    // seen.
    QObject::connect(&probe, &QTimer::timeout, &app, [&] {
        const qint64 now = clock.elapsed();
        longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
        peak = std::max(peak, resident_kib());
    });
    probe.start(50);

    using steady = std::chrono::steady_clock;
    // Written by the flood thread and read on the main thread, hence atomic.
    std::atomic<bool> done{false};
    std::atomic<quint64> sent{0};
    // Publishes from its own thread, so the cost of sending does not hold the event loop being
    // measured. The publisher belongs to this thread until the join; only then does main use it
    // again.
    std::thread flood([&] {
        const QByteArray calm(R"({"temp": 36.6, "rr": 33, "wave": 0.5})");
        const auto begin = steady::now();
        quint64 n = 0;
        for (;;) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - begin);
            if (elapsed.count() >= SECONDS * 1000)
                break;
            // The total owed by now, not a fixed batch: 20 at 0 ms, 120 at 5 ms. A thread that
            // wakes 3 ms late sends the missing messages at once, so the average rate holds.
            const quint64 due = static_cast<quint64>(elapsed.count() + 1) * RATE_PER_MS;
            for (; n < due; ++n)
                publisher.publish(topics[static_cast<qsizetype>(n % DEVICES)], calm, 0);
            // Wakes at the next whole millisecond since begin. If publishing took longer than
            // that, it returns at once and the loop catches up.
            std::this_thread::sleep_until(begin + elapsed + std::chrono::milliseconds(1));
        }
        // Stored before done, so whoever sees done set also sees the final count.
        sent.store(n);
        done.store(true);
    });
    // The event loop must keep running here, or the client could not hand over any messages during
    // the flood. The limit is 30 s, 20 more than the flood lasts.
    run_loop_until([&] { return done.load(); }, (SECONDS + 20) * 1000);
    flood.join();
    // The tail: one last reading through the whole chain.
    const int at_end = received;
    publisher.publish(topics.first(), R"({"temp": 36.4})", 1);
    run_loop_until([&] { return received > at_end; }, 20000);
    run_loop_until([] { return false; }, 500);
    // Empties the write queue before the last measurement, so that figure shows what stays
    // resident and not what is still waiting.
    store.flush_pending_writes(20000);
    // Stopped only now, so the peak and the longest gap also cover the time spent working off the
    // backlog.
    probe.stop();
    const qint64 after = resident_kib();

    std::printf("MQTT flood, %d msg/s over %d devices for %d s into the whole ward, one broker on loopback\n",
                RATE_PER_MS * 1000, DEVICES, SECONDS);
    std::printf("  sent                         : %10llu messages\n", static_cast<unsigned long long>(sent.load()));
    // Includes the 50 readings sent before the flood and the one after it, so handled and thinned
    // out together can come to slightly more than sent.
    std::printf("  handled by the ward          : %10d messages\n", received);
    std::printf("  thinned out (newest kept)    : %10llu messages\n",
                static_cast<unsigned long long>(client.dropped_count()));
    std::printf("  resident before / peak / after: %lld / %lld / %lld KiB\n", static_cast<long long>(before),
                static_cast<long long>(peak), static_cast<long long>(after));
    // 20480 KiB is 20 MiB.
    std::printf("  after - before               : %10lld KiB (target < 20480), ratio after/before %.2f\n",
                static_cast<long long>(after - before), static_cast<double>(after) / static_cast<double>(before));
    std::printf("  longest event-loop gap       : %10lld ms (target < 200)\n", static_cast<long long>(longest_gap));
    store.stop();
    client.disconnect_from_broker();
    return 0;
}

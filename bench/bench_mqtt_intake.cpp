// MQTT intake: how many data messages per second reach device_data_received
// on the GUI thread, against a bare libmosquitto subscriber on the same stream
// in the same run. Prints figures, asserts nothing.
#include "core/mqtt_client.h"

// The benchmarks do not link the test support library; the broker fixture
// is compiled into this executable instead.
#include "support/event_loop.h"
#include "support/mosquitto_fixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include <mosquitto.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Both subscribers are measured against this total, and the bare one takes its end time at exactly
// this count.
constexpr int MESSAGES = 100000;
// Messages go round the devices in turn, 1,000 for each.
constexpr int DEVICES = 100;

// Spreads the index over the last three bytes: 99 gives a4:c1:38:00:00:63, 300 gives
// a4:c1:38:00:01:2c. Distinct up to 24 bits.
QString mac_of(int i)
{
    return QStringLiteral("a4:c1:38:%1:%2:%3")
        .arg((i >> 16) & 0xff, 2, 16, QLatin1Char('0'))
        .arg((i >> 8) & 0xff, 2, 16, QLatin1Char('0'))
        .arg(i & 0xff, 2, 16, QLatin1Char('0'));
}

// The bare subscriber: counts on the library's network thread, nothing more.
struct Bare
{
    // Atomic because the library's network thread counts while the main thread polls the value.
    std::atomic<int> count{0};
    Clock::time_point first;
    Clock::time_point last;
};

// A C callback, so its state comes in through target, the pointer given to mosquitto_new.
// fetch_add returns the old value, hence the + 1. Comparing for equality means that a message
// delivered twice under QoS 1 cannot move the end time once it is set.
void bare_message(mosquitto *, void *target, const mosquitto_message *)
{
    auto *bare = static_cast<Bare *>(target);
    const int n = bare->count.fetch_add(1) + 1;
    if (n == 1)
        bare->first = Clock::now();
    if (n == MESSAGES)
        bare->last = Clock::now();
}

// CPU time of the calling thread alone, without sleep or the work of other threads. Both readings
// must therefore be taken on the GUI thread.
double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    // Publishing QoS (1 by default; "--qos 0" as the simulator's devices send).
    const int qos = app.arguments().contains(QStringLiteral("--qos")) ? app.arguments().value(app.arguments().indexOf(QStringLiteral("--qos")) + 1).toInt() : 1;
    // The client's records of every state change are not what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("mqtt.info=false\nmqtt.warning=false"));

    // 0 lifts mosquitto's limit on queued messages. With a limit, the broker could discard part of
    // the burst, and the wait for the full count would run into its timeout.
    MosquittoFixture broker({}, {QStringLiteral("max_queued_messages 0")});
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", qPrintable(broker.last_error()));
        return 1;
    }

    MQTTClient client;
    Json config = Json::object();
    config["host"] = jsonutil::ss(broker.host());
    config["port"] = broker.port();
    config["username"] = "";
    client.configure(config);
    int received = 0;
    Clock::time_point client_first;
    Clock::time_point client_last;
    // Runs on the GUI thread with app as context, so plain variables will do. The end time is
    // overwritten by each message, because thinning leaves open which one will be the last.
    QObject::connect(&client, &MQTTClient::device_data_received, &app, [&](const QString &, const Json &data) {
        if (!data.is_object())
            return;
        if (++received == 1)
            client_first = Clock::now();
        client_last = Clock::now();
    });
    bool up = false;
    QObject::connect(&client, &MQTTClient::connected, &app, [&] { up = true; });
    client.connect_to_broker();
    if (!run_loop_until([&] { return up; }, 5000)) {
        std::fprintf(stderr, "client did not connect\n");
        return 1;
    }
    for (int i = 0; i < DEVICES; ++i)
        client.subscribe_device(mac_of(i));

    // The library keeps this address and writes to it from its own thread, so it has to outlive
    // the loop stopped at the end.
    Bare bare;
    mosquitto_lib_init();
    mosquitto *bare_client = mosquitto_new("bench-bare", true, &bare);
    // Set before connecting, so no message can arrive without a handler.
    mosquitto_message_callback_set(bare_client, &bare_message);
    if (mosquitto_connect(bare_client, broker.host().toUtf8().constData(), broker.port(), 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bare subscriber did not connect\n");
        return 1;
    }
    // Starts the network thread, which sends the subscriptions below and later runs bare_message.
    mosquitto_loop_start(bare_client);
    // The same topics as the client, at QoS 1. A message is delivered at the lower of the
    // publishing and subscribing QoS, so with --qos 0 this stream runs at 0.
    for (int i = 0; i < DEVICES; ++i)
        mosquitto_subscribe(bare_client, nullptr, MQTTClient::data_topic(mac_of(i)).toUtf8().constData(), 1);

    RawMqttClient publisher(QStringLiteral("bench-publisher"));
    if (!publisher.connect_to(broker.host(), broker.port())) {
        std::fprintf(stderr, "publisher did not connect\n");
        return 1;
    }
    // A fixed wait: a message published before the broker knows a subscription would never reach
    // that subscriber, and the count would stay short.
    run_loop_until([] { return false; }, 300); // subscriptions acknowledged

    // Built ahead, so the feed thread does not work out an address for each message.
    std::vector<QByteArray> topics;
    for (int i = 0; i < DEVICES; ++i)
        topics.push_back(MQTTClient::data_topic(mac_of(i)).toUtf8());
    const Clock::time_point start = Clock::now();
    const double gui_cpu_start = thread_cpu_seconds();
    // Publishes as fast as it can from a thread of its own, which leaves the GUI thread to receive
    // and keeps the sending out of its CPU time.
    std::thread feed([&] {
        for (int n = 0; n < MESSAGES; ++n) {
            // The payload differs from message to message: n = 1234 gives temp 36.4 and seq 1234,
            // sent to the device at index 34.
            const QByteArray payload = QByteArrayLiteral("{\"type\": \"data\", \"posture\": 1, \"temp\": 36.")
                                       + QByteArray::number(n % 10)
                                       + QByteArrayLiteral(", \"wave\": 12.4, \"rr\": 31, \"sleep\": \"deep\", \"warning\": 0, \"seq\": ")
                                       + QByteArray::number(n) + '}';
            publisher.publish(QString::fromUtf8(topics[static_cast<size_t>(n % DEVICES)]), payload, qos);
        }
    });
    // A burst the GUI thread cannot keep up with is thinned to each device's newest readings.
    const bool complete = run_loop_until(
        [&] { return received + static_cast<int>(client.dropped_count()) >= MESSAGES && bare.count.load() >= MESSAGES; },
        180000);
    // Read as soon as the wait ends, so neither the join nor the printing is counted. It covers
    // everything the GUI thread did meanwhile, including the polling of the condition.
    const double gui_cpu = thread_cpu_seconds() - gui_cpu_start;
    feed.join();

    std::printf("MQTT intake, %d data messages over %d devices, published with QoS %d, one broker on loopback\n",
                MESSAGES, DEVICES, qos);
    // Without the full count the end time of the bare subscriber may never have been set, so no
    // rates are worked out.
    if (!complete) {
        std::printf("incomplete: client %d, bare %d messages\n", received, bare.count.load());
        return 1;
    }
    // Only messages that reached the signal count, over the time from the first to the last of
    // them: 60,000 in 2 s make 30,000 msg/s. What was thinned out lowers this rate and the ratio
    // below.
    const double client_rate = received / seconds(client_first, client_last);
    const double bare_rate = MESSAGES / seconds(bare.first, bare.last);
    std::printf("  bare libmosquitto subscriber : %10.0f msg/s (last message %.2f s after the first publish)\n",
                bare_rate, seconds(start, bare.last));
    std::printf("  device_data_received (GUI)   : %10.0f msg/s (last message %.2f s after the first publish)\n",
                client_rate, seconds(start, client_last));
    std::printf("  ratio client / bare          : %10.2f (target >= 0.70)\n", client_rate / bare_rate);
    std::printf("  thinned out of the burst     : %10llu messages (the newest of each device kept)\n",
                static_cast<unsigned long long>(client.dropped_count()));
    // Divided by all messages published, thinned ones included. With 2 s of CPU time that is 20 us
    // per message, or 50,000 msg/s.
    std::printf("  GUI thread CPU               : %10.2f us per message (%.0f msg/s if the GUI thread were the limit)\n",
                gui_cpu * 1e6 / MESSAGES, MESSAGES / gui_cpu);

    // The order matters: loop_stop without force waits for the network thread, which ends only
    // after a disconnect, and the client may be destroyed only once that thread is gone.
    mosquitto_disconnect(bare_client);
    mosquitto_loop_stop(bare_client, false);
    mosquitto_destroy(bare_client);
    client.disconnect_from_broker();
    return 0;
}

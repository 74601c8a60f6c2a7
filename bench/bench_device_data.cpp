// Throughput of the device record's data intake and its memory after a long
// run. Single thread; prints its figures.
#include "models/device_data.h"
#include "support/fake_clock.h"

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

std::size_t heap_in_use()
{
    // Hands free heap pages back first, then reads glibc's count of bytes in allocated blocks. The
    // figure is for the whole process, so callers subtract a reading taken earlier.
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// Full messages as a gateway sends them, with varying readings so that
// histories, posture and sleep changes and the rules all do their work.
std::vector<Json> full_messages()
{
    const char *postures[] = {"POS_FLAT", "POS_FLAT", "pos_left", "POS_FLAT", "POS_RIGHT", "POS_LIEDOWN"};
    const char *sleeps[] = {"sleep", "sleep", "wake", "sleep"};
    std::vector<Json> messages;
    // The cycles have different lengths, so the combinations vary from message to message.
    // Temperature runs from 36.0 to 37.6, and rr from 30 to 69, which passes the threshold of 60
    // set in make_record() in 9 of every 40 messages.
    for (int i = 0; i < 240; ++i) {
        messages.push_back(Json{
            {"pos", postures[i % 6]},
            {"temp", 36.0 + (i % 17) * 0.1},
            {"rr", 30 + i % 40},
            {"wave", (i % 11 == 0) ? 0.05 : 0.3 + (i % 7) * 0.1},
            {"sleep", sleeps[i % 4]},
        });
    }
    return messages;
}

// The slots keep a reference to signals_seen, so the counter must outlive the record. The context
// object ends the connections if it is destroyed first.
std::unique_ptr<DeviceData> make_record(QObject *context, long &signals_seen)
{
    auto device = std::make_unique<DeviceData>(QStringLiteral("AA:BB:CC:DD:EE:01"),
                                               Json{{"id", 1}, {"baby_name", "bench"}, {"room_number", "101"}});
    device->update_alarm_settings(Json{{"low_temp_alarm_enabled", true},
                                       {"prone_sleep_alarm", true},
                                       {"left_side_alarm", true},
                                       {"right_side_alarm", true},
                                       {"standing_alarm", true},
                                       {"walking_alarm", true},
                                       {"crawling_alarm", true},
                                       {"handstand_alarm", true},
                                       {"rapid_breathing_alarm_enabled", true},
                                       {"rapid_breathing_threshold", 60}});
    // With a listener on each of the three signals, the timing includes real deliveries and not
    // just emissions into nothing.
    QObject::connect(device.get(), &DeviceData::data_updated, context,
                     [&signals_seen](const QString &, const Json &) { ++signals_seen; });
    QObject::connect(device.get(), &DeviceData::status_updated, context,
                     [&signals_seen](const QString &, const QString &) { ++signals_seen; });
    QObject::connect(device.get(), &DeviceData::alarm_triggered, context,
                     [&signals_seen](const QString &, const QString &, const QString &) { ++signals_seen; });
    return device;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    FakeClock clock;
    QObject context;
    long signals_seen = 0;
    const std::vector<Json> messages = full_messages();

    // Throughput.
    {
        auto device = make_record(&context, signals_seen);
        // Untimed: fills the histories first, so the measured loop sees a record in long use
        // rather than an empty one.
        for (int i = 0; i < 200000; ++i) {
            device->process_data_message(messages[i % messages.size()]);
            // Fake time moves one second per message, so a device's steady 1 Hz stream is
            // simulated without waiting.
            clock.advance(1.0);
        }
        constexpr long N = 3000000;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < N; ++i) {
            device->process_data_message(messages[i % messages.size()]);
            clock.advance(1.0);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("process_data_message (pos, temp, rr, wave, sleep; rules on; signals connected)\n");
        std::printf("  messages: %ld in %.3f s\n", N, seconds);
        // The target leaves 3333 ns per message, or 10 s for all three million; advancing the fake
        // clock and picking the message are included.
        std::printf("  throughput: %.0f messages/s (target >= 300000)\n", N / seconds);
        std::printf("  latency: %.1f ns/message\n", seconds * 1e9 / N);
        std::printf("  signals delivered: %ld, alarms in history: %zu\n", signals_seen, device->alarm_history.size());
    }

    // Memory: the same record after 1e5 and after 1e6 messages.
    {
        // The record of the first part is gone by now and the messages are already allocated, so
        // the difference belongs to the new record.
        const std::size_t before = heap_in_use();
        auto device = make_record(&context, signals_seen);
        const std::size_t empty = heap_in_use() - before;
        std::size_t after_100k = 0;
        // Counts from 1, so that the reading at 100000 is taken after exactly that many messages.
        for (long i = 1; i <= 1000000; ++i) {
            device->process_data_message(messages[i % messages.size()]);
            clock.advance(1.0);
            if (i == 100000)
                after_100k = heap_in_use() - before;
        }
        const std::size_t after_1m = heap_in_use() - before;
        // No output is printed between the heap readings, so buffers that printf may allocate do
        // not enter the comparison.
        std::printf("memory per record (heap in use, object included)\n");
        std::printf("  new record: %zu bytes\n", empty);
        std::printf("  after 100000 messages: %zu bytes\n", after_100k);
        std::printf("  after 1000000 messages: %zu bytes (%s)\n", after_1m,
                    after_1m == after_100k ? "constant" : "GREW");
        std::printf("  history sizes: temp %zu, posture %zu, rr %zu, wave %zu, sleep %zu, alarms %zu\n",
                    device->temperature_history.size(), device->posture_history.size(),
                    device->breathing_rate_history.size(), device->breathing_wave_history.size(),
                    device->sleep_history.size(), device->alarm_history.size());
        // The two figures must match to the byte. Any difference gives exit status 1, so a script
        // can notice it without parsing the text.
        return after_1m == after_100k ? 0 : 1;
    }
}

// Arbitrary bytes as device payloads: every JSON object found in the input
// goes to one long-lived record as a data and as a status message.
#include "models/alarm_format.h"
#include "models/device_data.h"
#include "utils/clock.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

DeviceData &record()
{
    static DeviceData *device = [] {
        clock_source::set_fake_time(1764808205.0);
        auto *d = new DeviceData(QStringLiteral("AA:BB:CC:DD:EE:FF"), Json{{"baby_birthday", "2025-11-30"}});
        // Every rule on, so the input reaches all of them.
        d->update_alarm_settings(Json{{"low_temp_alarm_enabled", true}, {"prone_sleep_alarm", true},
                                      {"left_side_alarm", true}, {"walking_alarm", true},
                                      {"rapid_breathing_alarm_enabled", true}, {"breathing_pause_seconds", 5},
                                      {"rapid_breathing_threshold", 30}});
        QObject::connect(d, &DeviceData::alarm_triggered, d, [d](const QString &, const QString &type,
                                                                  const QString &) {
            // What the main window does with a raise.
            (void)category_of_alarm_type(type);
            (void)d->get_alarm_category_from_message(d->alarm_message);
        });
        return d;
    }();
    return *device;
}

const char *const METRICS[] = {"posture", "wave", "temp", "rr", "choking", "intense_activity", "other"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Json input = Json::parse(data, data + size, nullptr, false);
    if (input.is_discarded())
        return 0;
    DeviceData &device = record();

    // Walk without recursion: the input may nest as deep as it likes.
    std::vector<const Json *> pending{&input};
    while (!pending.empty()) {
        const Json *node = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        if (node->is_object()) {
            clock_source::advance(1.5);
            device.process_data_message(*node);
            device.process_status_message(*node);
            if (const auto it = node->find("alarm_settings"); it != node->end())
                device.update_alarm_settings(*it);
            for (auto it = node->begin(); it != node->end(); ++it) {
                for (const char *metric : METRICS)
                    (void)format_metric_value(QString::fromLatin1(metric), it.value());
            }
            device.check_breathing_pause_alarm_with_timing();
            (void)device.get_breathing_pause_seconds();
            (void)device.to_dict();
            if (device.current_alarms.size() > 3)
                if (const std::vector<AlarmCategory> shown = device.get_categories_from_current_alarms(); !shown.empty())
                    device.silence_alarm_by_type(shown.front());
        }
        for (const Json &child : *node)
            pending.push_back(&child);
    }
    return 0;
}

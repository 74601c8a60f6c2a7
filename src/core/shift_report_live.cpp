/*
 * Copies the hub's current state and the user information into a plain request, one device entry
 * per known key in the order given. The report's time range is not set here.
 */
#include "core/shift_report_live.h"

#include "core/device_hub.h"
#include "models/device_data.h"
#include "models/device_enums.h"
#include "utils/clock.h"

ReportRequest live_report_request(const DeviceHub &hub, const QStringList &room_order, const Json &user_info,
                                  const QString &db_path)
{
    ReportRequest request;
    request.db_path = db_path;
    request.alarm_blocked = hub.alarm_blocked();
    request.sound_enabled = hub.alarm_sound_enabled();
    request.center_name = jsonutil::get_string(user_info, "center_name");
    request.branch_name = jsonutil::get_string(user_info, "branch_name");
    // An empty branch name falls back to the work unit, which may be empty too.
    if (request.branch_name.isEmpty())
        request.branch_name = jsonutil::get_string(user_info, "work_unit");
    // Read once, so every device's silences are judged against the same instant.
    const double now = clock_source::now();
    for (const QString &key : room_order) {
        const DeviceData *record = hub.record(key);
        // A key the hub has no record for is skipped, so the request can hold fewer devices than
        // room_order.
        if (!record)
            continue;
        ReportDeviceInput device;
        device.mac_address = record->mac_address.toLower();
        device.room_number = record->room_number;
        device.baby_name = record->baby_name;
        device.online = record->status == DeviceStatus::ONLINE;
        device.last_seen = record->last_seen;
        for (const QString &category : shift_report::categories()) {
            const std::optional<AlarmCategory> known = alarm_category_from_value(category);
            // A category with no matching enum value counts as not silenced.
            const std::optional<double> until = known ? record->silenced_until(*known) : std::nullopt;
            // Only silences still running are kept: with now at 1000, one until 1000 is left out
            // and one until 1000.5 goes in.
            if (until && *until > now)
                device.silenced_until.insert(category, *until);
        }
        request.devices.append(device);
    }
    return request;
}

#pragma once

#include "models/device_enums.h"

#include <QStringView>

#include <array>

// Alarm priorities after IEC 60601-1-8. This one table decides, for every
// alarm of a baby and of the station, its colour, flash rate, sound pattern
// and the order in which alarms are named and heard.

// Declared highest first: a smaller value is more urgent.
enum class AlarmPriority { HIGH, MEDIUM, LOW };
inline constexpr int ALARM_PRIORITY_COUNT = 3;

// The station's own technical conditions (the monitoring chain is broken).
enum class StationCondition {
    MQTT_DOWN,             // the broker link is down
    HISTORY_WRITE_FAILING, // the writer cannot store readings
    SOUND_UNAVAILABLE,     // the alarm sound cannot play
    REST_UNREACHABLE,      // the centre's server did not answer
    SIGN_IN_EXPIRED,       // the server refused the stored sign-in (401)
};
inline constexpr int STATION_CONDITION_COUNT = 5;

struct AlarmPriorityInfo {
    AlarmPriority member;
    QStringView value;   // "high", "medium", "low": logs and the shared state
    QStringView display; // shown to nurses
    // Half a flash period in ms: the tile changes phase this often; 0 is steady.
    int flash_half_period_ms;
    // Sound pattern file stem of each family, under Assets/ with ".mp3".
    QStringView soft_sound;
    QStringView strong_sound;
};

// High flashes at 2 Hz (1.4-2.8 Hz), medium at 0.625 Hz (0.4-0.8 Hz), low is steady.
inline constexpr std::array<AlarmPriorityInfo, ALARM_PRIORITY_COUNT> ALARM_PRIORITIES{{
    {AlarmPriority::HIGH, u"high", u"高", 250, u"alarm_soft", u"alarm_strong"},
    {AlarmPriority::MEDIUM, u"medium", u"中", 800, u"alarm_soft_medium", u"alarm_strong_medium"},
    {AlarmPriority::LOW, u"low", u"低", 0, u"alarm_soft_low", u"alarm_strong_low"},
}};

constexpr const AlarmPriorityInfo &info_of(AlarmPriority priority)
{
    return ALARM_PRIORITIES[static_cast<std::size_t>(priority)];
}

// The priority of each alarm type, in AlarmType order.
inline constexpr std::array<AlarmPriority, ALARM_TYPE_COUNT> ALARM_TYPE_PRIORITIES{{
    AlarmPriority::MEDIUM, // HIGH_TEMP
    AlarmPriority::MEDIUM, // LOW_TEMP
    AlarmPriority::HIGH,   // CHOKING
    AlarmPriority::MEDIUM, // POSTURE_ABNORMAL
    AlarmPriority::HIGH,   // BREATHING_WEAK
    AlarmPriority::MEDIUM, // BREATHING_RAPID
    AlarmPriority::MEDIUM, // INTENSE_ACTIVITY
    AlarmPriority::MEDIUM, // DEVICE_OFFLINE: the baby is no longer watched
    AlarmPriority::MEDIUM, // SENSOR_UNWORN: likewise
    AlarmPriority::LOW,    // BATTERY_LOW: hours of warning
}};

// The priority of each station condition, in StationCondition order.
inline constexpr std::array<AlarmPriority, STATION_CONDITION_COUNT> STATION_CONDITION_PRIORITIES{{
    AlarmPriority::MEDIUM, // MQTT_DOWN: no baby is watched
    AlarmPriority::LOW,    // HISTORY_WRITE_FAILING: the ward is still watched
    AlarmPriority::MEDIUM, // SOUND_UNAVAILABLE: no alarm can be heard
    AlarmPriority::LOW,    // REST_UNREACHABLE: the ward is still watched
    AlarmPriority::LOW,    // SIGN_IN_EXPIRED: the ward is still watched until a new sign-in
}};

constexpr AlarmPriority priority_of(AlarmType type)
{
    return ALARM_TYPE_PRIORITIES[static_cast<std::size_t>(type)];
}

constexpr AlarmPriority priority_of(StationCondition condition)
{
    return STATION_CONDITION_PRIORITIES[static_cast<std::size_t>(condition)];
}

// Within one priority, the order in which types are named (breathing pause
// before choking, sensor off before offline before battery).
int order_within_priority(AlarmType type);

// True when a is more urgent than b.
constexpr bool more_urgent(AlarmPriority a, AlarmPriority b)
{
    return static_cast<int>(a) < static_cast<int>(b);
}

QString value_of(AlarmPriority priority);

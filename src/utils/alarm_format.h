#pragma once

#include "utils/json.h"

#include <QString>

#include <array>

// One row per alarm category, in priority order (highest first): its name,
// the message of its alarm types and where its silence minutes are kept.
struct AlarmCategoryInfo {
    const char *name;
    const char *silence_setting;
    int default_silence_minutes;
};

inline constexpr std::array<AlarmCategoryInfo, 6> ALARM_CATEGORY_TABLE{{
    {"breathing_pause", "silence_breathing_pause_minutes", 2},
    {"choking", "silence_choking_minutes", 2},
    {"posture", "silence_posture_minutes", 2},
    {"rapid_breathing", "silence_rapid_breathing_minutes", 20},
    {"intense_activity", "silence_intense_activity_minutes", 2},
    {"temperature", "silence_temperature_minutes", 2},
}};

// Minutes a silence lasts for a category name that is not in the table.
inline constexpr int UNKNOWN_CATEGORY_SILENCE_MINUTES = 2;

// Alarm type value ("breathing_weak") to its category ("breathing_pause");
// "unknown" for anything else.
QString category_of_alarm_type(const QString &alarm_type);

// The reading that goes with an alarm, as display text. metric is one of
// "posture", "wave", "temp", "rr", "choking", "intense_activity"; any other
// kind gives the value as text.
QString format_metric_value(const QString &metric, const Json &value);

#pragma once

#include "utils/json.h"

#include <QString>

// Alarm type value ("breathing_weak") to its category ("breathing_pause");
// "unknown" for anything else.
QString category_of_alarm_type(const QString &alarm_type);

// The reading that goes with an alarm, as display text. metric is one of
// "posture", "wave", "temp", "rr", "choking", "intense_activity", "battery_level"; any other
// kind gives the value as text.
QString format_metric_value(const QString &metric, const Json &value);

#include "models/alarm_priority.h"

#include <optional>

class DeviceData;

// What names "the" alarm of a baby (the card's alarm line, the hidden-alarm
// notice, the dialog, the header): its most urgent shown alarm and its state.
struct AlarmLine {
    std::optional<AlarmType> type; // nullopt: none shown
    AlarmPriority priority = AlarmPriority::LOW;
    QString text;         // "呼吸暂停警告", "呼吸暂停 已静音 1:28", "高温 已恢复 14:02:09", with " +N"
    bool paused = false;  // its sound is paused by a nurse
    bool latched = false; // it ended unacknowledged
    int others = 0;       // further shown alarms of the record
};
AlarmLine alarm_line_of(const DeviceData &record);
// The short name of an alarm type for the line ("呼吸暂停", "高温").
QString alarm_short_name(AlarmType type);

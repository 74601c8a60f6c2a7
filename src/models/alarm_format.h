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

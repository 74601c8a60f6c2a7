/*
 * Ranks alarm types that share a priority, so that they are named in a fixed order, and gives a
 * priority's log text from the priority table.
 */
#include "models/alarm_priority.h"

int order_within_priority(AlarmType type)
{
    // The one that leaves the baby unwatched soonest first among the technical ones.
    switch (type) {
    case AlarmType::SENSOR_UNWORN:
        return ALARM_CATEGORY_COUNT;
    case AlarmType::DEVICE_OFFLINE:
        return ALARM_CATEGORY_COUNT + 1;
    case AlarmType::BATTERY_LOW:
        return ALARM_CATEGORY_COUNT + 2;
    case AlarmType::HIGH_TEMP:
    case AlarmType::LOW_TEMP:
    case AlarmType::CHOKING:
    case AlarmType::POSTURE_ABNORMAL:
    case AlarmType::BREATHING_WEAK:
    case AlarmType::BREATHING_RAPID:
    case AlarmType::INTENSE_ACTIVITY:
        break;
    }
    // Breaks left the switch for this: the baby's own alarms rank by the numeric order of their
    // category.
    return static_cast<int>(category_of(type));
}

QString value_of(AlarmPriority priority)
{
    return info_of(priority).value.toString();
}

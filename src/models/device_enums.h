#pragma once

#include <QLatin1String>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// The device vocabulary. Each member has a text value: that value is what
// travels in payloads, signals, history entries and the database.

// windows.h defines ERROR; keep the member name without breaking there.
#pragma push_macro("ERROR")
#undef ERROR
enum class DeviceStatus { OFFLINE, ONLINE, CONNECTING, ERROR };
#pragma pop_macro("ERROR")

enum class PostureType {
    POS_FLAT,
    POS_LEFT,
    POS_RIGHT,
    POS_LIEDOWN,
    POS_STAND,
    POS_HANDSTAND,
    POS_SIT,
    CRAWL,
    WALK,
    CRY,
    CRYING,
    UNKNOWN,
};

enum class WarningType { CHOKING, HIGH_ACTIVITY };

enum class SleepStatus { SLEEP, WAKE, UNWORN, UNKNOWN };

// Declared in the order of the alarm-state bit set.
enum class AlarmType {
    HIGH_TEMP,
    LOW_TEMP,
    CHOKING,
    POSTURE_ABNORMAL,
    BREATHING_WEAK,
    BREATHING_RAPID,
    INTENSE_ACTIVITY,
    // Technical: the monitoring of the baby is lost or about to be.
    DEVICE_OFFLINE,
    SENSOR_UNWORN,
    BATTERY_LOW,
};
inline constexpr int ALARM_TYPE_COUNT = 10;

// Silencing unit, declared in priority order (highest first).
enum class AlarmCategory {
    BREATHING_PAUSE,
    CHOKING,
    POSTURE,
    RAPID_BREATHING,
    INTENSE_ACTIVITY,
    TEMPERATURE,
    // Last: a baby's own alarm keeps the card's alarm line.
    TECHNICAL,
};
inline constexpr int ALARM_CATEGORY_COUNT = 7;

// The one table of the categories, in enumeration (priority) order: the
// value text, the settings key of its silence minutes and the minutes a
// silence lasts when nothing is stored.
struct AlarmCategoryInfo {
    AlarmCategory member;
    QStringView value;
    const char *silence_setting;
    int default_silence_minutes;
};

inline constexpr std::array<AlarmCategoryInfo, ALARM_CATEGORY_COUNT> ALARM_CATEGORIES{{
    {AlarmCategory::BREATHING_PAUSE, u"breathing_pause", "silence_breathing_pause_minutes", 2},
    {AlarmCategory::CHOKING, u"choking", "silence_choking_minutes", 2},
    {AlarmCategory::POSTURE, u"posture", "silence_posture_minutes", 2},
    {AlarmCategory::RAPID_BREATHING, u"rapid_breathing", "silence_rapid_breathing_minutes", 20},
    {AlarmCategory::INTENSE_ACTIVITY, u"intense_activity", "silence_intense_activity_minutes", 2},
    {AlarmCategory::TEMPERATURE, u"temperature", "silence_temperature_minutes", 2},
    {AlarmCategory::TECHNICAL, u"technical", "silence_technical_minutes", 2},
}};

// The longest silence a nurse can choose in the settings dialog; a value
// edited by hand into config.json must not hide a category for longer.
inline constexpr int MAX_SILENCE_MINUTES = 60;

constexpr const AlarmCategoryInfo &info_of(AlarmCategory category)
{
    return ALARM_CATEGORIES[static_cast<std::size_t>(category)];
}

QString value_of(DeviceStatus status);
QString value_of(PostureType posture);
QString value_of(WarningType warning);
QString value_of(SleepStatus sleep);
QString value_of(AlarmType type);
QString value_of(AlarmCategory category);

// Exact value texts; no trimming or case folding here.
std::optional<PostureType> posture_from_value(QStringView text);
std::optional<PostureType> posture_from_value(QLatin1String text);
std::optional<SleepStatus> sleep_status_from_value(QStringView text);
std::optional<SleepStatus> sleep_status_from_value(QLatin1String text);
std::optional<AlarmType> alarm_type_from_value(QStringView text);
std::optional<AlarmCategory> alarm_category_from_value(QStringView text);

// Shown to users, e.g. "趴睡" for POS_LIEDOWN.
QString posture_display_name(PostureType posture);

AlarmCategory category_of(AlarmType type);
// The message raised for a type ("低温/脱落警告" for LOW_TEMP).
QString alarm_message_of(AlarmType type);

/*
 * Maps device, posture, warning, sleep and alarm enumerators to their text values and back through
 * constant tables. Going from member to text, the enumerator's number is the row index; going from
 * text to member, the rows are scanned for an exact match. Compile-time checks hold each table's
 * row order to the enumerator numbers, so a reordered enumeration stops the build rather than
 * giving wrong texts. The alarm table also ties each alarm type to its category and its message.
 */
#include "device_enums.h"

#include <array>

namespace {

// The views point at string literals, which live as long as the program, so the tables can be
// constexpr and own no memory.
template <typename E>
struct Named {
    E member;
    QStringView value;
};

constexpr std::array<Named<DeviceStatus>, 4> DEVICE_STATUS_VALUES{{
    {DeviceStatus::OFFLINE, u"offline"},
    {DeviceStatus::ONLINE, u"online"},
    {DeviceStatus::CONNECTING, u"connecting"},
    {DeviceStatus::ERROR, u"error"},
}};

struct PostureName {
    PostureType member;
    QStringView value;
    QStringView display;
};

constexpr std::array<PostureName, 12> POSTURE_VALUES{{
    {PostureType::POS_FLAT, u"POS_FLAT", u"平躺"},
    {PostureType::POS_LEFT, u"POS_LEFT", u"左侧卧"},
    {PostureType::POS_RIGHT, u"POS_RIGHT", u"右侧卧"},
    {PostureType::POS_LIEDOWN, u"POS_LIEDOWN", u"趴睡"},
    {PostureType::POS_STAND, u"POS_STAND", u"站立"},
    {PostureType::POS_HANDSTAND, u"POS_HANDSTAND", u"倒立"},
    {PostureType::POS_SIT, u"POS_SIT", u"坐"},
    {PostureType::CRAWL, u"CRAWL", u"爬行"},
    {PostureType::WALK, u"WALK", u"行走"},
    {PostureType::CRY, u"CRY", u"哭闹"},
    {PostureType::CRYING, u"CRYING", u"大哭"},
    {PostureType::UNKNOWN, u"UNKNOWN", u"未知"},
}};

// The text need not resemble the enumerator name: HIGH_ACTIVITY is matched and written as "hiact".
constexpr std::array<Named<WarningType>, 2> WARNING_VALUES{{
    {WarningType::CHOKING, u"choking"},
    {WarningType::HIGH_ACTIVITY, u"hiact"},
}};

constexpr std::array<Named<SleepStatus>, 4> SLEEP_VALUES{{
    {SleepStatus::SLEEP, u"sleep"},
    {SleepStatus::WAKE, u"wake"},
    {SleepStatus::UNWORN, u"unworn"},
    {SleepStatus::UNKNOWN, u"unknown"},
}};

struct AlarmTypeInfo {
    AlarmType member;
    QStringView value;
    AlarmCategory category;
    QStringView message;
};

// The array size is fixed by ALARM_TYPE_COUNT. A forgotten row would be zero-filled, its member
// would be 0 at a non-zero index, and the order check below would fail.
constexpr std::array<AlarmTypeInfo, ALARM_TYPE_COUNT> ALARM_TYPES{{
    {AlarmType::HIGH_TEMP, u"high_temp", AlarmCategory::TEMPERATURE, u"高温警告"},
    {AlarmType::LOW_TEMP, u"low_temp", AlarmCategory::TEMPERATURE, u"低温/脱落警告"},
    {AlarmType::CHOKING, u"choking", AlarmCategory::CHOKING, u"呛奶/运动/呼吸异常警告"},
    {AlarmType::POSTURE_ABNORMAL, u"posture_abnormal", AlarmCategory::POSTURE, u"姿态警告"},
    {AlarmType::BREATHING_WEAK, u"breathing_weak", AlarmCategory::BREATHING_PAUSE, u"呼吸暂停警告"},
    {AlarmType::BREATHING_RAPID, u"breathing_rapid", AlarmCategory::RAPID_BREATHING, u"呼吸急促警告"},
    {AlarmType::INTENSE_ACTIVITY, u"intense_activity", AlarmCategory::INTENSE_ACTIVITY, u"激烈活动/睡醒警告"},
    {AlarmType::DEVICE_OFFLINE, u"device_offline", AlarmCategory::TECHNICAL, u"设备离线"},
    {AlarmType::SENSOR_UNWORN, u"sensor_unworn", AlarmCategory::TECHNICAL, u"传感器未佩戴"},
    {AlarmType::BATTERY_LOW, u"battery_low", AlarmCategory::TECHNICAL, u"电量低"},
}};

// Tables are indexed by the enumeration, so the lookup by member is direct.
template <typename Table>
constexpr bool indexed_by_member(const Table &table)
{
    for (std::size_t i = 0; i < table.size(); ++i) {
        // With the first two rows swapped, row 0 would hold member 1 and the check would return
        // false.
        if (static_cast<std::size_t>(table[i].member) != i)
            return false;
    }
    return true;
}
static_assert(indexed_by_member(DEVICE_STATUS_VALUES) && DEVICE_STATUS_VALUES.size() == 4);
// The size test relies on UNKNOWN being the last enumerator: one added before it without a row
// breaks the build.
static_assert(indexed_by_member(POSTURE_VALUES) && POSTURE_VALUES.size() == std::size_t(PostureType::UNKNOWN) + 1);
static_assert(indexed_by_member(WARNING_VALUES));
static_assert(indexed_by_member(SLEEP_VALUES) && SLEEP_VALUES.size() == std::size_t(SleepStatus::UNKNOWN) + 1);
static_assert(indexed_by_member(ALARM_TYPES));
static_assert(indexed_by_member(ALARM_CATEGORIES));

template <typename Table, typename E>
QString text_at(const Table &table, E member)
{
    const auto index = static_cast<std::size_t>(member);
    // A number beyond the table gives a null string instead of reading past the end.
    return index < table.size() ? table[index].value.toString() : QString();
}

// Text is a template parameter so that UTF-16 and Latin-1 views are both compared directly,
// without building a QString first.
template <typename Table, typename Text>
auto find_value(const Table &table, Text text) -> std::optional<decltype(table[0].member)>
{
    for (const auto &entry : table) {
        // The comparison is case-sensitive: "unknown" matches a sleep status but no posture, whose
        // text is "UNKNOWN".
        if (entry.value == text)
            return entry.member;
    }
    // No match stays distinct from a matched UNKNOWN member, so callers can tell unrecognised text
    // from a reported unknown.
    return std::nullopt;
}

} // namespace

QString value_of(DeviceStatus status) { return text_at(DEVICE_STATUS_VALUES, status); }
QString value_of(PostureType posture) { return text_at(POSTURE_VALUES, posture); }
QString value_of(WarningType warning) { return text_at(WARNING_VALUES, warning); }
QString value_of(SleepStatus sleep) { return text_at(SLEEP_VALUES, sleep); }
QString value_of(AlarmType type) { return text_at(ALARM_TYPES, type); }
QString value_of(AlarmCategory category) { return text_at(ALARM_CATEGORIES, category); }

std::optional<PostureType> posture_from_value(QStringView text) { return find_value(POSTURE_VALUES, text); }
std::optional<PostureType> posture_from_value(QLatin1String text) { return find_value(POSTURE_VALUES, text); }
std::optional<SleepStatus> sleep_status_from_value(QStringView text) { return find_value(SLEEP_VALUES, text); }
std::optional<SleepStatus> sleep_status_from_value(QLatin1String text) { return find_value(SLEEP_VALUES, text); }
std::optional<AlarmType> alarm_type_from_value(QStringView text) { return find_value(ALARM_TYPES, text); }
std::optional<AlarmCategory> alarm_category_from_value(QStringView text) { return find_value(ALARM_CATEGORIES, text); }

QString posture_display_name(PostureType posture)
{
    const auto index = static_cast<std::size_t>(posture);
    return index < POSTURE_VALUES.size() ? POSTURE_VALUES[index].display.toString() : QString();
}

AlarmCategory category_of(AlarmType type)
{
    // Unlike text_at, this indexes without a range check, so the type must be a declared
    // enumerator. SENSOR_UNWORN, for example, is row 8 and gives TECHNICAL.
    return ALARM_TYPES[static_cast<std::size_t>(type)].category;
}

QString alarm_message_of(AlarmType type)
{
    // The same precondition as category_of applies here.
    return ALARM_TYPES[static_cast<std::size_t>(type)].message.toString();
}

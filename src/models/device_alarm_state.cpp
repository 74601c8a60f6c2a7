// Alarm state of the device record: current alarms, their combined message,
// the raise log, blocking and per-category silencing.
#include "device_data.h"

#include "models/silence_settings.h"
#include "utils/clock.h"

#include <algorithm>

namespace {

constexpr std::size_t index_of(AlarmCategory category) { return static_cast<std::size_t>(category); }

} // namespace

void DeviceData::_trigger_alarm(AlarmType type, const QString &message)
{
    if (alarm_blocked) {
        held_alarms.insert(type);
        return;
    }
    if (current_alarms.contains(type))
        return;
    current_alarms.insert(type);
    // The newest raise is shown, whatever its priority.
    alarm_message = message;
    AlarmEntry entry;
    entry.timestamp = clock_source::now();
    entry.alarm_type = type;
    entry.message = message;
    entry.posture = current_posture;
    entry.temperature = temperature;
    entry.breathing_rate = breathing_rate;
    entry.breathing_wave = breathing_wave;
    alarm_history.push_back(std::move(entry));
    emit alarm_triggered(mac_address, value_of(type), message);
}

void DeviceData::_clear_alarm(AlarmType type)
{
    held_alarms.erase(type);
    if (!current_alarms.contains(type))
        return;
    current_alarms.erase(type);
    if (current_alarms.empty())
        alarm_message.clear();
    else
        _refresh_alarm_message();
}

double DeviceData::silence_minutes_for(const QString &category) const
{
    const auto known = alarm_category_from_value(category);
    if (!known)
        return UNKNOWN_CATEGORY_SILENCE_MINUTES;
    if (m_silence) {
        // Zero or less is no duration at all: the default stands in for it.
        if (const auto minutes = m_silence->silence_minutes(*known); minutes && *minutes > 0.0)
            return std::min(*minutes, static_cast<double>(MAX_SILENCE_MINUTES));
    }
    return info_of(*known).default_silence_minutes;
}

void DeviceData::silence_alarm_by_type(AlarmCategory category)
{
    silence_alarm_by_type(value_of(category));
}

void DeviceData::silence_alarm_by_type(const QString &category)
{
    const double seconds = silence_minutes_for(category) * 60.0;
    const double until = clock_source::now() + seconds;
    const double steady_until = clock_source::steady() + seconds;
    const auto known = alarm_category_from_value(category);
    if (!known) {
        // No alarm type belongs to it; the silence is kept all the same so a
        // caller asking about that name gets the answer it set.
        m_other_silenced_until.insert_or_assign(category, until);
        m_other_silence_steady_until.insert_or_assign(category, steady_until);
        return;
    }
    alarm_silenced_until[index_of(*known)] = until;
    alarm_silence_steady_until[index_of(*known)] = steady_until;
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        const auto type = static_cast<AlarmType>(i);
        if (category_of(type) == *known)
            _clear_alarm(type);
    }
}

bool DeviceData::_is_alarm_silenced(AlarmCategory category) const
{
    const auto &until = alarm_silence_steady_until[index_of(category)];
    return until && clock_source::steady() < *until;
}

bool DeviceData::_is_alarm_silenced(const QString &category) const
{
    if (const auto known = alarm_category_from_value(category))
        return _is_alarm_silenced(*known);
    const auto it = m_other_silence_steady_until.find(category);
    return it != m_other_silence_steady_until.end() && clock_source::steady() < it->second;
}

std::optional<double> DeviceData::silenced_until(const QString &category) const
{
    if (const auto known = alarm_category_from_value(category))
        return alarm_silenced_until[index_of(*known)];
    const auto it = m_other_silenced_until.find(category);
    return it == m_other_silenced_until.end() ? std::nullopt : std::optional<double>(it->second);
}

void DeviceData::silence_alarms(double seconds)
{
    const double until = clock_source::now() + seconds;
    const double steady_until = clock_source::steady() + seconds;
    for (auto &end : alarm_silenced_until)
        end = until;
    for (auto &end : alarm_silence_steady_until)
        end = steady_until;
    for (auto &[name, end] : m_other_silenced_until)
        end = until;
    for (auto &[name, end] : m_other_silence_steady_until)
        end = steady_until;
    current_alarms.clear();
    alarm_message.clear();
}

bool DeviceData::is_alarm_silenced() const
{
    for (int i = 0; i < ALARM_CATEGORY_COUNT; ++i) {
        if (_is_alarm_silenced(static_cast<AlarmCategory>(i)))
            return true;
    }
    const double now = clock_source::steady();
    for (const auto &[name, end] : m_other_silence_steady_until) {
        if (now < end)
            return true;
    }
    return false;
}

void DeviceData::clear_all_alarms()
{
    current_alarms.clear();
    alarm_message.clear();
    emit status_updated(mac_address, value_of(status));
}

void DeviceData::set_alarm_blocked(bool blocked)
{
    alarm_blocked = blocked;
    if (!blocked) {
        held_alarms.clear(); // the rules raise them again as readings come
        return;
    }
    for (AlarmType type : current_alarms.types())
        held_alarms.insert(type);
}

QString DeviceData::held_alarm_message() const
{
    const std::vector<AlarmType> held = held_alarms.types(); // HIGH_TEMP before LOW_TEMP
    for (int i = 0; i < ALARM_CATEGORY_COUNT; ++i) {
        const auto category = static_cast<AlarmCategory>(i);
        for (AlarmType type : held) {
            if (category_of(type) == category)
                return alarm_message_of(type);
        }
    }
    return QString();
}

QString DeviceData::get_alarm_category_from_message(const QString &message)
{
    if (message.contains(u"姿态警告"))
        return QStringLiteral("posture");
    if (message.contains(u"呼吸暂停警告"))
        return QStringLiteral("breathing_pause");
    if (message.contains(u"高温警告") || message.contains(u"低温/脱落警告"))
        return QStringLiteral("temperature");
    if (message.contains(u"呼吸急促警告"))
        return QStringLiteral("rapid_breathing");
    if (message.contains(u"呛奶/运动/呼吸异常警告"))
        return QStringLiteral("choking");
    if (message.contains(u"激烈活动/睡醒警告"))
        return QStringLiteral("intense_activity");
    if (message.contains(u"设备离线") || message.contains(u"传感器未佩戴") || message.contains(u"电量低"))
        return QStringLiteral("technical");
    return QStringLiteral("unknown");
}

QStringList DeviceData::get_categories_from_current_alarms() const
{
    QStringList out;
    for (int i = 0; i < ALARM_CATEGORY_COUNT; ++i) {
        const auto category = static_cast<AlarmCategory>(i);
        if (_category_has_active_alarm(category))
            out.append(value_of(category));
    }
    return out;
}

QStringList DeviceData::_alarm_priority_categories()
{
    QStringList out;
    for (const AlarmCategoryInfo &info : ALARM_CATEGORIES)
        out.append(info.value.toString());
    return out;
}

bool DeviceData::_category_has_active_alarm(AlarmCategory category) const
{
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        const auto type = static_cast<AlarmType>(i);
        if (category_of(type) == category && current_alarms.contains(type))
            return true;
    }
    return false;
}

bool DeviceData::_category_has_active_alarm(const QString &category) const
{
    const auto known = alarm_category_from_value(category);
    return known && _category_has_active_alarm(*known);
}

QString DeviceData::_message_for_category(AlarmCategory category) const
{
    switch (category) {
    case AlarmCategory::BREATHING_PAUSE:
        return alarm_message_of(AlarmType::BREATHING_WEAK);
    case AlarmCategory::CHOKING:
        return alarm_message_of(AlarmType::CHOKING);
    case AlarmCategory::POSTURE:
        return alarm_message_of(AlarmType::POSTURE_ABNORMAL);
    case AlarmCategory::RAPID_BREATHING:
        return alarm_message_of(AlarmType::BREATHING_RAPID);
    case AlarmCategory::INTENSE_ACTIVITY:
        return alarm_message_of(AlarmType::INTENSE_ACTIVITY);
    case AlarmCategory::TEMPERATURE:
        if (current_alarms.contains(AlarmType::HIGH_TEMP))
            return alarm_message_of(AlarmType::HIGH_TEMP);
        if (current_alarms.contains(AlarmType::LOW_TEMP))
            return alarm_message_of(AlarmType::LOW_TEMP);
        return QString();
    case AlarmCategory::TECHNICAL:
        // The one that leaves the baby unwatched soonest first.
        for (AlarmType type : {AlarmType::SENSOR_UNWORN, AlarmType::DEVICE_OFFLINE, AlarmType::BATTERY_LOW}) {
            if (current_alarms.contains(type))
                return alarm_message_of(type);
        }
        return QString();
    }
    return QString();
}

QString DeviceData::_message_for_category(const QString &category) const
{
    const auto known = alarm_category_from_value(category);
    return known ? _message_for_category(*known) : QString();
}

void DeviceData::_refresh_alarm_message()
{
    for (int i = 0; i < ALARM_CATEGORY_COUNT; ++i) {
        const auto category = static_cast<AlarmCategory>(i);
        if (_category_has_active_alarm(category)) {
            alarm_message = _message_for_category(category);
            return;
        }
    }
    alarm_message.clear();
}

// Alarm state of the device record: the condition of each alarm type, the
// most urgent one's message, the raise log, and the nurse's audio pauses.
//
// Handling an alarm never takes it off the screen: it pauses the sound of a
// condition that holds, and acknowledges one that has ended (latched). A new
// episode after a condition ended is a new alarm, whatever pause is running.
#include "device_data.h"

#include "models/alarm_priority.h"
#include "models/silence_settings.h"
#include "utils/clock.h"

#include <algorithm>

namespace {

constexpr std::size_t index_of(AlarmType type) { return static_cast<std::size_t>(type); }

// Found by scanning every type, so a type added to the enum joins its category without a change
// here. The result is in AlarmType order, not by urgency.
std::vector<AlarmType> types_of(AlarmCategory category)
{
    std::vector<AlarmType> out;
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        const auto type = static_cast<AlarmType>(i);
        if (category_of(type) == category)
            out.push_back(type);
    }
    return out;
}

} // namespace

// Starts an episode. The rules call this on every reading while their condition holds; only the
// first call gets past the active check, so one episode gives one history entry and one signal.
void DeviceData::trigger_alarm(AlarmType type, const QString &message)
{
    AlarmCondition &c = m_conditions[index_of(type)];
    if (c.active)
        return;
    // A latched episode of the same type is replaced by the new one; its
    // event stays in the history as it was.
    c = AlarmCondition{};
    c.active = true;
    c.since = clock_source::now();
    // The two start times serve different ends: since goes into the history entry, since_steady
    // orders the alarms in shown_alarms.
    c.since_steady = clock_source::steady();
    current_alarms.insert(type);
    _refresh_alarm_message();
    AlarmEntry entry;
    entry.timestamp = c.since;
    entry.alarm_type = type;
    entry.message = message;
    entry.posture = current_posture;
    entry.temperature = temperature;
    entry.breathing_rate = breathing_rate;
    entry.breathing_wave = breathing_wave;
    alarm_history.push_back(std::move(entry));
    // Emitted last, so a directly connected slot already finds the condition, the message and the
    // history entry in place.
    emit alarm_triggered(mac_address, value_of(type), message);
}

// Ends an episode because its condition no longer holds. A handled alarm disappears at once, an
// unhandled one turns latched and stays in current_alarms. Calling it for a type that is not
// active, or already latched, changes nothing.
void DeviceData::clear_alarm(AlarmType type)
{
    AlarmCondition &c = m_conditions[index_of(type)];
    if (!c.active)
        return;
    c.active = false;
    // Looks at the flag, not at the clock: a pause that has run out still counts as handled until
    // run_deadlines resets the flag.
    if (c.handled) {
        c = AlarmCondition{};
        current_alarms.erase(type);
        _refresh_alarm_message();
        emit alarm_state_changed(mac_address, value_of(type), QStringLiteral("ended"));
        return;
    }
    // Nobody has seen it: it stays until a nurse acknowledges it.
    c.latched = true;
    c.ended = clock_source::now();
    c.paused_until_steady.reset();
    emit alarm_state_changed(mac_address, value_of(type), QStringLiteral("latched"));
}

// Removes an alarm whatever its state, latched and unhandled ones included. The rules use it when
// their switch is off, where clear_alarm would leave a latched alarm behind.
void DeviceData::drop_alarm(AlarmType type)
{
    AlarmCondition &c = m_conditions[index_of(type)];
    if (!c.shown())
        return;
    c = AlarmCondition{};
    current_alarms.erase(type);
    _refresh_alarm_message();
    emit alarm_state_changed(mac_address, value_of(type), QStringLiteral("dropped"));
}

// The id belongs to the current episode. trigger_alarm resets the whole condition, so the id has
// to be set after the raise, and until then handle_episode refuses the episode.
void DeviceData::set_event_id(AlarmType type, const QString &event_id)
{
    m_conditions[index_of(type)].event_id = event_id;
}

bool DeviceData::is_alarm_paused(AlarmType type) const
{
    const AlarmCondition &c = m_conditions[index_of(type)];
    // At the exact end of the pause this is already false, matching run_deadlines, which ends the
    // pause at that same instant.
    return c.shown() && c.paused_until_steady && clock_source::steady() < *c.paused_until_steady;
}

// Covers latched alarms too: latching removes any pause, so an ended alarm keeps asking for sound
// until it is acknowledged.
bool DeviceData::alarm_wants_sound(AlarmType type) const
{
    return m_conditions[index_of(type)].shown() && !is_alarm_paused(type);
}

std::vector<AlarmType> DeviceData::shown_alarms() const
{
    std::vector<AlarmType> out;
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        if (m_conditions[static_cast<std::size_t>(i)].shown())
            out.push_back(static_cast<AlarmType>(i));
    }
    // Priority comes first, so a handled high alarm still stands above an unhandled medium one.
    // Within a priority, unhandled alarms lead, then the one that began earlier, then the fixed
    // type order. top_alarm and the message rest on this order.
    std::sort(out.begin(), out.end(), [this](AlarmType a, AlarmType b) {
        const AlarmPriority pa = priority_of(a);
        const AlarmPriority pb = priority_of(b);
        if (pa != pb)
            return more_urgent(pa, pb);
        const AlarmCondition &ca = alarm_condition(a);
        const AlarmCondition &cb = alarm_condition(b);
        if (ca.handled != cb.handled)
            return !ca.handled;
        if (ca.since_steady != cb.since_steady)
            return ca.since_steady < cb.since_steady;
        return order_within_priority(a) < order_within_priority(b);
    });
    return out;
}

std::optional<AlarmType> DeviceData::top_alarm() const
{
    const std::vector<AlarmType> shown = shown_alarms();
    if (shown.empty())
        return std::nullopt;
    return shown.front();
}

double DeviceData::silence_minutes_for(AlarmCategory category) const
{
    // The result is always usable: no settings object, no value for the category, or a value of 0
    // gives the category default, and a larger setting is cut to MAX_SILENCE_MINUTES.
    if (m_silence) {
        // Zero or less is no duration at all: the default stands in for it.
        if (const auto minutes = m_silence->silence_minutes(category); minutes && *minutes > 0.0)
            return std::min(*minutes, static_cast<double>(MAX_SILENCE_MINUTES));
    }
    return info_of(category).default_silence_minutes;
}

// The shared step behind every way of handling an alarm: one that still holds is paused, a latched
// one is removed. It leaves alarm_message alone, so each caller refreshes that once after its last
// pause.
void DeviceData::_pause(AlarmType type, double seconds, std::vector<HandledAlarm> &out)
{
    AlarmCondition &c = m_conditions[index_of(type)];
    if (!c.shown())
        return;
    // Copied before the reset below, which would wipe the event id and the latched flag that the
    // caller gets back.
    HandledAlarm handled{type, c.event_id, c.latched};
    if (c.latched) {
        c = AlarmCondition{};
        current_alarms.erase(type);
    } else {
        c.handled = true;
        // The steady time decides when the pause ends; the other one is only reported, through
        // silenced_until. Pausing again replaces both, so the new duration counts from now and is
        // not added to the rest.
        c.paused_until_steady = clock_source::steady() + seconds;
        c.paused_until = clock_source::now() + seconds;
    }
    out.push_back(std::move(handled));
}

std::optional<HandledAlarm> DeviceData::handle_episode(AlarmType type, const QString &event_id, double seconds)
{
    AlarmCondition &c = m_conditions[index_of(type)];
    // The id must match the episode now shown, so a late request for an earlier episode cannot
    // quiet a new one. An empty id is refused because it would match an episode that has not been
    // given its id yet.
    if (!c.shown() || event_id.isEmpty() || c.event_id != event_id || seconds <= 0)
        return std::nullopt;
    std::vector<HandledAlarm> out;
    _pause(type, seconds, out);
    _refresh_alarm_message();
    if (out.empty())
        return std::nullopt;
    return out.front();
}

// Puts an ended, unacknowledged alarm back from its recorded data. It gives way to an alarm of the
// type that is already shown, and adds no history entry and no alarm_triggered signal, since this
// is not a new episode.
bool DeviceData::restore_latched(AlarmType type, const QString &event_id, double since, double ended)
{
    AlarmCondition &c = m_conditions[index_of(type)];
    if (c.shown() || event_id.isEmpty())
        return false;
    c = AlarmCondition{};
    c.latched = true;
    c.since = since;
    // The caller has no steady start time to give, so within its priority the alarm is ordered as
    // if it began at the restore.
    c.since_steady = clock_source::steady();
    c.ended = ended;
    c.event_id = event_id;
    current_alarms.insert(type);
    _refresh_alarm_message();
    emit alarm_state_changed(mac_address, value_of(type), QStringLiteral("latched"));
    return true;
}

// Pauses every shown type of the category, and restarts the pause of those already handled. A
// setting of 2 minutes gives 120 seconds for each.
std::vector<HandledAlarm> DeviceData::silence_alarm_by_type(AlarmCategory category)
{
    std::vector<HandledAlarm> out;
    const double seconds = silence_minutes_for(category) * 60.0;
    for (AlarmType type : types_of(category))
        _pause(type, seconds, out);
    _refresh_alarm_message();
    return out;
}

std::vector<HandledAlarm> DeviceData::silence_unhandled_alarms()
{
    std::vector<HandledAlarm> out;
    // The list is a copy, so _pause can remove latched alarms while the loop runs. The result
    // comes out most urgent first.
    for (AlarmType type : shown_alarms()) {
        // Keeps a pause that is already running from being extended.
        if (alarm_condition(type).handled)
            continue;
        _pause(type, silence_minutes_for(category_of(type)) * 60.0, out);
    }
    _refresh_alarm_message();
    return out;
}

// One paused type is enough, so another type of the same category may still be sounding.
bool DeviceData::is_alarm_silenced(AlarmCategory category) const
{
    for (AlarmType type : types_of(category)) {
        if (is_alarm_paused(type))
            return true;
    }
    return false;
}

std::optional<double> DeviceData::silenced_until(AlarmCategory category) const
{
    // With types paused until 100 and 160 the answer is 160; nullopt means that none is paused.
    std::optional<double> latest;
    for (AlarmType type : types_of(category)) {
        if (!is_alarm_paused(type))
            continue;
        const double until = alarm_condition(type).paused_until;
        if (!latest || until > *latest)
            latest = until;
    }
    return latest;
}

void DeviceData::silence_alarms(double seconds)
{
    std::vector<HandledAlarm> ignored;
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i)
        _pause(static_cast<AlarmType>(i), seconds, ignored);
    _refresh_alarm_message();
}

bool DeviceData::is_alarm_silenced() const
{
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        if (is_alarm_paused(static_cast<AlarmType>(i)))
            return true;
    }
    return false;
}

// Resets the alarms but not the rule state or the history. A posture streak that has already
// reached its limit therefore raises again on the next alarming reading. No alarm_state_changed is
// sent, only the status signal.
void DeviceData::clear_all_alarms()
{
    for (auto &c : m_conditions)
        c = AlarmCondition{};
    current_alarms.clear();
    alarm_message.clear();
    emit status_updated(mac_address, value_of(status));
}

// Works from the wording alone, so a changed alarm text has to be changed here as well, or the
// message ends in nullopt. The first phrase found decides.
std::optional<AlarmCategory> DeviceData::get_alarm_category_from_message(const QString &message)
{
    if (message.contains(u"姿态警告"))
        return AlarmCategory::POSTURE;
    if (message.contains(u"呼吸暂停警告"))
        return AlarmCategory::BREATHING_PAUSE;
    if (message.contains(u"高温警告") || message.contains(u"低温/脱落警告"))
        return AlarmCategory::TEMPERATURE;
    if (message.contains(u"呼吸急促警告"))
        return AlarmCategory::RAPID_BREATHING;
    if (message.contains(u"呛奶/运动/呼吸异常警告"))
        return AlarmCategory::CHOKING;
    if (message.contains(u"激烈活动/睡醒警告"))
        return AlarmCategory::INTENSE_ACTIVITY;
    if (message.contains(u"设备离线") || message.contains(u"传感器未佩戴") || message.contains(u"电量低"))
        return AlarmCategory::TECHNICAL;
    return std::nullopt;
}

std::vector<AlarmCategory> DeviceData::get_categories_from_current_alarms() const
{
    std::vector<AlarmCategory> out;
    // Follows the order of the category table, not the urgency order of shown_alarms.
    for (const AlarmCategoryInfo &info : ALARM_CATEGORIES) {
        if (category_has_active_alarm(info.member))
            out.push_back(info.member);
    }
    return out;
}

std::vector<AlarmCategory> DeviceData::alarm_priority_categories()
{
    std::vector<AlarmCategory> out;
    for (const AlarmCategoryInfo &info : ALARM_CATEGORIES)
        out.push_back(info.member);
    return out;
}

bool DeviceData::category_has_active_alarm(AlarmCategory category) const
{
    for (AlarmType type : types_of(category)) {
        // current_alarms keeps latched types too, so an ended but unacknowledged alarm counts as
        // active here.
        if (current_alarms.contains(type))
            return true;
    }
    return false;
}

// Categories with a single type return their text even when no such alarm is shown. Temperature
// and technical have several types, so they look at current_alarms and return an empty string when
// none is there.
QString DeviceData::message_for_category(AlarmCategory category) const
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
        // Both can be present, for instance when one of them is latched; high temperature then
        // wins.
        if (current_alarms.contains(AlarmType::HIGH_TEMP))
            return alarm_message_of(AlarmType::HIGH_TEMP);
        if (current_alarms.contains(AlarmType::LOW_TEMP))
            return alarm_message_of(AlarmType::LOW_TEMP);
        return QString();
    case AlarmCategory::TECHNICAL:
        // Same order as the ranks in order_within_priority.
        for (AlarmType type : {AlarmType::SENSOR_UNWORN, AlarmType::DEVICE_OFFLINE, AlarmType::BATTERY_LOW}) {
            if (current_alarms.contains(type))
                return alarm_message_of(type);
        }
        return QString();
    }
    return QString();
}

void DeviceData::_refresh_alarm_message()
{
    // The most urgent shown alarm, by the priority table.
    const std::optional<AlarmType> top = top_alarm();
    alarm_message = top ? alarm_message_of(*top) : QString();
}

// ---------------------------------------------------------------- deadlines

std::optional<double> DeviceData::next_deadline() const
{
    // Collects the earliest steady time at which run_deadlines has something to do, nullopt when
    // nothing is waiting. The sources here must match the steps there: a kind of deadline missing
    // here would give no time to wake for.
    std::optional<double> next;
    const auto consider = [&next](double at) {
        if (!next || at < *next)
            next = at;
    };
    for (const AlarmCondition &c : m_conditions) {
        if (c.shown() && c.paused_until_steady)
            consider(*c.paused_until_steady);
    }
    // not_worn_since stays set after the alarm is raised, so without the active check this would
    // keep returning a time already past.
    if (m_rule_state.not_worn_since && !m_conditions[index_of(AlarmType::SENSOR_UNWORN)].active)
        consider(*m_rule_state.not_worn_since + NOT_WORN_ALARM_S);
    if (const auto pause = _breathing_pause_deadline())
        consider(*pause);
    return next;
}

// Does the work that falls due without a new reading. Returns true when a pause ended or an alarm
// was raised, and can be called early or repeatedly without effect.
bool DeviceData::run_deadlines(double steady)
{
    bool changed = false;
    // Pauses that ran out: a condition that still holds is heard again and,
    // should it now end by itself, latches like one nobody handled.
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        AlarmCondition &c = m_conditions[static_cast<std::size_t>(i)];
        if (!c.shown() || !c.paused_until_steady || steady < *c.paused_until_steady)
            continue;
        // Also takes this pause out of next_deadline, which would otherwise keep returning it.
        c.paused_until_steady.reset();
        c.handled = false;
        changed = true;
        emit alarm_state_changed(mac_address, value_of(static_cast<AlarmType>(i)), QStringLiteral("pause_ended"));
    }
    // Ending a pause makes the alarm unhandled, which can move it ahead of others of its priority
    // and so change the message.
    if (changed)
        _refresh_alarm_message();
    if (m_rule_state.not_worn_since && steady >= *m_rule_state.not_worn_since + NOT_WORN_ALARM_S
        && !m_conditions[index_of(AlarmType::SENSOR_UNWORN)].active) {
        _raise(AlarmType::SENSOR_UNWORN);
        changed = true;
    }
    // With a threshold of 20 s the deadline is 16 s after the start, because the counter begins at
    // 4; at that moment the check below also reaches 20.
    if (const auto pause = _breathing_pause_deadline(); pause && steady >= *pause) {
        const bool was = m_conditions[index_of(AlarmType::BREATHING_WEAK)].active;
        check_breathing_pause_alarm_with_timing(steady);
        // Compared rather than assumed: if the temperature is too low or the sensor is reported
        // unworn, the check stops the timing instead of raising.
        changed = changed || was != m_conditions[index_of(AlarmType::BREATHING_WEAK)].active;
    }
    return changed;
}

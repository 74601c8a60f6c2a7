// The alarm rules of the device record: run while a reading is taken in, with
// that message's processing time on the steady face as "now".
#include "device_data.h"

#include "utils/clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A sensor colder than this is not on the baby's skin.
constexpr double NOT_WORN_BELOW = 33.0;
// Below this the wave is not trusted for the breathing-pause rule.
constexpr double BREATHING_BLOCK_BELOW = 34.0;
constexpr double PAUSE_WAVE_LEVEL = 0.1;
constexpr int TEMPERATURE_STREAK = 3;
constexpr int POSTURE_STREAK = 10;
constexpr std::size_t RAPID_BREATHING_COUNT = 20;
// The card shows the battery red at this level.
constexpr int BATTERY_LOW_AT_OR_BELOW = 20;
// A battery reading hovers around a level; only a real charge re-arms.
constexpr int BATTERY_RECOVERED_ABOVE = 30;

// Streaks count readings; they stop growing rather than overflow.
void bump(int &streak)
{
    if (streak < std::numeric_limits<int>::max())
        ++streak;
}

} // namespace

void DeviceData::_raise(AlarmType type)
{
    // A pause covers the episode a nurse handled, never a new one.
    trigger_alarm(type, alarm_message_of(type));
}

// ---------------------------------------------------------------- temperature

void DeviceData::_check_temperature_alarm(double now)
{
    const AlarmRuleSettings &s = m_rules;
    if (!s.high_temp_alarm_enabled && !s.low_temp_alarm_enabled) {
        drop_alarm(AlarmType::HIGH_TEMP);
        drop_alarm(AlarmType::LOW_TEMP);
        m_rule_state.temperature_abnormal_streak = 0;
        m_rule_state.low_temp_abnormal_streak = 0;
        m_rule_state.low_temp_normal_streak = 0;
        // The low switch is off here too: that ends the period, as it does
        // with the high switch on, so re-enabling it can raise again.
        m_rule_state.low_temp_alarm_triggered_once = false;
        return;
    }

    // A long gap starts a new period: the low alarm may be raised once more,
    // while a current one stays until the readings recover.
    if (m_rule_state.temperature_last_data_time
        && (now - *m_rule_state.temperature_last_data_time) / 60.0 > m_rule_state.low_temp_reset_interval_minutes) {
        m_rule_state.low_temp_alarm_triggered_once = false;
        m_rule_state.low_temp_abnormal_streak = 0;
        m_rule_state.low_temp_normal_streak = 0;
    }
    m_rule_state.temperature_last_data_time = now;

    if (s.high_temp_alarm_enabled && temperature > s.high_temp_threshold) {
        bump(m_rule_state.temperature_abnormal_streak);
        if (m_rule_state.temperature_abnormal_streak >= TEMPERATURE_STREAK)
            _raise(AlarmType::HIGH_TEMP);
    } else {
        m_rule_state.temperature_abnormal_streak = 0;
        if (s.high_temp_alarm_enabled)
            clear_alarm(AlarmType::HIGH_TEMP);
        else
            drop_alarm(AlarmType::HIGH_TEMP);
    }

    if (!s.low_temp_alarm_enabled) {
        m_rule_state.low_temp_abnormal_streak = 0;
        m_rule_state.low_temp_normal_streak = 0;
        m_rule_state.low_temp_alarm_triggered_once = false;
        drop_alarm(AlarmType::LOW_TEMP);
        return;
    }
    if (temperature < s.low_temp_threshold) {
        bump(m_rule_state.low_temp_abnormal_streak);
        m_rule_state.low_temp_normal_streak = 0;
        if (m_rule_state.low_temp_abnormal_streak >= TEMPERATURE_STREAK
            && !m_rule_state.low_temp_alarm_triggered_once) {
            trigger_alarm(AlarmType::LOW_TEMP, alarm_message_of(AlarmType::LOW_TEMP));
            m_rule_state.low_temp_alarm_triggered_once = true;
        }
    } else {
        bump(m_rule_state.low_temp_normal_streak);
        m_rule_state.low_temp_abnormal_streak = 0;
        if (m_rule_state.low_temp_normal_streak >= TEMPERATURE_STREAK) {
            m_rule_state.low_temp_alarm_triggered_once = false;
            clear_alarm(AlarmType::LOW_TEMP);
        }
    }
}

// ---------------------------------------------------------------- posture

void DeviceData::_check_posture_alarm()
{
    if (temperature < NOT_WORN_BELOW) {
        clear_alarm(AlarmType::POSTURE_ABNORMAL);
        m_rule_state.posture_abnormal_streak = 0;
        return;
    }
    const AlarmRuleSettings &s = m_rules;
    if (!s.prone_sleep_alarm && !s.left_side_alarm && !s.right_side_alarm && !s.standing_alarm
        && !s.walking_alarm && !s.crawling_alarm && !s.handstand_alarm) {
        drop_alarm(AlarmType::POSTURE_ABNORMAL);
        return;
    }
    bool alarming = false;
    switch (current_posture) {
    case PostureType::POS_LIEDOWN:
        alarming = s.prone_sleep_alarm;
        break;
    case PostureType::POS_LEFT:
        alarming = s.left_side_alarm;
        break;
    case PostureType::POS_RIGHT:
        alarming = s.right_side_alarm;
        break;
    case PostureType::POS_STAND:
        alarming = s.standing_alarm;
        break;
    case PostureType::WALK:
        alarming = s.walking_alarm;
        break;
    case PostureType::CRAWL:
        alarming = s.crawling_alarm;
        break;
    case PostureType::POS_HANDSTAND:
        alarming = s.handstand_alarm;
        break;
    case PostureType::POS_FLAT:
    case PostureType::POS_SIT:
    case PostureType::CRY:
    case PostureType::CRYING:
    case PostureType::UNKNOWN:
        break;
    }
    if (alarming) {
        bump(m_rule_state.posture_abnormal_streak);
        if (m_rule_state.posture_abnormal_streak >= POSTURE_STREAK)
            _raise(AlarmType::POSTURE_ABNORMAL);
    } else {
        clear_alarm(AlarmType::POSTURE_ABNORMAL);
        m_rule_state.posture_abnormal_streak = 0;
    }
}

// ---------------------------------------------------------------- breathing

bool DeviceData::_temperature_block_applies() const
{
    return data_received_flags.temperature && temperature < BREATHING_BLOCK_BELOW;
}

void DeviceData::_stop_breathing_pause_timing()
{
    m_rule_state.breathing_pause_start_time.reset();
    m_rule_state.is_breathing_pause_timing = false;
}

bool DeviceData::_not_worn_state() const
{
    return _temperature_block_applies() || sleep_status == SleepStatus::UNWORN;
}

void DeviceData::_update_not_worn(double steady)
{
    if (!_not_worn_state()) {
        m_rule_state.not_worn_since.reset();
        clear_alarm(AlarmType::SENSOR_UNWORN);
        return;
    }
    if (!m_rule_state.not_worn_since)
        m_rule_state.not_worn_since = steady;
    else if (steady >= *m_rule_state.not_worn_since + NOT_WORN_ALARM_S)
        _raise(AlarmType::SENSOR_UNWORN);
}

void DeviceData::_enter_temperature_block()
{
    // Whatever the low-temperature switch says: the pause rule stops here.
    // A pause alarm already raised stays: nobody has seen the baby breathe.
    _stop_breathing_pause_timing();
    m_rule_state.breathing_blocked_by_temperature = true;
}

void DeviceData::_leave_temperature_block()
{
    m_rule_state.breathing_blocked_by_temperature = false;
}

int DeviceData::_pause_counter(double now) const
{
    if (!m_rule_state.is_breathing_pause_timing || !m_rule_state.breathing_pause_start_time)
        return 0;
    const double counter = 4.0 + (now - *m_rule_state.breathing_pause_start_time);
    if (!(counter >= 4.0)) // also catches NaN
        return 4;
    if (counter >= 99.0)
        return 99;
    return static_cast<int>(counter);
}

int DeviceData::get_breathing_pause_seconds() const
{
    return _pause_counter(clock_source::steady());
}

void DeviceData::_check_breathing_pause_alarm(double wave, double now)
{
    if (_temperature_block_applies()) {
        _enter_temperature_block();
        return;
    }
    if (sleep_status == SleepStatus::UNWORN) {
        // The wave says nothing now; a raised pause alarm stays.
        _stop_breathing_pause_timing();
        return;
    }
    if (!m_rules.breathing_pause_alarm_enabled) {
        _stop_breathing_pause_timing();
        drop_alarm(AlarmType::BREATHING_WEAK);
        return;
    }
    if (wave > PAUSE_WAVE_LEVEL) {
        // Breathing again ends the episode; an unhandled one latches.
        _stop_breathing_pause_timing();
        clear_alarm(AlarmType::BREATHING_WEAK);
        return;
    }
    if (!m_rule_state.is_breathing_pause_timing) {
        m_rule_state.breathing_pause_start_time = now;
        m_rule_state.is_breathing_pause_timing = true;
        return;
    }
    // The shown counter stops at 99, the comparison does not: a threshold
    // above 99 s must still raise. Below that the two agree.
    const double reached = std::max(4.0, std::floor(4.0 + (now - *m_rule_state.breathing_pause_start_time)));
    if (reached >= m_rules.breathing_pause_seconds)
        _raise(AlarmType::BREATHING_WEAK);
}

std::optional<double> DeviceData::_breathing_pause_deadline() const
{
    if (!m_rule_state.is_breathing_pause_timing || !m_rule_state.breathing_pause_start_time
        || !data_received_flags.breathing_wave || breathing_wave > PAUSE_WAVE_LEVEL
        || !m_rules.breathing_pause_alarm_enabled || alarm_condition(AlarmType::BREATHING_WEAK).active)
        return std::nullopt;
    // The counter is floor(4 + elapsed): it reaches the threshold this long after the start.
    const double after = std::max(0.0, std::ceil(m_rules.breathing_pause_seconds) - 4.0);
    return *m_rule_state.breathing_pause_start_time + after;
}

void DeviceData::check_breathing_pause_alarm_with_timing(double steady)
{
    if (!data_received_flags.breathing_wave || breathing_wave > PAUSE_WAVE_LEVEL
        || !m_rule_state.is_breathing_pause_timing)
        return;
    _check_breathing_pause_alarm(breathing_wave, steady);
}

void DeviceData::check_breathing_pause_alarm_with_timing()
{
    check_breathing_pause_alarm_with_timing(clock_source::steady());
}

void DeviceData::_check_rapid_breathing_alarm(double now)
{
    if (!m_rules.rapid_breathing_alarm_enabled) {
        m_rule_state.rapid_breathing_events.clear();
        drop_alarm(AlarmType::BREATHING_RAPID);
        return;
    }
    if (temperature < NOT_WORN_BELOW) {
        m_rule_state.rapid_breathing_events.clear();
        clear_alarm(AlarmType::BREATHING_RAPID);
        return;
    }
    const double window_start = now - m_rule_state.rapid_breathing_window_minutes * 60.0;
    std::erase_if(m_rule_state.rapid_breathing_events, [window_start](double t) { return t < window_start; });
    if (breathing_rate > m_rules.rapid_breathing_threshold) {
        m_rule_state.rapid_breathing_events.push_back(now);
        // Only "more than 20 in the window" matters: the newest 21 decide it,
        // and a flood of readings cannot grow the list.
        while (m_rule_state.rapid_breathing_events.size() > RAPID_BREATHING_COUNT + 1)
            m_rule_state.rapid_breathing_events.pop_front();
    }
    if (m_rule_state.rapid_breathing_events.size() > RAPID_BREATHING_COUNT)
        _raise(AlarmType::BREATHING_RAPID);
    else
        clear_alarm(AlarmType::BREATHING_RAPID); // the window no longer holds more than 20
}

// ---------------------------------------------------------------- technical

void DeviceData::_check_battery_alarm()
{
    if (battery_level > BATTERY_RECOVERED_ABOVE) {
        m_rule_state.battery_low_raised = false;
        clear_alarm(AlarmType::BATTERY_LOW);
        return;
    }
    if (battery_level > BATTERY_LOW_AT_OR_BELOW || m_rule_state.battery_low_raised)
        return;
    _raise(AlarmType::BATTERY_LOW);
    m_rule_state.battery_low_raised = true; // once per discharge
}

void DeviceData::_clear_technical_on_contact()
{
    if (status == DeviceStatus::ONLINE)
        clear_alarm(AlarmType::DEVICE_OFFLINE);
}

bool DeviceData::mark_offline()
{
    // A device never heard from since it was watched, or reported
    // disconnected, is as unwatched as one that went quiet.
    if (alarm_condition(AlarmType::DEVICE_OFFLINE).active)
        return false;
    status = DeviceStatus::OFFLINE;
    if (!offline_since)
        offline_since = clock_source::steady();
    _raise(AlarmType::DEVICE_OFFLINE);
    emit status_updated(mac_address, value_of(status));
    return true;
}

/*
 * Turns reported conditions into alarms once they have lasted long enough, and says when the alarm
 * sound must start or stop. A report stores the start on two clocks and runs the check at once;
 * the check promotes what is due and arms one single-shot timer for the rest, whose time-out runs
 * the same check again. Every method that changes an alarm's state reads wants_sound() first and
 * hands that value to _update_sound() last, so sound signals mark a change of the whole set and
 * not of one alarm.
 */
#include "core/station_alarms.h"

#include "utils/clock.h"
#include "utils/logging.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <exception>

namespace {

// A broker blip of a few seconds reconnects by itself; longer means the
// ward is unwatched.
constexpr double MQTT_DOWN_DELAY_S = 10.0;
// The writer retries a busy file for a while before that is a real loss.
constexpr double HISTORY_FAILING_DELAY_S = 30.0;

} // namespace

StationAlarms::StationAlarms(QObject *parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Qt does not support exceptions that leave a slot and pass through the event loop, so a
        // failing check ends here as a log entry.
        try {
            check();
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("技术报警检查失败: ") + QString::fromUtf8(e.what()));
        }
    });
}

StationAlarms::~StationAlarms() = default;

// A delay of 0 makes the condition an alarm inside the set_condition() call that reports it,
// because that call runs check() itself.
double StationAlarms::delay_seconds(Condition condition)
{
    switch (condition) {
    case Condition::MQTT_DOWN:
        return MQTT_DOWN_DELAY_S;
    case Condition::HISTORY_WRITE_FAILING:
        return HISTORY_FAILING_DELAY_S;
    case Condition::SOUND_UNAVAILABLE:
    case Condition::REST_UNREACHABLE:
    case Condition::SIGN_IN_EXPIRED:
        return 0.0;
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new condition is not handled.
    return 0.0;
}

bool StationAlarms::sounds(Condition condition)
{
    // The devices keep being watched without the server: shown, not heard.
    return condition != Condition::REST_UNREACHABLE && condition != Condition::SIGN_IN_EXPIRED;
}

QString StationAlarms::description(Condition condition)
{
    switch (condition) {
    case Condition::MQTT_DOWN:
        return QStringLiteral("监护中断：消息服务器未连接");
    case Condition::HISTORY_WRITE_FAILING:
        return QStringLiteral("历史数据无法保存：数据库写入失败");
    case Condition::SOUND_UNAVAILABLE:
        return QStringLiteral("报警声音不可用：请检查音箱或声卡");
    case Condition::REST_UNREACHABLE:
        return QStringLiteral("中心服务器无法连接");
    case Condition::SIGN_IN_EXPIRED:
        return QStringLiteral("登录已失效，请重新登录（监护照常进行）");
    }
    return QString();
}

// The time is when the condition began, not when it became an alarm: a broker lost at 02:14:55 and
// promoted at 02:15:05 reads 02:14.
QString StationAlarms::_text(Condition condition, const State &state) const
{
    return description(condition) + u' ' + state.since.toString(QStringLiteral("HH:mm")) + QStringLiteral(" 起");
}

void StationAlarms::set_condition(Condition condition, bool active)
{
    State &state = m_states[index_of(condition)];
    if (state.active == active)
        return;
    // Taken before the state changes; read afterwards, it would equal the new value and
    // _update_sound() would signal nothing.
    const bool was_wanted = wants_sound();
    state.active = active;
    if (active) {
        // The steady time measures the delay and the wall time is for display, so a correction of
        // the system clock does not shorten or lengthen the wait. Both must be set before check()
        // reads them.
        state.since_steady = clock_source::steady();
        state.since = clock_source::now_datetime();
        state.alarmed = false;
        state.acknowledged = false;
        check();
        return;
    }
    // A condition that ends within its delay was never an alarm, so a broker drop of 6 seconds
    // leaves neither a log entry nor a signal. The timer may still fire once for it; that check
    // finds nothing pending and stops it.
    const bool was_alarmed = state.alarmed;
    state.alarmed = false;
    state.acknowledged = false;
    if (was_alarmed) {
        qCInfo(lcMain).noquote() << QStringLiteral("技术报警结束: ") + description(condition);
        emit alarms_changed();
    }
    _update_sound(was_wanted);
}

bool StationAlarms::condition_active(Condition condition) const
{
    return m_states[index_of(condition)].active;
}

// Traced for a broker lost at steady time 100.0: the first check finds 10 s to go and sleeps the
// 1000 ms maximum; at 109.5 it finds 0.5 s and sleeps 500 ms; at 110.0 nothing is left and the
// alarm is raised.
void StationAlarms::check()
{
    const bool was_wanted = wants_sound();
    bool changed = false;
    std::optional<double> next_due; // seconds until the next pending condition is due
    const double now = clock_source::steady();
    for (int i = 0; i < CONDITION_COUNT; ++i) {
        // The loop index stands for the condition, so the enumerators must run from 0 to
        // CONDITION_COUNT - 1 without gaps.
        const auto condition = static_cast<Condition>(i);
        State &state = m_states[index_of(condition)];
        // An alarm already raised is passed over, so it is logged once and keeps its
        // acknowledgement until the condition ends.
        if (!state.active || state.alarmed)
            continue;
        const double due = state.since_steady + delay_seconds(condition) - now;
        if (due <= 0.0) {
            state.alarmed = true;
            changed = true;
            qCWarning(lcMain).noquote() << QStringLiteral("技术报警: ") + _text(condition, state);
        } else if (!next_due || due < *next_due) {
            next_due = due;
        }
    }
    // Woken at the deadline, not up to a tick after it; at least once a
    // second, so a clock that moves otherwise is followed too.
    if (next_due)
        m_timer.start(std::clamp(static_cast<int>(std::ceil(*next_due * 1000.0)), 1, CHECK_INTERVAL_MS));
    else
        m_timer.stop();
    // Sent after the loop and after the timer is armed, so a slot that calls alarms() sees all
    // promotions of this pass together.
    if (changed)
        emit alarms_changed();
    _update_sound(was_wanted);
}

QList<StationAlarms::Alarm> StationAlarms::alarms() const
{
    QList<Alarm> out;
    for (int i = 0; i < CONDITION_COUNT; ++i) {
        const auto condition = static_cast<Condition>(i);
        const State &state = m_states[index_of(condition)];
        if (state.alarmed)
            out.append(Alarm{condition, _text(condition, state), state.since, sounds(condition), state.acknowledged,
                             priority_of(condition)});
    }
    return out;
}

bool StationAlarms::has_alarms() const
{
    return std::any_of(m_states.cbegin(), m_states.cend(), [](const State &s) { return s.alarmed; });
}

bool StationAlarms::wants_sound() const
{
    for (int i = 0; i < CONDITION_COUNT; ++i) {
        const State &state = m_states[static_cast<std::size_t>(i)];
        if (state.alarmed && !state.acknowledged && sounds(static_cast<Condition>(i)))
            return true;
    }
    return false;
}

// Uses the same filter as wants_sound(), so it gives nullopt exactly when that is false.
std::optional<AlarmPriority> StationAlarms::wanted_sound_priority() const
{
    std::optional<AlarmPriority> best;
    for (int i = 0; i < CONDITION_COUNT; ++i) {
        const auto condition = static_cast<Condition>(i);
        const State &state = m_states[static_cast<std::size_t>(i)];
        if (!state.alarmed || state.acknowledged || !sounds(condition))
            continue;
        if (!best || more_urgent(priority_of(condition), *best))
            best = priority_of(condition);
    }
    return best;
}

// Conditions still inside their delay are left alone, so one that becomes an alarm a moment later
// is heard although the nurse has just acknowledged the others.
void StationAlarms::acknowledge()
{
    const bool was_wanted = wants_sound();
    bool changed = false;
    for (State &state : m_states) {
        if (state.alarmed && !state.acknowledged) {
            state.acknowledged = true;
            changed = true;
        }
    }
    if (!changed)
        return;
    qCInfo(lcMain).noquote() << QStringLiteral("技术报警已确认");
    emit alarms_changed();
    _update_sound(was_wanted);
}

// Signals only the change between silence and sound. A second sounding alarm raised while the
// first is unacknowledged gives alarms_changed() but no new sound_wanted(), and the end of one of
// two gives no stop.
void StationAlarms::_update_sound(bool was_wanted)
{
    const bool wanted = wants_sound();
    if (wanted && !was_wanted)
        emit sound_wanted();
    else if (!wanted && was_wanted)
        emit sound_stop_wanted();
}

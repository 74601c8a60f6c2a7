#pragma once

#include "models/alarm_priority.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <optional>

// The station's own technical alarms: the monitoring chain itself is broken
// (broker link, history writes, alarm sound, centre server). Callers report
// each condition as it starts and ends; a condition that lasts past its
// delay becomes an alarm, shown with the time it started, logged, and heard
// on the sound of its priority until a nurse acknowledges it or it ends.
//
// Delays are measured on the steady face of the injectable clock; the time
// shown is the wall time at which the condition started. A timer wakes at
// the next deadline (at least once a second) to promote conditions; check()
// does the same at once (tests call it after moving the fake clock). GUI
// thread only.
class StationAlarms final : public QObject
{
    Q_OBJECT

public:
    using Condition = StationCondition; // its priority is in models/alarm_priority.h
    static constexpr int CONDITION_COUNT = STATION_CONDITION_COUNT;
    static constexpr int CHECK_INTERVAL_MS = 1000;

    struct Alarm {
        Condition condition;
        QString text;      // "监护中断：消息服务器未连接 02:14 起"
        QDateTime since;   // local wall time the condition started
        bool sounds = true;
        bool acknowledged = false;
        AlarmPriority priority = AlarmPriority::LOW;
    };

    explicit StationAlarms(QObject *parent = nullptr);
    ~StationAlarms() override;
    Q_DISABLE_COPY_MOVE(StationAlarms)

    // Seconds a condition must last before it is an alarm.
    static double delay_seconds(Condition condition);
    // Whether the alarm of a condition is heard (the server one is shown only).
    static bool sounds(Condition condition);
    // The banner text without its time ("监护中断：消息服务器未连接").
    static QString description(Condition condition);

    // Start (active) or end of a condition; a repeat of the current state
    // changes nothing, so the start time stays the first one.
    void set_condition(Condition condition, bool active);
    bool condition_active(Condition condition) const;
    // Plain entry points for the places that learn of each condition.
    void set_mqtt_connected(bool connected) { set_condition(Condition::MQTT_DOWN, !connected); }
    void set_history_writing(bool ok) { set_condition(Condition::HISTORY_WRITE_FAILING, !ok); }
    void set_sound_available(bool ok) { set_condition(Condition::SOUND_UNAVAILABLE, !ok); }
    void set_rest_reachable(bool reachable) { set_condition(Condition::REST_UNREACHABLE, !reachable); }
    void set_sign_in_expired(bool expired) { set_condition(Condition::SIGN_IN_EXPIRED, expired); }

    // Promotes the conditions that lasted past their delay.
    void check();
    // The current alarms in condition order; empty when all is well.
    QList<Alarm> alarms() const;
    bool has_alarms() const;
    // True while an alarm that sounds is not acknowledged.
    bool wants_sound() const;
    // The most urgent of those; nullopt when none.
    std::optional<AlarmPriority> wanted_sound_priority() const;
    // The nurse saw the banner: the sound of the current alarms ends; a later
    // alarm sounds again.
    void acknowledge();

signals:
    // The list of alarms or their acknowledgement changed: the banner redraws.
    void alarms_changed();
    void sound_wanted();
    void sound_stop_wanted();

private:
    struct State {
        bool active = false;
        bool alarmed = false;
        bool acknowledged = false;
        double since_steady = 0.0;
        QDateTime since;
    };
    static std::size_t index_of(Condition condition) { return static_cast<std::size_t>(condition); }
    QString _text(Condition condition, const State &state) const;
    void _update_sound(bool was_wanted);

    std::array<State, CONDITION_COUNT> m_states{};
    QTimer m_timer;
};

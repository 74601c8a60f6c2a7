#pragma once

#include "utils/json.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The messages the stations of one branch share over the broker, and their
// checks. Everything that comes from the broker is outside input: a message
// is taken only from the branch's own topics, within its size, with an event
// id, device and station of a known form and a known alarm type; anything
// else is refused with the reason, never half taken.
namespace ward {

enum class Action { RAISE, ACKNOWLEDGE, IGNORE, TODO, RESOLVE, PAUSE };

// "raise", "acknowledge", ...: the wire name.
QString value_of(Action action);
std::optional<Action> action_from_value(const QString &text);

// Action messages are small; a device's state holds at most MAX_EVENTS events.
inline constexpr qsizetype MAX_ACTION_BYTES = 2048;
inline constexpr qsizetype MAX_STATE_BYTES = 16384;
inline constexpr std::size_t MAX_EVENTS = 32;
inline constexpr int MAX_STATION_CHARS = 32;
// A time further than this from the local clock is no time of this ward.
inline constexpr double MAX_CLOCK_SKEW_S = 24 * 3600.0;

// One nurse's action (or a raise) at one station.
struct ActionMessage
{
    Action action = Action::RAISE;
    QString event_id;
    QString device;     // lower-case MAC, as in the topic
    QString alarm_type; // "high_temp", ...
    QString station;    // the station's name, as shown
    QString station_id; // its client id: tells stations of one name apart
    double time = 0;    // wall time of the action
    double since = 0;   // wall time the episode began
    // The end of the audio pause it set (ignore, to-do, pause), wall time.
    std::optional<double> pause_until;
};

// What the branch knows of one event of a device.
struct EventState
{
    QString event_id;
    QString alarm_type;
    QString priority; // "high", "medium", "low"
    double since = 0;
    bool active = false;  // the episode holds (at the station that saw it last)
    bool latched = false; // ended unhandled: shown until acknowledged
    double seen_time = 0; // when active/latched were last observed
    QString status;       // "new", "ignored", "pending", "paused", "acknowledged", "resolved"
    double status_time = 0;
    QString status_station;
    std::optional<double> pause_until;
    QString pause_station;
};

// The retained state of one device: its current and latched events.
struct DeviceState
{
    QString device;
    QString station; // who published it last
    double time = 0;
    std::vector<EventState> events;
};

// Topics under the branch: <root>/action/<mac> and <root>/state/<mac>.
QString topic_root(const QString &branch);
QString action_topic(const QString &branch, const QString &device);
QString state_topic(const QString &branch, const QString &device);
// A branch name made a safe topic level ([A-Za-z0-9_-], at most 32).
QString branch_level(const QString &branch);

// Reading a broker message: a text member within bounds, nullopt when absent,
// not text or too long; fail() sets the reason (when asked for) and is false.
std::optional<QString> text_of(const Json &object, const char *key, int max_chars);
bool fail(QString *why, const QString &reason);

// The forms a field must have.
bool is_event_id(const QString &text);
bool is_device(const QString &text);
bool is_station_name(const QString &text);

// The status an action leaves, in the history's words.
QString status_of(Action action);

// Parse and check; on refusal *why says what was wrong (for the log line).
// device: the device named by the topic; the payload must agree with it.
// now: the local wall time the times are checked against.
std::optional<ActionMessage> parse_action(const QString &device, const QByteArray &payload, double now,
                                          QString *why = nullptr);
std::optional<DeviceState> parse_state(const QString &device, const QByteArray &payload, double now,
                                       QString *why = nullptr);

QByteArray to_payload(const ActionMessage &message);
QByteArray to_payload(const DeviceState &state);

// Which of two status changes stands: the later time, then the greater
// station name; true when (time_a, station_a) wins over (time_b, station_b).
bool status_wins(double time_a, const QString &station_a, double time_b, const QString &station_b);

} // namespace ward

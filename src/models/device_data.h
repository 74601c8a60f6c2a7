#pragma once

#include "models/bounded_history.h"
#include "models/device_enums.h"
#include "utils/json.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

class SilenceSettings;

// Whether a valid value of each kind has arrived.
struct DataReceivedFlags {
    bool posture = false;
    bool temperature = false;
    bool breathing_rate = false;
    bool breathing_wave = false;
    bool sleep = false;
};

// One raised alarm with the readings at the time of the raise.
struct AlarmEntry {
    double timestamp = 0.0; // epoch seconds
    AlarmType alarm_type = AlarmType::HIGH_TEMP;
    QString message;
    PostureType posture = PostureType::UNKNOWN;
    double temperature = 0.0;
    int breathing_rate = 0;
    double breathing_wave = 0.0;
};

// One alarm condition of a type, from its raise (one episode) until a nurse
// has handled it and it no longer holds. Handling pauses the sound of an
// episode that holds; an episode that ends before anyone handled it latches
// and stays shown until acknowledged.
struct AlarmCondition {
    bool active = false;  // the rule says it holds
    bool latched = false; // ended unhandled; shown until acknowledged
    bool handled = false; // a nurse acted on this episode (its sound is paused)
    double since = 0.0;   // wall time the episode began (shown, stored)
    double since_steady = 0.0;
    double ended = 0.0;   // wall time it stopped holding (shown while latched)
    std::optional<double> paused_until_steady; // end of the audio pause
    double paused_until = 0.0;                 // the same end, wall (shown)
    QString event_id;     // the stored event of this episode; set by the ward
    bool todo = false;    // a nurse made it a to-do: the page keys leave its event alone
    bool shown() const { return active || latched; }
};

// What a nurse's action did to one condition.
struct HandledAlarm {
    AlarmType type = AlarmType::HIGH_TEMP;
    QString event_id;
    bool acknowledged = false; // latched: gone now; otherwise its sound is paused
};

// The set of current alarm types.
class AlarmSet
{
public:
    bool contains(AlarmType type) const { return (m_bits & bit(type)) != 0; }
    void insert(AlarmType type) { m_bits |= bit(type); }
    void erase(AlarmType type) { m_bits &= static_cast<std::uint16_t>(~bit(type)); }
    void clear() { m_bits = 0; }
    bool empty() const { return m_bits == 0; }
    int size() const;
    std::vector<AlarmType> types() const; // in declaration order
    QStringList values() const;           // value texts, same order

private:
    static std::uint16_t bit(AlarmType type) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(type)); }
    std::uint16_t m_bits = 0;
};

// Thresholds and switches read from alarm_settings, kept typed because the
// rules consult them on every reading.
struct AlarmRuleSettings {
    bool high_temp_alarm_enabled = true;
    double high_temp_threshold = 38.0;
    bool low_temp_alarm_enabled = false;
    double low_temp_threshold = 32.5;
    bool prone_sleep_alarm = false;
    bool left_side_alarm = false;
    bool right_side_alarm = false;
    bool standing_alarm = false;
    bool walking_alarm = false;
    bool crawling_alarm = false;
    bool handstand_alarm = false;
    bool breathing_pause_alarm_enabled = true;
    double breathing_pause_seconds = 15;
    bool rapid_breathing_alarm_enabled = false;
    double rapid_breathing_threshold = 60;
};

// The alarm rules' own memory between readings (times on the steady face).
// Only the rules write it; the card's counter, diagnostics and tests read it.
struct AlarmRuleState {
    bool breathing_blocked_by_temperature = false;
    std::optional<double> breathing_pause_start_time;
    bool is_breathing_pause_timing = false;
    std::deque<double> rapid_breathing_events;
    int rapid_breathing_window_minutes = 20;
    int posture_abnormal_streak = 0;
    int temperature_abnormal_streak = 0;
    bool low_temp_alarm_triggered_once = false;
    // Steady time the sensor was first seen off (cold or reported unworn).
    std::optional<double> not_worn_since;
    int low_temp_abnormal_streak = 0;
    int low_temp_normal_streak = 0;
    std::optional<double> temperature_last_data_time;
    int low_temp_reset_interval_minutes = 30;
    // BATTERY_LOW was raised in this discharge; re-armed above the recovery level.
    bool battery_low_raised = false;
};

// The in-memory record of one device: identity, link status, latest readings,
// bounded histories, alarm settings, alarm rules and alarm state. Created,
// fed and read on the GUI thread only. Times are read from clock_source:
// what is stored or shown is epoch seconds (now()); what measures an interval
// is steady seconds (steady()), so a step of the wall clock changes no
// interval.
class DeviceData final : public QObject
{
    Q_OBJECT

public:
    // device_info: the server's device information record (id, baby_name,
    // baby_birthday, room_number, is_special_care, remarks). silence: where
    // the silence minutes are read (the settings store); null means the
    // built-in defaults.
    explicit DeviceData(const QString &mac_address, const Json &device_info = Json::object(),
                        const SilenceSettings *silence = nullptr, QObject *parent = nullptr);
    ~DeviceData() override;
    Q_DISABLE_COPY_MOVE(DeviceData)

    // --- intake ---
    void update_device_info(const Json &info);
    void update_alarm_settings(const Json &settings);
    void process_status_message(const Json &message);
    void process_data_message(const Json &message);

    // --- readings and link ---
    int get_baby_age_days() const;
    QString get_connection_status_text() const;
    int get_signal_strength_level() const;
    int get_signal_percent() const;
    bool has_status_payload() const { return m_status_payload_received; }
    // kind: posture, temperature, breathing_rate, breathing_wave, sleep
    bool has_received_data(const QString &kind) const;
    bool is_posture_alarm_active() const;
    bool is_temperature_alarm_active() const;
    bool is_breathing_pause_alarm_active() const;
    bool is_rapid_breathing_alarm_active() const;
    // The pause counter shown on the card; 0 when no pause is being timed.
    int get_breathing_pause_seconds() const;
    Json get_breathing_pause_alarm_debug_info() const;
    Json to_dict() const;
    QDateTime last_seen_datetime() const; // invalid while absent

    const Json &alarm_settings() const { return m_alarm_settings; }
    const AlarmRuleSettings &alarm_rule_settings() const { return m_rules; }
    const AlarmRuleState &rule_state() const { return m_rule_state; }
    // A breathing pause is being timed (the card's counter runs).
    bool is_breathing_pause_timing() const { return m_rule_state.is_breathing_pause_timing; }

    // --- alarm rules ---
    // The card's once-a-second run of the breathing-pause rule with `steady`
    // (clock_source::steady()) in place of a message time; does nothing unless
    // a low wave is being timed.
    void check_breathing_pause_alarm_with_timing(double steady);
    void check_breathing_pause_alarm_with_timing();
    // The offline time-out passed: an online device turns offline and raises
    // DEVICE_OFFLINE. False when it was not online (nothing changes).
    bool mark_offline();

    // --- alarm state ---
    // A new episode of the type unless one holds; stored and heard whatever
    // pause or block is in force.
    void trigger_alarm(AlarmType type, const QString &message);
    // The condition ended: gone when a nurse handled it, else latched.
    void clear_alarm(AlarmType type);
    // Gone without latching (its switch was turned off).
    void drop_alarm(AlarmType type);
    // A nurse handled a category: each of its conditions that holds has its
    // sound paused for the category's minutes, each latched one is
    // acknowledged. What it did, most urgent first.
    std::vector<HandledAlarm> silence_alarm_by_type(AlarmCategory category);
    // The page keys: every shown condition not yet handled, each category
    // for its minutes.
    std::vector<HandledAlarm> silence_unhandled_alarms();
    // A category has a shown condition whose sound is paused.
    bool is_alarm_silenced(AlarmCategory category) const;
    // Pauses every shown condition for that many seconds.
    void silence_alarms(double seconds = 15);
    bool is_alarm_silenced() const;
    void clear_all_alarms();
    void set_alarm_blocked(bool blocked) { alarm_blocked = blocked; }
    // The category a raised alarm's message names; nullopt for any other text.
    static std::optional<AlarmCategory> get_alarm_category_from_message(const QString &message);
    std::vector<AlarmCategory> get_categories_from_current_alarms() const; // priority order
    static std::vector<AlarmCategory> alarm_priority_categories();
    bool category_has_active_alarm(AlarmCategory category) const;
    QString message_for_category(AlarmCategory category) const;
    // End of the latest pause of a category's shown conditions, wall; nullopt
    // when none is paused.
    std::optional<double> silenced_until(AlarmCategory category) const;
    // Minutes a pause of this category lasts: the stored value up to
    // MAX_SILENCE_MINUTES, else the default.
    double silence_minutes_for(AlarmCategory category) const;

    const AlarmCondition &alarm_condition(AlarmType type) const
    {
        return m_conditions[static_cast<std::size_t>(type)];
    }
    void set_event_id(AlarmType type, const QString &event_id);
    void mark_todo(AlarmType type) { m_conditions[static_cast<std::size_t>(type)].todo = true; }
    // Another station handled this episode: only the condition of the type
    // still carrying event_id is touched (never another category, device or
    // a newer episode). One that holds has its sound paused for `seconds`,
    // a latched one is acknowledged. Nullopt when there was none to handle.
    std::optional<HandledAlarm> handle_episode(AlarmType type, const QString &event_id, double seconds);
    // A latched alarm another station still shows (this one started after
    // its episode ended): shown until acknowledged. False when the type
    // already shows a condition.
    bool restore_latched(AlarmType type, const QString &event_id, double since, double ended);
    bool is_alarm_paused(AlarmType type) const; // shown and its sound paused now
    // Shown and not paused: wants to be heard (a block or mute aside).
    bool alarm_wants_sound(AlarmType type) const;
    // The shown alarms, most urgent first: priority, then unhandled before
    // handled, then the oldest.
    std::vector<AlarmType> shown_alarms() const;
    std::optional<AlarmType> top_alarm() const;

    // --- deadlines (the ward's timer, steady face) ---
    // The next steady time at which something of this record is due: a
    // breathing pause reaching its threshold, the sensor off for long
    // enough, a pause ending. nullopt when nothing is.
    std::optional<double> next_deadline() const;
    // Runs what is due at `steady`. True when an alarm changed state.
    bool run_deadlines(double steady);
    static constexpr double NOT_WORN_ALARM_S = 10.0;

    // --- identity ---
    QString mac_address;
    int device_id = 0;
    QString baby_name;
    QString baby_birthday;
    QString room_number;
    bool is_special_care = false;
    QString remarks;

    // --- link status ---
    DeviceStatus status = DeviceStatus::OFFLINE;
    int rssi = -100;
    int battery_level = 0;
    bool bluetooth_connected = false;
    std::optional<double> last_seen;        // wall, shown
    std::optional<double> last_seen_steady; // the offline time-out
    std::optional<double> offline_since;    // steady; reported disconnected or timed out

    // --- latest readings ---
    PostureType current_posture = PostureType::UNKNOWN;
    double temperature = 0.0;
    int breathing_rate = 0;
    double breathing_wave = 0.0;
    std::optional<WarningType> warning_event;
    SleepStatus sleep_status = SleepStatus::UNKNOWN;
    DataReceivedFlags data_received_flags;

    BoundedHistory<HistoryEntry<double>> temperature_history{HISTORY_MAX_LEN};
    BoundedHistory<HistoryEntry<PostureType>> posture_history{HISTORY_MAX_LEN};
    BoundedHistory<HistoryEntry<int>> breathing_rate_history{HISTORY_MAX_LEN};
    BoundedHistory<HistoryEntry<double>> breathing_wave_history{HISTORY_MAX_LEN};
    BoundedHistory<HistoryEntry<SleepStatus>> sleep_history{HISTORY_MAX_LEN};
    BoundedHistory<AlarmEntry> alarm_history{HISTORY_MAX_LEN};

    // --- alarm state ---
    AlarmSet current_alarms; // shown: holding or latched
    QString alarm_message;   // the most urgent shown alarm's message
    bool alarm_blocked = false; // the station's block: shown without flashing

signals:
    void data_updated(const QString &mac_address, const Json &message);
    void status_updated(const QString &mac_address, const QString &status);
    void alarm_triggered(const QString &mac_address, const QString &alarm_type, const QString &message);
    // A shown alarm changed state without a new raise (latched, pause ended,
    // acknowledged, dropped): the ward decides the sound again.
    void alarm_state_changed(const QString &mac_address, const QString &alarm_type, const QString &change);

private:
    static constexpr int HISTORY_MAX_LEN = 600;

    bool _apply_info(const Json &info); // true when any known member was present
    void _apply_status_event(const Json &message);
    void _take_posture(const Json &value, double now, bool &changed);
    // now: wall time for the histories; steady: for the rules.
    void _take_temperature(const Json &value, double now, double steady, bool &changed);
    void _take_breathing_rate(const Json &value, double now, double steady, bool &changed);
    void _take_breathing_wave(const Json &value, double now, double steady, bool &changed);
    void _take_warning(const Json &value, bool &changed);
    void _take_sleep(const Json &value, double now, bool &changed);

    void _check_posture_alarm();
    void _check_temperature_alarm(double now);
    void _check_breathing_pause_alarm(double wave, double now);
    void _check_rapid_breathing_alarm(double now);
    void _check_battery_alarm();
    // The sensor is off (cold or reported unworn) or back on.
    void _update_not_worn(double steady);
    bool _not_worn_state() const;
    void _clear_technical_on_contact();
    bool _temperature_block_applies() const;
    void _enter_temperature_block();
    void _leave_temperature_block();
    void _stop_breathing_pause_timing();
    int _pause_counter(double now) const;
    void _raise(AlarmType type);
    std::optional<double> _breathing_pause_deadline() const;
    void _pause(AlarmType type, double seconds, std::vector<HandledAlarm> &out);
    void _rebuild_rule_settings();
    void _refresh_alarm_message();

    const SilenceSettings *m_silence;
    Json m_alarm_settings;
    AlarmRuleSettings m_rules;
    std::array<AlarmCondition, ALARM_TYPE_COUNT> m_conditions{};
    AlarmRuleState m_rule_state;
    bool m_status_payload_received = false;
};

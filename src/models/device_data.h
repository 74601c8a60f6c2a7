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
    static constexpr int _history_max_len = 600;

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
    bool has_status_payload() const { return _status_payload_received; }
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

    // --- alarm rules ---
    // The card's once-a-second run of the breathing-pause rule with `steady`
    // (clock_source::steady()) in place of a message time; does nothing unless
    // a low wave is being timed.
    void _check_breathing_pause_alarm_with_timing(double steady);
    void _check_breathing_pause_alarm_with_timing();
    // The offline time-out passed: an online device turns offline and raises
    // DEVICE_OFFLINE. False when it was not online (nothing changes).
    bool mark_offline();

    // --- alarm state ---
    void _trigger_alarm(AlarmType type, const QString &message);
    void _clear_alarm(AlarmType type);
    // Silences a category (name as in the category table) for its configured
    // minutes and clears its alarm types.
    void silence_alarm_by_type(const QString &category);
    void silence_alarm_by_type(AlarmCategory category);
    bool _is_alarm_silenced(const QString &category) const;
    bool _is_alarm_silenced(AlarmCategory category) const;
    void silence_alarms(double seconds = 15);
    bool is_alarm_silenced() const;
    void clear_all_alarms();
    // Blocking keeps what was current as held; unblocking forgets the held set.
    void set_alarm_blocked(bool blocked);
    // The message of the highest-priority held type; empty when none is held.
    QString held_alarm_message() const;
    static QString get_alarm_category_from_message(const QString &message);
    QStringList get_categories_from_current_alarms() const;
    static QStringList _alarm_priority_categories();
    bool _category_has_active_alarm(const QString &category) const;
    bool _category_has_active_alarm(AlarmCategory category) const;
    QString _message_for_category(const QString &category) const;
    QString _message_for_category(AlarmCategory category) const;
    void _refresh_alarm_message();
    // End of a category's silence as wall time (shown); nullopt when never
    // silenced or unknown.
    std::optional<double> silenced_until(const QString &category) const;
    // Minutes a silence of this category lasts: the stored value up to
    // MAX_SILENCE_MINUTES, else the default.
    double silence_minutes_for(const QString &category) const;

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
    bool _status_payload_received = false;

    // --- latest readings ---
    PostureType current_posture = PostureType::UNKNOWN;
    double temperature = 0.0;
    int breathing_rate = 0;
    double breathing_wave = 0.0;
    std::optional<WarningType> warning_event;
    SleepStatus sleep_status = SleepStatus::UNKNOWN;
    DataReceivedFlags data_received_flags;

    BoundedHistory<HistoryEntry<double>> temperature_history{_history_max_len};
    BoundedHistory<HistoryEntry<PostureType>> posture_history{_history_max_len};
    BoundedHistory<HistoryEntry<int>> breathing_rate_history{_history_max_len};
    BoundedHistory<HistoryEntry<double>> breathing_wave_history{_history_max_len};
    BoundedHistory<HistoryEntry<SleepStatus>> sleep_history{_history_max_len};
    BoundedHistory<AlarmEntry> alarm_history{_history_max_len};

    // --- alarm state ---
    AlarmSet current_alarms;
    QString alarm_message;
    bool alarm_blocked = false;
    // Types whose raise the block swallowed and whose rule has not cleared
    // them since: shown as a hint so a blocked ward does not look quiet.
    AlarmSet held_alarms;
    std::array<std::optional<double>, ALARM_CATEGORY_COUNT> alarm_silenced_until{}; // by AlarmCategory; wall, shown
    std::array<std::optional<double>, ALARM_CATEGORY_COUNT> alarm_silence_steady_until{}; // the same ends, steady

    // --- alarm rule state (times on the steady face) ---
    bool _breathing_blocked_by_temperature = false;
    std::optional<double> breathing_pause_start_time;
    bool is_breathing_pause_timing = false;
    std::deque<double> rapid_breathing_events;
    int rapid_breathing_window_minutes = 20;
    int posture_abnormal_streak = 0;
    int temperature_abnormal_streak = 0;
    bool low_temp_alarm_triggered_once = false;
    int low_temp_abnormal_streak = 0;
    int low_temp_normal_streak = 0;
    std::optional<double> temperature_last_data_time;
    int low_temp_reset_interval_minutes = 30;
    // BATTERY_LOW was raised in this discharge; re-armed above the recovery level.
    bool battery_low_raised = false;

signals:
    void data_updated(const QString &mac_address, const Json &message);
    void status_updated(const QString &mac_address, const QString &status);
    void alarm_triggered(const QString &mac_address, const QString &alarm_type, const QString &message);

private:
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
    // The sensor came off while a pause was timed or alarmed: the pause rule
    // goes blind, so say so.
    void _sensor_taken_off();
    void _clear_technical_on_contact();
    bool _temperature_block_applies() const;
    void _enter_temperature_block();
    void _leave_temperature_block();
    void _stop_breathing_pause_timing();
    int _pause_counter(double now) const;
    // Raises unless the type's category is silenced.
    void _raise(AlarmType type);
    void _rebuild_rule_settings();

    const SilenceSettings *m_silence;
    Json m_alarm_settings;
    AlarmRuleSettings m_rules;
    std::map<QString, double> m_other_silenced_until; // silences of names outside the table; wall
    std::map<QString, double> m_other_silence_steady_until; // the same ends, steady
};

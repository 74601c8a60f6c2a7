#pragma once

#include "core/insertion_ordered_map.h"
#include "core/settings_keys.h"
#include "utils/json.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>
#include <vector>

#include "models/alarm_priority.h"
#include "models/device_data.h"

class AlarmEscalation;
class DataManager;
class DeviceData;
class Settings;
struct TodoItem;

// The last stored event of one device and alarm category.
struct CachedAlarmEvent
{
    QString event_id;
    QString message;
    std::optional<QString> metric_value_text;
    QDateTime timestamp; // local time when it was stored
};

// The event a nurse's alarm action works on: the cached one, the newest
// matching one of the history, or one stored for the occasion.
struct AlarmActionEvent
{
    QString event_id;
    QString message;
    QString metric_text; // empty without a metric
};

// The ward: the records of the signed-in branch in the server's order and
// what happens to them between the broker and the window. It turns readings
// and status messages into records and queued history, a raised alarm into a
// stored event (metric, snapshot, version-4 id), decides which alarm sound is
// wanted, runs the nurse's actions (bounded block and mute, page keys, alarm
// actions, to-dos) and every time-driven rule on one timer.
//
// Sound: `sound_changed` says the wanted sound may have changed;
// `wanted_sound_priority` is the most urgent shown alarm whose sound is not
// paused (none while blocked or muted). A latched alarm is heard until it is
// acknowledged, so a sound never plays without a card showing why.
//
// Time: one precise single-shot timer is set to the next deadline of the
// ward (a breathing pause reaching its threshold, a sensor off for 10 s, an
// audio pause ending, a device's offline time-out, the block or mute ending)
// on the steady face of the injectable clock; run_deadlines() does the same
// at once (tests call it after moving the fake clock).
//
// Threading: GUI thread only, like the records it owns.
class DeviceHub final : public QObject
{
    Q_OBJECT

public:
    static constexpr int PAGE_KEY_DEBOUNCE_MS = 500;
    static constexpr int IGNORED_MESSAGE_MS = 3000;

    // settings: outlives the hub; the records read their silence minutes
    // there. store: the history, null when it could not be created (then
    // nothing is stored, looked up or marked).
    DeviceHub(Settings &settings, DataManager *store, QObject *parent = nullptr);
    ~DeviceHub() override;
    Q_DISABLE_COPY_MOVE(DeviceHub)

    // --- records ---
    // A record for one entry of the server's device list, or null when the
    // entry is no object or has no MAC. A key listed twice replaces the
    // earlier record (device_removed comes first).
    DeviceData *add_device(const Json &device_info);
    // True when the device was on the dashboard.
    bool remove_device(const QString &mac_address);
    void clear_devices();
    DeviceData *record(const QString &mac_address) const; // any case of the MAC
    const QStringList &keys() const { return m_records.keys(); } // insertion order
    qsizetype device_count() const { return m_records.size(); }
    int online_count() const;

    // Merges a device list: records of listed devices stay with their
    // alarms, pauses and timers (their information is updated) and devices
    // no longer listed go. Returns the entries that are not records yet, for
    // the caller to add (add_device) with whatever shows them.
    Json merge_devices(const Json &devices);
    // The device's topics were subscribed: from now on it must be heard from
    // within the offline time-out.
    void device_subscribed(const QString &mac_address);

    // --- block and mute: bounded, ended by themselves ---
    static constexpr int MAX_PAUSE_MINUTES = 60;
    static constexpr int DEFAULT_PAUSE_MINUTES = 15;
    bool alarm_blocked() const;
    bool alarm_sound_enabled() const { return !sound_muted(); }
    bool sound_muted() const;
    // Wall time the block or mute ends; nullopt when not in force.
    std::optional<double> block_until() const;
    std::optional<double> mute_until() const;
    // minutes is bounded to 1..60; 0 or less ends it.
    void set_alarm_block(int minutes);
    void set_sound_mute(int minutes);
    // Whether device technical alarms (offline, sensor off, battery) sound:
    // the technical_alarm_sound setting, read at each decision.
    bool technical_sound_enabled() const;
    std::optional<CachedAlarmEvent> latest_event(const QString &key, AlarmCategory category) const;
    // Records with a shown alarm a nurse has not handled (what the hidden-
    // alarm notice points to), in insertion order; the block hides none.
    QStringList keys_with_unsilenced_alarms() const;
    // The most urgent shown alarm that wants to be heard; nullopt while
    // blocked or muted or when none does.
    std::optional<AlarmPriority> wanted_sound_priority() const;
    // Whether a shown alarm wants to be heard.
    bool alarm_wants_sound() const { return wanted_sound_priority().has_value(); }

    // --- intake (from the broker client and the records) ---
    void on_device_data_received(const QString &mac_address, const Json &payload);
    void on_device_status_received(const QString &mac_address, const Json &payload);
    void on_device_alarm_triggered(const QString &mac_address, const QString &alarm_type, const QString &message);
    static Json health_snapshot(const DeviceData &record);

    // --- nurse actions ---
    // The page keys: pauses every shown alarm nobody handled yet and marks
    // its event ignored; the number of events marked.
    int ignore_all_alarms();
    // A page key: ignores all unless one acted less than 500 ms ago. True when it acted.
    bool page_key_pressed();
    // How a nurse handled an alarm from its dialog.
    enum class AlarmChoice { IGNORE, TODO, CLOSED };
    // Pauses (or acknowledges) the category's shown alarms. The event the
    // dialog showed takes the choice (ignored, to-do, or paused when closed
    // without one); every other event it paused gets a "paused" row.
    void handle_alarm(const QString &key, AlarmCategory category, AlarmChoice choice, const QString &event_id);
    // The alarm line was pressed: the most urgent alarm's category, or
    // nullopt when the card shows none.
    std::optional<AlarmCategory> category_to_handle(const QString &key) const;
    // Null when the device is not on the dashboard or there is no store.
    std::optional<AlarmActionEvent> event_for_action(const QString &mac_address, AlarmCategory category);
    void resolve_event(const QString &event_id);
    QList<TodoItem> pending_todos(const QString &key) const;
    std::optional<int> pending_count(const QString &key) const; // null without a store

    // --- shared with the branch's other stations (WardSync) ---
    // Another station handled the episode event_id of `type`: its sound
    // pauses here until pause_until (wall), never longer than this
    // station's own minutes for the category; a latched one is
    // acknowledged. True when it changed something here.
    bool apply_remote_handling(const QString &key, AlarmType type, const QString &event_id,
                               std::optional<double> pause_until, const QString &station);
    // The branch agreed on another id for this episode: the record, the
    // cache and the history take it.
    bool adopt_event_id(const QString &key, AlarmType type, const QString &old_id, const QString &new_id);
    // A latched alarm the branch still shows, restored after a start.
    bool restore_latched_alarm(const QString &key, AlarmType type, const QString &event_id, double since,
                               double ended);

    // --- time ---
    // Runs everything due now and sets the timer to the next deadline.
    void run_deadlines();
    // A seen (or subscribed) device silent, or reported disconnected, for
    // offline_timeout_minutes turns offline and raises "设备离线".
    void check_device_offline_timeout();
    // The steady time the ward's timer is set for; nullopt when idle.
    std::optional<double> next_deadline() const { return m_next_deadline; }
    // High alarms nobody answers: its steps run on the ward's timer.
    AlarmEscalation &escalation() const { return *m_escalation; }

signals:
    // A record was made for the device (a new one or a replacement).
    void device_added(const QString &key);
    // The device's record is about to go (replaced, removed, cleared).
    void device_removed(const QString &key);
    // Values or link status changed: a shown card redraws.
    void record_changed(const QString &key);
    // A nurse's action or a deadline changed alarms: the card redraws now.
    void alarms_handled(const QString &key);
    // The wanted sound may have changed (wanted_sound_priority).
    void sound_changed();
    void alarm_block_changed(bool blocked);
    void sound_enabled_changed(bool enabled);
    void service_message(const QString &text, int timeout_ms);
    // For the branch's other stations: an event was raised here, and a
    // nurse here acted on one ("ignore", "todo", "pause", "acknowledge",
    // "resolve"; pause_until 0 when the action set no pause).
    void alarm_raised(const QString &key, const QString &alarm_type, const QString &event_id, double since);
    void alarm_action_taken(const QString &key, const QString &alarm_type, const QString &event_id,
                            const QString &action, double pause_until);
    void event_resolved(const QString &event_id);

private:
    // A stored row's alarm type text is one of the category's types.
    static bool _match_category(AlarmCategory category, const QString &alarm_type);
    void _release(const QString &key);
    DeviceData *_make_record(const QString &key, const Json &device_info);
    void _on_alarm_state_changed(const QString &mac_address, const QString &alarm_type, const QString &change);
    void _record_handled(const QString &key, const std::vector<HandledAlarm> &handled, const QString &how);
    void _arm_timer();
    double _offline_timeout_s() const;
    std::optional<double> _offline_deadline(const QString &key, const DeviceData &record, double timeout) const;
    // The end of a block or mute: wall (shown, stored), steady (measured).
    struct PauseEnd {
        std::optional<double> wall;
        std::optional<double> steady;
    };
    void _load_pause(SettingKey<EpochSeconds> key, PauseEnd &end);
    void _set_pause(PauseEnd &end, int minutes, SettingKey<EpochSeconds> key, const QString &what);
    void _store_pause(SettingKey<EpochSeconds> key, const std::optional<double> &until_wall);
    QString _describe(const DeviceData &record) const;
    void _share_handled(const QString &key, const DeviceData &record, const std::vector<HandledAlarm> &handled,
                        const QString &chosen_id, const QString &chosen_action);

    Settings &m_settings;
    DataManager *m_store;
    InsertionOrderedMap<DeviceData> m_records;
    QHash<QPair<QString, QString>, CachedAlarmEvent> m_latest_events; // (device key, category)
    bool m_first_live_logged = false; // the log tells when the ward first showed a live value
    PauseEnd m_block;
    PauseEnd m_mute;
    std::optional<qint64> m_page_key_ms; // steady time of the last page key acted on
    QHash<QString, double> m_watch_since; // steady time each device was subscribed
    QTimer *m_timer = nullptr;
    std::optional<double> m_next_deadline;
    AlarmEscalation *m_escalation = nullptr;
};

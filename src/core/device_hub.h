#pragma once

#include "core/insertion_ordered_map.h"
#include "utils/json.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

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
// stored event (metric, snapshot, version-4 id) and the latest-event cache,
// decides whether the alarm sound may play, and runs the nurse's actions
// (block, mute, ignore-all, page keys, alarm actions, to-dos) and the offline
// sweep. It draws nothing: the window follows its signals.
//
// Sound: `sound_wanted` means an alarm should be heard (a raise passed every
// check, or an alarm is still current after a nurse handled another);
// `sound_stop_wanted` ends the one alarm sound. Handling one device or
// category never silences another: after it the sound goes on while any
// record has a current alarm that is neither silenced nor blocked and may
// sound. A sound that outlived its alarm (the fever fell by itself) ends when
// the nurse presses that card's alarm line.
//
// Threading: GUI thread only, like the records it owns. "Now" is read from
// the injectable clock (utils/clock.h), so tests drive time.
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

    // --- switches and cache ---
    bool alarm_blocked() const { return m_alarm_blocked; }
    bool alarm_sound_enabled() const { return m_alarm_sound_enabled; }
    // Whether device technical alarms (offline, sensor off, battery) sound:
    // the technical_alarm_sound setting, read at each decision.
    bool technical_sound_enabled() const;
    std::optional<CachedAlarmEvent> latest_event(const QString &key, const QString &category) const;
    // Records with a current alarm of a category that is not silenced, in
    // insertion order; none while alarms are blocked.
    QStringList keys_with_unsilenced_alarms() const;
    // Whether a current alarm should be heard, leaving out one category of
    // one device (the one a nurse is handling); both empty leave out nothing.
    bool alarm_wants_sound(const QString &except_key = {}, const QString &except_category = {}) const;

    // --- intake (from the broker client and the records) ---
    void on_device_data_received(const QString &mac_address, const Json &payload);
    void on_device_status_received(const QString &mac_address, const Json &payload);
    void on_device_alarm_triggered(const QString &mac_address, const QString &alarm_type, const QString &message);
    bool sound_allowed(const DeviceData &record, const QString &message) const;
    static Json health_snapshot(const DeviceData &record);

    // --- nurse actions ---
    void toggle_alarm_block();
    void toggle_sound();
    // Silences every current category and marks its cached event ignored;
    // the number of events marked.
    int ignore_all_alarms();
    // A page key: ignores all unless one acted less than 500 ms ago. True when it acted.
    bool page_key_pressed();
    // The card silenced a category after its alarm line was pressed.
    void on_device_alarm_silenced(const QString &mac_address);
    // The alarm line was pressed while the record had no current alarm: an
    // alarm of it that sounded and cleared by itself is acknowledged, and the
    // sound ends unless another alarm is current.
    void acknowledge_alarm(const QString &mac_address);
    // Null when the device is not on the dashboard or there is no store.
    std::optional<AlarmActionEvent> event_for_action(const QString &mac_address, const QString &category);
    // The alarm action dialog's two choices and the to-do dialog's resolve.
    // category: the one the dialog shows; the card silences it only after the
    // dialog, so it does not keep the sound going meanwhile.
    void ignore_event(const QString &key, const QString &event_id, const QString &category = {});
    void add_todo(const QString &key, const QString &event_id, const QString &category = {});
    void resolve_event(const QString &event_id);
    QList<TodoItem> pending_todos(const QString &key) const;
    std::optional<int> pending_count(const QString &key) const; // null without a store
    static bool _match_category(const QString &category, const QString &alarm_type);

    // --- offline sweep (the window's status tick) ---
    // A seen device silent for longer than offline_timeout_minutes turns
    // offline; one that was online raises "设备离线".
    void check_device_offline_timeout();

signals:
    // The device's record is about to go (replaced, removed, cleared).
    void device_removed(const QString &key);
    // Values or link status changed: a shown card redraws.
    void record_changed(const QString &key);
    // A nurse's action cleared or silenced alarms, or marked an event: the card redraws now.
    void alarms_handled(const QString &key);
    void sound_wanted();
    void sound_stop_wanted();
    void alarm_block_changed(bool blocked);
    void sound_enabled_changed(bool enabled);
    void service_message(const QString &text, int timeout_ms);

private:
    void _release(const QString &key);
    void _want_sound();
    void _stop_sound();
    // After a nurse handled one device or category: on for the others, or off.
    void _settle_sound(const QString &handled_key, const QString &handled_category = {});

    Settings &m_settings;
    DataManager *m_store;
    InsertionOrderedMap<DeviceData> m_records;
    QHash<QPair<QString, QString>, CachedAlarmEvent> m_latest_events; // (device key, category)
    bool m_alarm_sound_enabled = true;
    bool m_alarm_blocked = false;
    std::optional<qint64> m_page_key_ms; // steady time of the last page key acted on
    QSet<QString> m_sounding;  // devices whose alarm wanted the sound since it last stopped
};

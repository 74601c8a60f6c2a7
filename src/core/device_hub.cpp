/*
 * Keeps the records of the devices on the dashboard and links incoming messages, alarm events, the
 * alarm sound and the nurse's actions. Messages update a record and go into the history, and a
 * record's alarm signal comes back here to be stored, cached as the latest event of its category
 * and possibly sounded. Actions find their event through that cache or the store, then settle the
 * sound by checking which alarms are still current. Sound is asked for and stopped through
 * signals, not played here. Records are kept under lower-case addresses, and the store may be
 * null, in which case the live state works without history.
 */
#include "core/device_hub.h"

#include "core/data_manager.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "models/json_value.h"
#include "models/alarm_format.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QUuid>

#include <algorithm>
#include <exception>

using jsonutil::qs;
using jsonutil::ss;

namespace {

QString new_event_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces); // version 4, random
}

// The measurement behind an alarm. A type with an empty string as raw, as for choking, means an
// alarm that has a metric name but no measured value.
struct Metric
{
    std::optional<QString> type;
    Json raw; // null without a metric
};

// Values come from the record as it is now, so this has to be called while the alarm is fresh.
// Alarm types not listed, such as the offline one, have no metric.
Metric metric_of_alarm(const DeviceData &record, const QString &alarm_type)
{
    if (alarm_type == u"high_temp" || alarm_type == u"low_temp")
        return {QStringLiteral("temp"), record.temperature};
    if (alarm_type == u"posture_abnormal")
        return {QStringLiteral("posture"), ss(value_of(record.current_posture))};
    if (alarm_type == u"breathing_rapid")
        return {QStringLiteral("rr"), record.breathing_rate};
    if (alarm_type == u"breathing_weak")
        return {QStringLiteral("wave"), record.breathing_wave};
    if (alarm_type == u"choking")
        return {QStringLiteral("choking"), ""};
    if (alarm_type == u"intense_activity")
        return {QStringLiteral("intense_activity"), ""};
    if (alarm_type == u"sensor_unworn")
        return {QStringLiteral("temp"), record.temperature};
    if (alarm_type == u"battery_low")
        return {QStringLiteral("battery_level"), record.battery_level};
    return {std::nullopt, nullptr};
}

// The technical type the card's alarm line shows.
QString technical_type_of(const DeviceData &record)
{
    // The order is the priority: with both DEVICE_OFFLINE and BATTERY_LOW current, the offline
    // type is returned. With none of the three current the answer is also offline, so the result
    // is not proof of an active alarm.
    for (AlarmType type : {AlarmType::SENSOR_UNWORN, AlarmType::DEVICE_OFFLINE, AlarmType::BATTERY_LOW}) {
        if (record.current_alarms.contains(type))
            return value_of(type);
    }
    return value_of(AlarmType::DEVICE_OFFLINE);
}

// The metric text of a category when an action has to make its own event.
QString metric_text_of_category(const DeviceData &record, const QString &category)
{
    // A value that cannot be formatted gives an empty text instead of an exception, because the
    // text is an extra and the nurse's action should still go through.
    try {
        if (category == u"technical") {
            const Metric metric = metric_of_alarm(record, technical_type_of(record));
            return metric.type ? format_metric_value(*metric.type, metric.raw) : QString();
        }
        if (category == u"temperature")
            return format_metric_value(QStringLiteral("temp"), record.temperature);
        if (category == u"posture")
            return format_metric_value(QStringLiteral("posture"), ss(value_of(record.current_posture)));
        if (category == u"rapid_breathing")
            return format_metric_value(QStringLiteral("rr"), record.breathing_rate);
        if (category == u"breathing_pause")
            return format_metric_value(QStringLiteral("wave"), record.breathing_wave);
        if (category == u"choking")
            return format_metric_value(QStringLiteral("choking"), "");
        if (category == u"intense_activity")
            return format_metric_value(QStringLiteral("intense_activity"), "");
    } catch (const std::exception &) {
    }
    return {};
}

// Used when an event has to be made from a category alone. A category not listed, "posture" among
// them, gives posture_abnormal. For "technical", event_for_action replaces this answer with the
// record's actual technical type.
QString alarm_type_of_category(const QString &category)
{
    if (category == u"breathing_pause")
        return QStringLiteral("breathing_weak");
    if (category == u"rapid_breathing")
        return QStringLiteral("breathing_rapid");
    if (category == u"temperature")
        return QStringLiteral("high_temp");
    if (category == u"choking" || category == u"intense_activity")
        return category;
    if (category == u"technical")
        return QStringLiteral("device_offline");
    return QStringLiteral("posture_abnormal");
}

} // namespace

// Both switches are read from the settings so that a block or a muted sound survives a restart.
// The settings are held by reference and must outlive the hub.
DeviceHub::DeviceHub(Settings &settings, DataManager *store, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_store(store)
    , m_alarm_sound_enabled(settings.get_bool("sound_enabled", true))
    , m_alarm_blocked(settings.get_bool("alarm_blocked", false))
{
}

DeviceHub::~DeviceHub() = default;

// ---------------------------------------------------------------- records

DeviceData *DeviceHub::add_device(const Json &device_info)
{
    if (!device_info.is_object()) {
        logging::diag(QStringLiteral("设备记录无效，已跳过"));
        return nullptr;
    }
    const QString key = jsonutil::get_string(device_info, "mac_address").toLower();
    if (key.trimmed().isEmpty()) {
        logging::diag(QStringLiteral("设备记录缺少 mac_address，已跳过"));
        return nullptr;
    }
    // Adding a known address replaces its record. The old one is released first, so its users let
    // go before the new one takes the key.
    if (m_records.contains(key))
        _release(key);

    // The hub is the parent and owns the record. Callers get a plain pointer, valid until
    // device_removed is emitted for the key.
    auto *record = new DeviceData(key, device_info, &m_settings, this);
    record->set_alarm_blocked(m_alarm_blocked);
    if (m_store) {
        // Alarm limits saved for this device are applied over what the record was built with. This
        // happens before the signals are connected, so setting up does not reach the hub's
        // handlers.
        const Json config = m_store->get_device_config(key);
        if (config.is_object() && config.contains("alarm_settings")) {
            const Json &alarm_settings = config["alarm_settings"];
            if (alarm_settings.is_object() && !alarm_settings.empty())
                record->update_alarm_settings(alarm_settings);
        }
    }
    connect(record, &DeviceData::data_updated, this,
            [this](const QString &mac, const Json &) { emit record_changed(mac.toLower()); });
    connect(record, &DeviceData::status_updated, this,
            [this](const QString &mac, const QString &) { emit record_changed(mac.toLower()); });
    connect(record, &DeviceData::alarm_triggered, this, &DeviceHub::on_device_alarm_triggered);
    m_records.insert(key, record);
    return record;
}

void DeviceHub::_release(const QString &key)
{
    // Whoever shows the record lets go of it first.
    emit device_removed(key);
    // The record is still in the map while device_removed is emitted, so a slot can look it up.
    // take() gives null if a slot has already removed it. Disconnecting keeps the record from
    // reporting to the hub until its delayed deletion.
    if (DeviceData *record = m_records.take(key)) {
        record->disconnect(this);
        record->deleteLater(); // a dialog of this record may still be on the call stack
    }
}

bool DeviceHub::remove_device(const QString &mac_address)
{
    const QString key = mac_address.toLower();
    if (!m_records.contains(key))
        return false;
    _release(key);
    return true;
}

void DeviceHub::clear_devices()
{
    // Works on a copy of the keys, since _release changes the map.
    const QStringList keys = m_records.keys();
    for (const QString &key : keys)
        _release(key);
}

DeviceData *DeviceHub::record(const QString &mac_address) const
{
    return m_records.value(mac_address.toLower());
}

int DeviceHub::online_count() const
{
    int online = 0;
    for (const QString &key : m_records.keys())
        if (m_records.value(key)->status == DeviceStatus::ONLINE)
            ++online;
    return online;
}

std::optional<CachedAlarmEvent> DeviceHub::latest_event(const QString &key, const QString &category) const
{
    // Holds an entry only for alarms stored by on_device_alarm_triggered during this run, so a
    // miss does not mean that the history has no such event.
    const auto it = m_latest_events.constFind({key.toLower(), category});
    if (it == m_latest_events.constEnd())
        return std::nullopt;
    return *it;
}

QStringList DeviceHub::keys_with_unsilenced_alarms() const
{
    QStringList keys;
    if (m_alarm_blocked)
        return keys;
    for (const QString &key : m_records.keys()) {
        const DeviceData *record = m_records.value(key);
        const QStringList categories = record->get_categories_from_current_alarms();
        // One unsilenced category is enough: a device with posture silenced and choking not
        // silenced is listed. Whether sound is enabled plays no part here.
        if (std::any_of(categories.cbegin(), categories.cend(),
                        [record](const QString &category) { return !record->_is_alarm_silenced(category); }))
            keys.append(key);
    }
    return keys;
}

bool DeviceHub::technical_sound_enabled() const
{
    return m_settings.get_bool("technical_alarm_sound", true);
}

// Tells whether some current alarm still deserves sound. The excepted pair is the alarm just
// handled, which its record may still hold as current.
bool DeviceHub::alarm_wants_sound(const QString &except_key, const QString &except_category) const
{
    if (!m_alarm_sound_enabled || m_alarm_blocked)
        return false;
    const bool technical_sounds = technical_sound_enabled();
    for (const QString &key : m_records.keys()) {
        const DeviceData *record = m_records.value(key);
        for (const QString &category : record->get_categories_from_current_alarms()) {
            // Skips that one category alone, so another alarm of the same device still keeps the
            // sound on.
            if (key == except_key && category == except_category)
                continue;
            if (category == u"technical" && !technical_sounds)
                continue;
            if (!record->_is_alarm_silenced(category))
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- intake

void DeviceHub::on_device_data_received(const QString &mac_address, const Json &payload)
{
    const QString key = mac_address.toLower();
    DeviceData *record = m_records.value(key);
    if (!record)
        return; // not on the dashboard: no record update, no history
    // The record is updated for any payload. The checks after it concern just the history, which
    // needs a store and a JSON object.
    record->process_data_message(payload);
    if (!m_store || !payload.is_object())
        return;
    // One time for the whole message, so that its temp, rr and wave rows share a timestamp.
    const QDateTime now = clock_source::now_datetime();
    for (const char *type : {"temp", "rr", "wave"}) {
        const auto it = payload.find(type);
        if (it == payload.end())
            continue;
        // A value that does not convert to a number is left out of the history instead of being
        // stored as an empty reading.
        if (const std::optional<double> value = json_value::to_double(*it))
            m_store->save_device_data(key, QLatin1String(type), value, Json(), now);
    }
    if (const auto it = payload.find("sleep"); it != payload.end() && json_value::truthy(*it)) {
        // Sleep is not a number, so its content goes into the JSON column and the value stays
        // unset.
        Json extra = Json::object();
        extra["sleep_status"] = *it;
        m_store->save_device_data(key, QStringLiteral("sleep"), std::nullopt, extra, now);
    }
}

void DeviceHub::on_device_status_received(const QString &mac_address, const Json &payload)
{
    logging::diag(QStringLiteral("收到设备状态: ") + mac_address);
    const QString key = mac_address.toLower();
    DeviceData *record = m_records.value(key);
    if (!record)
        return;
    record->process_status_message(payload);
    if (!m_store || !payload.is_object())
        return;
    const QString event = jsonutil::get_string(payload, "event", QStringLiteral("unknown"));
    // Starts as an empty text, not as nullopt, so a status message without "value" is saved with
    // an empty one.
    std::optional<QString> value = QString();
    if (const auto it = payload.find("value"); it != payload.end())
        value = json_value::plain_text(*it);
    m_store->save_device_status(key, event, value, payload, clock_source::now_datetime());
}

// The readings at the time of the event, copied because the record changes with the next message.
Json DeviceHub::health_snapshot(const DeviceData &record)
{
    Json snapshot = Json::object();
    snapshot["posture"] = ss(value_of(record.current_posture));
    snapshot["temperature"] = record.temperature;
    snapshot["breathing_rate"] = record.breathing_rate;
    snapshot["breathing_wave"] = record.breathing_wave;
    return snapshot;
}

// ---------------------------------------------------------------- alarms and sound

bool DeviceHub::sound_allowed(const DeviceData &record, const QString &message) const
{
    // The block is not checked here, because on_device_alarm_triggered has returned before this
    // call when alarms are blocked.
    if (!m_alarm_sound_enabled)
        return false;
    // The category is derived from the message, not from the alarm type. If it comes out as
    // "unknown", silencing cannot be looked up by category, and the last line falls back to the
    // whole record.
    const QString category = DeviceData::get_alarm_category_from_message(message);
    if (category == u"technical" && !technical_sound_enabled())
        return false;
    if (category != u"unknown")
        return !record._is_alarm_silenced(category);
    return !record.is_alarm_silenced(); // any silenced category of the record, whatever its name
}

void DeviceHub::on_device_alarm_triggered(const QString &mac_address, const QString &alarm_type,
                                          const QString &message)
{
    // While blocked, an alarm leaves no event in the history and makes no sound; it is only
    // logged.
    if (m_alarm_blocked) {
        logging::diag(QStringLiteral("警报已屏蔽: ") + mac_address + QStringLiteral(" ") + alarm_type);
        return;
    }
    const QString key = mac_address.toLower();
    DeviceData *record = m_records.value(key);
    if (!record)
        return;
    if (m_store) {
        try {
            const Metric metric = metric_of_alarm(*record, alarm_type);
            std::optional<QString> metric_text;
            if (metric.type)
                metric_text = format_metric_value(*metric.type, metric.raw);
            const QString event_id = new_event_id();
            const QDateTime now = clock_source::now_datetime();
            // Stored before it is cached, so if saving throws, the cache gets no id that the store
            // does not know. The handler only logs, and the sound below still follows, as a
            // failing database must not mute an alarm.
            m_store->save_alarm_event(key, alarm_type, message, health_snapshot(*record), now, event_id, metric.type,
                                      metric.raw, metric_text, QStringLiteral("new"));
            // A newer alarm of the same device and category replaces the earlier entry, so actions
            // apply to the latest one.
            m_latest_events.insert({key, category_of_alarm_type(alarm_type)},
                                   CachedAlarmEvent{event_id, message, metric_text, now});
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("保存警报事件失败: ") + qs(e.what()));
        }
    }
    if (sound_allowed(*record, message)) {
        // Remembers whose alarm is being heard, which acknowledge_alarm relies on.
        m_sounding.insert(key);
        _want_sound();
    }
    emit record_changed(key);
}

void DeviceHub::_want_sound()
{
    emit sound_wanted();
}

// Silence is for the whole ward, so every device is taken out of m_sounding, not just the one
// handled.
void DeviceHub::_stop_sound()
{
    m_sounding.clear();
    emit sound_stop_wanted();
}

// If A's posture alarm is handled while B has an unsilenced choking alarm, the sound is asked for
// again. If nothing else is current, it stops.
void DeviceHub::_settle_sound(const QString &handled_key, const QString &handled_category)
{
    m_sounding.remove(handled_key);
    if (alarm_wants_sound(handled_key, handled_category))
        _want_sound(); // another baby's alarm is still current: keep it heard
    else
        _stop_sound();
}

// ---------------------------------------------------------------- nurse actions

void DeviceHub::toggle_alarm_block()
{
    m_alarm_blocked = !m_alarm_blocked;
    m_settings.set("alarm_blocked", m_alarm_blocked);
    // The records learn of the block before their alarms are cleared below.
    for (const QString &key : m_records.keys())
        m_records.value(key)->set_alarm_blocked(m_alarm_blocked);
    if (m_alarm_blocked) {
        _stop_sound();
        for (const QString &key : m_records.keys()) {
            // One failing record does not keep the others from being cleared, but it gets no
            // alarms_handled. Lifting the block later does not bring cleared alarms back.
            try {
                m_records.value(key)->clear_all_alarms();
            } catch (const std::exception &) {
                continue; // a failing record is skipped
            }
            emit alarms_handled(key);
        }
    }
    emit alarm_block_changed(m_alarm_blocked);
}

void DeviceHub::toggle_sound()
{
    m_alarm_sound_enabled = !m_alarm_sound_enabled;
    m_settings.set("sound_enabled", m_alarm_sound_enabled);
    // Turning the sound off stops it at once. Turning it on asks for none by itself; the next
    // alarm, or an action that leaves others current, does.
    if (!m_alarm_sound_enabled)
        _stop_sound();
    emit sound_enabled_changed(m_alarm_sound_enabled);
}

bool DeviceHub::page_key_pressed()
{
    const qint64 now = clock_source::steady_ms();
    // Uses the steady clock, so setting the system time cannot block the key or let a bounce
    // through.
    if (m_page_key_ms && now - *m_page_key_ms < PAGE_KEY_DEBOUNCE_MS)
        return false; // debounced; the remembered time stays
    // The window runs from the last accepted press. If it were 500 ms, presses at 0, 300 and 600
    // ms would give accepted, dropped, accepted, because the dropped one does not extend it.
    m_page_key_ms = now;
    ignore_all_alarms();
    return true;
}

// Silences the current alarm categories of the devices and marks their cached events as ignored.
// The result counts those events, not the silenced alarms: of two alarms with one cached event,
// both are silenced and 1 is returned.
int DeviceHub::ignore_all_alarms()
{
    int ignored = 0;
    try {
        for (const QString &key : m_records.keys()) {
            DeviceData *record = m_records.value(key);
            if (record->current_alarms.empty())
                continue;
            for (const QString &category : record->get_categories_from_current_alarms()) {
                record->silence_alarm_by_type(category);
                if (!m_store)
                    continue;
                // An alarm has no entry here if saving it failed, for example. It is silenced all
                // the same.
                const auto it = m_latest_events.constFind({key, category});
                if (it != m_latest_events.constEnd()) {
                    m_store->ignore_event(it->event_id);
                    ++ignored;
                }
            }
            emit alarms_handled(key);
        }
        // Comes after the loop, so if a call throws midway the sound is not stopped while devices
        // are still unhandled.
        _stop_sound();
        if (ignored > 0)
            emit service_message(QStringLiteral("已忽略 %1 个警报").arg(ignored), IGNORED_MESSAGE_MS);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("忽略全部警报失败: ") + qs(e.what()));
    }
    return ignored;
}

void DeviceHub::on_device_alarm_silenced(const QString &mac_address)
{
    const QString key = mac_address.toLower();
    _settle_sound(key); // the card has already silenced the category
    if (m_records.contains(key))
        emit alarms_handled(key);
}

// Ends a sound that has outlasted its alarm. It acts only on a device that is in m_sounding and
// has no current alarm.
void DeviceHub::acknowledge_alarm(const QString &mac_address)
{
    const QString key = mac_address.toLower();
    if (!m_sounding.contains(key))
        return; // nothing of this device is being heard
    // A removed device has no record but may still be in m_sounding, and it passes this check so
    // that its sound can be settled.
    const DeviceData *record = m_records.value(key);
    if (record && !record->current_alarms.empty())
        return; // a current alarm is handled through the action dialog
    _settle_sound(key);
}

// Tells whether a stored alarm belongs to a category. It accepts more than alarm_type_of_category
// returns: "temperature" matches high_temp as well as low_temp. An unknown category matches
// nothing, so event_for_action then makes a new event.
bool DeviceHub::_match_category(const QString &category, const QString &alarm_type)
{
    if (category == u"posture")
        return alarm_type == u"posture_abnormal";
    if (category == u"breathing_pause")
        return alarm_type == u"breathing_weak";
    if (category == u"rapid_breathing")
        return alarm_type == u"breathing_rapid";
    if (category == u"temperature")
        return alarm_type == u"high_temp" || alarm_type == u"low_temp";
    if (category == u"choking")
        return alarm_type == u"choking";
    if (category == u"intense_activity")
        return alarm_type == u"intense_activity";
    if (category == u"technical")
        return category_of_alarm_type(alarm_type) == u"technical";
    return false;
}

// Finds the event an action applies to in three steps: the cached latest one, then a matching row
// of the stored history, then a new event made from the record's present state. It returns nothing
// without a record or a store.
std::optional<AlarmActionEvent> DeviceHub::event_for_action(const QString &mac_address, const QString &category)
{
    const QString key = mac_address.toLower();
    DeviceData *record = m_records.value(key);
    if (!record || !m_store)
        return std::nullopt;

    if (const auto it = m_latest_events.constFind({key, category}); it != m_latest_events.constEnd())
        return AlarmActionEvent{it->event_id, it->message, it->metric_value_text.value_or(QString())};

    // Reached, for example, after a restart, when the cache is empty but the alarm is in the
    // history. The first matching row is taken, and its missing fields become empty strings.
    for (const AlarmRecord &row : m_store->get_alarm_history(key, 24)) {
        if (_match_category(category, row.alarm_type))
            return AlarmActionEvent{row.event_id.value_or(QString()), row.message.value_or(QString()),
                                    row.metric_value_text.value_or(QString())};
    }

    // An action needs an event id to be recorded under, so one is created here. It is not put in
    // the cache.
    AlarmActionEvent event{new_event_id(),
                           record->alarm_message.isEmpty() ? QStringLiteral("报警") : record->alarm_message,
                           metric_text_of_category(*record, category)};
    QString metric_type = category == u"temperature" ? QStringLiteral("temp") : category;
    Json raw = category == u"temperature" ? Json(record->temperature) : Json("");
    QString alarm_type = alarm_type_of_category(category);
    // Takes type and metric from the alarm actually current. For an offline device there is no
    // metric, so metric_type becomes empty and is passed to the store as nullopt, with a null raw
    // value.
    if (category == u"technical") {
        alarm_type = technical_type_of(*record);
        const Metric metric = metric_of_alarm(*record, alarm_type);
        metric_type = metric.type.value_or(QString());
        raw = metric.raw;
    }
    // A failed save is logged and the event is returned anyway, so the nurse's dialog can still
    // open.
    try {
        m_store->save_alarm_event(key, alarm_type, event.message, health_snapshot(*record),
                                  clock_source::now_datetime(), event.event_id,
                                  metric_type.isEmpty() ? std::optional<QString>() : std::optional<QString>(metric_type),
                                  raw, event.metric_text,
                                  QStringLiteral("new"));
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("保存警报事件失败: ") + qs(e.what()));
    }
    return event;
}

// key is used as it is, unlike in the methods that take mac_address, so it must already be lower
// case.
void DeviceHub::ignore_event(const QString &key, const QString &event_id, const QString &category)
{
    if (!event_id.isEmpty() && m_store)
        m_store->ignore_event(event_id);
    // The category is passed on because it is not silenced here, so the record may still list the
    // alarm, which would otherwise keep its own sound going.
    _settle_sound(key, category);
    if (DeviceData *record = m_records.value(key)) {
        // A failure to refresh the message must not keep alarms_handled from being sent.
        try {
            record->_refresh_alarm_message();
        } catch (const std::exception &) {
        }
        emit alarms_handled(key);
    }
}

// Settles the sound as ignore_event does, but sends no alarms_handled. The key must be in lower
// case here too.
void DeviceHub::add_todo(const QString &key, const QString &event_id, const QString &category)
{
    if (!event_id.isEmpty() && m_store)
        m_store->add_todo(event_id);
    _settle_sound(key, category);
    if (DeviceData *record = m_records.value(key)) {
        try {
            record->_refresh_alarm_message();
        } catch (const std::exception &) {
        }
    }
}

void DeviceHub::resolve_event(const QString &event_id)
{
    if (m_store)
        m_store->resolve_event(event_id);
}

QList<TodoItem> DeviceHub::pending_todos(const QString &key) const
{
    return m_store ? m_store->get_pending_todos(key) : QList<TodoItem>();
}

std::optional<int> DeviceHub::pending_count(const QString &key) const
{
    // Without a store the count is unknown, which is kept apart from 0. pending_todos gives an
    // empty list in the same case.
    if (!m_store)
        return std::nullopt;
    return m_store->get_pending_count(key);
}

// ---------------------------------------------------------------- offline sweep

void DeviceHub::check_device_offline_timeout()
{
    // Read on each sweep, so a changed setting applies from the next one.
    const double minutes = m_settings.get_double("offline_timeout_minutes", 3);
    const double timeout = minutes * 60.0;
    const double now = clock_source::steady();
    // Goes over a copy of the keys and checks the record for null, since slots reacting to
    // mark_offline may remove devices during the sweep.
    for (const QString &key : m_records.keys()) {
        DeviceData *record = m_records.value(key);
        if (!record || !record->last_seen_steady)
            continue; // never seen: left alone
        // The silence must exceed the limit: with 3 minutes, 180.0 s is still accepted and 180.1 s
        // is not. Both times are from the steady clock, so a corrected system time does not take
        // devices offline.
        if (now - *record->last_seen_steady > timeout)
            record->mark_offline(); // raises "设备离线" when it was online
    }
}

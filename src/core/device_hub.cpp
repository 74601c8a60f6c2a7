/*
 * Keeps one record for each device shown, feeds it readings and status messages, and turns the
 * alarms it raises into stored events, signals for the views and one wanted sound priority. Data
 * goes into a record first; the record's own signals then come back here, where the event is
 * stored and announced. A single-shot timer serves the ends of block and mute, the records'
 * deadlines, the offline time-outs and the escalation, so code that moves a deadline finishes with
 * _arm_timer(). Records are keyed by lower-case address, and an address from outside is lowered
 * before the lookup. The store may be null: alarms are then still shown and heard, but no event is
 * made for them.
 */
#include "core/device_hub.h"

#include "core/alarm_escalation.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "models/json_value.h"
#include "models/alarm_format.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QUuid>

#include <cmath>

#include <algorithm>
#include <exception>

using jsonutil::qs;
using jsonutil::ss;

namespace {

QString new_event_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces); // version 4, random
}

// The reading stored beside an alarm event: its kind and its raw value. An empty type means the
// alarm has no metric, and callers then leave the metric text out as well.
struct Metric
{
    std::optional<QString> type;
    Json raw; // null without a metric
};

// Reads the record as it stands at the call, so a late call gives the present reading and not the
// one that raised the alarm. With 38.6 in the record, "high_temp" gives the kind "temp" and the
// raw value 38.6.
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
    // No reading belongs to this alarm. The kind is set all the same, with empty text as raw
    // value, so callers still ask format_metric_value() for a text.
    if (alarm_type == u"choking")
        return {QStringLiteral("choking"), ""};
    if (alarm_type == u"intense_activity")
        return {QStringLiteral("intense_activity"), ""};
    // Shares the kind "temp" with the temperature alarms, so the stored kind alone does not tell
    // which alarm it was.
    if (alarm_type == u"sensor_unworn")
        return {QStringLiteral("temp"), record.temperature};
    if (alarm_type == u"battery_low")
        return {QStringLiteral("battery_level"), record.battery_level};
    // Also the answer for a text not listed above; callers must test type before they use it.
    return {std::nullopt, nullptr};
}

// The technical type the card's alarm line shows.
QString technical_type_of(const DeviceData &record)
{
    // The order of the list is the rank: with the sensor off and the battery low at once, the
    // sensor is named. Keep it in step with what the card shows.
    for (AlarmType type : {AlarmType::SENSOR_UNWORN, AlarmType::DEVICE_OFFLINE, AlarmType::BATTERY_LOW}) {
        if (record.current_alarms.contains(type))
            return value_of(type);
    }
    // With none of the three active the answer is still a valid type, the same one
    // alarm_type_of_category() gives for the technical category.
    return value_of(AlarmType::DEVICE_OFFLINE);
}

// The metric text of a category when an action has to make its own event.
QString metric_text_of_category(const DeviceData &record, AlarmCategory category)
{
    // A formatting error costs the text and nothing more: it is logged and empty text returned, so
    // the nurse's action that needed the event goes on.
    try {
        switch (category) {
        case AlarmCategory::TECHNICAL: {
            const Metric metric = metric_of_alarm(record, technical_type_of(record));
            return metric.type ? format_metric_value(*metric.type, metric.raw) : QString();
        }
        case AlarmCategory::TEMPERATURE:
            return format_metric_value(QStringLiteral("temp"), record.temperature);
        case AlarmCategory::POSTURE:
            return format_metric_value(QStringLiteral("posture"), ss(value_of(record.current_posture)));
        case AlarmCategory::RAPID_BREATHING:
            return format_metric_value(QStringLiteral("rr"), record.breathing_rate);
        case AlarmCategory::BREATHING_PAUSE:
            return format_metric_value(QStringLiteral("wave"), record.breathing_wave);
        case AlarmCategory::CHOKING:
            return format_metric_value(QStringLiteral("choking"), "");
        case AlarmCategory::INTENSE_ACTIVITY:
            return format_metric_value(QStringLiteral("intense_activity"), "");
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("警报指标格式化失败: ") + qs(e.what()));
    }
    return {};
}

// The type an event made for a category is stored under.
AlarmType alarm_type_of_category(AlarmCategory category)
{
    switch (category) {
    case AlarmCategory::BREATHING_PAUSE:
        return AlarmType::BREATHING_WEAK;
    case AlarmCategory::RAPID_BREATHING:
        return AlarmType::BREATHING_RAPID;
    case AlarmCategory::TEMPERATURE:
        return AlarmType::HIGH_TEMP;
    case AlarmCategory::CHOKING:
        return AlarmType::CHOKING;
    case AlarmCategory::INTENSE_ACTIVITY:
        return AlarmType::INTENSE_ACTIVITY;
    // A placeholder for this category: event_for_action() replaces it with technical_type_of(),
    // which looks at the alarms the record really has.
    case AlarmCategory::TECHNICAL:
        return AlarmType::DEVICE_OFFLINE;
    // Leaves the switch for the return below, which also gives a defined answer for a value
    // outside the enum.
    case AlarmCategory::POSTURE:
        break;
    }
    return AlarmType::POSTURE_ABNORMAL;
}

} // namespace

DeviceHub::DeviceHub(Settings &settings, DataManager *store, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_store(store)
{
    // Single-shot because the next deadline is worked out afresh after each run. Precise because a
    // coarse Qt timer may be off by some 5 percent, which is three minutes in an hour.
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &DeviceHub::run_deadlines);
    // Must exist before _arm_timer() below, which calls it. The stored pauses are loaded before
    // that call too, so that their ends are among the deadlines considered.
    m_escalation = new AlarmEscalation(*this, m_settings, this);
    // A block or mute outlives a restart only until its end.
    _load_pause(setting::alarm_blocked_until, m_block);
    _load_pause(setting::sound_muted_until, m_mute);
    _arm_timer();
}

DeviceHub::~DeviceHub() = default;

// ---------------------------------------------------------------- records

DeviceData *DeviceHub::_make_record(const QString &key, const Json &device_info)
{
    // The hub is the parent and so owns the record. The record gets the block state and its own
    // alarm settings before the connections are made, so signals sent during this set-up do not
    // reach the hub.
    auto *record = new DeviceData(key, device_info, &m_settings, this);
    record->set_alarm_blocked(alarm_blocked());
    if (m_store) {
        const Json config = m_store->get_device_config(key);
        if (config.is_object() && config.contains("alarm_settings")) {
            const Json &alarm_settings = config["alarm_settings"];
            if (alarm_settings.is_object() && !alarm_settings.empty())
                record->update_alarm_settings(alarm_settings);
        }
    }
    // A new reading can move the record's own deadlines and its offline time-out, hence the
    // re-arming. The address is lowered because listeners look the record up by key.
    connect(record, &DeviceData::data_updated, this, [this](const QString &mac, const Json &) {
        emit record_changed(mac.toLower());
        _arm_timer();
    });
    connect(record, &DeviceData::status_updated, this, [this](const QString &mac, const QString &) {
        emit record_changed(mac.toLower());
        _arm_timer();
    });
    connect(record, &DeviceData::alarm_triggered, this, &DeviceHub::on_device_alarm_triggered);
    connect(record, &DeviceData::alarm_state_changed, this, &DeviceHub::_on_alarm_state_changed);
    // The slots above find the record through this map and return early when it is not there.
    m_records.insert(key, record);
    return record;
}

DeviceData *DeviceHub::add_device(const Json &device_info)
{
    if (!device_info.is_object()) {
        logging::diag(QStringLiteral("设备记录无效，已跳过"));
        return nullptr;
    }
    // A missing address gives an empty key and is refused below, as is one made of blanks.
    const QString key = jsonutil::get_string(device_info, "mac_address").toLower();
    if (key.trimmed().isEmpty()) {
        logging::diag(QStringLiteral("设备记录缺少 mac_address，已跳过"));
        return nullptr;
    }
    // The old record goes with its alarms and pauses. To refresh a device and keep them, go
    // through merge_devices(), which updates a known record in place.
    if (m_records.contains(key))
        _release(key);
    DeviceData *record = _make_record(key, device_info);
    // Sent after the record is in the map, so a listener can fetch it with record(key) at once.
    emit device_added(key);
    return record;
}

// Brings the records in line with a new list and returns the entries that have no record yet, for
// the caller to pass to add_device(). Holding A and B and given B and C, it releases A, updates B
// and returns C. Anything but an array counts as an empty list, which releases all records.
Json DeviceHub::merge_devices(const Json &devices)
{
    Json added = Json::array();
    QSet<QString> listed;
    const Json empty = Json::array();
    const Json &list = devices.is_array() ? devices : empty;
    for (const Json &info : list) {
        if (!info.is_object())
            continue;
        const QString key = jsonutil::get_string(info, "mac_address").toLower();
        if (!key.trimmed().isEmpty())
            listed.insert(key);
    }
    // Devices no longer listed go first, so a key is never shown twice.
    for (const QString &key : QStringList(m_records.keys())) {
        // The loop runs over a copied list of keys, since _release() takes entries out of
        // m_records.
        if (!listed.contains(key))
            _release(key);
    }
    QSet<QString> seen;
    for (const Json &info : list) {
        const QString key = info.is_object() ? jsonutil::get_string(info, "mac_address").toLower() : QString();
        if (DeviceData *kept = key.isEmpty() ? nullptr : m_records.value(key)) {
            // For a key listed twice the first entry wins; the later one just causes another
            // redraw.
            if (!seen.contains(key))
                kept->update_device_info(info); // alarms, pauses and timers stay
            emit record_changed(key);
        } else {
            // A new key listed twice is returned twice, and add_device() then replaces the first
            // record with the second.
            added.push_back(info); // add_device() sorts out what is no device
        }
        seen.insert(key);
    }
    return added;
}

void DeviceHub::_release(const QString &key)
{
    // Whoever shows the record lets go of it first.
    emit device_removed(key);
    // Forgotten with the device, so that one added again later is not timed from its old
    // subscription.
    m_watch_since.remove(key);
    if (DeviceData *record = m_records.take(key)) {
        // The object lives on until the event loop deletes it. Cutting its signals to the hub
        // keeps a late one from being taken for a record that was added again under the same key.
        record->disconnect(this);
        record->deleteLater(); // a dialog of this record may still be on the call stack
    }
    // The released record may have been the one whose alarm set the wanted sound.
    emit sound_changed();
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

void DeviceHub::device_subscribed(const QString &mac_address)
{
    const QString key = mac_address.toLower();
    if (!m_records.contains(key) || m_watch_since.contains(key))
        return;
    // The start of the offline time-out for a device that has never sent anything, see
    // _offline_deadline(). A repeated subscription keeps the first time; otherwise each reconnect
    // would push the offline alarm further away.
    m_watch_since.insert(key, clock_source::steady());
    _arm_timer();
}

std::optional<CachedAlarmEvent> DeviceHub::latest_event(const QString &key, AlarmCategory category) const
{
    // The cache is filled as alarms are stored, so an alarm raised before this run has no entry
    // here.
    const auto it = m_latest_events.constFind({key.toLower(), value_of(category)});
    if (it == m_latest_events.constEnd())
        return std::nullopt;
    return *it;
}

QStringList DeviceHub::keys_with_unsilenced_alarms() const
{
    QStringList keys;
    for (const QString &key : m_records.keys()) {
        const DeviceData *record = m_records.value(key);
        for (AlarmType type : record->shown_alarms()) {
            // One unhandled alarm is enough; leaving the inner loop keeps the key from being
            // listed twice.
            if (!record->alarm_condition(type).handled) {
                keys.append(key);
                break;
            }
        }
    }
    return keys;
}

bool DeviceHub::technical_sound_enabled() const
{
    return m_settings.value(setting::technical_alarm_sound);
}

// Finds the most urgent alarm over all devices that may be heard now. Nothing returned means
// silence, whether no alarm wants a sound or a block or mute is running. The value is not stored,
// so listeners ask again at each sound_changed.
std::optional<AlarmPriority> DeviceHub::wanted_sound_priority() const
{
    if (alarm_blocked() || sound_muted())
        return std::nullopt;
    const bool technical_sounds = technical_sound_enabled();
    std::optional<AlarmPriority> best;
    for (const QString &key : m_records.keys()) {
        const DeviceData *record = m_records.value(key);
        if (record->current_alarms.empty())
            continue;
        for (AlarmType type : record->current_alarms.types()) {
            // The setting silences technical alarms here alone; they stay in the record and on the
            // card.
            if (category_of(type) == AlarmCategory::TECHNICAL && !technical_sounds)
                continue;
            if (!record->alarm_wants_sound(type))
                continue;
            const AlarmPriority priority = priority_of(type);
            if (!best || more_urgent(priority, *best))
                best = priority;
        }
        // Nothing ranks above HIGH, so the remaining records cannot change the answer.
        if (best == AlarmPriority::HIGH)
            break;
    }
    return best;
}

// ---------------------------------------------------------------- block and mute

void DeviceHub::_load_pause(SettingKey<EpochSeconds> key, PauseEnd &end)
{
    // Turns the stored wall-clock end back into a running pause. An end 600 seconds ahead becomes
    // now plus 600 on both clocks; an end in the past, or the 0 stored for none, leaves the pause
    // unset.
    const double until = m_settings.value(key).value_or(0.0);
    const double left = until - clock_source::now();
    // The finite test is needed on its own: a NaN would pass the comparison with 0 and reach the
    // arithmetic below.
    if (!std::isfinite(until) || left <= 0.0)
        return;
    // A stored end further off than a pause may last was not set by us.
    const double bounded = std::min(left, MAX_PAUSE_MINUTES * 60.0);
    end.wall = clock_source::now() + bounded;
    end.steady = clock_source::steady() + bounded;
}

void DeviceHub::_store_pause(SettingKey<EpochSeconds> key, const std::optional<double> &until_wall)
{
    // 0 (not empty text) for none, as the file has always held it.
    m_settings.set(key, EpochSeconds(until_wall.value_or(0.0)));
}

bool DeviceHub::alarm_blocked() const
{
    // Measured on the steady clock, so setting the system time neither cuts a block short nor
    // prolongs it. At the end itself the block is over, which matches the test in run_deadlines().
    return m_block.steady && clock_source::steady() < *m_block.steady;
}

bool DeviceHub::sound_muted() const
{
    return m_mute.steady && clock_source::steady() < *m_mute.steady;
}

std::optional<double> DeviceHub::block_until() const
{
    // Between the end of a block and the timer run that clears it, m_block.wall still holds the
    // old time; asking alarm_blocked() first keeps it from being handed out.
    return alarm_blocked() ? m_block.wall : std::nullopt;
}

std::optional<double> DeviceHub::mute_until() const
{
    return sound_muted() ? m_mute.wall : std::nullopt;
}

// Starts, replaces or ends a pause; zero or negative minutes end it. A new length counts from now
// and is not added to what was left: 10 minutes set when 5 remain gives 600 seconds. The wall time
// is stored because a steady time means nothing after a restart.
void DeviceHub::_set_pause(PauseEnd &end, int minutes, SettingKey<EpochSeconds> key, const QString &what)
{
    if (minutes <= 0) {
        end = PauseEnd{};
        qCInfo(lcAlarm).noquote() << what + QStringLiteral("结束");
    } else {
        const int bounded = std::min(minutes, MAX_PAUSE_MINUTES);
        end.wall = clock_source::now() + bounded * 60.0;
        end.steady = clock_source::steady() + bounded * 60.0;
        qCInfo(lcAlarm).noquote() << what + QStringLiteral(" %1 分钟").arg(bounded);
    }
    _store_pause(key, end.wall);
}

void DeviceHub::set_alarm_block(int minutes)
{
    // Whether a block was set, not whether it is still running: one that ran
    // out must redraw the cards too.
    const bool was = m_block.steady.has_value();
    _set_pause(m_block, minutes, setting::alarm_blocked_until, QStringLiteral("警报屏蔽"));
    const bool blocked = alarm_blocked();
    // The records are told before any signal goes out, so a view that redraws reads the new state.
    for (const QString &key : m_records.keys())
        m_records.value(key)->set_alarm_blocked(blocked);
    // Making a running block longer leaves both values true, and the cards need no redraw. When
    // the timer ends a block, its end is still set but has passed, so the two differ.
    if (was != blocked) {
        for (const QString &key : m_records.keys())
            emit alarms_handled(key);
    }
    emit alarm_block_changed(blocked);
    emit sound_changed();
    _arm_timer();
}

void DeviceHub::set_sound_mute(int minutes)
{
    // The records are not told about a mute: it works through wanted_sound_priority() alone. The
    // signal below carries whether sound is enabled, hence the negation.
    _set_pause(m_mute, minutes, setting::sound_muted_until, QStringLiteral("警报静音"));
    emit sound_enabled_changed(!sound_muted());
    emit sound_changed();
    _arm_timer();
}

// ---------------------------------------------------------------- intake

void DeviceHub::on_device_data_received(const QString &mac_address, const Json &payload)
{
    const QString key = mac_address.toLower();
    DeviceData *record = m_records.value(key);
    if (!record)
        return; // not on the dashboard: no record update, no history
    // Comes before the store checks below, so the card and the alarms follow the reading even
    // without a store.
    record->process_data_message(payload);
    if (!m_first_live_logged && payload.is_object() && !payload.empty()) {
        m_first_live_logged = true;
        qCInfo(lcMain).noquote() << QStringLiteral("首个实时读数: ") + _describe(*record);
    }
    if (!m_store || !payload.is_object())
        return;
    // Taken once, so the rows of one message share their time: a payload with a "temp" of 36.5 and
    // a "sleep" of 2 gives two rows with the same time.
    const double now = clock_source::now();
    for (const char *type : {"temp", "rr", "wave"}) {
        const auto it = payload.find(type);
        if (it == payload.end())
            continue;
        // A field that does not read as a number is left out, and the others are stored all the
        // same.
        if (const std::optional<double> value = json_value::to_double(*it))
            m_store->save_device_data(key, QLatin1String(type), value, Json(), now);
    }
    // Has no numeric value: the state goes into the extra data as it came, and nothing is saved
    // when it is empty, zero or false.
    if (const auto it = payload.find("sleep"); it != payload.end() && json_value::truthy(*it)) {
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
    // Without a "value" field an empty text is passed to the store, not a missing optional.
    std::optional<QString> value = QString();
    if (const auto it = payload.find("value"); it != payload.end())
        value = json_value::plain_text(*it);
    m_store->save_device_status(key, event, value, payload, clock_source::now());
}

Json DeviceHub::health_snapshot(const DeviceData &record)
{
    // The readings at the moment of the call, stored with an alarm event because the record itself
    // moves on.
    Json snapshot = Json::object();
    snapshot["posture"] = ss(value_of(record.current_posture));
    snapshot["temperature"] = record.temperature;
    snapshot["breathing_rate"] = record.breathing_rate;
    snapshot["breathing_wave"] = record.breathing_wave;
    return snapshot;
}

// ---------------------------------------------------------------- alarms and sound

QString DeviceHub::_describe(const DeviceData &record) const
{
    // The two-argument arg() fills both places in one pass, so a "%2" inside a room number is
    // printed as it is.
    return QStringLiteral("房间 %1 (%2)").arg(logging::foreign(record.room_number, 40), record.mac_address);
}

void DeviceHub::on_device_alarm_triggered(const QString &mac_address, const QString &alarm_type,
                                          const QString &message)
{
    // Gives a raised alarm its event: the same new id goes to the stored row, the cache and the
    // record's condition, and later actions find the episode by it. The signals at the end go out
    // even when there is no store or saving failed, since the alarm must still be seen and heard.
    const QString key = mac_address.toLower();
    DeviceData *record = m_records.value(key);
    if (!record)
        return;
    // Empty for a text that names no known type. Such an alarm is still stored and cached, but
    // there is no condition to hold its id and alarm_raised is not sent.
    const std::optional<AlarmType> type = alarm_type_from_value(alarm_type);
    // Stored and shown whatever block or pause is in force: a block only
    // keeps it from being heard.
    if (m_store) {
        try {
            const Metric metric = metric_of_alarm(*record, alarm_type);
            std::optional<QString> metric_text;
            if (metric.type)
                metric_text = format_metric_value(*metric.type, metric.raw);
            const QString event_id = new_event_id();
            const QDateTime now = clock_source::now_datetime();
            // Saved before the cache and the condition are touched: if this throws, neither of
            // them refers to an event that was not stored.
            m_store->save_alarm_event(key, alarm_type, message, health_snapshot(*record), now, event_id, metric.type,
                                      metric.raw, metric_text, QStringLiteral("new"));
            // One entry per device and category, so a low temperature after a high one replaces it
            // if both fall in the same category. event_for_action() has a way round for the
            // replaced one.
            m_latest_events.insert({key, category_of_alarm_type(alarm_type)},
                                   CachedAlarmEvent{event_id, message, metric_text, now});
            if (type) {
                // Set before the signal, so a listener that looks at the condition finds the id
                // already there.
                record->set_event_id(*type, event_id);
                emit alarm_raised(key, alarm_type, event_id, record->alarm_condition(*type).since);
            }
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("保存警报事件失败: ") + qs(e.what()));
        }
    }
    qCInfo(lcAlarm).noquote() << QStringLiteral("警报触发: %1 %2 优先级 %3%4")
                                     .arg(_describe(*record), message,
                                          type ? value_of(priority_of(*type)) : QStringLiteral("unknown"),
                                          alarm_blocked() ? QStringLiteral(" (屏蔽中)") : QString());
    emit record_changed(key);
    emit alarms_handled(key);
    emit sound_changed();
    _arm_timer();
}

void DeviceHub::_on_alarm_state_changed(const QString &mac_address, const QString &alarm_type, const QString &change)
{
    const QString key = mac_address.toLower();
    DeviceData *record = m_records.value(key);
    if (!record)
        return;
    // An unknown type is logged by its raw text. The change itself has already happened in the
    // record; here it is written to the log and announced.
    const std::optional<AlarmType> type = alarm_type_from_value(alarm_type);
    const QString text = type ? alarm_message_of(*type) : alarm_type;
    if (change == u"latched")
        qCInfo(lcAlarm).noquote() << QStringLiteral("警报已恢复(保持至确认): %1 %2").arg(_describe(*record), text);
    else if (change == u"pause_ended")
        qCInfo(lcAlarm).noquote() << QStringLiteral("警报暂停结束: %1 %2").arg(_describe(*record), text);
    else if (change == u"ended")
        qCInfo(lcAlarm).noquote() << QStringLiteral("警报结束: %1 %2").arg(_describe(*record), text);
    else if (change == u"dropped")
        qCInfo(lcAlarm).noquote() << QStringLiteral("警报关闭(开关已关): %1 %2").arg(_describe(*record), text);
    emit alarms_handled(key);
    emit sound_changed();
}

void DeviceHub::_record_handled(const QString &key, const std::vector<HandledAlarm> &handled, const QString &how)
{
    const DeviceData *record = m_records.value(key);
    if (!record)
        return;
    for (const HandledAlarm &h : handled) {
        const QString text = alarm_message_of(h.type);
        // An acknowledged alarm is finished with, while the other kind had its sound paused. In
        // the second message the first arg() fills %1 with the minutes, and the three-argument one
        // then fills %2 to %4.
        if (h.acknowledged)
            qCInfo(lcAlarm).noquote() << QStringLiteral("警报已确认: %1 %2 (%3)").arg(_describe(*record), text, how);
        else
            qCInfo(lcAlarm).noquote() << QStringLiteral("警报声音暂停 %1 分钟: %2 %3 (%4)")
                                             .arg(record->silence_minutes_for(category_of(h.type)))
                                             .arg(_describe(*record), text, how);
    }
}

// ---------------------------------------------------------------- nurse actions

bool DeviceHub::page_key_pressed()
{
    // The interval runs from the last accepted press, so a bouncing key counts once, while a key
    // that goes on repeating is accepted again after the interval.
    const qint64 now = clock_source::steady_ms();
    if (m_page_key_ms && now - *m_page_key_ms < PAGE_KEY_DEBOUNCE_MS)
        return false; // debounced; the remembered time stays
    m_page_key_ms = now;
    ignore_all_alarms();
    return true;
}

// Silences what nobody has handled yet on all devices and returns how many events were marked
// ignored. To-dos that are paused again do not count, so the result can be 0 although something
// fell silent; without a store it is always 0.
int DeviceHub::ignore_all_alarms()
{
    int ignored = 0;
    for (const QString &key : m_records.keys()) {
        DeviceData *record = m_records.value(key);
        if (record->current_alarms.empty())
            continue;
        // Only what nobody handled yet; a to-do whose pause ran out is
        // paused again, and stays a to-do.
        QSet<QString> todos;
        // Collected before the silencing below, which works on these same conditions.
        for (AlarmType type : record->shown_alarms()) {
            if (record->alarm_condition(type).todo)
                todos.insert(record->alarm_condition(type).event_id);
        }
        const std::vector<HandledAlarm> handled = record->silence_unhandled_alarms();
        if (handled.empty())
            continue;
        _record_handled(key, handled, QStringLiteral("翻页键"));
        for (const HandledAlarm &h : handled) {
            // Without an id there is no stored event to change; the sound has been paused all the
            // same.
            if (!m_store || h.event_id.isEmpty())
                continue;
            if (todos.contains(h.event_id)) {
                m_store->pause_event(h.event_id);
                continue;
            }
            m_store->ignore_event(h.event_id);
            ++ignored;
        }
        for (const HandledAlarm &h : handled) {
            // Each alarm is passed alone with its own id as the chosen one. Passed together with a
            // single chosen id, the others would be shared as "pause" and not as "ignore".
            const bool todo = todos.contains(h.event_id);
            _share_handled(key, *record, {h}, h.event_id,
                           todo ? QStringLiteral("pause") : QStringLiteral("ignore"));
        }
        emit alarms_handled(key);
    }
    emit sound_changed();
    _arm_timer();
    if (ignored > 0)
        emit service_message(QStringLiteral("已忽略 %1 个警报").arg(ignored), IGNORED_MESSAGE_MS);
    return ignored;
}

std::optional<AlarmCategory> DeviceHub::category_to_handle(const QString &key) const
{
    const DeviceData *record = m_records.value(key.toLower());
    if (!record)
        return std::nullopt;
    // The most urgent shown alarm decides, so an action without a category of its own works on
    // what the card puts first.
    const std::optional<AlarmType> top = record->top_alarm();
    return top ? std::optional<AlarmCategory>(category_of(*top)) : std::nullopt;
}

void DeviceHub::handle_alarm(const QString &key_in, AlarmCategory category, AlarmChoice choice,
                             const QString &event_id)
{
    const QString key = key_in.toLower();
    DeviceData *record = m_records.value(key);
    if (!record)
        return;
    // Silences the whole category, which can touch more episodes than the one the nurse chose. The
    // choice is then stored for event_id, and a pause or an acknowledgement for the others.
    const std::vector<HandledAlarm> handled = record->silence_alarm_by_type(category);
    const QString how = choice == AlarmChoice::IGNORE ? QStringLiteral("忽略")
                        : choice == AlarmChoice::TODO ? QStringLiteral("加入待办")
                                                       : QStringLiteral("关闭窗口");
    _record_handled(key, handled, how);
    if (m_store) {
        if (!event_id.isEmpty()) {
            switch (choice) {
            case AlarmChoice::IGNORE:
                m_store->ignore_event(event_id);
                break;
            case AlarmChoice::TODO:
                m_store->add_todo(event_id);
                // The record has to know as well: ignore_all_alarms() reads this mark to pause a
                // to-do where it would otherwise ignore it.
                for (AlarmType type : record->shown_alarms()) {
                    if (record->alarm_condition(type).event_id == event_id)
                        record->mark_todo(type);
                }
                break;
            case AlarmChoice::CLOSED:
                // Written below with the others: paused, or acknowledged when it had ended.
                if (std::none_of(handled.cbegin(), handled.cend(),
                                 [&event_id](const HandledAlarm &h) { return h.event_id == event_id; }))
                    m_store->pause_event(event_id);
                break;
            }
        }
        // The other episodes this handling touched say so in their own log:
        // an ended one was acknowledged, one that holds had its sound paused.
        for (const HandledAlarm &h : handled) {
            if (h.event_id.isEmpty() || (h.event_id == event_id && choice != AlarmChoice::CLOSED))
                continue;
            if (h.acknowledged)
                m_store->acknowledge_event(h.event_id);
            else
                m_store->pause_event(h.event_id);
        }
    }
    // Done without a store too, and with the same choice, so that listeners learn of it either
    // way.
    _share_handled(key, *record, handled, event_id,
                   choice == AlarmChoice::IGNORE ? QStringLiteral("ignore")
                   : choice == AlarmChoice::TODO ? QStringLiteral("todo")
                                                 : QStringLiteral("pause"));
    emit alarms_handled(key);
    emit sound_changed();
    _arm_timer();
}

bool DeviceHub::_match_category(AlarmCategory category, const QString &alarm_type)
{
    const std::optional<AlarmType> type = alarm_type_from_value(alarm_type);
    return type && category_of(*type) == category;
}

// Finds the event an action should be written to, from the nearest source to the furthest: the id
// of the alarm on the card, the newest cached event of the category, a stored event from the
// history, and last a new event made on the spot. Without a record or a store there is nothing to
// act on.
std::optional<AlarmActionEvent> DeviceHub::event_for_action(const QString &mac_address, AlarmCategory category)
{
    const QString key = mac_address.toLower();
    DeviceData *record = m_records.value(key);
    if (!record || !m_store)
        return std::nullopt;

    // The episode on the card first: its own event.
    for (AlarmType type : record->shown_alarms()) {
        if (category_of(type) != category || record->alarm_condition(type).event_id.isEmpty())
            continue;
        const QString id = record->alarm_condition(type).event_id;
        for (const auto &cached : std::as_const(m_latest_events)) {
            if (cached.event_id == id)
                return AlarmActionEvent{id, cached.message, cached.metric_value_text.value_or(QString())};
        }
        // The id is known, but its cache entry was replaced by a newer alarm of the category or
        // never existed in this run. The texts are rebuilt, with the present reading.
        const Metric metric = metric_of_alarm(*record, value_of(type));
        return AlarmActionEvent{id, alarm_message_of(type),
                                metric.type ? format_metric_value(*metric.type, metric.raw) : QString()};
    }

    if (const auto it = m_latest_events.constFind({key, value_of(category)}); it != m_latest_events.constEnd())
        return AlarmActionEvent{it->event_id, it->message, it->metric_value_text.value_or(QString())};

    for (const AlarmRecord &row : m_store->get_alarm_history(key, 24)) {
        if (_match_category(category, row.alarm_type))
            return AlarmActionEvent{row.event_id.value_or(QString()), row.message.value_or(QString()),
                                    row.metric_value_text.value_or(QString())};
    }

    // No event was found, so one is made from what the record shows now, to give the action
    // something to refer to.
    AlarmActionEvent event{new_event_id(),
                           record->alarm_message.isEmpty() ? QStringLiteral("报警") : record->alarm_message,
                           metric_text_of_category(*record, category)};
    // The stored metric kind: "temp" for temperature, else the category's own text.
    QString metric_type = category == AlarmCategory::TEMPERATURE ? QStringLiteral("temp") : value_of(category);
    Json raw = category == AlarmCategory::TEMPERATURE ? Json(record->temperature) : Json("");
    QString alarm_type = value_of(alarm_type_of_category(category));
    // A technical alarm can be one of several types with different metrics, so type, kind and raw
    // value are taken together from the alarm the card names. The general values above would not
    // fit it.
    if (category == AlarmCategory::TECHNICAL) {
        alarm_type = technical_type_of(*record);
        const Metric metric = metric_of_alarm(*record, alarm_type);
        metric_type = metric.type.value_or(QString());
        raw = metric.raw;
    }
    try {
        m_store->save_alarm_event(key, alarm_type, event.message, health_snapshot(*record),
                                  clock_source::now_datetime(), event.event_id,
                                  metric_type.isEmpty() ? std::optional<QString>() : std::optional<QString>(metric_type),
                                  raw, event.metric_text,
                                  QStringLiteral("new"));
    } catch (const std::exception &e) {
        // The event is returned even so, and the caller can carry on with its texts.
        logging::diag(QStringLiteral("保存警报事件失败: ") + qs(e.what()));
    }
    return event;
}

void DeviceHub::resolve_event(const QString &event_id)
{
    if (m_store)
        m_store->resolve_event(event_id);
    emit event_resolved(event_id);
}

QList<TodoItem> DeviceHub::pending_todos(const QString &key) const
{
    return m_store ? m_store->get_pending_todos(key) : QList<TodoItem>();
}

std::optional<int> DeviceHub::pending_count(const QString &key) const
{
    // No store means the count is unknown, which a caller can tell from a count of 0.
    if (!m_store)
        return std::nullopt;
    return m_store->get_pending_count(key);
}

// ---------------------------------------------------------------- time

double DeviceHub::_offline_timeout_s() const
{
    // Read afresh at each call, so a changed setting applies from the next check or arming.
    return m_settings.value(setting::offline_timeout_minutes) * 60.0;
}

// Gives the steady time at which the device is to be called offline. With a time-out of 300
// seconds, an online device last seen at 1000 is due at 1300; one reported disconnected at 1100 is
// due at 1400; one never seen but subscribed to at 900 is due at 1200. offline_since must
// therefore be a steady time too.
std::optional<double> DeviceHub::_offline_deadline(const QString &key, const DeviceData &record,
                                                   double timeout) const
{
    if (record.alarm_condition(AlarmType::DEVICE_OFFLINE).active)
        return std::nullopt; // raised already: nothing more to do
    if (record.last_seen_steady) {
        if (record.status == DeviceStatus::ONLINE)
            return *record.last_seen_steady + timeout;
        // Reported disconnected: the same time-out from then on.
        return record.offline_since ? std::optional<double>(*record.offline_since + timeout) : std::nullopt;
    }
    const auto it = m_watch_since.constFind(key);
    if (it == m_watch_since.constEnd())
        return std::nullopt;
    return *it + timeout;
}

void DeviceHub::check_device_offline_timeout()
{
    const double now = clock_source::steady();
    const double timeout = _offline_timeout_s();
    for (const QString &key : m_records.keys()) {
        DeviceData *record = m_records.value(key);
        // Asks the same function that _arm_timer() does, so the timer wakes for exactly the moment
        // tested here. Once the alarm is active the function returns nothing, and it is not raised
        // again.
        const std::optional<double> due = _offline_deadline(key, *record, timeout);
        if (due && now >= *due)
            record->mark_offline(); // raises "设备离线"
    }
}

void DeviceHub::run_deadlines()
{
    // One moment for the tests made here, so a deadline passed while the run is going on waits for
    // the next one.
    const double now = clock_source::steady();
    // The block and mute end by themselves; what still holds is heard again.
    if (m_block.steady && now >= *m_block.steady)
        set_alarm_block(0);
    if (m_mute.steady && now >= *m_mute.steady)
        set_sound_mute(0);
    // A listener to alarms_handled may remove devices during the loop. That is why the keys are
    // copied and each record is looked up again and tested for null.
    for (const QString &key : QStringList(m_records.keys())) {
        DeviceData *record = m_records.value(key);
        if (!record)
            continue;
        if (const auto due = record->next_deadline(); due && now >= *due) {
            if (record->run_deadlines(now))
                emit alarms_handled(key);
        }
    }
    // Follows the pause ends and the records' own deadlines, so the escalation and the sound after
    // it see the alarms as they now stand.
    check_device_offline_timeout();
    m_escalation->run(now);
    emit sound_changed();
    // The timer is single-shot: without this call no later deadline would be noticed until some
    // other event armed it.
    _arm_timer();
}

// Finds the earliest of all deadlines and sets the timer for it. It may be called at any time and
// as often as needed, since it works everything out from the present state.
void DeviceHub::_arm_timer()
{
    std::optional<double> next;
    const auto consider = [&next](const std::optional<double> &at) {
        if (at && (!next || *at < *next))
            next = at;
    };
    consider(m_block.steady);
    consider(m_mute.steady);
    // Must come before next_deadline(), so that the deadline asked for follows from the review.
    m_escalation->review();
    consider(m_escalation->next_deadline());
    const double timeout = _offline_timeout_s();
    for (const QString &key : m_records.keys()) {
        const DeviceData *record = m_records.value(key);
        consider(record->next_deadline());
        consider(_offline_deadline(key, *record, timeout));
    }
    m_next_deadline = next;
    // With nothing to wait for the timer is stopped, or an earlier setting would still fire.
    if (!next) {
        m_timer->stop();
        return;
    }
    // Real time until the deadline; a fake clock is moved by tests, which
    // call run_deadlines() themselves. A little late rather than early: the
    // rules compare with the deadline itself.
    const double wait_ms = std::ceil((*next - clock_source::steady()) * 1000.0) + 1.0;
    // With 2.5004 seconds left the wait is 2501 rounded up plus 1, so 2502 ms. A deadline already
    // past gives 0 and fires from the event loop. A wait is cut at one hour: the run then finds
    // nothing due and arms again.
    const int interval = static_cast<int>(std::clamp(wait_ms, 0.0, 3600.0 * 1000.0));
    // Readings call this often and mostly leave the deadline where it was; a difference of 1 ms
    // comes from rounding and is not worth a restart.
    if (m_timer->isActive() && std::abs(m_timer->remainingTime() - interval) <= 1)
        return;
    m_timer->start(interval);
}

// ---------------------------------------------------------------- shared with the branch

void DeviceHub::_share_handled(const QString &key, const DeviceData &record, const std::vector<HandledAlarm> &handled,
                               const QString &chosen_id, const QString &chosen_action)
{
    // Announces the handling alarm by alarm, with the action that fits each. If "ignore" was
    // chosen for E1 and E2 was handled along with it, E1 goes out as "ignore" and E2 as "pause",
    // or as "acknowledge" if it had ended.
    for (const HandledAlarm &h : handled) {
        if (h.event_id.isEmpty())
            continue;
        const AlarmCondition &c = record.alarm_condition(h.type);
        QString action;
        if (h.acknowledged)
            action = h.event_id == chosen_id && chosen_action != u"pause" ? chosen_action : QStringLiteral("acknowledge");
        else
            action = h.event_id == chosen_id ? chosen_action : QStringLiteral("pause");
        // A wall-clock time, as apply_remote_handling() expects for its pause_until; 0 when there
        // is no pause.
        const double until = h.acknowledged ? 0.0 : c.paused_until;
        emit alarm_action_taken(key, value_of(h.type), h.event_id, action, until);
    }
}

// Applies a handling made at another station to the same episode here, and returns true if it
// changed something. Ended alarms are acknowledged; running ones are paused, for which an end time
// is required.
bool DeviceHub::apply_remote_handling(const QString &key_in, AlarmType type, const QString &event_id,
                                      std::optional<double> pause_until, const QString &station)
{
    const QString key = key_in.toLower();
    DeviceData *record = m_records.value(key);
    if (!record)
        return false;
    const AlarmCondition &c = record->alarm_condition(type);
    // The id must match: a message that arrives late may be about an earlier episode and must not
    // silence the present one.
    if (!c.shown() || c.event_id != event_id)
        return false;
    double seconds = 0;
    if (c.latched) {
        seconds = 1; // acknowledged; the length is not used
    } else {
        if (!pause_until)
            return false;
        // Never longer than this station's own minutes, nor past the end
        // the other station set.
        const double own = record->silence_minutes_for(category_of(type)) * 60.0;
        // If this station allows 120 seconds and the other's pause ends in 300, the result is 120;
        // if it ends in 80, the result is 80.
        seconds = std::min(*pause_until - clock_source::now(), own);
        // A pause already as long is left alone, with half a second allowed for rounding and
        // delay. An alarm paused for another 120 seconds ignores a request for 120.3, so a
        // repeated message causes no new log line or redraw.
        if (seconds <= 0 || (c.handled && c.paused_until >= clock_source::now() + seconds - 0.5))
            return false;
    }
    const std::optional<HandledAlarm> done = record->handle_episode(type, event_id, seconds);
    if (!done)
        return false;
    // Logged but not passed to _share_handled(), so another station's action is not announced
    // again as one taken here.
    _record_handled(key, {*done}, QStringLiteral("由 %1 处理").arg(station));
    emit alarms_handled(key);
    emit sound_changed();
    _arm_timer();
    return true;
}

// Gives an episode another id in all three places that hold it: the condition, the cache and the
// store. Nothing changes if the condition no longer has old_id, for then a newer episode has taken
// its place.
bool DeviceHub::adopt_event_id(const QString &key_in, AlarmType type, const QString &old_id, const QString &new_id)
{
    const QString key = key_in.toLower();
    DeviceData *record = m_records.value(key);
    if (!record || old_id == new_id || record->alarm_condition(type).event_id != old_id)
        return false;
    record->set_event_id(type, new_id);
    const auto cached = m_latest_events.find({key, category_of_alarm_type(value_of(type))});
    // The cache may already hold a newer event of the category, which must keep its own id. A
    // matching entry has to follow, or event_for_action() would not find its texts by the new id.
    if (cached != m_latest_events.end() && cached->event_id == old_id)
        cached->event_id = new_id;
    if (m_store)
        m_store->rename_event(old_id, new_id);
    return true;
}

// Brings back an alarm that had ended but still waits for its acknowledgement. It keeps its id and
// times: no new event is stored and alarm_raised is not sent. The record decides whether it
// accepts, and on a refusal no signal goes out.
bool DeviceHub::restore_latched_alarm(const QString &key_in, AlarmType type, const QString &event_id, double since,
                                      double ended)
{
    const QString key = key_in.toLower();
    DeviceData *record = m_records.value(key);
    if (!record || !record->restore_latched(type, event_id, since, ended))
        return false;
    emit record_changed(key);
    emit alarms_handled(key);
    emit sound_changed();
    _arm_timer();
    return true;
}

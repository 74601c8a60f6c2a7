// Live data and alarm handling: readings into records and history, alarm
// events, the sound, the header toggles, the page keys, to-dos and actions.
#include "main_window.h"

#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "models/json_value.h"
#include "ui/device_card.h"
#include "ui/dialogs/alarm_action_dialog.h"
#include "ui/dialogs/todo_dialog.h"
#include "ui/theme/theme_manager.h"
#include "models/alarm_format.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QPointer>
#include <QStatusBar>
#include <QUuid>

#include <exception>

using jsonutil::qs;
using jsonutil::ss;

namespace {

QString new_event_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces); // version 4, random
}

struct Metric
{
    // Empty for an alarm type that has no metric.
    std::optional<QString> type;
    Json raw; // null without a metric
};

// Picks the reading that belongs to an alarm type, to be stored with the event. Both temperature
// alarms share "temp", and breathing_weak takes the wave, not the rate. choking and
// intense_activity have no reading and carry an empty string, which differs from the null of an
// unlisted type.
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
    return {std::nullopt, nullptr};
}

} // namespace

// Collects the record's readings at the moment of the alarm; they are stored with the event, so it
// keeps its context when the record moves on.
Json MainWindow::_health_snapshot(const DeviceData &record) const
{
    Json snapshot = Json::object();
    snapshot["posture"] = ss(value_of(record.current_posture));
    snapshot["temperature"] = record.temperature;
    snapshot["breathing_rate"] = record.breathing_rate;
    snapshot["breathing_wave"] = record.breathing_wave;
    return snapshot;
}

// ---------------------------------------------------------------- intake

void MainWindow::on_device_data_received(const QString &mac_address, const Json &payload)
{
    // Records and cards are kept under the lower-cased address, so it is lowered before any
    // lookup.
    const QString key = mac_address.toLower();
    DeviceData *record = devices.value(key);
    if (!record)
        return; // not on the dashboard: no record update, no history
    // The live record takes the payload before history is considered, so it is updated without a
    // data manager too.
    record->process_data_message(payload);
    if (!m_data_manager || !payload.is_object())
        return;
    // One time for the whole message, so that its readings line up in the history.
    const QDateTime now = clock_source::now_datetime();
    for (const char *type : {"temp", "rr", "wave"}) {
        const auto it = payload.find(type);
        if (it == payload.end())
            continue;
        // A reading that does not convert to a number is left out, and the loop goes on with the
        // others.
        if (const std::optional<double> value = json_value::to_double(*it))
            m_data_manager->save_device_data(key, QLatin1String(type), value, Json(), now);
    }
    // The sleep state is stored without a number: its raw value travels in the extra object. A
    // missing or falsy value saves nothing.
    if (const auto it = payload.find("sleep"); it != payload.end() && json_value::truthy(*it)) {
        Json extra = Json::object();
        extra["sleep_status"] = *it;
        m_data_manager->save_device_data(key, QStringLiteral("sleep"), std::nullopt, extra, now);
    }
}

void MainWindow::on_device_status_received(const QString &mac_address, const Json &payload)
{
    logging::diag(QStringLiteral("收到设备状态: ") + mac_address);
    const QString key = mac_address.toLower();
    DeviceData *record = devices.value(key);
    if (!record)
        return;
    record->process_status_message(payload);
    if (!m_data_manager || !payload.is_object())
        return;
    const QString event = jsonutil::get_string(payload, "event", QStringLiteral("unknown"));
    // Starts as an empty string rather than as no value; that is what gets stored when the payload
    // has no "value".
    std::optional<QString> value = QString();
    if (const auto it = payload.find("value"); it != payload.end())
        value = json_value::plain_text(*it);
    m_data_manager->save_device_status(key, event, value, payload, clock_source::now_datetime());
}

// Redraws the card of a device, or notes the key in m_stale_cards while the card is hidden.
// update_device_grid_layout() takes the key out again when it shows the card. A key without a card
// is ignored.
void MainWindow::_refresh_card(const QString &key)
{
    DeviceCard *card = device_cards.value(key);
    if (!card)
        return;
    // A card beyond the grid's capacity is not drawn; it catches up when a
    // layout pass shows it. Its record keeps every value and alarm meanwhile.
    if (card->isHidden()) {
        // Many updates of a hidden card leave one entry, so showing it later costs a single
        // redraw. isHidden() asks about the card itself: when only the window is hidden, the card
        // is still updated at once.
        m_stale_cards.insert(key);
        return;
    }
    card->update_display();
}

void MainWindow::on_device_data_updated(const QString &mac_address, const Json &)
{
    _refresh_card(mac_address.toLower());
}

void MainWindow::on_device_status_updated(const QString &mac_address, const QString &)
{
    _refresh_card(mac_address.toLower());
}

// ---------------------------------------------------------------- alarms

bool MainWindow::_sound_allowed(const DeviceData &record, const QString &message) const
{
    // The category comes from the message text, not from the alarm type. A known category looks
    // only at its own silence, so silenced temperature alarms leave a posture alarm audible.
    const QString category = DeviceData::get_alarm_category_from_message(message);
    if (category != u"unknown")
        return !record._is_alarm_silenced(category);
    return !record.is_alarm_silenced(); // any silenced category of the record, whatever its name
}

// Stores the event, then starts the sound, then redraws the card. A failed save is only logged, so
// staff still hear and see the alarm. While alarms are blocked the method ends first: no event, no
// sound and no redraw.
void MainWindow::on_device_alarm_triggered(const QString &mac_address, const QString &alarm_type,
                                           const QString &message)
{
    if (alarm_blocked) {
        logging::diag(QStringLiteral("警报已屏蔽: ") + mac_address + QStringLiteral(" ") + alarm_type);
        return;
    }
    const QString key = mac_address.toLower();
    DeviceData *record = devices.value(key);
    if (!record)
        return;
    if (m_data_manager) {
        try {
            const Metric metric = metric_of_alarm(*record, alarm_type);
            std::optional<QString> metric_text;
            if (metric.type)
                metric_text = format_metric_value(*metric.type, metric.raw);
            // The id is made here because two places need the same one: the stored event, and the
            // cache through which the alarm is later ignored or turned into a to-do.
            const QString event_id = new_event_id();
            const QDateTime now = clock_source::now_datetime();
            m_data_manager->save_alarm_event(key, alarm_type, message, _health_snapshot(*record), now, event_id,
                                             metric.type, metric.raw, metric_text, QStringLiteral("new"));
            // Reached only when the save did not throw, so an event whose save failed this way is
            // not cached. The key is the pair of device and category, and a later alarm of the
            // same pair takes the place of the earlier one.
            latest_event_map.insert({key, category_of_alarm_type(alarm_type)},
                                    CachedAlarmEvent{event_id, message, metric_text, now});
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("保存警报事件失败: ") + qs(e.what()));
        }
    }
    if (alarm_sound_enabled && _sound_allowed(*record, message))
        play_alarm_sound();
    _refresh_card(key);
}

void MainWindow::play_alarm_sound()
{
    if (!alarm_sound_enabled || !m_sound_player)
        return;
    try {
        if (m_sound_player->is_playing())
            return; // a running sound is neither restarted nor switched
        // Read at each start, so a changed choice applies from the next sound on. A stored value
        // that is not a string falls back to "soft".
        const Json type = settings.get("alarm_type", "soft");
        m_sound_player->play(type.is_string() ? qs(type.get<std::string>()) : QStringLiteral("soft"));
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("播放报警声音失败: ") + qs(e.what()));
    }
}

// Does nothing when no sound is running. Exceptions end here, because the callers still have
// icons, cards or messages to update afterwards.
void MainWindow::stop_alarm_sound()
{
    try {
        if (m_sound_player && m_sound_player->is_playing())
            m_sound_player->stop();
    } catch (...) {
    }
}

// Flips the block for the whole window and stores it. Each record holds its own copy of the flag,
// so all of them are set here; add_device_to_ui() does the same for records made later.
void MainWindow::on_alarm_toggle()
{
    alarm_blocked = !alarm_blocked;
    settings.set("alarm_blocked", alarm_blocked);
    for (const QString &key : devices.keys())
        devices.value(key)->alarm_blocked = alarm_blocked;
    if (alarm_blocked) {
        // Blocking also ends what is already going on: the sound stops and the alarms of each card
        // are cleared. Unblocking has no counterpart to this, so cleared alarms are not brought
        // back here.
        stop_alarm_sound();
        for (const QString &key : device_cards.keys()) {
            try {
                DeviceCard *card = device_cards.value(key);
                card->device_data.clear_all_alarms();
                card->update_display();
            } catch (...) {
                // a failing card is skipped
            }
        }
    }
    update_alarm_icon();
}

void MainWindow::on_sound_toggle()
{
    // Only the sound depends on this switch: events are still stored and cards still redrawn while
    // it is off. Switching it on starts no sound by itself; the next alarm does.
    alarm_sound_enabled = !alarm_sound_enabled;
    settings.set("sound_enabled", alarm_sound_enabled);
    if (!alarm_sound_enabled)
        stop_alarm_sound();
    update_sound_icon();
}

// Ignores all alarms on a page key, unless the press comes less than PAGE_KEY_DEBOUNCE_MS after
// the last accepted one.
void MainWindow::_handle_page_key()
{
    const QDateTime now = clock_source::now_datetime();
    // The time is invalid before the first press, which therefore passes. Because a dropped press
    // does not move the time, a key held down acts again after each interval; otherwise its
    // repeats would keep pushing the limit ahead.
    if (page_key_time.isValid() && page_key_time.msecsTo(now) < PAGE_KEY_DEBOUNCE_MS)
        return; // debounced; the remembered time stays
    page_key_time = now;
    ignore_all_alarms();
}

// Silences the active categories of each device, marks their cached events as ignored and stops
// the sound once at the end. Silencing needs no data manager; only the event part is skipped
// without one.
void MainWindow::ignore_all_alarms()
{
    try {
        int ignored = 0;
        for (const QString &key : devices.keys()) {
            DeviceData *record = devices.value(key);
            if (record->current_alarms.empty())
                continue;
            for (const QString &category : record->get_categories_from_current_alarms()) {
                record->silence_alarm_by_type(category);
                if (!m_data_manager)
                    continue;
                const auto it = latest_event_map.constFind({key, category});
                // The count is of events, not of silenced categories: a device with two active
                // categories but one cached event adds 1. With a total of 0 no status message
                // appears.
                if (it != latest_event_map.constEnd()) {
                    m_data_manager->ignore_event(it->event_id);
                    ++ignored;
                }
            }
            if (DeviceCard *card = device_cards.value(key))
                card->update_display();
        }
        stop_alarm_sound();
        if (ignored > 0)
            statusBar()->showMessage(QStringLiteral("已忽略 %1 个警报").arg(ignored), 3000);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("忽略全部警报失败: ") + qs(e.what()));
    }
}

// One player serves all devices, so silencing one card ends the sound for the others too. The next
// alarm that is allowed to sound starts it again.
void MainWindow::on_device_alarm_silenced(const QString &mac_address)
{
    stop_alarm_sound();
    if (DeviceCard *card = device_cards.value(mac_address.toLower()))
        card->update_display();
}

// Tells whether a stored alarm type belongs to a card's category. The names differ on the two
// sides: breathing_pause stands for breathing_weak, rapid_breathing for breathing_rapid, and
// temperature for two types. An unlisted category matches nothing. A new category also needs its
// branches in on_alarm_action_requested().
bool MainWindow::_match_category(const QString &category, const QString &alarm_type)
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
    return false;
}

// ---------------------------------------------------------------- to-dos

void MainWindow::on_todo_clicked(const QString &mac_address)
{
    if (!m_data_manager)
        return;
    const QString key = mac_address.toLower();
    const QList<TodoItem> todos = m_data_manager->get_pending_todos(key);
    DeviceData *record = devices.value(key);
    // To-dos are stored by device key, so the dialog opens without a record too, with "-" for the
    // room and the name.
    const QString room = record ? record->room_number : QStringLiteral("-");
    const QString baby = record ? record->baby_name : QStringLiteral("-");
    const int window_height = height();
    // Four fifths of the window, but at least 480: a window of 900 gives 720, while one of 500
    // would give 400 and is raised to 480. A window without a height gives 600.
    const int dialog_height = window_height > 0 ? std::max(480, static_cast<int>(window_height * 0.8)) : 600;

    // The callback runs inside the dialog's own loop, when the window or the card may already be
    // gone. So it holds a guarded pointer and the key, and looks the card up afresh on each call.
    QPointer<MainWindow> self(this);
    auto resolve = [self, key](const QString &event_id) {
        if (!self || !self->m_data_manager)
            return;
        self->m_data_manager->resolve_event(event_id);
        DeviceCard *card = self->device_cards.value(key);
        if (!card)
            return;
        try {
            // The count is read after the event was resolved, so the card shows the new number. If
            // reading or drawing it throws, the card gets a full redraw instead.
            card->_pending_count = self->m_data_manager->get_pending_count(key);
            card->update_alarm_display();
        } catch (...) {
            card->update_display();
        }
    };
    TodoDialog dialog(room, baby, todos, resolve, this, dialog_height, &settings);
    dialog.exec();
}

// ---------------------------------------------------------------- alarm action

void MainWindow::on_alarm_action_requested(const QString &mac_address, const QString &category)
{
    const QString key = mac_address.toLower();
    DeviceData *record = devices.value(key);
    // Unlike the to-do list, this dialog cannot do without the record, whose fields fill the
    // header and the info object.
    if (!record || !m_data_manager)
        return;

    // The event behind the alarm is looked for in three places: the cache of latest events, then
    // the stored history, and last a new event built from the record. Whichever succeeds fills
    // these three strings for the dialog.
    QString event_id;
    QString metric_text;
    QString message;
    if (const auto it = latest_event_map.constFind({key, category}); it != latest_event_map.constEnd()) {
        event_id = it->event_id;
        metric_text = it->metric_value_text.value_or(QString());
        message = it->message;
    } else {
        bool found = false;
        // The first row whose type fits the category wins, so the result depends on the order in
        // which the data manager returns the rows.
        for (const AlarmRecord &row : m_data_manager->get_alarm_history(key, 24)) {
            if (_match_category(category, row.alarm_type)) {
                // A row may lack an id. event_id is then empty, and both dialog actions leave the
                // data manager alone.
                event_id = row.event_id.value_or(QString());
                metric_text = row.metric_value_text.value_or(QString());
                message = row.message.value_or(QString());
                found = true;
                break;
            }
        }
        if (!found) {
            event_id = new_event_id();
            message = record->alarm_message.isEmpty() ? QStringLiteral("报警") : record->alarm_message;
            // Formats the current reading by category, as metric_of_alarm() selects it by alarm
            // type. A value that cannot be formatted leaves the text empty, and the event is still
            // created.
            try {
                if (category == u"temperature")
                    metric_text = format_metric_value(QStringLiteral("temp"), record->temperature);
                else if (category == u"posture")
                    metric_text = format_metric_value(QStringLiteral("posture"), ss(value_of(record->current_posture)));
                else if (category == u"rapid_breathing")
                    metric_text = format_metric_value(QStringLiteral("rr"), record->breathing_rate);
                else if (category == u"breathing_pause")
                    metric_text = format_metric_value(QStringLiteral("wave"), record->breathing_wave);
                else if (category == u"choking")
                    metric_text = format_metric_value(QStringLiteral("choking"), "");
                else if (category == u"intense_activity")
                    metric_text = format_metric_value(QStringLiteral("intense_activity"), "");
            } catch (...) {
                metric_text.clear();
            }
            // Turns the category back into an alarm type, the reverse of _match_category(). The
            // starting value serves posture and any category not named below; choking and
            // intense_activity have the same name on both sides.
            QString alarm_type = QStringLiteral("posture_abnormal");
            if (category == u"breathing_pause")
                alarm_type = QStringLiteral("breathing_weak");
            else if (category == u"rapid_breathing")
                alarm_type = QStringLiteral("breathing_rapid");
            else if (category == u"temperature")
                alarm_type = QStringLiteral("high_temp");
            else if (category == u"choking" || category == u"intense_activity")
                alarm_type = category;
            const QString metric_type = category == u"temperature" ? QStringLiteral("temp") : category;
            const Json raw = category == u"temperature" ? Json(record->temperature) : Json("");
            // A failed save is logged only: the dialog still opens with the texts gathered above.
            try {
                m_data_manager->save_alarm_event(key, alarm_type, message, _health_snapshot(*record),
                                                 clock_source::now_datetime(), event_id, metric_type, raw, metric_text,
                                                 QStringLiteral("new"));
            } catch (const std::exception &e) {
                logging::diag(QStringLiteral("保存警报事件失败: ") + qs(e.what()));
            }
        }
    }

    const QString header = QStringLiteral("房间: %1    宝宝: %2    设备MAC: %3")
                               .arg(record->room_number, record->baby_name, record->mac_address);
    const QString detail = message + QStringLiteral("  ") + metric_text;
    Json info = Json::object();
    // The info object gets a readable text for each empty field, while the header line takes the
    // fields as they are.
    info["room"] = ss(record->room_number.isEmpty() ? QStringLiteral("未设置") : record->room_number);
    info["baby_name"] = ss(record->baby_name.isEmpty() ? QStringLiteral("未设置") : record->baby_name);
    info["mac"] = ss(record->mac_address.isEmpty() ? QStringLiteral("未知") : record->mac_address);
    info["alarm_value"] = ss(metric_text);

    // The dialog runs its own loop: the record and card may be gone after it.
    QPointer<MainWindow> self(this);
    QPointer<DeviceData> weak_record(record);
    // Texts are captured by value, the window and the record through guarded pointers, and the
    // card by its key. Each step therefore checks for itself what still exists: a vanished record
    // does not keep the event from being ignored or the sound from being stopped.
    auto ignore = [self, weak_record, key, event_id] {
        if (!self)
            return;
        if (!event_id.isEmpty() && self->m_data_manager)
            self->m_data_manager->ignore_event(event_id);
        self->stop_alarm_sound();
        if (weak_record) {
            try {
                weak_record->_refresh_alarm_message();
            } catch (...) {
            }
        }
        if (DeviceCard *card = self->device_cards.value(key))
            card->update_display();
    };
    auto todo = [self, weak_record, key, event_id] {
        if (!self)
            return;
        // The to-do is stored before the pending count is read below, so the count is taken with
        // the new entry in place.
        if (!event_id.isEmpty() && self->m_data_manager)
            self->m_data_manager->add_todo(event_id);
        self->stop_alarm_sound();
        DeviceCard *card = self->device_cards.value(key);
        if (!card)
            return;
        try {
            if (self->m_data_manager)
                card->_pending_count = self->m_data_manager->get_pending_count(key);
            // The message is refreshed before the card draws its alarm line, so the line is not
            // drawn from the earlier state.
            if (weak_record)
                weak_record->_refresh_alarm_message();
            card->update_alarm_display();
        } catch (...) {
            card->update_display();
        }
    };
    AlarmActionDialog dialog(message, detail, ignore, todo, this, header, info, m_theme_manager->current_theme());
    dialog.exec();
}

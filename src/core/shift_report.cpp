/*
 * Gathers alarms, nurse actions, open to-dos, silences and offline devices for a time window into
 * one ShiftReport. build_shift_report first makes one BabySummary per device and an index from
 * device key to list position; fill_events uses that index to drop rows of devices not in the
 * request and to find the summary to update. fill_live_state then lists silences and offline
 * devices, asking the history when each one went, and fill_readings completes the summaries. The
 * label functions turn stored values into the words shown to the nurse. An exception or a cancel
 * during the reading leaves ok false and a text in error.
 */
#include "core/shift_report.h"

#include "core/shift_report_readings.h"

#include "db/busy_timeout.h"
#include "models/device_enums.h"
#include "models/json_value.h"
#include "utils/display_text.h"
#include "utils/json.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDateTime>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace shift_report {

// With 12 hours the start is now - 43200. The end is now itself, which the queries on the window
// leave out.
ReportTimeRange last_hours(double now, double hours)
{
    return {now - hours * 3600.0, now};
}

ReportTimeRange since_local_hour(double now, int hour, const QTimeZone &zone)
{
    // Rounded down to whole milliseconds, so the local time compared below is never later than
    // now.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(now * 1000.0)), zone);
    // hour must be 0 to 23, as QTime is invalid outside that range.
    QDateTime start(local.date(), QTime(hour, 0), zone);
    // Before the hour is reached today, the last change was yesterday's: at 07:30 with hour 8,
    // today's 08:00 still lies ahead, so the window starts at 08:00 the day before. Stepping back
    // by a calendar day and not by 86400 s keeps the local hour across a clock change.
    if (start > local)
        start = QDateTime(local.date().addDays(-1), QTime(hour, 0), zone);
    return {static_cast<double>(start.toMSecsSinceEpoch()) / 1000.0, now};
}

std::optional<ReportTimeRange> custom_range(double start, double end)
{
    // Written as a negation so that a NaN bound, for which the comparison is false, is turned down
    // too. A window of exactly 604800 s passes; one that ends where it starts does not.
    if (!(end > start) || end - start > MAX_RANGE_SECONDS)
        return std::nullopt;
    return ReportTimeRange{start, end};
}

// Callers rely on this order: silences that end together are sorted by it, and the report's table
// rows and CSV columns follow it.
QStringList categories()
{
    QStringList names;
    for (const AlarmCategoryInfo &info : ALARM_CATEGORIES)
        names.append(info.value.toString());
    names.append(QLatin1String(UNKNOWN_CATEGORY));
    return names;
}

QString category_of_alarm_type_text(const QString &alarm_type)
{
    // Text that is no known alarm type still gets a category, so its event is counted and not
    // lost.
    const std::optional<AlarmType> type = alarm_type_from_value(alarm_type);
    return type ? value_of(category_of(*type)) : QLatin1String(UNKNOWN_CATEGORY);
}

QString category_label(const QString &category)
{
    // Collects the shortened message of each alarm type in the category, in enum order. Types
    // whose messages become equal once the word is removed show once. A category without any type,
    // such as "unknown", falls back to the word for "other".
    QStringList parts;
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        // The cast relies on the enumerators running from 0 to ALARM_TYPE_COUNT - 1 without gaps.
        const auto type = static_cast<AlarmType>(i);
        if (value_of(category_of(type)) != category)
            continue;
        QString text = alarm_message_of(type);
        text.remove(QStringLiteral("警告"));
        if (!parts.contains(text))
            parts.append(text);
    }
    return parts.isEmpty() ? QStringLiteral("其他") : parts.join(QLatin1Char('/'));
}

QString status_label(const QString &status)
{
    if (status == u"new")
        return QStringLiteral("未处理");
    if (status == u"ignored")
        return QStringLiteral("已忽略");
    if (status == u"pending")
        return QStringLiteral("待办");
    if (status == u"resolved")
        return QStringLiteral("已办理");
    // A status without words here is shown as stored, not left blank.
    return status;
}

QString action_label(const QString &action)
{
    if (action == u"added_to_todo")
        return QStringLiteral("加入待办");
    if (action == u"ignored")
        return QStringLiteral("忽略");
    if (action == u"resolved")
        return QStringLiteral("办理");
    if (action == u"paused")
        return QStringLiteral("暂停声音");
    if (action == u"acknowledged")
        return QStringLiteral("确认已恢复");
    return action;
}

} // namespace shift_report

QString action_text_of(const ReportAction &action)
{
    const QString label = shift_report::action_label(action.action);
    // Trimmed after cleaning, so a name of blanks alone counts as no station and adds nothing to
    // the label.
    const QString station = display_text::cleaned(action.station).trimmed();
    return station.isEmpty() ? label : label + QStringLiteral("（由 %1 处理）").arg(station);
}

// Searches from the front of the list. The pointer leads into babies and holds only until that
// list changes. It is null for a device not in the report, which room_of and baby_name_of turn
// into an empty text.
const BabySummary *ShiftReport::baby(const QString &mac_address) const
{
    for (const BabySummary &b : babies)
        if (b.mac_address == mac_address)
            return &b;
    return nullptr;
}

QString ShiftReport::room_of(const QString &mac_address) const
{
    const BabySummary *b = baby(mac_address);
    return b ? b->room_number : QString();
}

QString ShiftReport::baby_name_of(const QString &mac_address) const
{
    const BabySummary *b = baby(mac_address);
    return b ? b->baby_name : QString();
}

namespace {

// NULL becomes a null QString, which isEmpty() treats like an empty text. The text is copied,
// since SQLite's own buffer does not outlive the statement's next step.
QString text_column(const SQLite::Column &column)
{
    return column.isNull() ? QString() : QString::fromUtf8(column.getText());
}

std::unique_ptr<SQLite::Database> open_read_only(const QString &path)
{
    // A read-only open throws when the file is missing and does not create an empty one;
    // build_shift_report turns that into the report's error. The busy timeout lets a query wait
    // for a lock and not fail at once.
    auto db = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READONLY);
    db->setBusyTimeout(db::BUSY_TIMEOUT_MS);
    return db;
}

// Runs four queries: the window's alarms, the log of those alarms, the actions taken in the
// window, and the pending alarms. The log pass must follow the first, as it looks events up in
// by_event_id. With a window from 08:00 to 20:00, an alarm at 19:59 resolved at 20:05 has that
// action in its event's log but not in the baby's actions.
void fill_events(SQLite::Database &db, const ReportRequest &request, ShiftReport &report,
                 const QHash<QString, int> &index)
{
    SQLite::Statement events(db, "SELECT timestamp, mac_address, alarm_type, message, metric_value_text, status,"
                                 " event_id FROM alarm_history WHERE timestamp >= ? AND timestamp < ?"
                                 " ORDER BY timestamp, id");
    events.bind(1, request.range.start);
    events.bind(2, request.range.end);
    // Holds positions in report.events and not pointers, because appending may move the elements.
    QHash<QString, qsizetype> by_event_id;
    while (events.executeStep()) {
        ReportEvent event;
        event.mac_address = text_column(events.getColumn(1));
        const auto baby = index.constFind(event.mac_address);
        if (baby == index.cend())
            continue; // not on the ward any more
        event.timestamp = events.getColumn(0).getDouble();
        event.alarm_type = text_column(events.getColumn(2));
        event.category = shift_report::category_of_alarm_type_text(event.alarm_type);
        event.message = text_column(events.getColumn(3));
        event.metric_value_text = text_column(events.getColumn(4));
        event.status = events.getColumn(5).isNull() ? QStringLiteral("new") : text_column(events.getColumn(5));
        event.event_id = text_column(events.getColumn(6));
        // Missing map entries start at zero. The ward's and the baby's counts are raised together,
        // after the skip above, so both cover the same events.
        report.ward_counts[event.category][event.status] += 1;
        report.alarm_total += 1;
        BabySummary &summary = report.babies[*baby];
        summary.alarms_by_category[event.category] += 1;
        summary.alarm_total += 1;
        if (!event.event_id.isEmpty())
            by_event_id.insert(event.event_id, report.events.size());
        report.events.append(std::move(event));
    }

    // The processing log of the window's events, whenever the nurse acted.
    SQLite::Statement log(db, "SELECT l.event_id, l.action, l.timestamp, l.message FROM alarm_process_log l"
                              " JOIN alarm_history h ON h.event_id = l.event_id"
                              " WHERE h.timestamp >= ? AND h.timestamp < ? ORDER BY l.timestamp, l.process_id");
    log.bind(1, request.range.start);
    log.bind(2, request.range.end);
    while (log.executeStep()) {
        const auto at = by_event_id.constFind(text_column(log.getColumn(0)));
        // Not found when the alarm's device is not in the request, or when the alarm was stored
        // after the first query had run.
        if (at == by_event_id.cend())
            continue;
        ReportEvent &event = report.events[*at];
        ReportAction action;
        action.event_id = event.event_id;
        action.action = text_column(log.getColumn(1));
        action.timestamp = log.getColumn(2).isNull() ? 0 : log.getColumn(2).getDouble();
        action.station = text_column(log.getColumn(3));
        action.mac_address = event.mac_address;
        action.category = event.category;
        action.message = event.message;
        event.log.append(action);
    }

    // The nurse's actions taken in the window, whenever their alarm was raised.
    SQLite::Statement actions(db, "SELECT l.timestamp, l.action, l.event_id, h.mac_address, h.alarm_type, h.message,"
                                  " l.message"
                                  " FROM alarm_process_log l JOIN alarm_history h ON h.event_id = l.event_id"
                                  " WHERE l.timestamp >= ? AND l.timestamp < ? ORDER BY l.timestamp, l.process_id");
    actions.bind(1, request.range.start);
    actions.bind(2, request.range.end);
    while (actions.executeStep()) {
        const auto baby = index.constFind(text_column(actions.getColumn(3)));
        if (baby == index.cend())
            continue;
        ReportAction action;
        action.timestamp = actions.getColumn(0).getDouble();
        action.action = text_column(actions.getColumn(1));
        action.event_id = text_column(actions.getColumn(2));
        action.mac_address = text_column(actions.getColumn(3));
        action.category = shift_report::category_of_alarm_type_text(text_column(actions.getColumn(4)));
        action.message = text_column(actions.getColumn(5));
        action.station = text_column(actions.getColumn(6));
        report.babies[*baby].actions.append(action);
    }

    // Selects by status and not by the window, so an alarm raised days ago and still pending is
    // listed.
    SQLite::Statement todos(db, "SELECT timestamp, mac_address, message, metric_value_text, event_id"
                                " FROM alarm_history WHERE status = 'pending' ORDER BY timestamp DESC, id DESC");
    while (todos.executeStep()) {
        ReportTodo todo;
        todo.mac_address = text_column(todos.getColumn(1));
        if (!index.contains(todo.mac_address))
            continue;
        todo.timestamp = todos.getColumn(0).getDouble();
        todo.message = text_column(todos.getColumn(2));
        todo.metric_value_text = text_column(todos.getColumn(3));
        todo.event_id = text_column(todos.getColumn(4));
        report.open_todos.append(todo);
    }
}

// What a stored status message did to the device's link, as the record
// takes it: +1 connected, -1 disconnected, 0 neither.
int link_change(const QString &status_type, const SQLite::Column &json_data)
{
    if (status_type == u"connected")
        return 1;
    if (status_type == u"disconnect")
        return -1;
    // The two types above decide by name alone; a device_status must be read for its flag. Without
    // a flag it gives 0, which offline_since takes as a sign of life only while the device counts
    // as online.
    if (status_type != u"device_status" || json_data.isNull())
        return 0;
    const Json payload = jsonutil::parse(std::string(json_data.getString()));
    if (!payload.is_object())
        return 0;
    const auto it = payload.find("connected");
    if (it == payload.end())
        return 0;
    return json_value::to_flag(*it) ? 1 : -1;
}

// When the device went offline, from its history up to now: its last sign
// of life (a reading, or any status while it counted as online: those keep
// the record from its time-out, whose alarm says when it ran out). Never
// heard online: the first status saying it is disconnected. Null when the
// history holds nothing of it.
std::optional<double> offline_since(SQLite::Database &db, const std::string &mac, double now)
{
    SQLite::Statement last_reading(db, "SELECT MAX(timestamp) FROM device_data WHERE mac_address = ? AND timestamp <= ?");
    last_reading.bind(1, mac);
    last_reading.bind(2, now);
    std::optional<double> life;
    // MAX over no rows still yields one row, holding NULL, hence the null test besides the step.
    if (last_reading.executeStep() && !last_reading.getColumn(0).isNull())
        life = last_reading.getColumn(0).getDouble();
    // With no reading stored, minus infinity lets the queries below cover the whole history up to
    // now.
    const double from = life.value_or(-std::numeric_limits<double>::infinity());

    // What happened to the link since, in time order: (time, +1 up, -1 down, 0 neither).
    std::vector<std::pair<double, int>> changes;
    SQLite::Statement statuses(db, "SELECT timestamp, status_type, json_data FROM device_status"
                                   " WHERE mac_address = ? AND timestamp >= ? AND timestamp <= ? ORDER BY timestamp, id");
    statuses.bind(1, mac);
    statuses.bind(2, from);
    statuses.bind(3, now);
    while (statuses.executeStep())
        changes.emplace_back(statuses.getColumn(0).getDouble(),
                             link_change(text_column(statuses.getColumn(1)), statuses.getColumn(2)));
    SQLite::Statement time_outs(db, "SELECT timestamp FROM alarm_history WHERE mac_address = ? AND alarm_type = ?"
                                    " AND timestamp >= ? AND timestamp <= ?");
    time_outs.bind(1, mac);
    time_outs.bind(2, value_of(AlarmType::DEVICE_OFFLINE).toStdString());
    time_outs.bind(3, from);
    time_outs.bind(4, now);
    while (time_outs.executeStep())
        changes.emplace_back(time_outs.getColumn(0).getDouble(), -1);
    // The sort is stable and the time-outs were added last, so at an equal time the status is
    // applied first and the time-out after it.
    std::stable_sort(changes.begin(), changes.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    bool online = life.has_value();
    std::optional<double> first_down;
    // Replays the changes to find the last sign of life. Say the last reading is at 100, a status
    // without a flag at 105, a time-out at 120 and another such status at 130. The one at 105
    // moves life to 105, the time-out clears online, and the one at 130 is passed over, so the
    // answer is 105. With no reading and just a disconnect at 60, life stays empty and first_down
    // gives 60.
    for (const auto &[t, change] : changes) {
        if (change > 0 || (change == 0 && online)) {
            online = true;
            life = t;
        } else if (change < 0) {
            online = false;
            if (!first_down)
                first_down = t;
        }
    }
    return life ? life : first_down;
}

void fill_live_state(SQLite::Database &db, const ReportRequest &request, ShiftReport &report)
{
    for (const ReportDeviceInput &device : request.devices) {
        // A silence that ends exactly at generated_at has run out and is not listed.
        for (auto it = device.silenced_until.cbegin(); it != device.silenced_until.cend(); ++it)
            if (it.value() > request.generated_at)
                report.silences.append({device.mac_address, it.key(), it.value()});
        if (device.online)
            continue;
        // The ward's last message may be a status saying the link is down,
        // sent on and on: the history knows when it went.
        ReportOffline offline{device.mac_address, offline_since(db, device.mac_address.toStdString(),
                                                                request.generated_at)};
        if (!offline.since)
            offline.since = device.last_seen; // nothing stored of it (writes failing)
        report.offline.append(offline);
    }
    const QStringList order = shift_report::categories();
    // The silence that ends soonest comes first; equal ends fall back to the category order.
    std::stable_sort(report.silences.begin(), report.silences.end(), [&order](const auto &a, const auto &b) {
        return a.until < b.until || (a.until == b.until && order.indexOf(a.category) < order.indexOf(b.category));
    });
}

} // namespace

ShiftReport build_shift_report(const ReportRequest &request, const std::function<void(int, int)> &progress,
                               const std::atomic<bool> *cancel)
{
    ShiftReport report;
    report.range = request.range;
    report.generated_at = request.generated_at;
    report.center_name = request.center_name;
    report.branch_name = request.branch_name;
    report.alarm_blocked = request.alarm_blocked;
    report.sound_enabled = request.sound_enabled;
    QHash<QString, int> index;
    for (const ReportDeviceInput &device : request.devices) {
        // The first entry of a repeated device key wins. Each index value must stay the position
        // of its summary in report.babies, so nothing may be inserted or reordered there
        // afterwards.
        if (index.contains(device.mac_address))
            continue;
        index.insert(device.mac_address, static_cast<int>(report.babies.size()));
        BabySummary baby;
        baby.mac_address = device.mac_address;
        baby.room_number = device.room_number;
        baby.baby_name = device.baby_name;
        report.babies.append(baby);
    }
    // cancel may be null, in which case this is always false.
    auto cancelled = [cancel] { return cancel && cancel->load(); };

    try {
        auto db = open_read_only(request.db_path);
        shift_report::interrupt_when_cancelled(*db, cancel);
        fill_events(*db, request, report, index);
        fill_live_state(*db, request, report);

        // The readings are the bulk, read on connections of their own.
        const QString failure = shift_report::fill_readings(request, report.babies, progress, cancel);
        if (!failure.isEmpty()) {
            report.error = failure;
            return report;
        }
        // The flag can be set without any step having failed, so it is checked once more before ok
        // is set.
        if (cancelled()) {
            report.error = QStringLiteral("已取消");
            return report;
        }
        report.ok = true;
    } catch (const std::exception &e) {
        // With the flag set, the exception is shown as a cancel and not by its own text.
        report.error = cancelled() ? QStringLiteral("已取消") : jsonutil::qs(e.what());
    }
    return report;
}

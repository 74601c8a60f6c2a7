/*
 * Turns high alarms that stay unhandled into steps, first a local one and then a message, and
 * takes in such messages from other stations. review() rebuilds the watch table from the device
 * records, run() reviews and then raises the steps that are due, and next_deadline() gives the
 * time at which run() next has work. Watches hold this station's own episodes, the report list
 * holds what others said, and strip_entries() joins the two. The relay at the end queues
 * message_due for the broker and feeds parsed incoming messages into take_report() and
 * end_reports(). Deadlines use the steady clock, while times inside messages are wall times.
 */
#include "core/alarm_escalation.h"

#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/setting_ranges.h"
#include "core/settings.h"
#include "core/ward_message.h"
#include "core/ward_sync.h"
#include "models/alarm_priority.h"
#include "models/device_enums.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

using jsonutil::qs;
using jsonutil::ss;
using ward::fail;
using ward::text_of;

namespace {

// A key with no entry in setting_ranges comes back as stored, so the result is bounded only for
// keys listed there.
int bounded_setting(const Settings &settings, SettingKey<int> key)
{
    const int value = settings.value(key);
    if (const setting_ranges::Range *range = setting_ranges::find(key.name))
        return std::clamp(value, static_cast<int>(range->min), static_cast<int>(range->max));
    return value;
}

QString iso_utc(double wall)
{
    // Rounded, not cut, to whole milliseconds: 12.3456 s becomes 12346 ms and ends in 12.346Z.
    return QDateTime::fromMSecsSinceEpoch(std::llround(wall * 1000.0), Qt::UTC)
        .toString(Qt::ISODateWithMs);
}

// A UTC time as iso_utc writes it, near now.
std::optional<double> time_of(const Json &object, const char *key, double now)
{
    const std::optional<QString> text = text_of(object, key, 32);
    if (!text)
        return std::nullopt;
    const QDateTime at = QDateTime::fromString(*text, Qt::ISODateWithMs);
    // A text without a zone parses as local time, and one with an offset such as +08:00 keeps that
    // offset. Both are refused here.
    if (!at.isValid() || at.timeSpec() != Qt::UTC)
        return std::nullopt;
    const double wall = at.toMSecsSinceEpoch() / 1000.0;
    // Measured both ways, so a time too far ahead is refused like one too far back.
    if (std::abs(wall - now) > ward::MAX_CLOCK_SKEW_S)
        return std::nullopt;
    return wall;
}

bool is_station_id(const QString &text)
{
    // Built once, on the first call. Upper-case hex does not match.
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{%1}$").arg(Settings::STATION_ID_CHARS));
    return form.match(text).hasMatch();
}

} // namespace

// Both arguments are kept by reference and must outlive this object. The delays are read from the
// settings at each use, not stored here.
AlarmEscalation::AlarmEscalation(const DeviceHub &ward, const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_ward(ward)
    , m_settings(settings)
{
    // A record removed or an alarm switched off ends its steps without waiting for the timer.
    connect(&ward, &DeviceHub::sound_changed, this, &AlarmEscalation::review);
    // A nurse here handled an episode: another station's word of it is answered.
    connect(&ward, &DeviceHub::alarm_action_taken, this,
            [this](const QString &, const QString &, const QString &event_id, const QString &, double) {
                // No station id is passed, so the reports of this event go whichever stations sent
                // them.
                end_reports(event_id);
            });
}

int AlarmEscalation::delay_s() const
{
    return bounded_setting(m_settings, setting::escalation_delay_s);
}

// With a first delay of 30 and a message delay of 20, the larger of 20 and 30 + 10 is taken, so
// the message goes out at 40.
int AlarmEscalation::message_delay_s() const
{
    // A hand-edited file may hold a message delay at or under the first one.
    return std::max(bounded_setting(m_settings, setting::escalation_message_delay_s),
                    delay_s() + MIN_MESSAGE_GAP_S);
}

QString AlarmEscalation::escalation_topic(const QString &branch)
{
    return ward::topic_root(branch) + QStringLiteral("/escalation");
}

// Builds a fresh table and carries over the watches whose episode is still the same; an old watch
// not met again counts as ended. Messages are collected on the way and sent at the very end.
void AlarmEscalation::review()
{
    const double now = clock_source::steady();
    bool ended = false;
    QList<Json> ends;
    QHash<Key, Watch> seen;
    for (const QString &key : m_ward.keys()) {
        const DeviceData *record = m_ward.record(key);
        if (!record)
            continue;
        for (AlarmType type : record->current_alarms.types()) {
            if (priority_of(type) != AlarmPriority::HIGH)
                continue;
            const AlarmCondition &c = record->alarm_condition(type);
            // A condition that is not shown gets no entry in the new table, so a watch it had
            // before is ended by the loop over the old table below.
            if (!c.shown())
                continue;
            const Key id{key, static_cast<int>(type)};
            Watch watch;
            const auto it = m_watches.constFind(id);
            // The key names only device and type, so the start time tells one episode from the
            // next. Exact comparison of doubles works because the stored value is a plain copy of
            // since_steady.
            if (it != m_watches.constEnd() && it->episode_steady == c.since_steady) {
                watch = *it;
            } else {
                // A new episode (of a type that latched before): its own count.
                ended = ended || (it != m_watches.constEnd() && it->step > 0);
                // The fresh watch starts with nothing announced, so the end of the old episode has
                // to be queued now or it would be lost.
                if (it != m_watches.constEnd())
                    _announce_end(*it, ends);
                watch.episode_steady = c.since_steady;
                watch.unanswered_from = c.since_steady;
                // An episode first met already handled takes the handled branch below with step 0
                // and nothing announced, so it ends nothing. If it later turns unhandled, it
                // counts from that moment and not from its start.
                watch.handled = c.handled;
            }
            if (c.handled) {
                if (watch.step > 0) {
                    ended = true;
                    qCInfo(lcAlarm).noquote() << QStringLiteral("警报升级结束(已处理): 房间 %1 %2 %3")
                                                     .arg(logging::foreign(record->room_number, 40),
                                                          logging::foreign(record->baby_name, 40),
                                                          alarm_message_of(type));
                }
                // Must come before the reset, since it reads the announcement. Once that is
                // cleared, further reviews of the same handled alarm queue no second end.
                _announce_end(watch, ends);
                watch.announced.reset();
                watch.handled = true;
                watch.step = 0;
            } else if (watch.handled) {
                // Its pause ran out: unanswered again from now.
                watch.handled = false;
                // If this review runs at 220 and the first delay is 30, step 1 falls due at 250,
                // however long ago the episode began.
                watch.unanswered_from = now;
            }
            seen.insert(id, watch);
        }
    }
    // Watches replaced by a newer episode are skipped here, because their key is in the new table
    // and their end was queued above.
    for (auto it = m_watches.constBegin(); it != m_watches.constEnd(); ++it) {
        if (seen.contains(it.key()))
            continue;
        ended = ended || it->step > 0; // gone (ended after handling, device removed, switched off)
        _announce_end(*it, ends);
    }
    m_watches = std::move(seen);
    // The call stands on the left of the || so that it runs even when ended is already true; the
    // other way round, expired reports would stay in the list.
    ended = _prune_reports(now) || ended;
    if (ended)
        emit changed();
    // Sent only after the new table is in place, so a slot that calls back into this object sees
    // the current watches and does not queue the same end again.
    for (const Json &message : std::as_const(ends))
        emit message_due(message);
}

// Works from the stored copy and not from the record, which may be gone or already hold a newer
// episode, so the end carries the event id that was announced. An episode that never reached step
// 2 has no copy and ends without a message.
void AlarmEscalation::_announce_end(const Watch &watch, QList<Json> &messages) const
{
    if (!watch.announced)
        return;
    // Who heard the announcement hears its end: a bridge clears its page.
    Escalated e = *watch.announced;
    e.step = 0;
    messages.append(message_of(e, clock_source::now()));
}

void AlarmEscalation::run(double steady)
{
    // Reviewed first, so an alarm handled since the last call is not raised by the loop below.
    review();
    const double first = delay_s();
    const double second = message_delay_s();
    bool grown = false;
    QList<Json> messages;
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
        Watch &w = it.value();
        if (w.handled)
            continue;
        // Counted from 100 with delays of 30 and 60, step 1 is due at 130 and step 2 at 160. A
        // timer firing exactly on the deadline counts as due.
        if (w.step < 1 && steady >= w.unanswered_from + first) {
            w.step = 1;
            grown = true;
            const Escalated e = _describe(it.key(), w);
            qCWarning(lcAlarm).noquote() << QStringLiteral("警报升级: 房间 %1 %2 %3 %4 秒无人处理")
                                                .arg(logging::foreign(e.room, 40), logging::foreign(e.baby, 40),
                                                     alarm_message_of(e.type))
                                                .arg(static_cast<int>(first));
        }
        // Not an else branch: a run that comes late, at 165 in the example above, takes both steps
        // in one pass.
        if (w.step < 2 && steady >= w.unanswered_from + second) {
            // Set before _describe(), which copies the step into the message; receivers accept 2
            // but refuse 1.
            w.step = 2;
            grown = true;
            const Escalated e = _describe(it.key(), w);
            qCWarning(lcAlarm).noquote() << QStringLiteral("警报升级通知已发出: 房间 %1 %2 %3 %4 秒无人处理")
                                                .arg(logging::foreign(e.room, 40), logging::foreign(e.baby, 40),
                                                     alarm_message_of(e.type))
                                                .arg(static_cast<int>(second));
            messages.append(message_of(e, clock_source::now()));
            // Remembered before message_due is emitted, so a slot that leads back to review() can
            // already find the announcement and end it.
            w.announced = e;
        }
    }
    // Both signals wait until the loop is done: a slot that reaches review() replaces m_watches,
    // which would leave the loop's iterator dangling.
    if (grown)
        emit changed();
    for (const Json &message : std::as_const(messages))
        emit message_due(message);
}

// The earliest of the pending steps and the report expiries. A watch at step 0 counted from 100
// with a first delay of 30 gives 130, a report received at 50 gives 650, and the result is 130. A
// step that is overdue yields a time already past.
std::optional<double> AlarmEscalation::next_deadline() const
{
    std::optional<double> next;
    const double first = delay_s();
    const double second = message_delay_s();
    for (const Watch &w : m_watches) {
        if (w.handled || w.step >= 2)
            continue;
        const double at = w.unanswered_from + (w.step < 1 ? first : second);
        if (!next || at < *next)
            next = at;
    }
    // Reports count too, because their expiry has to wake the timer: run() goes through review(),
    // which prunes them.
    for (const Heard &h : m_reports) {
        const double at = h.received_steady + REPORT_MAX_AGE_S;
        if (!next || at < *next)
            next = at;
    }
    return next;
}

// Room, baby, event id and start are read from the live record at the time of the call. If the
// device is gone, only key, type and step are filled in.
AlarmEscalation::Escalated AlarmEscalation::_describe(const Key &key, const Watch &watch) const
{
    Escalated e;
    e.key = key.first;
    e.type = static_cast<AlarmType>(key.second);
    e.step = watch.step;
    if (const DeviceData *record = m_ward.record(key.first)) {
        e.room = record->room_number;
        e.baby = record->baby_name;
        const AlarmCondition &c = record->alarm_condition(e.type);
        e.event_id = c.event_id;
        e.since = c.since;
    }
    return e;
}

QList<AlarmEscalation::Escalated> AlarmEscalation::escalated() const
{
    QList<Escalated> out;
    for (auto it = m_watches.constBegin(); it != m_watches.constEnd(); ++it) {
        if (!it->handled && it->step > 0)
            out.append(_describe(it.key(), *it));
    }
    // The hash gives no useful order, so episodes are sorted by start and then by device key.
    std::sort(out.begin(), out.end(), [](const Escalated &a, const Escalated &b) {
        if (a.since != b.since)
            return a.since < b.since;
        return a.key < b.key;
    });
    return out;
}

QList<AlarmEscalation::Escalated> AlarmEscalation::reported() const
{
    const double steady = clock_source::steady();
    // Episodes this station escalates itself hide the reports of the same event. A hidden report
    // stays in the list and can show again once the episode is no longer escalated here.
    QSet<QString> here;
    for (auto it = m_watches.constBegin(); it != m_watches.constEnd(); ++it) {
        if (!it->handled && it->step > 0)
            here.insert(_describe(it.key(), *it).event_id);
    }
    QList<Escalated> out;
    QHash<QString, qsizetype> index; // event id -> its entry
    for (const Heard &h : m_reports) {
        const Report &r = h.report;
        // Expiry is tested here as well, because this const method cannot prune and the list may
        // be read before the next review.
        if (here.contains(r.event_id) || _report_expired(h, steady))
            continue;
        const DeviceData *record = m_ward.record(r.device);
        if (!record)
            continue;
        // Three stations reporting one event give one entry with reporters 3, named after the
        // station that comes first in the list. A renewed report moves to the end, so the name can
        // change.
        if (const auto at = index.constFind(r.event_id); at != index.constEnd()) {
            ++out[*at].reporters;
            continue;
        }
        Escalated e;
        e.key = r.device;
        e.type = r.type;
        // The names this station has for the baby, not the sender's.
        e.room = record->room_number;
        e.baby = record->baby_name;
        e.event_id = r.event_id;
        e.since = r.since;
        e.step = r.step;
        e.reported_by = r.station;
        e.reporters = 1;
        // Holds positions in unsorted order, so the sort has to wait until the loop no longer
        // needs them.
        index.insert(r.event_id, out.size());
        out.append(e);
    }
    std::sort(out.begin(), out.end(), [](const Escalated &a, const Escalated &b) {
        if (a.since != b.since)
            return a.since < b.since;
        return a.key < b.key;
    });
    return out;
}

QList<AlarmEscalation::Escalated> AlarmEscalation::strip_entries() const
{
    return escalated() + reported();
}

AlarmEscalation::Taken AlarmEscalation::take_report(const Report &report, bool branch_knows)
{
    const DeviceData *record = m_ward.record(report.device);
    if (!record)
        return Taken::UNKNOWN_DEVICE;
    const AlarmCondition &c = record->alarm_condition(report.type);
    // Without the branch's word, the event must be the very one showing here, matched by id. With
    // it, a known device is enough.
    if (!branch_knows && !(c.shown() && c.event_id == report.event_id))
        return Taken::UNKNOWN_EVENT;
    const double steady = clock_source::steady();
    // A station says it again: its word is renewed, not doubled.
    m_reports.removeIf([&](const Heard &h) {
        // Matched by event and station together, so two stations reporting one event keep an entry
        // each, which reported() counts.
        return h.report.event_id == report.event_id && h.report.station_id == report.station_id;
    });
    m_reports.append({report, steady});
    // Renewed reports were appended again, so the front of the list is the one heard from longest
    // ago; a 65th report pushes it out.
    while (m_reports.size() > MAX_REPORTS)
        m_reports.removeFirst();
    qCWarning(lcAlarm).noquote() << QStringLiteral("收到升级警报: 房间 %1 %2 %3 由 %4 通报")
                                        .arg(logging::foreign(record->room_number, 40),
                                             logging::foreign(record->baby_name, 40), alarm_message_of(report.type),
                                             logging::foreign(report.station, 40));
    emit changed();
    // Means taken into the list. reported() may still hide it while this station escalates the
    // same episode.
    return Taken::SHOWN;
}

// An empty station_id matches every station. A call that removes nothing emits nothing, so
// repeated ends cause no refresh.
void AlarmEscalation::end_reports(const QString &event_id, const QString &station_id)
{
    const qsizetype removed = m_reports.removeIf([&](const Heard &h) {
        return h.report.event_id == event_id && (station_id.isEmpty() || h.report.station_id == station_id);
    });
    if (removed > 0)
        emit changed();
}

bool AlarmEscalation::_report_expired(const Heard &heard, double steady) const
{
    // Counted from the local steady time of arrival, so the sender's clock has no part in it:
    // received at 1000, it is expired from 1600 on.
    return steady >= heard.received_steady + REPORT_MAX_AGE_S;
}

// Emits nothing itself; review() folds the result into its own changed signal.
bool AlarmEscalation::_prune_reports(double steady)
{
    const qsizetype removed = m_reports.removeIf(
        [&](const Heard &h) { return _report_expired(h, steady) || !m_ward.record(h.report.device); });
    return removed > 0;
}

// Step 2 also gives 1, so sending the message does not alter the sound.
int AlarmEscalation::sound_step() const
{
    for (const Watch &w : m_watches) {
        if (!w.handled && w.step > 0)
            return 1;
    }
    return 0;
}

// Leaves out station and station_id, which EscalationRelay::_send() adds; parse_message() refuses
// a message without them.
Json AlarmEscalation::message_of(const Escalated &e, double at_wall) const
{
    Json message = Json::object();
    message["device_mac"] = ss(e.key);
    message["room"] = ss(e.room);
    message["baby"] = ss(e.baby);
    message["category"] = ss(value_of(category_of(e.type)));
    message["alarm_type"] = ss(value_of(e.type));
    message["event_id"] = ss(e.event_id);
    message["priority"] = ss(value_of(priority_of(e.type)));
    message["since"] = ss(iso_utc(e.since));
    message["step"] = e.step;
    message["time"] = ss(iso_utc(at_wall));
    return message;
}

// The first check that fails fills in the reason and ends the parse, so a caller never gets a
// partly filled report. The comma discards what fail() returns and makes nullopt the result.
std::optional<AlarmEscalation::Report> AlarmEscalation::parse_message(const QByteArray &payload, double now,
                                                                      QString *why)
{
    // Checked before parsing, so an oversized payload costs no parse.
    if (payload.size() > MAX_MESSAGE_BYTES)
        return fail(why, QStringLiteral("消息过长")), std::nullopt;
    const Json data = jsonutil::parse(payload, 32);
    if (!data.is_object())
        return fail(why, QStringLiteral("不是JSON对象")), std::nullopt;
    Report r;
    const auto device = text_of(data, "device_mac", 17);
    if (!device || !ward::is_device(*device))
        return fail(why, QStringLiteral("设备无效")), std::nullopt;
    r.device = *device;
    const auto type_text = text_of(data, "alarm_type", 32);
    const std::optional<AlarmType> type = type_text ? alarm_type_from_value(*type_text) : std::nullopt;
    // Only high alarms escalate; category and priority must agree with the type.
    if (!type || priority_of(*type) != AlarmPriority::HIGH
        || text_of(data, "category", 32) != value_of(category_of(*type))
        || text_of(data, "priority", 8) != value_of(priority_of(*type)))
        return fail(why, QStringLiteral("未知警报类型")), std::nullopt;
    r.type = *type;
    const auto event_id = text_of(data, "event_id", 36);
    if (!event_id || !ward::is_event_id(*event_id))
        return fail(why, QStringLiteral("事件ID无效")), std::nullopt;
    r.event_id = *event_id;
    // Required and length-checked, though reported() shows the names this station has on record.
    const auto room = text_of(data, "room", MAX_NAME_CHARS);
    const auto baby = text_of(data, "baby", MAX_NAME_CHARS);
    if (!room || !baby)
        return fail(why, QStringLiteral("房间或姓名无效")), std::nullopt;
    r.room = *room;
    r.baby = *baby;
    const auto station = text_of(data, "station", ward::MAX_STATION_CHARS);
    if (!station || !ward::is_station_name(*station))
        return fail(why, QStringLiteral("工作站名称无效")), std::nullopt;
    r.station = *station;
    const auto station_id = text_of(data, "station_id", Settings::STATION_ID_CHARS);
    if (!station_id || !is_station_id(*station_id))
        return fail(why, QStringLiteral("工作站ID无效")), std::nullopt;
    r.station_id = *station_id;
    const auto since = time_of(data, "since", now);
    const auto time = time_of(data, "time", now);
    // One second of slack: with time at 100.0, a since of 100.9 passes and 101.5 is refused.
    if (!since || !time || *since > *time + 1)
        return fail(why, QStringLiteral("时间无效")), std::nullopt;
    r.since = *since;
    r.time = *time;
    const auto step = data.find("step");
    // The type test must precede get<int>(), which throws on a string. Step 1 stays within a
    // station and is refused.
    if (step == data.end() || !step->is_number_integer() || (step->get<int>() != 0 && step->get<int>() != 2))
        return fail(why, QStringLiteral("升级步骤无效")), std::nullopt;
    r.step = step->get<int>();
    return r;
}

// ---------------------------------------------------------------- relay

EscalationRelay::EscalationRelay(AlarmEscalation &escalation, MQTTClient &client, Settings &settings,
                                 const QString &branch, WardSync *ward_sync, QObject *parent)
    : QObject(parent)
    , m_escalation(escalation)
    , m_client(&client)
    , m_ward_sync(ward_sync)
    , m_topic(AlarmEscalation::escalation_topic(branch))
    , m_station(settings.station_name())
    , m_station_id(settings.station_id())
{
    connect(&escalation, &AlarmEscalation::message_due, this, &EscalationRelay::_send);
    // Subscribing and sending the backlog hang on the connected signal and are not done in the
    // constructor, so the relay has to exist before the client connects. Each reconnect repeats
    // both.
    connect(&client, &MQTTClient::connected, this, [this] {
        m_client->subscribe_topic(m_topic);
        _flush();
    });
    connect(&client, &MQTTClient::message_received, this, &EscalationRelay::_on_message);
    if (ward_sync) {
        // Handled at another station, whatever that station's steps were.
        connect(ward_sync, &WardSync::remote_action_applied, this,
                [this](const QString &, const QString &event_id, const QString &, const QString &) {
                    m_escalation.end_reports(event_id);
                });
    }
}

void EscalationRelay::_refuse(const QString &why)
{
    ++m_refused;
    qCWarning(lcAlarm).noquote() << QStringLiteral("忽略升级消息 %1: %2").arg(logging::foreign(m_topic), why);
}

void EscalationRelay::_on_message(const QString &topic, const QString &payload)
{
    if (topic != m_topic)
        return; // the devices' topics, the ward's other topics, other branches
    QString why;
    // Turned back into UTF-8 because the size limit counts bytes, not characters.
    const std::optional<AlarmEscalation::Report> parsed =
        AlarmEscalation::parse_message(payload.toUtf8(), clock_source::now(), &why);
    if (!parsed) {
        _refuse(why);
        return;
    }
    AlarmEscalation::Report report = *parsed;
    // Compared by id, not by name. Without this, our own announcement would be stored as another
    // station's report.
    if (report.station_id == m_station_id)
        return; // our own, back from the broker
    const ward::EventState *known = m_ward_sync ? m_ward_sync->known_event(report.event_id) : nullptr;
    // Done before the step is looked at, so an end is searched for under the same id its report
    // was stored under.
    if (known)
        report.event_id = known->event_id; // the branch's id for the episode
    // Withdraws only the sender's report; other stations still calling for the episode keep
    // theirs.
    if (report.step == 0) {
        m_escalation.end_reports(report.event_id, report.station_id);
        return;
    }
    // Handled somewhere after that station spoke: nothing left to call for.
    if (known && known->status != u"new" && known->status_time >= report.time)
        return;
    // There is no default case, so a compiler can warn when Taken gains a value.
    switch (m_escalation.take_report(report, known != nullptr)) {
    case AlarmEscalation::Taken::SHOWN:
        return;
    case AlarmEscalation::Taken::UNKNOWN_DEVICE:
        _refuse(QStringLiteral("未知设备"));
        return;
    case AlarmEscalation::Taken::UNKNOWN_EVENT:
        _refuse(QStringLiteral("未知事件"));
        return;
    }
}

void EscalationRelay::_send(const Json &message_in)
{
    Json message = message_in;
    message["station"] = ss(m_station);
    message["station_id"] = ss(m_station_id);
    // Queued even when the link is up, so a new message cannot overtake older ones still waiting.
    m_pending.append(std::move(message));
    // The oldest go first when the link stays down this long.
    while (m_pending.size() > MAX_PENDING)
        m_pending.removeFirst();
    _flush();
}

void EscalationRelay::_flush()
{
    if (!m_client || !m_client->is_connected())
        return;
    while (!m_pending.isEmpty()) {
        const QString payload = QString::fromStdString(jsonutil::dumps(m_pending.first()));
        // A message leaves the queue only after the client accepted it; a refusal stops the loop
        // and keeps the order.
        if (!m_client->publish_message(m_topic, payload, 1))
            return; // kept for the next connect
        m_pending.removeFirst();
    }
}

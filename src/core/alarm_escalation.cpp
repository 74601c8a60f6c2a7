#include "core/alarm_escalation.h"

#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/setting_ranges.h"
#include "core/settings.h"
#include "core/ward_message.h"
#include "models/alarm_priority.h"
#include "models/device_enums.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QSysInfo>

#include <algorithm>
#include <cmath>

using jsonutil::ss;

namespace {

int bounded_setting(const Settings &settings, SettingKey<int> key)
{
    const int value = settings.value(key);
    if (const setting_ranges::Range *range = setting_ranges::find(key.name))
        return std::clamp(value, static_cast<int>(range->min), static_cast<int>(range->max));
    return value;
}

QString iso_utc(double wall)
{
    return QDateTime::fromMSecsSinceEpoch(std::llround(wall * 1000.0), Qt::UTC)
        .toString(Qt::ISODateWithMs);
}

} // namespace

AlarmEscalation::AlarmEscalation(const DeviceHub &ward, const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_ward(ward)
    , m_settings(settings)
{
    // A record removed or an alarm switched off ends its steps without waiting for the timer.
    connect(&ward, &DeviceHub::sound_changed, this, &AlarmEscalation::review);
}

int AlarmEscalation::delay_s() const
{
    return bounded_setting(m_settings, setting::escalation_delay_s);
}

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

void AlarmEscalation::review()
{
    const double now = clock_source::steady();
    bool ended = false;
    QHash<Key, Watch> seen;
    for (const QString &key : m_ward.keys()) {
        const DeviceData *record = m_ward.record(key);
        if (!record)
            continue;
        for (AlarmType type : record->current_alarms.types()) {
            if (priority_of(type) != AlarmPriority::HIGH)
                continue;
            const AlarmCondition &c = record->alarm_condition(type);
            if (!c.shown())
                continue;
            const Key id{key, static_cast<int>(type)};
            Watch watch;
            const auto it = m_watches.constFind(id);
            if (it != m_watches.constEnd() && it->episode_steady == c.since_steady) {
                watch = *it;
            } else {
                // A new episode (of a type that latched before): its own count.
                ended = ended || (it != m_watches.constEnd() && it->step > 0);
                watch.episode_steady = c.since_steady;
                watch.unanswered_from = c.since_steady;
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
                watch.handled = true;
                watch.step = 0;
            } else if (watch.handled) {
                // Its pause ran out: unanswered again from now.
                watch.handled = false;
                watch.unanswered_from = now;
            }
            seen.insert(id, watch);
        }
    }
    for (auto it = m_watches.constBegin(); it != m_watches.constEnd(); ++it) {
        if (it->step > 0 && !seen.contains(it.key()))
            ended = true; // gone (ended after handling, device removed, switched off)
    }
    m_watches = std::move(seen);
    if (ended)
        emit changed();
}

void AlarmEscalation::run(double steady)
{
    review();
    const double first = delay_s();
    const double second = message_delay_s();
    bool grown = false;
    QList<Json> messages;
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
        Watch &w = it.value();
        if (w.handled)
            continue;
        if (w.step < 1 && steady >= w.unanswered_from + first) {
            w.step = 1;
            grown = true;
            const Escalated e = _describe(it.key(), w);
            qCWarning(lcAlarm).noquote() << QStringLiteral("警报升级: 房间 %1 %2 %3 %4 秒无人处理")
                                                .arg(logging::foreign(e.room, 40), logging::foreign(e.baby, 40),
                                                     alarm_message_of(e.type))
                                                .arg(static_cast<int>(first));
        }
        if (w.step < 2 && steady >= w.unanswered_from + second) {
            w.step = 2;
            grown = true;
            const Escalated e = _describe(it.key(), w);
            qCWarning(lcAlarm).noquote() << QStringLiteral("警报升级通知已发出: 房间 %1 %2 %3 %4 秒无人处理")
                                                .arg(logging::foreign(e.room, 40), logging::foreign(e.baby, 40),
                                                     alarm_message_of(e.type))
                                                .arg(static_cast<int>(second));
            messages.append(message_of(e, clock_source::now()));
        }
    }
    if (grown)
        emit changed();
    for (const Json &message : std::as_const(messages))
        emit message_due(message);
}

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
    return next;
}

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
    std::sort(out.begin(), out.end(), [](const Escalated &a, const Escalated &b) {
        if (a.since != b.since)
            return a.since < b.since;
        return a.key < b.key;
    });
    return out;
}

int AlarmEscalation::sound_step() const
{
    for (const Watch &w : m_watches) {
        if (!w.handled && w.step > 0)
            return 1;
    }
    return 0;
}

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

// ---------------------------------------------------------------- relay

EscalationRelay::EscalationRelay(AlarmEscalation &escalation, MQTTClient &client, Settings &settings,
                                 const QString &branch, QObject *parent)
    : QObject(parent)
    , m_client(&client)
    , m_settings(settings)
    , m_topic(AlarmEscalation::escalation_topic(branch))
{
    connect(&escalation, &AlarmEscalation::message_due, this, &EscalationRelay::_send);
    connect(&client, &MQTTClient::connected, this, &EscalationRelay::_flush);
}

void EscalationRelay::_send(const Json &message_in)
{
    Json message = message_in;
    message["station"] = ss(m_settings.station_name());
    message["station_id"] = ss(m_settings.station_id());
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
        if (!m_client->publish_message(m_topic, payload, 1))
            return; // kept for the next connect
        m_pending.removeFirst();
    }
}

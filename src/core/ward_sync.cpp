#include "core/ward_sync.h"

#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "models/alarm_priority.h"
#include "models/device_data.h"
#include "models/device_enums.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcWard, "ward")

using ward::Action;
using ward::EventState;

namespace {

// Statuses after which an event is no longer the branch's business.
bool is_done(const EventState &e)
{
    return e.status == u"resolved" || e.status == u"acknowledged";
}

// Worth keeping in the retained state: it shows, sounds, is paused or is a to-do.
bool is_live(const EventState &e, double now)
{
    if (is_done(e))
        return false;
    return e.active || e.latched || e.status == u"pending" || (e.pause_until && *e.pause_until > now);
}

// An observation of "holds" that nobody renewed for this long is stale: a
// station that stopped leaves its last word retained, and a new episode
// must not take over an old one's id and pause.
bool holds_now(const EventState &e, double now)
{
    return e.active && !is_done(e) && now - e.seen_time <= WardSync::ACTIVE_FRESH_S;
}

bool earlier(double since_a, const QString &id_a, double since_b, const QString &id_b)
{
    return since_a != since_b ? since_a < since_b : id_a < id_b;
}

} // namespace

WardSync::WardSync(Settings &settings, MQTTClient &mqtt, DeviceHub &hub, DataManager *store, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_mqtt(mqtt)
    , m_hub(hub)
    , m_store(store)
    , m_station(settings.station_name())
    , m_station_id(settings.station_id())
{
    m_quiet = new QTimer(this);
    m_quiet->setSingleShot(true);
    m_quiet->setInterval(RESTORE_QUIET_MS);
    m_limit = new QTimer(this);
    m_limit->setSingleShot(true);
    m_limit->setInterval(RESTORE_LIMIT_MS);
    m_republish = new QTimer(this);
    m_republish->setSingleShot(true);
    m_republish->setInterval(REPUBLISH_GATHER_MS);
    connect(m_republish, &QTimer::timeout, this, [this] {
        const QSet<QString> dirty = std::exchange(m_dirty, {});
        for (const QString &device : dirty)
            _publish_state(device);
    });
    // What this station sees holding is renewed, so the others can tell a
    // live episode from the last word of a station that stopped.
    m_renew = new QTimer(this);
    m_renew->setInterval(RENEW_MS);
    connect(m_renew, &QTimer::timeout, this, &WardSync::_renew_observations);
    m_renew->start();
    connect(m_quiet, &QTimer::timeout, this, &WardSync::_finish_restore);
    connect(m_limit, &QTimer::timeout, this, &WardSync::_finish_restore);
    connect(&m_mqtt, &MQTTClient::connected, this, &WardSync::_on_connected);
    connect(&m_mqtt, &MQTTClient::disconnected, this, &WardSync::_on_disconnected);
    connect(&m_mqtt, &MQTTClient::message_received, this, &WardSync::_on_message);
    connect(&m_hub, &DeviceHub::alarm_raised, this, &WardSync::_on_local_raise);
    connect(&m_hub, &DeviceHub::alarm_action_taken, this, &WardSync::_on_local_action);
    connect(&m_hub, &DeviceHub::event_resolved, this, &WardSync::_on_resolved);
    connect(&m_hub, &DeviceHub::alarms_handled, this, &WardSync::_on_alarms_changed);
    connect(&m_hub, &DeviceHub::device_added, this, &WardSync::_on_device_added);
    set_branch(QString());
}

WardSync::~WardSync() = default;

void WardSync::set_branch(const QString &branch)
{
    m_branch = ward::branch_level(branch);
}

const EventState *WardSync::known_event(const QString &event_id) const
{
    const auto it = m_events.constFind(_resolve_alias(event_id));
    return it == m_events.constEnd() ? nullptr : &it->state;
}

QString WardSync::handled_by(const QString &event_id) const
{
    const EventState *e = known_event(event_id);
    if (!e || e->status == u"new" || e->status_station == m_station)
        return {};
    return e->status_station;
}

QString WardSync::_resolve_alias(const QString &event_id) const
{
    QString id = event_id;
    // Chains are short: each rename points at an earlier id.
    for (int i = 0; i < 8 && m_aliases.contains(id); ++i)
        id = m_aliases.value(id);
    return id;
}

// ---------------------------------------------------------------- the broker

void WardSync::_on_connected()
{
    m_restoring = true;
    const QString root = ward::topic_root(m_branch);
    m_mqtt.subscribe_topic(root + QStringLiteral("/state/+"));
    m_mqtt.subscribe_topic(root + QStringLiteral("/action/+"));
    m_quiet->start();
    m_limit->start();
}

void WardSync::_on_disconnected()
{
    m_quiet->stop();
    m_limit->stop();
}

void WardSync::_finish_restore()
{
    if (!m_restoring)
        return;
    m_restoring = false;
    m_quiet->stop();
    m_limit->stop();
    const QList<HeldRaise> held = std::exchange(m_held, {});
    for (const HeldRaise &r : held)
        _share_raise(r.key, r.alarm_type, r.event_id, r.since);
    const QList<QPair<QString, QByteArray>> outbox = std::exchange(m_outbox, {});
    for (const auto &[topic, payload] : outbox)
        _send(topic, payload, false);
    // A broker that restarted lost the retained states: what this station
    // knows goes back, and the others merge it.
    QSet<QString> devices = m_dirty;
    for (const Known &k : std::as_const(m_events))
        devices.insert(k.device);
    m_dirty.clear();
    for (const QString &device : std::as_const(devices))
        _publish_state(device);
    qCInfo(lcWard).noquote() << QStringLiteral("病区共享状态已同步: %1 个事件").arg(m_events.size());
    emit restored();
}

void WardSync::_refuse(const QString &topic, const QString &why)
{
    ++m_refused;
    qCWarning(lcWard).noquote() << QStringLiteral("忽略病区消息 %1: %2").arg(logging::foreign(topic), why);
}

void WardSync::_on_message(const QString &topic, const QString &payload)
{
    const QString root = ward::topic_root(m_branch) + QLatin1Char('/');
    if (!topic.startsWith(root))
        return; // device topics and other branches are none of ours
    const QString rest = topic.mid(root.size());
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    const QString kind = rest.left(slash);
    const QString device = slash < 0 ? QString() : rest.mid(slash + 1);
    if (slash < 0 || !ward::is_device(device) || (kind != u"state" && kind != u"action")) {
        _refuse(topic, QStringLiteral("主题无效"));
        return;
    }
    if (!m_hub.record(device)) {
        _park(device, kind, topic, payload);
        return;
    }
    const QByteArray bytes = payload.toUtf8();
    const double now = clock_source::now();
    QString why;
    if (kind == u"action") {
        const auto message = ward::parse_action(device, bytes, now, &why);
        if (!message) {
            _refuse(topic, why);
            return;
        }
        if (message->station_id == m_mqtt.client_id())
            return; // our own, back from the broker
        _apply_action(*message);
        return;
    }
    if (bytes.isEmpty())
        return; // a cleared retained state
    const auto state = ward::parse_state(device, bytes, now, &why);
    if (!state) {
        _refuse(topic, why);
        return;
    }
    if (m_restoring)
        m_quiet->start();
    bool differs = false;
    QSet<QString> heard;
    for (const EventState &e : state->events) {
        _merge(device, e, state->station);
        const QString id = _resolve_alias(e.event_id);
        heard.insert(id);
        const auto it = m_events.constFind(id);
        // Whether an episode holds is each station's own observation; only
        // ids and decisions must agree, or two stations would answer each
        // other for ever.
        if (it == m_events.constEnd() || it->state.event_id != e.event_id || it->state.status != e.status
            || it->state.status_time != e.status_time || it->state.pause_until != e.pause_until)
            differs = true;
    }
    for (const Known &k : std::as_const(m_events)) {
        if (k.device == device && !heard.contains(k.state.event_id) && is_live(k.state, now))
            differs = true;
    }
    // It lacks what we know: ours goes out (the others merge it in turn),
    // gathered for a moment so a burst of states is answered once.
    if (differs) {
        m_dirty.insert(device);
        if (!m_restoring && !m_republish->isActive())
            m_republish->start();
    }
}

void WardSync::_park(const QString &device, const QString &kind, const QString &topic, const QString &payload)
{
    const bool is_state = kind == u"state";
    if (!is_state && m_ward_settled) {
        _refuse(topic, QStringLiteral("未知设备"));
        return;
    }
    QList<Parked> &list = m_parked[device];
    if (is_state) {
        // Only the latest retained state of a device matters.
        const auto old = std::find_if(list.begin(), list.end(), [](const Parked &p) { return p.is_state; });
        if (old != list.end()) {
            list.erase(old);
            --m_parked_count;
        }
    }
    if (m_parked_count >= MAX_PARKED) {
        if (list.isEmpty())
            m_parked.remove(device);
        _refuse(topic, QStringLiteral("未知设备"));
        return;
    }
    list.append({topic, payload, is_state});
    ++m_parked_count;
}

void WardSync::_on_device_added(const QString &device)
{
    const auto it = m_parked.find(device);
    if (it == m_parked.end())
        return;
    const QList<Parked> list = std::move(*it);
    m_parked.erase(it);
    m_parked_count -= list.size();
    // Before any reading of the device: its raise adopts the branch's event.
    for (const Parked &p : list)
        _on_message(p.topic, p.payload);
}

void WardSync::ward_settled()
{
    if (m_ward_settled)
        return;
    m_ward_settled = true;
    for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
        auto &list = *it;
        const qsizetype before = list.size();
        list.removeIf([this](const Parked &p) {
            if (p.is_state)
                return false;
            _refuse(p.topic, QStringLiteral("未知设备"));
            return true;
        });
        m_parked_count -= before - list.size();
    }
    m_parked.removeIf([](const auto &entry) { return entry.value().isEmpty(); });
}

// ---------------------------------------------------------------- merging

bool WardSync::_merge(const QString &device, const EventState &incoming_in, const QString &station)
{
    EventState incoming = incoming_in;
    const std::optional<AlarmType> type = alarm_type_from_value(incoming.alarm_type);
    if (!type)
        return false;
    incoming.event_id = _resolve_alias(incoming.event_id);
    {
        // Our record may show the same episode under an id of its own.
        const DeviceData *record = m_hub.record(device);
        const AlarmCondition *c = record ? &record->alarm_condition(*type) : nullptr;
        // Both hold it now, or both show it latched from about the same
        // start; an episode that ended is never the same as a new one.
        const bool same_episode = c
                                  && ((c->active && holds_now(incoming, clock_source::now()))
                                      || (c->latched && incoming.latched
                                          && std::abs(c->since - incoming.since) <= EPISODE_MATCH_S));
        if (c && c->shown() && !c->event_id.isEmpty() && c->event_id != incoming.event_id && same_episode) {
            const QString local = c->event_id;
            const auto mine = m_events.constFind(local);
            const double local_since = mine != m_events.constEnd() ? mine->state.since : c->since;
            if (earlier(local_since, local, incoming.since, incoming.event_id)) {
                // Ours is the branch's: the other station adopts it.
                _adopt(device, incoming.event_id, local, local_since);
                incoming.event_id = local;
                incoming.since = local_since;
            } else {
                _adopt(device, local, incoming.event_id, incoming.since);
            }
        }
    }
    auto it = m_events.find(incoming.event_id);
    if (it == m_events.end()) {
        Known k;
        k.device = device;
        k.state = incoming;
        k.state.status = QStringLiteral("new");
        k.state.status_time = 0;
        k.state.status_station.clear();
        k.state.pause_until.reset();
        k.state.pause_station.clear();
        it = m_events.insert(incoming.event_id, k);
        // The latched alarm another station still shows, after our start.
        if (incoming.latched && !is_done(incoming))
            m_hub.restore_latched_alarm(device, *type, incoming.event_id, incoming.since, incoming.seen_time);
    }
    Known &known = *it;
    bool changed = false;
    if (incoming.seen_time > known.state.seen_time && !known.observed) {
        known.state.active = incoming.active;
        known.state.latched = incoming.latched;
        known.state.seen_time = incoming.seen_time;
        changed = true;
    }
    if (incoming.status != u"new"
        && ward::status_wins(incoming.status_time, incoming.status_station, known.state.status_time,
                             known.state.status_station)) {
        known.state.status = incoming.status;
        known.state.status_time = incoming.status_time;
        known.state.status_station = incoming.status_station;
        known.state.pause_until = incoming.pause_until;
        known.state.pause_station = incoming.pause_station;
        _apply_status_here(known, incoming.status_station.isEmpty() ? station : incoming.status_station);
        changed = true;
    }
    return changed;
}

void WardSync::_adopt(const QString &device, const QString &loser, const QString &winner, double winner_since)
{
    const DeviceData *record = m_hub.record(device);
    if (!record)
        return;
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        const auto type = static_cast<AlarmType>(i);
        if (record->alarm_condition(type).event_id == loser)
            m_hub.adopt_event_id(device, type, loser, winner);
    }
    m_aliases.insert(loser, winner);
    const auto mine = m_events.constFind(loser);
    if (mine != m_events.constEnd()) {
        Known moved = *mine;
        m_events.remove(loser);
        auto there = m_events.find(winner);
        if (there == m_events.end()) {
            // The winner's start goes with its id: later comparisons must
            // see the same (since, id) at every station.
            moved.state.event_id = winner;
            moved.state.since = winner_since;
            m_events.insert(winner, moved);
        } else if (ward::status_wins(moved.state.status_time, moved.state.status_station, there->state.status_time,
                                     there->state.status_station)) {
            there->state.status = moved.state.status;
            there->state.status_time = moved.state.status_time;
            there->state.status_station = moved.state.status_station;
            there->state.pause_until = moved.state.pause_until;
            there->state.pause_station = moved.state.pause_station;
        }
        if (there != m_events.end())
            there->observed = there->observed || moved.observed;
    }
    qCInfo(lcWard).noquote() << QStringLiteral("警报事件合并: %1 -> %2").arg(loser, winner);
}

void WardSync::_apply_status_here(const Known &known, const QString &station)
{
    const EventState &e = known.state;
    const std::optional<AlarmType> type = alarm_type_from_value(e.alarm_type);
    if (!type)
        return;
    // The sound here: only this episode, never past our own minutes.
    if (e.status != u"resolved")
        m_hub.apply_remote_handling(known.device, *type, e.event_id, e.pause_until, station);
    // A to-do here too: the page keys leave its event alone.
    if (e.status == u"pending") {
        DeviceData *record = m_hub.record(known.device);
        if (record && record->alarm_condition(*type).event_id == e.event_id)
            record->mark_todo(*type);
    }
    // The history's part; what listens hears of the handling either way
    // (an escalation another station announced ends with it).
    if (!m_store || _store_status(known, station))
        qCInfo(lcWard).noquote() << QStringLiteral("由 %1 处理: %2 %3").arg(station, e.event_id, e.status);
    emit remote_action_applied(known.device, e.event_id, e.status, station);
}

bool WardSync::_store_status(const Known &known, const QString &station)
{
    const EventState &e = known.state;
    const std::optional<AlarmType> type = alarm_type_from_value(e.alarm_type);
    if (!type)
        return false;
    const std::optional<QString> stored = m_store->event_status(e.event_id);
    // The history's words: a pause or acknowledgement sets an event aside as ignored.
    const QString wanted = e.status == u"paused" || e.status == u"acknowledged" ? QStringLiteral("ignored") : e.status;
    if (stored && *stored == wanted)
        return false; // applied before (a restart, a retained state heard again)
    if (!stored) {
        // A to-do of an alarm this station never raised still belongs
        // on its list; other statuses of unseen events stay away.
        if (e.status != u"pending")
            return false;
        m_store->save_alarm_event(known.device, e.alarm_type, alarm_message_of(*type), Json(),
                                  QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(e.since * 1000))),
                                  e.event_id);
        m_store->flush_pending_writes();
    }
    if (e.status == u"ignored")
        m_store->ignore_event(e.event_id, station);
    else if (e.status == u"pending")
        m_store->add_todo(e.event_id, station);
    else if (e.status == u"paused")
        m_store->pause_event(e.event_id, station);
    else if (e.status == u"acknowledged")
        m_store->acknowledge_event(e.event_id, station);
    else if (e.status == u"resolved")
        m_store->resolve_event(e.event_id, station);
    return true;
}

void WardSync::_apply_action(const ward::ActionMessage &m)
{
    EventState e;
    e.event_id = m.event_id;
    e.alarm_type = m.alarm_type;
    const std::optional<AlarmType> type = alarm_type_from_value(m.alarm_type);
    e.priority = value_of(priority_of(*type));
    e.since = m.since;
    if (m.action == Action::RAISE) {
        e.active = true;
        e.seen_time = m.time;
        e.status = QStringLiteral("new");
    } else {
        const QString id = _resolve_alias(m.event_id);
        const bool known = m_events.contains(id);
        // A decision on an event nobody here heard of: only a to-do or an
        // ignore of a device on this dashboard can still matter.
        if (!known && (m.action == Action::RESOLVE || m.action == Action::ACKNOWLEDGE)) {
            _refuse(ward::action_topic(m_branch, m.device), QStringLiteral("未知事件"));
            return;
        }
        if (known)
            e.active = m_events.value(id).state.active;
        e.status = ward::status_of(m.action);
        e.status_time = m.time;
        e.status_station = m.station;
        e.pause_until = m.pause_until;
        if (m.pause_until)
            e.pause_station = m.station;
    }
    _merge(m.device, e, m.station);
}

// ---------------------------------------------------------------- this station

void WardSync::_on_local_raise(const QString &key, const QString &alarm_type, const QString &event_id, double since)
{
    // An episode the branch already shows takes its id (and its pause) at
    // once, even before the restore is over; a new one waits for it.
    bool branch_shows = false;
    for (const Known &k : std::as_const(m_events)) {
        if (k.device == key && k.state.alarm_type == alarm_type && k.state.event_id != event_id
            && holds_now(k.state, clock_source::now()))
            branch_shows = true;
    }
    if (!branch_shows && (m_restoring || !m_mqtt.is_connected())) {
        m_held.append({key, alarm_type, event_id, since});
        return;
    }
    _share_raise(key, alarm_type, event_id, since);
}

void WardSync::_share_raise(const QString &key, const QString &alarm_type, const QString &event_id_in, double since)
{
    const std::optional<AlarmType> type = alarm_type_from_value(alarm_type);
    const DeviceData *record = m_hub.record(key);
    if (!type || !record)
        return;
    QString event_id = _resolve_alias(event_id_in);
    if (record->alarm_condition(*type).event_id != event_id)
        return; // adopted meanwhile
    // The branch already shows this episode: take its id and its handling.
    for (auto it = m_events.begin(); it != m_events.end(); ++it) {
        if (it->device != key || it->state.alarm_type != alarm_type || it.key() == event_id)
            continue;
        if (!holds_now(it->state, clock_source::now()))
            continue;
        const QString winner = it.key();
        _adopt(key, event_id, winner, it->state.since);
        Known &known = m_events[winner];
        known.observed = true;
        if (known.state.status != u"new")
            _apply_status_here(known, known.state.status_station);
        return;
    }
    Known k;
    const auto existing = m_events.constFind(event_id);
    if (existing != m_events.constEnd())
        k = *existing; // acted on while it waited: its decision stays
    k.device = key;
    k.observed = true;
    k.state.event_id = event_id;
    k.state.alarm_type = alarm_type;
    k.state.priority = value_of(priority_of(*type));
    k.state.since = since;
    k.state.active = true;
    k.state.seen_time = clock_source::now();
    if (existing == m_events.constEnd())
        k.state.status = QStringLiteral("new");
    m_events.insert(event_id, k);
    ward::ActionMessage m;
    m.action = Action::RAISE;
    m.event_id = event_id;
    m.device = key;
    m.alarm_type = alarm_type;
    m.since = since;
    m.time = k.state.seen_time;
    _publish_action(m);
    _publish_state(key);
}

void WardSync::_on_local_action(const QString &key, const QString &alarm_type, const QString &event_id_in,
                                const QString &action_text, double pause_until)
{
    const std::optional<Action> action = ward::action_from_value(action_text);
    const std::optional<AlarmType> type = alarm_type_from_value(alarm_type);
    if (!action || !type)
        return;
    const QString event_id = _resolve_alias(event_id_in);
    auto it = m_events.find(event_id);
    if (it == m_events.end()) {
        Known k;
        k.device = key;
        k.state.event_id = event_id;
        k.state.alarm_type = alarm_type;
        k.state.priority = value_of(priority_of(*type));
        const DeviceData *record = m_hub.record(key);
        k.state.since = record ? record->alarm_condition(*type).since : clock_source::now();
        it = m_events.insert(event_id, k);
    }
    const double now = clock_source::now();
    EventState &e = it->state;
    // Strictly later than what stands, so our own action is never undone
    // by an equal time of another station.
    const double time = std::max(now, e.status_time + 0.001);
    e.status = ward::status_of(*action);
    e.status_time = time;
    e.status_station = m_station;
    e.pause_until = pause_until > 0 ? std::optional<double>(pause_until) : std::nullopt;
    e.pause_station = pause_until > 0 ? m_station : QString();
    ward::ActionMessage m;
    m.action = *action;
    m.event_id = event_id;
    m.device = key;
    m.alarm_type = alarm_type;
    m.since = std::min(e.since, time);
    m.time = time;
    m.pause_until = e.pause_until;
    _publish_action(m);
    _publish_state(key);
}

void WardSync::_on_resolved(const QString &event_id_in)
{
    const QString event_id = _resolve_alias(event_id_in);
    const auto it = m_events.constFind(event_id);
    if (it != m_events.constEnd()) {
        _on_local_action(it->device, it->state.alarm_type, event_id, QStringLiteral("resolve"), 0);
        return;
    }
    // Otherwise the branch never heard of it (a to-do from before stations
    // shared their alarms): it stays this station's own.
}

void WardSync::_on_alarms_changed(const QString &key)
{
    const DeviceData *record = m_hub.record(key);
    if (!record)
        return;
    bool changed = false;
    const double now = clock_source::now();
    for (Known &k : m_events) {
        if (k.device != key)
            continue;
        const std::optional<AlarmType> type = alarm_type_from_value(k.state.alarm_type);
        if (!type)
            continue;
        const AlarmCondition &c = record->alarm_condition(*type);
        const bool carries = c.event_id == k.state.event_id && c.shown();
        if (carries)
            k.observed = true;
        else if (!k.observed)
            continue;
        const bool active = carries && c.active;
        const bool latched = carries && c.latched;
        if (active != k.state.active || latched != k.state.latched) {
            k.state.active = active;
            k.state.latched = latched;
            k.state.seen_time = now;
            changed = true;
        }
    }
    if (changed || m_dirty.remove(key))
        _publish_state(key);
}

// ---------------------------------------------------------------- publishing

ward::DeviceState WardSync::_state_of(const QString &device) const
{
    ward::DeviceState s;
    s.device = device;
    s.station = m_station;
    s.time = clock_source::now();
    for (const Known &k : m_events) {
        if (k.device == device && is_live(k.state, s.time))
            s.events.push_back(k.state);
    }
    std::sort(s.events.begin(), s.events.end(),
              [](const EventState &a, const EventState &b) { return earlier(b.since, b.event_id, a.since, a.event_id); });
    if (s.events.size() > ward::MAX_EVENTS)
        s.events.resize(ward::MAX_EVENTS); // the newest
    return s;
}

void WardSync::_publish_state(const QString &device)
{
    if (m_restoring || !m_mqtt.is_connected()) {
        m_dirty.insert(device);
        return;
    }
    _send(ward::state_topic(m_branch, device), ward::to_payload(_state_of(device)), true);
}

void WardSync::_publish_action(const ward::ActionMessage &message_in)
{
    ward::ActionMessage message = message_in;
    message.station = m_station;
    message.station_id = m_mqtt.client_id();
    const QString topic = ward::action_topic(m_branch, message.device);
    const QByteArray payload = ward::to_payload(message);
    if (m_restoring || !m_mqtt.is_connected()) {
        if (m_outbox.size() >= MAX_OUTBOX)
            m_outbox.removeFirst(); // the retained state still carries its result
        m_outbox.append({topic, payload});
        return;
    }
    _send(topic, payload, false);
}

void WardSync::_send(const QString &topic, const QByteArray &payload, bool retain)
{
    if (!m_mqtt.publish_bytes(topic, payload, 1, retain) && !retain && m_outbox.size() < MAX_OUTBOX)
        m_outbox.append({topic, payload});
}

void WardSync::_renew_observations()
{
    const double now = clock_source::now();
    QSet<QString> devices;
    for (Known &k : m_events) {
        if (k.observed && k.state.active && !is_done(k.state)) {
            k.state.seen_time = now;
            devices.insert(k.device);
        }
    }
    for (const QString &device : std::as_const(devices))
        _publish_state(device);
}

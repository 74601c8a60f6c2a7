/*
 * Translates between broker payloads and the message structs, and builds the topics they travel
 * on. parse_action and parse_state take a payload member by member through text_of, the time
 * readers and the form checks, and give up at the first failure, so the caller gets a fully
 * checked struct or none. to_payload goes the other way and writes the member names the parsers
 * read, so the two sides must change together. Nothing is remembered between calls: the local time
 * and the topic's device come in as arguments.
 */
#include "core/ward_message.h"

#include "models/device_enums.h"
#include "utils/display_text.h"
#include "utils/json.h"

#include <QRegularExpression>

#include <cmath>

using jsonutil::qs;
using jsonutil::ss;

namespace ward {

namespace {

// Works out at 16 * 34 = 544. A full state from to_payload stays below it, with 32 events of at
// most 12 members and 4 members around them.
constexpr std::size_t MAX_MEMBERS = 16 * (MAX_EVENTS + 2);

// Lower-case digits only. The expression is built at the first call and reused.
const QRegularExpression &event_id_form()
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return re;
}

// Upper case does not match, which is why the topic builders lower the device. Separators are not
// normalised: "aabbccddeeff" and "aa:bb:cc:dd:ee:ff" both match but remain different devices.
const QRegularExpression &device_form()
{
    // The MACs of the topics: 12 hex digits, with or without separators.
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{2}([:-]?[0-9a-f]{2}){5}$"));
    return re;
}

// A finite time near now.
std::optional<double> time_of(const Json &object, const char *key, double now)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    const double value = it->get<double>();
    // Comparisons with NaN are false, so the range test alone would let one through. The limit
    // itself still passes: with now at 1000000, a value of 913600 is taken and 913599 is not.
    if (!std::isfinite(value) || std::abs(value - now) > MAX_CLOCK_SKEW_S)
        return std::nullopt;
    return value;
}

// The same, or 0 for "not yet" (a status nobody set, an episode not seen).
std::optional<double> time_or_zero(const Json &object, const char *key, double now)
{
    // Zero has to be accepted before time_of is asked, since it lies far outside the window around
    // now. A missing member is still refused.
    const auto it = object.find(key);
    if (it != object.end() && it->is_number() && it->get<double>() == 0.0)
        return 0.0;
    return time_of(object, key, now);
}

// The same six words that status_of produces. A word added there but not here would make
// parse_state refuse the whole state that contains it.
bool is_status(const QString &text)
{
    static const QStringList known = {QStringLiteral("new"),     QStringLiteral("ignored"),
                                      QStringLiteral("pending"), QStringLiteral("paused"),
                                      QStringLiteral("acknowledged"), QStringLiteral("resolved")};
    return known.contains(text);
}

bool is_priority(const QString &text)
{
    return text == u"high" || text == u"medium" || text == u"low";
}

// Broken JSON and valid JSON of another kind, such as an array, become one result, so callers need
// a single test.
Json object_or_discarded(const QByteArray &payload)
{
    const Json data = jsonutil::parse(payload, MAX_MEMBERS);
    return data.is_object() ? data : Json(Json::value_t::discarded);
}

} // namespace

// These words go over the wire, so changing one breaks the exchange with stations that use the old
// one. The empty result is reached only by a value outside the enumeration.
QString value_of(Action action)
{
    switch (action) {
    case Action::RAISE: return QStringLiteral("raise");
    case Action::ACKNOWLEDGE: return QStringLiteral("acknowledge");
    case Action::IGNORE: return QStringLiteral("ignore");
    case Action::TODO: return QStringLiteral("todo");
    case Action::RESOLVE: return QStringLiteral("resolve");
    case Action::PAUSE: return QStringLiteral("pause");
    }
    return {};
}

// Searches through value_of, so the words are spelled in one place. A new action must also join
// this list, or it could be sent but not read back.
std::optional<Action> action_from_value(const QString &text)
{
    for (Action a : {Action::RAISE, Action::ACKNOWLEDGE, Action::IGNORE, Action::TODO, Action::RESOLVE, Action::PAUSE}) {
        if (value_of(a) == text)
            return a;
    }
    return std::nullopt;
}

QString status_of(Action action)
{
    switch (action) {
    case Action::RAISE: return QStringLiteral("new");
    case Action::ACKNOWLEDGE: return QStringLiteral("acknowledged");
    case Action::IGNORE: return QStringLiteral("ignored");
    case Action::TODO: return QStringLiteral("pending");
    case Action::RESOLVE: return QStringLiteral("resolved");
    case Action::PAUSE: return QStringLiteral("paused");
    }
    return {};
}

// Characters outside the set are dropped, not replaced: "Ward 3/A+" becomes "Ward3A", the same
// level as "Ward3A" itself. This also removes "/", "+" and "#", which have a meaning of their own
// in MQTT topics.
QString branch_level(const QString &branch)
{
    QString out;
    for (const QChar c : branch) {
        // Counts the characters kept, not those read.
        if (out.size() >= 32)
            break;
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-')
            out.append(c);
    }
    // A name without one usable character would leave an empty topic level; all such names share
    // "default".
    return out.isEmpty() ? QStringLiteral("default") : out;
}

// Cleaning a name that is already cleaned changes nothing, so WardSync may pass its stored level.
QString topic_root(const QString &branch)
{
    return QStringLiteral("nuvea/ward/") + branch_level(branch);
}

// MQTT topics are case-sensitive and is_device takes lower case only, so an upper-case device
// would be refused by the receiver.
QString action_topic(const QString &branch, const QString &device)
{
    return topic_root(branch) + QStringLiteral("/action/") + device.toLower();
}

QString state_topic(const QString &branch, const QString &device)
{
    return topic_root(branch) + QStringLiteral("/state/") + device.toLower();
}

bool is_event_id(const QString &text)
{
    return event_id_form().match(text).hasMatch();
}

bool is_device(const QString &text)
{
    return device_form().match(text).hasMatch();
}

bool is_station_name(const QString &text)
{
    // Length is in UTF-16 units, so a character outside the basic plane uses two of the 32.
    if (text.trimmed().isEmpty() || text.size() > MAX_STATION_CHARS)
        return false;
    // A name that would need cleaning to be shown is no name a station gave itself.
    return display_text::cleaned(text) == text;
}

// Stations reach the same verdict in whatever order the changes arrive. With both times at 100.5,
// "B" wins over "A". Equal time and name give false, so a status heard again does not count as a
// change.
bool status_wins(double time_a, const QString &station_a, double time_b, const QString &station_b)
{
    if (time_a != time_b)
        return time_a > time_b;
    return station_a > station_b;
}

std::optional<ActionMessage> parse_action(const QString &device, const QByteArray &payload, double now, QString *why)
{
    // Size is checked before any parsing is spent on the payload. In these returns fail() records
    // the reason, the comma drops its false, and nullopt is what goes back.
    if (payload.size() > MAX_ACTION_BYTES)
        return fail(why, QStringLiteral("消息过长")), std::nullopt;
    const Json data = object_or_discarded(payload);
    if (data.is_discarded())
        return fail(why, QStringLiteral("不是JSON对象")), std::nullopt;
    ActionMessage m;
    const auto action = text_of(data, "action", 16);
    const auto parsed_action = action ? action_from_value(*action) : std::nullopt;
    if (!parsed_action)
        return fail(why, QStringLiteral("未知操作")), std::nullopt;
    m.action = *parsed_action;
    // 36 is the full length of the form: 32 digits and 4 hyphens.
    const auto event_id = text_of(data, "event_id", 36);
    if (!event_id || !is_event_id(*event_id))
        return fail(why, QStringLiteral("事件ID无效")), std::nullopt;
    m.event_id = *event_id;
    const auto dev = text_of(data, "device", 17);
    // Compared as text, so the same MAC written with other separators than in the topic is
    // refused.
    if (!dev || !is_device(*dev) || *dev != device)
        return fail(why, QStringLiteral("设备与主题不符")), std::nullopt;
    m.device = *dev;
    const auto type = text_of(data, "alarm_type", 32);
    // The text is kept, but it is known to convert: WardSync::_apply_action dereferences the
    // converted type without a test and relies on this check.
    if (!type || !alarm_type_from_value(*type))
        return fail(why, QStringLiteral("未知警报类型")), std::nullopt;
    m.alarm_type = *type;
    const auto station = text_of(data, "station", MAX_STATION_CHARS);
    if (!station || !is_station_name(*station))
        return fail(why, QStringLiteral("工作站名称无效")), std::nullopt;
    m.station = *station;
    const auto station_id = text_of(data, "station_id", 64);
    // Emptiness needs its own test, because the loop below would pass an empty id.
    if (!station_id || station_id->isEmpty())
        return fail(why, QStringLiteral("工作站ID无效")), std::nullopt;
    for (const QChar c : *station_id) {
        // isLetterOrNumber also accepts letters and digits of other scripts; the bound of 128
        // narrows it to ASCII.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_' && c != u'-')
            return fail(why, QStringLiteral("工作站ID无效")), std::nullopt;
    }
    m.station_id = *station_id;
    const auto time = time_of(data, "time", now);
    const auto since = time_of(data, "since", now);
    // The start may lie up to one second after the action: with time 1000.0, a since of 1000.8
    // passes and 1001.5 does not.
    if (!time || !since || *since > *time + 1)
        return fail(why, QStringLiteral("时间无效")), std::nullopt;
    m.time = *time;
    m.since = *since;
    // A missing member and null both mean no pause. contains() comes first because operator[] on a
    // const object must not be given a key that is absent.
    if (data.contains("pause_until") && !data["pause_until"].is_null()) {
        const auto until = time_of(data, "pause_until", now);
        if (!until || *until < *time)
            return fail(why, QStringLiteral("暂停结束时间无效")), std::nullopt;
        m.pause_until = until;
    }
    return m;
}

// One bad event refuses the whole state. The struct is filled locally and handed out only after
// the last event has passed.
std::optional<DeviceState> parse_state(const QString &device, const QByteArray &payload, double now, QString *why)
{
    if (payload.size() > MAX_STATE_BYTES)
        return fail(why, QStringLiteral("消息过长")), std::nullopt;
    const Json data = object_or_discarded(payload);
    if (data.is_discarded())
        return fail(why, QStringLiteral("不是JSON对象")), std::nullopt;
    DeviceState s;
    const auto dev = text_of(data, "device", 17);
    if (!dev || !is_device(*dev) || *dev != device)
        return fail(why, QStringLiteral("设备与主题不符")), std::nullopt;
    s.device = *dev;
    const auto station = text_of(data, "station", MAX_STATION_CHARS);
    if (!station || !is_station_name(*station))
        return fail(why, QStringLiteral("工作站名称无效")), std::nullopt;
    s.station = *station;
    const auto time = time_of(data, "time", now);
    if (!time)
        return fail(why, QStringLiteral("时间无效")), std::nullopt;
    s.time = *time;
    const auto events = data.find("events");
    // An empty list is valid: it is the state of a device with nothing left to show.
    if (events == data.end() || !events->is_array() || events->size() > MAX_EVENTS)
        return fail(why, QStringLiteral("事件列表无效")), std::nullopt;
    for (const Json &e : *events) {
        if (!e.is_object())
            return fail(why, QStringLiteral("事件无效")), std::nullopt;
        EventState ev;
        const auto id = text_of(e, "event_id", 36);
        const auto type = text_of(e, "alarm_type", 32);
        const auto priority = text_of(e, "priority", 8);
        const auto status = text_of(e, "status", 16);
        const auto status_station = text_of(e, "status_station", MAX_STATION_CHARS);
        const auto since = time_of(e, "since", now);
        const auto seen = time_or_zero(e, "seen_time", now);
        const auto status_time = time_or_zero(e, "status_time", now);
        // The order within the condition matters, as each optional is tested before it is
        // dereferenced. status_station must be present but may be empty, as for a status nobody
        // set.
        if (!id || !is_event_id(*id) || !type || !alarm_type_from_value(*type) || !priority || !is_priority(*priority)
            || !status || !is_status(*status) || !since || !seen || !status_time || !status_station
            || (!status_station->isEmpty() && !is_station_name(*status_station)))
            return fail(why, QStringLiteral("事件无效")), std::nullopt;
        const auto active = e.find("active");
        const auto latched = e.find("latched");
        // Only real JSON booleans pass, so get<bool> below cannot throw; 0 and 1 are refused.
        if (active == e.end() || !active->is_boolean() || latched == e.end() || !latched->is_boolean())
            return fail(why, QStringLiteral("事件无效")), std::nullopt;
        ev.event_id = *id;
        ev.alarm_type = *type;
        ev.priority = *priority;
        ev.status = *status;
        ev.status_station = *status_station;
        ev.since = *since;
        ev.seen_time = *seen;
        ev.status_time = *status_time;
        ev.active = active->get<bool>();
        ev.latched = latched->get<bool>();
        // Unlike in an action, a pause here must name its station, since the publisher of a state
        // need not be the one who paused. An end already past is accepted.
        if (e.contains("pause_until") && !e["pause_until"].is_null()) {
            const auto until = time_of(e, "pause_until", now);
            const auto pause_station = text_of(e, "pause_station", MAX_STATION_CHARS);
            if (!until || !pause_station || !is_station_name(*pause_station))
                return fail(why, QStringLiteral("暂停无效")), std::nullopt;
            ev.pause_until = until;
            ev.pause_station = *pause_station;
        }
        s.events.push_back(std::move(ev));
    }
    return s;
}

// Writes the fields as they are, without the checks of parse_action, so the caller must have
// filled in station and station_id.
QByteArray to_payload(const ActionMessage &m)
{
    Json j = Json::object();
    j["action"] = ss(value_of(m.action));
    j["event_id"] = ss(m.event_id);
    j["device"] = ss(m.device);
    j["alarm_type"] = ss(m.alarm_type);
    j["station"] = ss(m.station);
    j["station_id"] = ss(m.station_id);
    j["time"] = m.time;
    j["since"] = m.since;
    // No pause is written as an explicit null, which parse_action reads as absent.
    j["pause_until"] = m.pause_until ? Json(*m.pause_until) : Json();
    return QByteArray::fromStdString(jsonutil::dumps(j));
}

// The number of events is not limited here. WardSync::_state_of cuts the list to MAX_EVENTS
// beforehand; a longer one would be refused by the receivers.
QByteArray to_payload(const DeviceState &s)
{
    Json j = Json::object();
    j["device"] = ss(s.device);
    j["station"] = ss(s.station);
    j["time"] = s.time;
    Json events = Json::array();
    for (const EventState &e : s.events) {
        Json ev = Json::object();
        ev["event_id"] = ss(e.event_id);
        ev["alarm_type"] = ss(e.alarm_type);
        ev["priority"] = ss(e.priority);
        ev["since"] = e.since;
        ev["active"] = e.active;
        ev["latched"] = e.latched;
        ev["seen_time"] = e.seen_time;
        ev["status"] = ss(e.status);
        ev["status_time"] = e.status_time;
        ev["status_station"] = ss(e.status_station);
        // Both members are written or left out together, because parse_state refuses a pause
        // without its station.
        if (e.pause_until) {
            ev["pause_until"] = *e.pause_until;
            ev["pause_station"] = ss(e.pause_station);
        }
        events.push_back(std::move(ev));
    }
    j["events"] = std::move(events);
    return QByteArray::fromStdString(jsonutil::dumps(j));
}

bool fail(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return false;
}

// A text that is too long is refused, not cut. An empty string counts as present, so callers that
// need content test for it themselves.
std::optional<QString> text_of(const Json &object, const char *key, int max_chars)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const QString text = qs(it->get<std::string>());
    if (text.size() > max_chars)
        return std::nullopt;
    return text;
}

} // namespace ward

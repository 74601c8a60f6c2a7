/*
 * Keeps one libmosquitto connection to the broker and turns what happens on it into signals on the
 * GUI thread. Library callbacks and the name lookup run on other threads and only append events to
 * a shared inbox; a queued call drains it in slices, and the handlers called from there change the
 * connection state. Each connect builds a new client with a new generation number, so connection
 * events of a replaced client are ignored while its messages still count. Failed attempts and lost
 * links start the reconnect timer, which leads back to a new connect. Settings and client id reach
 * the library only at that point, so they have to be set before it.
 */
#include "mqtt_client.h"

#include "deployment.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QSysInfo>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <thread>

namespace {

// Events handled per turn of the event loop, so a burst of messages cannot
// starve timers and repaints.
constexpr qsizetype DRAIN_BATCH = 512;
// A burst of readings (every device publishing at once) is handed out in
// slices, so timers, input and painting run in between.
constexpr qint64 DRAIN_SLICE_NS = 4'000'000;

// Of the client id's prefix, so a long one does not crowd out the host name.
constexpr int MAX_PREFIX_CHARS = 24;

// Payloads of the client's retained status topic. "offline" is also the will, so the broker
// publishes it when the link dies without a goodbye.
const QString STATUS_ONLINE = QStringLiteral("online");
const QString STATUS_OFFLINE = QStringLiteral("offline");

void init_library_once()
{
    // The flag is shared by the whole process: a second MQTTClient finds the library already
    // initialised.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A missing, null or otherwise unusable member gives the fallback, but an empty string is taken as
// it is. A number becomes its JSON text, so a password written as 1234 without quotes is read as
// "1234".
QString text_member(const Json &config, const char *key, const QString &fallback)
{
    if (!config.is_object())
        return fallback;
    const auto it = config.find(key);
    if (it == config.end() || it->is_null())
        return fallback;
    if (it->is_string())
        return jsonutil::qs(it->get<std::string>());
    if (it->is_number())
        return jsonutil::qs(it->dump());
    return fallback;
}

// Fractions are cut towards zero (60.9 gives 60) and text is trimmed before conversion (" 1883 "
// gives 1883). Text that is no whole number, such as "18x", gives the fallback, as do booleans,
// arrays and objects.
int int_member(const Json &config, const char *key, int fallback)
{
    if (!config.is_object())
        return fallback;
    const auto it = config.find(key);
    if (it == config.end() || it->is_null())
        return fallback;
    if (it->is_number_integer())
        return it->get<int>();
    if (it->is_number())
        return static_cast<int>(it->get<double>());
    if (it->is_string()) {
        bool ok = false;
        const int value = jsonutil::qs(it->get<std::string>()).trimmed().toInt(&ok);
        return ok ? value : fallback;
    }
    return fallback;
}

// Takes the number as an argument because errno itself may be overwritten before the text is
// built.
QString errno_text(int error)
{
    return QStringLiteral("[Errno %1] %2").arg(error).arg(QString::fromLocal8Bit(std::strerror(error)));
}

bool is_numeric_address(const QByteArray &host)
{
    // Large enough for either family. Only the return value matters: inet_pton gives 1 for a valid
    // literal and 0 for a host name.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.constData(), buffer) == 1 || ::inet_pton(AF_INET6, host.constData(), buffer) == 1;
}

// The addresses the resolver offers for host, as numeric texts one a line in
// its order; on failure none and the resolver's reason.
std::pair<QByteArray, QByteArray> resolve(const QByteArray &host, int port)
{
    addrinfo hints{};
    // Both IPv4 and IPv6 are wanted; the socket type below keeps the resolver from listing each
    // address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the cause is in errno; other codes have a text of their own.
        const QString reason = rc == EAI_SYSTEM ? errno_text(errno) : QString::fromLocal8Bit(::gai_strerror(rc));
        return {QByteArray(), reason.toUtf8()};
    }
    QByteArrayList addresses;
    char text[NI_MAXHOST];
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        // An entry that cannot be written as a number is skipped, and a repeated address is kept
        // once, so it is not tried twice.
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0
            && !addresses.contains(QByteArray(text)))
            addresses << QByteArray(text);
    }
    ::freeaddrinfo(found);
    // A failure must leave the address part empty and give a reason: _handle_resolved() tells the
    // two cases apart by the empty address.
    if (addresses.isEmpty())
        return {QByteArray(), QByteArrayLiteral("Lookup error.")};
    return {addresses.join('\n'), QByteArray()};
}

// What any broker takes in a client id and what is safe as a topic level.
QString id_safe(const QString &text)
{
    // Drops every other character: "Ward 3/A" becomes "Ward3A", and a text without any ASCII
    // letter, digit, "_" or "-" becomes empty, which the callers have to expect. As the result is
    // pure ASCII, its length is also its size in bytes; compose_client_id() counts on that.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-')
            out += c;
    }
    return out;
}

// For a client without a station id: unique, though not kept across restarts.
QString random_station_id()
{
    // The mask keeps 48 bits, which is at most 12 hex digits; shorter values are padded, so 0x1a2b
    // gives "000000001a2b".
    const quint64 bits = QRandomGenerator::system()->generate64() & 0xffffffffffffULL;
    return QStringLiteral("%1").arg(bits, 12, 16, QLatin1Char('0'));
}

QString refusal_message(int rc)
{
    // The numbers are the return codes of the MQTT 3.1.1 connect answer. _handle_connect() treats
    // 2, the rejected client id, specially.
    switch (rc) {
    case 1:
        return QStringLiteral("协议版本不正确");
    case 2:
        return QStringLiteral("客户端ID无效");
    case 3:
        return QStringLiteral("服务器不可用");
    case 4:
        return QStringLiteral("用户名或密码错误");
    case 5:
        return QStringLiteral("未授权");
    default:
        return QStringLiteral("连接失败，错误码: %1").arg(rc);
    }
}

} // namespace

MQTTClient::MQTTClient(QObject *parent)
    : MQTTClient(DEFAULT_RECONNECT_INTERVAL, DEFAULT_HEARTBEAT_INTERVAL, parent)
{
}

MQTTClient::MQTTClient(int reconnect_interval, int heartbeat_interval, QObject *parent)
    : MQTTClient(reconnect_interval, heartbeat_interval, DEFAULT_SLOW_RECONNECT_INTERVAL, parent)
{
}

// Both reconnect intervals are kept at 1 ms or more, because a QTimer with interval 0 would fire
// on every turn of the event loop. The random station id makes the client id usable even when
// set_station_id() is never called.
MQTTClient::MQTTClient(int reconnect_interval, int heartbeat_interval, int slow_reconnect_interval, QObject *parent)
    : QObject(parent)
    , m_station_id(random_station_id())
    , m_reconnect_interval(std::clamp(reconnect_interval, 1, MAX_RECONNECT_INTERVAL))
    , m_slow_reconnect_interval(std::clamp(slow_reconnect_interval, 1, MAX_RECONNECT_INTERVAL))
    , m_heartbeat_interval(heartbeat_interval)
{
    init_library_once();
    _compose_client_id();
    // Shared, because the client tags and the lookup thread hold it as well and may outlive this
    // object. The owner pointer is their only way back here, and the destructor clears it.
    m_inbox = std::make_shared<Inbox>();
    m_inbox->owner = this;
    // Coarse timers may fire 5 % early; the attempts keep their period.
    m_reconnect_timer.setTimerType(Qt::PreciseTimer);
    m_reconnect_timer.setInterval(m_reconnect_interval);
    m_heartbeat_timer.setInterval(m_heartbeat_interval);
    connect(&m_reconnect_timer, &QTimer::timeout, this, &MQTTClient::reconnect);
    connect(&m_heartbeat_timer, &QTimer::timeout, this, &MQTTClient::send_heartbeat);
}

MQTTClient::~MQTTClient()
{
    m_reconnect_timer.stop();
    m_heartbeat_timer.stop();
    // After an orderly disconnect the broker discards the will, so the retained "offline" has to
    // be published by hand while the link is still up.
    if (m_client && m_is_connected)
        _publish(status_topic_for_client(), STATUS_OFFLINE.toUtf8(), 1, true);
    _release_client();
    // Clients still winding down in the background post to nobody from now on.
    QMutexLocker lock(&m_inbox->mutex);
    // Under the lock, a _post() in progress finishes first and a later one finds no owner and
    // drops its event.
    m_inbox->owner = nullptr;
}

QString MQTTClient::data_topic(const QString &mac)
{
    // MQTT topics are case-sensitive, so the MAC is always lower case here. _handle_message()
    // recognises the topic by its "/index/10000/" part; the two must change together.
    return QStringLiteral("nuvea/index/10000/") + mac.toLower();
}

QString MQTTClient::status_topic(const QString &mac)
{
    // Recognised in _handle_message() by "/status/10000/", on the same terms as the data topic.
    return QStringLiteral("nuvea/status/10000/") + mac.toLower();
}

QString MQTTClient::status_topic_for_client() const
{
    // The will, "online" and "offline" must all name this one topic; otherwise a retained "online"
    // would stay behind after the client has gone.
    return QStringLiteral("clients/") + m_client_id + QStringLiteral("/status");
}

void MQTTClient::configure(const Json &config)
{
    m_host = text_member(config, "host", QString::fromUtf8(deployment::MQTT_HOST));
    m_port = int_member(config, "port", 1883);
    m_username = text_member(config, "username", QStringLiteral("PC_DASHBOARD"));
    m_password = text_member(config, "password", QString::fromUtf8(deployment::DEFAULT_MQTT_PASSWORD));
    m_client_id_prefix = text_member(config, "client_id_prefix", QStringLiteral("dashboard"));
    m_keepalive = int_member(config, "keepalive", 60);
    // The new broker may accept the long id, so the short form is chosen again only after a
    // refusal.
    m_compact_client_id = false;
    _compose_client_id();
    qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT配置完成: %1:%2, 客户端ID: %3").arg(m_host).arg(m_port).arg(m_client_id);
}

void MQTTClient::set_station_id(const QString &station_id)
{
    const QString id = id_safe(station_id).left(MAX_STATION_ID_CHARS);
    // Nothing usable is left of the given id: the previous one, at first the random one, stays in
    // force.
    if (id.isEmpty())
        return;
    m_station_id = id;
    _compose_client_id();
}

QString MQTTClient::compose_client_id(const QString &prefix, const QString &station_id, const QString &host_name,
                                      int max_bytes)
{
    // The station id gets its room first, then the prefix, then the host name. With "dashboard",
    // "000000001a2b", "ward-pc.local" and 64 bytes the result is "dashboard_000000001a2b_ward-pc".
    // With 23 bytes the first two already take 9 + 1 + 12 = 22, which leaves no room for the host.
    const QString station = id_safe(station_id).left(std::max(0, max_bytes));
    QString head = id_safe(prefix);
    if (head.isEmpty())
        head = QStringLiteral("dashboard");
    // The 1 is for the underscore. A station id that fills max_bytes makes this -1, and the bound
    // to 0 below matters because QString::left() returns the whole string for a negative length.
    const int head_room = std::min<int>(MAX_PREFIX_CHARS, max_bytes - static_cast<int>(station.size()) - 1);
    head = head.left(std::max(0, head_room));
    // A prefix that ends in a separator, by itself or through the cut, would otherwise give a
    // doubled one: "ward_" joins as "ward_" plus the station, not "ward__".
    while (head.endsWith(QLatin1Char('_')) || head.endsWith(QLatin1Char('-')))
        head.chop(1);
    QString id = head.isEmpty() ? station : station.isEmpty() ? head : QString(head + QLatin1Char('_') + station);
    // Only the first label of the host name is used, so "ward-pc.local" counts as "ward-pc".
    const QString host = id_safe(host_name.section(QLatin1Char('.'), 0, 0));
    // Again less 1 for the underscore; at 0 or below the host name is left out altogether.
    const int host_room = max_bytes - static_cast<int>(id.size()) - 1;
    if (!host.isEmpty() && host_room > 0)
        id += QLatin1Char('_') + host.left(host_room);
    return id;
}

void MQTTClient::_compose_client_id()
{
    // Has to run after any change of the prefix, the station id or the compact flag. A library
    // client that already exists keeps the id it was created with until the next
    // connect_to_broker().
    m_client_id = compose_client_id(m_client_id_prefix, m_station_id, QSysInfo::machineHostName(),
                                    m_compact_client_id ? COMPACT_CLIENT_ID_BYTES : MAX_CLIENT_ID_BYTES);
}

void MQTTClient::connect_to_broker()
{
    // Read before the release, and the member is cleared only after it: _release_client() looks at
    // m_is_connected to choose how the old client is wound down.
    const bool was_connected = m_is_connected;
    _release_client();
    if (was_connected) {
        // Events of the replaced client are dropped, so its end is recorded here.
        m_is_connected = false;
        m_heartbeat_timer.stop();
        qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT连接正常断开");
        emit disconnected();
    }

    // Stamped on every event of this attempt. Connect, disconnect and lookup results with another
    // number are ignored in _drain_inbox().
    ++m_generation;
    // The library hands this tag to each callback as userdata, so it must live as long as the
    // mosquitto handle; _release_client() sees to that.
    m_tag = std::make_shared<ClientTag>();
    m_tag->inbox = m_inbox;
    m_tag->generation = m_generation;

    const QByteArray id = m_client_id.toUtf8();
    // The clean session (true) means the broker remembers no subscriptions, which is why
    // _handle_connect() makes them again. A null id is allowed only with a clean session; the
    // library then makes one up.
    m_client = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, m_tag.get());
    if (!m_client) {
        const QString e = QString::fromLocal8Bit(std::strerror(errno));
        _report_connect_exception(e);
        return;
    }
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT客户端已设置Clean Session=True，确保全新会话");

    // Both must be set; with either one empty the client signs in without credentials.
    if (!m_username.isEmpty() && !m_password.isEmpty())
        mosquitto_username_pw_set(m_client, m_username.toUtf8().constData(), m_password.toUtf8().constData());

    // Set before the network thread starts, so no outcome can arrive without a callback to take
    // it.
    mosquitto_connect_callback_set(m_client, &MQTTClient::_on_connect);
    mosquitto_disconnect_callback_set(m_client, &MQTTClient::_on_disconnect);
    mosquitto_message_callback_set(m_client, &MQTTClient::_on_message);
    mosquitto_subscribe_callback_set(m_client, &MQTTClient::_on_subscribe);
    mosquitto_unsubscribe_callback_set(m_client, &MQTTClient::_on_unsubscribe);

    // The will travels inside the connect request, so it has to be set before the connection is
    // opened. It is retained, so a later subscriber also learns that this client is gone.
    const QByteArray will_topic = status_topic_for_client().toUtf8();
    const QByteArray will = STATUS_OFFLINE.toUtf8();
    mosquitto_will_set(m_client, will_topic.constData(), static_cast<int>(will.size()), will.constData(), 1, true);

    qCInfo(lcMqtt).noquote() << QStringLiteral("正在连接MQTT代理服务器: %1:%2").arg(m_host).arg(m_port);
    const QByteArray host = m_host.toUtf8();
    // A numeric address needs no lookup and an empty host offers nothing to look up, so both go
    // straight on.
    if (host.isEmpty() || is_numeric_address(host)) {
        _open_connection({host});
        return;
    }
    // A name lookup may wait for the resolver's time-outs, so it runs on a
    // thread of its own; the connection opens when the answer comes back.
    try {
        // Captures copies and the shared inbox but not this, so the object may be destroyed while
        // the lookup runs. The generation lets an answer for a replaced client be ignored.
        std::thread([inbox = m_inbox, generation = m_generation, host, port = m_port] {
            auto [address, reason] = resolve(host, port);
            // The event's topic field carries the addresses and its payload field the reason.
            _post(inbox, Event{Event::Resolved, generation, 0, std::move(address), std::move(reason)});
        }).detach();
    } catch (const std::exception &e) {
        // std::thread throws when the system cannot start another thread; that counts as a failed
        // attempt and is retried like any other.
        _report_connect_exception(QString::fromLocal8Bit(e.what()));
    }
}

void MQTTClient::_open_connection(const QByteArrayList &addresses)
{
    // Non-blocking: the handshake completes on the network thread and its
    // outcome comes back as the connect or disconnect event. An address
    // that fails at once gives way to the next one.
    int rc = MOSQ_ERR_INVAL;
    // rc starts as an error, so an empty address list is reported as a failure instead of passing
    // for a connection.
    int saved_errno = 0;
    for (const QByteArray &address : addresses) {
        rc = mosquitto_connect_async(m_client, address.constData(), m_port, m_keepalive);
        // Copied at once, because later calls may overwrite errno before the message is built.
        saved_errno = errno;
        // Only these two errors move on to the next address. If the first of two has no route, the
        // second is tried; success or any other error ends the search.
        if (rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_EAI)
            break;
    }
    if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI) {
        // Failed at once: refused, no route, bad address.
        _report_connect_exception(rc == MOSQ_ERR_ERRNO ? errno_text(saved_errno) : QString::fromUtf8(mosquitto_strerror(rc)));
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        _report_connect_failure(QStringLiteral("MQTT连接失败，错误码: %1").arg(rc));
        return;
    }
    // Starts the library's network thread; from here on callbacks may run there.
    const int loop_rc = mosquitto_loop_start(m_client);
    if (loop_rc != MOSQ_ERR_SUCCESS) {
        _report_connect_failure(QStringLiteral("MQTT连接失败，错误码: %1").arg(loop_rc));
        return;
    }
    // Tells _release_client() that there is a network thread to wait for.
    m_loop_running = true;
    // Makes a disconnect event count as a failed attempt instead of a lost link. Setting it after
    // the loop has started is early enough: an outcome posted meanwhile is handled by a later
    // drain on this same thread.
    m_connect_pending = true;
    qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT客户端连接请求已发送");
}

void MQTTClient::_report_connect_exception(const QString &e)
{
    _report_connect_failure(QStringLiteral("MQTT连接异常: ") + e);
}

void MQTTClient::_report_connect_failure(const QString &message)
{
    qCCritical(lcMqtt).noquote() << message;
    // Also for the very first connect: a broker that is down at start-up is
    // tried again like one that went away.
    _start_reconnect_timer();
    // Emitted after the timer was started, so a slot that calls disconnect_from_broker() really
    // ends the attempts.
    emit connection_error(message);
}

QString MQTTClient::slow_retry_notice() const
{
    // Milliseconds rounded to the nearest second, but at least 1: 30499 gives 30, 30500 gives 31
    // and 200 gives 1.
    const int seconds = std::max(1, (m_slow_reconnect_interval + 500) / 1000);
    return QStringLiteral("每%1秒重试连接").arg(seconds);
}

void MQTTClient::disconnect_from_broker()
{
    // Stopped first, so no new attempt can follow the disconnect asked for here.
    m_reconnect_timer.stop();
    m_retrying_slowly = false;
    m_heartbeat_timer.stop();
    _deliver_received_messages();
    if (m_client) {
        if (m_is_connected)
            _publish(status_topic_for_client(), STATUS_OFFLINE.toUtf8(), 1, true);
        // Needs m_is_connected as it was, so the flag is cleared only afterwards.
        _release_client();
    }
    // disconnected() is not emitted here. After a live link the library's own disconnect event
    // still carries the current generation, and _handle_disconnect() emits the signal in a later
    // drain.
    m_is_connected = false;
    qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT连接已断开");
}

bool MQTTClient::subscribe_device(const QString &mac_address)
{
    // Nothing is remembered in this case, unlike in subscribe_topic(), so the caller has to ask
    // again once connected.
    if (!m_is_connected || !m_client) {
        qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT未连接，无法订阅设备");
        return false;
    }
    const QString mac = mac_address.toLower();
    const QString data = data_topic(mac);
    // Success means only that the request was taken; the broker's answer comes later as a
    // Subscribe event, which is just logged.
    int rc = mosquitto_subscribe(m_client, nullptr, data.toUtf8().constData(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        qCCritical(lcMqtt).noquote() << QStringLiteral("订阅设备数据主题失败: %1, 错误码: %2").arg(data).arg(rc);
        return false;
    }
    const QString status = status_topic(mac);
    rc = mosquitto_subscribe(m_client, nullptr, status.toUtf8().constData(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        qCCritical(lcMqtt).noquote() << QStringLiteral("订阅设备状态主题失败: %1, 错误码: %2").arg(status).arg(rc);
        return false;
    }
    // Remembered only once both requests were taken; _handle_connect() subscribes the devices in
    // this set again after a reconnect.
    m_subscribed_devices.insert(mac);
    return true;
}

bool MQTTClient::unsubscribe_device(const QString &mac_address)
{
    if (!m_is_connected || !m_client) {
        qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT未连接，无法取消订阅设备");
        return false;
    }
    const QString mac = mac_address.toLower();
    const QString data = data_topic(mac);
    int rc = mosquitto_unsubscribe(m_client, nullptr, data.toUtf8().constData());
    if (rc != MOSQ_ERR_SUCCESS)
        qCCritical(lcMqtt).noquote() << QStringLiteral("取消订阅设备数据主题失败: %1, 错误码: %2").arg(data).arg(rc);
    const QString status = status_topic(mac);
    rc = mosquitto_unsubscribe(m_client, nullptr, status.toUtf8().constData());
    if (rc != MOSQ_ERR_SUCCESS) {
        qCCritical(lcMqtt).noquote() << QStringLiteral("取消订阅设备状态主题失败: %1, 错误码: %2").arg(status).arg(rc);
        return false;
    }
    // Forgotten here so that the next reconnect does not subscribe the device again.
    m_subscribed_devices.remove(mac);
    return true;
}

bool MQTTClient::publish_message(const QString &topic, const QString &payload, int qos)
{
    if (!m_is_connected || !m_client) {
        qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT未连接，无法发布消息");
        return false;
    }
    // Not retained. True means the library took the message, not that the broker has received it.
    return _publish(topic, payload.toUtf8(), qos, false);
}

bool MQTTClient::subscribe_topic(const QString &filter, int qos)
{
    // Remembered before the connection check: called while offline this returns false, yet the
    // filter is subscribed by the next successful connect.
    m_subscribed_filters.insert(filter);
    if (!m_is_connected || !m_client)
        return false;
    const int rc = mosquitto_subscribe(m_client, nullptr, filter.toUtf8().constData(), qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        qCCritical(lcMqtt).noquote() << QStringLiteral("订阅主题失败: %1, 错误码: %2").arg(filter).arg(rc);
        return false;
    }
    return true;
}

bool MQTTClient::publish_bytes(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    if (!m_is_connected || !m_client)
        return false;
    return _publish(topic, payload, qos, retain);
}

void MQTTClient::send_heartbeat()
{
    Json heartbeat = Json::object();
    heartbeat["timestamp"] = static_cast<qint64>(clock_source::now());
    heartbeat["client_id"] = jsonutil::ss(m_client_id);
    heartbeat["status"] = "alive";
    heartbeat["subscribed_devices"] = m_subscribed_devices.size();
    const QString topic = QStringLiteral("clients/") + m_client_id + QStringLiteral("/heartbeat");
    // Not retained, so a later subscriber never takes an old "alive" for a current one.
    _publish(topic, QByteArray::fromStdString(jsonutil::dumps(heartbeat)), 1, false);
}

void MQTTClient::reconnect()
{
    // With a maximum of 3, the first three calls connect, the fourth only switches to the slow
    // interval and the fifth makes attempt 4. The flag keeps the switch from happening again; a
    // successful connect or disconnect_from_broker() clears it.
    if (m_reconnect_attempts >= m_max_reconnect_attempts && !m_retrying_slowly) {
        // The quick attempts are used up; monitoring must not end, so the
        // timer goes on at the slow interval until a connect succeeds.
        qCWarning(lcMqtt).noquote() << QStringLiteral("达到最大重连次数，改为") + slow_retry_notice();
        m_retrying_slowly = true;
        m_reconnect_timer.start(m_slow_reconnect_interval);
        emit connection_error(QStringLiteral("达到最大重连次数，连接失败"));
        emit connection_error(slow_retry_notice());
        return;
    }
    ++m_reconnect_attempts;
    qCInfo(lcMqtt).noquote() << QStringLiteral("尝试第 %1 次重连...").arg(m_reconnect_attempts);
    connect_to_broker();
}

Json MQTTClient::get_connection_status() const
{
    Json status = Json::object();
    status["connected"] = m_is_connected;
    status["host"] = jsonutil::ss(m_host);
    status["port"] = m_port;
    status["client_id"] = jsonutil::ss(m_client_id);
    // Counts devices, not topics; each device has two.
    status["subscribed_devices"] = m_subscribed_devices.size();
    status["reconnect_attempts"] = m_reconnect_attempts;
    return status;
}

// ---- network thread ---------------------------------------------------------

void MQTTClient::_post(const ClientTag *tag, Event::Kind kind, int code, QByteArray topic, QByteArray payload)
{
    _post(tag->inbox, Event{kind, tag->generation, code, std::move(topic), std::move(payload)});
}

void MQTTClient::_post(const std::shared_ptr<Inbox> &inbox, Event event)
{
    // Under the lock, so the owner cannot be destroyed between the check and the post.
    QMutexLocker lock(&inbox->mutex);
    // Null once the MQTTClient is destroyed; whatever a winding-down client or a late lookup still
    // reports is then dropped.
    MQTTClient *owner = inbox->owner;
    if (!owner)
        return;
    inbox->events.append(std::move(event));
    if (inbox->events.size() >= inbox->thin_at)
        _thin_out(*inbox);
    // One queued call serves every event that arrives before the drain takes the inbox, so a burst
    // of 1000 messages does not queue 1000 calls.
    if (!inbox->wake_pending) {
        inbox->wake_pending = true;
        // The owner is also the context object, so Qt discards the call if the owner is destroyed
        // before it runs.
        QMetaObject::invokeMethod(owner, [owner] { owner->_drain_inbox(); }, Qt::QueuedConnection);
    }
}

// The caller must hold the inbox mutex.
void MQTTClient::_thin_out(Inbox &inbox)
{
    // From the newest back: connection events all stay, messages only the
    // newest few of each topic; the order of what stays is kept.
    QHash<QByteArray, int> seen;
    QList<Event> kept;
    kept.reserve(inbox.events.size());
    for (qsizetype i = inbox.events.size() - 1; i >= 0; --i) {
        Event &event = inbox.events[i];
        // Only messages are counted, since the left side is tested first. If KEPT_PER_TOPIC were
        // 3, five messages of one topic would lose the oldest two, which go into the thinned
        // count.
        if (event.kind == Event::Message && ++seen[event.topic] > KEPT_PER_TOPIC) {
            ++inbox.thinned[event.topic];
            continue;
        }
        kept.append(std::move(event));
    }
    // The events were collected newest first; this puts them back in order of arrival.
    std::reverse(kept.begin(), kept.end());
    inbox.events = std::move(kept);
    // Many topics at once: let it grow before the next pass, so thinning
    // stays linear in what arrives.
    inbox.thin_at = std::max(INBOX_THIN_AT, inbox.events.size() * 2);
}

void MQTTClient::_on_connect(mosquitto *, void *userdata, int rc)
{
    _post(static_cast<const ClientTag *>(userdata), Event::Connect, rc);
}

void MQTTClient::_on_disconnect(mosquitto *mosq, void *userdata, int rc)
{
    // Saved first, because the calls below may change errno.
    const int error = errno;
    // Before the broker answered, a lapsed keep-alive is the connect time-out.
    const QByteArray reason = rc == MOSQ_ERR_ERRNO       ? errno_text(error).toUtf8()
                              : rc == MOSQ_ERR_KEEPALIVE ? errno_text(ETIMEDOUT).toUtf8()
                                                         : QByteArray(mosquitto_strerror(rc));
    // Marks the client as disconnecting so the library's loop ends here
    // instead of reconnecting on its own; the reconnect timer decides.
    if (rc != 0)
        mosquitto_disconnect(mosq);
    // A code of 0 means that the disconnect was asked for on this side; _handle_disconnect() then
    // starts no reconnect.
    _post(static_cast<const ClientTag *>(userdata), Event::Disconnect, rc, {}, reason);
}

void MQTTClient::_on_message(mosquitto *, void *userdata, const struct mosquitto_message *message)
{
    if (!message || !message->topic)
        return;
    // A payload of exactly the limit still passes. A larger one is not copied; only its topic and
    // its size, in the event's code, are handed on.
    if (message->payloadlen > MAX_PAYLOAD_BYTES) {
        _post(static_cast<const ClientTag *>(userdata), Event::Oversize, message->payloadlen,
              QByteArray(message->topic));
        return;
    }
    // Both are deep copies, because the library frees the message when the callback returns.
    _post(static_cast<const ClientTag *>(userdata), Event::Message, 0, QByteArray(message->topic),
          QByteArray(static_cast<const char *>(message->payload), message->payloadlen));
}

void MQTTClient::_on_subscribe(mosquitto *, void *userdata, int mid, int, const int *)
{
    _post(static_cast<const ClientTag *>(userdata), Event::Subscribe, mid);
}

void MQTTClient::_on_unsubscribe(mosquitto *, void *userdata, int mid)
{
    _post(static_cast<const ClientTag *>(userdata), Event::Unsubscribe, mid);
}

// ---- GUI thread -------------------------------------------------------------

void MQTTClient::_deliver_received_messages()
{
    // Readings already received belong to the records and the history even
    // when the link closes before the event loop got to them (a shutdown).
    {
        QMutexLocker lock(&m_inbox->mutex);
        // Appended behind the undelivered rest of the backlog, so the older messages still come
        // first. A drain that is already queued will find the inbox empty and reset its wake flag.
        m_backlog.append(std::move(m_inbox->events));
        m_inbox->events.clear();
    }
    while (m_backlog_pos < m_backlog.size()) {
        Event event = std::move(m_backlog[m_backlog_pos++]);
        // Connection events waiting here are dropped: the link is being given up anyway.
        if (event.kind == Event::Message)
            _handle_message(event.topic, event.payload);
    }
    m_backlog.clear();
    m_backlog_pos = 0;
}

void MQTTClient::_drain_inbox()
{
    // New events are taken over only when the backlog is used up, which keeps them in order. The
    // swap keeps the lock short, and no handler runs under it.
    if (m_backlog_pos >= m_backlog.size()) {
        m_backlog.clear();
        m_backlog_pos = 0;
        QMutexLocker lock(&m_inbox->mutex);
        m_backlog.swap(m_inbox->events);
        // Reset under the same lock as the swap, so the next event posted queues a new wake-up and
        // none is left lying.
        m_inbox->wake_pending = false;
        m_inbox->thin_at = INBOX_THIN_AT;
        if (!m_inbox->thinned.isEmpty()) {
            for (auto it = m_inbox->thinned.cbegin(); it != m_inbox->thinned.cend(); ++it) {
                // Kept by MAC, so the data and status topics of one device add up to one count.
                m_thinned_unlogged[_mac_of(QString::fromUtf8(it.key()))] += it.value();
                m_dropped += static_cast<quint64>(it.value());
            }
            m_inbox->thinned.clear();
        }
    }
    _report_thinned();
    QElapsedTimer slice;
    slice.start();
    // The first event is handled whatever the clock says, so each turn makes progress.
    for (qsizetype handled = 0; handled < DRAIN_BATCH && m_backlog_pos < m_backlog.size()
                                && (handled == 0 || slice.nsecsElapsed() < DRAIN_SLICE_NS);
         ++handled) {
        // Moved out first: a handler may re-enter and drain again.
        Event event = std::move(m_backlog[m_backlog_pos++]);
        // Compared anew for every event, because a handler may have replaced the client in the
        // meantime.
        const bool current = event.generation == m_generation;
        switch (event.kind) {
        case Event::Connect:
            if (current)
                _handle_connect(event.code);
            break;
        case Event::Disconnect:
            if (current)
                _handle_disconnect(event.code, event.payload);
            break;
        case Event::Resolved:
            if (current)
                _handle_resolved(event.topic, event.payload);
            break;
        case Event::Message:
            // No generation check: a reading received before a reconnect is still a reading.
            _handle_message(event.topic, event.payload);
            break;
        case Event::Oversize:
            _handle_oversize(event.topic, event.code);
            break;
        case Event::Subscribe:
            qCDebug(lcMqtt) << "subscription acknowledged, mid" << event.code;
            break;
        case Event::Unsubscribe:
            qCDebug(lcMqtt) << "unsubscription acknowledged, mid" << event.code;
            break;
        }
    }
    // The rest waits for another turn, so timers and painting get in between. A new post may queue
    // a further call; each one goes on from m_backlog_pos.
    if (m_backlog_pos < m_backlog.size())
        QMetaObject::invokeMethod(this, [this] { _drain_inbox(); }, Qt::QueuedConnection);
}

void MQTTClient::_handle_connect(int rc)
{
    // The attempt has its answer; a disconnect from now on is no longer a failed attempt.
    m_connect_pending = false;
    if (rc == 0) {
        m_is_connected = true;
        m_reconnect_attempts = 0;
        m_reconnect_timer.stop();
        m_retrying_slowly = false;
        qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT连接成功");
        // Replaces the retained "offline" that the last goodbye or the will left on the topic.
        _publish(status_topic_for_client(), STATUS_ONLINE.toUtf8(), 1, true);
        // A copy, because subscribe_device() changes the set while the loop runs.
        const QSet<QString> previous = m_subscribed_devices;
        for (const QString &mac : previous) {
            m_subscribed_devices.remove(mac);
            subscribe_device(mac);
        }
        for (const QString &filter : std::as_const(m_subscribed_filters))
            mosquitto_subscribe(m_client, nullptr, filter.toUtf8().constData(), 1);
        m_heartbeat_timer.start(m_heartbeat_interval);
        // Comes last, so slots find the connection usable and the earlier subscriptions already
        // requested.
        emit connected();
        return;
    }
    const QString message = refusal_message(rc);
    qCCritical(lcMqtt).noquote() << QStringLiteral("MQTT连接失败: ") + message;
    m_is_connected = false;
    if (rc == 2 && !m_compact_client_id) {
        // The broker keeps to MQTT 3.1.1's 23 bytes; the station id alone still tells stations apart.
        m_compact_client_id = true;
        _compose_client_id();
        qCWarning(lcMqtt).noquote() << QStringLiteral("服务器不接受客户端ID，下次连接改用: ") + m_client_id;
    }
    emit connection_error(message);
    _start_reconnect_timer();
}

void MQTTClient::_handle_disconnect(int rc, const QByteArray &reason)
{
    if (m_connect_pending) {
        // The connection never came up (refused, unreachable, timed out):
        // a failed attempt, not a lost connection.
        m_connect_pending = false;
        _report_connect_exception(QString::fromUtf8(reason));
        return;
    }
    m_is_connected = false;
    m_heartbeat_timer.stop();
    if (rc != 0) {
        qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT意外断开连接，错误码: %1").arg(rc);
        // Only an unexpected end is followed by new attempts.
        _start_reconnect_timer();
    } else {
        qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT连接正常断开");
    }
    emit disconnected();
}

void MQTTClient::_handle_resolved(const QByteArray &address, const QByteArray &reason)
{
    if (!m_client)
        return;
    if (address.isEmpty()) {
        _report_connect_exception(QString::fromUtf8(reason));
        return;
    }
    // The counterpart of the join in resolve(): two lines make two addresses, tried in the
    // resolver's order.
    _open_connection(address.split('\n'));
}

void MQTTClient::_handle_message(const QByteArray &topic, const QByteArray &payload)
{
    try {
        const QString topic_text = QString::fromUtf8(topic);
        // A payload that is not UTF-8 is a failure, not text with gaps.
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        // Without state a character cut off at the end of the payload counts as an error too. The
        // conversion happens in this assignment, so hasError() means something only after it.
        const QString text = decoder(payload);
        if (decoder.hasError())
            throw std::runtime_error("payload is not valid UTF-8");
        // Sent for every topic and before the JSON is parsed, so plain text such as "online" gets
        // through here as well.
        emit message_received(topic_text, text);

        const Json data = jsonutil::parse(payload, MAX_PAYLOAD_MEMBERS);
        if (data.is_discarded()) {
            qCWarning(lcMqtt).noquote() << QStringLiteral("无法解析JSON消息: ") + logging::foreign(text);
            return;
        }
        if (!data.is_object())
            return;
        const bool is_data = topic_text.contains(QLatin1String("/index/10000/"));
        const bool is_status = !is_data && topic_text.contains(QLatin1String("/status/10000/"));
        // Topics subscribed through subscribe_topic() that are neither kind have had their signal
        // above and end here.
        if (!is_data && !is_status)
            return;
        const QString mac = _mac_of(topic_text);
        if (is_data)
            emit device_data_received(mac, data);
        else
            emit device_status_received(mac, data);
    } catch (const std::exception &e) {
        // One bad message is logged and the drain goes on with the next.
        qCCritical(lcMqtt).noquote() << QStringLiteral("处理MQTT消息时发生错误: ")
                                            + logging::foreign(QString::fromUtf8(e.what()));
    }
}

QString MQTTClient::_mac_of(const QString &topic)
{
    // "nuvea/index/10000/AABB" gives "aabb". Without a slash lastIndexOf() returns -1, so the
    // whole topic is taken.
    return topic.mid(topic.lastIndexOf(QLatin1Char('/')) + 1).toLower();
}

bool MQTTClient::_drop_log_due(const QString &mac)
{
    QElapsedTimer now;
    now.start();
    // Read from QElapsedTimer's clock instead of the time of day, so setting the system time does
    // not disturb the interval.
    const qint64 ms = now.msecsSinceReference();
    const auto it = m_drop_logged_at.constFind(mac);
    if (it != m_drop_logged_at.constEnd() && ms - *it < DROP_LOG_INTERVAL_MS)
        return false;
    // The time is noted only when a line may be written. Oversize and thinning reports share it,
    // so one kind holds back the other for the same device.
    m_drop_logged_at.insert(mac, ms);
    return true;
}

void MQTTClient::_handle_oversize(const QByteArray &topic, int size)
{
    const QString mac = _mac_of(logging::foreign(QString::fromUtf8(topic)));
    ++m_dropped;
    // Collected until a line is due: the first refusal logs 1, four more within the interval stay
    // silent, and the next one after it logs 5.
    const qint64 refused = ++m_refused_unlogged[mac];
    if (!_drop_log_due(mac))
        return;
    m_refused_unlogged.remove(mac);
    qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT消息过大，已丢弃: %1, %2 字节（上限 %3 字节），本分钟共 %4 条")
                                       .arg(mac)
                                       .arg(size)
                                       .arg(MAX_PAYLOAD_BYTES)
                                       .arg(refused);
}

void MQTTClient::_report_thinned()
{
    for (auto it = m_thinned_unlogged.begin(); it != m_thinned_unlogged.end();) {
        // The count stays in the map, so a later drain reports it together with what was added
        // since.
        if (!_drop_log_due(it.key())) {
            ++it;
            continue;
        }
        qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT消息过多，已跳过 %1 的 %2 条旧消息，只处理最新的")
                                           .arg(it.key())
                                           .arg(it.value());
        // erase() returns the next entry, so the loop does not advance on its own.
        it = m_thinned_unlogged.erase(it);
    }
}

void MQTTClient::_release_client()
{
    if (!m_client)
        return;
    mosquitto *mosq = m_client;
    // Held here until the handle is destroyed, because callbacks may still read the tag up to
    // then.
    std::shared_ptr<ClientTag> tag = std::move(m_tag);
    const bool loop_running = m_loop_running;
    const bool live = m_is_connected;
    // The members are cleared before the slow part below, so this object no longer refers to the
    // old client.
    m_client = nullptr;
    m_loop_running = false;
    m_connect_pending = false;
    if (!live) {
        // Whatever this client still reports (a late failure) no longer counts.
        ++m_generation;
    }
    // No network thread was started (a lookup under way or an attempt that failed at once), so
    // there is nothing to wait for.
    if (!loop_running) {
        mosquitto_destroy(mosq);
        return;
    }
    const int rc = mosquitto_disconnect(mosq);
    // MOSQ_ERR_NO_CONN is expected when the handshake had not finished.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        qCCritical(lcMqtt).noquote() << QStringLiteral("断开MQTT连接时发生错误: ") + QString::fromUtf8(mosquitto_strerror(rc));
    if (live) {
        // The session is up: the goodbye goes out at once and the loop ends.
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
        return;
    }
    // A handshake still under way ends only at the connect time-out or the
    // keep-alive, so the loop is waited for away from the GUI thread.
    try {
        // The copy of the tag keeps the userdata alive until the network thread has ended and the
        // handle is gone.
        std::thread([mosq, tag] {
            mosquitto_loop_stop(mosq, false);
            mosquitto_destroy(mosq);
        }).detach();
    } catch (const std::exception &) {
        // Without a helper thread the loop is cancelled (true) instead of waited for, so the GUI
        // thread is not held up.
        mosquitto_loop_stop(mosq, true);
        mosquitto_destroy(mosq);
    }
}

void MQTTClient::_start_reconnect_timer()
{
    // A running timer is left alone, so several reports about one failure do not push the next
    // attempt further away.
    if (!m_reconnect_timer.isActive())
        m_reconnect_timer.start(m_retrying_slowly ? m_slow_reconnect_interval : m_reconnect_interval);
}

bool MQTTClient::_publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    if (!m_client)
        return false;
    // The length is passed along, so the payload may contain zero bytes.
    const int rc = mosquitto_publish(m_client, nullptr, topic.toUtf8().constData(), static_cast<int>(payload.size()),
                                     payload.constData(), qos, retain);
    return rc == MOSQ_ERR_SUCCESS;
}

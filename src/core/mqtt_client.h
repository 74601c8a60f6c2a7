#pragma once

#include "utils/json.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

struct mosquitto;

// The dashboard's one broker connection. libmosquitto runs the socket on its
// own network thread; its callbacks only append the event to an inbox and
// wake the GUI thread, where all state, timers, re-subscription, parsing and
// the public signals live. The library's own reconnect is switched off: the
// reconnect timer is the policy, one new connection per tick: ten ticks 5 s
// apart, then one every 10 s for as long as the client lives, so an outage
// longer than a minute never ends monitoring and a broker that is back is
// found within 10 s. A first connect that fails starts the timer too.
// The client id is the prefix, the station's own id and the host name, so
// two stations, or two programs of one station started in the same second,
// never take each other's session at the broker.
// Connecting never waits on the GUI thread: a host name is looked up on a
// helper thread, the handshake runs on the network thread, and a client
// dropped mid-handshake is wound down in the background.
// Input is bounded: a payload over MAX_PAYLOAD_BYTES is refused on the network
// thread before it is copied or parsed, and a flood that outruns the GUI
// thread keeps only the newest few messages of each topic in the inbox, so a
// device's current reading is never queued behind its stale ones.
class MQTTClient final : public QObject
{
    Q_OBJECT

public:
    static constexpr int DEFAULT_RECONNECT_INTERVAL = 5000;
    static constexpr int DEFAULT_HEARTBEAT_INTERVAL = 30000;
    static constexpr int DEFAULT_SLOW_RECONNECT_INTERVAL = 10000;
    // No interval a caller gives is slower than this.
    static constexpr int MAX_RECONNECT_INTERVAL = 10000;
    static constexpr int MAX_RECONNECT_ATTEMPTS = 10;
    // The client id's length; MQTT 3.1.1 only promises brokers take 23 bytes,
    // so a broker refusing the id (return code 2) gets one that short.
    static constexpr int MAX_CLIENT_ID_BYTES = 64;
    static constexpr int COMPACT_CLIENT_ID_BYTES = 23;
    static constexpr int MAX_STATION_ID_CHARS = 16;
    static constexpr qsizetype MAX_PAYLOAD_BYTES = 64 * 1024;
    // A device's message holds a few dozen members; far more is not a reading.
    static constexpr std::size_t MAX_PAYLOAD_MEMBERS = 1024;
    // The inbox is thinned out when it holds this many events...
    static constexpr qsizetype INBOX_THIN_AT = 8192;
    // ...keeping this many of the newest messages of each topic.
    static constexpr int KEPT_PER_TOPIC = 4;
    // Refused and dropped messages are logged at most this often per device.
    static constexpr qint64 DROP_LOG_INTERVAL_MS = 60000;

    explicit MQTTClient(QObject *parent = nullptr);
    // Intervals in milliseconds; tests shorten them, the program uses the
    // defaults; both are bounded by MAX_RECONNECT_INTERVAL.
    MQTTClient(int reconnect_interval, int heartbeat_interval, QObject *parent = nullptr);
    MQTTClient(int reconnect_interval, int heartbeat_interval, int slow_reconnect_interval,
               QObject *parent = nullptr);
    ~MQTTClient() override;
    Q_DISABLE_COPY_MOVE(MQTTClient)

    // Keys host, port, username, password, client_id_prefix, keepalive; absent
    // ones take their fallbacks.
    void configure(const Json &config);
    // The station's own id (Settings::station_id()), used from the next
    // connect on. Until one is given the client has a random one of its own.
    void set_station_id(const QString &station_id);
    // prefix_station_host within max_bytes, of [A-Za-z0-9_-] only (the id is
    // also a topic level): the station id is always whole, the prefix cut
    // to leave it room, the host name (up to its first dot) gets the rest.
    static QString compose_client_id(const QString &prefix, const QString &station_id, const QString &host_name,
                                     int max_bytes = MAX_CLIENT_ID_BYTES);
    void connect_to_broker();
    void disconnect_from_broker();
    bool subscribe_device(const QString &mac_address);
    bool unsubscribe_device(const QString &mac_address);
    bool publish_message(const QString &topic, const QString &payload, int qos = 1);
    // Shared ward topics: a filter subscribed now and again after every
    // reconnect, and a raw publish (retained when asked).
    bool subscribe_topic(const QString &filter, int qos = 1);
    bool publish_bytes(const QString &topic, const QByteArray &payload, int qos, bool retain);
    void send_heartbeat();
    void reconnect();
    // connected, host, port, client_id, subscribed_devices (count), reconnect_attempts
    Json get_connection_status() const;

    bool is_connected() const { return m_is_connected; }
    QString host() const { return m_host; }
    int port() const { return m_port; }
    QString username() const { return m_username; }
    QString client_id() const { return m_client_id; }
    int keepalive() const { return m_keepalive; }
    int reconnect_attempts() const { return m_reconnect_attempts; }
    int reconnect_interval() const { return m_reconnect_interval; }
    int heartbeat_interval() const { return m_heartbeat_interval; }
    int slow_reconnect_interval() const { return m_slow_reconnect_interval; }
    // The ten quick attempts are used up; the timer now runs at the slow interval.
    bool is_retrying_slowly() const { return m_retrying_slowly; }
    // What connection_error says when the quick attempts give way to the slow ones.
    QString slow_retry_notice() const;
    QSet<QString> subscribed_devices() const { return m_subscribed_devices; }
    bool is_reconnect_timer_active() const { return m_reconnect_timer.isActive(); }
    bool is_heartbeat_timer_active() const { return m_heartbeat_timer.isActive(); }
    // Messages left out so far: refused as too large, or thinned out of a
    // flood (counted once the GUI thread takes the inbox).
    quint64 dropped_count() const { return m_dropped; }

    static QString data_topic(const QString &mac);
    static QString status_topic(const QString &mac);

signals:
    void connected();
    void disconnected();
    // Also carries the slow-retry notice (slow_retry_notice()) after the
    // ten quick attempts.
    void connection_error(const QString &message);
    void device_data_received(const QString &mac_address, const Json &data);
    void device_status_received(const QString &mac_address, const Json &data);
    void message_received(const QString &topic, const QString &payload);

private:
    // One library event as handed over from the network thread.
    struct Event
    {
        enum Kind { Connect, Disconnect, Message, Subscribe, Unsubscribe, Resolved, Oversize };
        Kind kind;
        quint64 generation; // which library client raised it
        int code;           // return code, message id for (un)subscribe, size for Oversize
        QByteArray topic;   // topic; numeric addresses, one a line, for Resolved
        QByteArray payload; // payload; failure text for Disconnect and Resolved
    };

    // Filled by the network threads, drained on the GUI thread. Shared, since
    // a client being wound down in the background may still post after the
    // owner is gone (owner is then null).
    struct Inbox
    {
        MQTTClient *owner = nullptr;
        QMutex mutex;
        QList<Event> events;
        bool wake_pending = false;
        qsizetype thin_at = INBOX_THIN_AT;
        // Messages thinned out per topic since the GUI thread last looked.
        QHash<QByteArray, qint64> thinned;
    };

    // The user data of one library client: events carry its generation so
    // late events of a replaced client cannot change the state.
    struct ClientTag
    {
        std::shared_ptr<Inbox> inbox;
        quint64 generation = 0;
    };

    static void _on_connect(mosquitto *mosq, void *userdata, int rc);
    static void _on_disconnect(mosquitto *mosq, void *userdata, int rc);
    static void _on_message(mosquitto *mosq, void *userdata, const struct mosquitto_message *message);
    static void _on_subscribe(mosquitto *mosq, void *userdata, int mid, int qos_count, const int *granted_qos);
    static void _on_unsubscribe(mosquitto *mosq, void *userdata, int mid);
    static void _post(const ClientTag *tag, Event::Kind kind, int code, QByteArray topic = {},
                      QByteArray payload = {});
    static void _post(const std::shared_ptr<Inbox> &inbox, Event event);
    // Called with the inbox locked when it has grown to thin_at events.
    static void _thin_out(Inbox &inbox);

    QString status_topic_for_client() const;
    void _drain_inbox();
    void _deliver_received_messages();
    void _handle_connect(int rc);
    void _handle_disconnect(int rc, const QByteArray &reason);
    void _handle_resolved(const QByteArray &address, const QByteArray &reason);
    void _handle_message(const QByteArray &topic, const QByteArray &payload);
    void _handle_oversize(const QByteArray &topic, int size);
    void _report_thinned();
    // Whether the device's drop line may be written now (once a minute each).
    bool _drop_log_due(const QString &mac);
    static QString _mac_of(const QString &topic);
    void _open_connection(const QByteArrayList &addresses);
    void _report_connect_exception(const QString &e);
    void _report_connect_failure(const QString &message);
    void _release_client();
    void _start_reconnect_timer();
    void _compose_client_id();
    bool _publish(const QString &topic, const QByteArray &payload, int qos, bool retain);

    QString m_host;
    int m_port = 1883;
    QString m_username;
    QString m_password;
    QString m_client_id;
    QString m_client_id_prefix = QStringLiteral("dashboard");
    QString m_station_id;
    // The broker refused the full id: the 23-byte form until configured again.
    bool m_compact_client_id = false;
    int m_keepalive = 60;

    mosquitto *m_client = nullptr;
    std::shared_ptr<ClientTag> m_tag;
    bool m_loop_running = false;
    // A connection was opened and neither accepted nor failed yet.
    bool m_connect_pending = false;
    quint64 m_generation = 0;
    std::shared_ptr<Inbox> m_inbox;
    QList<Event> m_backlog; // taken from the inbox, being handled
    qsizetype m_backlog_pos = 0;

    bool m_is_connected = false;
    QTimer m_reconnect_timer;
    int m_reconnect_interval = DEFAULT_RECONNECT_INTERVAL;
    int m_max_reconnect_attempts = MAX_RECONNECT_ATTEMPTS;
    int m_reconnect_attempts = 0;
    int m_slow_reconnect_interval = DEFAULT_SLOW_RECONNECT_INTERVAL;
    bool m_retrying_slowly = false;
    QSet<QString> m_subscribed_devices;
    QSet<QString> m_subscribed_filters;
    QHash<QString, qint64> m_drop_logged_at; // steady ms of each device's last drop line
    QHash<QString, qint64> m_refused_unlogged;
    QHash<QString, qint64> m_thinned_unlogged;
    quint64 m_dropped = 0;
    QTimer m_heartbeat_timer;
    int m_heartbeat_interval = DEFAULT_HEARTBEAT_INTERVAL;
};

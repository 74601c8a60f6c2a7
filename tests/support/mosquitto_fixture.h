#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>

struct mosquitto;
struct mosquitto_message;

namespace loopback {
// A TCP port on 127.0.0.1 that nothing listens on right now (0 on failure).
quint16 free_port();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(quint16 port, int timeout_ms = 200);
} // namespace loopback

// A real mosquitto broker on a free loopback port, for one test. The port is
// chosen at the first start and kept, so stop/kill and start again bring the
// broker back where clients expect it. With users given, the broker demands
// a password (file written by mosquitto_passwd); otherwise it is anonymous.
class MosquittoFixture final
{
public:
    struct User
    {
        QString username;
        QString password;
    };

    // extra_config: further lines for mosquitto.conf (e.g. "max_queued_messages 0").
    explicit MosquittoFixture(const QList<User> &users = {}, const QStringList &extra_config = {});
    ~MosquittoFixture();
    Q_DISABLE_COPY_MOVE(MosquittoFixture)

    // Starts the broker and waits until the port accepts connections.
    bool start(int timeout_ms = 5000);
    bool restart(int timeout_ms = 5000) { return start(timeout_ms); }
    // Orderly stop (SIGTERM) or hard kill (SIGKILL); both wait for the process to end.
    void stop();
    void kill();
    bool is_running() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QString config_path() const;
    // Why start() failed, with the broker's own output.
    QString last_error() const { return m_error; }
    QString output();

private:
    bool _write_files();
    bool _wait_until_accepting(int timeout_ms);

    QList<User> m_users;
    QStringList m_extra_config;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    bool m_files_written = false;
    QString m_error;
    QByteArray m_output;
};

// A bare libmosquitto peer on its own network thread, for tests and benchmarks:
// it watches what the dashboard publishes and feeds it device messages.
class RawMqttClient final
{
public:
    struct Message
    {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };

    explicit RawMqttClient(const QString &client_id = QString());
    ~RawMqttClient();
    Q_DISABLE_COPY_MOVE(RawMqttClient)

    // Connects and waits for the broker's answer; true when accepted.
    bool connect_to(const QString &host, quint16 port, const QString &username = QString(),
                    const QString &password = QString(), int timeout_ms = 5000);
    // Subscribes and waits for the acknowledgement.
    bool subscribe(const QString &pattern, int qos = 1, int timeout_ms = 5000);
    bool publish(const QString &topic, const QByteArray &payload, int qos = 1, bool retain = false);
    void disconnect();

    // Keep only the count (benchmarks), not the messages.
    void set_keep_messages(bool keep) { m_keep.store(keep); }
    // TCP_NODELAY on the connection (before connect_to): a small publish
    // leaves at once instead of waiting for the last one's acknowledgement.
    void set_tcp_nodelay(bool on);
    // Steady-clock nanoseconds at which the last message arrived (0: none yet).
    qint64 last_arrival_ns() const { return m_last_arrival_ns.load(); }
    QList<Message> messages() const;
    void clear_messages();
    quint64 message_count() const { return m_count.load(); }
    bool is_connected() const { return m_connected.load(); }
    int last_connack() const { return m_connack.load(); }
    // Keeps the Qt event loop running while it waits.
    bool wait_for(const std::function<bool(const QList<Message> &)> &done, int timeout_ms) const;

private:
    static void _on_connect(mosquitto *, void *self, int rc);
    static void _on_disconnect(mosquitto *, void *self, int rc);
    static void _on_subscribe(mosquitto *, void *self, int mid, int, const int *);
    static void _on_message(mosquitto *, void *self, const mosquitto_message *message);

    mosquitto *m_mosq = nullptr;
    bool m_loop = false;
    std::atomic<bool> m_connected{false};
    std::atomic<int> m_connack{-1};
    std::atomic<int> m_last_suback{-1};
    std::atomic<bool> m_keep{true};
    std::atomic<quint64> m_count{0};
    std::atomic<qint64> m_last_arrival_ns{0};
    mutable std::mutex m_mutex;
    QList<Message> m_messages;
};

// Keeps the Qt event loop running until done() or the time-out; the result of done().
bool wait_until(const std::function<bool()> &done, int timeout_ms);

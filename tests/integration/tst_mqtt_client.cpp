// The broker client against a real mosquitto on loopback.
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "support/blackhole_listener.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// mosquitto answers every failed login with return code 5, so the other
// refusals come from this peer: it reads a CONNECT, answers CONNACK with its
// code and closes, as a refusing broker does.
class RefusingPeer final
{
public:
    // Listens on a loopback port picked by the system, because the address starts out zeroed and
    // port 0 asks for a free one. If a step fails, port() stays 0 and no thread is started, so
    // users check the port before they connect.
    explicit RefusingPeer(int code)
        : m_code(code)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The steps run in this order and the first failure ends the chain. getsockname comes last
        // and overwrites the address with the port that was really given.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_fd, 16) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        // Written before the thread starts and never again, so port() can read it without a lock.
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { _serve(); });
    }
    // Waits for the thread before closing the listening socket, since the loop still polls it. An
    // idle loop sees the flag within 50 ms; one that is waiting for a CONNECT may take up to 2 s
    // more.
    ~RefusingPeer()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The thread holds a pointer to this object and the destructor closes the descriptor, so
    // neither a copy nor a moved object could work.
    Q_DISABLE_COPY_MOVE(RefusingPeer)

    quint16 port() const { return m_port; }
    // Counts the CONNECT packets that were read, not bare TCP connections.
    int connections() const { return m_connections.load(); }
    // The client id of each CONNECT, in order.
    QStringList client_ids() const
    {
        // Hands out a copy made under the lock, because the serving thread may append while the
        // test reads.
        std::lock_guard lock(m_ids_mutex);
        return m_client_ids;
    }

private:
    // CONNECT: fixed header, remaining length, protocol name, level, flags,
    // keep-alive, then the client id as the payload's first string.
    static QString client_id_of(const unsigned char *packet, ssize_t size)
    {
        // The remaining length takes one to four bytes, and the top bit says that another one
        // follows. With a single length byte the loop does nothing and the client id part of the
        // header starts at index 2.
        ssize_t at = 1;
        while (at < size && (packet[at] & 0x80))
            ++at;
        ++at;
        if (at + 2 > size)
            return {};
        // Skips the protocol name with its two length bytes, then level, flags and keep-alive,
        // four bytes together. For the name MQTT starting at index 2 that is 2 + 2 + 4 + 4 = 12,
        // where the client id's length stands.
        at += 2 + ((packet[at] << 8) | packet[at + 1]) + 4;
        if (at + 2 > size)
            return {};
        const ssize_t length = (packet[at] << 8) | packet[at + 1];
        // A packet cut short gives an empty id instead of a read past the data. It is still added
        // to the list, so the list keeps one entry for each CONNECT.
        if (at + 2 + length > size)
            return {};
        return QString::fromUtf8(reinterpret_cast<const char *>(packet + at + 2), length);
    }

    // Runs on the peer's own thread and serves one connection at a time: read, note the id, count,
    // answer, close. Clients arriving meanwhile wait in the listen queue.
    void _serve()
    {
        while (!m_stop.load()) {
            pollfd waiting{m_fd, POLLIN, 0};
            // A time-out and an error are treated alike: back to the top, where the stop flag is
            // looked at again.
            if (::poll(&waiting, 1, 50) != 1)
                continue;
            const int peer = ::accept(m_fd, nullptr, nullptr);
            if (peer < 0)
                continue;
            unsigned char buffer[512];
            pollfd reading{peer, POLLIN, 0};
            ssize_t got = 0;
            // The read happens only after poll reports data, so a silent client holds the loop for
            // 2 s at most. The value 0x10 is the first byte of an MQTT CONNECT; anything else is
            // closed without an answer.
            if (::poll(&reading, 1, 2000) == 1 && (got = ::read(peer, buffer, sizeof(buffer))) > 0 && buffer[0] == 0x10) {
                {
                    std::lock_guard lock(m_ids_mutex);
                    m_client_ids << client_id_of(buffer, got);
                }
                // Raised before the answer goes out, so by the time a client reports the refusal
                // its connection has already been counted.
                m_connections.fetch_add(1);
                // A CONNACK is four bytes: packet type 0x20, remaining length 2, no session
                // present, then the return code that the client turns into its message.
                const unsigned char connack[] = {0x20, 0x02, 0x00, static_cast<unsigned char>(m_code)};
                [[maybe_unused]] const auto written = ::write(peer, connack, sizeof(connack));
            }
            ::shutdown(peer, SHUT_RDWR);
            ::close(peer);
        }
    }

    int m_code;
    // Stays at -1 when no socket could be made, which tells the destructor that there is nothing
    // to close.
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    // Mutable so that the const getter can lock it.
    mutable std::mutex m_ids_mutex;
    QStringList m_client_ids;
    std::thread m_thread;
};


// Settings for a peer that does not look at the login. A name and a password are both given, so
// that the client sends them as it would to a real broker.
Json peer_config(quint16 port)
{
    Json config = Json::object();
    config["host"] = "127.0.0.1";
    config["port"] = port;
    config["username"] = "dashboard";
    config["password"] = "not-the-password";
    config["client_id_prefix"] = "test";
    return config;
}

// Has to be the first argument: main() compares argv[1] with it, and the child reads host and port
// from the two places after it.
const QString CHILD_FLAG = QStringLiteral("--last-will-child");

// With the defaults the name and password stay empty, which is an anonymous login. The host and
// port come from the fixture, so the broker must have been started once before this is called.
Json broker_config(const MosquittoFixture &broker, const QString &username = QString(),
                   const QString &password = QString())
{
    Json config = Json::object();
    config["host"] = jsonutil::ss(broker.host());
    config["port"] = broker.port();
    config["username"] = jsonutil::ss(username);
    config["password"] = jsonutil::ss(password);
    config["client_id_prefix"] = "test";
    return config;
}

// Random at each call, so a second call gives a password that is certain to be wrong for an
// account made with the first.
QString random_secret()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// {"m0": 0, "m1": 0, ...}: an object of many members.
QByteArray many_members(int count)
{
    // A count of 2 gives {"m0":0,"m1":0}, and 0 gives {}. The sizes decide which limit a test
    // meets: 5000 members make 48,891 bytes, below 64 KiB, and 100000 make 1,088,891 bytes, well
    // above it.
    QByteArray out("{");
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += ',';
        out += "\"m" + QByteArray::number(i) + "\":0";
    }
    return out + '}';
}

// Reads the first argument of each recorded signal as text, in the order of emission. Used on
// connection_error, whose first argument is the message.
QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

// Looks through all the messages so far, not only the last one, so an online that was followed by
// an offline still counts as seen.
bool has_status(const QList<RawMqttClient::Message> &messages, const QString &client_id, const QByteArray &status)
{
    const QString topic = QStringLiteral("clients/") + client_id + QStringLiteral("/status");
    for (const auto &m : messages)
        if (m.topic == topic && m.payload == status)
            return true;
    return false;
}

// What a subscriber arriving now is handed as the retained status of client_id.
QByteArray retained_status(const MosquittoFixture &broker, const QString &client_id)
{
    // A new connection on purpose: a broker marks a message as retained only for a subscription
    // made after it was published, so an observer that was there earlier would not see the flag.
    RawMqttClient late;
    if (!late.connect_to(broker.host(), broker.port())
        || !late.subscribe(QStringLiteral("clients/") + client_id + QStringLiteral("/status")))
        return "no connection";
    // The outcome is not checked, because running into the 1 s limit is an answer too: nothing is
    // retained and the result is empty.
    late.wait_for([](const auto &m) { return !m.isEmpty(); }, 1000);
    const auto messages = late.messages();
    // Empty means no status, and "not retained" means one that arrived live. The texts show up in
    // a failed comparison and tell the cases apart.
    return messages.isEmpty() ? QByteArray() : messages.last().retained ? messages.last().payload : "not retained";
}

// Child process of the last-will test: connects, reports its identifier and
// waits to be killed.
int run_last_will_child(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    if (argc < 4)
        return 2;
    Json config = Json::object();
    config["host"] = argv[2];
    config["port"] = QByteArray(argv[3]).toInt();
    config["username"] = "";
    config["client_id_prefix"] = "child";
    MQTTClient client;
    client.configure(config);
    // Connected before connect_to_broker is called, so the report cannot be missed.
    QObject::connect(&client, &MQTTClient::connected, &app, [&client] {
        // The parent looks for this exact beginning and takes the rest of the line as the client
        // id.
        std::printf("CONNECTED %s\n", client.client_id().toUtf8().constData());
        // Standard output into a pipe is buffered in blocks; without the flush the line would stay
        // in the process and be lost when it is killed.
        std::fflush(stdout);
    });
    client.connect_to_broker();
    return app.exec();
}

} // namespace

// Each slot sets up its own environment and its own broker or peer, so the slots share no state
// and any one can be run alone. Intervals are passed to the client: short ones to see retries
// quickly, 60 s to keep retries out of the picture.
class TestMqttClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        jsonutil::register_metatype();
    }

    void configure_fallbacks()
    {
        MQTTClient client;
        // An empty object has none of the keys, so everything checked next is the client's own
        // fallback.
        client.configure(Json::object());
        QCOMPARE(client.port(), 1883);
        QCOMPARE(client.username(), QStringLiteral("PC_DASHBOARD"));
        QCOMPARE(client.keepalive(), 60);
        QVERIFY(!client.host().isEmpty());
        // Without a station id the client makes one of its own, so no two share an identifier.
        QVERIFY2(QRegularExpression(QStringLiteral("^dashboard_[0-9a-f]{12}")).match(client.client_id()).hasMatch(),
                 qPrintable(client.client_id()));
        MQTTClient other;
        other.configure(Json::object());
        QVERIFY(other.client_id() != client.client_id());

        Json config = Json::object();
        config["host"] = "broker.local";
        // Given as text, although the checks expect the number 1884: a port from a configuration
        // may arrive in either form.
        config["port"] = "1884";
        config["client_id_prefix"] = "dashboard_1764808205";
        config["keepalive"] = 30;
        // Set before configure(), which is when the new identifier is put together from prefix,
        // station id and host name.
        client.set_station_id(QStringLiteral("0123456789ab"));
        client.configure(config);
        QCOMPARE(client.host(), QStringLiteral("broker.local"));
        QCOMPARE(client.port(), 1884);
        QCOMPARE(client.keepalive(), 30);
        QCOMPARE(client.client_id(), MQTTClient::compose_client_id(QStringLiteral("dashboard_1764808205"),
                                                                   QStringLiteral("0123456789ab"),
                                                                   QSysInfo::machineHostName()));
        // Only the beginning is spelled out, since the rest depends on the name of the machine
        // running the test.
        QVERIFY(client.client_id().startsWith(QStringLiteral("dashboard_1764808205_0123456789ab")));
    }

    // Each row gives the three parts, the limit in bytes and the identifier expected. The station
    // id is 12 characters and is kept whole in every row; prefix and host give way to it.
    void client_id_form_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("max_bytes");
        QTest::addColumn<QString>("expected");
        const QString station = QStringLiteral("0123456789ab");
        // 9 bytes of prefix, 1 + 12 for the station and 1 + 6 for the host make 29, so nothing has
        // to be cut at 64.
        QTest::newRow("prefix, station, host") << QStringLiteral("dashboard") << station << QStringLiteral("ward-3")
                                               << 64 << QStringLiteral("dashboard_0123456789ab_ward-3");
        QTest::newRow("host up to its first dot") << QStringLiteral("dashboard") << station
                                                  << QStringLiteral("nurse_1.ward.local") << 64
                                                  << QStringLiteral("dashboard_0123456789ab_nurse_1");
        // The slash, plus and hash vanish from the prefix, and the host keeps only its digit: the
        // Chinese characters and the space are dropped, not replaced.
        QTest::newRow("only safe characters") << QStringLiteral("dash/board+#") << station
                                              << QStringLiteral("护士站 2") << 64
                                              << QStringLiteral("dashboard_0123456789ab_2");
        // With no character of the host left, the underscore before it goes as well.
        QTest::newRow("host with nothing safe") << QStringLiteral("dashboard") << station << QStringLiteral("护士站")
                                                << 64 << QStringLiteral("dashboard_0123456789ab");
        QTest::newRow("empty prefix") << QString() << station << QStringLiteral("ward-3") << 64
                                      << QStringLiteral("dashboard_0123456789ab_ward-3");
        // Prefix, station and the two underscores use 9 + 1 + 12 + 1 = 23 bytes, which leaves 64 -
        // 23 = 41 for the host.
        QTest::newRow("long host cut at 64") << QStringLiteral("dashboard") << station << QString(100, QLatin1Char('h'))
                                             << 64 << QString(QStringLiteral("dashboard_0123456789ab_") + QString(41, QLatin1Char('h')));
        // The prefix is cut from 40 to 24 although the limit is not reached: 24 + 13 + 7 = 44
        // bytes. This keeps a long prefix from squeezing out the host name.
        QTest::newRow("long prefix leaves the host room")
            << QString(40, QLatin1Char('p')) << station << QStringLiteral("ward-3") << 64
            << QString(QString(24, QLatin1Char('p')) + QStringLiteral("_0123456789ab_ward-3"));
        // Prefix and station take 9 + 1 + 12 = 22 bytes. The one byte left cannot hold an
        // underscore and a character, so the host is left out.
        QTest::newRow("23 bytes") << QStringLiteral("dashboard") << station << QStringLiteral("ward-3") << 23
                                  << QStringLiteral("dashboard_0123456789ab");
        // The station part needs 13 bytes, which leaves 10 for the prefix: "dashboard_". Its
        // trailing underscore must not double the separator, so the result has 22 bytes and not
        // 23.
        QTest::newRow("23 bytes, long prefix") << QStringLiteral("dashboard_1764808205") << station
                                               << QStringLiteral("ward-3") << 23
                                               << QStringLiteral("dashboard_0123456789ab");
    }

    void client_id_form()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, station);
        QFETCH(QString, host);
        QFETCH(int, max_bytes);
        QFETCH(QString, expected);
        const QString id = MQTTClient::compose_client_id(prefix, station, host, max_bytes);
        QCOMPARE(id, expected);
        // Measured in UTF-8 bytes, as the limit is meant, not in QString characters.
        QVERIFY(id.toUtf8().size() <= max_bytes);
    }

    // The station id comes from the settings: one store gives the same
    // identifier after a restart, another store another one.
    void client_id_kept_across_restarts()
    {
        TempEnv env;
        // Opens the settings afresh and drops them at the end of each call, as a restart would.
        // The same id twice therefore proves that the station id was written to disk and not just
        // held in memory.
        const auto id_of = [](const QString &config_dir) {
            Settings settings(config_dir);
            MQTTClient client;
            client.set_station_id(settings.station_id());
            client.configure(Json{{"client_id_prefix", "dashboard"}});
            return client.client_id();
        };
        const QString first = id_of(env.path(QStringLiteral("station-1")));
        QCOMPARE(id_of(env.path(QStringLiteral("station-1"))), first);
        // Another directory stands for another machine: the prefix and the host name are the same
        // here, so only the station id can make the difference.
        QVERIFY(id_of(env.path(QStringLiteral("station-2"))) != first);
        QVERIFY(first.toUtf8().size() <= MQTTClient::MAX_CLIENT_ID_BYTES);
    }

    // A broker that keeps to MQTT 3.1.1's 23 bytes refuses the full id
    // (return code 2): the next attempt offers the short form, still the station's.
    void refused_client_id_gives_the_short_form()
    {
        TempEnv env;
        RefusingPeer peer(2);
        QVERIFY(peer.port() != 0);
        // Quick retries of 100 ms, so that the three attempts needed fit well into the 5 s wait.
        MQTTClient client(100, 30000);
        client.set_station_id(QStringLiteral("0123456789ab"));
        Json config = peer_config(peer.port());
        // 17 bytes of prefix and 13 for the station make 30, above the 23 even before a host name
        // is added.
        config["client_id_prefix"] = "dashboard_station"; // long enough to pass 23 bytes with the station id
        client.configure(config);
        // Kept now, because client_id() changes once the broker has refused it.
        const QString full = client.client_id();
        QVERIFY(full.toUtf8().size() > MQTTClient::COMPACT_CLIENT_ID_BYTES);
        client.connect_to_broker();
        // Three attempts and not two: the third shows that the client stays with the short form
        // and does not go back to the full one.
        QVERIFY(wait_until([&] { return peer.client_ids().size() >= 3; }, 5000));
        const QStringList offered = peer.client_ids();
        QCOMPARE(offered.at(0), full);
        QCOMPARE(offered.at(1), QStringLiteral("dashboard_0123456789ab"));
        QCOMPARE(offered.at(2), offered.at(1));
        QCOMPARE(client.client_id(), offered.at(1));
        client.disconnect_from_broker();
    }

    // Two stations configured in the same second on one broker keep one
    // session each. With identifiers that differed only by the second, each
    // connect took over the other's session and both came back every 5 s.
    void two_stations_keep_their_sessions()
    {
        // Both clients use the same prefix on the same machine and are configured right after each
        // other, so only the station ids from their two settings stores keep them apart.
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        Settings first_station(env.path(QStringLiteral("station-1")));
        Settings second_station(env.path(QStringLiteral("station-2")));
        MQTTClient first;
        MQTTClient second;
        first.set_station_id(first_station.station_id());
        second.set_station_id(second_station.station_id());
        first.configure(broker_config(broker));
        second.configure(broker_config(broker));
        QVERIFY(first.client_id() != second.client_id());
        // The spies are in place before either client connects, so the counts below cover the
        // whole life of both sessions.
        QSignalSpy first_connects(&first, &MQTTClient::connected);
        QSignalSpy second_connects(&second, &MQTTClient::connected);
        QSignalSpy first_drops(&first, &MQTTClient::disconnected);
        QSignalSpy second_drops(&second, &MQTTClient::disconnected);
        first.connect_to_broker();
        second.connect_to_broker();
        QVERIFY(wait_until([&] { return first.is_connected() && second.is_connected(); }, 5000));

        // Four reconnect periods: a take-over would have shown by now.
        QTest::qWait(4 * MQTTClient::DEFAULT_RECONNECT_INTERVAL);
        // Exactly one connect and no drop each. A broker closes the older session when a second
        // client comes with the same id, so a clash would show as rising counts on both sides.
        QCOMPARE(first_connects.size(), 1);
        QCOMPARE(second_connects.size(), 1);
        QCOMPARE(first_drops.size(), 0);
        QCOMPARE(second_drops.size(), 0);
        QVERIFY(first.is_connected() && second.is_connected());
    }

    void credentials_data()
    {
        QTest::addColumn<bool>("right_password");
        QTest::addColumn<QString>("host"); // empty: the broker's numeric address
        QTest::addColumn<bool>("expect_connected");
        QTest::newRow("right password") << true << QString() << true;
        // The refused case: the account exists and the name is right, only the password differs.
        QTest::newRow("wrong password") << false << QString() << false;
        // The name is looked up away from the GUI thread, then connected.
        QTest::newRow("host name") << true << QStringLiteral("localhost") << true;
    }

    // What mosquitto itself answers: accepted, or refused with return code 5.
    void credentials()
    {
        QFETCH(bool, right_password);
        QFETCH(QString, host);
        QFETCH(bool, expect_connected);
        TempEnv env;
        const QString secret = random_secret();
        MosquittoFixture broker({{QStringLiteral("dashboard"), secret}});
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));

        // A retry after 60 s lies far beyond every wait here, so exactly one attempt is judged.
        MQTTClient client(60000, 30000);
        Json config = broker_config(broker, QStringLiteral("dashboard"), right_password ? secret : random_secret());
        if (!host.isEmpty())
            config["host"] = jsonutil::ss(host);
        client.configure(config);
        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        client.connect_to_broker();
        // Ends on either outcome, so an unexpected refusal is reported at once by the next check
        // and not after 5 s.
        QVERIFY(wait_until([&] { return !connected.isEmpty() || !errors.isEmpty(); }, 5000));
        QCOMPARE(client.is_connected(), expect_connected);
        if (!expect_connected) {
            // The whole list is compared, so a refusal that was reported twice would fail.
            QCOMPARE(texts(errors), QStringList{QStringLiteral("未授权")});
            // Even a wrong password is not final: the client has its next attempt scheduled.
            QVERIFY(client.is_reconnect_timer_active());
        }
    }

    // A user name without a password is no login at all: the broker takes
    // the client as anonymous, where that user name alone would be refused.
    void credentials_only_as_a_pair()
    {
        TempEnv env;
        // The broker knows the account and also admits anonymous clients. Only then does it matter
        // whether the client sends the lone name, which would be refused, or leaves the login out.
        MosquittoFixture broker({{QStringLiteral("dashboard"), random_secret()}}, {QStringLiteral("allow_anonymous true")});
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        MQTTClient client(60000, 30000);
        client.configure(broker_config(broker, QStringLiteral("dashboard"), QString()));
        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !connected.isEmpty() || !errors.isEmpty(); }, 5000));
        // Compared as a list, so that a failure prints the message the client gave.
        QCOMPARE(texts(errors), QStringList());
        QVERIFY(client.is_connected());
    }

    // Codes 1 to 5 are the refusals MQTT 3.1.1 defines. The row with 6 checks the fallback, which
    // puts the number itself into the message.
    void refusal_codes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("1") << 1 << QStringLiteral("协议版本不正确");
        QTest::newRow("2") << 2 << QStringLiteral("客户端ID无效");
        QTest::newRow("3") << 3 << QStringLiteral("服务器不可用");
        QTest::newRow("4") << 4 << QStringLiteral("用户名或密码错误");
        QTest::newRow("5") << 5 << QStringLiteral("未授权");
        QTest::newRow("other") << 6 << QStringLiteral("连接失败，错误码: 6");
    }

    void refusal_codes()
    {
        QFETCH(int, code);
        QFETCH(QString, message);
        TempEnv env;
        RefusingPeer peer(code);
        // Port 0 means the peer could not listen; without this check the test would fail later
        // with a misleading connection error.
        QVERIFY(peer.port() != 0);
        MQTTClient client(60000, 30000);
        client.configure(peer_config(peer.port()));
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        QSignalSpy connected(&client, &MQTTClient::connected);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !errors.isEmpty(); }, 5000));
        QCOMPARE(texts(errors).first(), message);
        QVERIFY(!client.is_connected());
        QVERIFY(client.is_reconnect_timer_active());
        // A CONNACK did arrive, but one with a refusal code must not be taken for a connection.
        QVERIFY(connected.isEmpty());
    }

    // Every tick is a new connection; after the tenth quick attempt the
    // client says so and goes on at the slow interval, never giving up.
    void refused_login_retries_quickly_then_slowly()
    {
        TempEnv env;
        RefusingPeer peer(4);
        // 100 ms for the quick attempts and 1000 ms for the slow ones: far enough apart to tell
        // the two phases from the elapsed time alone.
        const int interval = 100;
        const int slow = 1000;
        MQTTClient client(interval, 30000, slow);
        client.configure(peer_config(peer.port()));
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        client.connect_to_broker();

        const QString gave_up = QStringLiteral("达到最大重连次数，连接失败");
        // The interval appears in the text in seconds, so it follows from the 1000 ms set above.
        const QString notice = QStringLiteral("每1秒重试连接");
        QCOMPARE(client.slow_retry_notice(), notice);
        QVERIFY(wait_until([&] { return texts(errors).contains(notice); }, 10000));
        // Started once the notice has been seen, which is slightly after the client sent it. The
        // lower bound further down allows 100 ms for that.
        QElapsedTimer since_notice;
        since_notice.start();
        const QStringList seen = texts(errors);
        // The first attempt is not a retry: with a limit of ten there are 1 + 10 = 11 refusals,
        // and as many connections at the peer.
        QCOMPARE(seen.count(QStringLiteral("用户名或密码错误")), 1 + MQTTClient::MAX_RECONNECT_ATTEMPTS);
        // Order matters: first the message that the quick attempts are used up, then the one
        // naming the slow interval, with nothing after them.
        QCOMPARE(seen.mid(seen.size() - 2), (QStringList{gave_up, notice}));
        // 11 refusals and the two closing messages make 13, so no other message has slipped in.
        QCOMPARE(seen.size(), 3 + MQTTClient::MAX_RECONNECT_ATTEMPTS);
        QCOMPARE(peer.connections(), 1 + MQTTClient::MAX_RECONNECT_ATTEMPTS);
        // The count stands at its limit and is not reset by the change to slow attempts.
        QCOMPARE(client.reconnect_attempts(), MQTTClient::MAX_RECONNECT_ATTEMPTS);
        QVERIFY(client.is_reconnect_timer_active());
        QVERIFY(client.is_retrying_slowly());

        // Two more attempts, each a slow interval apart, and the client goes on.
        QVERIFY(wait_until([&] { return peer.connections() == 3 + MQTTClient::MAX_RECONNECT_ATTEMPTS; }, 5 * slow));
        QVERIFY2(since_notice.elapsed() >= 2 * slow - 100, qPrintable(QString::number(since_notice.elapsed())));
        // Said once at the change; the slow attempts that failed since then do not repeat it.
        QCOMPARE(texts(errors).count(gave_up), 1);
        QVERIFY(client.is_reconnect_timer_active());
        // An explicit disconnect is what ends the retries, and it also leaves the slow phase.
        client.disconnect_from_broker();
        QVERIFY(!client.is_reconnect_timer_active());
        QVERIFY(!client.is_retrying_slowly());
    }

    // The same policy on its real clock: the second attempt follows about 5 s later.
    void refused_login_real_interval()
    {
        TempEnv env;
        RefusingPeer peer(4);
        MQTTClient client;
        // Built without arguments, so this pins the default; the measured gap below then shows
        // that the timer really uses it.
        QCOMPARE(client.reconnect_interval(), 5000);
        client.configure(peer_config(peer.port()));
        QElapsedTimer clock;
        QList<qint64> refusals;
        // The time is taken inside the handler, so the polling of wait_until does not blur it.
        // Other messages are left out of the list.
        connect(&client, &MQTTClient::connection_error, this, [&](const QString &message) {
            if (message == QStringLiteral("用户名或密码错误"))
                refusals << clock.elapsed();
        });
        clock.start();
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return refusals.size() >= 2; }, 8000));
        const qint64 gap = refusals.at(1) - refusals.at(0);
        // 5000 ms between attempts, with 100 ms of tolerance downwards for the timer and one
        // second upwards for the connection and a busy machine.
        QVERIFY2(gap >= 4900 && gap <= 6000, qPrintable(QString::number(gap)));
        QCOMPARE(client.reconnect_attempts(), 1);
        QCOMPARE(peer.connections(), 2);
        client.disconnect_from_broker();
    }

    // A broker that refuses the very first connection is tried again like one that went away.
    void unreachable_broker_at_start_is_retried()
    {
        TempEnv env;
        MQTTClient client(100, 30000);
        Json config = Json::object();
        config["host"] = "127.0.0.1";
        // A port on which nothing listens, so the system refuses the connection immediately.
        config["port"] = loopback::free_port();
        client.configure(config);
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        client.connect_to_broker();
        // No event loop has run since the call: the refusal is reported before connect_to_broker
        // returns.
        QCOMPARE(errors.size(), 1);
        // The expected text is built from the platform's own errno number and wording, so it does
        // not depend on one system's values.
        QCOMPARE(texts(errors).first(), QStringLiteral("MQTT连接异常: [Errno %1] %2")
                                            .arg(ECONNREFUSED)
                                            .arg(QString::fromLocal8Bit(std::strerror(ECONNREFUSED))));
        QVERIFY(client.is_reconnect_timer_active());
        QVERIFY(wait_until([&] { return client.reconnect_attempts() >= 2; }, 3000));
        // One message for the first failure and one for each of the two retries.
        QVERIFY(errors.size() >= 3);
    }

    // The three rows differ in how the attempt ends: not at all, by a closed listener, or by the
    // library's keep-alive limit. An error of 0 belongs to the row in which no failure is
    // expected.
    void unreachable_host_does_not_block_data()
    {
        QTest::addColumn<QString>("then"); // what ends the attempt
        QTest::addColumn<int>("error");   // errno of the reported failure
        QTest::newRow("stays pending") << QStringLiteral("nothing") << 0;
        QTest::newRow("refused while pending") << QStringLiteral("refusal") << ECONNREFUSED;
        QTest::newRow("keep-alive runs out") << QStringLiteral("keep-alive") << ETIMEDOUT;
    }

    // A host that never answers: the screen keeps running while the attempt
    // is pending, and a refusal arriving later is reported once, without a
    // retry of the library's own.
    void unreachable_host_does_not_block()
    {
        QFETCH(QString, then);
        QFETCH(int, error);
        TempEnv env;
        BlackholeListener blackhole;
        QVERIFY(blackhole.port() != 0);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        // 500 ms have room for about 25 ticks of 20 ms. Asking for at least 10 shows that the
        // event loop kept running, with slack for a loaded machine.
        ticker.start(20);

        // Declared outside the block that holds the client, because it also has to time the
        // client's destruction at the end of that block.
        QElapsedTimer clock;
        {
            // Our own retry is 10 s away, past every wait below, so any connection seen is the library's.
            MQTTClient client(MQTTClient::MAX_RECONNECT_INTERVAL, 30000);
            Json config = peer_config(blackhole.port());
            if (then == QLatin1String("keep-alive"))
                config["keepalive"] = 5; // the shortest the library takes
            client.configure(config);
            QSignalSpy errors(&client, &MQTTClient::connection_error);
            QSignalSpy disconnected(&client, &MQTTClient::disconnected);
            clock.start();
            client.connect_to_broker();
            // The call only starts the attempt. Had it waited for the silent host, the screen
            // would have frozen for that long.
            QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
            QTest::qWait(500);
            QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
            // An attempt that is still pending is neither a failure nor a connection, so nothing
            // has been reported yet.
            QVERIFY(errors.isEmpty());
            QVERIFY(!client.is_connected());

            if (then != QLatin1String("nothing")) {
                // Only this row interferes from outside. In the keep-alive row nothing is touched,
                // and the 5 s set above run out within the 9 s wait.
                if (then == QLatin1String("refusal"))
                    blackhole.close_listener();
                QVERIFY(wait_until([&] { return !errors.isEmpty(); }, 9000));
                QCOMPARE(texts(errors).first(), QStringLiteral("MQTT连接异常: [Errno %1] %2").arg(error).arg(QString::fromLocal8Bit(std::strerror(error))));
                QVERIFY(client.is_reconnect_timer_active());
                // The host answers again from here on, so a further attempt by the library would
                // be accepted and counted.
                QVERIFY(blackhole.reopen());
                QTest::qWait(1500); // longer than the library's own retry delay
                QCOMPARE(blackhole.accepted(), 0);
                // Still one message after the extra wait, so the failure was not reported a second
                // time.
                QCOMPARE(errors.size(), 1);
                // There never was a connection, so there is none to report as lost.
                QVERIFY(disconnected.isEmpty());
            }
            clock.restart();
            client.disconnect_from_broker();
            QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
            // Restarted as the last statement of the block: what is measured after it is the
            // client's destructor alone, which must not wait for a pending attempt either.
            clock.restart();
        }
        QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
    }

    void orderly_disconnect_announces_offline()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        RawMqttClient observer;
        QVERIFY(observer.connect_to(broker.host(), broker.port()));
        // Subscribed before the client connects, with a wildcard since the client's id is not
        // known here yet. Both status changes are then seen live.
        QVERIFY(observer.subscribe(QStringLiteral("clients/+/status")));

        MQTTClient client(100, 30000);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy disconnected(&client, &MQTTClient::disconnected);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !connected.isEmpty(); }, 5000));
        QVERIFY(client.is_heartbeat_timer_active());
        // The message has to come back from the broker, so this shows that it was really published
        // and not just queued.
        QVERIFY(observer.wait_for([&](const auto &m) { return has_status(m, client.client_id(), "online"); }, 5000));

        client.disconnect_from_broker();
        // False at once, although the disconnected signal may still need the event loop; it is
        // awaited two lines further down.
        QVERIFY(!client.is_connected());
        QVERIFY(observer.wait_for([&](const auto &m) { return has_status(m, client.client_id(), "offline"); }, 5000));
        QVERIFY(wait_until([&] { return !disconnected.isEmpty(); }, 5000));
        // A dashboard that looks later must find offline too, so the retained online has to have
        // been replaced.
        QCOMPARE(retained_status(broker, client.client_id()), QByteArray("offline"));
        // Three retry periods of 100 ms: a reconnect started by mistake, or a second disconnected
        // signal, would have shown by then.
        QTest::qWait(300);
        QCOMPARE(disconnected.size(), 1);
        QVERIFY(!client.is_reconnect_timer_active());
        QVERIFY(!client.is_heartbeat_timer_active());
        QCOMPARE(connected.size(), 1);
    }

    void needs_a_connection()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        MQTTClient client(60000, 30000);
        client.configure(broker_config(broker));

        // Refused, and the set stays empty: a device is not noted for later when there has been no
        // connection.
        QVERIFY(!client.subscribe_device(QStringLiteral("aa:bb:cc:dd:ee:01")));
        QVERIFY(client.subscribed_devices().isEmpty());
        QVERIFY(!client.publish_message(QStringLiteral("clients/x/test"), QStringLiteral("hello")));

        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy disconnected(&client, &MQTTClient::disconnected);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !connected.isEmpty(); }, 5000));
        // The address is given in capitals and kept in lower case, so the two spellings cannot end
        // up as two devices.
        QVERIFY(client.subscribe_device(QStringLiteral("AA:BB:CC:DD:EE:01")));
        QCOMPARE(client.subscribed_devices(), QSet<QString>{QStringLiteral("aa:bb:cc:dd:ee:01")});

        // The broker vanishes without a goodbye, so the client has to notice the broken connection
        // by itself.
        broker.kill();
        QVERIFY(wait_until([&] { return !disconnected.isEmpty(); }, 5000));
        QVERIFY(!client.is_connected());
        QVERIFY(client.is_reconnect_timer_active());
        // A device deleted meanwhile stays in the set and comes back at the next connect.
        QVERIFY(!client.unsubscribe_device(QStringLiteral("aa:bb:cc:dd:ee:01")));
        // A new device is turned away while the connection is down, just as before the first
        // connect. The set therefore still holds the one from the earlier session.
        QVERIFY(!client.subscribe_device(QStringLiteral("aa:bb:cc:dd:ee:02")));
        QCOMPARE(client.subscribed_devices(), QSet<QString>{QStringLiteral("aa:bb:cc:dd:ee:01")});
        QCOMPARE(client.get_connection_status()["subscribed_devices"], 1);
        QCOMPARE(client.get_connection_status()["connected"], false);
    }

    // The topic decides the kind: index topics carry readings and status topics carry the device's
    // state, with the address as the last part. Rows marked none still appear as a raw message;
    // rows marked dropped raise no signal.
    void message_intake_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("kind"); // data, status or none
        QTest::addColumn<QString>("mac");
        QTest::newRow("data") << QStringLiteral("nuvea/index/10000/aa:bb:cc:dd:ee:01")
                              << QByteArray(R"({"temp": 36.5, "rr": 32})") << QStringLiteral("data")
                              << QStringLiteral("aa:bb:cc:dd:ee:01");
        QTest::newRow("status") << QStringLiteral("nuvea/status/10000/aa:bb:cc:dd:ee:01")
                                << QByteArray(R"({"type": "device_status", "rssi": -60})") << QStringLiteral("status")
                                << QStringLiteral("aa:bb:cc:dd:ee:01");
        // The signal must carry the address in lower case even though the topic does not.
        QTest::newRow("upper-case mac") << QStringLiteral("nuvea/index/10000/AA:BB:CC:DD:EE:0F")
                                        << QByteArray(R"({"temp": 37.1})") << QStringLiteral("data")
                                        << QStringLiteral("aa:bb:cc:dd:ee:0f");
        QTest::newRow("not json") << QStringLiteral("nuvea/index/10000/aa:bb:cc:dd:ee:01") << QByteArray("temp=36.5")
                                  << QStringLiteral("none") << QString();
        // Valid JSON, but not an object, so there are no named values to pass on.
        QTest::newRow("json array") << QStringLiteral("nuvea/index/10000/aa:bb:cc:dd:ee:01")
                                    << QByteArray("[36.5, 37]") << QStringLiteral("none") << QString();
        // Text outside ASCII has to arrive unchanged in the raw signal and in the parsed object.
        QTest::newRow("chinese text") << QStringLiteral("nuvea/status/10000/aa:bb:cc:dd:ee:01")
                                      << QByteArray(R"({"note": "宝宝"})") << QStringLiteral("status")
                                      << QStringLiteral("aa:bb:cc:dd:ee:01");
        // Refused before it is copied or parsed: no signal at all.
        QTest::newRow("over 64 KiB") << QStringLiteral("nuvea/index/10000/aa:bb:cc:dd:ee:01")
                                     << many_members(100000) << QStringLiteral("dropped") << QString();
        // Small enough, but no reading has thousands of members; parsing it
        // would cost more than the member count is worth.
        QTest::newRow("too many members") << QStringLiteral("nuvea/index/10000/aa:bb:cc:dd:ee:01")
                                          << many_members(5000) << QStringLiteral("none") << QString();
        // Not text at all: dropped before any signal, message_received included.
        QTest::newRow("not utf-8") << QStringLiteral("nuvea/status/10000/aa:bb:cc:dd:ee:01")
                                   << QByteArray("{\"note\": \"\xff\xfe\"}") << QStringLiteral("dropped") << QString();
    }

    void message_intake()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, kind);
        QFETCH(QString, mac);
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        MQTTClient client(60000, 30000);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !connected.isEmpty(); }, 5000));
        // A subscription for exactly the address used by most rows. With the wildcard one below it
        // the broker may send the same message twice, so the checks allow for copies.
        QVERIFY(client.subscribe_device(QStringLiteral("aa:bb:cc:dd:ee:01")));
        // Topics are case-sensitive, so only a wildcard lets a gateway's
        // upper-case topic through to the intake.
        QVERIFY(client.subscribe_device(QStringLiteral("+")));

        // Raised for each accepted text, before it is known whether the text parses. Comparing it
        // with the two parsed signals shows at which step a message was stopped.
        QSignalSpy raw(&client, &MQTTClient::message_received);
        QSignalSpy data(&client, &MQTTClient::device_data_received);
        QSignalSpy status(&client, &MQTTClient::device_status_received);
        RawMqttClient device;
        QVERIFY(device.connect_to(broker.host(), broker.port()));
        // A marker after the message under test proves the intake has caught up.
        const QString marker_topic = QStringLiteral("nuvea/status/10000/aa:bb:cc:dd:ee:01");
        QTest::qWait(100); // the subscriptions are acknowledged before the device publishes
        QVERIFY(device.publish(topic, payload));
        // Sent over the same connection after the message under test. It is a plain status object,
        // so its arrival does not depend on the row's payload.
        QVERIFY(device.publish(marker_topic, R"({"marker": true})"));
        // Recognised by its member name, which no row's payload has.
        const auto is_marker = [](const QList<QVariant> &args) { return args.at(1).value<Json>().contains("marker"); };
        QVERIFY(wait_until([&] { return std::any_of(status.begin(), status.end(), is_marker); }, 5000));
        QTest::qWait(50); // a second copy through the overlapping subscription

        // The wildcard and the exact subscription may both deliver a lower-case topic.
        if (kind == QLatin1String("dropped")) {
            // Each copy of the marker raises one raw and one status signal, so the two counts are
            // equal only if the message under test raised neither.
            QCOMPARE(raw.size(), status.size()); // the marker's copies only
            for (const auto &args : status)
                QVERIFY(is_marker(args));
            QVERIFY(data.isEmpty());
            return;
        }
        // The message under test was published before the marker, so it is the first raw signal.
        const QList<QVariant> first = raw.first();
        QCOMPARE(first.at(0).toString(), topic);
        QCOMPARE(first.at(1).toString(), QString::fromUtf8(payload));
        QList<QList<QVariant>> data_hits;
        QList<QList<QVariant>> status_hits;
        for (const auto &args : data)
            data_hits << args;
        // The markers are status messages themselves and have to be taken out before the status
        // signals are counted.
        for (const auto &args : status)
            if (!is_marker(args))
                status_hits << args;
        // The row's kind picks the list that must have entries; the other one has to stay empty.
        // For none both lists are checked and the choice is not used.
        const auto &hits = kind == QLatin1String("data") ? data_hits : status_hits;
        const auto &others = kind == QLatin1String("data") ? status_hits : data_hits;
        if (kind == QLatin1String("none")) {
            QVERIFY(data_hits.isEmpty());
            QVERIFY(status_hits.isEmpty());
            return;
        }
        QVERIFY(!hits.isEmpty());
        QVERIFY(others.isEmpty());
        // Every copy is checked, since the exact and the wildcard subscription have to give the
        // same address and values.
        for (const auto &args : hits) {
            QCOMPARE(args.at(0).toString(), mac);
            QCOMPARE(args.at(1).value<Json>(), jsonutil::parse(payload));
        }
    }

    void heartbeat_counts_subscribed_devices()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        // A heartbeat every 200 ms, so several fit into the 3 s waits, while the 60 s retry
        // interval plays no part.
        MQTTClient client(60000, 200);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !connected.isEmpty(); }, 5000));
        RawMqttClient observer;
        QVERIFY(observer.connect_to(broker.host(), broker.port()));
        // Subscribed after the connect because the topic contains the client's id.
        QVERIFY(observer.subscribe(QStringLiteral("clients/") + client.client_id() + QStringLiteral("/heartbeat")));

        const QStringList macs{QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("aa:bb:cc:dd:ee:02"),
                               QStringLiteral("aa:bb:cc:dd:ee:03")};
        for (const QString &mac : macs)
            QVERIFY(client.subscribe_device(mac));
        QVERIFY(client.subscribe_device(macs.first().toUpper())); // same device, counted once
        // The whole text is matched, with the order of the members and the spaces after colons and
        // commas, so a change in the layout fails. The id is escaped, as it may hold characters
        // that mean something in a pattern.
        const QRegularExpression form(QStringLiteral(R"(^\{"timestamp": (\d+), "client_id": "%1", "status": "alive", "subscribed_devices": (\d+)\}$)")
                                          .arg(QRegularExpression::escape(client.client_id())));
        // Gives -1 before the first heartbeat and -2 for one of the wrong form. Neither can equal
        // an expected count, so the waits simply go on.
        const auto last_count = [&](const QList<RawMqttClient::Message> &messages) {
            if (messages.isEmpty())
                return -1;
            const auto match = form.match(QString::fromUtf8(messages.last().payload));
            return match.hasMatch() ? match.captured(2).toInt() : -2;
        };
        // Only the latest heartbeat is looked at, because earlier ones may have been sent while
        // devices were still being added.
        QVERIFY(observer.wait_for([&](const auto &m) { return last_count(m) == 3; }, 3000));
        const auto match = form.match(QString::fromUtf8(observer.messages().last().payload));
        // The time is in whole seconds since the epoch; in milliseconds the difference would be
        // enormous.
        QVERIFY(qAbs(match.captured(1).toLongLong() - QDateTime::currentSecsSinceEpoch()) <= 5);
        // A retained heartbeat would be handed to late subscribers and make a dead client look
        // alive.
        QVERIFY(!observer.messages().last().retained);

        QVERIFY(client.unsubscribe_device(macs.at(1)));
        // The fourth call above named a device already there, so the count falls from 3 to 2 and
        // not from 4 to 3.
        QVERIFY(observer.wait_for([&](const auto &m) { return last_count(m) == 2; }, 3000));
        QCOMPARE(client.get_connection_status()["subscribed_devices"], 2);
    }

    // The broker goes away and comes back on the same port: the client finds
    // it on its own, subscribes its devices again and says it is online.
    void reconnect_resubscribes_and_announces_online()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        MQTTClient client(300, 30000);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy disconnected(&client, &MQTTClient::disconnected);
        QSignalSpy data(&client, &MQTTClient::device_data_received);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !connected.isEmpty(); }, 5000));
        const QStringList macs{QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("aa:bb:cc:dd:ee:02")};
        for (const QString &mac : macs)
            QVERIFY(client.subscribe_device(mac));

        broker.stop();
        QVERIFY(wait_until([&] { return !disconnected.isEmpty(); }, 5000));
        // Without a connection there is nobody to send heartbeats to; the timer runs again only
        // after the reconnect.
        QVERIFY(!client.is_heartbeat_timer_active());
        // Two retry periods of 300 ms fit into these 700 ms.
        QTest::qWait(700); // a few refused attempts while it is down
        QVERIFY(client.reconnect_attempts() >= 1);
        QVERIFY2(broker.restart(), qPrintable(broker.last_error()));
        // Nothing in the test asks for this second connect; it comes from the client's own timer.
        QVERIFY(wait_until([&] { return connected.size() == 2; }, 5000));
        // Back to 0, so the next outage has its full number of quick attempts again.
        QCOMPARE(client.reconnect_attempts(), 0);
        QVERIFY(!client.is_reconnect_timer_active());
        QVERIFY(client.is_heartbeat_timer_active());
        QCOMPARE(client.subscribed_devices(), QSet<QString>(macs.begin(), macs.end()));

        // A subscriber arriving later still sees the retained status of the new session.
        RawMqttClient observer;
        QVERIFY(observer.connect_to(broker.host(), broker.port()));
        QVERIFY(observer.subscribe(QStringLiteral("clients/+/status")));
        // All three are needed: the topic of this client, the text online, and the retained flag,
        // which shows that the broker stored the status of the new session.
        QVERIFY(observer.wait_for([&](const auto &m) {
            return std::any_of(m.begin(), m.end(), [&](const RawMqttClient::Message &x) {
                return x.topic == QStringLiteral("clients/") + client.client_id() + QStringLiteral("/status")
                       && x.payload == "online" && x.retained;
            });
        }, 3000));

        QTest::qWait(100); // subscriptions acknowledged
        // No subscribe_device call has been made since the restart, so readings can arrive only if
        // the client subscribed its set again by itself.
        for (const QString &mac : macs)
            QVERIFY(observer.publish(MQTTClient::data_topic(mac), R"({"temp": 36.6})"));
        // Exactly one for each device: a subscription made twice must not double the readings.
        QVERIFY(wait_until([&] { return data.size() == 2; }, 3000));
        QSet<QString> seen;
        for (const auto &args : data)
            seen << args.at(0).toString();
        QCOMPARE(seen, QSet<QString>(macs.begin(), macs.end()));
    }

    // The broker is away longer than the ten quick attempts, or not there at
    // all when the client starts: once it is back, readings arrive again.
    void readings_arrive_once_the_broker_is_back_data()
    {
        QTest::addColumn<bool>("absent_at_start");
        QTest::newRow("outage past the quick attempts") << false;
        QTest::newRow("absent at start-up") << true;
    }

    void readings_arrive_once_the_broker_is_back()
    {
        QFETCH(bool, absent_at_start);
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error())); // fixes the port
        const QString mac = QStringLiteral("aa:bb:cc:dd:ee:01");
        // Quick attempts every 50 ms and slow ones every 400 ms, so the quick phase is over within
        // seconds and the slow one is still clearly visible.
        MQTTClient client(50, 30000, 400);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy disconnected(&client, &MQTTClient::disconnected);
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        QSignalSpy data(&client, &MQTTClient::device_data_received);
        // In this row the client has never been connected, so it cannot have a device in its set
        // yet; that is why the subscription follows only after the broker is back.
        if (absent_at_start) {
            broker.stop();
            client.connect_to_broker();
        } else {
            client.connect_to_broker();
            QVERIFY(wait_until([&] { return connected.size() == 1; }, 5000));
            // Made before the outage and not repeated later, so in this row the reading also
            // proves that the subscription was restored.
            QVERIFY(client.subscribe_device(mac));
            broker.stop();
            QVERIFY(wait_until([&] { return !disconnected.isEmpty(); }, 5000));
        }
        QVERIFY(wait_until([&] { return client.is_retrying_slowly(); }, 5000));
        // Two slow attempts fail as well before the broker returns.
        const int attempts = client.reconnect_attempts();
        // The counter goes on rising during the slow phase, which shows that attempts are still
        // being made.
        QVERIFY(wait_until([&] { return client.reconnect_attempts() >= attempts + 2; }, 5000));
        QVERIFY(texts(errors).contains(QStringLiteral("达到最大重连次数，连接失败")));
        QVERIFY2(broker.restart(), qPrintable(broker.last_error()));
        // 0 when the broker was absent from the start and 1 after an outage, so the next check
        // means one new connect in both rows.
        const int connects_before = static_cast<int>(connected.size());
        QVERIFY(wait_until([&] { return connected.size() > connects_before; }, 5000));
        QVERIFY(!client.is_retrying_slowly());
        QCOMPARE(client.reconnect_attempts(), 0);
        if (absent_at_start)
            QVERIFY(client.subscribe_device(mac));

        RawMqttClient device;
        QVERIFY(device.connect_to(broker.host(), broker.port()));
        // Published until one arrives: the subscription's acknowledgement is not awaited.
        QVERIFY(wait_until([&] {
            // The condition is tried repeatedly, and each try publishes again until a reading has
            // arrived. One may come more than once, so only the first is looked at.
            if (data.isEmpty())
                device.publish(MQTTClient::data_topic(mac), R"({"temp": 36.6})");
            return !data.isEmpty();
        }, 5000));
        QCOMPARE(data.first().at(0).toString(), mac);
    }

    // Past the quick attempts the client tries every 10 s, however slow a
    // caller asks it to be: a broker back right after the switch, the
    // longest wait there is, is found within those 10 s.
    void broker_back_after_the_quick_attempts_is_found_within_ten_seconds()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error())); // fixes the port
        // 60000 ms is asked for, but the client holds the slow interval at its upper limit of 10
        // s, as the next two checks confirm in the value and in the text.
        MQTTClient client(50, 30000, 60000);
        QCOMPARE(client.slow_reconnect_interval(), MQTTClient::MAX_RECONNECT_INTERVAL);
        QCOMPARE(client.slow_retry_notice(), QStringLiteral("每10秒重试连接"));
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy disconnected(&client, &MQTTClient::disconnected);
        // Not valid until started, which the wait below uses as the sign that the switch has
        // happened.
        QElapsedTimer since_switch;
        // Started inside the handler, so the measured time begins at the switch itself and not at
        // the next poll.
        connect(&client, &MQTTClient::connection_error, &client, [&](const QString &message) {
            if (message == client.slow_retry_notice())
                since_switch.start();
        });
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return connected.size() == 1; }, 5000));
        broker.stop();
        QVERIFY(wait_until([&] { return !disconnected.isEmpty(); }, 5000));
        QVERIFY(wait_until([&] { return since_switch.isValid(); }, 5000));
        QVERIFY(client.is_retrying_slowly());
        QVERIFY2(broker.restart(), qPrintable(broker.last_error()));
        // Waits up to three periods though only one is allowed, so a client that comes back too
        // late is reported with its real time.
        QVERIFY(wait_until([&] { return connected.size() == 2; }, 3 * MQTTClient::MAX_RECONNECT_INTERVAL));
        const qint64 took = since_switch.elapsed();
        qInfo("reconnected %lld ms after the switch to the slow attempts", static_cast<long long>(took));
        // Slack for a loaded, sanitized build's timer and handshake.
        QVERIFY2(took <= MQTTClient::MAX_RECONNECT_INTERVAL + 2000, qPrintable(QString::number(took)));
        QVERIFY(!client.is_retrying_slowly());
        QCOMPARE(client.reconnect_attempts(), 0);
    }

    // The real intervals: the broker starts 10 s after the client, which
    // finds it at its next 5 s attempt.
    void broker_started_ten_seconds_after_start_up()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        broker.stop();
        // No arguments: the two checks below pin the default intervals that this test is about.
        MQTTClient client;
        QCOMPARE(client.reconnect_interval(), 5000);
        QCOMPARE(client.slow_reconnect_interval(), 10000);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy data(&client, &MQTTClient::device_data_received);
        client.connect_to_broker();
        QVERIFY(!client.is_connected());
        QTimer later;
        later.setSingleShot(true);
        bool started = false;
        // Runs from the event loop while the client is being awaited further down. The result is
        // kept, so a broker that failed to start is not mistaken for a client that did not find
        // it.
        connect(&later, &QTimer::timeout, this, [&] { started = broker.start(); });
        later.start(10000);
        // Far more than the 10 s delay and one more attempt need, so that a slow machine does not
        // fail the test.
        QVERIFY(wait_until([&] { return !connected.isEmpty(); }, 35000));
        QVERIFY(started);
        const QString mac = QStringLiteral("aa:bb:cc:dd:ee:02");
        QVERIFY(client.subscribe_device(mac));
        RawMqttClient device;
        QVERIFY(device.connect_to(broker.host(), broker.port()));
        QVERIFY(wait_until([&] {
            if (data.isEmpty())
                device.publish(MQTTClient::data_topic(mac), R"({"temp": 36.6})");
            return !data.isEmpty();
        }, 5000));
        // Ends the session in order before the broker goes: locals are destroyed in reverse order,
        // the client before the broker.
        client.disconnect_from_broker();
    }

    // The child connects and is killed without a word: the broker publishes its will.
    void last_will_when_process_dies()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        RawMqttClient observer;
        QVERIFY(observer.connect_to(broker.host(), broker.port()));
        // In place before the child starts, since the child's id is not known until it reports it.
        QVERIFY(observer.subscribe(QStringLiteral("clients/+/status")));

        QProcess child;
        // The child's errors go straight to the test's own output, while its standard output stays
        // readable for the report.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The child is this same program: main() sees the flag and runs the client instead of the
        // tests.
        child.start(QCoreApplication::applicationFilePath(),
                    {CHILD_FLAG, broker.host(), QString::number(broker.port())});
        QVERIFY(child.waitForStarted(5000));
        QString client_id;
        // Tried again until the line is there. It also ends when the child is no longer running,
        // so a child that fails early does not cost the full 10 s.
        QVERIFY(wait_until([&] {
            const QByteArray line = child.readLine().trimmed();
            if (line.startsWith("CONNECTED "))
                client_id = QString::fromUtf8(line.mid(10));
            return !client_id.isEmpty() || child.state() != QProcess::Running;
        }, 10000));
        QVERIFY(!client_id.isEmpty());
        QVERIFY(observer.wait_for([&](const auto &m) { return has_status(m, client_id, "online"); }, 5000));
        // No offline yet, so the one awaited below must have been caused by the kill.
        QVERIFY(!has_status(observer.messages(), client_id, "offline"));

        child.kill(); // SIGKILL: no orderly goodbye
        QVERIFY(child.waitForFinished(5000));
        // On Unix a process ended by a signal counts as crashed; a normal exit would mean that the
        // client had time to say goodbye.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY(observer.wait_for([&](const auto &m) { return has_status(m, client_id, "offline"); }, 5000));
        // The will has to be retained as well, or a late subscriber would still be told that the
        // dead client is online.
        QCOMPARE(retained_status(broker, client_id), QByteArray("offline"));
    }

    // 50 simulated devices stream once a second while the broker is killed and
    // started again three times; each time the client must be receiving within 6 s.
    void survives_broker_kills_under_load()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        SimulatorFixture sim;
        SimulatorOptions options;
        options.devices = 50;
        // The simulator publishes to the broker that is about to be killed, so after each restart
        // it has to find its way back too.
        options.mqtt_port = broker.port();
        QVERIFY2(sim.start(options), qPrintable(sim.error_string()));
        const QStringList macs = sim.device_macs();
        QCOMPARE(macs.size(), 50);

        // The retry interval is the default of 5 s, because the 6 s limit is judged against it;
        // the heartbeat is shortened to 1 s so that one falls into each round.
        MQTTClient client(MQTTClient::DEFAULT_RECONNECT_INTERVAL, 1000);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        QSignalSpy disconnected(&client, &MQTTClient::disconnected);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !connected.isEmpty(); }, 5000));
        for (const QString &mac : macs)
            QVERIFY(client.subscribe_device(mac));

        QSet<QString> seen;
        // Starts below every possible time, and is always written together with the set, so the
        // two describe the same stream of readings.
        qint64 last_data_ms = -1;
        QElapsedTimer clock;
        clock.start();
        connect(&client, &MQTTClient::device_data_received, this, [&](const QString &mac, const Json &) {
            seen << mac;
            last_data_ms = clock.elapsed();
        });
        // All 50 devices must have been heard once before the first kill; otherwise a later gap
        // could not be blamed on it.
        QVERIFY(wait_until([&] { return seen.size() == macs.size(); }, 10000));

        for (int round = 1; round <= 3; ++round) {
            // Taken before the kill, so the wait looks for one further drop whatever the earlier
            // rounds added.
            const qsizetype drops = disconnected.size();
            broker.kill();
            QVERIFY(wait_until([&] { return disconnected.size() > drops; }, 5000));
            QTest::qWait(800);
            QVERIFY2(broker.restart(), qPrintable(broker.last_error()));
            // Read from the same clock as last_data_ms, so a reading counts only if it came in
            // after the restart.
            const qint64 restarted = clock.elapsed();
            // A new observer in each round, because the kill also cuts the connection of the
            // previous one.
            RawMqttClient watcher;
            QVERIFY(watcher.connect_to(broker.host(), broker.port()));
            QVERIFY(watcher.subscribe(QStringLiteral("clients/") + client.client_id() + QStringLiteral("/heartbeat")));
            // Emptied after the restart, so the devices are counted afresh for this round.
            seen.clear();

            // The 5 s retry interval plus one second for the handshake, the subscriptions and the
            // first reading.
            QVERIFY2(wait_until([&] { return last_data_ms > restarted; }, 6000),
                     qPrintable(QStringLiteral("round %1: nothing received 6 s after the restart").arg(round)));
            QVERIFY(client.is_connected());
            // One reading shows only that something works; this asks for all 50, so a subscription
            // lost in the reconnect is found.
            QVERIFY(wait_until([&] { return seen.size() == macs.size(); }, 4000));
            QVERIFY(watcher.wait_for([](const auto &m) { return !m.isEmpty(); }, 3000));
            QCOMPARE(client.subscribed_devices().size(), macs.size());
        }
        // The first connect and one for each of the three rounds: no round needed a second try
        // that connected and dropped again.
        QCOMPARE(connected.size(), 4);
        QVERIFY(sim.is_running());
    }
};

// Written by hand instead of using a test macro, because the child's flag has to be looked at
// first: the child creates its own QCoreApplication, and a process may have only one.
int main(int argc, char **argv)
{
    // Read directly from argv, as no application object exists yet to offer the arguments.
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == CHILD_FLAG)
        return run_last_will_child(argc, argv);
    QCoreApplication app(argc, argv);
    TestMqttClient test;
    // The result is the exit code: 0 when everything passed, otherwise related to the number of
    // failures.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mqtt_client.moc"

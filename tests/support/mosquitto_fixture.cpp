/*
 * Runs a real mosquitto broker as a child process on a free loopback port, and gives tests a plain
 * MQTT client to talk to it. Starting the broker picks a port, writes the password and
 * configuration files once, launches the program and then probes the port until a TCP connection
 * succeeds. Port and files stay with the fixture, so a broker that was stopped or killed comes
 * back at the same address. The client's callbacks run on the library's network thread and hand
 * results over through atomics and a mutex-guarded list, which the test's thread polls with
 * wait_until() while its Qt events keep running.
 */
#include "mosquitto_fixture.h"

#include "child_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <mosquitto.h>

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Searches PATH first, then the usual system directories, because an ordinary user's PATH often
// lacks the sbin ones where daemons are installed. Empty when neither search finds the tool.
QString find_tool(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"),
                                                 QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/bin")});
}

sockaddr_in loopback_address(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

namespace loopback {

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname(). The socket is closed again so that the broker can bind the port itself. 0 on
// failure.
quint16 free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof(address);
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Tries one TCP connection without blocking for longer than timeout_ms. No MQTT is spoken, so true
// says only that something listens there.
bool accepts(quint16 port, int timeout_ms)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = loopback_address(port);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        // The poll also wakes for a failed connect, so SO_ERROR has to tell an established
        // connection from a refused one.
        if (::poll(&waiting, 1, timeout_ms) == 1) {
            int error = 0;
            socklen_t length = sizeof(error);
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return ok;
}

} // namespace loopback

MosquittoFixture::MosquittoFixture(const QList<User> &users, const QStringList &extra_config)
    : m_users(users)
    , m_extra_config(extra_config)
{
}

MosquittoFixture::~MosquittoFixture()
{
    stop();
}

QString MosquittoFixture::config_path() const
{
    return m_dir.filePath(QStringLiteral("mosquitto.conf"));
}

// Needs m_port set beforehand, as the listener line is built from it.
bool MosquittoFixture::_write_files()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    const QString password_file = m_dir.filePath(QStringLiteral("passwords"));
    if (!m_users.isEmpty()) {
        const QString tool = find_tool(QStringLiteral("mosquitto_passwd"));
        if (tool.isEmpty()) {
            m_error = QStringLiteral("mosquitto_passwd not found");
            return false;
        }
        // The -c option creates the password file afresh, so only the first user gets it. With two
        // users, a second -c would wipe the first entry.
        bool first = true;
        for (const User &user : std::as_const(m_users)) {
            QStringList args;
            if (first)
                args << QStringLiteral("-c");
            args << QStringLiteral("-b") << password_file << user.username << user.password;
            QProcess passwd;
            passwd.start(tool, args);
            if (!passwd.waitForFinished(10000) || passwd.exitStatus() != QProcess::NormalExit || passwd.exitCode() != 0) {
                m_error = QStringLiteral("mosquitto_passwd failed: ") + QString::fromLocal8Bit(passwd.readAllStandardError());
                return false;
            }
            first = false;
        }
    }

    QStringList lines;
    lines << QStringLiteral("listener %1 127.0.0.1").arg(m_port) << QStringLiteral("persistence false")
          << QStringLiteral("log_dest stderr") << QStringLiteral("log_type error")
          << QStringLiteral("log_type warning") << QStringLiteral("log_type notice");
    if (::geteuid() == 0) {
        // Otherwise the broker drops to its own user and cannot read the files here.
        if (const passwd *pw = ::getpwuid(::geteuid()))
            lines << QStringLiteral("user ") + QString::fromLocal8Bit(pw->pw_name);
    }
    if (m_users.isEmpty()) {
        lines << QStringLiteral("allow_anonymous true");
    } else {
        lines << QStringLiteral("allow_anonymous false") << QStringLiteral("password_file ") + password_file;
    }
    // Goes in last, as whole configuration lines, after the listener and login settings.
    lines << m_extra_config;

    QFile config(config_path());
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write ") + config_path();
        return false;
    }
    config.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    return true;
}

// Does nothing when the broker already runs. timeout_ms applies to the launch and to the wait for
// the port separately, so a call can take about twice that long.
bool MosquittoFixture::start(int timeout_ms)
{
    if (is_running())
        return true;
    m_error.clear();
    if (m_port == 0)
        m_port = loopback::free_port();
    if (m_port == 0) {
        m_error = QStringLiteral("no free port");
        return false;
    }
    // The flag is set only after a complete write, so a failed attempt is repeated by the next
    // start.
    if (!m_files_written) {
        if (!_write_files())
            return false;
        m_files_written = true;
    }
    const QString broker = find_tool(QStringLiteral("mosquitto"));
    if (broker.isEmpty()) {
        m_error = QStringLiteral("mosquitto not found");
        return false;
    }
    m_process = std::make_unique<QProcess>();
    // The broker logs to stderr while readAll() reads the standard output channel; without
    // merging, output() would miss the log.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Has to come before start(), since the modifier runs in the child just before the broker
    // program is executed.
    end_with_this_process(*m_process);
    m_process->start(broker, {QStringLiteral("-c"), config_path()});
    if (!m_process->waitForStarted(timeout_ms)) {
        m_error = QStringLiteral("mosquitto did not start: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    // A started process has not necessarily opened its listener yet, so clients could still be
    // refused at this point.
    if (!_wait_until_accepting(timeout_ms)) {
        m_error = QStringLiteral("mosquitto not accepting on port %1: ").arg(m_port) + output();
        kill();
        return false;
    }
    return true;
}

bool MosquittoFixture::_wait_until_accepting(int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (!is_running())
            return false;
        if (loopback::accepts(m_port))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Asks the broker to end with SIGTERM, and forces it after five seconds.
void MosquittoFixture::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Unread output is lost with the QProcess, so it is saved before the reset.
    m_output += m_process->readAll();
    m_process.reset();
}

// Ends the broker with SIGKILL, so it gets no chance to shut down in order, as in a crash.
void MosquittoFixture::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_output += m_process->readAll();
    m_process.reset();
}

bool MosquittoFixture::is_running() const
{
    return m_process && m_process->state() == QProcess::Running;
}

// Gathers the log over all runs of this fixture. Reading drains the process, so the bytes are kept
// in m_output and a repeated call still returns the earlier text.
QString MosquittoFixture::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return QString::fromLocal8Bit(m_output);
}

// Calls done() repeatedly on the calling thread, at least once even with a zero time-out, so it
// should be cheap and repeatable. Events are processed between calls, so timers and slots of this
// thread can make the condition true.
bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

RawMqttClient::RawMqttClient(const QString &client_id)
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    const QByteArray id = client_id.toUtf8();
    // Without an id the library generates one, which it permits only with a clean session, the
    // true here. Passing this lets the static callbacks find their object.
    m_mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    if (!m_mosq)
        return;
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_mosq, &RawMqttClient::_on_connect);
    mosquitto_disconnect_callback_set(m_mosq, &RawMqttClient::_on_disconnect);
    mosquitto_subscribe_callback_set(m_mosq, &RawMqttClient::_on_subscribe);
    mosquitto_message_callback_set(m_mosq, &RawMqttClient::_on_message);
}

// Switching it on disables Nagle's algorithm, so small packets go out without waiting for earlier
// ones to be acknowledged.
void RawMqttClient::set_tcp_nodelay(bool on)
{
    if (m_mosq)
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, on ? 1 : 0);
}

RawMqttClient::~RawMqttClient()
{
    // The network thread must be joined before the handle is destroyed, because its callbacks use
    // both the handle and this object.
    disconnect();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

bool RawMqttClient::connect_to(const QString &host, quint16 port, const QString &username, const QString &password,
                               int timeout_ms)
{
    if (!m_mosq)
        return false;
    if (!username.isEmpty())
        mosquitto_username_pw_set(m_mosq, username.toUtf8().constData(),
                                  password.isEmpty() ? nullptr : password.toUtf8().constData());
    if (m_loop) { // a network thread that ended with the last connection
        mosquitto_loop_stop(m_mosq, false);
        m_loop = false;
    }
    // Cleared before connecting; otherwise the code of an earlier connection would end the wait
    // below at once.
    m_connack.store(-1);
    if (mosquitto_connect(m_mosq, host.toUtf8().constData(), port, 30) != MOSQ_ERR_SUCCESS)
        return false;
    if (!m_loop) {
        if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS)
            return false;
        m_loop = true;
    }
    // A refused login also ends the wait, with a positive code, and then m_connected is false.
    wait_until([this] { return m_connack.load() >= 0; }, timeout_ms);
    return m_connected.load();
}

bool RawMqttClient::subscribe(const QString &pattern, int qos, int timeout_ms)
{
    int mid = 0;
    if (!m_mosq || mosquitto_subscribe(m_mosq, &mid, pattern.toUtf8().constData(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    // Compares with >= because a later acknowledgement may already have replaced this one: waiting
    // for 3 also succeeds once 4 is stored. True means the broker answered; the granted QoS is not
    // examined.
    return wait_until([this, mid] { return m_last_suback.load() >= mid; }, timeout_ms);
}

// True means the library took the message, not that the broker has received it.
bool RawMqttClient::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    return m_mosq
           && mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), static_cast<int>(payload.size()),
                                payload.constData(), qos, retain)
                  == MOSQ_ERR_SUCCESS;
}

void RawMqttClient::disconnect()
{
    if (!m_mosq)
        return;
    // Must precede the loop stop, which without force only joins the thread and relies on the
    // disconnect to make it finish.
    mosquitto_disconnect(m_mosq);
    if (m_loop) {
        mosquitto_loop_stop(m_mosq, false);
        m_loop = false;
    }
    m_connected.store(false);
}

QList<RawMqttClient::Message> RawMqttClient::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

void RawMqttClient::clear_messages()
{
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

// Each poll hands done() a fresh copy of the list, taken under the lock but examined without it,
// so arriving messages are not held up.
bool RawMqttClient::wait_for(const std::function<bool(const QList<Message> &)> &done, int timeout_ms) const
{
    return wait_until([this, &done] { return done(messages()); }, timeout_ms);
}

void RawMqttClient::_on_connect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<RawMqttClient *>(self);
    // Stored before the result code, since connect_to() wakes on that code and then reads
    // m_connected; the other order could report a good connection as failed.
    client->m_connected.store(rc == 0);
    client->m_connack.store(rc);
}

void RawMqttClient::_on_disconnect(mosquitto *mosq, void *self, int rc)
{
    auto *client = static_cast<RawMqttClient *>(self);
    client->m_connected.store(false);
    if (rc != 0)
        mosquitto_disconnect(mosq); // no reconnect of its own; tests decide
}

void RawMqttClient::_on_subscribe(mosquitto *, void *self, int mid, int, const int *)
{
    static_cast<RawMqttClient *>(self)->m_last_suback.store(mid);
}

void RawMqttClient::_on_message(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<RawMqttClient *>(self);
    client->m_last_arrival_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    // Arrival time and count are updated even when messages are not kept, so a test can measure a
    // flood without storing it.
    client->m_count.fetch_add(1, std::memory_order_relaxed);
    if (!client->m_keep.load(std::memory_order_relaxed))
        return;
    // The library frees the message after the callback, so topic and payload are copied, and
    // before locking to keep the lock short.
    Message copy{QString::fromUtf8(message->topic),
                 QByteArray(static_cast<const char *>(message->payload), message->payloadlen), message->retain};
    std::lock_guard lock(client->m_mutex);
    client->m_messages.append(std::move(copy));
}

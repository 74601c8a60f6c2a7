/*
 * Runs the simulator binary as a child process and talks to it over plain HTTP. start() turns the
 * options into a command line, launches the process and reads the port from its output; requests
 * need that port, so start() has to succeed first. The helpers, from login to faults, go through
 * request() to request_raw(), which opens a fresh connection, sends, reads until the peer closes
 * and cuts the answer into status and body. A failed exchange leaves status 0, which the helpers
 * turn into false, null or empty results.
 */
#include "simulator_fixture.h"

#include "child_process.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef NURSERY_SIM_PATH
#error "NURSERY_SIM_PATH must name the simulator binary"
#endif

namespace {

const char *const PASSWORD_ENV = "NURSERY_SIM_PASSWORD";
const char *const MQTT_PASSWORD_ENV = "NURSERY_SIM_MQTT_PASSWORD";

QString random_secret()
{
    // Each number gives up to 13 characters from 0-9 and a-z, so the result has at most 52 and
    // needs no escaping in JSON.
    QString s;
    for (int i = 0; i < 4; ++i)
        s += QString::number(QRandomGenerator::system()->generate64(), 36);
    return s;
}

// A blocking socket with a deadline for every step: the fixture must never
// hang a test on a simulator that stopped answering.
class Connection
{
public:
    ~Connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open(int port, QString &error)
    {
        // SOCK_CLOEXEC keeps programs started by the test from inheriting the socket. If connect()
        // fails, the descriptor stays in m_fd and the destructor closes it.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return fail(error, "socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<quint16>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return fail(error, "connect");
        return true;
    }

    bool send_all(const QByteArray &data, QString &error)
    {
        qsizetype sent = 0;
        while (sent < data.size()) {
            // send() may take only part of the data, so the loop goes on from where it stopped.
            // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE, which
            // would end the test program.
            const ssize_t n = ::send(m_fd, data.constData() + sent, static_cast<size_t>(data.size() - sent),
                                     MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(error, "send");
            }
            sent += n;
        }
        return true;
    }

    // Everything until the peer closes, or false at the deadline.
    bool read_all(QByteArray &out, const QDeadlineTimer &deadline, QString &error)
    {
        char buf[16384];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            // Asked anew on every pass, so a slow trickle of bytes cannot stretch the total. The
            // value is 0 once time is up and negative for a deadline that never expires; each
            // single wait is then capped at 10 s.
            const qint64 left = deadline.remainingTime();
            if (left == 0) {
                error = QStringLiteral("no answer in time");
                return false;
            }
            const int r = ::poll(&p, 1, static_cast<int>(left < 0 ? 10000 : left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                error = QStringLiteral("no answer in time");
                return false;
            }
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(error, "recv");
            }
            // The peer closed its side, which marks the end of the answer because the request
            // asked for "Connection: close".
            if (n == 0)
                return true;
            out.append(buf, n);
        }
    }

private:
    // Reads errno, so it has to follow the failed call directly. It returns false so that callers
    // can pass the result straight on.
    bool fail(QString &error, const char *what)
    {
        error = QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }

    int m_fd = -1;
};

} // namespace

Json SimulatorFixture::Reply::json() const { return jsonutil::parse(body); }

SimulatorFixture::SimulatorFixture()
    : m_password(random_secret())
{
}

SimulatorFixture::~SimulatorFixture() { stop(); }

QString SimulatorFixture::base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

bool SimulatorFixture::is_running() const { return m_process && m_process->state() != QProcess::NotRunning; }

qint64 SimulatorFixture::pid() const { return m_process ? m_process->processId() : 0; }

// Reads m_options and m_state_file, so start() sets both before calling this. HTTP port 0 names no
// fixed port; start() learns the real one from the output. Scenarios, credentials and token
// lifetime are left out when empty or 0, and without an account its password option is dropped
// too.
QStringList SimulatorFixture::arguments() const
{
    const SimulatorOptions &o = m_options;
    QStringList args{QStringLiteral("--http-port"), QStringLiteral("0"),
                     QStringLiteral("--state"),     m_state_file,
                     QStringLiteral("--devices"),   QString::number(o.devices),
                     QStringLiteral("--rate"),      QString::number(o.rate_hz),
                     QStringLiteral("--status-interval"), QString::number(o.status_interval_s)};
    for (const QString &s : o.scenarios)
        args << QStringLiteral("--scenario") << s;
    if (!o.default_scenario.isEmpty())
        args << QStringLiteral("--default-scenario") << o.default_scenario;
    if (o.mqtt_port > 0)
        args << QStringLiteral("--mqtt-host") << o.mqtt_host << QStringLiteral("--mqtt-port")
             << QString::number(o.mqtt_port);
    else
        args << QStringLiteral("--no-mqtt");
    if (!o.mqtt_username.isEmpty())
        args << QStringLiteral("--mqtt-username") << o.mqtt_username;
    if (!o.mqtt_password.isEmpty())
        args << QStringLiteral("--mqtt-password-env") << QString::fromLatin1(MQTT_PASSWORD_ENV);
    if (!o.account.isEmpty())
        args << QStringLiteral("--account") << o.account << QStringLiteral("--password-env")
             << QString::fromLatin1(PASSWORD_ENV);
    if (o.token_ttl_s > 0)
        args << QStringLiteral("--token-ttl") << QString::number(o.token_ttl_s);
    args << o.extra_args;
    return args;
}

// A process that is still running is stopped first. The port is cleared before the launch, so a
// failed start does not leave the port of an earlier run behind.
bool SimulatorFixture::start(const SimulatorOptions &options)
{
    stop();
    m_options = options;
    m_error.clear();
    m_port = 0;
    // A given state file replaces the current one; with none given, the last one stays in use.
    // Starts with none, then a.json, then none again use sim-state.json, a.json and a.json.
    if (m_state_file.isEmpty() || !options.state_file.isEmpty())
        m_state_file = options.state_file.isEmpty() ? m_dir.filePath(QStringLiteral("sim-state.json"))
                                                    : options.state_file;

    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(PASSWORD_ENV), m_password);
    if (!options.mqtt_password.isEmpty())
        env.insert(QString::fromLatin1(MQTT_PASSWORD_ENV), options.mqtt_password);
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    end_with_this_process(*m_process);
    m_process->start(QStringLiteral(NURSERY_SIM_PATH), arguments());
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("cannot start nursery-sim: ") + m_process->errorString();
        return false;
    }

    QByteArray out;
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        // False means that the time is up or the process has ended. Only the second case leaves
        // the loop here; the loop condition catches the first.
        if (!m_process->waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
            if (m_process->state() == QProcess::NotRunning)
                break;
            continue;
        }
        out += m_process->readAllStandardOutput();
        // Output may arrive in pieces, so it is collected and searched again each time, and the
        // port is read only once its line is complete. In "listening on 40123" plus newline, at is
        // 0 and eol is 18; the prefix has 13 characters, so mid(13, 5) gives 40123.
        const qsizetype at = out.indexOf("listening on ");
        const qsizetype eol = at < 0 ? -1 : out.indexOf('\n', at);
        if (eol > at) {
            bool ok = false;
            m_port = out.mid(at + 13, eol - at - 13).trimmed().toInt(&ok);
            if (ok && m_port > 0)
                return true;
            break;
        }
    }
    // Built before stop(), which discards the process and its exit code.
    m_error = QStringLiteral("nursery-sim did not come up (exit code %1), output: %2")
                  .arg(m_process->exitCode())
                  .arg(QString::fromUtf8(out));
    stop();
    return false;
}

// True needs a process that is still running and then ends in time with code 0; one that had
// exited earlier gives false whatever its code. m_port is kept, so base_url() names the old port
// until the next start().
bool SimulatorFixture::stop()
{
    if (!m_process)
        return false;
    bool clean = false;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (m_process->waitForFinished(5000)) {
            clean = m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
        } else {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    m_process.reset();
    return clean;
}

// The port is read anew from the output and may differ, so a base_url() taken before the restart
// has to be fetched again.
bool SimulatorFixture::restart()
{
    stop();
    SimulatorOptions again = m_options;
    again.state_file = m_state_file;
    return start(again);
}

SimulatorFixture::Reply SimulatorFixture::request(const QByteArray &method, const QString &path, const Json &body,
                                                  const QString &token, int timeout_ms) const
{
    // A null body sends no payload at all, while an empty object is sent as the two bytes {}.
    return request_raw(method, path, body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump()), token,
                       timeout_ms);
}

SimulatorFixture::Reply SimulatorFixture::request_raw(const QByteArray &method, const QString &path,
                                                      const QByteArray &payload, const QString &token,
                                                      int timeout_ms) const
{
    Reply reply;
    const QDeadlineTimer deadline(timeout_ms);
    QByteArray head = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:"
        + QByteArray::number(m_port) + "\r\nConnection: close\r\nUser-Agent: simulator-fixture\r\n";
    if (!token.isEmpty())
        head += "Authorization: Bearer " + token.toUtf8() + "\r\n";
    // POST and PUT state a length even for an empty payload, which tells the server that no body
    // follows.
    if (!payload.isEmpty() || method == "POST" || method == "PUT")
        head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(payload.size()) + "\r\n";
    head += "\r\n";

    Connection c;
    QByteArray raw;
    if (!c.open(m_port, reply.error) || !c.send_all(head + payload, reply.error)
        || !c.read_all(raw, deadline, reply.error))
        return reply;
    const qsizetype split = raw.indexOf("\r\n\r\n");
    if (split < 0 || !raw.startsWith("HTTP/1.")) {
        reply.error = raw.isEmpty() ? QStringLiteral("empty reply") : QStringLiteral("not an HTTP answer");
        return reply;
    }
    // "HTTP/1.1 200 OK" splits into three parts and the second gives 200; a part that is not a
    // number gives 0. The body is every byte after the blank line as received, with no transfer
    // decoding.
    const QList<QByteArray> status_line = raw.left(raw.indexOf("\r\n")).split(' ');
    reply.status = status_line.size() > 1 ? status_line[1].toInt() : 0;
    reply.body = raw.mid(split + 4);
    return reply;
}

QString SimulatorFixture::login() const
{
    const Reply r = request("POST", QStringLiteral("/api/auth/branch/login"),
                            Json{{"username", m_options.account.toStdString()},
                                 {"password", m_password.toStdString()}});
    const Json j = r.json();
    // A request that got no answer has status 0 and ends here too, so the caller sees the same
    // empty token as for a refused login.
    if (r.status != 200 || !j.is_object())
        return QString();
    return jsonutil::get_string(j, "access_token");
}

QStringList SimulatorFixture::device_macs() const
{
    QStringList macs;
    const Json s = stats();
    // stats() is null after a failed request, so the list then stays empty.
    if (s.is_object() && s.contains("devices"))
        for (const Json &d : s["devices"])
            macs << jsonutil::get_string(d, "mac");
    return macs;
}

bool SimulatorFixture::set_scenario(const QString &mac, const QString &scenario) const
{
    return request("POST", QStringLiteral("/_sim/scenario"),
                   Json{{"mac", mac.toStdString()}, {"scenario", scenario.toStdString()}})
               .status
        == 200;
}

bool SimulatorFixture::set_fault(const SimulatorFault &f) const
{
    Json body{{"path", f.path.toStdString()}, {"delay_ms", f.delay_ms}, {"status", f.status},
              {"close", f.close}, {"times", f.times}};
    if (!f.method.isEmpty())
        body["method"] = f.method.toStdString();
    if (!f.body.isEmpty())
        body["body"] = f.body.toStdString();
    return request("POST", QStringLiteral("/_sim/fault"), body).status == 200;
}

bool SimulatorFixture::clear_faults() const { return request("DELETE", QStringLiteral("/_sim/faults")).status == 200; }

bool SimulatorFixture::expire_tokens() const
{
    return request("POST", QStringLiteral("/_sim/tokens/expire"), Json::object()).status == 200;
}

Json SimulatorFixture::stats() const
{
    const Reply r = request("GET", QStringLiteral("/_sim/stats"));
    return r.status == 200 ? r.json() : Json();
}

Json SimulatorFixture::requests() const
{
    const Reply r = request("GET", QStringLiteral("/_sim/requests"));
    const Json j = r.json();
    // A failed request gives an empty array, just like a log without entries.
    return r.status == 200 && j.is_object() ? j.value("requests", Json::array()) : Json::array();
}

bool SimulatorFixture::clear_requests() const
{
    return request("DELETE", QStringLiteral("/_sim/requests")).status == 200;
}

bool SimulatorFixture::wait_mqtt_connected(int timeout_ms) const
{
    // Keeps the caller's event loop running: its own clients may be waiting too.
    return QTest::qWaitFor(
        [this] {
            // Each check is a request of its own with the default limit of 10 s, so a slow answer
            // can carry the wait past timeout_ms. A missing field counts as not connected.
            const Json s = stats();
            return s.is_object() && s.value("mqtt_connected", false);
        },
        timeout_ms);
}

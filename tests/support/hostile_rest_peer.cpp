/*
 * Stands between a REST client and its server and, for chosen paths, answers with a fault instead
 * of the real reply. The test's thread sets faults and reads hit counts under a mutex, while the
 * server object handles sockets on the peer's own thread and asks for the fault of each request as
 * it arrives. A request without a fault is sent to the upstream port and the answer is relayed
 * byte for byte. start() has to come first: before it there is no listener and base_url() carries
 * port 0.
 */
#include "hostile_rest_peer.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Content-Length counts the bytes of the encoded body, so Chinese text is measured in UTF-8 and
// not in characters. Each entry in extra_headers has to bring its own line end, as the Location
// header does.
QByteArray response(int status, const QByteArray &reason, const QByteArray &body,
                    const QByteArray &extra_headers = QByteArray())
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: application/json\r\n"
           + extra_headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n"
           + body;
}

QByteArray many_devices()
{
    QByteArray body = "[";
    for (int i = 0; i < HostileRestPeer::MANY_DEVICES; ++i) {
        if (i)
            body += ',';
        // The index is spread over the last three address bytes, so each device has its own
        // address. For i = 300 this gives id 301, address aa:bb:cc:00:01:2c and room 400.
        body += QStringLiteral(R"({"id":%1,"mac_address":"aa:bb:cc:%2:%3:%4","baby_name":"宝宝%1","room_number":"%5"})")
                    .arg(i + 1)
                    .arg((i >> 16) & 0xff, 2, 16, QLatin1Char('0'))
                    .arg((i >> 8) & 0xff, 2, 16, QLatin1Char('0'))
                    .arg(i & 0xff, 2, 16, QLatin1Char('0'))
                    .arg(100 + i)
                    .toUtf8();
    }
    return body + ']';
}

// One request read from a connection: its head and body as they came.
struct Request
{
    QByteArray head;
    QByteArray body;
    QString path;
};

// The request once complete; nullopt-like empty path while bytes are missing.
bool take_request(QByteArray &buffer, Request &out)
{
    // Nothing is taken from the buffer until head and body are both complete, so the caller can
    // append more bytes and try again.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QByteArray head = buffer.left(end + 4);
    // Stays 0 for a request without the header, such as a plain GET, which is then complete at the
    // blank line.
    qsizetype length = 0;
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    if (buffer.size() < end + 4 + length)
        return false;
    out.head = head;
    out.body = buffer.mid(end + 4, length);
    // The request line is method, target and version, so the target is the second word. Its query
    // is cut off because faults and hits are keyed by the bare path: "/api/devices/?page=2" counts
    // as "/api/devices/".
    const QList<QByteArray> first = head.left(head.indexOf("\r\n")).split(' ');
    QByteArray target = first.size() > 1 ? first.at(1) : QByteArray();
    if (const qsizetype q = target.indexOf('?'); q >= 0)
        target.truncate(q);
    out.path = QString::fromLatin1(target);
    buffer.remove(0, end + 4 + length);
    return true;
}

// The head with "Connection: close", so the upstream ends its answer by closing.
QByteArray closing_head(const QByteArray &head)
{
    // The head is rebuilt line by line without its closing blank line; kept, that line would end
    // the head before the added header.
    QByteArray out;
    for (const QByteArray &line : head.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.toLower().startsWith("connection:"))
            continue;
        out += trimmed + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

} // namespace

// Lives on the peer's thread: the listener and every connection.
class HostilePeerServer final : public QObject
{
public:
    explicit HostilePeerServer(HostileRestPeer &peer)
        : m_peer(peer)
    {
    }

    // Has to run on the peer's thread, since the QTcpServer and its sockets belong to the thread
    // that creates them. Port 0 lets the system choose; a return of 0 means listening failed.
    quint16 listen()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server->nextPendingConnection())
                _serve(client);
        });
        return m_server->serverPort();
    }

private:
    void _serve(QTcpSocket *client)
    {
        // A request may arrive in several pieces, so the bytes are shared between readyRead calls
        // and freed with the connection's handler.
        auto buffer = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, this, [this, client, buffer] {
            *buffer += client->readAll();
            Request request;
            if (take_request(*buffer, request))
                _answer(client, request);
        });
    }

    void _answer(QTcpSocket *client, const Request &request)
    {
        using Fault = HostileRestPeer::Fault;
        // This call also counts the hit, so it is made exactly once for each request.
        const Fault fault = m_peer.fault_for(request.path);
        const QPointer<QTcpSocket> guarded(client);
        switch (fault) {
        case Fault::None:
            _pass(client, request);
            return;
        case Fault::Slow:
            // With the client as context, the timer is dropped if the connection is deleted first.
            // The delay is read now, so a later set_slow_ms() does not move an answer already
            // waiting.
            QTimer::singleShot(m_peer.slow_ms(), client, [this, guarded, request] {
                if (guarded && guarded->state() == QAbstractSocket::ConnectedState)
                    _pass(guarded, request);
            });
            return;
        case Fault::Trickle: {
            // One byte of the promised 100000 goes out now and one more each second, so data keeps
            // flowing for over a day and a client that only watches for silence keeps waiting.
            client->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n[");
            auto *timer = new QTimer(client);
            connect(timer, &QTimer::timeout, client, [client] { client->write(" "); });
            timer->start(1000);
            return;
        }
        case Fault::ServerError:
            _send_and_close(client, response(500, "Internal Server Error", R"({"detail":"服务器内部错误"})"));
            return;
        case Fault::Redirect:
            _send_and_close(client, response(302, "Found", QByteArray(), "Location: http://127.0.0.1:9/\r\n"));
            return;
        case Fault::Cut:
            client->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n"
                          R"([{"id":1,"mac_address":"aa:bb)");
            // abort() throws away unsent bytes, so the half answer is pushed to the kernel first.
            client->flush();
            client->abort();
            client->deleteLater();
            return;
        case Fault::Huge:
            _send_huge(client);
            return;
        case Fault::Junk:
            _send_and_close(client, response(200, "OK", "<html>502 Bad Gateway</html>"));
            return;
        case Fault::WrongShape:
            _send_and_close(client, response(200, "OK", R"({"devices":"none","detail":"维护中"})"));
            return;
        case Fault::ManyDevices:
            _send_and_close(client, response(200, "OK", many_devices()));
            return;
        }
    }

    void _send_and_close(QTcpSocket *client, const QByteArray &bytes)
    {
        client->write(bytes);
        // Qt closes only after the pending bytes are written, so the answer is not cut short.
        client->disconnectFromHost();
    }

    void _send_huge(QTcpSocket *client)
    {
        client->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(HostileRestPeer::HUGE_BYTES) + "\r\n\r\n");
        auto sent = std::make_shared<qint64>(0);
        // The body is 800 chunks of 64 KB, which makes exactly the 52428800 bytes promised in the
        // header.
        const QByteArray chunk(64 * 1024, ' ');
        auto more = [client, sent, chunk] {
            // Refilled as the kernel takes it, so memory stays small.
            while (*sent < HostileRestPeer::HUGE_BYTES && client->bytesToWrite() < 4 * chunk.size()) {
                client->write(chunk);
                *sent += chunk.size();
            }
            if (*sent >= HostileRestPeer::HUGE_BYTES)
                client->disconnectFromHost();
        };
        // Each bytesWritten signal tops the buffer up again, and the direct call below sends the
        // first chunks, without which no signal would come.
        connect(client, &QTcpSocket::bytesWritten, client, more);
        more();
    }

    // Upstream answers in a few milliseconds; blocking here is short.
    void _pass(QTcpSocket *client, const Request &request)
    {
        QTcpSocket upstream;
        upstream.connectToHost(QHostAddress::LocalHost, m_peer.m_upstream_port);
        if (!upstream.waitForConnected(5000)) {
            client->abort();
            client->deleteLater();
            return;
        }
        upstream.write(closing_head(request.head) + request.body);
        QByteArray answer;
        QElapsedTimer elapsed;
        elapsed.start();
        // The upstream closing the connection marks the end of the answer, which is why the
        // request went out with a rewritten head. Waiting in steps of 200 ms lets the 10 second
        // limit be checked in between.
        while (upstream.state() == QAbstractSocket::ConnectedState && elapsed.elapsed() < 10000) {
            upstream.waitForReadyRead(200);
            answer += upstream.readAll();
        }
        // Picks up bytes that arrived together with the close.
        answer += upstream.readAll();
        _send_and_close(client, answer);
    }

    HostileRestPeer &m_peer;
    QTcpServer *m_server = nullptr;
};

HostileRestPeer::HostileRestPeer(quint16 upstream_port)
    : m_upstream_port(upstream_port)
{
    m_thread.setObjectName(QStringLiteral("hostile_rest_peer"));
}

HostileRestPeer::~HostileRestPeer()
{
    // The server and its child sockets must be deleted on their own thread, while its event loop
    // still runs; hence the blocking call before quit().
    if (m_server)
        QMetaObject::invokeMethod(m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool HostileRestPeer::start()
{
    // The thread must be running before the blocking call below, which would otherwise wait
    // forever.
    m_thread.start();
    m_server = new HostilePeerServer(*this);
    m_server->moveToThread(&m_thread);
    quint16 port = 0;
    // Blocking also keeps the local port variable alive while the other thread writes to it.
    QMetaObject::invokeMethod(m_server, [this, &port] { port = m_server->listen(); }, Qt::BlockingQueuedConnection);
    m_port = port;
    return m_port != 0;
}

QString HostileRestPeer::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void HostileRestPeer::set_fault(const QString &path, Fault fault)
{
    QMutexLocker lock(&m_mutex);
    if (fault == Fault::None)
        m_faults.remove(path);
    else
        m_faults.insert(path, fault);
}

void HostileRestPeer::clear_faults()
{
    QMutexLocker lock(&m_mutex);
    m_faults.clear();
}

void HostileRestPeer::set_slow_ms(int ms)
{
    QMutexLocker lock(&m_mutex);
    m_slow_ms = ms;
}

int HostileRestPeer::hits(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return m_hits.value(path);
}

HostileRestPeer::Fault HostileRestPeer::fault_for(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    ++m_hits[path];
    return m_faults.value(path, Fault::None);
}

int HostileRestPeer::slow_ms() const
{
    QMutexLocker lock(&m_mutex);
    return m_slow_ms;
}

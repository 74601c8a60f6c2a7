/*
 * Sends a test's files, manifests and service answers to the simulator over HTTP, signs bytes with
 * a throwaway key, and runs a small raw-socket server for oversized answers. The publishing calls
 * keep no state: each is one request, and success means status 200. The streaming server does keep
 * state: start() binds the socket before its thread exists, the thread then accepts and answers
 * one client at a time, and the counters and the stop flag are atomic because the test's thread
 * uses them too.
 */
#include "update_site.h"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bool UpdateSite::publish_manifest(const QByteArray &bytes) const
{
    return m_sim.request_raw("PUT", QStringLiteral("/_sim/update/manifest"), bytes).status == 200;
}

bool UpdateSite::publish_service_answer(const Json &answer) const
{
    return m_sim.request("PUT", QStringLiteral("/_sim/update/service"), Json{{"answer", answer}}).status == 200;
}

Json UpdateSite::last_service_request() const
{
    // A failed call, an answer that is no object and an object without "request" all give the same
    // null Json, so a caller can't tell them apart.
    const SimulatorFixture::Reply r = m_sim.request("GET", QStringLiteral("/_sim/update/service/last-request"));
    const Json j = r.json();
    return r.status == 200 && j.is_object() ? j.value("request", Json()) : Json();
}

bool UpdateSite::publish_file(const QString &name, const QByteArray &bytes) const
{
    return m_sim.request_raw("PUT", QStringLiteral("/_sim/update/files/") + name, bytes).status == 200;
}

bool UpdateSite::generate_file(const QString &name, qint64 size) const
{
    return m_sim.request("POST", QStringLiteral("/_sim/update/files/%1/generate").arg(name), Json{{"size", size}})
               .status
        == 200;
}

bool UpdateSite::set_file_options(const QString &name, const Json &options) const
{
    return m_sim.request("POST", QStringLiteral("/_sim/update/files/%1/options").arg(name), options).status == 200;
}

bool UpdateSite::clear() const { return m_sim.request("DELETE", QStringLiteral("/_sim/update")).status == 200; }

TestSigner::TestSigner()
    : m_public(crypto_sign_PUBLICKEYBYTES, '\0')
    , m_secret(crypto_sign_SECRETKEYBYTES, '\0')
{
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is an error and several signers may exist in one process.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(m_public.data()),
                        reinterpret_cast<unsigned char *>(m_secret.data()));
}

QString TestSigner::public_key_hex() const { return QString::fromLatin1(m_public.toHex()); }

QByteArray TestSigner::sign(const QByteArray &message) const
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char *>(m_secret.constData()));
    return signature;
}

StreamingPeer::StreamingPeer(qint64 body_bytes, bool with_length, int status)
    : m_body_bytes(body_bytes)
    , m_with_length(with_length)
    , m_status(status)
{
}

StreamingPeer::~StreamingPeer()
{
    // The order matters: the flag ends the thread's loops, the join waits for that, and only then
    // is the listener closed, since the thread still polls it until it returns. joinable() is
    // false when start() was not called or failed.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

bool StreamingPeer::start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, so the system picks a free one and getsockname() tells
    // which. On failure the socket stays in m_listener for the destructor to close.
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_listener, 8) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { _serve(); });
    return true;
}

QString StreamingPeer::url(const QString &path) const
{
    // The path needs its leading slash. It is filled in last, so percent escapes in it are not
    // taken for place markers. The port is known only after start().
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void StreamingPeer::_serve()
{
    while (!m_stop) {
        pollfd waiting{m_listener, POLLIN, 0};
        // The wait is cut to 100 ms so that a raised stop flag is noticed even when no client
        // comes.
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        _answer(fd);
        ::close(fd);
    }
}

void StreamingPeer::_answer(int fd)
{
    // The request, body included, so that the client is never cut off mid-send.
    QByteArray request;
    // Stays -1 until the blank line after the headers has arrived; from then on it is the size of
    // the whole request, head and body.
    qsizetype needed = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_stop && std::chrono::steady_clock::now() < give_up) {
        if (needed < 0) {
            const qsizetype end = request.indexOf("\r\n\r\n");
            if (end >= 0) {
                needed = end + 4;
                // Splitting at the line feed leaves a carriage return, which trimmed() removes.
                // With the blank line at offset 80 and "Content-Length: 12", needed becomes 84 +
                // 12 = 96. Without that header the request ends with its head.
                for (const QByteArray &line : request.left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        needed += line.mid(15).trimmed().toLongLong();
            }
        }
        if (needed >= 0 && request.size() >= needed)
            break;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, n);
    }
    // Also reached when the ten seconds ran out or the peer is stopping; an incomplete request is
    // neither counted nor answered.
    if (needed < 0 || request.size() < needed)
        return;
    ++m_requests;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(m_status) + (m_status == 200 ? " OK" : " Failed")
        + "\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    if (m_with_length)
        head += "Content-Length: " + QByteArray::number(m_body_bytes) + "\r\n";
    head += "\r\n";
    if (::send(fd, head.constData(), static_cast<size_t>(head.size()), MSG_NOSIGNAL) != head.size())
        return;
    // One line is 43 bytes, so the chunk is 43 * 1524 = 65532 bytes, just under 64 KiB.
    static const QByteArray chunk = QByteArray("1.0.3 0123456789abcdefghijklmnopqrstuvwxyz\n").repeated(1524);
    qint64 left = m_body_bytes;
    while (left > 0 && !m_stop) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 100) <= 0)
            continue;
        if (writable.revents & (POLLERR | POLLHUP))
            return;
        // MSG_DONTWAIT lets the socket take just part of the chunk instead of blocking, which
        // keeps the stop flag in reach. The next round starts at the chunk's beginning again, so
        // after a partial send a line may break off; only the total number of bytes is exact.
        const auto n = ::send(fd, chunk.constData(), static_cast<size_t>(std::min<qint64>(left, chunk.size())),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return; // the client hung up
        }
        left -= n;
        m_sent += n;
    }
}

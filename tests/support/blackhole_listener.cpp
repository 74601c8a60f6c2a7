/*
 * Makes a loopback port that leaves new connects pending, and can later close or reopen it. The
 * constructor binds a port the system picks, then opens connections until one hangs; that proves
 * the queue full and publishes the port. The earlier ones stay open until destruction to keep the
 * queue full. After close_listener(), reopen() takes the same port and accepted() counts who came
 * back.
 */
#include "blackhole_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

BlackholeListener::BlackholeListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::listen(m_fd, 0) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    // Fill the queue until a connect no longer completes.
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so a connect that gets no answer shows up as a 200 ms poll without POLLOUT
        // rather than holding the constructor.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int rc = ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        pollfd waiting{filler, POLLOUT, 0};
        if (rc != 0 && ::poll(&waiting, 1, 200) != 1) {
            ::close(filler);
            m_port = ntohs(address.sin_port);
            return;
        }
        m_fillers << filler;
    }
}

BlackholeListener::~BlackholeListener()
{
    close_listener();
    for (const int fd : std::as_const(m_fillers))
        ::close(fd);
}

void BlackholeListener::close_listener()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool BlackholeListener::reopen()
{
    close_listener();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    return ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && ::listen(m_fd, 16) == 0;
}

int BlackholeListener::accepted()
{
    // The loop ends when the queue is empty, because reopen() made the socket non-blocking.
    for (int peer; (peer = ::accept(m_fd, nullptr, nullptr)) >= 0;) {
        ::close(peer);
        ++m_accepted;
    }
    return m_accepted;
}

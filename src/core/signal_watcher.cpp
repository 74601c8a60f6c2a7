/*
 * The file-wide descriptor pair links the signal handler to the event loop and also marks that a
 * watcher is installed. The constructor opens it before setting the handlers, and the destructor
 * restores the default actions before closing it, so that order has to stay.
 */
#include "signal_watcher.h"

#include "utils/logging.h"

#include <QSocketNotifier>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifndef Q_OS_WIN
namespace {

int g_fds[2] = {-1, -1};
constexpr int WATCHED[] = {SIGTERM, SIGINT};

extern "C" void on_signal(int signal_number)
{
    // write() can change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe means a request is already pending: dropping this one loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(g_fds[0], &byte, 1);
    errno = saved;
}

} // namespace
#endif

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
#ifndef Q_OS_WIN
    if (g_fds[0] >= 0)
        return; // another watcher owns the handlers
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_fds) != 0) {
        logging::diag(QStringLiteral("无法监听终止信号: socketpair 失败"));
        // Back to -1, so a later watcher can try again.
        g_fds[0] = g_fds[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { _on_readable(); });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : WATCHED)
        ::sigaction(s, &action, nullptr);
#endif
}

SignalWatcher::~SignalWatcher()
{
#ifndef Q_OS_WIN
    // Without a notifier this instance never took the handlers, and the descriptors may belong to
    // another watcher.
    if (!m_notifier)
        return;
    for (int s : WATCHED)
        ::signal(s, SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_fds[0]);
    ::close(g_fds[1]);
    g_fds[0] = g_fds[1] = -1;
#endif
}

void SignalWatcher::_on_readable()
{
#ifndef Q_OS_WIN
    unsigned char bytes[16];
    // Takes up to 16 pending signals at once; a failed read gives -1 and the loop emits nothing.
    const ssize_t n = ::read(g_fds[1], bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i)
        emit termination_requested(bytes[i]);
#endif
}

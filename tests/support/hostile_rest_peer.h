#pragma once

#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>

class HostilePeerServer;

// A loopback HTTP peer in front of a real server (the simulator): requests
// pass through to it unless their path was given a fault, which the peer then
// acts out itself. It runs on a thread of its own, so its slow and trickling
// answers never hold the thread of the test.
class HostileRestPeer final
{
public:
    enum class Fault {
        None,        // passed through
        Slow,        // the answer comes after slow_ms
        Trickle,     // a 200 whose body arrives one byte a second
        ServerError, // 500 with a detail
        Redirect,    // 302 elsewhere
        Cut,         // half an answer, then the connection is dropped
        Huge,        // a 50 MB body
        Junk,        // a 200 that is not JSON
        WrongShape,  // a 200 with an object where a list belongs
        ManyDevices, // a 200 with a list of 10,000 devices
    };

    static constexpr int MANY_DEVICES = 10000;
    static constexpr qint64 HUGE_BYTES = 50LL * 1024 * 1024;

    explicit HostileRestPeer(quint16 upstream_port);
    ~HostileRestPeer();
    Q_DISABLE_COPY_MOVE(HostileRestPeer)

    bool start();
    quint16 port() const { return m_port; }
    QString base_url() const;

    // path: exact, without the query ("/api/devices/"). Fault::None clears it.
    void set_fault(const QString &path, Fault fault);
    void clear_faults();
    void set_slow_ms(int ms);
    // Requests of the path seen so far, faulted or not.
    int hits(const QString &path) const;

private:
    friend class HostilePeerServer;
    Fault fault_for(const QString &path);
    int slow_ms() const;

    const quint16 m_upstream_port;
    quint16 m_port = 0;
    QThread m_thread;
    HostilePeerServer *m_server = nullptr;
    mutable QMutex m_mutex;
    QMap<QString, Fault> m_faults;
    QMap<QString, int> m_hits;
    int m_slow_ms = 40000;
};

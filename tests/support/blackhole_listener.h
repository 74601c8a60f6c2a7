#pragma once

#include <QList>
#include <QtGlobal>

// A loopback port whose listener never takes a connection: its accept queue
// is full, so the kernel drops further SYNs and a connect stays pending, as
// towards an unreachable host. Closing the listener turns the next SYN
// retransmit into a refusal.
class BlackholeListener final
{
public:
    BlackholeListener();
    ~BlackholeListener();
    Q_DISABLE_COPY_MOVE(BlackholeListener)

    // 0 when the queue could not be filled.
    quint16 port() const { return m_port; }
    void close_listener();
    // An ordinary listener on the same port, to see whether anyone comes back.
    bool reopen();
    int accepted();

private:
    int m_fd = -1;
    quint16 m_port = 0;
    int m_accepted = 0;
    QList<int> m_fillers;
};

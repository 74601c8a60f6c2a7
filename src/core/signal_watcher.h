#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal on the GUI thread. The handler
// only writes the signal number into a socket pair (nothing else is safe
// there); a QSocketNotifier on the other end emits termination_requested.
// One instance per process; the handlers go back to the defaults when it is
// destroyed. On Windows it does nothing.
class SignalWatcher final : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;
    Q_DISABLE_COPY_MOVE(SignalWatcher)

    bool is_active() const { return m_notifier != nullptr; }

signals:
    void termination_requested(int signal_number);

private:
    void _on_readable();

    QSocketNotifier *m_notifier = nullptr;
};

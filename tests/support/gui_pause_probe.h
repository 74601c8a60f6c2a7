#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QTimer>

#include <algorithm>

// How long the GUI thread's event loop was held: a 50 ms timer on that thread,
// the longest gap between two of its ticks, less the time the thread spent
// waiting for a CPU in that gap. A busy machine's scheduler is no pause of the
// program's; long work or a blocking call on the GUI thread is, and counts
// whole. Where the kernel gives no run-queue figure the gap counts whole.
class GuiPauseProbe final
{
public:
    GuiPauseProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { tick(); });
        reset();
        m_timer.start(50);
    }
    qint64 longest_ms() const { return m_longest; }
    // The run-queue wait left out of the longest gap, for a failure message.
    qint64 waited_ms() const { return m_waited; }
    void reset()
    {
        m_clock.start();
        m_wait_ns = run_queue_wait_ns();
        m_longest = 0;
        m_waited = 0;
    }

private:
    void tick()
    {
        const qint64 gap = m_clock.restart();
        const qint64 wait_ns = run_queue_wait_ns();
        const qint64 waited = std::max<qint64>(0, (wait_ns - m_wait_ns) / 1000000);
        m_wait_ns = wait_ns;
        const qint64 held = std::max<qint64>(0, gap - waited);
        if (held > m_longest) {
            m_longest = held;
            m_waited = waited;
        }
    }

    // The calling thread's time runnable but not running, in ns (the second
    // field of its schedstat), or 0.
    static qint64 run_queue_wait_ns()
    {
        QFile file(QStringLiteral("/proc/thread-self/schedstat"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        return fields.size() >= 2 ? fields.at(1).toLongLong() : 0;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_wait_ns = 0;
    qint64 m_longest = 0;
    qint64 m_waited = 0;
};

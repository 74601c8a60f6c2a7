#pragma once

#include <QEventLoop>
#include <QTimer>

#include <functional>

// Runs a real Qt event loop (no sleeping in between, so timers and probes keep
// their timing) until done() or the time-out; the result of done().
inline bool run_loop_until(const std::function<bool()> &done, int timeout_ms)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    poll.start(20);
    loop.exec();
    return done();
}

#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

// Runs `action` once on the first visible top-level widget of type T (and,
// when given, with this title) as soon as it shows: the way to answer a
// modal dialog whose exec() the test is inside. Polls every 20 ms from the
// event loop the dialog runs and gives up after timeout_ms. The timer is the
// connection's context, so nothing runs once it is gone.
template <class T>
void when_shown(const std::function<void(T *)> &action, const QString &title = QString(), int timeout_ms = 10000)
{
    auto *timer = new QTimer(QCoreApplication::instance());
    QElapsedTimer started;
    started.start();
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, started, action, title, timeout_ms] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *found = qobject_cast<T *>(w);
            if (found && found->isVisible() && (title.isEmpty() || found->windowTitle() == title)) {
                timer->stop();
                timer->deleteLater();
                action(found);
                return;
            }
        }
        if (started.elapsed() > timeout_ms) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

/*
 * Starts a report build on a worker thread and passes its progress and result back as signals.
 * start() first ends the earlier build, then gives the new one a stop flag and a number of its
 * own. What the worker queues is delivered later, so each queued call checks that number and
 * m_running before it emits.
 */
#include "core/shift_report_builder.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

ShiftReportBuilder::ShiftReportBuilder(QObject *parent)
    : QObject(parent)
{
}

ShiftReportBuilder::~ShiftReportBuilder()
{
    cancel();
    _finish_thread();
}

void ShiftReportBuilder::cancel()
{
    if (m_cancel)
        m_cancel->store(true);
    m_running = false;
}

void ShiftReportBuilder::_finish_thread()
{
    if (!m_thread)
        return;
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

void ShiftReportBuilder::start(const ReportRequest &request)
{
    cancel();
    _finish_thread(); // a cancelled build stops after the device it is reading
    // A fresh flag per build: the old one stays set, and the worker's copy of the pointer keeps
    // its flag alive.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    const quint64 generation = ++m_generation;
    m_running = true;
    QPointer<ShiftReportBuilder> self(this);
    auto flag = m_cancel;
    m_thread = QThread::create([self, flag, request, generation] {
        auto report_progress = [self, generation](int done, int total) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, generation, done, total] {
                    if (self && self->m_generation == generation && self->m_running)
                        emit self->progress(done, total);
                },
                Qt::QueuedConnection);
        };
        ShiftReport report = build_shift_report(request, report_progress, flag.get());
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, report = std::move(report)] {
                if (!self || self->m_generation != generation || !self->m_running)
                    return;
                // Cleared before the signal, so a slot sees is_running() as false and may call
                // start().
                self->m_running = false;
                emit self->finished(report);
            },
            Qt::QueuedConnection);
    });
    m_thread->setObjectName(QStringLiteral("shift_report"));
    m_thread->start(QThread::LowPriority);
}

#pragma once

#include "core/shift_report.h"

#include <QObject>

#include <atomic>
#include <memory>

class QThread;

// Runs build_shift_report on a thread of its own, so the window stays
// responsive while a week of readings is read. One build at a time: a new
// start cancels the running one, whose result is then dropped. Results and
// progress arrive on the builder's thread (the GUI thread) by queued calls.
class ShiftReportBuilder final : public QObject
{
    Q_OBJECT

public:
    explicit ShiftReportBuilder(QObject *parent = nullptr);
    // Cancels and waits for a running build.
    ~ShiftReportBuilder() override;
    Q_DISABLE_COPY_MOVE(ShiftReportBuilder)

    void start(const ReportRequest &request);
    void cancel();
    bool is_running() const { return m_running; }

signals:
    void progress(int done, int total);
    void finished(const ShiftReport &report);

private:
    void _finish_thread();

    QThread *m_thread = nullptr;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    quint64 m_generation = 0;
    bool m_running = false;
};

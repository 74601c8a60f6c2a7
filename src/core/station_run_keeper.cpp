/*
 * Keeps a record in the history database of when the station's run began, that it is still going,
 * and when it ended cleanly. The start is written on the caller's connection; after that a timer
 * launches short-lived threads, each with a connection of its own, that mark the run alive. The
 * run record passes between the threads through a mutex-guarded shared block, and at most one mark
 * is under way at a time. Stopping waits for that mark before it writes the end.
 */
#include "core/station_run_keeper.h"

#include "db/schema.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <exception>

namespace {

// A mark waits no longer than this for the file: one missed is made at the
// next interval. The stop waits as any connection does (db::BUSY_TIMEOUT_MS).
constexpr int MARK_WAIT_MS = 1000;

} // namespace

StationRunKeeper::StationRunKeeper(const QString &db_path, int alive_interval_ms, QObject *parent)
    : QObject(parent)
    , m_db_path(db_path)
    , m_timer(new QTimer(this))
    , m_shared(std::make_shared<Shared>())
{
    m_timer->setInterval(alive_interval_ms);
    connect(m_timer, &QTimer::timeout, this, &StationRunKeeper::_mark_alive);
}

StationRunKeeper::~StationRunKeeper()
{
    m_timer->stop();
    _wait_for_mark();
}

void StationRunKeeper::start(SQLite::Database &db)
{
    try {
        const db::StationRun run = db::start_station_run(db, clock_source::now());
        QMutexLocker lock(&m_shared->lock);
        m_shared->run = run;
    } catch (const std::exception &e) {
        qCWarning(lcData).noquote() << QStringLiteral("无法记录监护开始: ") + jsonutil::qs(e.what());
    }
    m_timer->start();
}

db::StationRun StationRunKeeper::run() const
{
    QMutexLocker lock(&m_shared->lock);
    return m_shared->run;
}

void StationRunKeeper::_wait_for_mark()
{
    if (!m_marking)
        return;
    // A QThread object must not be destroyed while its thread runs, so the delete follows the
    // wait.
    m_marking->wait();
    delete m_marking;
    m_marking = nullptr;
}

void StationRunKeeper::_mark_alive()
{
    if (m_stopped)
        return;
    if (m_marking) {
        if (!m_marking->isFinished())
            return; // the last mark still waits for the file: this one would say no more
        _wait_for_mark();
    }
    // Captures copies of the path and the shared pointer instead of this, so the thread touches no
    // member of the keeper.
    m_marking = QThread::create([path = m_db_path, shared = m_shared] {
        try {
            SQLite::Database db = db::open_database(path);
            db.setBusyTimeout(MARK_WAIT_MS);
            db::StationRun run;
            {
                // The lock covers the copy and not the database work, so run() on the GUI thread
                // does not wait for a busy file.
                QMutexLocker lock(&shared->lock);
                run = shared->run;
            }
            run = db::mark_station_run_alive(db, run, clock_source::now());
            QMutexLocker lock(&shared->lock);
            shared->run = run;
        } catch (const std::exception &e) {
            // The next mark tries again; a run left unmarked ends at its last mark.
            qCWarning(lcData).noquote() << QStringLiteral("无法记录监护运行: ") + jsonutil::qs(e.what());
        }
    });
    m_marking->setObjectName(QStringLiteral("station_run_mark"));
    m_marking->start(QThread::LowPriority);
}

void StationRunKeeper::stop()
{
    if (m_stopped)
        return;
    // Set before the timer stops and the thread is awaited, so a later call of _mark_alive() does
    // nothing.
    m_stopped = true;
    m_timer->stop();
    _wait_for_mark();
    // Read after the wait, so it includes what the last mark wrote back. An id of 0 means no run
    // was stored, and there is nothing to end.
    const db::StationRun run = this->run();
    if (run.id == 0)
        return;
    try {
        SQLite::Database db = db::open_database(m_db_path);
        db::stop_station_run(db, run, clock_source::now());
    } catch (const std::exception &e) {
        qCWarning(lcData).noquote() << QStringLiteral("无法记录监护结束: ") + jsonutil::qs(e.what());
    }
}

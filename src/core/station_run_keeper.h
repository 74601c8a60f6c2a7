#pragma once

#include "db/station_run.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class QThread;
class QTimer;

namespace SQLite {
class Database;
}

// The data store's run in the history (db/station_run.h), so the shift
// report counts missing readings only while the station ran: started with
// the store, marked alive every interval on a thread of its own (the GUI
// thread never waits for the file), stopped at the store's clean end.
class StationRunKeeper final : public QObject
{
    Q_OBJECT

public:
    static constexpr int ALIVE_INTERVAL_MS = 60000;

    explicit StationRunKeeper(const QString &db_path, int alive_interval_ms = ALIVE_INTERVAL_MS,
                              QObject *parent = nullptr);
    // Waits for a mark under way; stores no stop (stop() does).
    ~StationRunKeeper() override;
    Q_DISABLE_COPY_MOVE(StationRunKeeper)

    // Starts the run on db, inside the caller's transaction. A failure is
    // logged; the next mark starts the run then.
    void start(SQLite::Database &db);
    // The clean end: no more marks, the stop stored. Once only.
    void stop();
    db::StationRun run() const;

private:
    void _mark_alive();
    void _wait_for_mark();

    struct Shared
    {
        mutable QMutex lock;
        db::StationRun run;
    };
    const QString m_db_path;
    QTimer *m_timer = nullptr;
    std::shared_ptr<Shared> m_shared;
    QThread *m_marking = nullptr;
    bool m_stopped = false;
};

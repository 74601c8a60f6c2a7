/*
 * Records runs as rows of station_run, each found again by the id and start time handed out at its
 * start. The caller must keep the pair that marking returns, as it may name a new row.
 */
#include "db/station_run.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace db {

StationRun start_station_run(SQLite::Database &db, double now)
{
    SQLite::Statement insert(db, "INSERT INTO station_run (started_at, alive_at) VALUES (?, ?)");
    insert.bind(1, now);
    insert.bind(2, now);
    insert.exec();
    return StationRun{db.getLastInsertRowid(), now};
}

StationRun mark_station_run_alive(SQLite::Database &db, const StationRun &run, double now)
{
    // The start identifies the run too: a copy put in place of the file may
    // hold another run under the same id.
    SQLite::Statement mark(db, "UPDATE station_run SET alive_at = MAX(alive_at, ?)"
                               " WHERE id = ? AND started_at = ? AND stopped_at IS NULL");
    // MAX keeps alive_at from going back with the clock: a mark at 480 after one at 500 leaves
    // 500.
    mark.bind(1, now);
    mark.bind(2, static_cast<int64_t>(run.id));
    mark.bind(3, run.started_at);
    // Id 0 skips the update. No changed row means the run is missing or already stopped, so a new
    // one starts.
    if (run.id != 0 && mark.exec() == 1)
        return run;
    return start_station_run(db, now);
}

void stop_station_run(SQLite::Database &db, const StationRun &run, double now)
{
    SQLite::Statement stop(db, "UPDATE station_run SET alive_at = MAX(alive_at, ?), stopped_at = ?"
                               " WHERE id = ? AND started_at = ? AND stopped_at IS NULL");
    stop.bind(1, now);
    stop.bind(2, now);
    stop.bind(3, static_cast<int64_t>(run.id));
    stop.bind(4, run.started_at);
    stop.exec();
}

} // namespace db

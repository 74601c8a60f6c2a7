#pragma once

#include <QtGlobal>

namespace SQLite {
class Database;
}

// The station's runs in the history (table station_run): the data store
// starts one when it opens the file, marks it alive every minute and stops it
// at a clean end. A run without a stop ended at its last mark.
namespace db {

struct StationRun
{
    qint64 id = 0; // 0: none
    double started_at = 0;
};

// A run from now. Throws when the file cannot take it.
StationRun start_station_run(SQLite::Database &db, double now);

// Marks the run alive at now. A file that does not hold it (made anew or
// replaced under the program) gets a run of its own from now, returned.
// Throws when the file cannot take it.
StationRun mark_station_run_alive(SQLite::Database &db, const StationRun &run, double now);

// Marks the run's clean end at now. Throws when the file cannot take it.
void stop_station_run(SQLite::Database &db, const StationRun &run, double now);

} // namespace db

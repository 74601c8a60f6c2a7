#pragma once

#include "core/shift_report.h"

#include <QList>
#include <QString>

// A generated ward history for report tests and benchmarks: every device
// reports temp, rr, wave and sleep once a second (whole seconds from start),
// with a hole in the data of some devices, breathing pauses of known length,
// and alarm events of every type and status with their processing-log rows.
// Events fall on every whole hour from start, so hour-aligned windows have
// events exactly on their edges.
struct ReportHistoryShape
{
    int devices = 54;
    double start = 0; // Unix seconds, a whole second
    double hours = 12;
    int events_per_device = 24; // besides the ones on whole hours
    bool readings = true;
    int reading_step = 1; // seconds between a device's readings
    // Readings written second by second across the ward, as the live writer
    // stores them, rather than device by device: one device's rows then
    // lie spread over the whole table.
    bool interleaved = false;
    // The writer's minute summaries beside the rows, as the live ward has
    // them; without, as a file kept before there were any.
    bool minute_summaries = true;
    // One run of the station over the history, stopped at its end, as the
    // data store records it; without, the history's file has no run.
    bool station_run = true;
};

struct ReportHistory
{
    QList<ReportDeviceInput> devices; // room order
    qint64 reading_rows = 0;
    qint64 event_rows = 0;
};

// The alarm types the generator raises: the seven of the rules and one the
// category table does not know.
extern const QStringList REPORT_HISTORY_ALARM_TYPES;

namespace SQLite {
class Database;
}

// Writes every (device, minute) summary anew from the rows, in one
// transaction: for a history kept from before there were summaries.
void write_minute_summaries(SQLite::Database &db);

// Creates the schema when missing and appends the history.
ReportHistory generate_report_history(const QString &db_path, const ReportHistoryShape &shape);

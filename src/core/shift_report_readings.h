#pragma once

#include "core/shift_report.h"

#include <QList>
#include <QString>

namespace SQLite {
class Database;
}

#include <atomic>
#include <functional>

namespace shift_report {

// Fills the readings of every baby (count against the rate, temperature
// range, longest pause) from the history at request.db_path, on up to
// request.threads read-only connections side by side. progress gets the
// work done and its total (in no particular unit); cancel ends early.
// Returns an error text, empty when every baby is filled. Throws nothing.
QString fill_readings(const ReportRequest &request, QList<BabySummary> &babies,
                      const std::function<void(int, int)> &progress, const std::atomic<bool> *cancel);

// From now on a query on db ends early (and throws) once cancel is set.
void interrupt_when_cancelled(SQLite::Database &db, const std::atomic<bool> *cancel);

} // namespace shift_report

#pragma once

#include <QtGlobal>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3_stmt;

// What one device's readings of one stretch of time add up to for the shift
// report: how many rows, how many wave readings, the temperature range and
// enough of the no-breath runs to join stretches without their rows. The
// writer keeps one per device and minute in device_data_minute, so a report
// over days reads a row a minute instead of four a second.
namespace reading_summary {

inline constexpr int BUCKET_SECONDS = 60;

// The minute a reading at t belongs to: [minute * 60, minute * 60 + 60),
// exactly as a range query on the timestamp sees it.
inline qint64 bucket_of(double t)
{
    auto minute = static_cast<qint64>(std::floor(t / BUCKET_SECONDS));
    if (static_cast<double>(minute) * BUCKET_SECONDS > t)
        --minute; // the division rounded up to the next minute
    else if (static_cast<double>(minute + 1) * BUCKET_SECONDS <= t)
        ++minute;
    return minute;
}
inline double bucket_start(qint64 minute)
{
    return static_cast<double>(minute) * BUCKET_SECONDS;
}

struct Summary
{
    qint64 rows = 0; // device_data rows of any type
    qint64 waves = 0;
    bool any_temp = false;
    double temp_min = 0;
    double temp_max = 0;

    // The no-breath runs, as the report's pause rule finds them reading by
    // reading: a run is consecutive no-breath waves, ended by a breath (at
    // that reading) or by a hole longer than the gap limit (at its last
    // no-breath reading).
    bool any_wave = false;
    double first_t = 0; // first and last wave reading
    double last_t = 0;
    bool first_low = false; // the first wave reading is no breath: a leading run starts there
    bool lead_open = false; // ... and it lasts to the last reading
    double lead_end = 0;    // where the leading run ended, when it did
    double rest_longest = -1; // longest run that began after the first reading and ended; -1 none
    bool tail_in_run = false; // a run lasts to the last reading (it is no breath)
    double tail_start = 0;

    // False once a wave reading came before the one added last: the runs
    // are then not what the time order gives.
    bool in_order = true;

    // One device_data row, added in time order.
    void add(std::string_view data_type, double t, std::optional<double> value);
    // The readings of next, all later than these.
    void append(const Summary &next);
    // The longest run, a run still going counted up to its last reading; -1 none.
    double longest_pause() const;
};

// Column list of device_data_minute after mac_address and minute.
inline constexpr const char *SUMMARY_COLUMNS = "rows, waves, temp_min, temp_max, first_t, last_t, first_low, lead_open,"
                                               " lead_end, rest_longest, tail_in_run, tail_start";
// Stores one device's minute, replacing one there: bind it with bind_row.
extern const char *const STORE_SQL;

void bind_row(sqlite3_stmt *store, const std::string &mac, qint64 minute, const Summary &s);
// The summary from SUMMARY_COLUMNS, starting at first_column.
Summary read_columns(sqlite3_stmt *statement, int first_column);

} // namespace reading_summary

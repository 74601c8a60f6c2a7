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
    // What the pause rule does with a row.
    enum class Kind { other, temp, wave };
    static Kind kind_of(std::string_view data_type);

    qint64 rows = 0; // device_data rows of any type
    qint64 waves = 0;
    bool any_temp = false;
    double temp_min = 0;
    double temp_max = 0;
    double temp_last = 0; // the last temperature reading, with any_temp

    // The no-breath runs, as the record's pause rule finds them reading by
    // reading: a run is consecutive no-breath waves of a worn sensor, ended
    // by a breath or a temperature below the worn level (at that reading),
    // or by a hole longer than the gap limit (at its last no-breath
    // reading). Waves of a cold sensor say nothing and are passed over. The
    // fields below follow the rule's events: those waves and those
    // temperatures.
    bool any_wave = false; // any event
    double first_t = 0; // first and last event
    double last_t = 0;
    bool first_low = false; // the first event is no breath: a leading run starts there
    bool lead_open = false; // ... and it lasts to the last event
    double lead_end = 0;    // where the leading run ended, when it did
    double rest_longest = -1; // longest run that began after the first event and ended; -1 none
    bool tail_in_run = false; // a run lasts to the last event (it is no breath)
    double tail_start = 0;
    // A wave came before any temperature: the runs take the sensor as worn
    // from the start, as the record does before its first temperature.
    bool wave_before_temp = false;

    // False once a wave or temperature came before one added earlier, or a
    // piece appended took the sensor as worn where it was cold: the runs are
    // then not what the rows read one by one in time order give.
    bool in_order = true;

    // One device_data row, added in time order.
    void add(std::string_view data_type, double t, std::optional<double> value);
    void add(Kind kind, double t, std::optional<double> value);
    // The sensor's state before the first row, from an earlier temperature
    // reading: the rows then follow it, as the record does.
    void assume_temperature(double value);
    // The readings of next, all later than these.
    void append(const Summary &next);
    // The longest run from its first no-breath reading to its end, a run
    // still going counted up to its last reading; -1 none.
    double longest_pause() const;

private:
    enum class Worn : char { unknown, worn, cold };
    Worn _worn() const;
    void _append_event(double t, bool low);
    void _join_runs(const Summary &next);

    Worn m_assumed = Worn::unknown; // before any temperature of these rows
    bool m_any_read = false;        // the last wave or temperature added one by one
    double m_last_read = 0;
};

// Column list of device_data_minute after mac_address and minute.
inline constexpr const char *SUMMARY_COLUMNS = "rows, waves, temp_min, temp_max, first_t, last_t, first_low, lead_open,"
                                               " lead_end, rest_longest, tail_in_run, tail_start, temp_last,"
                                               " wave_before_temp";
// Stores one device's minute, replacing one there: bind it with bind_row.
extern const char *const STORE_SQL;

void bind_row(sqlite3_stmt *store, const std::string &mac, qint64 minute, const Summary &s);
// The summary from SUMMARY_COLUMNS, starting at first_column.
Summary read_columns(sqlite3_stmt *statement, int first_column);

} // namespace reading_summary

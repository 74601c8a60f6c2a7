#include "core/reading_summary.h"

#include "core/shift_report.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

namespace reading_summary {

namespace {

using shift_report::COUNTED_DATA_TYPE;
using shift_report::PAUSE_MAX_READING_GAP;
using shift_report::PAUSE_WAVE_MAX;
using shift_report::PAUSE_WORN_MIN_TEMP;

void bind_optional(sqlite3_stmt *raw, int index, bool present, double value)
{
    if (present)
        sqlite3_bind_double(raw, index, value);
    else
        sqlite3_bind_null(raw, index);
}

} // namespace

Summary::Kind Summary::kind_of(std::string_view data_type)
{
    if (data_type == COUNTED_DATA_TYPE)
        return Kind::wave;
    if (data_type == "temp")
        return Kind::temp;
    return Kind::other;
}

Summary::Worn Summary::_worn() const
{
    if (any_temp)
        return temp_last < PAUSE_WORN_MIN_TEMP ? Worn::cold : Worn::worn;
    return m_assumed;
}

void Summary::add(std::string_view data_type, double t, std::optional<double> value)
{
    add(kind_of(data_type), t, value);
}

void Summary::add(Kind kind, double t, std::optional<double> value)
{
    ++rows;
    if (kind == Kind::other)
        return;
    if (kind == Kind::wave)
        ++waves;
    else if (!value || std::isnan(*value)) // the file keeps NaN as null
        return;
    if (m_any_read && t < m_last_read)
        in_order = false;
    m_any_read = true;
    m_last_read = t;
    const Worn before = _worn();
    if (kind == Kind::wave) {
        if (before == Worn::cold)
            return; // the record passes over the waves of a sensor that is not worn
        if (before == Worn::unknown)
            wave_before_temp = true;
        _append_event(t, value && *value <= PAUSE_WAVE_MAX);
        return;
    }
    temp_min = any_temp ? std::min(temp_min, *value) : *value;
    temp_max = any_temp ? std::max(temp_max, *value) : *value;
    temp_last = *value;
    any_temp = true;
    if (_worn() == Worn::cold && before != Worn::cold)
        _append_event(t, false); // the sensor came off: a pause being timed stops here
}

void Summary::assume_temperature(double value)
{
    if (!std::isnan(value))
        m_assumed = value < PAUSE_WORN_MIN_TEMP ? Worn::cold : Worn::worn;
}

void Summary::_append_event(double t, bool low)
{
    // What joining a summary of this one event does, row by row without it.
    if (!any_wave) {
        any_wave = true;
        first_t = last_t = tail_start = t;
        first_low = lead_open = tail_in_run = low;
        return;
    }
    if (t < last_t)
        in_order = false;
    if (tail_in_run) {
        const bool hole = t - last_t > PAUSE_MAX_READING_GAP;
        if (low && !hole) {
            last_t = t; // the run goes on
            return;
        }
        const double end = hole ? last_t : t;
        if (lead_open) {
            lead_open = false;
            lead_end = end;
        } else {
            rest_longest = std::max(rest_longest, end - tail_start);
        }
    }
    tail_in_run = low;
    tail_start = t;
    last_t = t;
}

void Summary::append(const Summary &next)
{
    rows += next.rows;
    waves += next.waves;
    const Worn before = _worn();
    if (next.any_temp) {
        temp_min = any_temp ? std::min(temp_min, next.temp_min) : next.temp_min;
        temp_max = any_temp ? std::max(temp_max, next.temp_max) : next.temp_max;
        temp_last = next.temp_last;
        any_temp = true;
    }
    if (before == Worn::unknown && next.wave_before_temp)
        wave_before_temp = true;
    // Next took the sensor as worn where it is not: only its rows can say.
    in_order = in_order && next.in_order && !(before == Worn::cold && next.wave_before_temp);
    if (next.m_any_read || next.any_wave) {
        m_any_read = true;
        m_last_read = next.m_any_read ? next.m_last_read : std::max(m_last_read, next.last_t);
    }
    _join_runs(next);
}

void Summary::_join_runs(const Summary &next)
{
    if (!next.any_wave)
        return;
    if (!any_wave) {
        any_wave = true;
        first_t = next.first_t;
        last_t = next.last_t;
        first_low = next.first_low;
        lead_open = next.lead_open;
        lead_end = next.lead_end;
        rest_longest = next.rest_longest;
        tail_in_run = next.tail_in_run;
        tail_start = next.tail_start;
        return;
    }
    if (next.first_t < last_t)
        in_order = false;
    // Does the run going at our last reading go on into next, and where does it end?
    bool ended = false;      // it ended within next (or at the hole before it)
    bool still_open = false; // it lasts through all of next
    bool joined_lead = false; // next's leading run is part of it
    double end = 0;
    if (tail_in_run) {
        if (next.first_t - last_t > PAUSE_MAX_READING_GAP) {
            ended = true;
            end = last_t;
        } else if (next.first_low) {
            joined_lead = true;
            if (next.lead_open) {
                still_open = true;
            } else {
                ended = true;
                end = next.lead_end;
            }
        } else {
            ended = true;
            end = next.first_t; // breathing resumed with next's first reading
        }
    }
    // Next's leading run on its own, when it is not ours and ended.
    const double next_lead = !joined_lead && next.first_low && !next.lead_open ? next.lead_end - next.first_t : -1;

    if (still_open) {
        // Our tail run (perhaps our leading one) lasts to next's last reading.
        rest_longest = std::max(rest_longest, next.rest_longest);
    } else if (lead_open) {
        lead_open = false;
        lead_end = end; // ended is set: a leading run that lasts is our tail run
        rest_longest = std::max(next_lead, next.rest_longest);
        tail_in_run = next.tail_in_run;
        tail_start = next.tail_start;
    } else {
        if (ended)
            rest_longest = std::max(rest_longest, end - tail_start);
        rest_longest = std::max({rest_longest, next_lead, next.rest_longest});
        tail_in_run = next.tail_in_run;
        tail_start = next.tail_start;
    }
    last_t = next.last_t;
}

// Takes the largest of the three places a run can be kept: the ended leading run, rest_longest and
// the run still going. A leading run still open has no lead_end yet and is measured as the tail
// run instead.
double Summary::longest_pause() const
{
    double best = rest_longest;
    if (first_low && !lead_open)
        best = std::max(best, lead_end - first_t);
    if (tail_in_run)
        best = std::max(best, last_t - tail_start);
    return best;
}

const char *const STORE_SQL = "INSERT OR REPLACE INTO device_data_minute (mac_address, minute, rows, waves,"
                              " temp_min, temp_max, first_t, last_t, first_low, lead_open, lead_end, rest_longest,"
                              " tail_in_run, tail_start, temp_last, wave_before_temp)"
                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void bind_row(sqlite3_stmt *raw, const std::string &mac, qint64 minute, const Summary &s)
{
    sqlite3_reset(raw);
    sqlite3_bind_text(raw, 1, mac.c_str(), static_cast<int>(mac.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(raw, 2, minute);
    constexpr int i = 3;
    sqlite3_bind_int64(raw, i, s.rows);
    sqlite3_bind_int64(raw, i + 1, s.waves);
    bind_optional(raw, i + 2, s.any_temp, s.temp_min);
    bind_optional(raw, i + 3, s.any_temp, s.temp_max);
    bind_optional(raw, i + 4, s.any_wave, s.first_t);
    bind_optional(raw, i + 5, s.any_wave, s.last_t);
    sqlite3_bind_int(raw, i + 6, s.first_low ? 1 : 0);
    sqlite3_bind_int(raw, i + 7, s.lead_open ? 1 : 0);
    sqlite3_bind_double(raw, i + 8, s.lead_end);
    sqlite3_bind_double(raw, i + 9, s.rest_longest);
    sqlite3_bind_int(raw, i + 10, s.tail_in_run ? 1 : 0);
    sqlite3_bind_double(raw, i + 11, s.tail_start);
    bind_optional(raw, i + 12, s.any_temp, s.temp_last);
    sqlite3_bind_int(raw, i + 13, s.wave_before_temp ? 1 : 0);
}

Summary read_columns(sqlite3_stmt *raw, int c)
{
    Summary s;
    s.rows = sqlite3_column_int64(raw, c);
    s.waves = sqlite3_column_int64(raw, c + 1);
    s.any_temp = sqlite3_column_type(raw, c + 2) != SQLITE_NULL && sqlite3_column_type(raw, c + 3) != SQLITE_NULL
                 && sqlite3_column_type(raw, c + 12) != SQLITE_NULL;
    if (s.any_temp) {
        s.temp_min = sqlite3_column_double(raw, c + 2);
        s.temp_max = sqlite3_column_double(raw, c + 3);
        s.temp_last = sqlite3_column_double(raw, c + 12);
    }
    s.any_wave = sqlite3_column_type(raw, c + 4) != SQLITE_NULL && sqlite3_column_type(raw, c + 5) != SQLITE_NULL;
    if (s.any_wave) {
        s.first_t = sqlite3_column_double(raw, c + 4);
        s.last_t = sqlite3_column_double(raw, c + 5);
        s.first_low = sqlite3_column_int(raw, c + 6) != 0;
        s.lead_open = sqlite3_column_int(raw, c + 7) != 0;
        s.lead_end = sqlite3_column_double(raw, c + 8);
        s.rest_longest = sqlite3_column_double(raw, c + 9);
        s.tail_in_run = sqlite3_column_int(raw, c + 10) != 0;
        s.tail_start = sqlite3_column_double(raw, c + 11);
    }
    s.wave_before_temp = sqlite3_column_int(raw, c + 13) != 0;
    return s;
}

} // namespace reading_summary

#include "core/shift_report_readings.h"

#include "core/reading_summary.h"
#include "db/busy_timeout.h"
#include "db/history_sql.h"
#include "db/raw_statement.h"
#include "db/schema.h"
#include "utils/json.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shift_report {

namespace {

// Reading the rows in table order beats one index lookup per row only while
// the stretch of table holding the wanted rows is not much larger than them
// (a short window, or a few devices of a ward that reports side by side).
constexpr qint64 SPARSE_FACTOR = 4;
// More stretches than workers, so a worker that is slowed down holds up little.
constexpr int CHUNKS_PER_WORKER = 4;

// SQLite calls this every so many steps of a query: a cancelled build ends
// within milliseconds, not after the query it is in (a new build waits for it).
int is_cancelled(void *cancel)
{
    return static_cast<const std::atomic<bool> *>(cancel)->load() ? 1 : 0;
}
constexpr int CANCEL_CHECK_STEPS = 10000;

std::unique_ptr<SQLite::Database> open_read_only(const QString &path, const std::atomic<bool> *cancel)
{
    auto db = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    db->setBusyTimeout(db::BUSY_TIMEOUT_MS);
    interrupt_when_cancelled(*db, cancel);
    return db;
}

using reading_summary::Summary;

void store(BabySummary &baby, const Summary &sum)
{
    baby.readings_received = sum.waves;
    baby.temp_min.reset();
    baby.temp_max.reset();
    if (sum.any_temp) {
        baby.temp_min = sum.temp_min;
        baby.temp_max = sum.temp_max;
    }
    baby.longest_pause_seconds.reset();
    const double longest = sum.longest_pause();
    if (longest >= 0) // the alarm rule's count: whole seconds from 4 at the first no-breath reading
        baby.longest_pause_seconds = std::floor(PAUSE_COUNTER_START + longest);
}

using db::RawStatement;

RawStatement prepare(SQLite::Database &db, const char *sql)
{
    return db::prepare_raw(db, sql);
}

bool next_row(SQLite::Database &db, sqlite3_stmt *raw)
{
    return db::next_raw_row(db, raw);
}

Summary::Kind kind_of(const unsigned char *type)
{
    return type ? Summary::kind_of(reinterpret_cast<const char *>(type)) : Summary::Kind::other;
}

std::optional<double> value_of(sqlite3_stmt *raw, int column)
{
    if (sqlite3_column_type(raw, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(raw, column);
}

// The sensor's temperature before the window, as the record still holds it
// when the window begins.
std::optional<double> temperature_before(SQLite::Database &db, const std::string &mac, double t)
{
    const RawStatement last = prepare(db, "SELECT value FROM device_data WHERE mac_address = ? AND timestamp < ?"
                                          " AND data_type = 'temp' AND value IS NOT NULL"
                                          " ORDER BY timestamp DESC, id DESC LIMIT 1");
    sqlite3_bind_text(last.get(), 1, mac.c_str(), static_cast<int>(mac.size()), SQLITE_STATIC);
    sqlite3_bind_double(last.get(), 2, t);
    if (!next_row(db, last.get()))
        return std::nullopt;
    return value_of(last.get(), 0);
}

Summary starting_at(SQLite::Database &db, const std::string &mac, double t)
{
    Summary sum;
    if (const std::optional<double> temp = temperature_before(db, mac, t))
        sum.assume_temperature(*temp);
    return sum;
}

// One device through the (mac_address, timestamp) index: its rows come in
// time order, whatever order they were stored in; the rows of one time in
// the order stored (a message's temperature before its wave).
void fill_by_index(SQLite::Database &db, const ReportRequest &request, BabySummary &baby)
{
    const std::string mac = baby.mac_address.toStdString();
    Summary sum = starting_at(db, mac, request.range.start);
    const RawStatement rows = prepare(db, db::DEVICE_ROWS_SQL);
    sqlite3_stmt *raw = rows.get();
    sqlite3_bind_text(raw, 1, mac.c_str(), static_cast<int>(mac.size()), SQLITE_STATIC);
    sqlite3_bind_double(raw, 2, request.range.start);
    sqlite3_bind_double(raw, 3, request.range.end);
    while (next_row(db, raw))
        sum.add(kind_of(sqlite3_column_text(raw, 0)), sqlite3_column_double(raw, 1), value_of(raw, 2));
    store(baby, sum);
}

// What one stretch of the table holds of one device. Whether the sensor
// was worn at the stretch's start is only known once the stretches before it
// are read, so its rows up to its first temperature are kept to be replayed
// then; from that temperature on the rest is summed as it comes.
struct Partial
{
    struct Row
    {
        Summary::Kind kind;
        double t;
        std::optional<double> value;
    };
    qint64 rows = 0; // of any type
    std::vector<Row> head; // up to and with the first temperature
    bool head_done = false;
    Summary rest; // after it
    bool any_timed = false; // waves and temperatures: their first and last time
    double first_t = 0;
    double last_t = 0;
    bool out_of_order = false;

    void add(Summary::Kind kind, double t, std::optional<double> value)
    {
        ++rows;
        if (kind != Summary::Kind::other) {
            if (!any_timed)
                first_t = t;
            else if (t < last_t)
                out_of_order = true;
            any_timed = true;
            last_t = t;
        }
        if (head_done) {
            rest.add(kind, t, value);
            return;
        }
        head.push_back({kind, t, value});
        if (kind == Summary::Kind::temp && value && !std::isnan(*value)) {
            head_done = true;
            rest.assume_temperature(*value);
        }
    }
};

using DeviceIndex = std::unordered_map<std::string_view, int>;

// A device's rows of the window, found in one snapshot: how many, and the
// first and last by time.
struct Span
{
    qint64 rows = 0;
    qint64 first_id = 0;
    qint64 last_id = 0;
};

void scan_rows(SQLite::Database &db, qint64 from_id, qint64 to_id, const ReportRequest &request,
               const DeviceIndex &index, const std::vector<Span> &spans, std::vector<Partial> &out)
{
    const RawStatement rows = prepare(db, "SELECT mac_address, data_type, timestamp, value, id FROM device_data"
                                          " WHERE id >= ? AND id <= ?");
    sqlite3_stmt *raw = rows.get();
    sqlite3_bind_int64(raw, 1, from_id);
    sqlite3_bind_int64(raw, 2, to_id);
    const double start = request.range.start;
    const double end = request.range.end;
    // Devices whose rows of the window span this whole stretch need no look at each row's id.
    std::vector<char> inside(spans.size());
    for (size_t i = 0; i < spans.size(); ++i)
        inside[i] = spans[i].rows > 0 && from_id >= spans[i].first_id && to_id <= spans[i].last_id;
    std::string last_mac;
    int device = -1;
    while (next_row(db, raw)) {
        const double t = sqlite3_column_double(raw, 2);
        if (!(t >= start && t < end))
            continue;
        const auto *mac = reinterpret_cast<const char *>(sqlite3_column_text(raw, 0));
        if (!mac)
            continue;
        if (device < 0 || std::strcmp(mac, last_mac.c_str()) != 0) { // a device's readings of one message lie together
            const std::string_view key(mac);
            const auto it = index.find(key);
            if (it == index.end()) {
                last_mac.clear();
                device = -1;
                continue;
            }
            last_mac.assign(key);
            device = it->second;
        }
        // Rows written since the device's span was found are not in its count.
        if (!inside[static_cast<size_t>(device)]) {
            const qint64 id = sqlite3_column_int64(raw, 4);
            const Span &span = spans[static_cast<size_t>(device)];
            if (id < span.first_id || id > span.last_id)
                continue;
        }
        out[static_cast<size_t>(device)].add(kind_of(sqlite3_column_text(raw, 1)), t, value_of(raw, 3));
    }
}

// Joins a device's stretches in table order, from the sensor's state before
// the window. False when the stretches did not hold all of the device's rows
// of the window, or its readings were not stored in time order: both follow
// a clock set back, and the index's order is needed then.
bool merge(const std::vector<std::vector<Partial>> &chunks, size_t device, qint64 rows, Summary total,
           BabySummary &baby)
{
    qint64 found = 0;
    for (const std::vector<Partial> &chunk : chunks)
        found += chunk[device].rows;
    if (found != rows)
        return false;
    bool any_timed = false;
    double last_t = 0;
    for (const std::vector<Partial> &chunk : chunks) {
        const Partial &part = chunk[device];
        if (part.any_timed) {
            if (part.out_of_order || (any_timed && part.first_t < last_t))
                return false;
            any_timed = true;
            last_t = part.last_t;
        }
        for (const Partial::Row &row : part.head)
            total.add(row.kind, row.t, row.value);
        if (part.head_done)
            total.append(part.rest);
    }
    if (!total.in_order)
        return false;
    store(baby, total);
    return true;
}

// Runs job(connection, i) for i in [0, count) on up to workers threads, each
// with its own read-only connection. Returns the first failure's text.
template<typename Job>
QString run_parallel(const QString &db_path, int workers, int count, const std::atomic<bool> *cancel, Job job)
{
    std::atomic<int> next{0};
    std::mutex failure_lock;
    QString failure;
    auto work = [&] {
        try {
            auto db = open_read_only(db_path, cancel);
            for (int i = next++; i < count && !(cancel && cancel->load()); i = next++)
                job(*db, i);
        } catch (const std::exception &e) {
            std::lock_guard lock(failure_lock);
            if (failure.isEmpty())
                failure = jsonutil::qs(e.what());
            next = count; // the others stop after their current item
        }
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < std::min(workers, count); ++w)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
    return failure;
}

// Shown in devices, as the share of the work done; never backwards.
class Progress
{
public:
    Progress(const std::function<void(int, int)> &report, int total)
        : m_report(report)
        , m_total(total)
    {
    }
    void at(double share)
    {
        if (!m_report)
            return;
        const int devices = std::clamp(static_cast<int>(std::floor(share * m_total)), 0, m_total);
        std::lock_guard lock(m_lock);
        if (devices <= m_shown)
            return;
        m_shown = devices;
        m_report(devices, m_total);
    }

private:
    const std::function<void(int, int)> &m_report;
    const int m_total;
    std::mutex m_lock;
    int m_shown = 0;
};

// The seconds of the window, up to the report's making, the station ran: the
// union of its runs in the history. The latest run without a stop is the
// running station's own; an earlier one ended unmarked (a crash, a power
// cut) at its last mark, and no later than the next run began. A file kept
// before runs were recorded counts the whole window.
double running_seconds(SQLite::Database &db, const ReportRequest &request)
{
    const double from = request.range.start;
    const double to = std::min(request.range.end, request.generated_at);
    if (!(to > from))
        return 0;
    if (!db.tableExists("station_run"))
        return to - from;
    struct Run
    {
        double start;
        double end;
        bool stopped;
    };
    std::vector<Run> runs;
    SQLite::Statement list(db, "SELECT started_at, alive_at, stopped_at FROM station_run ORDER BY started_at, id");
    while (list.executeStep()) {
        const double started = list.getColumn(0).getDouble();
        const bool stopped = !list.getColumn(2).isNull();
        runs.push_back({started, stopped ? list.getColumn(2).getDouble() : list.getColumn(1).getDouble(), stopped});
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].stopped)
            continue;
        if (i + 1 == runs.size())
            runs[i].end = std::max(runs[i].end, request.generated_at);
        else
            runs[i].end = std::min(runs[i].end, runs[i + 1].start);
    }
    double covered = 0;
    double reach = from; // runs come by their start: what lies before reach is counted
    for (const Run &run : runs) {
        const double a = std::max(run.start, reach);
        const double b = std::min(run.end, to);
        if (b > a) {
            covered += b - a;
            reach = b;
        }
    }
    return covered;
}

// Finding the rows is a tenth of the work; reading them the rest.
constexpr double FIND_SHARE = 0.1;

} // namespace

void interrupt_when_cancelled(SQLite::Database &db, const std::atomic<bool> *cancel)
{
    if (cancel)
        sqlite3_progress_handler(db.getHandle(), CANCEL_CHECK_STEPS, is_cancelled,
                                 const_cast<std::atomic<bool> *>(cancel));
}

namespace {

// Every baby from the rows themselves.
QString fill_from_rows(const ReportRequest &request, QList<BabySummary> &babies,
                       const std::function<void(int, int)> &progress, const std::atomic<bool> *cancel)
{
    try {
        const int total = static_cast<int>(babies.size());
        if (total == 0)
            return {};
        BabySummary *baby = babies.data(); // detached once, before the workers share it
        const int workers = std::clamp(request.threads, 1, std::max(1, QThread::idealThreadCount()));
        Progress shown(progress, total);
        std::atomic<int> done{0};
        double phase_start = 0;
        double phase_share = FIND_SHARE;
        int phase_items = total;
        auto step_done = [&] { shown.at(phase_start + phase_share * (++done) / phase_items); };
        auto next_phase = [&](double share, int items) {
            phase_start += phase_share;
            phase_share = share;
            phase_items = std::max(1, items);
            done = 0;
        };

        // How many rows each device has in the window and where its first and
        // last (by time) lie, from the index alone. Rows stored in time order
        // lie between those two; the count shows when some do not.
        std::vector<Span> spans(static_cast<size_t>(total));
        std::vector<Summary> entries(static_cast<size_t>(total)); // the sensor's state before the window
        QString failure = run_parallel(request.db_path, workers, total, cancel, [&](SQLite::Database &db, int i) {
            const std::string mac = baby[i].mac_address.toStdString();
            auto query = [&](const char *sql) {
                SQLite::Statement q(db, sql);
                q.bind(1, mac);
                q.bind(2, request.range.start);
                q.bind(3, request.range.end);
                return q.executeStep() ? q.getColumn(0).getInt64() : 0;
            };
            Span &span = spans[static_cast<size_t>(i)];
            SQLite::Transaction snapshot(db); // the count and the two ends agree
            span.rows = query(db::DEVICE_ROW_COUNT_SQL);
            if (span.rows > 0) {
                span.first_id = query("SELECT id FROM device_data WHERE mac_address = ? AND timestamp >= ?"
                                      " AND timestamp < ? ORDER BY timestamp, id LIMIT 1");
                span.last_id = query("SELECT id FROM device_data WHERE mac_address = ? AND timestamp >= ?"
                                     " AND timestamp < ? ORDER BY timestamp DESC, id DESC LIMIT 1");
                entries[static_cast<size_t>(i)] = starting_at(db, mac, request.range.start);
            }
            snapshot.commit();
            step_done();
        });
        if (cancel && cancel->load())
            return {}; // the caller reports the cancel
        if (!failure.isEmpty())
            return failure;

        qint64 wanted = 0;
        qint64 first = 0;
        qint64 last = 0;
        std::vector<int> with_rows;
        for (int i = 0; i < total; ++i) {
            const Span &s = spans[static_cast<size_t>(i)];
            if (s.rows == 0) {
                store(baby[i], Summary{});
                continue;
            }
            first = with_rows.empty() ? s.first_id : std::min(first, s.first_id);
            last = with_rows.empty() ? s.last_id : std::max(last, s.last_id);
            with_rows.push_back(i);
            wanted += s.rows;
        }
        if (with_rows.empty()) {
            shown.at(1);
            return {};
        }

        std::vector<int> by_index;
        bool scanned = false;
        const qint64 stretch = last - first + 1;
        if (stretch > SPARSE_FACTOR * wanted) {
            by_index = with_rows;
        } else {
            DeviceIndex index;
            std::vector<std::string> keys(static_cast<size_t>(total));
            for (int i = 0; i < total; ++i) {
                keys[static_cast<size_t>(i)] = baby[i].mac_address.toStdString();
                index.emplace(keys[static_cast<size_t>(i)], i);
            }
            const int chunks = static_cast<int>(std::min<qint64>(workers * CHUNKS_PER_WORKER, stretch));
            next_phase(1 - FIND_SHARE, chunks);
            scanned = true;
            std::vector<std::vector<Partial>> parts(static_cast<size_t>(chunks),
                                                    std::vector<Partial>(static_cast<size_t>(total)));
            failure = run_parallel(request.db_path, workers, chunks, cancel, [&](SQLite::Database &db, int k) {
                const qint64 from = first + stretch * k / chunks;
                const qint64 to = first + stretch * (k + 1) / chunks - 1;
                scan_rows(db, from, to, request, index, spans, parts[static_cast<size_t>(k)]);
                step_done();
            });
            if (cancel && cancel->load())
                return {};
            if (!failure.isEmpty())
                return failure;
            for (int i : with_rows)
                if (!merge(parts, static_cast<size_t>(i), spans[static_cast<size_t>(i)].rows,
                           entries[static_cast<size_t>(i)], baby[i]))
                    by_index.push_back(i);
        }
        if (!by_index.empty()) {
            // After a scan these are the few devices stored out of time order: no share of their own.
            next_phase(scanned ? 0 : 1 - FIND_SHARE, static_cast<int>(by_index.size()));
            failure = run_parallel(request.db_path, workers, static_cast<int>(by_index.size()), cancel,
                                   [&](SQLite::Database &db, int k) {
                                       fill_by_index(db, request, baby[by_index[static_cast<size_t>(k)]]);
                                       step_done();
                                   });
            if (cancel && cancel->load())
                return {};
            if (!failure.isEmpty())
                return failure;
        }
        shown.at(1);
        return {};
    } catch (const std::exception &e) {
        return jsonutil::qs(e.what());
    }
}

// A minute without a summary is read from its rows, but only while they are
// few: a history kept before summaries is cheaper to read in table order.
constexpr qint64 FEW_ROWS = 20000;
constexpr qint64 FEW_ROWS_SHARE = 3; // at most a third of the rows the summaries hold

// One device from the minute summaries and the rows of the minutes without
// one (the window's partial minutes among them), in one snapshot. A stored
// summary is the sum of its minute's rows: the table's triggers remove it
// with any change to them. False when too many rows lack a summary: all the
// rows are read then.
bool fill_from_minutes(SQLite::Database &db, const ReportRequest &request, BabySummary &baby)
{
    using reading_summary::bucket_of;
    using reading_summary::bucket_start;
    const std::string mac = baby.mac_address.toStdString();
    const double start = request.range.start;
    const double end = request.range.end;
    SQLite::Transaction snapshot(db);

    // The minutes wholly inside the window.
    qint64 first_minute = bucket_of(start);
    if (bucket_start(first_minute) < start)
        ++first_minute;
    const qint64 end_minute = bucket_of(end);
    std::vector<std::pair<qint64, Summary>> minutes;
    qint64 summed = 0;
    if (first_minute < end_minute) {
        const std::string sql = std::string("SELECT minute, ") + reading_summary::SUMMARY_COLUMNS
                                + " FROM device_data_minute WHERE mac_address = ? AND minute >= ? AND minute < ?"
                                  " ORDER BY minute";
        const RawStatement list = prepare(db, sql.c_str());
        sqlite3_bind_text(list.get(), 1, mac.c_str(), static_cast<int>(mac.size()), SQLITE_STATIC);
        sqlite3_bind_int64(list.get(), 2, first_minute);
        sqlite3_bind_int64(list.get(), 3, end_minute);
        while (next_row(db, list.get())) {
            minutes.emplace_back(sqlite3_column_int64(list.get(), 0), reading_summary::read_columns(list.get(), 1));
            summed += minutes.back().second.rows;
        }
    }
    // The stretches between the summed minutes.
    std::vector<std::pair<double, double>> gaps;
    double cursor = start;
    for (const auto &[minute, summary] : minutes) {
        if (cursor < bucket_start(minute))
            gaps.emplace_back(cursor, bucket_start(minute));
        cursor = bucket_start(minute + 1);
    }
    if (cursor < end)
        gaps.emplace_back(cursor, end);

    const auto bind_range = [&](sqlite3_stmt *q, double from, double to) {
        sqlite3_reset(q);
        sqlite3_bind_text(q, 1, mac.c_str(), static_cast<int>(mac.size()), SQLITE_STATIC);
        sqlite3_bind_double(q, 2, from);
        sqlite3_bind_double(q, 3, to);
    };
    const RawStatement count = prepare(db, db::DEVICE_ROW_COUNT_SQL);
    qint64 unsummed = 0;
    for (const auto &[from, to] : gaps) {
        bind_range(count.get(), from, to);
        if (next_row(db, count.get()))
            unsummed += sqlite3_column_int64(count.get(), 0);
    }
    if (unsummed > std::max(FEW_ROWS, summed / FEW_ROWS_SHARE))
        return false;

    const RawStatement rows = prepare(db, db::DEVICE_ROWS_SQL);
    sqlite3_stmt *raw = rows.get();
    Summary total = starting_at(db, mac, start);
    size_t next_gap = 0;
    auto read_gaps_before = [&](double limit) {
        for (; next_gap < gaps.size() && gaps[next_gap].first < limit; ++next_gap) {
            bind_range(raw, gaps[next_gap].first, gaps[next_gap].second);
            while (next_row(db, raw))
                total.add(kind_of(sqlite3_column_text(raw, 0)), sqlite3_column_double(raw, 1), value_of(raw, 2));
        }
    };
    for (const auto &[minute, summary] : minutes) {
        read_gaps_before(bucket_start(minute));
        total.append(summary);
    }
    read_gaps_before(end);
    snapshot.commit();
    if (!total.in_order)
        return false;
    store(baby, total);
    return true;
}

} // namespace

QString fill_readings(const ReportRequest &request, QList<BabySummary> &babies,
                      const std::function<void(int, int)> &progress, const std::atomic<bool> *cancel)
{
    try {
        const int total = static_cast<int>(babies.size());
        if (total == 0)
            return {};
        bool summaries = false;
        {
            auto db = open_read_only(request.db_path, cancel);
            const auto expected = static_cast<qint64>(std::floor(running_seconds(*db, request)
                                                                 * request.readings_per_second));
            for (BabySummary &baby : babies)
                baby.readings_expected = expected;
            summaries = request.minute_summaries && db::minute_summaries_current(*db);
        }
        if (!summaries)
            return fill_from_rows(request, babies, progress, cancel);
        BabySummary *baby = babies.data(); // detached once, before the workers share it
        const int workers = std::clamp(request.threads, 1, std::max(1, QThread::idealThreadCount()));
        std::vector<char> filled(static_cast<size_t>(total));
        std::atomic<int> done{0};
        std::mutex progress_lock;
        int shown = 0;
        const QString failure = run_parallel(request.db_path, workers, total, cancel, [&](SQLite::Database &db, int i) {
            if (!fill_from_minutes(db, request, baby[i]))
                return;
            filled[static_cast<size_t>(i)] = 1;
            const int now_done = ++done;
            if (progress) {
                std::lock_guard lock(progress_lock);
                if (now_done > shown) {
                    shown = now_done;
                    progress(now_done, total);
                }
            }
        });
        if (cancel && cancel->load())
            return {};
        if (!failure.isEmpty())
            return failure;
        QList<BabySummary> rest;
        for (int i = 0; i < total; ++i)
            if (!filled[static_cast<size_t>(i)])
                rest.append(baby[i]);
        if (rest.isEmpty())
            return {};
        const int before = done.load();
        const QString rest_failure = fill_from_rows(request, rest, [&](int d, int) {
            if (progress)
                progress(before + d, total);
        }, cancel);
        if (!rest_failure.isEmpty() || (cancel && cancel->load()))
            return rest_failure;
        for (int i = 0, k = 0; i < total; ++i)
            if (!filled[static_cast<size_t>(i)])
                babies[i] = rest[k++];
        return {};
    } catch (const std::exception &e) {
        return jsonutil::qs(e.what());
    }
}

} // namespace shift_report

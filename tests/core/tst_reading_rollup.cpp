// The writer's minute summaries: every stored one is what the file's rows of
// that device and minute add up to, whatever happened on the way (restarts,
// the clock set back, readings lost, deletes), and the minutes the writer saw
// whole do have one.
#include "core/data_cleanup_thread.h"
#include "core/data_manager.h"
#include "core/data_write_thread.h"
#include "core/reading_summary.h"
#include "db/local_data_wipe.h"
#include "db/raw_statement.h"
#include "db/schema.h"
#include "db_test_helpers.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

#include <QDir>
#include <QProcess>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The pause rule, written out here on its own so the writer's running form
// is checked against it and not against itself.
constexpr double NO_BREATH_MAX = 0.1;
constexpr double HOLE_SECONDS = 10.0;

const QStringList MACS = {QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("aa:bb:cc:dd:ee:02"),
                          QStringLiteral("aa:bb:cc:dd:ee:03")};

// The stream's second 0 is 40 s into a minute, so its minutes begin at
// seconds 20, 80, 140, 200, 260, 320...
constexpr double MINUTE_ZERO = 29413470.0 * 60.0;
constexpr double T0 = MINUTE_ZERO + 40.0;

using Minute = std::pair<std::string, qint64>; // device, minute
using Minutes = std::set<Minute>;

qint64 minute_of(double t)
{
    return static_cast<qint64>(std::floor(t / 60.0));
}

WriteRecord reading(const QString &mac, double ts, const char *type, std::optional<double> value)
{
    WriteRecord r;
    r.kind = WriteKind::device_data;
    r.mac = mac;
    r.ts = ts;
    r.type = QString::fromLatin1(type);
    r.number = value;
    return r;
}

// Each device breathes its own way: long pauses across minute boundaries,
// one longer than a minute, pauses cut by a hole in the data and one still
// going at the end, breaths with no value, values right at the level.
std::optional<double> wave_value(int device, int s)
{
    switch (device) {
    case 0:
        if ((s >= 10 && s < 35) || (s >= 130 && s < 230))
            return 0.05;
        return s % 17 == 0 ? std::nullopt : std::optional<double>(0.6);
    case 1:
        if ((s >= 70 && s < 85) || (s >= 95 && s < 130) || s >= 285)
            return 0.05;
        return 0.4 + (s % 3) / 10.0;
    default:
        if (s % 23 == 3)
            return NO_BREATH_MAX; // at the level: still no breath
        if (s % 23 == 7)
            return 0.1000001;
        return s % 23 < 6 ? std::optional<double>(0.0) : std::optional<double>(0.7);
    }
}

// Device 1 sends nothing for 13 s in the middle of a pause, within a minute.
bool device_silent(int device, int s)
{
    return device == 1 && s >= 100 && s < 113;
}

// Four readings a second per device over seconds [from, to), in time order.
// The waves are those of second s + wave_shift: readings sent again after
// the clock was set back are new ones, not copies.
std::vector<WriteRecord> stream(int from, int to, int skip_device_until = -1, int skipped_device = -1,
                                int wave_shift = 0)
{
    std::vector<WriteRecord> out;
    for (int s = from; s < to; ++s) {
        for (int d = 0; d < MACS.size(); ++d) {
            if (device_silent(d, s) || (d == skipped_device && s < skip_device_until))
                continue;
            const double t = T0 + s + 0.25 * d;
            // A minute of device 2 begins with a temperature that is not a number (the file keeps null).
            const double temp = d == 2 && s == 20 ? std::nan("") : 36.0 + ((s * 7 + d) % 13) / 10.0;
            out.push_back(reading(MACS[d], t, "temp", temp));
            out.push_back(reading(MACS[d], t, "rr", 30.0 + s % 5));
            out.push_back(reading(MACS[d], t, "wave", wave_value(d, s + wave_shift)));
            out.push_back(reading(MACS[d], t, "sleep", std::nullopt));
        }
    }
    return out;
}

Minutes minutes_of(const std::vector<WriteRecord> &records)
{
    Minutes out;
    for (const WriteRecord &r : records)
        out.emplace(r.mac.toStdString(), minute_of(r.ts));
    return out;
}

Minutes only_in(const Minutes &a, const Minutes &b)
{
    Minutes out;
    for (const Minute &m : a)
        if (!b.count(m))
            out.insert(m);
    return out;
}

void make_schema(const QString &path)
{
    SQLite::Database db = dbtest::open(path);
    db::create_schema(db);
}

// One writer's life: the records go on the queue in slices, each written
// before the next is put (0: all of them waiting before it starts), then it
// is stopped.
void run_writer(const QString &path, const std::vector<WriteRecord> &records, int slice,
                const WriteTuning &tuning = WriteTuning{})
{
    auto queue = std::make_shared<WriteQueue>(records.size() + 1);
    DataWriteThread writer(path, queue, tuning);
    std::size_t put = 0;
    if (slice == 0) {
        for (const WriteRecord &r : records)
            QVERIFY(queue->try_put(r));
        put = records.size();
    }
    writer.start();
    while (put < records.size()) {
        const std::size_t end = std::min(records.size(), put + static_cast<std::size_t>(slice));
        for (; put < end; ++put)
            QVERIFY(queue->try_put(records[put]));
        QVERIFY(writer.flush_until(put, 20000));
    }
    QVERIFY(writer.flush_until(records.size(), 20000));
    writer.stop();
    QVERIFY(writer.wait(20000));
    QCOMPARE(writer.handled_count(), static_cast<std::uint64_t>(records.size()));
}

// The longest pause of a minute's wave readings in time order; -1 when none.
double expected_pause(const std::vector<std::pair<double, std::optional<double>>> &waves)
{
    double longest = -1;
    std::optional<double> run_start;
    double previous = 0;
    for (const auto &[t, value] : waves) {
        const bool no_breath = value && *value <= NO_BREATH_MAX;
        if (run_start && t - previous > HOLE_SECONDS) {
            longest = std::max(longest, previous - *run_start);
            run_start.reset();
        }
        if (run_start && !no_breath) {
            longest = std::max(longest, t - *run_start);
            run_start.reset();
        } else if (!run_start && no_breath) {
            run_start = t;
        }
        previous = t;
    }
    if (run_start)
        longest = std::max(longest, previous - *run_start);
    return longest;
}

QString show(const std::optional<double> &v)
{
    return v ? QString::number(*v, 'g', 17) : QStringLiteral("null");
}

std::optional<double> column_value(sqlite3_stmt *raw, int column)
{
    if (sqlite3_column_type(raw, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(raw, column);
}

struct Audit
{
    QStringList faults;  // stored summaries that are not their rows' sum
    Minutes summarised;  // (device, minute) with a stored summary
    Minutes with_rows;   // (device, minute) with device_data rows
};

// Every row of device_data_minute against its minute's rows, summed here
// by plain SQL and the pause rule above.
Audit audit(const QString &path)
{
    Audit out;
    SQLite::Database db = dbtest::open(path);
    {
        SQLite::Statement rows(db, "SELECT mac_address, timestamp FROM device_data");
        while (rows.executeStep())
            out.with_rows.emplace(rows.getColumn(0).getString(), minute_of(rows.getColumn(1).getDouble()));
    }
    const std::string select = std::string("SELECT mac_address, minute, ") + reading_summary::SUMMARY_COLUMNS
                               + " FROM device_data_minute ORDER BY mac_address, minute";
    const db::RawStatement stored = db::prepare_raw(db, select.c_str());
    SQLite::Statement sums(db, "SELECT COUNT(*), COUNT(CASE WHEN data_type = 'wave' THEN 1 END),"
                               " MIN(CASE WHEN data_type = 'temp' THEN value END),"
                               " MAX(CASE WHEN data_type = 'temp' THEN value END)"
                               " FROM device_data WHERE mac_address = ? AND timestamp >= ? AND timestamp < ?");
    SQLite::Statement waves(db, "SELECT timestamp, value FROM device_data WHERE mac_address = ? AND data_type = 'wave'"
                                " AND timestamp >= ? AND timestamp < ? ORDER BY timestamp, rowid");
    while (db::next_raw_row(db, stored.get())) {
        sqlite3_stmt *raw = stored.get();
        const std::string mac(reinterpret_cast<const char *>(sqlite3_column_text(raw, 0)));
        const qint64 minute = sqlite3_column_int64(raw, 1);
        out.summarised.emplace(mac, minute);
        const qint64 rows = sqlite3_column_int64(raw, 2);
        const qint64 wave_count = sqlite3_column_int64(raw, 3);
        const std::optional<double> temp_min = column_value(raw, 4);
        const std::optional<double> temp_max = column_value(raw, 5);
        const double pause = reading_summary::read_columns(raw, 2).longest_pause();

        const double start = static_cast<double>(minute) * 60.0;
        sums.reset();
        sums.bind(1, mac);
        sums.bind(2, start);
        sums.bind(3, start + 60.0);
        sums.executeStep();
        const qint64 want_rows = sums.getColumn(0).getInt64();
        const qint64 want_waves = sums.getColumn(1).getInt64();
        const auto optional_column = [&](int i) {
            return sums.getColumn(i).isNull() ? std::nullopt : std::optional<double>(sums.getColumn(i).getDouble());
        };
        const std::optional<double> want_min = optional_column(2);
        const std::optional<double> want_max = optional_column(3);

        waves.reset();
        waves.bind(1, mac);
        waves.bind(2, start);
        waves.bind(3, start + 60.0);
        std::vector<std::pair<double, std::optional<double>>> series;
        while (waves.executeStep())
            series.emplace_back(waves.getColumn(0).getDouble(), waves.getColumn(1).isNull()
                                                                    ? std::nullopt
                                                                    : std::optional<double>(waves.getColumn(1).getDouble()));
        const double want_pause = expected_pause(series);

        const QString where = QStringLiteral("%1 minute %2: ").arg(QString::fromStdString(mac)).arg(minute);
        if (rows != want_rows)
            out.faults << where + QStringLiteral("rows %1, the file has %2").arg(rows).arg(want_rows);
        if (wave_count != want_waves)
            out.faults << where + QStringLiteral("waves %1, the file has %2").arg(wave_count).arg(want_waves);
        if (temp_min != want_min || temp_max != want_max)
            out.faults << where
                              + QStringLiteral("temp %1..%2, the file has %3..%4")
                                    .arg(show(temp_min), show(temp_max), show(want_min), show(want_max));
        if (std::abs(pause - want_pause) > 1e-9)
            out.faults << where + QStringLiteral("longest pause %1, the rows give %2").arg(pause).arg(want_pause);
    }
    return out;
}

QString list(const Minutes &minutes)
{
    QStringList out;
    for (const auto &[mac, minute] : minutes)
        out << QStringLiteral("%1@%2").arg(QString::fromStdString(mac)).arg(minute);
    return out.join(QStringLiteral(", "));
}

// Every stored summary is its rows' sum, and each of `whole` has one.
#define VERIFY_SUMMARIES(path, whole)                                                                                  \
    do {                                                                                                               \
        const Audit audit_ = audit(path);                                                                              \
        QVERIFY2(audit_.faults.isEmpty(), qPrintable(audit_.faults.join(QLatin1Char('\n'))));                          \
        const Minutes missing_ = only_in(whole, audit_.summarised);                                                    \
        QVERIFY2(missing_.empty(), qPrintable(QStringLiteral("no summary: ") + list(missing_)));                       \
    } while (false)

Minutes summarised(const QString &path)
{
    return audit(path).summarised;
}

Minutes of_device(const Minutes &minutes, const QString &mac)
{
    Minutes out;
    for (const Minute &m : minutes)
        if (m.first == mac.toStdString())
            out.insert(m);
    return out;
}

QDateTime at(double t)
{
    return QDateTime::fromMSecsSinceEpoch(std::llround(t * 1000));
}

void save(DataManager &store, const std::vector<WriteRecord> &records)
{
    for (const WriteRecord &r : records)
        store.save_device_data(r.mac, r.type, r.number, Json(), at(r.ts));
}

// The minutes whose summaries the stream's first 215 seconds leave stored,
// written by a writer that is then stopped.
Minutes write_first_minutes(const QString &path)
{
    make_schema(path);
    run_writer(path, stream(0, 216), 0);
    return summarised(path);
}

// A second stream over stored minutes, the clock having been set back.
std::vector<WriteRecord> rewritten_minutes()
{
    return stream(30, 200, -1, -1, 70);
}

constexpr const char *KILLED_AT_COMMIT = "--killed-at-commit";

// For every connection of this process: the process dies the moment a
// transaction that changed something is about to commit, after every row
// and summary change of it was made.
int die_at_commit(sqlite3 *db, char **, const sqlite3_api_routines *)
{
    sqlite3_commit_hook(
        db,
        [](void *connection) -> int {
            if (sqlite3_total_changes(static_cast<sqlite3 *>(connection)) > 0)
                ::raise(SIGKILL);
            return 0;
        },
        db);
    return SQLITE_OK;
}

// The child's life: the rewritten minutes given to a writer that dies at its
// first commit.
int write_until_killed(const QString &path)
{
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&die_at_commit));
    auto queue = std::make_shared<WriteQueue>(20000);
    for (const WriteRecord &r : rewritten_minutes())
        queue->try_put(r);
    const std::uint64_t count = queue->size();
    DataWriteThread writer(path, queue);
    writer.start();
    writer.flush_until(count, 60000);
    return 3; // never reached when the commit came
}

} // namespace

class TestReadingRollup : public QObject
{
    Q_OBJECT

private slots:
    // How the stream reaches the writer decides where batches begin and end;
    // no batch shape may change what a minute adds up to.
    void whole_minutes_are_summed_data()
    {
        QTest::addColumn<int>("slice");
        QTest::newRow("all waiting at start") << 0;
        QTest::newRow("a few at a time") << 7;
        QTest::newRow("more than a batch at a time") << 250;
    }

    void whole_minutes_are_summed()
    {
        QFETCH(int, slice);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        const std::vector<WriteRecord> records = stream(0, 300);
        run_writer(path, records, slice);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(dbtest::count(path, "device_data"), static_cast<int>(records.size()));
        const Minutes all = minutes_of(records);
        QCOMPARE(all.size(), 6u * 3u);
        // Every minute was seen whole, the first and last partial ones too;
        // the last one is stored at the stop.
        VERIFY_SUMMARIES(path, all);
        QCOMPARE(summarised(path), all);
    }

    // A new writer goes on with the minute the last one stopped in: it knows
    // only its own part of that minute.
    void restart_mid_minute_data()
    {
        QTest::addColumn<int>("split");      // the second the first writer stops before
        QTest::addColumn<int>("late_device"); // seconds the third device takes to come back
        QTest::addColumn<int>("slice");
        QTest::newRow("middle of the minute") << 110 << 0 << 0;
        QTest::newRow("first second of the minute") << 81 << 0 << 7;
        QTest::newRow("last second of the minute") << 139 << 0 << 7;
        QTest::newRow("during a pause") << 170 << 0 << 0;
        QTest::newRow("one device back later") << 110 << 15 << 7;
        QTest::newRow("one device back in the next minute") << 110 << 40 << 0;
    }

    void restart_mid_minute()
    {
        QFETCH(int, split);
        QFETCH(int, late_device);
        QFETCH(int, slice);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        const std::vector<WriteRecord> first = stream(0, split);
        run_writer(path, first, slice);
        if (QTest::currentTestFailed())
            return;
        // The first writer saw all it wrote, the minute it stopped in too.
        VERIFY_SUMMARIES(path, minutes_of(first));

        const std::vector<WriteRecord> second = stream(split, 300, split + late_device, 2);
        run_writer(path, second, slice);
        if (QTest::currentTestFailed())
            return;
        // The shared minute may have a summary only if it is the whole minute's.
        const Minutes before = minutes_of(first);
        const Minutes after = minutes_of(second);
        Minutes whole = only_in(before, after);
        const Minutes second_only = only_in(after, before);
        whole.insert(second_only.begin(), second_only.end());
        VERIFY_SUMMARIES(path, whole);
    }

    // The clock is set back while readings arrive: they go on into minutes
    // that may already have a summary, or into the one being summed.
    void clock_set_back_data()
    {
        QTest::addColumn<int>("back_at"); // the stream second the clock is set back at
        QTest::addColumn<int>("back_by"); // seconds
        QTest::addColumn<int>("slice");
        QTest::newRow("into stored minutes, one batch") << 210 << 90 << 0;
        QTest::newRow("into stored minutes, a few at a time") << 210 << 90 << 5;
        QTest::newRow("into the minute just finished") << 205 << 10 << 5;
        QTest::newRow("into the minute just finished, one batch") << 205 << 10 << 0;
        QTest::newRow("within the current minute") << 230 << 5 << 7;
        QTest::newRow("to the start of a stored minute") << 230 << 90 << 7;
        QTest::newRow("hours back, into minutes never seen") << 150 << 7200 << 0;
    }

    void clock_set_back()
    {
        QFETCH(int, back_at);
        QFETCH(int, back_by);
        QFETCH(int, slice);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        const std::vector<WriteRecord> before = stream(0, back_at);
        // Breathing after the step is not what it was at those times before:
        // the minute's runs differ between time order and arrival order.
        const std::vector<WriteRecord> after = stream(back_at - back_by, back_at - back_by + 150, -1, -1, 70);
        std::vector<WriteRecord> records = before;
        records.insert(records.end(), after.begin(), after.end());
        run_writer(path, records, slice);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(dbtest::count(path, "device_data"), static_cast<int>(records.size()));
        const Minutes old_minutes = minutes_of(before);
        const Minutes new_minutes = minutes_of(after);
        Minutes whole = only_in(old_minutes, new_minutes);
        const Minutes new_only = only_in(new_minutes, old_minutes);
        whole.insert(new_only.begin(), new_only.end());
        QVERIFY(!whole.empty());
        VERIFY_SUMMARIES(path, whole);
    }

    // Readings that never reach the file: one the file refuses (a second
    // value under a unique index here, as a record that can never be stored)
    // and readings given up while another connection holds the lock.
    void lost_readings_data()
    {
        QTest::addColumn<bool>("given_up"); // else one reading is refused
        QTest::newRow("one reading refused") << false;
        QTest::newRow("readings given up on a held lock") << true;
    }

    void lost_readings()
    {
        QFETCH(bool, given_up);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        const WriteTuning tuning{50, 10, 2};
        Minutes whole;
        std::vector<WriteRecord> lost;
        if (!given_up) {
            {
                SQLite::Database db = dbtest::open(path);
                db.exec("CREATE UNIQUE INDEX refuse_reading ON device_data (value) WHERE value = -7");
            }
            std::vector<WriteRecord> records = stream(0, 300);
            for (WriteRecord &r : records) {
                if (r.mac == MACS[0] && r.type == QLatin1String("wave") && (r.ts == T0 + 40 || r.ts == T0 + 100)) {
                    r.number = -7.0;
                    if (r.ts == T0 + 100) // the first one is stored
                        lost.push_back(r);
                }
            }
            QCOMPARE(lost.size(), 1u);
            LogCapture log;
            run_writer(path, records, 0, tuning);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(log.count_starting(QStringLiteral("丢弃一条无法写入的记录: ")), 1);
            QCOMPARE(dbtest::count(path, "device_data"), static_cast<int>(records.size()) - 1);
            whole = only_in(minutes_of(records), minutes_of(lost));
        } else {
            auto queue = std::make_shared<WriteQueue>(20000);
            DataWriteThread writer(path, queue, tuning);
            writer.start();
            const std::vector<WriteRecord> first = stream(0, 100);
            lost = stream(100, 130);
            const std::vector<WriteRecord> last = stream(130, 300);
            for (const WriteRecord &r : first)
                QVERIFY(queue->try_put(r));
            QVERIFY(writer.flush_until(first.size(), 20000));
            {
                SQLite::Database holder = dbtest::open(path);
                holder.exec("BEGIN IMMEDIATE");
                for (const WriteRecord &r : lost)
                    QVERIFY(queue->try_put(r));
                QTRY_COMPARE_WITH_TIMEOUT(writer.given_up_count(), static_cast<std::uint64_t>(lost.size()), 30000);
                holder.exec("COMMIT");
            }
            for (const WriteRecord &r : last)
                QVERIFY(queue->try_put(r));
            QVERIFY(writer.flush_until(first.size() + lost.size() + last.size(), 20000));
            writer.stop();
            QVERIFY(writer.wait(20000));
            QCOMPARE(dbtest::count(path, "device_data"), static_cast<int>(first.size() + last.size()));
            // What was given up is in neither the file nor the sums: every
            // minute is still whole.
            whole = minutes_of(first);
            const Minutes later = minutes_of(last);
            whole.insert(later.begin(), later.end());
        }
        VERIFY_SUMMARIES(path, whole);
    }

    // The file goes away under the writer in the middle of a minute: what it
    // summed for the old file must not be stored in the one it opens next.
    void file_gone_mid_minute_data()
    {
        QTest::addColumn<bool>("replaced"); // by an older copy with summaries of its own; else deleted
        QTest::newRow("deleted") << false;
        QTest::newRow("replaced by an older copy") << true;
    }

    void file_gone_mid_minute()
    {
        QFETCH(bool, replaced);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        const QString copy = env.path(QStringLiteral("copy.db"));
        make_schema(path);
        const std::vector<WriteRecord> copied = stream(0, 130);
        if (replaced) {
            make_schema(copy);
            run_writer(copy, copied, 0);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(dbtest::count(copy, "device_data_minute") > 0);
        }
        const std::vector<WriteRecord> first = stream(0, 110);
        const std::vector<WriteRecord> second = stream(110, 300);
        auto queue = std::make_shared<WriteQueue>(20000);
        DataWriteThread writer(path, queue);
        QSignalSpy reopened(&writer, &DataWriteThread::database_reopened);
        writer.start();
        for (const WriteRecord &r : first)
            QVERIFY(queue->try_put(r));
        QVERIFY(writer.flush_until(first.size(), 20000));
        if (replaced)
            QVERIFY(std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0);
        else
            QVERIFY(QFile::remove(path));
        for (const WriteRecord &r : second)
            QVERIFY(queue->try_put(r));
        QVERIFY(writer.flush_until(first.size() + second.size(), 20000));
        writer.stop();
        QVERIFY(writer.wait(20000));
        QCOMPARE(writer.reopen_count(), 1u);
        QCOMPARE(reopened.size(), 1);

        // In a new file every minute is the writer's from its start; in the
        // copy, the minutes it shares with the writer's are not.
        Minutes whole = minutes_of(second);
        if (replaced) {
            const Minutes in_copy = minutes_of(copied);
            whole = only_in(whole, in_copy);
            const Minutes copy_only = only_in(in_copy, minutes_of(second));
            whole.insert(copy_only.begin(), copy_only.end());
        }
        VERIFY_SUMMARIES(path, whole);
    }

    // Deleting a device's history or all of it takes the summaries along,
    // and what the writer still holds of those minutes is not stored after.
    void deletes_take_their_summaries_data()
    {
        QTest::addColumn<bool>("wipe"); // else one device is deleted
        QTest::newRow("device deleted") << false;
        QTest::newRow("local data wiped") << true;
    }

    void deletes_take_their_summaries()
    {
        QFETCH(bool, wipe);
        TempEnv env;
        // In data/, so the wipe's backup goes to the test's own backups/.
        QDir().mkpath(env.data_dir());
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        Minutes kept;
        std::vector<WriteRecord> after;
        {
            DataManager store(path);
            const std::vector<WriteRecord> before = stream(0, 215);
            save(store, before);
            QVERIFY(store.flush_pending_writes(20000));
            // The finished minutes are stored with the next batch.
            save(store, stream(215, 216));
            QVERIFY(store.flush_pending_writes(20000));
            const Minutes stored = summarised(path);
            QVERIFY2(of_device(stored, MACS[0]).size() >= 3, qPrintable(list(stored)));
            QVERIFY2(of_device(stored, MACS[1]).size() >= 3, qPrintable(list(stored)));

            if (wipe) {
                const db::WipeResult wiped = db::wipe_local_data(path);
                QVERIFY2(wiped.outcome == db::WipeResult::Outcome::WIPED, qPrintable(wiped.error));
                QCOMPARE(dbtest::count(path, "device_data_minute"), 0);
            } else {
                store.delete_device_data(MACS[0]);
                QCOMPARE(dbtest::count(path, "device_data", MACS[0]), 0);
                QCOMPARE(dbtest::count(path, "device_data_minute", MACS[0]), 0);
                QVERIFY(dbtest::count(path, "device_data_minute", MACS[1]) > 0);
                kept = of_device(stored, MACS[1]);
                const Minutes third = of_device(stored, MACS[2]);
                kept.insert(third.begin(), third.end());
            }
            VERIFY_SUMMARIES(path, kept);

            // The stream goes on in the minute the delete fell in, and on;
            // the store's end stores what the writer still holds.
            after = stream(216, 300);
            save(store, after);
            QVERIFY(store.flush_pending_writes(20000));
        }
        // Minutes begun after the delete are whole; so is the one it fell in
        // for the devices that kept their rows.
        Minutes whole = kept;
        const qint64 delete_minute = minute_of(T0 + 215);
        for (const Minute &m : minutes_of(after))
            if (m.second > delete_minute || (!wipe && m.first != MACS[0].toStdString()))
                whole.insert(m);
        VERIFY_SUMMARIES(path, whole);
    }

    // Another program changes rows under the running writer, whose own
    // connection writes without the table's triggers: the triggers still
    // take the summaries of the minutes those rows were or are in.
    void outside_writers_take_their_summaries_data()
    {
        QTest::addColumn<QString>("sql"); // ?1: the device
        QTest::addColumn<int>("device");
        QTest::addColumn<QList<int>>("seconds"); // stream seconds whose minutes lose their summary
        QTest::newRow("row added") << QStringLiteral("INSERT INTO device_data (mac_address, timestamp, data_type, value)"
                                                     " VALUES (?1, %1, 'temp', 37.0)")
                                          .arg(T0 + 100.5, 0, 'f', 3)
                                   << 0 << QList<int>{100};
        QTest::newRow("value changed") << QStringLiteral("UPDATE device_data SET value = value + 1 WHERE mac_address = ?1"
                                                         " AND data_type = 'temp' AND timestamp = %1")
                                              .arg(T0 + 100, 0, 'f', 3)
                                       << 0 << QList<int>{100};
        QTest::newRow("row moved to another minute")
            << QStringLiteral("UPDATE device_data SET timestamp = %1 WHERE mac_address = ?1 AND data_type = 'rr'"
                              " AND timestamp = %2")
                   .arg(T0 + 170, 0, 'f', 3)
                   .arg(T0 + 90.25, 0, 'f', 3)
            << 1 << QList<int>{90, 170};
        QTest::newRow("row deleted") << QStringLiteral("DELETE FROM device_data WHERE mac_address = ?1 AND data_type = 'wave'"
                                                       " AND timestamp = %1")
                                            .arg(T0 + 100.5, 0, 'f', 3)
                                     << 2 << QList<int>{100};
    }

    void outside_writers_take_their_summaries()
    {
        QFETCH(QString, sql);
        QFETCH(int, device);
        QFETCH(QList<int>, seconds);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        auto queue = std::make_shared<WriteQueue>(20000);
        DataWriteThread writer(path, queue);
        writer.start();
        std::uint64_t put = 0;
        const auto give = [&](const std::vector<WriteRecord> &records) {
            for (const WriteRecord &r : records)
                QVERIFY(queue->try_put(r));
            put += records.size();
            QVERIFY(writer.flush_until(put, 20000));
        };
        give(stream(0, 215));
        give(stream(215, 216)); // the finished minutes are stored with the next batch
        Minutes touched;
        for (int second : seconds)
            touched.emplace(MACS[device].toStdString(), minute_of(T0 + second));
        const Minutes before = summarised(path);
        QVERIFY2(only_in(touched, before).empty(), qPrintable(list(before)));

        {
            SQLite::Database db = dbtest::open(path);
            SQLite::Statement change(db, sql.toStdString());
            change.bind(1, MACS[device].toStdString());
            QCOMPARE(change.exec(), 1);
        }
        const Minutes untouched = only_in(before, touched);
        VERIFY_SUMMARIES(path, untouched);
        QCOMPARE(summarised(path), untouched);

        // The writer goes on, into the minute it was summing and on.
        const std::vector<WriteRecord> after = stream(216, 300);
        give(after);
        writer.stop();
        QVERIFY(writer.wait(20000));
        Minutes whole = untouched;
        for (const Minute &m : minutes_of(after))
            if (!touched.count(m))
                whole.insert(m);
        VERIFY_SUMMARIES(path, whole);
    }

    // The program dies while the writer's batch is open, its rows and the
    // removal of the summaries they make stale all done but not committed:
    // the file keeps neither, and the next writer removes them with its rows.
    void killed_mid_batch()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        const Minutes stored = write_first_minutes(path);
        if (QTest::currentTestFailed())
            return;
        const std::vector<WriteRecord> again = rewritten_minutes();
        const Minutes stale = only_in(stored, only_in(stored, minutes_of(again))); // stored ones written to again
        QVERIFY2(!stale.empty(), qPrintable(list(stored)));
        const int rows_before = dbtest::count(path, "device_data");

        QProcess child;
        end_with_this_process(child);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(KILLED_AT_COMMIT), path});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        QCOMPARE(dbtest::count(path, "device_data"), rows_before);
        QCOMPARE(summarised(path), stored);
        VERIFY_SUMMARIES(path, stored);

        run_writer(path, again, 0);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(dbtest::count(path, "device_data"), rows_before + static_cast<int>(again.size()));
        VERIFY_SUMMARIES(path, only_in(stored, minutes_of(again)));
    }

    // The daily cleanup takes the summaries of every minute up to the one the
    // cutoff falls in, before that minute loses its first rows; later ones stay.
    void cleanup_takes_old_minutes()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        // Three days after the stream's second 150, which lies 10 s into a minute.
        FakeClock clock(T0 + 150 + 3 * 86400);
        const double cutoff = clock.now() - 3 * 86400;
        const qint64 cutoff_minute = minute_of(cutoff);
        const std::vector<WriteRecord> records = stream(0, 300);
        run_writer(path, records, 0);
        if (QTest::currentTestFailed())
            return;
        const Minutes all = minutes_of(records);
        VERIFY_SUMMARIES(path, all);
        Minutes later;
        for (const Minute &m : all)
            if (m.second > cutoff_minute)
                later.insert(m);
        QVERIFY(!later.empty() && later.size() < all.size());

        DataCleanupThread cleanup(path, 3);
        QSignalSpy done(&cleanup, &DataCleanupThread::cleanup_completed);
        cleanup.start();
        QVERIFY(cleanup.wait(60000));
        QCOMPARE(done.size(), 1);
        QVERIFY(done[0][0].toInt() > 0);

        {
            SQLite::Database db = dbtest::open(path);
            SQLite::Statement old(db, "SELECT COUNT(*) FROM device_data WHERE timestamp < ?");
            old.bind(1, cutoff);
            QVERIFY(old.executeStep());
            QCOMPARE(old.getColumn(0).getInt(), 0);
        }
        const Minutes left = summarised(path);
        for (const Minute &m : left)
            QVERIFY2(m.second > cutoff_minute, qPrintable(list({m})));
        QCOMPARE(left, later);
        VERIFY_SUMMARIES(path, later);
    }
};

int main(int argc, char *argv[])
{
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    if (argc == 3 && std::strcmp(argv[1], KILLED_AT_COMMIT) == 0)
        return write_until_killed(QString::fromLocal8Bit(argv[2]));
    TestReadingRollup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_reading_rollup.moc"

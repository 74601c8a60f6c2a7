/*
 * Tests that summaries of consecutive readings can be appended without changing the answer, and
 * that a write to the readings drops the stored summary of its minute. Random rows are cut into
 * pieces, summed, joined in order and compared with a plain row-by-row reading, while hand-made
 * cases fix the pause lengths around the cuts. The plain reading shares no code with Summary, so a
 * change to the pause rule has to be made here too. The database test builds its own in-memory
 * SQLite schema, and no test depends on state left by another.
 */
#include "core/reading_summary.h"
#include "db/schema.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QTest>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

// A summary joined from pieces must say what the rows say read one by one:
// the pieces are minutes on the writer's side and the report's edges.

namespace {

// One reading: t is in seconds, and an empty value stands for a reading stored without one. The
// type pointer is not owned; the rows built here point it at string literals.
struct Row
{
    const char *type;
    double t;
    std::optional<double> value;
};

// The pause rule read row by row, written out on its own here.
double longest_run(const std::vector<Row> &rows)
{
    // -1 means no low reading was seen at all, which differs from 0, the length of a run with a
    // single low reading.
    double longest = -1;
    bool running = false;
    double begun = 0;
    double last_low = 0;
    for (const Row &r : rows) {
        // Other types are skipped before the gap check, so a temperature in the middle of a hole
        // does not bridge it.
        if (qstrcmp(r.type, "wave") != 0)
            continue;
        // The limit itself counts as low. A wave without a value is not low, so it ends a run just
        // as a breath does.
        const bool low = r.value && *r.value <= 0.1;
        // This comes before the low check so that a low reading after a hole starts a new run.
        // With lows at 0, 1, 2 and 12.5 the hole is 10.5 s, so the first run ends at its last low
        // with length 2 and another begins at 12.5.
        if (running && r.t - last_low > 10.0) {
            longest = std::max(longest, last_low - begun);
            running = false;
        }
        if (low) {
            if (!running)
                begun = r.t;
            running = true;
            last_low = r.t;
        } else if (running) {
            // A run ended by a breath lasts up to the breath, not just to the last low: lows from
            // 1 to 5 and a breath at 6 give 5.
            longest = std::max(longest, r.t - begun);
            running = false;
        }
    }
    // Rows that end while still low have no closing breath, so the run counts to its last low
    // reading.
    if (running)
        longest = std::max(longest, last_low - begun);
    return longest;
}

// Takes the rows from from up to but not including to, so neighbouring pieces can share a cut
// without counting a row twice. Equal bounds give an untouched Summary, which append must also
// accept.
reading_summary::Summary summed(const std::vector<Row> &rows, size_t from, size_t to)
{
    reading_summary::Summary s;
    for (size_t i = from; i < to; ++i)
        s.add(rows[i].type, rows[i].t, rows[i].value);
    return s;
}

// Waves at whole or half seconds, with runs of no breath, holes around the
// gap limit, missing values and temperatures between them.
std::vector<Row> random_rows(std::mt19937 &rng, int count)
{
    std::vector<Row> rows;
    // Every step is a multiple of half a second, which a double holds exactly at this size, so a
    // hole of 10 s is exactly 10 and falls reliably on the keeping side of the limit.
    double t = 1774717200.0;
    std::uniform_int_distribution<int> pick(0, 99);
    bool low = false;
    for (int i = 0; i < count; ++i) {
        const int p = pick(rng);
        if (p < 8)
            t += 9.5 + (pick(rng) % 3) * 0.5; // 9.5, 10 or 10.5 s: both sides of the gap limit
        else if (p < 12)
            ; // the same time again
        else
            t += (p % 2) ? 1.0 : 0.5;
        // The state flips on about a quarter of the rows, so low and normal readings come in
        // stretches long enough to cross cuts.
        if (pick(rng) < 25)
            low = !low;
        const int kind = pick(rng);
        if (kind < 10)
            rows.push_back({"temp", t, 36.0 + pick(rng) / 50.0});
        else if (kind < 14)
            rows.push_back({"temp", t, std::nullopt});
        else if (kind < 18)
            rows.push_back({"sleep", t, std::nullopt});
        else if (kind < 21)
            rows.push_back({"wave", t, std::nullopt}); // no value: not a pause
        else
            rows.push_back({"wave", t, low ? 0.1 - pick(rng) / 1000.0 : 0.1 + (1 + pick(rng)) / 100.0});
    }
    return rows;
}

} // namespace

class TestReadingSummary : public QObject
{
    Q_OBJECT

private slots:
    void joined_pieces_equal_the_rows_read_in_one_go_data()
    {
        QTest::addColumn<int>("seed");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("pieces");
        // The piece count cycles from 1 to 9 while the rows grow from 27 to 300. Seed 9 gives one
        // piece, seed 8 gives nine.
        for (int seed = 1; seed <= 40; ++seed)
            QTest::addRow("seed %d, %d pieces", seed, 1 + seed % 9) << seed << 20 + seed * 7 << 1 + seed % 9;
        QTest::addRow("one row a piece") << 99 << 300 << 300;
    }

    void joined_pieces_equal_the_rows_read_in_one_go()
    {
        QFETCH(int, seed);
        QFETCH(int, rows);
        QFETCH(int, pieces);
        std::mt19937 rng(static_cast<unsigned>(seed));
        const std::vector<Row> all = random_rows(rng, rows);
        // Both ends are fixed, so no row is lost; n pieces need n + 1 bounds, hence n - 1 random
        // cuts.
        std::vector<size_t> cuts{0, all.size()};
        std::uniform_int_distribution<size_t> cut(0, all.size());
        while (cuts.size() < static_cast<size_t>(pieces) + 1)
            cuts.push_back(cut(rng)); // empty pieces are allowed
        // The pieces must be appended in time order, and summed needs from to be no greater than
        // to.
        std::sort(cuts.begin(), cuts.end());

        reading_summary::Summary joined;
        for (size_t k = 0; k + 1 < cuts.size(); ++k)
            joined.append(summed(all, cuts[k], cuts[k + 1]));
        const reading_summary::Summary whole = summed(all, 0, all.size());

        QCOMPARE(joined.longest_pause(), longest_run(all));
        QCOMPARE(whole.longest_pause(), longest_run(all));
        QCOMPARE(joined.rows, static_cast<qint64>(all.size()));
        QCOMPARE(joined.waves, static_cast<qint64>(std::count_if(all.begin(), all.end(), [](const Row &r) {
                     return qstrcmp(r.type, "wave") == 0;
                 })));
        std::optional<double> tmin;
        std::optional<double> tmax;
        for (const Row &r : all)
            if (qstrcmp(r.type, "temp") == 0 && r.value) {
                // value_or makes the first temperature both minimum and maximum, so no made-up
                // starting value can leak into the result.
                tmin = std::min(tmin.value_or(*r.value), *r.value);
                tmax = std::max(tmax.value_or(*r.value), *r.value);
            }
        QCOMPARE(joined.any_temp, tmin.has_value());
        if (tmin) {
            QCOMPARE(joined.temp_min, *tmin);
            QCOMPARE(joined.temp_max, *tmax);
        }
        // Times may repeat but never go back in these rows, so equal times on both sides of a cut
        // must still count as in order.
        QVERIFY(joined.in_order);
    }

    void runs_across_pieces_data()
    {
        QTest::addColumn<QList<double>>("times");
        QTest::addColumn<QList<double>>("waves");
        QTest::addColumn<QList<int>>("cuts"); // a piece ends before each of these rows
        QTest::addColumn<double>("longest");
        QTest::newRow("a run over three pieces, ended by a breath")
            << QList<double>{0, 1, 2, 3, 4, 5, 6} << QList<double>{0.5, 0.05, 0.05, 0.05, 0.05, 0.05, 0.5}
            << QList<int>{2, 4} << 5.0;
        QTest::newRow("a breath as the next piece's first reading")
            << QList<double>{0, 1, 2, 3} << QList<double>{0.05, 0.05, 0.05, 0.5} << QList<int>{3} << 3.0;
        QTest::newRow("a hole over the limit between pieces ends the run at its last low")
            << QList<double>{0, 1, 2, 12.5, 13.5} << QList<double>{0.05, 0.05, 0.05, 0.05, 0.5} << QList<int>{3}
            << 2.0;
        // 12 - 2 is exactly 10, not more, so the run goes on from 0 to the breath at 13.
        QTest::newRow("a hole of exactly the limit keeps it")
            << QList<double>{0, 1, 2, 12, 13} << QList<double>{0.05, 0.05, 0.05, 0.05, 0.5} << QList<int>{3} << 13.0;
        QTest::newRow("still paused at the end") << QList<double>{0, 1, 2, 3} << QList<double>{0.5, 0.05, 0.05, 0.05}
                                                 << QList<int>{2, 3} << 2.0;
        QTest::newRow("one low reading alone") << QList<double>{0, 20} << QList<double>{0.05, 0.5} << QList<int>{1}
                                               << 0.0;
        QTest::newRow("no pause") << QList<double>{0, 1, 2} << QList<double>{0.5, 0.5, 0.5} << QList<int>{1} << -1.0;
    }

    void runs_across_pieces()
    {
        QFETCH(QList<double>, times);
        QFETCH(QList<double>, waves);
        QFETCH(QList<int>, cuts);
        QFETCH(double, longest);
        std::vector<Row> rows;
        for (qsizetype i = 0; i < times.size(); ++i)
            rows.push_back({"wave", times.at(i), waves.at(i)});
        // Checks the row-by-row reading against the hand-worked length first, so that it is itself
        // tested before the random test's results are relied on.
        QCOMPARE(longest_run(rows), longest);
        reading_summary::Summary joined;
        size_t from = 0;
        for (int c : cuts) {
            joined.append(summed(rows, from, static_cast<size_t>(c)));
            from = static_cast<size_t>(c);
        }
        // The cuts name only the inner borders, so the last piece is added after the loop.
        joined.append(summed(rows, from, rows.size()));
        QCOMPARE(joined.longest_pause(), longest);
    }

    void a_piece_before_the_last_reading_is_out_of_order()
    {
        // Each piece is in order by itself; only the step from 11 back to 5 at the join shows the
        // fault.
        const std::vector<Row> rows{{"wave", 10, 0.5}, {"wave", 11, 0.05}, {"wave", 5, 0.5}};
        reading_summary::Summary s = summed(rows, 0, 2);
        QVERIFY(s.in_order);
        s.append(summed(rows, 2, 3));
        QVERIFY(!s.in_order);
    }

    void minutes_are_what_a_range_query_sees_data()
    {
        QTest::addColumn<double>("t");
        QTest::newRow("a whole minute") << 1774717200.0;
        // nextafter gives the closest double on that side, so rounding in the minute calculation
        // would show here first.
        QTest::newRow("just before it") << std::nextafter(1774717200.0, 0.0);
        QTest::newRow("just after it") << std::nextafter(1774717200.0, 2e9);
        QTest::newRow("just before the next") << std::nextafter(1774717260.0, 0.0);
        QTest::newRow("a fraction") << 1774717234.567;
        // Rounding toward zero would give minute -1, which starts at -60, later than -61.5; the
        // right minute is -2, starting at -120.
        QTest::newRow("before 1970") << -61.5;
    }

    void minutes_are_what_a_range_query_sees()
    {
        QFETCH(double, t);
        const qint64 m = reading_summary::bucket_of(t);
        QVERIFY(reading_summary::bucket_start(m) <= t);
        QVERIFY(t < reading_summary::bucket_start(m + 1));
    }

    // The file's triggers find the same minute in SQL: a row written,
    // removed or changed takes exactly its own minute's summary.
    void a_changed_row_takes_its_minute_summary_data() { minutes_are_what_a_range_query_sees_data(); }

    void a_changed_row_takes_its_minute_summary()
    {
        QFETCH(double, t);
        const qint64 m = reading_summary::bucket_of(t);
        SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db::create_schema(db);
        // Refills the table before each write, since the write before it has removed a row. Two
        // devices get the minute before, the minute itself and the one after, so removing too much
        // shows up as well.
        const auto summarise = [&] {
            db.exec("DELETE FROM device_data_minute");
            SQLite::Statement add(db, "INSERT INTO device_data_minute (mac_address, minute, rows, waves, first_low,"
                                      " lead_open, lead_end, rest_longest, tail_in_run, tail_start)"
                                      " VALUES (?, ?, 1, 0, 0, 0, 0, -1, 0, 0)");
            for (const char *mac : {"a", "b"})
                for (qint64 minute = m - 1; minute <= m + 1; ++minute) {
                    // A statement that has run must be reset before SQLite lets new values be
                    // bound to it.
                    add.reset();
                    add.bind(1, mac);
                    add.bind(2, static_cast<int64_t>(minute));
                    add.exec();
                }
        };
        const auto left = [&] {
            QList<qint64> minutes;
            SQLite::Statement q(db, "SELECT minute FROM device_data_minute WHERE mac_address = 'a' ORDER BY minute");
            while (q.executeStep())
                minutes << q.getColumn(0).getInt64();
            const int others = db.execAndGet("SELECT COUNT(*) FROM device_data_minute WHERE mac_address = 'b'").getInt();
            return std::pair{minutes, others};
        };
        // Only the middle minute of device a may go; device b keeps all three.
        const std::pair<QList<qint64>, int> expected{QList<qint64>{m - 1, m + 1}, 3};

        summarise();
        SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value)"
                                     " VALUES ('a', ?, 'wave', 0.5)");
        insert.bind(1, t);
        insert.exec();
        QCOMPARE(left(), expected);

        summarise();
        SQLite::Statement update(db, "UPDATE device_data SET value = 0.05 WHERE mac_address = 'a'");
        // The count is 1 because SQLite leaves out rows changed by triggers, so the summary row
        // deleted alongside is not included.
        QCOMPARE(update.exec(), 1);
        QCOMPARE(left(), expected);

        summarise();
        QCOMPARE(db.exec("DELETE FROM device_data WHERE mac_address = 'a'"), 1);
        QCOMPARE(left(), expected);
    }
};

QTEST_GUILESS_MAIN(TestReadingSummary)
#include "tst_reading_summary.moc"

// Emptying the local history: the five tables, missing ones skipped, a
// missing or broken file reported, other tables left alone.
#include "db/local_data_wipe.h"
#include "db/schema.h"
#include "support/temp_env.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <string>

namespace {

using Outcome = db::WipeResult::Outcome;

// The position in this array ties a table to its row count in TableRows, and the loops below run
// to a fixed 5. A table added here needs those loops and every TableRows list extended too.
const char *const HISTORY_TABLES[] = {"device_data", "device_status", "alarm_history", "alarm_process_log",
                                      "device_config"};

// Rows put into each history table (in HISTORY_TABLES order); -1 drops the table.
using TableRows = QList<int>;

// Builds a database with the real schema, then fills or drops the history tables. The list must
// hold five entries, since each one is read by index. The connection closes on return, so the wipe
// finds the file with no other connection from here open.
void make_database(const QString &path, const TableRows &rows)
{
    SQLite::Database db = db::open_database(path, true);
    db::create_schema(db);
    // A table outside the history list; its two rows must survive every wipe.
    db.exec("CREATE TABLE keep_me (v INTEGER)");
    db.exec("INSERT INTO keep_me (v) VALUES (1), (2)");
    for (int t = 0; t < 5; ++t) {
        const std::string table = HISTORY_TABLES[t];
        if (rows[t] < 0) {
            db.exec("DROP TABLE " + table);
            continue;
        }
        for (int i = 0; i < rows[t]; ++i) {
            // The row number keeps the address different in each row: the third row gets one
            // ending in 02.
            const std::string mac = "aa:bb:cc:dd:ee:0" + std::to_string(i);
            const std::string sql =
                table == "device_data"     ? "INSERT INTO device_data (mac_address, timestamp, data_type, value) VALUES (?, 1, 'temp', 36.5)"
                : table == "device_status" ? "INSERT INTO device_status (mac_address, timestamp, status_type) VALUES (?, 1, 'online')"
                : table == "alarm_history" ? "INSERT INTO alarm_history (mac_address, timestamp, alarm_type, event_id) VALUES (?1, 1, 'high_temp', ?1)"
                : table == "alarm_process_log" ? "INSERT INTO alarm_process_log (event_id, action, timestamp) VALUES (?, 'ignored', 1)"
                                               : "INSERT INTO device_config (mac_address, device_info) VALUES (?, '{}')";
            // One bind is enough for every statement: the alarm_history text uses ?1 twice, so the
            // address also serves as its event_id.
            SQLite::Statement insert(db, sql);
            insert.bind(1, mac);
            insert.exec();
        }
    }
}

// The table name is joined into the text because SQL parameters cannot stand for names. A missing
// table makes the query throw, so callers ask only for tables that exist.
int count_rows(const QString &path, const std::string &table)
{
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM " + table).getInt();
}

} // namespace

// Each test works on its own file in a fresh TempEnv. The three outcomes are told apart: a wipe
// with its row count, no file at all, and a failure that carries an error text.
class TestLocalDataWipe : public QObject
{
    Q_OBJECT

private slots:
    void wipes_the_history_tables_data()
    {
        QTest::addColumn<TableRows>("rows");
        QTest::addColumn<qint64>("cleared");
        // The expected count is the sum over the history tables, 3+2+2+2+1 = 10; the two keep_me
        // rows are not part of it.
        QTest::newRow("10 rows in the five tables") << TableRows{3, 2, 2, 2, 1} << qint64(10);
        // Nothing to delete still counts as WIPED, with a count of 0.
        QTest::newRow("empty tables") << TableRows{0, 0, 0, 0, 0} << qint64(0);
        // Only the first and third tables exist, so 4+1 = 5 rows are cleared and the three dropped
        // tables do not turn the wipe into a failure.
        QTest::newRow("missing tables are skipped") << TableRows{4, -1, 1, -1, -1} << qint64(5);
        QTest::newRow("only the device configuration") << TableRows{-1, -1, -1, -1, 7} << qint64(7);
    }

    void wipes_the_history_tables()
    {
        QFETCH(TableRows, rows);
        QFETCH(qint64, cleared);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_database(path, rows);

        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::WIPED);
        QCOMPARE(result.cleared_count, cleared);
        QVERIFY(result.error.isEmpty());
        // Tables are emptied, not removed, so those that existed must still answer a count.
        // Dropped ones are passed over, as counting them would throw.
        for (int t = 0; t < 5; ++t) {
            if (rows[t] >= 0)
                QCOMPARE(count_rows(path, HISTORY_TABLES[t]), 0);
        }
        QCOMPARE(count_rows(path, "keep_me"), 2);
    }

    void missing_file_is_reported_not_created()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::NO_DATABASE);
        QCOMPARE(result.cleared_count, qint64(0));
        // Opening SQLite with the create flag would leave a new file behind, so the outcome alone
        // is not enough to check.
        QVERIFY(!QFileInfo::exists(path));
    }

    void broken_file_fails_with_its_reason()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // These bytes are no SQLite header. SQLite usually notices that at the first access to the
        // content, not when opening, so the failure can come after a successful open.
        file.write(QByteArray(4096, 'x'));
        file.close();

        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::FAILED);
        QVERIFY2(!result.error.isEmpty(), "the failure names its reason");
        // The unreadable file keeps its size: it is neither truncated nor replaced by a new
        // database.
        QCOMPARE(QFileInfo(path).size(), qint64(4096));
    }
};

QTEST_GUILESS_MAIN(TestLocalDataWipe)
#include "tst_local_data_wipe.moc"

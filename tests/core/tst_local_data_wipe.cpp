// Emptying the local history: the five tables, missing ones skipped, a
// missing or broken file reported, other tables left alone; first a backup
// in backups/ that holds every row, and nothing deleted when it cannot be
// made whole.
#include "db/local_data_wipe.h"
#include "db/schema.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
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

// Rows of every table the file has, by name.
QMap<QString, int> every_table(const QString &path)
{
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    QMap<QString, int> counts;
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (tables.executeStep()) {
        const std::string name = tables.getColumn(0).getString();
        // Names read from the file itself, quoted as identifiers.
        counts[QString::fromStdString(name)] = db.execAndGet("SELECT count(*) FROM \"" + name + "\"").getInt();
    }
    return counts;
}

// The history file where the program keeps it: data/ beside backups/.
QString history_path(const TempEnv &env)
{
    QDir().mkpath(env.data_dir());
    return env.data_dir() + QStringLiteral("/dashboard.db");
}

// The migration's naming: the local time of the (fake) clock, the file's base name, the label.
QString backup_name()
{
    return clock_source::now_datetime().toString(QStringLiteral("yyyyMMdd_HHmmss"))
           + QStringLiteral("_dashboard_before_wipe.db");
}

QStringList backups(const TempEnv &env)
{
    return QDir(env.path(QStringLiteral("backups"))).entryList(QDir::Files, QDir::Name);
}

void write_file(const QString &path, const QByteArray &body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace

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
        const QString path = history_path(env);
        make_database(path, rows);

        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::WIPED);
        QCOMPARE(result.cleared_count, cleared);
        QVERIFY(result.error.isEmpty());
        QCOMPARE(QFileInfo(result.backup_path).absolutePath(), env.path(QStringLiteral("backups")));
        for (int t = 0; t < 5; ++t) {
            if (rows[t] >= 0)
                QCOMPARE(count_rows(path, HISTORY_TABLES[t]), 0);
        }
        QCOMPARE(count_rows(path, "keep_me"), 2);
    }

    void missing_file_is_reported_not_created()
    {
        TempEnv env;
        const QString path = history_path(env);
        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::NO_DATABASE);
        QCOMPARE(result.cleared_count, qint64(0));
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(backups(env).isEmpty());
    }

    void broken_file_fails_with_its_reason()
    {
        TempEnv env;
        const QString path = history_path(env);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        file.close();

        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::FAILED);
        QVERIFY2(!result.error.isEmpty(), "the failure names its reason");
        QCOMPARE(QFileInfo(path).size(), qint64(4096));
    }

    // The copy is named as the migration's are and holds every row of every
    // table, the ones left alone and the minute summaries included.
    void backup_holds_every_row()
    {
        TempEnv env;
        FakeClock clock;
        const QString path = history_path(env);
        make_database(path, TableRows{3, 2, 2, 2, 1});
        {
            SQLite::Database db = db::open_database(path);
            db.exec("INSERT INTO device_data_minute (mac_address, minute, rows, waves, first_low, lead_open, lead_end,"
                    " rest_longest, tail_in_run, tail_start) VALUES ('aa:bb:cc:dd:ee:09', 7, 3, 3, 0, 0, 0, 0, 0, 0)");
        }
        const QMap<QString, int> before = every_table(path);
        QVERIFY2(before.size() >= 7, qPrintable(QStringList(before.keys()).join(u',')));

        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::WIPED);
        QCOMPARE(result.backup_path, env.path(QStringLiteral("backups/") + backup_name()));
        QCOMPARE(backups(env), QStringList{backup_name()});
        QCOMPARE(every_table(result.backup_path), before);
        QCOMPARE(count_rows(path, "device_data"), 0);
        QCOMPARE(count_rows(path, "keep_me"), 2);
    }

    // The backup cannot be written (backups/ is a file): nothing goes.
    void unwritable_backup_deletes_nothing()
    {
        TempEnv env;
        const QString path = history_path(env);
        make_database(path, TableRows{3, 2, 2, 2, 1});
        write_file(env.path(QStringLiteral("backups")), "in the way");
        const QMap<QString, int> before = every_table(path);

        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::BACKUP_FAILED);
        QVERIFY2(!result.error.isEmpty(), "the failure names its reason");
        QVERIFY(result.backup_path.isEmpty());
        QCOMPARE(every_table(path), before);
    }

    // VACUUM INTO is refused (its file name is taken) and the file copy it
    // falls back to misses the rows still in the WAL: the copy is read back,
    // found short, and nothing goes.
    void short_backup_deletes_nothing()
    {
        TempEnv env;
        FakeClock clock;
        const QString path = history_path(env);
        make_database(path, TableRows{0, 0, 0, 0, 0});
        SQLite::Database holder = db::open_database(path);
        holder.exec("PRAGMA journal_mode=WAL");
        holder.exec("PRAGMA wal_autocheckpoint=0");
        holder.exec("INSERT INTO device_config (mac_address, device_info) VALUES ('aa:bb:cc:dd:ee:01', '{}')");
        QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 0);
        write_file(env.path(QStringLiteral("backups/") + backup_name()), "an earlier file");

        const db::WipeResult result = db::wipe_local_data(path);
        QCOMPARE(result.outcome, Outcome::BACKUP_FAILED);
        QCOMPARE(result.error, QStringLiteral("备份不完整：device_config 表原有 1 条记录，备份中 0 条"));
        QCOMPARE(count_rows(path, "device_config"), 1);
    }
};

QTEST_GUILESS_MAIN(TestLocalDataWipe)
#include "tst_local_data_wipe.moc"

// Schema versioning of the history file: backups, steps, SQL files, snapshot.
#include "core/data_manager.h"
#include "db/migration_manager.h"
#include "db_test_helpers.h"
#include "support/fake_clock.h"
#include "support/file_mode.h"
#include "support/temp_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

namespace {

struct ColumnDef
{
    const char *name;
    const char *type;
    // SQLite reports 1 only where NOT NULL is declared, so an INTEGER PRIMARY KEY such as
    // device_data.id still has 0 here.
    int notnull;
    // The text is the SQL expression itself, so a string default carries its quotes: 'new' is
    // written with them, and an expression such as julianday('now') stands without its outer
    // parentheses.
    const char *dflt; // nullptr: no default
    // 0 outside the primary key, otherwise the place in it counted from 1. The two-part key of
    // device_data_minute therefore has mac_address 1 and minute 2.
    int pk;
};

// Columns are matched by position, so they must stand in the order the table declares them, not
// just be present.
struct TableDef
{
    const char *name;
    std::vector<ColumnDef> columns;
};

// The layout the file must have, written out column by column.
const std::vector<TableDef> &expected_tables()
{
    // The tables stand in name order because their names are compared as a list with
    // user_tables(), which sorts. A new table goes in at its sorted place. Being static, the list
    // is built once and the returned reference stays valid.
    static const std::vector<TableDef> tables = {
        {"alarm_history",
         {{"id", "INTEGER", 0, nullptr, 1},
          {"mac_address", "TEXT", 1, nullptr, 0},
          {"timestamp", "REAL", 1, nullptr, 0},
          {"alarm_type", "TEXT", 1, nullptr, 0},
          {"message", "TEXT", 0, nullptr, 0},
          {"health_data", "TEXT", 0, nullptr, 0},
          {"event_id", "TEXT", 0, nullptr, 0},
          {"metric_type", "TEXT", 0, nullptr, 0},
          {"metric_value_raw", "TEXT", 0, nullptr, 0},
          {"metric_value_text", "TEXT", 0, nullptr, 0},
          {"status", "TEXT", 0, "'new'", 0},
          {"updated_at", "REAL", 0, nullptr, 0},
          {"created_at", "REAL", 0, "julianday('now')", 0}}},
        {"alarm_process_log",
         {{"process_id", "INTEGER", 0, nullptr, 1},
          {"event_id", "TEXT", 0, nullptr, 0},
          {"action", "TEXT", 0, nullptr, 0},
          {"timestamp", "REAL", 0, nullptr, 0},
          {"message", "TEXT", 0, nullptr, 0}}},
        {"device_config",
         {{"mac_address", "TEXT", 0, nullptr, 1},
          {"device_info", "TEXT", 0, nullptr, 0},
          {"alarm_settings", "TEXT", 0, nullptr, 0},
          {"updated_at", "REAL", 0, "julianday('now')", 0}}},
        {"device_data",
         {{"id", "INTEGER", 0, nullptr, 1},
          {"mac_address", "TEXT", 1, nullptr, 0},
          {"timestamp", "REAL", 1, nullptr, 0},
          {"data_type", "TEXT", 1, nullptr, 0},
          {"value", "REAL", 0, nullptr, 0},
          {"json_data", "TEXT", 0, nullptr, 0},
          {"created_at", "REAL", 0, "julianday('now')", 0}}},
        // The shift report's minute summaries (kept by the writer).
        {"device_data_minute",
         {{"mac_address", "TEXT", 1, nullptr, 1},
          {"minute", "INTEGER", 1, nullptr, 2},
          {"rows", "INTEGER", 1, nullptr, 0},
          {"waves", "INTEGER", 1, nullptr, 0},
          {"temp_min", "REAL", 0, nullptr, 0},
          {"temp_max", "REAL", 0, nullptr, 0},
          {"first_t", "REAL", 0, nullptr, 0},
          {"last_t", "REAL", 0, nullptr, 0},
          {"first_low", "INTEGER", 1, nullptr, 0},
          {"lead_open", "INTEGER", 1, nullptr, 0},
          {"lead_end", "REAL", 1, nullptr, 0},
          {"rest_longest", "REAL", 1, nullptr, 0},
          {"tail_in_run", "INTEGER", 1, nullptr, 0},
          {"tail_start", "REAL", 1, nullptr, 0},
          {"temp_last", "REAL", 0, nullptr, 0},
          {"wave_before_temp", "INTEGER", 1, "0", 0}}},
        {"device_status",
         {{"id", "INTEGER", 0, nullptr, 1},
          {"mac_address", "TEXT", 1, nullptr, 0},
          {"timestamp", "REAL", 1, nullptr, 0},
          {"status_type", "TEXT", 1, nullptr, 0},
          {"value", "TEXT", 0, nullptr, 0},
          {"json_data", "TEXT", 0, nullptr, 0},
          {"created_at", "REAL", 0, "julianday('now')", 0}}},
        // The station's runs, for the readings the shift report expects.
        {"station_run",
         {{"id", "INTEGER", 0, nullptr, 1},
          {"started_at", "REAL", 1, nullptr, 0},
          {"alive_at", "REAL", 1, nullptr, 0},
          {"stopped_at", "REAL", 0, nullptr, 0}}},
    };
    return tables;
}

// Names SQLite reserves for itself are left out. The AUTOINCREMENT tables bring a sqlite_sequence
// table with them, which expected_tables() does not list.
QStringList user_tables(SQLite::Database &db)
{
    QStringList names;
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                            "ORDER BY name");
    while (q.executeStep())
        names << QString::fromStdString(q.getColumn(0).getString());
    return names;
}

// "name:unique:origin:col1,col2" for every index of a table.
QStringList index_descriptions(SQLite::Database &db, const std::string &table)
{
    // The origin tells how an index came about: c for CREATE INDEX, u for a UNIQUE constraint, pk
    // for a PRIMARY KEY. The word "unique" is an SQL keyword, so as a column name it has to be
    // quoted.
    QStringList out;
    SQLite::Statement list(db, "SELECT name, \"unique\", origin FROM pragma_index_list(?) ORDER BY name");
    list.bind(1, table);
    while (list.executeStep()) {
        const std::string name = list.getColumn(0).getString();
        QStringList cols;
        // seqno is the column's place inside the index. Sorting by it keeps the order visible,
        // since an index on mac_address,timestamp serves other queries than one on
        // timestamp,mac_address.
        SQLite::Statement info(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        info.bind(1, name);
        while (info.executeStep())
            cols << QString::fromStdString(info.getColumn(0).getString());
        out << QStringLiteral("%1:%2:%3:%4")
                   .arg(QString::fromStdString(name))
                   .arg(list.getColumn(1).getInt())
                   .arg(QString::fromStdString(list.getColumn(2).getString()))
                   .arg(cols.join(QLatin1Char(',')));
    }
    return out;
}

// Compares whole files by content. A file that cannot be opened gives an empty array instead of
// failing the test here.
QByteArray file_hash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Sorted file names without their folder. A backups folder that does not exist gives an empty
// list, so "no backup was made" can be checked without creating it first.
QStringList backups(const TempEnv &env)
{
    return QDir(env.path(QStringLiteral("backups"))).entryList(QDir::Files, QDir::Name);
}

// Makes the parent folders too, since neither the migrations folder nor backups/ exists when a
// test starts. The function returns void because QVERIFY leaves the function it stands in with a
// plain return.
void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// A data-store file (version 0) holding one reading.
void make_version_zero_file(const QString &path)
{
    {
        // The inner block destroys the store before the file is opened again below. The store
        // creates the tables but leaves user_version at 0, which makes its file one the migration
        // still has to bring up to date.
        DataManager store(path);
        store.stop();
    }
    SQLite::Database db = dbtest::open(path);
    // The reading goes in by plain SQL, so its values are exactly the ones the test later looks
    // for. SQLite numbers bound parameters from 1.
    SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value) VALUES (?, ?, ?, ?)");
    insert.bind(1, "aa:bb:cc:dd:ee:01");
    insert.bind(2, 1764808200.5);
    insert.bind(3, "temp");
    insert.bind(4, 36.5);
    insert.exec();
}

const QString VERSION_LINE_101 = QStringLiteral("当前 user_version=101，目标 target_version=101");

} // namespace

// Each test works on a database in its own TempEnv, while the resource root with the SQL files and
// the migration log is shared by the whole run. The tests mostly follow one pattern: bring a file
// to a known version, start a LogCapture, migrate, then check version, backups, content and
// messages.
class TestMigration : public QObject
{
    Q_OBJECT

private:
    // A member, so the folder lives as long as the test object and is deleted with it.
    QTemporaryDir m_resources; // resource root: logs/ and db/migrations/
    QString migrations_dir() const { return m_resources.path() + QStringLiteral("/db/migrations"); }

private slots:
    // Qt Test runs this once before the first test, so the variable is set before any test calls
    // the migration.
    void initTestCase()
    {
        QVERIFY(m_resources.isValid());
        qputenv("DASHBOARD_RESOURCE_ROOT", m_resources.path().toUtf8());
    }

    // Runs after every test and after every data row. A 102_extra.sql left by one test would
    // otherwise run in sql_files_run_in_name_order as well, where creating the table extra a
    // second time fails.
    void cleanup() { QDir(migrations_dir()).removeRecursively(); }

    // Both ways of creating the file must lead to the same tables. They differ only in the version
    // they leave: the migration stamps 101, the data store leaves 0.
    void fresh_file_has_the_schema_data()
    {
        QTest::addColumn<bool>("by_migration");
        QTest::addColumn<int>("version");
        QTest::newRow("migration") << true << 101;
        QTest::newRow("data store") << false << 0;
    }

    void fresh_file_has_the_schema()
    {
        QFETCH(bool, by_migration);
        QFETCH(int, version);
        TempEnv env;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        // Not even the folder exists yet, so both ways have to create it along with the file.
        QVERIFY(!QFileInfo::exists(env.data_dir()));
        if (by_migration) {
            db::ensure_up_to_date(path);
        } else {
            DataManager store(path);
            store.stop();
        }
        QVERIFY(QFileInfo::exists(path));
        // A file that did not exist holds nothing to save, so its first migration makes no backup.
        QVERIFY(backups(env).isEmpty());
        QCOMPARE(dbtest::user_version(path), version);

        SQLite::Database db = dbtest::open(path);
        QStringList expected_names;
        for (const TableDef &t : expected_tables())
            expected_names << QString::fromUtf8(t.name);
        // Comparing the full list of names first catches a table too many, which the loop below
        // would miss because it only visits the expected ones.
        QCOMPARE(user_tables(db), expected_names);

        for (const TableDef &table : expected_tables()) {
            // notnull is also an SQLite operator, hence the quotes around the column name. cid
            // gives the order of declaration, the one ColumnDef entries are listed in.
            SQLite::Statement info(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) "
                                       "ORDER BY cid");
            info.bind(1, table.name);
            size_t i = 0;
            while (info.executeStep()) {
                // Stops at a column too many before the vector is read past its end. A column too
                // few passes this loop and is caught by the count after it.
                QVERIFY2(i < table.columns.size(), table.name);
                const ColumnDef &c = table.columns[i++];
                const QString where = QStringLiteral("%1.%2").arg(QLatin1String(table.name), QLatin1String(c.name));
                QCOMPARE(QString::fromStdString(info.getColumn(0).getString()), QString::fromUtf8(c.name));
                QVERIFY2(info.getColumn(1).getString() == c.type, qPrintable(where));
                QVERIFY2(info.getColumn(2).getInt() == c.notnull, qPrintable(where));
                // No default comes back as SQL NULL, which differs from a default that is an empty
                // or quoted text, so the two cases are checked separately.
                if (c.dflt)
                    QVERIFY2(info.getColumn(3).getString() == c.dflt, qPrintable(where));
                else
                    QVERIFY2(info.getColumn(3).isNull(), qPrintable(where));
                QVERIFY2(info.getColumn(4).getInt() == c.pk, qPrintable(where));
            }
            QCOMPARE(i, table.columns.size());
        }

        QCOMPARE(index_descriptions(db, "device_data"),
                 QStringList{QStringLiteral("idx_device_data_mac_time:0:c:mac_address,timestamp")});
        QCOMPARE(index_descriptions(db, "device_status"),
                 QStringList{QStringLiteral("idx_device_status_mac_time:0:c:mac_address,timestamp")});
        // The second index is the one SQLite makes by itself for the UNIQUE event_id. A table
        // migrated from the older layout does not get it, as
        // legacy_alarm_history_gets_event_columns shows.
        QCOMPARE(index_descriptions(db, "alarm_history"),
                 (QStringList{QStringLiteral("idx_alarm_history_mac_time:0:c:mac_address,timestamp"),
                              QStringLiteral("sqlite_autoindex_alarm_history_1:1:u:event_id")}));
        // A TEXT primary key needs an index of its own. An INTEGER PRIMARY KEY is the rowid
        // itself, which is why the log table below has no index at all.
        QCOMPARE(index_descriptions(db, "device_config"),
                 QStringList{QStringLiteral("sqlite_autoindex_device_config_1:1:pk:mac_address")});
        QCOMPARE(index_descriptions(db, "alarm_process_log"), QStringList());
    }

    // An existing file is copied before the first step touches it: the copy still has version 0
    // and the reading, while the file itself ends at 101 with the same reading.
    void version_zero_file_is_backed_up_first()
    {
        TempEnv env;
        FakeClock clock; // 2025-12-04 08:30:05 in the test's zone
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        make_version_zero_file(path);
        // Started only after the file has been made, so the first message captured belongs to the
        // migration under test.
        LogCapture log;

        db::ensure_up_to_date(path);

        // The name is made of the local time of the fake clock, the base name of the file and the
        // version of the first step to run.
        QCOMPARE(backups(env), QStringList{QStringLiteral("20251204_083005_dashboard_before_101.db")});
        const QString backup = env.path(QStringLiteral("backups/20251204_083005_dashboard_before_101.db"));
        QCOMPARE(dbtest::count(backup, "device_data"), 1);
        QCOMPARE(dbtest::user_version(backup), 0);
        QCOMPARE(dbtest::user_version(path), 101);
        SQLite::Database db = dbtest::open(path);
        SQLite::Statement row(db, "SELECT mac_address, timestamp, value FROM device_data");
        QVERIFY(row.executeStep());
        QCOMPARE(row.getColumn(0).getString(), std::string("aa:bb:cc:dd:ee:01"));
        QCOMPARE(row.getColumn(1).getDouble(), 1764808200.5);
        QCOMPARE(row.getColumn(2).getDouble(), 36.5);
        // Exactly one row: the step neither loses the reading nor writes it twice.
        QVERIFY(!row.executeStep());

        const QStringList messages = log.messages(QStringLiteral("db.migrate"));
        QCOMPARE(messages.value(0), QStringLiteral("当前 user_version=0，目标 target_version=101"));
        QVERIFY(messages.contains(QStringLiteral("备份完成（VACUUM INTO）：") + backup));
        QVERIFY(messages.contains(QStringLiteral("开始迁移至版本 101 ...")));
        QCOMPARE(messages.constLast(), QStringLiteral("迁移至版本 101 成功"));
        // A backup is the whole history: as private as the file itself.
        QCOMPARE(file_mode(env.path(QStringLiteral("backups"))), 0700);
        QCOMPARE(file_mode(backup), 0600);
        QCOMPARE(file_mode(path), 0600);
        QCOMPARE(file_mode(db::migration_log_path()), 0600);
    }

    // Starts from an alarm_history without the event columns and with no other table. The
    // migration has to extend that table in place, keep its rows and create the remaining tables
    // beside it.
    void legacy_alarm_history_gets_event_columns()
    {
        TempEnv env;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        QDir().mkpath(env.data_dir());
        {
            SQLite::Database db = dbtest::open(path);
            db.exec("CREATE TABLE alarm_history (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address TEXT NOT NULL, "
                    "timestamp REAL NOT NULL, alarm_type TEXT NOT NULL, message TEXT, health_data TEXT, "
                    "created_at REAL DEFAULT (julianday('now')))");
            db.exec("INSERT INTO alarm_history (mac_address, timestamp, alarm_type, message) "
                    "VALUES ('aa:bb:cc:dd:ee:01', 1.0, 'high_temp', 'old one'), "
                    "('aa:bb:cc:dd:ee:01', 2.0, 'low_temp', 'old two')");
        }

        db::ensure_up_to_date(path);

        QCOMPARE(backups(env).size(), 1);
        SQLite::Database db = dbtest::open(path);
        QStringList columns;
        SQLite::Statement info(db, "SELECT name FROM pragma_table_info('alarm_history') ORDER BY cid");
        while (info.executeStep())
            columns << QString::fromStdString(info.getColumn(0).getString());
        // The seven old columns (0 to 6) keep their places and the added ones follow from 7.
        // created_at thus stays at 6 here, though it is last in a fresh file, so code reading this
        // table must go by column name and not by position.
        QCOMPARE(columns.mid(7), (QStringList{QStringLiteral("event_id"), QStringLiteral("metric_type"),
                                              QStringLiteral("metric_value_raw"), QStringLiteral("metric_value_text"),
                                              QStringLiteral("status"), QStringLiteral("updated_at")}));
        // A single distinct value means that both old rows read the default 'new' in the added
        // status column and neither is left NULL.
        SQLite::Statement status(db, "SELECT DISTINCT status FROM alarm_history");
        QVERIFY(status.executeStep());
        QCOMPARE(status.getColumn(0).getString(), std::string("new"));
        QVERIFY(!status.executeStep());
        // No uniqueness on an added column: the same identifier twice is accepted.
        db.exec("INSERT INTO alarm_history (mac_address, timestamp, alarm_type, event_id) "
                "VALUES ('m', 3.0, 'choking', 'dup'), ('m', 4.0, 'choking', 'dup')");
        QCOMPARE(db.execAndGet("SELECT COUNT(*) FROM alarm_history WHERE event_id = 'dup'").getInt(), 2);
        // Seven tables as in a fresh file, although only alarm_history existed before. The cast
        // gives both sides the same type, which QCOMPARE requires.
        QCOMPARE(user_tables(db).size(), static_cast<qsizetype>(expected_tables().size()));
    }

    void file_at_or_above_target_is_untouched_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("101, run twice") << 101;
        QTest::newRow("102 with target 101") << 102;
    }

    // A file already at the target, or ahead of it, must not change by a single byte. A file of
    // version 102 met by a target of 101 is left as it is, never taken back.
    void file_at_or_above_target_is_untouched()
    {
        QFETCH(int, version);
        TempEnv env;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        db::ensure_up_to_date(path);
        if (version != 101) {
            // The block closes this connection before the hash is taken, so the change of version
            // is already in the file that is compared.
            SQLite::Database db = dbtest::open(path);
            db::set_user_version(db, version);
        }
        const QByteArray before = file_hash(path);
        LogCapture log;

        db::ensure_up_to_date(path);

        QCOMPARE(file_hash(path), before);
        QVERIFY(backups(env).isEmpty());
        // The whole list is compared: the line with the versions is the only message, with no
        // backup, step or warning after it.
        QCOMPARE(log.messages(QStringLiteral("db.migrate")),
                 QStringList{QStringLiteral("当前 user_version=%1，目标 target_version=101").arg(version)});
        QCOMPARE(dbtest::user_version(path), version);
    }

    void target_without_a_step_warns_data()
    {
        QTest::addColumn<QString>("file_102");
        QTest::newRow("no files") << QString();
        QTest::newRow("with a file") << QStringLiteral("CREATE TABLE extra (x INTEGER);");
    }

    // From 101 to 103 only the step to 102 exists. It runs with or without an SQL file, then the
    // missing step to 103 ends the run with a warning instead of an exception, and the file stays
    // at 102.
    void target_without_a_step_warns()
    {
        QFETCH(QString, file_102);
        TempEnv env;
        FakeClock clock;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        db::ensure_up_to_date(path);
        if (!file_102.isEmpty())
            write_file(migrations_dir() + QStringLiteral("/102_extra.sql"), file_102.toUtf8());
        LogCapture log;

        db::ensure_up_to_date(path, 103);

        QCOMPARE(dbtest::user_version(path), 102);
        // One backup for the whole run, named after the first step (102) and not after the target
        // (103).
        QCOMPARE(backups(env), QStringList{QStringLiteral("20251204_083005_dashboard_before_102.db")});
        const auto entries = log.entries();
        QVERIFY(!entries.isEmpty());
        QCOMPARE(entries.constLast().type, QtWarningMsg);
        QCOMPARE(entries.constLast().message, QStringLiteral("缺少从 102 到 103 的迁移定义，保持现状。"));
        SQLite::Database db = dbtest::open(path);
        // The SQL file adds to the step and is not a condition for it: the version reaches 102 in
        // both rows, but the table exists only where the file was given.
        QCOMPARE(db.tableExists("extra"), !file_102.isEmpty());
    }

    // The order matters because the second file fills the table the first one creates. Run the
    // other way round, the step would fail on a missing table.
    void sql_files_run_in_name_order()
    {
        TempEnv env;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        db::ensure_up_to_date(path);
        // Selected: "102_" prefix, ".sql" in any case. Blank files are skipped.
        write_file(migrations_dir() + QStringLiteral("/102_a_create.sql"),
                   "CREATE TABLE extra (x INTEGER, note TEXT);\n");
        // The semicolon and the doubled quote inside the text, and the comment between the
        // statements, would break a reader that simply cuts the file at each semicolon.
        write_file(migrations_dir() + QStringLiteral("/102_b_fill.SQL"),
                   "INSERT INTO extra VALUES (1, 'it''s; here');\n-- comment\nINSERT INTO extra VALUES (2, '二');\n");
        write_file(migrations_dir() + QStringLiteral("/102_c_blank.sql"), " \n\t\n");
        // Not selected: another version, another extension.
        write_file(migrations_dir() + QStringLiteral("/1020_other.sql"), "INSERT INTO extra VALUES (99, 'x');");
        // The database is already at 101, so a file for that step has no turn any more. The values
        // 98 and 99 would show up in the rows read below if either of these two files were run.
        write_file(migrations_dir() + QStringLiteral("/101_old.sql"), "INSERT INTO extra VALUES (98, 'x');");
        write_file(migrations_dir() + QStringLiteral("/102_notes.txt"), "not sql at all");

        db::ensure_up_to_date(path, 102);

        QCOMPARE(dbtest::user_version(path), 102);
        SQLite::Database db = dbtest::open(path);
        SQLite::Statement rows(db, "SELECT x, note FROM extra ORDER BY x");
        QStringList got;
        while (rows.executeStep())
            got << QStringLiteral("%1 %2").arg(rows.getColumn(0).getInt()).arg(QString::fromStdString(rows.getColumn(1).getString()));
        QCOMPARE(got, (QStringList{QStringLiteral("1 it's; here"), QStringLiteral("2 二")}));
    }

    // By the time the last statement fails, the first file and half of the second have already
    // succeeded. All files of a step share one fate, so the table from 102_a.sql has to vanish
    // too.
    void failing_sql_file_rolls_back_the_step()
    {
        TempEnv env;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        db::ensure_up_to_date(path);
        write_file(migrations_dir() + QStringLiteral("/102_a.sql"),
                   "CREATE TABLE extra (x INTEGER); INSERT INTO extra VALUES (1);");
        write_file(migrations_dir() + QStringLiteral("/102_b.sql"),
                   "INSERT INTO extra VALUES (2); INSERT INTO no_such_table VALUES (3);");
        LogCapture log;

        QVERIFY_THROWS_EXCEPTION(DatabaseError, db::ensure_up_to_date(path, 102));

        // The version is part of what is rolled back. At 102 the next start would take the step as
        // done and never try it again.
        QCOMPARE(dbtest::user_version(path), 101);
        SQLite::Database db = dbtest::open(path);
        QVERIFY(!db.tableExists("extra"));
        // Only the start of the line is compared, as the reason after the colon comes from the
        // failing statement.
        QCOMPARE(log.count_starting(QStringLiteral("迁移至版本 102 失败: ")), 1);
        QCOMPARE(log.count_starting(QStringLiteral("迁移至版本 102 成功")), 0);
    }

    void unreadable_file_throws()
    {
        TempEnv env;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        QByteArray noise(8192, '\0');
        // The fixed seed gives the same bytes on every run, so a failure can be repeated.
        QRandomGenerator generator(42);
        for (char &c : noise)
            c = static_cast<char>(generator.bounded(256));
        write_file(path, noise);

        // Caught by hand instead of with the macro, because the test also wants to see that the
        // exception carries a text.
        bool thrown = false;
        try {
            db::ensure_up_to_date(path);
        } catch (const DatabaseError &e) {
            thrown = true;
            QVERIFY(QByteArray(e.what()).size() > 0);
        }
        QVERIFY(thrown);
        // Compared with the bytes in memory: a file that cannot be read is neither repaired nor
        // replaced by an empty database.
        QCOMPARE(file_hash(path), QCryptographicHash::hash(noise, QCryptographicHash::Sha256));
    }

    // First the way round, with VACUUM INTO blocked and the files copied instead, then the normal
    // way one second later on the same open database.
    void backup_falls_back_to_file_copy()
    {
        TempEnv env;
        FakeClock clock;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        QDir().mkpath(env.data_dir());
        // An open WAL connection keeps the -wal and -shm files beside the database.
        SQLite::Database open_db = dbtest::open(path);
        open_db.exec("PRAGMA journal_mode=WAL");
        open_db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)");
        // The two rows are still in the -wal file, so a copy of the main file alone would lack
        // them. That is why the fallback has to bring the side files along.
        QVERIFY(QFileInfo::exists(path + QStringLiteral("-wal")));

        const QString taken = env.path(QStringLiteral("backups/20251204_083005_dashboard_manual.db"));
        // VACUUM INTO refuses a target that exists and is not empty, so the text in it is what
        // forces the fallback. The name is known beforehand because the clock stands still.
        write_file(taken, "an earlier file in the way");
        // A side file from an earlier copy must be overwritten: a WAL that does not belong to the
        // database is useless beside it.
        write_file(env.path(QStringLiteral("backups/dashboard.db-wal")), "stale");
        LogCapture log;

        const QString out = db::backup_database(path, QStringLiteral("manual"));

        QCOMPARE(out, taken);
        QCOMPARE(file_hash(out), file_hash(path));
        // The side files keep the name of the original, dashboard.db-wal, and do not take the
        // dated name of the main copy.
        QCOMPARE(file_hash(env.path(QStringLiteral("backups/dashboard.db-wal"))), file_hash(path + QStringLiteral("-wal")));
        QVERIFY(QFileInfo::exists(env.path(QStringLiteral("backups/dashboard.db-shm"))));
        for (const char *copy : {"backups/20251204_083005_dashboard_manual.db", "backups/dashboard.db-wal",
                                 "backups/dashboard.db-shm"})
            QCOMPARE(file_mode(env.path(QLatin1String(copy))), 0600);
        QCOMPARE(QFileInfo(out).lastModified(), QFileInfo(path).lastModified());
        QCOMPARE(log.count_starting(QStringLiteral("VACUUM INTO 失败，回退到文件复制：")), 1);
        QVERIFY(log.messages().contains(QStringLiteral("备份完成（复制）：") + out));

        // Without the obstacle the copy is made by VACUUM INTO and holds the WAL's rows.
        clock.advance(1);
        // The second that passed gives a new name, 083006 instead of 083005, so nothing is in the
        // way. With no label given, the name ends after the base name of the file.
        const QString second = db::backup_database(path);
        QCOMPARE(QFileInfo(second).fileName(), QStringLiteral("20251204_083006_dashboard.db"));
        // VACUUM INTO reads through SQLite and so sees the WAL as well: both rows are in the one
        // file, with no side files needed.
        QCOMPARE(dbtest::count(second, "t"), 2);
    }

    void snapshot_lists_the_schema()
    {
        TempEnv env;
        const QString path = env.data_dir() + QStringLiteral("/dashboard.db");
        // The third argument asks for the snapshot. Version 101 appears as 1.01 in the file name
        // and the title, but as 101 in the folder name.
        db::ensure_up_to_date(path, 101, true);

        QFile file(env.path(QStringLiteral("db_recorder_101/db_struct_1.01.txt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Empty lines are kept, since the checks below rely on them as separators.
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        QCOMPARE(lines.mid(0, 6), (QStringList{QStringLiteral("DB Structure Snapshot v1.01"),
                                               QStringLiteral("Note: target user_version(int)=101; current_user_version(read)=101"),
                                               QString(), QStringLiteral("PRAGMA journal_mode=WAL;"),
                                               QStringLiteral("PRAGMA synchronous=NORMAL;"), QString()}));
        // Each object: its header, its SQL (several lines for a table), an empty line.
        QStringList headers;
        for (int i = 6; i < lines.size(); ++i) {
            if (!lines[i].startsWith(QLatin1Char('[')))
                continue;
            headers << lines[i];
            QCOMPARE(lines[i - 1], QString());
            if (lines[i].startsWith(QStringLiteral("[table] ")))
                QVERIFY(lines[i + 1].startsWith(QStringLiteral("CREATE TABLE ")));
            // SQLite stores no SQL for the indexes it makes itself, so an empty line stands where
            // the statement would be.
            if (lines[i].contains(QStringLiteral("sqlite_autoindex")))
                QCOMPARE(lines[i + 1], QString());
        }
        // Sorted by type, then by name. Unlike user_tables(), the snapshot also lists
        // sqlite_sequence, and it shows the three triggers on top of the tables and indexes.
        QCOMPARE(headers, (QStringList{
                              QStringLiteral("[index] idx_alarm_history_mac_time"),
                              QStringLiteral("[index] idx_device_data_mac_time"),
                              QStringLiteral("[index] idx_device_status_mac_time"),
                              QStringLiteral("[index] sqlite_autoindex_alarm_history_1"),
                              QStringLiteral("[index] sqlite_autoindex_device_config_1"),
                              QStringLiteral("[table] alarm_history"),
                              QStringLiteral("[table] alarm_process_log"),
                              QStringLiteral("[table] device_config"),
                              QStringLiteral("[table] device_data"),
                              QStringLiteral("[table] device_data_minute"),
                              QStringLiteral("[table] device_status"),
                              QStringLiteral("[table] sqlite_sequence"),
                              QStringLiteral("[table] station_run"),
                              QStringLiteral("[trigger] device_data_minute_delete"),
                              QStringLiteral("[trigger] device_data_minute_insert"),
                              QStringLiteral("[trigger] device_data_minute_update"),
                          }));
    }

    // The target 103 makes the run write ordinary lines first and a warning last, so both levels
    // pass through the line format.
    void migration_log_file_lines()
    {
        TempEnv env;
        db::ensure_up_to_date(env.data_dir() + QStringLiteral("/dashboard.db"), 103);

        // The log lies under the resource root, not beside the database. cleanup() does not remove
        // it, so it may also hold lines of earlier tests.
        QCOMPARE(db::migration_log_path(), m_resources.path() + QStringLiteral("/logs/db_migration.log"));
        QFile file(db::migration_log_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Group 1 is the level and group 2 the message. The milliseconds follow a comma, as in
        // 08:30:05,123.
        const QRegularExpression re(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - (.+)$)"));
        for (const QString &line : lines)
            QVERIFY2(re.match(line).hasMatch(), qPrintable(line));
        const auto last = re.match(lines.constLast());
        QCOMPARE(last.captured(1), QStringLiteral("WARNING"));
        QCOMPARE(last.captured(2), QStringLiteral("缺少从 102 到 103 的迁移定义，保持现状。"));
        // No other test here goes from 0 to 103, so this line can only come from the run above,
        // whatever else the log holds.
        QVERIFY(lines.filter(QStringLiteral(" - INFO - 当前 user_version=0，目标 target_version=103")).size() >= 1);
    }
};

// Written out instead of using the QTEST macro because the time zone has to be set before anything
// reads the local time.
int main(int argc, char *argv[])
{
    // Backup names and log times are local; fix the zone so names are known.
    qputenv("TZ", "Asia/Shanghai");
    // Makes the C library take over the new TZ value. Without the fixed zone, the 083005 in the
    // expected backup names would depend on the machine.
    tzset();
    QCoreApplication app(argc, argv);
    TestMigration test;
    // Returns 0 only when every test passed, which is what the test runner goes by.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_migration.moc"

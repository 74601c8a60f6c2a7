// The history file replaced, overwritten or stripped of its tables under the
// running writer while readings flow: what is no history is set aside as at
// start, a new one is made and migrated, and the readings from then on are
// in it.
#include "core/data_manager.h"
#include "core/device_history_reader.h"
#include "db/damaged_database.h"
#include "db/migration_manager.h"
#include "db_test_helpers.h"
#include "support/file_mode.h"
#include "support/history_reads.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

const QString MAC = QStringLiteral("aa:bb:cc:dd:ee:01");
const QDateTime T0(QDate::currentDate(), QTime(12, 0));

// Readings at a steady pace from the GUI thread, each numbered by its value.
class ReadingFlow final : public QObject
{
public:
    explicit ReadingFlow(DataManager &store)
        : m_store(store)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (int k = 0; k < 2; ++k, ++m_next)
                m_store.save_device_data(MAC, QStringLiteral("temp"), m_next, Json(), T0.addMSecs(m_next * 10));
        });
        m_timer.start(4);
    }
    // The number the next reading gets.
    int next() const { return m_next; }
    void stop() { m_timer.stop(); }

private:
    DataManager &m_store;
    QTimer m_timer;
    int m_next = 0;
};

std::vector<int> stored_values(const QString &path)
{
    SQLite::Database db = dbtest::open(path);
    SQLite::Statement values(db, "SELECT value FROM device_data ORDER BY value");
    std::vector<int> out;
    while (values.executeStep())
        out.push_back(values.getColumn(0).getInt());
    return out;
}

std::vector<int> numbers(int from, int to)
{
    std::vector<int> out;
    for (int i = from; i <= to; ++i)
        out.push_back(i);
    return out;
}

QByteArray garbage()
{
    QByteArray bytes("no database here\n");
    quint32 x = 2463534242u;
    while (bytes.size() < 8192) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes.append(static_cast<char>(x & 0xff));
    }
    return bytes;
}

// Another program's database, in the rollback journal mode SQLite starts with.
QByteArray foreign_database(const QString &scratch)
{
    {
        SQLite::Database db = dbtest::open(scratch);
        db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
        db.exec("INSERT INTO notes (body) VALUES ('a'), ('b'), ('c')");
    }
    QFile file(scratch);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    file.close();
    QFile::remove(scratch);
    return bytes;
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first temperature of each minute of T0's day, as the detail window reads it.
std::optional<QList<ChartPoint>> day_temperatures(DeviceHistoryReader &reader)
{
    const std::optional<DayHistory> day = history_reads::read_day(reader, MAC, T0.date(), false);
    if (!day || !day->error.isEmpty())
        return std::nullopt;
    return day->temperature;
}

QStringList set_aside_files(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("dashboard.db.damaged-*")}, QDir::Files);
}

} // namespace

class TestReplacedDatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    // Renamed over the file (as a restore or a copy tool does) or written
    // into it in place; by bytes that are no database or by another
    // program's database.
    void replaced_file_is_set_aside_data()
    {
        QTest::addColumn<bool>("in_place");
        QTest::addColumn<bool>("database"); // else garbage bytes
        QTest::newRow("garbage renamed over it") << false << false;
        QTest::newRow("another program's database renamed over it") << false << true;
        QTest::newRow("garbage written over it") << true << false;
        QTest::newRow("another program's database written over it") << true << true;
    }

    void replaced_file_is_set_aside()
    {
        QFETCH(bool, in_place);
        QFETCH(bool, database);
        TempEnv env;
        const QString dir = env.path(QStringLiteral("history"));
        const QString path = dir + QStringLiteral("/dashboard.db");
        DataManager store(path, 3, WriteTuning{300, 50, 3});
        QSignalSpy reopened(&store, &DataManager::database_reopened);
        QSignalSpy state(&store, &DataManager::write_state_changed);
        DeviceHistoryReader reader(path);
        const QByteArray bytes = database ? foreign_database(env.path(QStringLiteral("other.db"))) : garbage();
        QVERIFY(bytes.size() > 1024);

        ReadingFlow flow(store);
        QVERIFY(QTest::qWaitFor([&] { return dbtest::count(path, "device_data") >= 200; }, 20000));
        const auto before = day_temperatures(reader);
        QVERIFY(before && !before->isEmpty());
        QCOMPARE(before->first().value.value_or(-1.0), 0.0);

        const QString kept = env.path(QStringLiteral("kept.db"));
        int first_after = 0;
        if (in_place) {
            // The writer idle first: a checkpoint of its own running into the
            // overwrite would mix its pages into the new bytes.
            QVERIFY(store.flush_pending_writes(10000));
            first_after = flow.next();
            QVERIFY(write_file(path, bytes));
        } else {
            // A second name keeps the old file, to show what it received.
            QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(kept).constData()), 0);
            const QString incoming = dir + QStringLiteral("/incoming");
            QVERIFY(write_file(incoming, bytes));
            first_after = flow.next();
            QCOMPARE(std::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(path).constData()), 0);
        }
        QVERIFY(QTest::qWaitFor([&] { return !reopened.isEmpty() && flow.next() >= first_after + 400; }, 20000));
        flow.stop();
        QVERIFY(store.flush_pending_writes(10000));
        const int last = flow.next() - 1;

        QCOMPARE(reopened.size(), 1);
        QCOMPARE(reopened[0][0].toString(),
                 in_place ? QStringLiteral("数据库文件已被覆盖") : QStringLiteral("数据库文件已被替换"));
        QCOMPARE(store.reopen_count(), 1u);
        // Set aside untouched, without a journal of ours beside it; the nurse
        // is told as when a damaged file is found at start.
        const QStringList aside = set_aside_files(dir);
        QCOMPARE(aside.size(), 1);
        const QString aside_path = dir + QLatin1Char('/') + aside[0];
        QCOMPARE(read_file(aside_path), bytes);
        QCOMPARE(file_mode(aside_path), 0600);
        QCOMPARE(reopened[0][1].toString(), db::set_aside_notice(aside_path));
        QVERIFY2(reopened[0][1].toString().startsWith(QStringLiteral("历史数据库已损坏，已另存为 dashboard.db.damaged-")),
                 qPrintable(reopened[0][1].toString()));

        // A new history, migrated as at start.
        QCOMPARE(dbtest::user_version(path), db::TARGET_VERSION);
        QCOMPARE(file_mode(path), 0600);
        {
            SQLite::Database db = dbtest::open(path);
            QCOMPARE(db.execAndGet("PRAGMA integrity_check").getString(), std::string("ok"));
        }

        // Every reading from the replacement on is in it, once; none was
        // given up or refused, and writes are fine.
        const std::vector<int> fresh = stored_values(path);
        QVERIFY(!fresh.empty());
        // The detail window's reader follows: its connection was on the old
        // file (and is closed before the test opens that file).
        const auto after = day_temperatures(reader);
        QVERIFY(after && !after->isEmpty());
        QCOMPARE(after->first().value.value_or(-1.0), static_cast<double>(fresh.front()));

        QVERIFY(std::adjacent_find(fresh.begin(), fresh.end()) == fresh.end());
        QCOMPARE(fresh.back(), last);
        QVERIFY2(fresh.front() <= first_after, qPrintable(QString::number(fresh.front())));
        if (in_place) {
            // Everything before was stored into the bytes that overwrote it.
            QCOMPARE(fresh, numbers(first_after, last));
        } else {
            // A batch on its way at the rename landed in the old file; the
            // two hold every reading once.
            std::vector<int> all = stored_values(kept);
            QVERIFY(!all.empty());
            QVERIFY(all.back() < fresh.front());
            all.insert(all.end(), fresh.begin(), fresh.end());
            QCOMPARE(all, numbers(0, last));
        }
        QCOMPARE(store.given_up_count(), 0u);
        QCOMPARE(store.refused_count(), 0u);
        QVERIFY(store.write_ok());
        QVERIFY(state.isEmpty() || state.last()[0].toBool());

    }

    // Tables dropped under the writer fail its batch: the file is looked at
    // again. Still a history with some of our tables, it gets the missing
    // ones back in place; with none left it is set aside. Writes fail, then
    // succeed again, and no reading is given up.
    void file_without_our_tables_data()
    {
        QTest::addColumn<bool>("every_table");
        QTest::newRow("readings table dropped") << false;
        QTest::newRow("every table dropped") << true;
    }

    void file_without_our_tables()
    {
        QFETCH(bool, every_table);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        // The writer waits out the test's own drop instead of failing on its lock.
        DataManager store(path, 3, WriteTuning{5000, 50, 3});
        QSignalSpy reopened(&store, &DataManager::database_reopened);
        QSignalSpy state(&store, &DataManager::write_state_changed);
        store.save_alarm_event(MAC, QStringLiteral("high_temp"), QStringLiteral("体温过高"), Json(), T0,
                               QStringLiteral("00000000-0000-4000-8000-0000000000b1"));
        ReadingFlow flow(store);
        QVERIFY(QTest::qWaitFor([&] { return dbtest::count(path, "device_data") >= 200; }, 20000));

        int first_after = 0;
        {
            SQLite::Database other = dbtest::open(path);
            std::vector<std::string> tables{"device_data"};
            if (every_table) {
                tables.clear();
                SQLite::Statement names(other, "SELECT name FROM sqlite_master WHERE type = 'table'"
                                               " AND name NOT LIKE 'sqlite_%'");
                while (names.executeStep())
                    tables.push_back(names.getColumn(0).getString());
            }
            SQLite::Transaction tx(other, SQLite::TransactionBehavior::IMMEDIATE);
            first_after = flow.next();
            for (const std::string &table : tables)
                other.exec("DROP TABLE \"" + table + "\"");
            tx.commit();
        }
        QVERIFY(QTest::qWaitFor([&] { return state.size() >= 2 && flow.next() >= first_after + 400; }, 20000));
        flow.stop();
        QVERIFY(store.flush_pending_writes(10000));
        const int last = flow.next() - 1;

        QCOMPARE(state.size(), 2);
        QCOMPARE(state[0][0].toBool(), false);
        QVERIFY2(state[0][1].toString().contains(QStringLiteral("no such table")), qPrintable(state[0][1].toString()));
        QCOMPARE(state[1][0].toBool(), true);
        QVERIFY(store.write_ok());
        QCOMPARE(store.given_up_count(), 0u);
        QCOMPARE(store.refused_count(), 0u);

        const std::vector<int> fresh = stored_values(path);
        QVERIFY(!fresh.empty());
        QVERIFY(std::adjacent_find(fresh.begin(), fresh.end()) == fresh.end());
        QVERIFY2(fresh.front() <= first_after, qPrintable(QString::number(fresh.front())));
        QCOMPARE(fresh.back(), last);
        QCOMPARE(static_cast<int>(fresh.size()), last - fresh.front() + 1);
        if (every_table) {
            QCOMPARE(reopened.size(), 1);
            QCOMPARE(reopened[0][0].toString(), QStringLiteral("数据库文件已损坏"));
            const QStringList aside = set_aside_files(QFileInfo(path).absolutePath());
            QCOMPARE(aside.size(), 1);
            QCOMPARE(reopened[0][1].toString(), db::set_aside_notice(aside[0]));
            QCOMPARE(dbtest::user_version(path), db::TARGET_VERSION);
            QCOMPARE(dbtest::count(path, "alarm_history"), 0);
        } else {
            // The same file, repaired: the event stays, the minute triggers are back.
            QCOMPARE(reopened.size(), 0);
            QCOMPARE(store.reopen_count(), 0u);
            QVERIFY(set_aside_files(QFileInfo(path).absolutePath()).isEmpty());
            QCOMPARE(dbtest::count(path, "alarm_history"), 1);
            SQLite::Database db = dbtest::open(path);
            SQLite::Statement trigger(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"
                                          " AND name = 'device_data_minute_insert'");
            QVERIFY(trigger.executeStep());
            QCOMPARE(trigger.getColumn(0).getInt(), 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestReplacedDatabase)

#include "tst_replaced_database.moc"

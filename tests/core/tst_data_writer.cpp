// The background writer: batching, timing, stop, upserts, locks and crashes.
#include "core/data_manager.h"
#include "core/data_write_thread.h"
#include "db/schema.h"
#include "db_test_helpers.h"
#include "support/file_mode.h"
#include "support/small_fs.h"
#include "support/temp_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace {

// Commits the tables to a new file and closes the connection on return. Tests that hand a bare
// DataWriteThread a queue and expect rows call this first, while those that go through DataManager
// leave the schema to it.
void make_schema(const QString &path)
{
    SQLite::Database db = dbtest::open(path);
    db::create_schema(db);
}

// Builds a valid reading whose time and value both follow from i, so records stay distinct:
// reading(250) is 250 s after reading(0) and carries 36.25. Fields not set here keep their
// defaults.
WriteRecord reading(int i)
{
    WriteRecord r;
    r.kind = WriteKind::device_data;
    r.mac = QStringLiteral("aa:bb:cc:dd:ee:01");
    r.ts = 1764808205.0 + i;
    r.type = QStringLiteral("temp");
    r.number = 36.0 + i / 1000.0;
    return r;
}

// Child mode: writes readings without end until it is killed.
int write_forever(const QString &path)
{
    DataManager store(path);
    // Runs on across the batches of 100, so each payload has its own seq while the addresses cycle
    // through 5 values and the numbers through 17.
    std::uint64_t i = 0;
    bool announced = false;
    for (;;) {
        for (int k = 0; k < 100; ++k, ++i)
            store.save_device_data(QStringLiteral("aa:bb:cc:dd:ee:%1").arg(i % 5), QStringLiteral("wave"),
                                   static_cast<double>(i % 17) / 10.0, Json{{"seq", i}});
        // The word goes out only after a flush has succeeded, so whoever reads it knows that at
        // least the first 100 records are committed. Once announced is set, the flush is no longer
        // called and the writer runs at its own pace, which is the state the kill should hit.
        if (!announced && store.flush_pending_writes(5000)) {
            std::fputs("writing\n", stdout);
            // Standard output is a pipe here and therefore fully buffered; without the flush the
            // parent would wait for a word still held in this process.
            std::fflush(stdout);
            announced = true;
        }
        QThread::msleep(2);
    }
}

} // namespace

// Each slot is one test, and a slot ending in _data supplies the rows for the test it is named
// after. Tests that must control what is queued, and when, fill a WriteQueue and run a
// DataWriteThread on it; the others go through DataManager. Rows are checked through a separate
// connection, which sees only what has been committed.
class TestDataWriter : public QObject
{
    Q_OBJECT

private slots:
    void queue_is_bounded_and_ordered()
    {
        BoundedQueue<int> queue(10000);
        for (int i = 0; i < 10000; ++i)
            QVERIFY(queue.try_put(i));
        // The put on the full queue must fail at once rather than wait for room, because callers
        // such as the thread that receives readings would stall. The 100 ms limit tells a refusal
        // from a wait.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!queue.try_put(10000));
        QVERIFY(timer.elapsed() < 100);
        QCOMPARE(queue.size(), 10000u);
        // An empty result becomes -1, which no expected value equals, so a lost item fails just
        // like one out of order. The refused 10000 must not turn up either: after these takes the
        // queue has to be empty.
        for (int i = 0; i < 10000; ++i)
            QCOMPARE(queue.take(std::chrono::milliseconds(0)).value_or(-1), i);
        QVERIFY(!queue.try_take());

        // wake() ends a waiting take long before its timeout.
        timer.restart();
        // The 50 ms delay gives the main thread time to enter take() first, so the wake meets a
        // waiting consumer. Nothing is put, hence take() must come back empty, and well before
        // half of its 10 s timeout has passed.
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            queue.wake();
        });
        QVERIFY(!queue.take(std::chrono::milliseconds(10000)));
        waker.join();
        QVERIFY(timer.elapsed() < 5000);
    }

    void one_record_lands_soon()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        // A single record never fills a batch, so this measures how long the writer holds a lone
        // record before committing it. The generous 5 s wait lets a slow write finish and be
        // reported with its real time by the stricter 1500 ms check.
        QElapsedTimer timer;
        timer.start();
        store.save_device_data(QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("temp"), 36.6);
        QTRY_VERIFY_WITH_TIMEOUT(dbtest::count(path, "device_data") == 1, 5000);
        QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    }

    void queued_records_land_in_whole_batches()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        auto queue = std::make_shared<WriteQueue>(10000);
        // Filled before the writer starts, so the batch sizes don't depend on how fast records
        // arrive: 250 splits into 100, 100 and 50, giving running totals of 100, 200 and 250.
        for (int i = 0; i < 250; ++i)
            QVERIFY(queue->try_put(reading(i)));

        DataWriteThread writer(path, queue);
        writer.start();
        // Another connection sees only whole transactions.
        SQLite::Database reader = dbtest::open(path);
        SQLite::Statement count(reader, "SELECT COUNT(*) FROM device_data");
        std::set<int> seen;
        QElapsedTimer timer;
        timer.start();
        int rows = 0;
        while (rows < 250 && timer.elapsed() < 10000) {
            // Resetting ends the read transaction left open by the previous step. Without it the
            // statement would keep its old snapshot and never see the later commits.
            count.reset();
            count.executeStep();
            rows = count.getColumn(0).getInt();
            seen.insert(rows);
        }
        QCOMPARE(rows, 250);
        // Polling may miss a total, so the test doesn't ask for all of them; it only rejects one
        // that can't occur between whole batches. A total of 137, for instance, would mean that a
        // batch was split, and 0 is what the reader sees before the first commit.
        for (int n : seen)
            QVERIFY2(n == 0 || n == 100 || n == 200 || n == 250, qPrintable(QString::number(n)));
        writer.stop();
        QVERIFY(writer.wait(5000));
        QCOMPARE(writer.handled_count(), 250u);
    }

    void steady_stream_is_written_every_half_second()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        // 75 records 20 ms apart: never a quiet 0.2 s and never 100 records,
        // so only the half-second rule can write before the stream ends.
        int visible_during_stream = 0;
        for (int i = 0; i < 75; ++i) {
            store.save_device_data(QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("rr"), 20.0 + i);
            QTest::qWait(20);
            // Looks only from the 51st record on, about one second into the stream, when at least
            // one half-second write is due. Keeping the maximum means that one sighting of stored
            // rows is enough.
            if (i >= 50)
                visible_during_stream = std::max(visible_during_stream, dbtest::count(path, "device_data"));
        }
        QVERIFY(visible_during_stream > 0);
        // The records left in the last batch are written once the stream stops, so the full 75 may
        // take a moment longer to appear.
        QTRY_COMPARE_WITH_TIMEOUT(dbtest::count(path, "device_data"), 75, 5000);
    }

    void stop_writes_the_current_batch()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        auto queue = std::make_shared<WriteQueue>(10000);
        for (int i = 0; i < 50; ++i)
            queue->try_put(reading(i));
        DataWriteThread writer(path, queue);
        writer.start();
        QElapsedTimer timer;
        timer.start();
        // An empty queue means the writer has taken all 50 records, too few to fill a batch of
        // 100. Yielding instead of sleeping notices this quickly, so that stop() arrives before
        // the quiet period of 0.2 s would have written the batch anyway.
        while (queue->size() > 0 && timer.elapsed() < 5000)
            std::this_thread::yield();
        // All 50 are in the writer's batch now, waiting for a quiet pass.
        writer.stop();
        QVERIFY(writer.wait(2000));
        QCOMPARE(dbtest::count(path, "device_data"), 50);

        // Nothing is written once the writer has ended.
        queue->try_put(reading(99));
        // Waits longer than the 0.2 s of quiet after which a live writer would commit. The record
        // must still be on the queue as well as absent from the table, which shows that nobody
        // took it.
        QTest::qWait(300);
        QCOMPARE(queue->size(), 1u);
        QCOMPARE(dbtest::count(path, "device_data"), 50);
    }

    void stop_writes_what_is_still_queued()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        auto queue = std::make_shared<WriteQueue>(10000);
        DataWriteThread writer(path, queue);
        // Started on an empty queue, unlike the batch test, so the records arrive while the writer
        // is already running and stop() follows right behind the last one. A thousand records are
        // ten full batches, and stopping must drain them all, not just finish the one in hand.
        writer.start();
        // Readings received just before a shutdown: the writer takes one
        // batch at a time, so most of them are still on the queue at stop.
        for (int i = 0; i < 1000; ++i)
            QVERIFY(queue->try_put(reading(i)));
        writer.stop();
        QVERIFY(writer.wait(2000));
        QCOMPARE(dbtest::count(path, "device_data"), 1000);
        QCOMPARE(queue->size(), 0u);
        QCOMPARE(writer.handled_count(), 1000u);
    }

    void raw_metric_value_text_data()
    {
        QTest::addColumn<Json>("raw");
        // A null QString stands for SQL NULL and differs from the empty but non-null string of the
        // "empty text" row; the test tells them apart with isNull(), so isEmpty() would not do
        // there.
        QTest::addColumn<QString>("stored"); // null: SQL NULL
        QTest::newRow("36.5") << Json(36.5) << QStringLiteral("36.5");
        QTest::newRow("36.0 keeps its point") << Json(36.0) << QStringLiteral("36.0");
        QTest::newRow("0.05") << Json(0.05) << QStringLiteral("0.05");
        QTest::newRow("37.55") << Json(37.55) << QStringLiteral("37.55");
        QTest::newRow("integer") << Json(18) << QStringLiteral("18");
        QTest::newRow("negative integer") << Json(-3) << QStringLiteral("-3");
        QTest::newRow("text") << Json("仰卧") << QStringLiteral("仰卧");
        QTest::newRow("empty text") << Json("") << QStringLiteral("");
        QTest::newRow("none") << Json() << QString();
    }

    void raw_metric_value_text()
    {
        QFETCH(Json, raw);
        QFETCH(QString, stored);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        // The milliseconds are stored as seconds, 1764808205250 becoming 1764808205.25, in both
        // timestamp and updated_at. The quarter second shows that the fraction survives.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1764808205250);
        store.save_alarm_event(QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("high_temp"),
                               QStringLiteral("体温过高"), Json{{"temp", 38.2}}, when,
                               QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), QStringLiteral("temp"), raw,
                               QStringLiteral("38.2°C"));
        QVERIFY(store.flush_pending_writes(5000));

        SQLite::Database db = dbtest::open(path);
        SQLite::Statement row(db, "SELECT metric_value_raw, typeof(metric_value_raw), status, updated_at, timestamp, "
                                  "event_id, health_data FROM alarm_history");
        QVERIFY(row.executeStep());
        if (stored.isNull()) {
            QVERIFY(row.getColumn(0).isNull());
        } else {
            // Reading the column as a string would also succeed on a stored number, since SQLite
            // converts it. Checking typeof proves that the text itself was stored, which is how
            // 36.0 and 18 keep their different spellings.
            QCOMPARE(QString::fromStdString(row.getColumn(1).getString()), QStringLiteral("text"));
            QCOMPARE(QString::fromStdString(row.getColumn(0).getString()), stored);
        }
        QCOMPARE(row.getColumn(2).getString(), std::string("new"));
        QCOMPARE(row.getColumn(3).getDouble(), 1764808205.25);
        QCOMPARE(row.getColumn(4).getDouble(), 1764808205.25);
        QCOMPARE(row.getColumn(5).getString(), std::string("0f8fad5b-d9cb-469f-a165-70867728950e"));
        QCOMPARE(row.getColumn(6).getString(), std::string("{\"temp\": 38.2}"));
        QVERIFY(!row.executeStep());
    }

    void same_event_id_data()
    {
        QTest::addColumn<bool>("legacy_table");
        QTest::addColumn<int>("rows");
        QTest::newRow("fresh table replaces") << false << 1;
        QTest::newRow("added column does not") << true << 2;
    }

    void same_event_id()
    {
        QFETCH(bool, legacy_table);
        QFETCH(int, rows);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        // A table from before event_id existed. The store has to add the column, as the query
        // below filters on it, but SQLite can't add a UNIQUE column with ALTER TABLE. Two saves
        // under one id therefore leave two rows here and one in a fresh table. The inner scope
        // closes this connection before the store opens the file.
        if (legacy_table) {
            SQLite::Database db = dbtest::open(path);
            db.exec("CREATE TABLE alarm_history (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address TEXT NOT NULL, "
                    "timestamp REAL NOT NULL, alarm_type TEXT NOT NULL, message TEXT, health_data TEXT, "
                    "created_at REAL DEFAULT (julianday('now')))");
        }
        DataManager store(path);
        const QString id = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
        const QString mac = QStringLiteral("aa:bb:cc:dd:ee:01");
        store.save_alarm_event(mac, QStringLiteral("low_temp"), QStringLiteral("first"), Json(), QDateTime(), id);
        store.save_alarm_event(mac, QStringLiteral("high_temp"), QStringLiteral("second"), Json(), QDateTime(), id);
        QVERIFY(store.flush_pending_writes(5000));

        SQLite::Database db = dbtest::open(path);
        SQLite::Statement q(db, "SELECT alarm_type, message FROM alarm_history WHERE event_id = ? ORDER BY id");
        q.bind(1, id.toStdString());
        QStringList got;
        while (q.executeStep())
            got << QString::fromStdString(q.getColumn(0).getString() + " " + q.getColumn(1).getString());
        QCOMPARE(got.size(), rows);
        // Ordered by id, the later save comes last in both cases: as the only row after a
        // replacement, or as the second of two.
        QCOMPARE(got.constLast(), QStringLiteral("high_temp second"));
    }

    // A batch that meets a locked file is tried again, not dropped (it used
    // to be dropped after one try); what follows waits behind it.
    void locked_file_retries_the_batch()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path, 3, WriteTuning{300, 50, 3});
        LogCapture log;
        {
            SQLite::Database holder = dbtest::open(path);
            // Takes the write lock at once, so the writer can't commit until the COMMIT below,
            // while reading stays possible.
            holder.exec("BEGIN IMMEDIATE");
            store.save_device_data(QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("temp"), 36.1);
            // The writer waits out its busy timeout and fails once.
            QTRY_VERIFY_WITH_TIMEOUT(log.count_starting(QStringLiteral("批量写入失败: ")) == 1, 15000);
            // Queued while the first reading's batch is still waiting for its next try. Both must
            // land, with 36.1 first, which the query checks by ordering on id. One failed try is
            // below the limit of three, so nothing may be given up.
            store.save_device_data(QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("temp"), 36.2);
            holder.exec("COMMIT");
        }
        QVERIFY(store.flush_pending_writes(5000));
        SQLite::Database db = dbtest::open(path);
        SQLite::Statement values(db, "SELECT value FROM device_data ORDER BY id");
        QList<double> stored;
        while (values.executeStep())
            stored << values.getColumn(0).getDouble();
        QCOMPARE(stored, (QList<double>{36.1, 36.2}));
        QCOMPARE(store.given_up_count(), 0u);
    }

    // The lock outlasts the tries for readings, or not: readings are given up
    // (counted) only then; the alarm event and the status change always land,
    // in order; the store reports the failing stretch and its end.
    void failing_batch_data()
    {
        QTest::addColumn<int>("hold_failures"); // failed tries before the lock goes
        QTest::addColumn<bool>("readings_kept");
        QTest::newRow("short lock") << 1 << true;
        QTest::newRow("lock outlasts the reading tries") << 4 << false;
    }

    void failing_batch()
    {
        QFETCH(int, hold_failures);
        QFETCH(bool, readings_kept);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        // The last value is the number of tries for readings. With 3, a lock lasting one failure
        // keeps them and one lasting four loses them.
        const WriteTuning tuning{200, 50, 3};
        DataManager store(path, 3, tuning);
        const QString mac = QStringLiteral("aa:bb:cc:dd:ee:01");
        const QString id = QStringLiteral("00000000-0000-4000-8000-0000000000a1");
        QSignalSpy state(&store, &DataManager::write_state_changed);
        LogCapture log;
        {
            SQLite::Database holder = dbtest::open(path);
            holder.exec("BEGIN IMMEDIATE");
            for (int i = 0; i < 5; ++i)
                store.save_device_data(mac, QStringLiteral("temp"), 36.0 + i / 10.0);
            store.save_alarm_event(mac, QStringLiteral("high_temp"), QStringLiteral("体温过高"), Json(), QDateTime(), id);
            // Must follow the alarm event, because it changes the status of the row which that
            // event creates. If the two were written in the other order, the final status would
            // not be "ignored".
            store.ignore_event(id);
            // Waits for both the failures and the signal, as the log line and the signal need not
            // arrive together. The wait also runs the event loop, without which a signal sent from
            // the writer's thread would not be delivered.
            QVERIFY(QTest::qWaitFor([&] { return log.count_starting(QStringLiteral("批量写入失败: ")) >= hold_failures && !state.isEmpty(); },
                                    15000));
            // One signal for the whole failing stretch, even after four failed tries: the state is
            // reported when it changes, not on each failure.
            QCOMPARE(state.size(), 1);
            QCOMPARE(state[0][0].toBool(), false);
            QVERIFY2(state[0][1].toString().contains(QStringLiteral("locked")), qPrintable(state[0][1].toString()));
            QVERIFY(!store.write_ok());
            QCOMPARE(store.write_failure(), state[0][1].toString());
            QVERIFY2(store.write_failing_ms() >= tuning.busy_timeout_ms,
                     qPrintable(QString::number(store.write_failing_ms())));
            holder.exec("COMMIT");
        }
        QVERIFY(state.wait(5000));
        QCOMPARE(state.size(), 2);
        QCOMPARE(state[1][0].toBool(), true);
        QCOMPARE(state[1][1].toString(), QString());
        QVERIFY(store.write_ok());
        QCOMPARE(store.write_failing_ms(), 0);
        // Writing is reported as working again as soon as something succeeds, which may be before
        // everything queued is stored. The flush makes the counts below final.
        QVERIFY(store.flush_pending_writes(5000));

        QCOMPARE(dbtest::count(path, "device_data"), readings_kept ? 5 : 0);
        QCOMPARE(store.given_up_count(), readings_kept ? 0u : 5u);
        QCOMPARE(log.count_starting(QStringLiteral("写入 3 次失败，放弃 5 条读数")), readings_kept ? 0 : 1);
        SQLite::Database db = dbtest::open(path);
        SQLite::Statement status(db, "SELECT status FROM alarm_history WHERE event_id = ?");
        status.bind(1, id.toStdString());
        QVERIFY(status.executeStep());
        QCOMPARE(status.getColumn(0).getString(), std::string("ignored"));
        // The status change also leaves one row in the process log, so a count of 1 shows that the
        // retries did not apply it twice.
        QCOMPARE(dbtest::count(path, "alarm_process_log"), 1);
    }

    // A record that can never be stored costs only itself, not its batch.
    void faulty_record_is_dropped_alone()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        make_schema(path);
        auto queue = std::make_shared<WriteQueue>(100);
        WriteRecord broken;
        broken.kind = WriteKind::alarm_event_ext;
        broken.payload = Json{{"ts", 1764808205.0}, {"alarm_type", "high_temp"}}; // no mac
        WriteRecord event;
        event.kind = WriteKind::alarm_event_ext;
        event.payload = Json{{"mac", "aa:bb:cc:dd:ee:01"}, {"ts", 1764808206.0}, {"alarm_type", "high_temp"},
                             {"message", "体温过高"}, {"health_json", nullptr}, {"event_id", "e-1"}};
        // Good records stand on both sides of the broken one, so the test would notice if either
        // those before it were rolled back or those after it were skipped.
        queue->try_put(reading(0));
        queue->try_put(broken);
        queue->try_put(event);
        queue->try_put(reading(1));
        LogCapture log;
        DataWriteThread writer(path, queue, WriteTuning{200, 50, 3});
        writer.start();
        // The target counts handled records, not stored ones: the dropped record counts too, so
        // four are handled although only three rows appear.
        QVERIFY(writer.flush_until(4, 5000));
        QCOMPARE(dbtest::count(path, "device_data"), 2);
        QCOMPARE(dbtest::count(path, "alarm_history"), 1);
        QCOMPARE(log.count_starting(QStringLiteral("丢弃一条无法写入的记录: ")), 1);
        // A faulty record must not pass for a failed batch, since repeating the batch could never
        // help and would hold up whatever is queued behind it.
        QCOMPARE(log.count_starting(QStringLiteral("批量写入失败: ")), 0);
        writer.stop();
        QVERIFY(writer.wait(5000));
    }

    // The file is deleted or replaced while the program runs: the writer must
    // not go on writing into a file nobody can read again. It opens the file
    // at the path anew and the readings after that are in it.
    void vanished_file_is_reopened_data()
    {
        QTest::addColumn<bool>("replaced"); // else deleted
        QTest::addColumn<bool>("whole_directory");
        QTest::newRow("deleted") << false << false;
        QTest::newRow("deleted with its directory") << false << true;
        QTest::newRow("replaced by another database") << true << false;
    }

    void vanished_file_is_reopened()
    {
        QFETCH(bool, replaced);
        QFETCH(bool, whole_directory);
        TempEnv env;
        const QString path = env.path(QStringLiteral("history/dashboard.db"));
        DataManager store(path, 3, WriteTuning{300, 50, 3});
        QSignalSpy reopened(&store, &DataManager::database_reopened);
        const QString mac = QStringLiteral("aa:bb:cc:dd:ee:01");
        store.save_device_data(mac, QStringLiteral("temp"), 36.1);
        // Makes sure that the writer has the file open before it is taken away. On Linux a deleted
        // or renamed-over file stays writable through an open descriptor, so later writes would
        // succeed without any error and still be lost.
        QVERIFY(store.flush_pending_writes(5000));
        QCOMPARE(dbtest::count(path, "device_data"), 1);

        if (replaced) {
            const QString other = env.path(QStringLiteral("restored.db"));
            {
                SQLite::Database db = db::open_database(other, true);
                SQLite::Transaction tx(db);
                db::create_schema(db);
                tx.commit();
            }
            // std::rename replaces an existing target in one step, whereas QFile::rename refuses
            // to overwrite. The path then names a different file while the writer still holds the
            // old one.
            QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
        } else if (whole_directory) {
            // Here reopening the file is not enough: its directory has to be made again as well.
            QVERIFY(QDir(env.path(QStringLiteral("history"))).removeRecursively());
        } else {
            QVERIFY(QFile::remove(path));
        }
        for (int i = 0; i < 5; ++i)
            store.save_device_data(mac, QStringLiteral("temp"), 36.2 + i / 10.0);
        QVERIFY(store.flush_pending_writes(5000));

        // The signal may have been delivered already, in which case wait() sees no new one and the
        // recorded count decides instead.
        QVERIFY(reopened.wait(5000) || reopened.size() == 1);
        QCOMPARE(reopened.size(), 1);
        QCOMPARE(reopened[0][0].toString(),
                 replaced ? QStringLiteral("数据库文件已被替换") : QStringLiteral("数据库文件已被删除"));
        QCOMPARE(store.reopen_count(), 1u);
        QVERIFY(store.write_ok());
        // Five and not six: the first reading went with the old file, and the five sent afterwards
        // must all be in the new one.
        QCOMPARE(dbtest::count(path, "device_data"), 5);
        QCOMPARE(file_mode(path), 0600);
        SQLite::Database db = dbtest::open(path);
        QCOMPARE(db.execAndGet("PRAGMA integrity_check").getString(), std::string("ok"));
    }

    // Sustained writing leaves a small WAL behind, not one sized for a
    // backlog: on a small disk a large WAL is what fills it.
    void wal_stays_small()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const QString mac = QStringLiteral("aa:bb:cc:dd:ee:01");
        qint64 largest = 0;
        for (int round = 0; round < 6; ++round) {
            for (int i = 0; i < 9000; ++i)
                store.save_device_data(mac, QStringLiteral("temp"), 36.0 + (i % 30) / 10.0);
            QVERIFY(store.flush_pending_writes(20000));
            // Measured after every round because SQLite normally reuses the WAL from its start
            // after a checkpoint rather than shrinking it, so one bad round can be what sets its
            // size. The allowance of twice the limit leaves room for the pages written before it
            // is cut back.
            largest = std::max(largest, QFileInfo(path + QStringLiteral("-wal")).size());
        }
        QCOMPARE(dbtest::count(path, "device_data"), 54000);
        QVERIFY2(largest <= 2 * DataWriteThread::WAL_SIZE_LIMIT, qPrintable(QString::number(largest)));
    }

    // Every baby's history is for the station's user only, journal files included.
    void history_files_are_private()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        store.save_device_data(QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("temp"), 36.5);
        QVERIFY(store.flush_pending_writes(5000));
        // Checked while the store is still alive, since SQLite removes the -wal and -shm files
        // when the last connection closes.
        for (const char *suffix : {"", "-wal", "-shm"})
            QCOMPARE(file_mode(path + QLatin1String(suffix)), 0600);
    }

    // A disk that fills up while readings arrive: the failure is shown, no
    // reading is given up however long it lasts, and once space returns every
    // reading is stored, each once. (A disk turning read-only under an open
    // file cannot be made here: Linux refuses that remount while files are
    // open for writing; the writer treats it as it treats a full disk.)
    void full_disk_keeps_readings()
    {
        TempEnv env;
        // Declared before the store, so it is destroyed after it: the database is closed before
        // its file system goes away. Where mounting is not possible the test is skipped, not
        // failed.
        SmallFs fs(env.path(QStringLiteral("small")), 2 * 1024 * 1024);
        if (!fs.mounted())
            QSKIP(qPrintable(fs.reason()));
        const QString path = fs.dir() + QStringLiteral("/dashboard.db");
        const WriteTuning tuning{300, 50, 3};
        DataManager store(path, 3, tuning);
        QSignalSpy state(&store, &DataManager::write_state_changed);
        LogCapture log;
        const QString mac = QStringLiteral("aa:bb:cc:dd:ee:01");
        // Stored while there is still space, so the tables and the open file exist before the disk
        // fills and the failure comes from writing, not from opening.
        store.save_device_data(mac, QStringLiteral("temp"), 36.0);
        QVERIFY(store.flush_pending_writes(5000));

        QVERIFY(fs.fill() > 0);
        // More than any space the files had left over.
        constexpr int READINGS = 2000;
        for (int i = 0; i < READINGS; ++i)
            store.save_device_data(mac, QStringLiteral("temp"), 36.0 + (i % 20) / 10.0);
        store.save_alarm_event(mac, QStringLiteral("high_temp"), QStringLiteral("体温过高"));

        QVERIFY(QTest::qWaitFor([&] { return !state.isEmpty(); }, 15000));
        QCOMPARE(state[0][0].toBool(), false);
        QVERIFY(!store.write_ok());
        // Well past the tries after which a locked file's readings are given up.
        QVERIFY(QTest::qWaitFor([&] { return log.count_starting(QStringLiteral("批量写入失败: ")) > tuning.reading_tries + 2; },
                                15000));
        QCOMPARE(store.given_up_count(), 0u);

        QVERIFY(fs.free_filler());
        QVERIFY(QTest::qWaitFor([&] { return store.write_ok(); }, 15000));
        QVERIFY(store.flush_pending_writes(15000));
        QCOMPARE(store.given_up_count(), 0u);
        QCOMPARE(store.refused_count(), 0u);
        // The exact total rules out both a lost reading and one stored twice by a repeated batch:
        // 1 from before the disk filled plus 2000.
        QCOMPARE(dbtest::count(path, "device_data"), 1 + READINGS);
        QCOMPARE(dbtest::count(path, "alarm_history"), 1);
    }

    void unopenable_file_ends_the_writer()
    {
        TempEnv env;
        LogCapture log;
        auto queue = std::make_shared<WriteQueue>(10);
        // SQLite creates a missing file but not missing directories, so opening fails. The thread
        // must then end by itself, without stop(), and flush_until() must return false instead of
        // claiming that a record was handled.
        DataWriteThread writer(env.path(QStringLiteral("missing/dir/dashboard.db")), queue);
        writer.start();
        QVERIFY(writer.wait(5000));
        QCOMPARE(log.count_starting(QStringLiteral("数据写入线程异常: ")), 1);
        QVERIFY(!writer.flush_until(1, 1000));
    }

    void killed_while_writing_leaves_a_sound_file()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        QProcess child;
        child.setStandardErrorFile(QProcess::nullDevice());
        // Starts this same program in its child mode, so that the writer can be killed without
        // taking the test down with it.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--write-forever"), path});
        QVERIFY(child.waitForStarted(10000));
        QByteArray out;
        // The expression is evaluated again on each poll, and += collects the output, so the word
        // is found even when it arrives in pieces.
        QTRY_VERIFY_WITH_TIMEOUT((out += child.readAllStandardOutput()).contains("writing"), 20000);
        QTest::qWait(300);
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Opening the file after the kill lets SQLite recover from the WAL left behind. The check
        // for 100 rows holds because the child announces itself only after its first 100 records
        // are flushed.
        SQLite::Database db = dbtest::open(path);
        QCOMPARE(db.execAndGet("PRAGMA integrity_check").getString(), std::string("ok"));
        QVERIFY(db.execAndGet("SELECT COUNT(*) FROM device_data").getInt() >= 100);
    }
};

int main(int argc, char *argv[])
{
    // Set before either mode starts, so that local times don't depend on the machine's own zone.
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    // Handled before the test runner sees the arguments, as it would not know this option. The
    // call never returns; the child ends only by being killed.
    if (argc == 3 && std::strcmp(argv[1], "--write-forever") == 0) {
        QCoreApplication app(argc, argv);
        return write_forever(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    TestDataWriter test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_data_writer.moc"

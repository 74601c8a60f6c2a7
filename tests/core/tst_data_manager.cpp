// The data store: recording, queries, direct changes and cleanup.
#include "core/data_manager.h"
#include "core/device_history_reader.h"
#include "db/db_error.h"
#include "db_test_helpers.h"
#include "support/fake_clock.h"
#include "support/history_reads.h"
#include "support/temp_env.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace {

using dbtest::column_text;
using history_reads::actions_of;
using history_reads::stored_process_logs;
using history_reads::stored_readings;

// Two devices, so that a test working on one can check that the other's rows stay as they were.
const QString MAC_A = QStringLiteral("aa:bb:cc:dd:ee:01");
const QString MAC_B = QStringLiteral("aa:bb:cc:dd:ee:02");
const QDate DAY(2025, 12, 4);

// Builds a date-time in local time, which main fixes to Asia/Shanghai. The format asks for
// milliseconds, so write "09:00:00.400"; a string without the fraction does not match and gives an
// invalid time.
QDateTime at(const QString &hms, const QDate &day = DAY)
{
    return QDateTime(day, QTime::fromString(hms, QStringLiteral("HH:mm:ss.zzz")));
}

// Seconds since 1970 with the fraction kept, as FakeClock is given them here. The division is by a
// double, so 400 ms stay as 0.4 and are not cut off.
double epoch(const QDateTime &t) { return static_cast<double>(t.toMSecsSinceEpoch()) / 1000.0; }

// Reads the status from the file by its path and not through the store, so a check sees what has
// reached the table. A change still in the write queue does not show; flush first or poll with
// QTRY_COMPARE.
QString event_status(const QString &path, const QString &event_id)
{
    return QString::fromStdString(column_text(path, "SELECT status FROM alarm_history WHERE event_id = ?", event_id));
}

} // namespace

// QtTest runs each private slot as a test, and a slot ending in _data supplies the rows for the
// test of the same name. The tests share no state: each makes its own TempEnv and store, so they
// can run singly or in any order. Records pass through a write queue, so a test that reads the
// file directly must first flush or poll.
class TestDataManager : public QObject
{
    Q_OBJECT

private slots:
    void construction()
    {
        // Has to exist before the store, because the default path checked below lies in its data
        // directory.
        TempEnv env;
        {
            // An empty path selects dashboard.db in the data directory. The second argument is the
            // number of days that cleanup keeps.
            DataManager store(QString(), 3);
            QCOMPARE(store.db_path(), env.data_dir() + QStringLiteral("/dashboard.db"));
            // The store's own daily cleanup; what it owns may keep timers of its own.
            const auto timers = store.findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
            // Direct children only, so a timer inside an object the store owns does not upset the
            // count. 86400000 ms is 24 * 60 * 60 * 1000, one day.
            QCOMPARE(timers.size(), 1);
            QCOMPARE(timers.first()->interval(), 86400000);
            QVERIFY(timers.first()->isActive() && !timers.first()->isSingleShot());
            SQLite::Database db = dbtest::open(store.db_path());
            // WAL mode is recorded in the database file itself, so this second connection sees
            // what the store set. The user_version checked next is also kept in the file, and 0 is
            // SQLite's default.
            QCOMPARE(db.execAndGet("PRAGMA journal_mode").getString(), std::string("wal"));
            QCOMPARE(db.execAndGet("PRAGMA user_version").getInt(), 0);
        }

        // A file that is no database stops construction.
        const QString bad = env.path(QStringLiteral("noise.db"));
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file needs content: SQLite takes an empty file for a new database and would open it
        // without complaint. 4096 random bytes lack the header that SQLite looks for.
        QByteArray noise(4096, '\0');
        for (char &c : noise)
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        f.write(noise);
        // Closing writes out the buffered bytes before the store opens the same path.
        f.close();
        LogCapture log;
        // The constructor both logs the failure and throws. The capture has to be in place before
        // this line to see the message.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, DataManager store(bad));
        QCOMPARE(log.count_starting(QStringLiteral("数据库初始化失败: ")), 1);
    }

    void device_without_data()
    {
        TempEnv env;
        DataManager store(env.path(QStringLiteral("dashboard.db")));
        QVERIFY(store.get_alarm_history(MAC_A).isEmpty());
        QVERIFY(store.get_pending_todos(MAC_A).isEmpty());
        QCOMPARE(store.get_pending_count(MAC_A), 0);
        // A device with no row gets both keys with empty objects. That differs from a row with one
        // NULL column, where the key is left out; device_config() checks that case.
        QCOMPARE(store.get_device_config(MAC_A), (Json{{"device_info", Json::object()}, {"alarm_settings", Json::object()}}));
    }

    // A reading's time is stored as the instant it was taken, to the
    // fraction of a second, however the local clock reads it: the repeated
    // hour when summer time ends names two instants with one local time.
    void readings_keep_their_instant_data()
    {
        QTest::addColumn<double>("ts");
        // Each value is in seconds since 1970. The two 02:30 rows are exactly 3600 s apart,
        // 1761438600.5 and 1761442200.5, yet a Berlin clock shows the same time for both.
        QTest::newRow("plain second") << 1764808205.0;
        QTest::newRow("fraction below a millisecond") << 1764808205.1234;
        QTest::newRow("first 02:30 of the repeated hour") << 1761438600.5; // 2025-10-26 00:30 UTC, CEST
        QTest::newRow("second 02:30 of the repeated hour") << 1761442200.5; // 01:30 UTC, CET
        QTest::newRow("hour skipped in spring, just after") << 1743296400.25; // 2025-03-30 01:00 UTC = 03:00 CEST
    }

    void readings_keep_their_instant()
    {
        QFETCH(double, ts);
        // Remembers the zone that main set, so the guard below can put it back for the tests that
        // follow.
        const QByteArray zone = qgetenv("TZ");
        // Berlin has summer time, which Asia/Shanghai no longer has, so only here do the repeated
        // and the skipped hour occur. Setting the variable is not enough: tzset makes the C
        // library read it again.
        qputenv("TZ", "Europe/Berlin");
        tzset();
        // A failed QCOMPARE returns from the function at once, so the zone is restored by a guard
        // and not by lines at the end. Declared before the store, the guard runs after the store
        // is destroyed, which therefore sees one zone for its whole life.
        const auto restore = qScopeGuard([&] {
            qputenv("TZ", zone);
            tzset();
        });
        TempEnv env;
        // The clock stands a minute after the reading, so the reading lies in the recent past when
        // it is saved.
        FakeClock clock(ts + 60);
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        // The time goes in as a plain number of seconds and not as a QDateTime, which holds whole
        // milliseconds only.
        store.save_device_data(MAC_A, QStringLiteral("temp"), 36.5, Json(), ts);
        store.save_device_status(MAC_A, QStringLiteral("battery"), QStringLiteral("80"), Json(), ts);
        // Saving only queues the record. Without the flush the queries below could find empty
        // tables.
        QVERIFY(store.flush_pending_writes(20000));
        SQLite::Database db = dbtest::open(path);
        for (const char *sql : {"SELECT timestamp FROM device_data", "SELECT timestamp FROM device_status"}) {
            SQLite::Statement q(db, sql);
            QVERIFY(q.executeStep());
            QCOMPARE(q.getColumn(0).getDouble(), ts);
            // A second step that finds nothing proves that exactly one row was stored.
            QVERIFY(!q.executeStep());
        }
        // Read back as the detail window reads its day.
        DeviceHistoryReader reader(path);
        // The day to ask for is the date in Berlin, worked out after the zone change. 1764808205
        // is 00:30:05 UTC, so 01:30:05 on 4 December there.
        const QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(ts)));
        const std::optional<DayHistory> day = history_reads::read_day(reader, MAC_A, local.date(), false);
        QVERIFY(day && day->error.isEmpty());
        QCOMPARE(day->temperature.size(), 1);
        // The reader returns whole milliseconds, rounded down: 1764808205.1234 s comes back as
        // 1764808205123 ms. For the two 02:30 rows this also shows that the reader does not mix up
        // the repeated hour.
        QCOMPARE(day->temperature.first().timestamp.toMSecsSinceEpoch(), static_cast<qint64>(std::floor(ts * 1000.0)));
    }

    // The two halves of a configuration are saved independently. A null Json leaves its half as it
    // is, while an empty object is a value and replaces what was there.
    void device_config()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const Json settings = {{"temp_high", 37.5}, {"breathing_pause_enabled", true}};
        const Json info = {{"baby_name", "小明"}, {"room_number", "A-01"}};

        store.save_device_config(MAC_A, Json(), settings);
        // The half that was never given is stored as SQL NULL, which column_text shows as
        // "<null>", and reading it back leaves the key out altogether.
        QCOMPARE(column_text(path, "SELECT device_info FROM device_config WHERE mac_address = ?", MAC_A),
                 std::string("<null>"));
        QCOMPARE(store.get_device_config(MAC_A), (Json{{"alarm_settings", settings}}));

        store.save_device_config(MAC_A, info, Json());
        QCOMPARE(column_text(path, "SELECT device_info FROM device_config WHERE mac_address = ?", MAC_A),
                 std::string(R"({"baby_name": "\u5c0f\u660e", "room_number": "A-01"})"));
        QCOMPARE(store.get_device_config(MAC_A), (Json{{"device_info", info}, {"alarm_settings", settings}}));

        store.save_device_config(MAC_A, Json(), Json()); // changes nothing
        QCOMPARE(store.get_device_config(MAC_A), (Json{{"device_info", info}, {"alarm_settings", settings}}));
        // Unlike the null Json in the call before, the empty object overwrites the settings, so
        // the column holds "{}" afterwards.
        store.save_device_config(MAC_A, Json(), Json::object());
        QCOMPARE(column_text(path, "SELECT alarm_settings FROM device_config WHERE mac_address = ?", MAC_A),
                 std::string("{}"));

        {
            // Puts text that is cut off in the middle into the column through a connection of its
            // own, since the store itself writes whole JSON.
            SQLite::Database db = dbtest::open(path);
            SQLite::Statement broken(db, "UPDATE device_config SET alarm_settings = ? WHERE mac_address = ?");
            broken.bind(1, "{\"temp_high\": ");
            broken.bind(2, MAC_A.toStdString());
            broken.exec();
        }
        // Unreadable text counts as an empty object, and only for its own half: the device info is
        // still returned.
        QCOMPARE(store.get_device_config(MAC_A), (Json{{"device_info", info}, {"alarm_settings", Json::object()}}));
    }

    void todo_then_resolve()
    {
        TempEnv env;
        // Starts 0.4 s into a second, so the check on the log time below can tell whole seconds
        // from fractions.
        FakeClock clock(epoch(at(QStringLiteral("09:00:00.400"))));
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const QString e1 = QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
        const QString e2 = QStringLiteral("6fa459ea-ee8a-4ca4-894e-db77e160355e");
        store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("体温过高"), Json(), QDateTime(), e1,
                               QStringLiteral("temp"), Json(38.4), QStringLiteral("38.4°C"));
        // Neither event is given a time, since both pass an invalid QDateTime. Moving the clock 5
        // s between them makes e2 the newer one, which the order of the alarm history relies on
        // later.
        clock.advance(5);
        store.save_alarm_event(MAC_A, QStringLiteral("breathing_rapid"), QStringLiteral("呼吸过快"), Json(),
                               QDateTime(), e2);

        store.add_todo(e1);
        // Stored at once, or queued behind the events when the writer is behind.
        QTRY_COMPARE(event_status(path, e1), QStringLiteral("pending"));
        QCOMPARE(event_status(path, e2), QStringLiteral("new"));
        const QList<TodoItem> todos = store.get_pending_todos(MAC_A);
        QCOMPARE(todos.size(), 1);
        QCOMPARE(todos[0].event_id, std::optional<QString>(e1));
        QCOMPARE(todos[0].metric_value_text, std::optional<QString>(QStringLiteral("38.4°C")));
        QCOMPARE(store.get_pending_count(MAC_A), 1);

        // The clock has not moved since the to-do was added, so both log rows carry the same time.
        store.resolve_event(e1); // in the same second as the to-do
        // Polls, because the change may be stored directly or may wait in the queue behind other
        // records.
        QTRY_COMPARE(event_status(path, e1), QStringLiteral("resolved"));
        QCOMPARE(store.get_pending_count(MAC_A), 0);
        DeviceHistoryReader reader(path);
        const std::optional<EventLists> lists = history_reads::read_events(reader, MAC_A, clock.now(), 72);
        QVERIFY(lists && lists->logs_error.isEmpty());
        const QList<ProcessLogRecord> &logs = lists->logs;
        // Newest first has to hold even though the two times are equal, so the order cannot rest
        // on the timestamp alone.
        QCOMPARE(actions_of(logs), (QStringList{QStringLiteral("resolved"), QStringLiteral("added_to_todo")}));
        QCOMPARE(logs[0].event_id, std::optional<QString>(e1));
        // The text and metric type come from the alarm the log row belongs to. The row's own
        // message column is empty, as the query below shows.
        QCOMPARE(logs[0].message, std::optional<QString>(QStringLiteral("体温过高")));
        QCOMPARE(logs[0].metric_type, std::optional<QString>(QStringLiteral("temp")));
        // Log times are whole seconds: the clock reads 09:00:05.400 and the record says 09:00:05.
        QCOMPARE(logs[0].timestamp, QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(clock.now()))));
        QCOMPARE(column_text(path, "SELECT message FROM alarm_process_log WHERE event_id = ?", e1), std::string(""));

        const QList<AlarmRecord> alarms = store.get_alarm_history(MAC_A);
        QCOMPARE(alarms.size(), 2);
        QCOMPARE(alarms[0].event_id, std::optional<QString>(e2)); // newest first
        QCOMPARE(alarms[1].status, std::optional<QString>(QStringLiteral("resolved")));
        // The raw metric value went in as the JSON number 38.4 and is read back as text.
        QCOMPARE(alarms[1].metric_value_raw, std::optional<QString>(QStringLiteral("38.4")));

        // 73 hours is just outside the 72-hour window and well inside the 168 hours of a week. The
        // alarm history with no window given must also have dropped both events by now.
        clock.advance(73 * 3600);
        const std::optional<EventLists> three_days = history_reads::read_events(reader, MAC_A, clock.now(), 72);
        QVERIFY(three_days && three_days->logs.isEmpty());
        const std::optional<EventLists> week = history_reads::read_events(reader, MAC_A, clock.now(), 168);
        QVERIFY(week);
        QCOMPARE(week->logs.size(), 2);
        QVERIFY(store.get_alarm_history(MAC_A).isEmpty());
        QCOMPARE(store.get_alarm_history(MAC_A, 168).size(), 2);
    }

    // Status changes made while their event still waits in the write queue.
    void status_change_right_after_the_event_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("status");
        // The expected status alone does not tell "ignore" from "pause", since both end as
        // ignored. The action in the process log does.
        QTest::newRow("ignore") << QStringLiteral("ignore_event") << QStringLiteral("ignored");
        QTest::newRow("to-do") << QStringLiteral("add_todo") << QStringLiteral("pending");
        QTest::newRow("resolve") << QStringLiteral("resolve_event") << QStringLiteral("resolved");
        QTest::newRow("pause") << QStringLiteral("pause_event") << QStringLiteral("ignored");
    }

    void status_change_right_after_the_event()
    {
        QFETCH(QString, change);
        QFETCH(QString, status);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        // The action logged for each change. It differs from the status for two of them: a to-do
        // is "pending" but logged as "added_to_todo", a pause is "ignored" but logged as "paused".
        const QHash<QString, QString> actions{{QStringLiteral("ignore_event"), QStringLiteral("ignored")},
                                              {QStringLiteral("add_todo"), QStringLiteral("added_to_todo")},
                                              {QStringLiteral("resolve_event"), QStringLiteral("resolved")},
                                              {QStringLiteral("pause_event"), QStringLiteral("paused")}};
        const QString action = actions.value(change);
        QStringList ids;
        // Three events, each changed straight after it is saved and with no flush between, give
        // the change several chances to meet an event that is not in the file yet. The ids differ
        // only in their last digit.
        for (int i = 0; i < 3; ++i) {
            ids << QStringLiteral("00000000-0000-4000-8000-00000000000%1").arg(i);
            store.save_alarm_event(MAC_A, QStringLiteral("choking"), QStringLiteral("呛奶"), Json(), QDateTime(), ids[i]);
            if (change == QLatin1String("ignore_event"))
                store.ignore_event(ids[i]);
            else if (change == QLatin1String("add_todo"))
                store.add_todo(ids[i]);
            else if (change == QLatin1String("pause_event"))
                store.pause_event(ids[i]);
            else
                store.resolve_event(ids[i]);
        }
        // One flush covers the events and the changes queued behind them.
        QVERIFY(store.flush_pending_writes(5000));
        for (const QString &id : ids) {
            QCOMPARE(event_status(path, id), status);
            QCOMPARE(QString::fromStdString(column_text(path, "SELECT action FROM alarm_process_log WHERE event_id = ?", id)),
                     action);
        }
        // Three rows for three events: no change was logged twice or lost.
        QCOMPARE(actions_of(stored_process_logs(path, MAC_A)).size(), 3);
    }

    // A paused sound sets aside only an event nobody decided on: a new one
    // counts as ignored, any other keeps its status; the log has it either way.
    void pause_keeps_a_decision_data()
    {
        QTest::addColumn<QString>("before"); // the status change made first; empty: none
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("log"); // newest first
        // The four rows cover the states an event can be in when the pause arrives. Only the first
        // changes its status, but "paused" heads the log in all of them.
        QTest::newRow("new") << QString() << "ignored" << QStringList{"paused"};
        QTest::newRow("to-do") << "add_todo" << "pending" << QStringList{"paused", "added_to_todo"};
        QTest::newRow("resolved") << "resolve_event" << "resolved" << QStringList{"paused", "resolved"};
        QTest::newRow("ignored") << "ignore_event" << "ignored" << QStringList{"paused", "ignored"};
    }

    void pause_keeps_a_decision()
    {
        QFETCH(QString, before);
        QFETCH(QString, status);
        QFETCH(QStringList, log);
        FakeClock clock(epoch(at(QStringLiteral("10:00:00.000"))));
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const QString id = QStringLiteral("2c5ea4c0-4067-41fb-8f3e-0a1b2c3d4e5f");
        const QString other = QStringLiteral("3d6fb5d1-5178-42fc-9f4f-1b2c3d4e5f60");
        store.save_alarm_event(MAC_A, QStringLiteral("breathing_weak"), QStringLiteral("呼吸暂停警告"), Json(),
                               QDateTime(), id);
        // A second event that nobody touches, to show that a pause affects the event named and not
        // the whole device.
        store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("高温警告"), Json(), QDateTime(),
                               other);
        // An empty name matches no branch, which leaves the event new.
        if (before == u"add_todo")
            store.add_todo(id);
        else if (before == u"resolve_event")
            store.resolve_event(id);
        else if (before == u"ignore_event")
            store.ignore_event(id);
        // A second later, so "paused" is clearly the newest entry in the log.
        clock.advance(1);
        store.pause_event(id);
        QVERIFY(store.flush_pending_writes(5000));
        QCOMPARE(event_status(path, id), status);
        QCOMPARE(event_status(path, other), QStringLiteral("new")); // only its own event
        QCOMPARE(actions_of(stored_process_logs(path, MAC_A)), log);
        // A to-do must still be counted as pending after the pause; the other states count
        // nothing.
        QCOMPARE(store.get_pending_count(MAC_A), status == u"pending" ? 1 : 0);
    }

    // Puts quotes, comment marks and whole SQL statements into ids, types, values and messages.
    // They must come back character for character, and the tables and other rows must be unharmed.
    void hostile_text_is_stored_verbatim()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const QString mac = QStringLiteral("aa:bb'); DROP TABLE device_data; --");
        // Pasted into a WHERE clause, this id would make the condition true for every row. The
        // event "other-id" is there to show that: it must still be "new" after ignore_event.
        const QString id = QStringLiteral("x' OR '1'='1");
        const QString message = QStringLiteral("他说 \"hi\"; DELETE FROM alarm_history; -- ' \\");
        store.save_device_data(mac, QStringLiteral("temp'--"), 36.5, Json{{"k'\"", "v'; --"}});
        store.save_device_status(mac, QStringLiteral("battery"), QStringLiteral("'); --"), Json{{"event", "x"}});
        store.save_alarm_event(mac, QStringLiteral("high_temp"), message, Json(), QDateTime(), id);
        store.save_alarm_event(MAC_B, QStringLiteral("low_temp"), QStringLiteral("other"), Json(), QDateTime(),
                               QStringLiteral("other-id"));
        store.save_device_config(mac, Json{{"remarks", "a'b\"c"}}, Json());
        // The event has to be in the file before its status is changed and read back below.
        QVERIFY(store.flush_pending_writes(5000));
        store.ignore_event(id);

        const QList<DataPoint> data = stored_readings(path, mac, QStringLiteral("temp'--"));
        QCOMPARE(data.size(), 1);
        QCOMPARE(data[0].data.value_or(Json()), (Json{{"k'\"", "v'; --"}}));
        const QList<AlarmRecord> alarms = store.get_alarm_history(mac);
        QCOMPARE(alarms.size(), 1);
        QCOMPARE(alarms[0].message, std::optional<QString>(message));
        QCOMPARE(alarms[0].event_id, std::optional<QString>(id));
        QCOMPARE(alarms[0].status, std::optional<QString>(QStringLiteral("ignored")));
        QCOMPARE(event_status(path, QStringLiteral("other-id")), QStringLiteral("new"));
        QCOMPARE(column_text(path, "SELECT value FROM device_status WHERE mac_address = ?", mac), std::string("'); --"));
        QCOMPARE(store.get_device_config(mac)["device_info"], (Json{{"remarks", "a'b\"c"}}));
        // One row also proves that the table is still there, although the MAC address contains a
        // DROP TABLE for it.
        QCOMPARE(dbtest::count(path, "device_data"), 1);
    }

    void delete_touches_one_device()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        for (const QString &mac : {MAC_A, MAC_B}) {
            store.save_device_data(mac, QStringLiteral("temp"), 36.5);
            store.save_device_data(mac, QStringLiteral("rr"), 30);
            store.save_device_status(mac, QStringLiteral("battery"), QStringLiteral("80"));
            store.save_alarm_event(mac, QStringLiteral("high_temp"), QStringLiteral("m"), Json(), QDateTime(),
                                   QStringLiteral("event-") + mac);
            store.save_device_config(mac, Json{{"room_number", "1"}}, Json());
        }
        // Everything is written before the deletion, so this test covers stored rows; records
        // still queued have a test of their own.
        QVERIFY(store.flush_pending_writes(5000));
        // Adds one row to the process log, which the deletion is expected to leave behind.
        store.add_todo(QStringLiteral("event-") + MAC_A);
        LogCapture log;

        store.delete_device_data(MAC_A);

        // For each table, nothing may remain of the deleted device and something must remain of
        // the other one.
        for (const char *table : {"device_data", "device_status", "alarm_history", "device_config"}) {
            QCOMPARE(dbtest::count(path, table, MAC_A), 0);
            QVERIFY(dbtest::count(path, table, MAC_B) > 0);
        }
        QCOMPARE(dbtest::count(path, "device_data", MAC_B), 2);
        QCOMPARE(dbtest::count(path, "alarm_process_log"), 1); // the log row stays, unjoined
        // Process logs are found by device through their alarm. With the alarm gone, the remaining
        // row no longer shows up for this device.
        QVERIFY(stored_process_logs(path, MAC_A).isEmpty());
        // The counts in the message: two readings (temp and rr), one status, one alarm and one
        // configuration.
        QVERIFY(log.messages().contains(
            QStringLiteral("删除设备数据: %1, 数据: 2, 状态: 1, 报警: 1, 配置: 1").arg(MAC_A)));
        // What is left is the other device's, whole.
        QCOMPARE(dbtest::count(path, "device_data"), 2);
        QCOMPARE(dbtest::count(path, "device_status"), 1);
        QCOMPARE(dbtest::count(path, "alarm_history"), 1);
        QCOMPARE(dbtest::count(path, "device_config"), 1);
    }

    // Readings still waiting for the writer when the nurse deletes the
    // device must not land in the file afterwards.
    void delete_covers_records_still_queued()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        // Odd numbers go to MAC_A and even ones to MAC_B, so each gets 125 of the 250 readings,
        // interleaved in the queue.
        for (int i = 0; i < 250; ++i)
            store.save_device_data(i % 2 ? MAC_A : MAC_B, QStringLiteral("temp"), 36.0 + i / 100.0);
        store.save_device_status(MAC_A, QStringLiteral("battery"), QStringLiteral("80"));
        store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("m"), Json(), QDateTime(),
                               QStringLiteral("queued-event"));
        LogCapture log;

        // Called with no flush before it, so part of the records may be in the file and part still
        // in the queue.
        store.delete_device_data(MAC_A);
        QVERIFY(store.flush_pending_writes(5000));

        for (const char *table : {"device_data", "device_status", "alarm_history"})
            QCOMPARE(dbtest::count(path, table, MAC_A), 0);
        // The other device's queued readings must be written and not thrown away with the deleted
        // ones.
        QCOMPARE(dbtest::count(path, "device_data", MAC_B), 125);
        // The message counts all 125 readings, including those that were still queued when the
        // deletion was asked for.
        QVERIFY(log.messages().contains(
            QStringLiteral("删除设备数据: %1, 数据: 125, 状态: 1, 报警: 1, 配置: 0").arg(MAC_A)));
    }

    void failures_give_empty_results()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("gone/dashboard.db"));
        DataManager store(path);
        // The writer is stopped before the directory is taken away. The calls below then fail on
        // the missing file, and not on a writer still at work.
        store.stop();
        QVERIFY(QDir(env.path(QStringLiteral("gone"))).removeRecursively());
        LogCapture log;
        QVERIFY(store.get_alarm_history(MAC_A).isEmpty());
        QCOMPARE(store.get_pending_count(MAC_A), 0);
        QCOMPARE(store.get_device_config(MAC_A), (Json{{"device_info", Json::object()}, {"alarm_settings", Json::object()}}));
        // A failed change does not throw either; it only leaves a message in the log.
        store.ignore_event(QStringLiteral("e"));
        // One message for each failed call, each naming the operation that failed.
        QCOMPARE(log.count_starting(QStringLiteral("获取报警历史失败: ")), 1);
        QCOMPARE(log.count_starting(QStringLiteral("获取设备配置失败: ")), 1);
        QCOMPARE(log.count_starting(QStringLiteral("忽略报警失败: ")), 1);
    }

    void full_queue_drops_new_records()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        LogCapture log;
        int accepted = 0;
        qint64 dropping_call_ns = 0;
        {
            // Hold the file, and give the writer one full batch: it takes the
            // 100 records, then waits on the lock and takes no more.
            SQLite::Database holder = dbtest::open(path);
            // Takes SQLite's write lock at once, without having written anything. While it is
            // held, no other connection can write.
            holder.exec("BEGIN IMMEDIATE");
            for (int i = 0; i < 100; ++i)
                store.save_device_data(MAC_A, QStringLiteral("temp"), 35.0);
            // Zero waiting records does not mean that they are stored: the count leaves out the
            // batch the writer already holds. From here on, what is saved stays in the queue.
            QTRY_COMPARE_WITH_TIMEOUT(store.pending_write_count(), 0u, 3000);
            const QString drop_data = QStringLiteral("写入队列已满，丢弃一条device_data记录以保护UI流畅性");
            // Ends at the first drop message. The limit of 20000 makes a queue that never refuses
            // anything fail the check below and not loop without end.
            while (log.count_starting(drop_data) == 0 && accepted < 20000) {
                QElapsedTimer call;
                call.start();
                store.save_device_data(MAC_A, QStringLiteral("temp"), 36.0);
                // Overwritten on every pass, so after the loop it holds the time of the call whose
                // record was dropped.
                dropping_call_ns = call.nsecsElapsed();
                ++accepted;
            }
            --accepted; // the last call was dropped
            // The queue takes 10000 records on top of the 100 that the writer has in hand.
            QCOMPARE(accepted, 10000);
            // 50 ms, given in nanoseconds. A full queue must refuse the record quickly and not
            // make the caller wait for room.
            QVERIFY2(dropping_call_ns < 50'000'000, qPrintable(QString::number(dropping_call_ns)));
            store.save_device_status(MAC_A, QStringLiteral("battery"), QStringLiteral("50"));
            // An alarm event is never refused, however full the queue.
            store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("m"));
            QCOMPARE(log.count_starting(QStringLiteral("写入队列已满，丢弃一条device_status记录")), 1);
            QCOMPARE(log.count_starting(QStringLiteral("写入队列已满，丢弃一条alarm_event记录")), 0);
            // Releases the lock, so the writer can store its batch and then the queue.
            holder.exec("COMMIT");
        }
        // What was queued before the queue filled up is all written.
        QVERIFY(store.flush_pending_writes(10000));
        // 100 from the first batch and 10000 from the queue make 10100 rows. The refused reading
        // and the refused status are missing; the alarm is there.
        QCOMPARE(dbtest::count(path, "device_data"), 100 + accepted);
        QCOMPARE(dbtest::count(path, "device_status"), 0);
        QCOMPARE(dbtest::count(path, "alarm_history"), 1);
    }

    void cleanup_keeps_status_and_logs()
    {
        TempEnv env;
        FakeClock clock(epoch(at(QStringLiteral("08:30:05.000"))));
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path, 3);
        // The same instant the store should work out: three days before the fake clock, so 1
        // December at 08:30:05.
        const double cutoff = clock.now() - 3 * 86400;
        // Rounds to the nearest millisecond, because a product that falls just below a whole
        // number would otherwise lose one.
        const auto t = [](double ts) { return QDateTime::fromMSecsSinceEpoch(std::llround(ts * 1000)); };
        // Readings and alarms come in pairs, one on each side of the cutoff: 60 s away for
        // readings, 1 s for alarms.
        store.save_device_data(MAC_A, QStringLiteral("temp"), 1, Json(), t(cutoff - 60));
        store.save_device_data(MAC_A, QStringLiteral("temp"), 2, Json(), t(cutoff + 60));
        store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("old"), Json(), t(cutoff - 1), QStringLiteral("old"));
        store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("new"), Json(), t(cutoff + 1), QStringLiteral("new"));
        // A full day older than the cutoff and still kept, since cleanup does not touch the status
        // table.
        store.save_device_status(MAC_A, QStringLiteral("battery"), QStringLiteral("10"), Json(), t(cutoff - 86400));
        QVERIFY(store.flush_pending_writes(5000));
        // Leaves a process log row for an alarm that the cleanup will delete. The row has to
        // outlast it.
        store.ignore_event(QStringLiteral("old"));
        QVERIFY(store.flush_pending_writes(5000)); // the change may have queued behind the writer
        // Connected before the cleanup starts, so the signal cannot be missed.
        QSignalSpy done(&store, &DataManager::cleanup_completed);
        LogCapture log;

        store.schedule_cleanup();

        QVERIFY(done.wait(10000));
        QCOMPARE(done.size(), 1);
        // The signal carries the total over both tables: one reading and one alarm.
        QCOMPARE(done[0][0].toInt(), 2);
        QCOMPARE(dbtest::count(path, "device_data"), 1);
        QCOMPARE(dbtest::count(path, "alarm_history"), 1);
        QCOMPARE(event_status(path, QStringLiteral("new")), QStringLiteral("new"));
        QCOMPARE(dbtest::count(path, "device_status"), 1);
        QCOMPARE(dbtest::count(path, "alarm_process_log"), 1);
        const QStringList messages = log.messages(QStringLiteral("data"));
        QVERIFY(messages.contains(QStringLiteral("开始清理 3 天前的数据")));
        QVERIFY(messages.contains(QStringLiteral("数据清理完成，删除 1 条设备数据，1 条报警记录")));
        QVERIFY(messages.contains(QStringLiteral("数据清理完成，删除了 2 条记录")));
    }

    // Another connection holds the write lock for 6 s, longer than the
    // writer's 5 s busy timeout (the real intervals). The nurse's changes
    // return at once, the event raised meanwhile is stored afterwards and
    // both events end "ignored".
    void held_write_lock_loses_nothing()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const QString stored_id = QStringLiteral("00000000-0000-4000-8000-0000000000b1");
        const QString queued_id = QStringLiteral("00000000-0000-4000-8000-0000000000b2");
        store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("体温过高"), Json(), QDateTime(),
                               stored_id);
        QVERIFY(store.flush_pending_writes(5000));

        // Shared between the two threads, so it has to be atomic.
        std::atomic<bool> held{false};
        std::thread holder([&] {
            SQLite::Database db = dbtest::open(path);
            db.exec("BEGIN IMMEDIATE");
            held.store(true);
            std::this_thread::sleep_for(std::chrono::seconds(6)); // the peer's hold, not a wait for an outcome
            // Cleared before the commit and set only after the lock was taken, so a true value
            // means that the lock really is held.
            held.store(false);
            db.exec("COMMIT");
        });
        // The thread must be joined even when a check fails and returns early: destroying a
        // std::thread that is still joinable ends the program. Declared after the thread, the
        // guard runs before its destructor.
        const auto join = qScopeGuard([&] { holder.join(); });
        QVERIFY(QTest::qWaitFor([&] { return held.load(); }, 5000));

        // This event cannot reach the file while the lock is held, whereas stored_id is already
        // there. The two ignore_event calls thus cover both a stored and a waiting event.
        store.save_alarm_event(MAC_B, QStringLiteral("choking"), QStringLiteral("呛奶"), Json(), QDateTime(), queued_id);
        store.save_device_data(MAC_B, QStringLiteral("temp"), 36.5);
        store.ignore_event(stored_id);
        store.ignore_event(queued_id);
        // The GUI thread is free again while the lock is still held.
        bool ran = false;
        bool ran_while_held = false;
        // Runs as soon as the event loop gets control, so only after the four calls above have
        // returned. If one of them had waited for the lock, the flag would already be false here.
        QTimer::singleShot(0, this, [&] {
            ran = true;
            ran_while_held = held.load();
        });
        QVERIFY(QTest::qWaitFor([&] { return ran; }, 20000));
        QVERIFY(ran_while_held);

        QVERIFY(QTest::qWaitFor([&] { return !held.load(); }, 20000));
        QVERIFY(store.flush_pending_writes(20000));
        QCOMPARE(event_status(path, stored_id), QStringLiteral("ignored"));
        QCOMPARE(event_status(path, queued_id), QStringLiteral("ignored"));
        // One log row for each ignored event, even though the writer had to outwait the lock.
        QCOMPARE(dbtest::count(path, "alarm_process_log"), 2);
        QCOMPARE(dbtest::count(path, "device_data", MAC_B), 1);
    }

    // A cleanup of a large history deletes in small transactions: events
    // raised and handled while it runs are all stored, even by a writer
    // whose busy timeout is shorter than the whole cleanup.
    void cleanup_of_a_large_history_loses_no_event()
    {
        TempEnv env;
        FakeClock clock(epoch(at(QStringLiteral("08:30:05.000"))));
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path, 3, WriteTuning{150, 20, 3});
        const double now = clock.now();
        const int devices = 12;
        const int old_per_device = 20000;
        {
            SQLite::Database db = dbtest::open(path);
            // One transaction for all 240012 rows; without it SQLite would commit after each
            // insert.
            SQLite::Transaction tx(db);
            SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value) "
                                         "VALUES (?, ?, 'wave', ?)");
            for (int d = 0; d < devices; ++d) {
                // The number is padded to two digits, so d = 1 gives aa:bb:cc:dd:ee:01, the
                // address in MAC_A that the events below also use.
                const std::string mac = QStringLiteral("aa:bb:cc:dd:ee:%1").arg(d, 2, 10, QLatin1Char('0')).toStdString();
                // Runs one step past old_per_device: 20000 old rows and one recent row for each
                // device.
                for (int i = 0; i <= old_per_device; ++i) {
                    insert.reset();
                    insert.bind(1, mac);
                    // The last row of each device is a recent one, kept.
                    insert.bind(2, i < old_per_device ? now - 4 * 86400 + i : now - 60);
                    insert.bind(3, 0.5);
                    insert.exec();
                }
            }
            tx.commit();
        }
        QSignalSpy done(&store, &DataManager::cleanup_completed);
        QStringList ids;
        QTimer raise;
        // Fires on the test's own thread while done.wait runs the event loop. The event and its
        // change are made together, so the change often meets an event that is still queued.
        connect(&raise, &QTimer::timeout, this, [&] {
            const QString id = QStringLiteral("cleanup-event-%1").arg(ids.size());
            store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("体温过高"), Json(), QDateTime(), id);
            store.ignore_event(id);
            ids << id;
        });
        raise.start(5);
        store.schedule_cleanup();
        QVERIFY(done.wait(120000));
        raise.stop();
        // Shows that the cleanup ran long enough for several events to be raised; with none, the
        // checks below would prove nothing.
        QVERIFY(ids.size() >= 5);
        // 12 * 20000 = 240000. The recent readings and the new events are not in the total.
        QCOMPARE(done[0][0].toInt(), devices * old_per_device);

        QVERIFY(store.flush_pending_writes(20000));
        // One row for each device: the recent one.
        QCOMPARE(dbtest::count(path, "device_data"), devices);
        QCOMPARE(dbtest::count(path, "alarm_history"), static_cast<int>(ids.size()));
        // Every event raised must be stored and have its change applied, and the log must have one
        // row for each.
        for (const QString &id : ids)
            QCOMPARE(event_status(path, id), QStringLiteral("ignored"));
        QCOMPARE(dbtest::count(path, "alarm_process_log"), static_cast<int>(ids.size()));
    }

    void cleanup_while_one_runs_is_skipped()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        QSignalSpy done(&store, &DataManager::cleanup_completed);
        LogCapture log;
        {
            // The first run waits on the lock while the second tick comes: it
            // has an old reading to delete, so it needs the lock.
            SQLite::Database holder = dbtest::open(path);
            SQLite::Statement old(holder, "INSERT INTO device_data (mac_address, timestamp, data_type, value) "
                                          "VALUES (?, ?, ?, ?)");
            old.bind(1, MAC_A.toStdString());
            // 1000 seconds after the start of 1970, so older than any cutoff. The row is committed
            // before the lock is taken.
            old.bind(2, 1000.0);
            old.bind(3, "temp");
            old.bind(4, 36.5);
            old.exec();
            holder.exec("BEGIN IMMEDIATE");
            // The first call can start but not finish, because its delete needs the lock held
            // here. The second therefore finds a cleanup running and must be turned away.
            store.schedule_cleanup();
            store.schedule_cleanup();
            QCOMPARE(log.count_starting(QStringLiteral("数据清理正在进行中，跳过本次清理")), 1);
            QCOMPARE(log.count_starting(QStringLiteral("开始清理 ")), 1);
            holder.exec("COMMIT");
        }
        QVERIFY(done.wait(10000));
        // Gives a second, unwanted completion time to arrive before the signals are counted.
        QTest::qWait(200);
        QCOMPARE(done.size(), 1);
        // Once finished, the next tick runs again.
        store.schedule_cleanup();
        // The skipped call must not leave the store marked as busy: this run finishes too, and the
        // skip message stays at one.
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, 10000);
        QCOMPARE(log.count_starting(QStringLiteral("数据清理正在进行中")), 1);
    }
};

int main(int argc, char *argv[])
{
    // Fixes the local zone before the application or any test uses local time, so dates built by
    // at() mean the same instants on every machine.
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    // Timers, queued signals and the waits in the tests need the event loop that comes with the
    // application object, so it is made before the test object.
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    TestDataManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_data_manager.moc"

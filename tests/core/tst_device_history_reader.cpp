// The history as the detail window reads it, off the GUI thread: the chart
// series (the first reading of each local minute, and every special point
// of a breathing wave), the rows of a day, the events and processing records
// of a span, failures, and requests overtaken by newer ones.
#include "core/data_manager.h"
#include "core/device_history_reader.h"
#include "db/history_sql.h"
#include "db/schema.h"
#include "db_test_helpers.h"
#include "support/fake_clock.h"
#include "support/history_reads.h"
#include "support/temp_env.h"
#include "utils/clock.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QtTest>

#include <cmath>
#include <ctime>

namespace {

using dbtest::column_text;
using history_reads::read_day;
using history_reads::read_events;

const QString MAC_A = QStringLiteral("aa:bb:cc:dd:ee:01");
const QString MAC_B = QStringLiteral("aa:bb:cc:dd:ee:02");
const QDate DAY(2025, 12, 4);

QDateTime at(const QString &hms, const QDate &day = DAY)
{
    return QDateTime(day, QTime::fromString(hms, QStringLiteral("HH:mm:ss.zzz")));
}

double epoch(const QDateTime &t) { return static_cast<double>(t.toMSecsSinceEpoch()) / 1000.0; }

void insert_reading(const QString &path, const QString &mac, double ts, const char *type, double value,
                    const char *json = nullptr)
{
    SQLite::Database db = dbtest::open(path);
    SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value, json_data) "
                                 "VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, mac.toStdString());
    insert.bind(2, ts);
    insert.bind(3, type);
    insert.bind(4, value);
    if (json)
        insert.bind(5, json);
    else
        insert.bind(5);
    insert.exec();
}

// The reader's series of one type over a local day, on a connection of the test's own.
QList<ChartPoint> series_of(const QString &path, const QString &type, const QDate &day)
{
    SQLite::Database db = dbtest::open(path);
    return db::chart_series(db, MAC_A, type, epoch(QDateTime(day, QTime(0, 0))),
                            epoch(QDateTime(day.addDays(1), QTime(0, 0))));
}

// Points as text, so a failing comparison shows where the series part.
QStringList text_of(const QList<ChartPoint> &points)
{
    QStringList out;
    for (const ChartPoint &p : points)
        out << QStringLiteral("%1 (%2) %3")
                   .arg(p.timestamp.toMSecsSinceEpoch())
                   .arg(p.timestamp.toString(Qt::ISODateWithMs),
                        p.value ? QString::number(*p.value) : QStringLiteral("null"));
    return out;
}

QList<double> values_of(const QList<ChartPoint> &points)
{
    QList<double> out;
    for (const ChartPoint &p : points)
        out << p.value.value_or(-1);
    return out;
}

QList<double> values_of(const QList<DataPoint> &points)
{
    QList<double> out;
    for (const DataPoint &p : points)
        out << p.value.value_or(-1);
    return out;
}

// Runs the test in a time zone of its own, put back when it ends.
class ZoneScope final
{
public:
    explicit ZoneScope(const QByteArray &zone)
        : m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~ZoneScope()
    {
        qputenv("TZ", m_old);
        tzset();
    }
    Q_DISABLE_COPY_MOVE(ZoneScope)

private:
    QByteArray m_old;
};

} // namespace

class TestDeviceHistoryReader : public QObject
{
    Q_OBJECT

private slots:
    void chart_thinning_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("times");
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<QList<int>>("kept");
        const QStringList three = {QStringLiteral("10:00:05"), QStringLiteral("10:00:20"), QStringLiteral("10:00:40")};
        QTest::newRow("first of each minute")
            << QStringLiteral("temp")
            << QStringList{QStringLiteral("10:00:05"), QStringLiteral("10:00:40"), QStringLiteral("10:01:10")}
            << QList<double>{36.5, 36.6, 36.7} << QList<int>{0, 2};
        QTest::newRow("wave specials kept") << QStringLiteral("wave") << three << QList<double>{0.5, 0.05, 1.2}
                                            << QList<int>{0, 1, 2};
        QTest::newRow("wave bounds included") << QStringLiteral("wave") << three << QList<double>{0.5, 0.1, 1.1}
                                              << QList<int>{0, 1, 2};
        QTest::newRow("wave just inside") << QStringLiteral("wave") << three << QList<double>{0.5, 0.11, 1.09}
                                          << QList<int>{0};
        QTest::newRow("no specials for rr") << QStringLiteral("rr") << three << QList<double>{0.5, 0.05, 1.2}
                                            << QList<int>{0};
        QTest::newRow("special moves the minute")
            << QStringLiteral("wave")
            << QStringList{QStringLiteral("10:00:05"), QStringLiteral("10:00:50"), QStringLiteral("10:01:00"),
                           QStringLiteral("10:01:30")}
            << QList<double>{0.5, 0.05, 0.5, 0.6} << QList<int>{0, 1, 2};
    }

    // The series the reader thins a day into; the day's charts (temperature
    // and breathing rate) are those series as the window receives them.
    void chart_thinning()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, times);
        QFETCH(QList<double>, values);
        QFETCH(QList<int>, kept);
        TempEnv env;
        FakeClock clock(epoch(at(QStringLiteral("10:30:00.000"))));
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        for (int i = 0; i < times.size(); ++i)
            store.save_device_data(MAC_A, type, values[i], Json(), at(times[i] + QStringLiteral(".000")));
        QVERIFY(store.flush_pending_writes(5000));

        QList<ChartPoint> expected;
        for (int i : kept)
            expected.append(ChartPoint{at(times[i] + QStringLiteral(".000")), values[i]});
        QCOMPARE(text_of(series_of(path, type, DAY)), text_of(expected));

        DeviceHistoryReader reader(path);
        const std::optional<DayHistory> day = read_day(reader, MAC_A, DAY);
        QVERIFY(day);
        QCOMPARE(day->error, QString());
        QCOMPARE(day->key, MAC_A);
        QCOMPARE(day->day, DAY);
        QCOMPARE(text_of(day->temperature), type == u"temp" ? text_of(expected) : QStringList());
        QCOMPARE(text_of(day->breathing_rate), type == u"rr" ? text_of(expected) : QStringList());
        QVERIFY(day->posture.isEmpty());
    }

    // Irregular readings of two types, ties and exact minute starts, in a
    // zone with and without a change of daylight saving time, and in one
    // whose offset is no whole minute: each chart of the day is the first
    // reading of every local minute of its type.
    void day_is_first_of_each_local_minute_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<int>("offset_changes");
        QTest::newRow("no daylight saving") << QByteArray("Asia/Shanghai") << DAY << 0;
        QTest::newRow("clocks back") << QByteArray("Europe/Berlin") << QDate(2025, 10, 26) << 1;
        QTest::newRow("clocks forward") << QByteArray("Europe/Berlin") << QDate(2025, 3, 30) << 1;
        QTest::newRow("half-hour zone") << QByteArray("Asia/Kolkata") << DAY << 0;
        // Liberia kept -0:44:30 until 1972: local minutes start half way through UTC ones.
        QTest::newRow("offset of whole seconds") << QByteArray("Africa/Monrovia") << QDate(1971, 6, 1) << 0;
    }

    void day_is_first_of_each_local_minute()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDate, day);
        QFETCH(int, offset_changes);
        const ZoneScope in_zone(zone);
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const QDateTime start(day, QTime(0, 0));
        const QDateTime next_day(day.addDays(1), QTime(0, 0));
        QCOMPARE(start.offsetFromUtc() != next_day.offsetFromUtc() ? 1 : 0, offset_changes);
        struct Row
        {
            double ts;
            bool rr;
            int value;
        };
        QList<Row> rows_a; // in the order stored, which is time order
        {
            SQLite::Database db = dbtest::open(path);
            SQLite::Transaction tx(db);
            SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value) "
                                         "VALUES (?, ?, ?, ?)");
            QRandomGenerator random(7);
            double ts = epoch(start) - 90;
            for (int i = 0; ts < epoch(next_day) + 90; ++i) {
                const int pick = random.bounded(10);
                // Mostly seconds apart, some exactly on a minute, some long gaps, some ties.
                ts = pick == 0   ? (std::floor(ts / 60) + 1) * 60
                     : pick == 1 ? ts + random.bounded(300)
                     : pick == 2 ? ts
                                 : ts + random.bounded(20) + 0.25;
                for (const QString &mac : {MAC_A, MAC_B}) {
                    const bool rr = random.bounded(3) == 0;
                    insert.reset();
                    insert.bind(1, mac.toStdString());
                    insert.bind(2, ts);
                    insert.bind(3, rr ? "rr" : "temp");
                    insert.bind(4, i);
                    insert.exec();
                    if (mac == MAC_A)
                        rows_a.append(Row{ts, rr, i});
                }
            }
            tx.commit();
        }

        // Wall-clock minute, so 02:30 before and after clocks go back count as one.
        const auto wall_minute = [](const QDateTime &t) {
            const QDateTime local = t.toLocalTime();
            return local.date().toJulianDay() * 1440 + local.time().hour() * 60 + local.time().minute();
        };
        const auto expected_of = [&](bool rr) {
            QList<ChartPoint> expected;
            qint64 last_minute = 0;
            for (const Row &row : std::as_const(rows_a)) {
                if (row.rr != rr || row.ts < epoch(start) || row.ts >= epoch(next_day))
                    continue;
                const QDateTime t = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(row.ts * 1000)));
                if (expected.isEmpty() || wall_minute(t) != last_minute) {
                    expected.append(ChartPoint{t, static_cast<double>(row.value)});
                    last_minute = wall_minute(t);
                }
            }
            return expected;
        };
        const QList<ChartPoint> temperature = expected_of(false);
        const QList<ChartPoint> breathing = expected_of(true);
        QVERIFY2(temperature.size() > 500, qPrintable(QString::number(temperature.size())));
        QVERIFY2(breathing.size() > 300, qPrintable(QString::number(breathing.size())));

        DeviceHistoryReader reader(path);
        const std::optional<DayHistory> read = read_day(reader, MAC_A, day, false);
        QVERIFY(read);
        QCOMPARE(read->error, QString());
        QCOMPARE(text_of(read->temperature), text_of(temperature));
        QCOMPARE(text_of(read->breathing_rate), text_of(breathing));
    }

    // A day runs from its midnight up to, not including, the next one.
    void a_day_is_midnight_to_last_instant()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const double midnight = epoch(at(QStringLiteral("00:00:00.000")));
        for (const char *type : {"temp", "posture"}) {
            insert_reading(path, MAC_A, midnight - 0.001, type, 1);            // day before
            insert_reading(path, MAC_A, midnight, type, 2);                    // first instant
            insert_reading(path, MAC_A, midnight + 86400 - 0.0000005, type, 3); // 23:59:59.9999995
            insert_reading(path, MAC_A, midnight + 86400, type, 4);            // next day
        }

        DeviceHistoryReader reader(path);
        const QList<std::pair<QDate, QList<double>>> days = {
            {DAY.addDays(-1), {1}}, {DAY, {2, 3}}, {DAY.addDays(1), {4}}};
        for (const auto &[date, values] : days) {
            const std::optional<DayHistory> day = read_day(reader, MAC_A, date);
            QVERIFY(day && day->error.isEmpty());
            QCOMPARE(values_of(day->temperature), values);
            QCOMPARE(values_of(day->posture), values);
        }
    }

    // Every stored posture row of the day, oldest first, with its extra
    // data parsed when it parses; stored by the store as JSON text.
    void posture_rows_and_their_data()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const QString posture = QStringLiteral("posture");
        const auto t = [](const char *hms) { return at(QString::fromLatin1(hms)); };
        store.save_device_data(MAC_A, posture, 2, Json{{"posture", "平躺"}}, t("11:00:00.000"));
        store.save_device_data(MAC_A, posture, 3, Json::object(), t("11:59:00.000"));
        store.save_device_data(MAC_A, posture, 4, Json(), t("12:00:00.250"));
        store.save_device_data(MAC_A, posture, 9, Json(), t("23:59:59.999").addMSecs(1)); // next day
        store.save_device_data(MAC_A, posture, 9, Json(), t("00:00:00.000").addMSecs(-1)); // day before
        store.save_device_data(MAC_A, QStringLiteral("temp"), 36.5, Json(), t("11:30:00.000")); // other type
        store.save_device_data(MAC_B, posture, 9, Json(), t("11:30:00.000"));                  // other device
        QVERIFY(store.flush_pending_writes(5000));
        insert_reading(path, MAC_A, epoch(t("10:00:00.000")), "posture", 1, "{not json");

        QCOMPARE(column_text(path, "SELECT json_data FROM device_data WHERE value = 2 AND mac_address = ?", MAC_A),
                 std::string(R"({"posture": "\u5e73\u8eba"})"));
        DeviceHistoryReader reader(path);
        const std::optional<DayHistory> day = read_day(reader, MAC_A, DAY);
        QVERIFY(day && day->error.isEmpty());
        const QList<DataPoint> &rows = day->posture;
        QCOMPARE(values_of(rows), (QList<double>{1, 2, 3, 4}));
        QCOMPARE(rows[0].timestamp, t("10:00:00.000"));
        QVERIFY(!rows[0].data); // unparsable JSON is left out, the value stays
        QCOMPARE(rows[1].data.value_or(Json()), (Json{{"posture", "平躺"}}));
        QVERIFY(!rows[2].data); // an empty map is stored as NULL
        QCOMPARE(rows[3].timestamp, t("12:00:00.250"));
        QCOMPARE(values_of(day->temperature), (QList<double>{36.5}));

        // Without the posture rows asked for, none are read.
        const std::optional<DayHistory> charts_only = read_day(reader, MAC_A, DAY, false);
        QVERIFY(charts_only && charts_only->error.isEmpty());
        QVERIFY(charts_only->posture.isEmpty());
        QCOMPARE(values_of(charts_only->temperature), (QList<double>{36.5}));
    }

    void device_without_history()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        store.save_device_data(MAC_B, QStringLiteral("temp"), 36.5);
        store.save_alarm_event(MAC_B, QStringLiteral("high_temp"), QStringLiteral("体温过高"), Json(), QDateTime(),
                               QStringLiteral("event-b"));
        QVERIFY(store.flush_pending_writes(5000));
        store.ignore_event(QStringLiteral("event-b"));
        QVERIFY(store.flush_pending_writes(5000));

        DeviceHistoryReader reader(path);
        const std::optional<DayHistory> day = read_day(reader, MAC_A, QDate::currentDate());
        QVERIFY(day);
        QCOMPARE(day->error, QString());
        QVERIFY(day->temperature.isEmpty() && day->breathing_rate.isEmpty() && day->posture.isEmpty());
        const std::optional<EventLists> lists = read_events(reader, MAC_A, clock_source::now());
        QVERIFY(lists);
        QCOMPARE(lists->key, MAC_A);
        QCOMPARE(lists->events_error, QString());
        QCOMPARE(lists->logs_error, QString());
        QVERIFY(lists->events.isEmpty() && lists->logs.isEmpty());
        // The other device has its own.
        const std::optional<EventLists> other = read_events(reader, MAC_B, clock_source::now());
        QVERIFY(other);
        QCOMPARE(other->events.size(), 1);
        QCOMPARE(other->logs.size(), 1);
    }

    // The events of the span newest first, as the store reads them for the
    // ward; the records of the span's actions on the device's events.
    void events_and_records_of_a_span()
    {
        TempEnv env;
        FakeClock clock(epoch(at(QStringLiteral("09:00:00.000"))));
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DataManager store(path);
        const QString old_id = QStringLiteral("0a4e28ba-2fa1-41d2-883f-0016d3cca401");
        const QString e1 = QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
        const QString e2 = QStringLiteral("6fa459ea-ee8a-4ca4-894e-db77e160355e");
        const QString other = QStringLiteral("7fa459ea-ee8a-4ca4-894e-db77e1603500");
        const QDateTime now = clock_source::now_datetime();
        store.save_alarm_event(MAC_A, QStringLiteral("low_temp"), QStringLiteral("体温过低"), Json(),
                               now.addSecs(-169 * 3600), old_id);
        store.save_alarm_event(MAC_A, QStringLiteral("high_temp"), QStringLiteral("体温过高"),
                               Json{{"temp", 38.4}, {"posture", "POS_LEFT"}}, now.addSecs(-2 * 3600), e1,
                               QStringLiteral("temp"), Json(38.4), QStringLiteral("38.4°C"));
        store.save_alarm_event(MAC_A, QStringLiteral("breathing_rapid"), QStringLiteral("呼吸过快"), Json(),
                               now.addSecs(-60), e2);
        store.save_alarm_event(MAC_B, QStringLiteral("choking"), QStringLiteral("呛奶"), Json(), now.addSecs(-30),
                               other);
        QVERIFY(store.flush_pending_writes(5000));
        store.add_todo(e1);
        clock.advance(2);
        store.resolve_event(e1);
        store.ignore_event(other);
        store.ignore_event(old_id);
        QVERIFY(store.flush_pending_writes(5000));

        DeviceHistoryReader reader(path);
        const std::optional<EventLists> week = read_events(reader, MAC_A, clock.now(), 168);
        QVERIFY(week && week->events_error.isEmpty() && week->logs_error.isEmpty());
        QCOMPARE(week->events.size(), 2); // the older one is out of the span
        QCOMPARE(week->events[0].event_id, std::optional<QString>(e2));
        const AlarmRecord &handled = week->events[1];
        QCOMPARE(handled.alarm_type, QStringLiteral("high_temp"));
        QCOMPARE(handled.message, std::optional<QString>(QStringLiteral("体温过高")));
        QCOMPARE(handled.metric_type, std::optional<QString>(QStringLiteral("temp")));
        QCOMPARE(handled.metric_value_raw, std::optional<QString>(QStringLiteral("38.4")));
        QCOMPARE(handled.metric_value_text, std::optional<QString>(QStringLiteral("38.4°C")));
        QCOMPARE(handled.status, std::optional<QString>(QStringLiteral("resolved")));
        QCOMPARE(handled.health_data.value_or(Json()), (Json{{"temp", 38.4}, {"posture", "POS_LEFT"}}));
        QCOMPARE(handled.timestamp, now.addSecs(-2 * 3600));

        // Every action of the span on this device's events, newest first: the
        // older event was handled now, so its record is listed.
        QCOMPARE(history_reads::actions_of(week->logs),
                 (QStringList{QStringLiteral("ignored"), QStringLiteral("resolved"), QStringLiteral("added_to_todo")}));
        QCOMPARE(week->logs[0].event_id, std::optional<QString>(old_id));
        QCOMPARE(week->logs[1].event_id, std::optional<QString>(e1));
        QCOMPARE(week->logs[1].metric_value_text, std::optional<QString>(QStringLiteral("38.4°C")));
        QCOMPARE(week->logs[1].timestamp, QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(clock.now()))));

        // The store's ward read is the same read.
        const QList<AlarmRecord> ward = store.get_alarm_history(MAC_A, 168);
        QCOMPARE(ward.size(), week->events.size());
        for (qsizetype i = 0; i < ward.size(); ++i)
            QCOMPARE(ward[i].event_id, week->events[i].event_id);

        // The last hour: its one event, and the actions taken in it.
        const std::optional<EventLists> hour = read_events(reader, MAC_A, clock.now(), 1);
        QVERIFY(hour);
        QCOMPARE(hour->events.size(), 1);
        QCOMPARE(hour->events[0].event_id, std::optional<QString>(e2));
        QCOMPARE(hour->logs.size(), 3);
    }

    // Without a readable file each read says why and gives nothing; once the
    // file is there, the next request reads it.
    void unreadable_file_then_read_once_made()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        DeviceHistoryReader reader(path);
        const std::optional<DayHistory> day = read_day(reader, MAC_A, DAY);
        QVERIFY(day);
        QVERIFY(!day->error.isEmpty());
        QVERIFY(day->temperature.isEmpty() && day->breathing_rate.isEmpty() && day->posture.isEmpty());
        const std::optional<EventLists> lists = read_events(reader, MAC_A, epoch(at(QStringLiteral("12:00:00.000"))));
        QVERIFY(lists);
        QVERIFY(!lists->events_error.isEmpty());
        QVERIFY(!lists->logs_error.isEmpty());
        QVERIFY(!QFile::exists(path)); // reading never makes a file

        DataManager store(path);
        store.save_device_data(MAC_A, QStringLiteral("temp"), 36.5, Json(), at(QStringLiteral("08:00:00.000")));
        QVERIFY(store.flush_pending_writes(5000));
        const std::optional<DayHistory> again = read_day(reader, MAC_A, DAY);
        QVERIFY(again);
        QCOMPARE(again->error, QString());
        QCOMPARE(values_of(again->temperature), (QList<double>{36.5}));
    }

    // A nurse stepping through days waits for the last one only: requests
    // made while the reader is held up are skipped, but for the one it had
    // begun and the newest.
    void newer_request_skips_waiting_ones()
    {
        TempEnv env;
        const QString path = env.path(QStringLiteral("dashboard.db"));
        {
            // A file in the rollback journal mode, so that a lock held stops readers too.
            SQLite::Database db = dbtest::open(path);
            SQLite::Transaction tx(db);
            db::create_schema(db);
            tx.commit();
        }
        insert_reading(path, MAC_A, epoch(at(QStringLiteral("08:00:00.000"))), "temp", 36.5);
        DeviceHistoryReader reader(path);
        QSet<int> answered;
        std::optional<DayHistory> last;
        connect(&reader, &DeviceHistoryReader::day_ready, this, [&](int serial, const DayHistory &history) {
            answered.insert(serial);
            last = history;
        });

        QList<int> serials;
        {
            SQLite::Database holder = dbtest::open(path);
            holder.exec("BEGIN EXCLUSIVE");
            for (int i = 0; i < 20; ++i)
                serials << reader.request_day(MAC_A, DAY.addDays(-(i % 7)));
            serials << reader.request_day(MAC_A, DAY);
            QCOMPARE(reader.pending(), 21);
            holder.exec("COMMIT");
        }
        QTRY_COMPARE_WITH_TIMEOUT(reader.pending(), 0, 20000);
        QVERIFY2(answered.contains(serials.last()), "the newest request is answered");
        // At most the one under way when the newer ones came.
        QVERIFY2(answered.size() <= 2, qPrintable(QString::number(answered.size())));
        QVERIFY(last);
        QCOMPARE(last->error, QString());
        QCOMPARE(last->day, DAY);
        QCOMPARE(values_of(last->temperature), (QList<double>{36.5}));
    }
};

int main(int argc, char *argv[])
{
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    TestDeviceHistoryReader test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_device_history_reader.moc"

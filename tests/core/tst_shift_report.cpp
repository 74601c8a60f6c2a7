/*
 * Checks the shift report from its time windows through to its CSV and PDF output. One generated
 * twelve-hour history of 54 devices is written to a database in initTestCase, and most tests build
 * a report from it with request_for and build_shift_report, then compare the result with separate
 * SQL, with the generated device list or with the exported text read back by outside programs. The
 * tests of live behaviour set up their own hub, fake clock and temporary directory, so they leave
 * the shared history alone. Windows are half-open, start included and end excluded, and the dates
 * straddle a clock change so that wall-clock arithmetic and real seconds give different answers.
 */
#include "core/csv_writer.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "core/shift_report_live.h"
#include "models/device_data.h"
#include "core/shift_report.h"
#include "core/shift_report_builder.h"
#include "core/shift_report_document.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/report_history.h"
#include "support/temp_env.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

// Must stay above the HISTORY_ constants: they are initialised at start-up by calling berlin(),
// which reads this zone, and objects in one source are initialised in the order they are written.
const QTimeZone BERLIN("Europe/Berlin");

// Turns a Berlin wall-clock time into Unix seconds. The zone is passed explicitly, so the
// constants below do not depend on the TZ variable, which initTestCase sets later. Example: 20:00
// on 28 March is UTC+1, so 19:00 UTC, while 09:00 on 29 March is UTC+2, so 07:00 UTC, twelve hours
// on.
double berlin(int y, int m, int d, int hh, int mm)
{
    return static_cast<double>(QDateTime(QDate(y, m, d), QTime(hh, mm), BERLIN).toSecsSinceEpoch());
}

// 20:00 on the evening before the spring clock change to 09:00 the next
// morning: twelve real hours across midnight and the missing 02:00-03:00.
const double HISTORY_START = berlin(2026, 3, 28, 20, 0);
// Real hours, not clock hours: the wall clock moves thirteen hours, from 20:00 to 09:00. With one
// reading a second this gives 43200 expected readings for a device.
const double HISTORY_HOURS = 12;
const double HISTORY_END = HISTORY_START + HISTORY_HOURS * 3600;

// The category of an alarm type, written out here rather than taken from the
// code under test.
const char *CATEGORY_SQL = "CASE alarm_type WHEN 'breathing_weak' THEN 'breathing_pause' WHEN 'choking' THEN 'choking'"
                           " WHEN 'posture_abnormal' THEN 'posture' WHEN 'breathing_rapid' THEN 'rapid_breathing'"
                           " WHEN 'intense_activity' THEN 'intense_activity' WHEN 'high_temp' THEN 'temperature'"
                           " WHEN 'low_temp' THEN 'temperature' ELSE 'unknown' END";

// Runs a program to its end and returns its standard output read as UTF-8. If it cannot start or
// takes more than 60 seconds, the result is empty and exit_code is left untouched, which is why
// callers preset their code to -1 and compare it with 0 afterwards.
QString run(const QString &program, const QStringList &args, int *exit_code = nullptr)
{
    // The QProcess is local, so a program still running after the timeout is killed when this
    // function returns.
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(60000))
        return {};
    if (exit_code)
        *exit_code = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

// Qt Test runs initTestCase first and then the other private slots in the order they are declared.
// A slot whose name ends in _data is not a test itself: it fills the table for the slot of the
// same name without that ending, which then runs once per row. Renaming one of a pair means
// renaming the other.
class TestShiftReport : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase and kept for the whole run, because m_db is a path it handed out and
    // the later CSV and PDF tests write to its paths too.
    std::unique_ptr<TempEnv> m_env;
    QString m_db;
    // What the generator returned for m_db. Its devices go into the requests unchanged, and their
    // order is the order in which the report must list the babies.
    ReportHistory m_history;

    // Builds a request over the shared history for any window. Just the range varies: the devices,
    // names and live flags are the same each time, so a difference between two reports comes from
    // the window or from what a test changes afterwards.
    ReportRequest request_for(const ReportTimeRange &range) const
    {
        ReportRequest request;
        request.db_path = m_db;
        request.range = range;
        request.devices = m_history.devices;
        request.center_name = QStringLiteral("悦心月子中心");
        request.branch_name = QStringLiteral("滨江店");
        // A fixed moment, whatever the range, so that the silences still running at the end of the
        // history count as running. A test that needs them ended moves this value on.
        request.generated_at = HISTORY_END;
        // The two flags are carried through to the report: live_state_is_reported expects exactly
        // these values, and the PDF test looks for the text saying that alarms are blocked.
        request.alarm_blocked = true;
        request.sound_enabled = false;
        return request;
    }

private slots:
    void initTestCase()
    {
        // Local time with a clock change, for the texts the documents show.
        qputenv("TZ", "Europe/Berlin");
        // Makes the C library take up the TZ value just set. Both steps come before any document
        // is written, since times shown in local time would otherwise follow the machine's own
        // zone.
        tzset();
        // An unknown zone name gives an invalid QTimeZone. On a system without time zone data this
        // stops the run here, with a clear cause, instead of in many wrong times later.
        QVERIFY(BERLIN.isValid());
        m_env = std::make_unique<TempEnv>();
        m_db = m_env->path(QStringLiteral("history.db"));
        ReportHistoryShape shape;
        shape.start = HISTORY_START;
        shape.hours = HISTORY_HOURS;
        m_history = generate_report_history(m_db, shape);
        // Other tests rely on this number: the last progress value, the rows of the summary CSV
        // and the name 宝宝54号 in the PDF. A changed default in the generator shows up here first.
        QCOMPARE(m_history.devices.size(), 54);
    }

    // Each row gives a moment, a local hour and the expected start, which is the latest occurrence
    // of that hour not after the moment. At exactly 08:00 the window is therefore empty, while at
    // 07:59 it reaches back to 08:00 the day before.
    void shift_windows_data()
    {
        QTest::addColumn<double>("now");
        QTest::addColumn<int>("hour");
        QTest::addColumn<double>("start");
        QTest::newRow("20:00 the evening before, across the clock change") << HISTORY_END << 20 << HISTORY_START;
        QTest::newRow("08:00 this morning") << HISTORY_END << 8 << berlin(2026, 3, 29, 8, 0);
        QTest::newRow("exactly 08:00 starts now") << berlin(2026, 3, 29, 8, 0) << 8 << berlin(2026, 3, 29, 8, 0);
        QTest::newRow("07:59 goes back a day") << berlin(2026, 3, 29, 7, 59) << 8 << berlin(2026, 3, 28, 8, 0);
        QTest::newRow("autumn: 20:00 before the extra hour")
            << berlin(2026, 10, 25, 8, 30) << 20 << berlin(2026, 10, 24, 20, 0);
    }

    void shift_windows()
    {
        QFETCH(double, now);
        QFETCH(int, hour);
        QFETCH(double, start);
        const ReportTimeRange range = shift_report::since_local_hour(now, hour, BERLIN);
        QCOMPARE(range.start, start);
        // The end is the moment passed in, not rounded to the hour or the minute.
        QCOMPARE(range.end, now);
    }

    void shift_window_lengths_follow_the_clock_change()
    {
        // 20:00 to 08:00 is eleven hours in spring, thirteen in autumn.
        QCOMPARE(shift_report::since_local_hour(berlin(2026, 3, 29, 8, 0), 20, BERLIN).seconds(), 11 * 3600.0);
        QCOMPARE(shift_report::since_local_hour(berlin(2026, 10, 25, 8, 0), 20, BERLIN).seconds(), 13 * 3600.0);
        // Unlike a window that starts at a local hour, this one is a fixed 43200 seconds even
        // across the clock change. The length comes from the default argument, which must stay at
        // twelve hours for this check.
        QCOMPARE(shift_report::last_hours(HISTORY_END).seconds(), 12 * 3600.0);
    }

    // The upper limit is inclusive: 7 * 86400 = 604800 seconds are accepted and 604801 are
    // refused. A length of zero or below is refused as well, and refusal shows as an empty
    // optional.
    void custom_ranges_data()
    {
        QTest::addColumn<double>("length");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("one hour") << 3600.0 << true;
        QTest::newRow("seven days") << 7 * 86400.0 << true;
        QTest::newRow("seven days and a second") << 7 * 86400.0 + 1 << false;
        QTest::newRow("empty") << 0.0 << false;
        QTest::newRow("backwards") << -60.0 << false;
    }

    void custom_ranges()
    {
        QFETCH(double, length);
        QFETCH(bool, accepted);
        QCOMPARE(shift_report::custom_range(HISTORY_START, HISTORY_START + length).has_value(), accepted);
    }

    // The third column says whether some event lies exactly on the window's start. Rows with true
    // prove that the start is included; with a strict comparison in the report they would lose
    // that event.
    void counts_match_sql_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<bool>("event_on_start");
        QTest::newRow("the whole 12 hours") << HISTORY_START << HISTORY_END << false;
        // At 09:00 this gives the same window as the first row, but obtained through
        // since_local_hour. An error in the clock change arithmetic would shift its start and so
        // its counts.
        const ReportTimeRange since20 = shift_report::since_local_hour(HISTORY_END, 20, BERLIN);
        QTest::newRow("since 20:00, across midnight and the clock change") << since20.start << since20.end << false;
        const ReportTimeRange since08 = shift_report::since_local_hour(HISTORY_END, 8, BERLIN);
        QTest::newRow("since 08:00") << since08.start << since08.end << true;
        QTest::newRow("events on both edges") << HISTORY_START + 3 * 3600 << HISTORY_START + 6 * 3600 << true;
        QTest::newRow("across midnight") << berlin(2026, 3, 28, 23, 30) << berlin(2026, 3, 29, 0, 30) << false;
        // Two hours on the clock but one real hour, from the fifth to the sixth hour of the
        // history, because 02:00 jumps to 03:00.
        QTest::newRow("across the clock change") << berlin(2026, 3, 29, 1, 0) << berlin(2026, 3, 29, 3, 0) << true;
        QTest::newRow("partly before the history") << HISTORY_START - 7200 << HISTORY_START + 3600 << false;
        QTest::newRow("no history in it") << HISTORY_END + 60 << HISTORY_END + 3600 << false;
    }

    void counts_match_sql()
    {
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(bool, event_on_start);
        // The braces fill the range in the order start, end.
        const ShiftReport report = build_shift_report(request_for({start, end}));
        QVERIFY2(report.ok, qPrintable(report.error));

        SQLite::Database db(m_db.toStdString(), SQLite::OPEN_READONLY);
        // Ward: category x status.
        int sql_total = 0;
        SQLite::Statement ward(db, std::string("SELECT ") + CATEGORY_SQL
                                       + ", status, COUNT(*) FROM alarm_history WHERE timestamp >= ? AND timestamp < ?"
                                         " GROUP BY 1, 2");
        ward.bind(1, start);
        ward.bind(2, end);
        // Combinations that do not occur yield no row in a grouped query. Reading with value()
        // then gives 0 for them, which is what the report must show too.
        QMap<QString, QMap<QString, int>> expected;
        while (ward.executeStep()) {
            expected[QString::fromUtf8(ward.getColumn(0).getText())][QString::fromUtf8(ward.getColumn(1).getText())] =
                ward.getColumn(2).getInt();
            sql_total += ward.getColumn(2).getInt();
        }
        for (const QString &category : shift_report::categories())
            for (const QString &status : shift_report::STATUSES)
                QCOMPARE(report.ward_count(category, status), expected.value(category).value(status));
        // sql_total also counts rows whose category or status is outside the two lists looped over
        // above, so the total covers what the cell by cell comparison does not look at.
        QCOMPARE(report.alarm_total, sql_total);
        QCOMPARE(report.events.size(), sql_total);
        QCOMPARE(std::any_of(report.events.cbegin(), report.events.cend(),
                             [start](const ReportEvent &e) { return e.timestamp == start; }),
                 event_on_start);
        // An event exactly on the end belongs to the next window. Were it counted here, two shifts
        // that follow each other would both report it.
        QVERIFY(std::none_of(report.events.cbegin(), report.events.cend(),
                             [end](const ReportEvent &e) { return e.timestamp >= end; }));

        // Per baby: alarms by category, readings, temperature range, actions.
        SQLite::Statement alarms(db, std::string("SELECT ") + CATEGORY_SQL
                                         + ", COUNT(*) FROM alarm_history WHERE mac_address = ? AND timestamp >= ?"
                                           " AND timestamp < ? GROUP BY 1");
        SQLite::Statement readings(db, "SELECT COUNT(*) FROM device_data WHERE mac_address = ? AND data_type = 'wave'"
                                       " AND timestamp >= ? AND timestamp < ?");
        SQLite::Statement temps(db, "SELECT MIN(value), MAX(value) FROM device_data WHERE mac_address = ?"
                                    " AND data_type = 'temp' AND timestamp >= ? AND timestamp < ?");
        // Actions are chosen by the time they were taken, not by the time of their alarm:
        // something done in this window about an earlier alarm counts here. The parameters are in
        // a different order from the three queries above, so this one is bound on its own further
        // down.
        SQLite::Statement actions(db, "SELECT COUNT(*) FROM alarm_process_log WHERE timestamp >= ? AND timestamp < ?"
                                      " AND event_id IN (SELECT event_id FROM alarm_history WHERE mac_address = ?)");
        // The station ran over the history only.
        const qint64 expected_readings
            = static_cast<qint64>(std::max(0.0, std::min(end, HISTORY_END) - std::max(start, HISTORY_START)));
        QCOMPARE(report.babies.size(), m_history.devices.size());
        for (qsizetype i = 0; i < report.babies.size(); ++i) {
            const BabySummary &baby = report.babies.at(i);
            QCOMPARE(baby.mac_address, m_history.devices.at(i).mac_address); // the request's room order
            const std::string mac = baby.mac_address.toStdString();
            for (SQLite::Statement *q : {&alarms, &readings, &temps}) {
                // SQLite refuses new values for a statement that has been stepped and not reset,
                // and each of these was stepped for the previous baby.
                q->reset();
                q->bind(1, mac);
                q->bind(2, start);
                q->bind(3, end);
            }
            QMap<QString, int> by_category;
            int sum = 0;
            while (alarms.executeStep()) {
                by_category[QString::fromUtf8(alarms.getColumn(0).getText())] = alarms.getColumn(1).getInt();
                sum += alarms.getColumn(1).getInt();
            }
            for (const QString &category : shift_report::categories())
                QCOMPARE(baby.alarms_by_category.value(category), by_category.value(category));
            QCOMPARE(baby.alarm_total, sum);
            QVERIFY(readings.executeStep());
            QCOMPARE(baby.readings_received, readings.getColumn(0).getInt64());
            QCOMPARE(baby.readings_expected, expected_readings);
            QVERIFY(temps.executeStep());
            // MIN and MAX over no rows still return one row, holding NULL. A baby without
            // temperature readings must therefore have no minimum at all, rather than one of 0.
            QCOMPARE(baby.temp_min.has_value(), !temps.getColumn(0).isNull());
            if (baby.temp_min) {
                QCOMPARE(*baby.temp_min, temps.getColumn(0).getDouble());
                QCOMPARE(*baby.temp_max, temps.getColumn(1).getDouble());
            }
            actions.reset();
            actions.bind(1, start);
            actions.bind(2, end);
            actions.bind(3, mac);
            QVERIFY(actions.executeStep());
            QCOMPARE(baby.actions.size(), actions.getColumn(0).getInt());
        }
        // The devices with a hole show fewer readings than expected.
        if (start == HISTORY_START && end == HISTORY_END) {
            // The device at index 3 has a gap of 180 readings in the generated history, so 43200 -
            // 180 = 43020 are received, while the one at index 1 is complete. This holds for the
            // full window, hence the condition.
            QCOMPARE(report.babies.at(3).readings_received, expected_readings - 3 * 60);
            QCOMPARE(report.babies.at(1).readings_received, expected_readings);
        }

        // No time limit here, on purpose different from the other queries: an alarm still pending
        // is handed over whatever the window, so this number is the same for each row of the
        // table.
        SQLite::Statement todos(db, "SELECT COUNT(*) FROM alarm_history WHERE status = 'pending'");
        QVERIFY(todos.executeStep());
        QCOMPARE(report.open_todos.size(), todos.getColumn(0).getInt());
    }

    void live_state_is_reported()
    {
        const ShiftReport report = build_shift_report(request_for({HISTORY_START, HISTORY_END}));
        QVERIFY(report.ok);
        QVERIFY(report.alarm_blocked);
        QVERIFY(!report.sound_enabled);
        int offline = 0;
        int silenced = 0;
        for (const ReportDeviceInput &d : m_history.devices) {
            // The expected figures come from the generated devices themselves. A device can have
            // several silences, one per category, so silences are added up per entry and not per
            // device.
            offline += d.online ? 0 : 1;
            silenced += static_cast<int>(d.silenced_until.size());
        }
        QCOMPARE(report.offline.size(), offline);
        QCOMPARE(report.silences.size(), silenced);
        for (const ReportOffline &o : report.offline) // the history's last reading, not the ward's last message
            QCOMPARE(o.since, std::optional<double>(HISTORY_END - 1));
        // A silence that has ended is not running any more.
        ReportRequest later = request_for({HISTORY_START, HISTORY_END});
        // Just the build time moves, the range stays. 91 seconds later each silence in the
        // generated history has run out, which shows that silences are judged against generated_at
        // and not against the end of the range.
        later.generated_at = HISTORY_END + 91;
        QVERIFY(build_shift_report(later).silences.isEmpty());
    }

    // Covers the step before the report: live_report_request turns the hub's present state into a
    // request. Time comes from the fake clock, so pauses and blocks can run out without waiting.
    void live_state_comes_from_the_ward()
    {
        FakeClock clock(HISTORY_END);
        TempEnv env;
        Settings settings(env.config_dir());
        DeviceHub hub(settings, nullptr);
        DeviceData *first = hub.add_device(device_info(mac_of(1), "802"));
        DeviceData *second = hub.add_device(device_info(mac_of(2), "801"));
        QVERIFY(first && second);
        first->trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        hub.handle_alarm(mac_of(1), AlarmCategory::POSTURE, DeviceHub::AlarmChoice::CLOSED, QString());
        hub.set_alarm_block(15);
        const Json user{{"type", "branch"}, {"center_name", "悦心月子中心"}, {"branch_name", "滨江店"}};
        // The keys are passed with room 801 first although 802 was added to the hub first, and the
        // devices must come back in the order of the keys.
        const ReportRequest request = live_report_request(hub, {mac_of(2), mac_of(1), QStringLiteral("gone")}, user,
                                                          m_db);
        QCOMPARE(request.devices.size(), 2); // a key without a record is left out
        QCOMPARE(request.devices.at(0).room_number, QStringLiteral("801"));
        QCOMPARE(request.devices.at(1).mac_address, mac_of(1));
        QCOMPARE(request.devices.at(1).silenced_until.keys(), QStringList{QStringLiteral("posture")});
        // Closing the alarm pauses its sound for two minutes, and the request holds the moment the
        // pause ends, not its length: HISTORY_END + 120.
        QCOMPARE(request.devices.at(1).silenced_until.value(QStringLiteral("posture")), HISTORY_END + 120);
        QVERIFY(request.devices.at(0).silenced_until.isEmpty());
        QVERIFY(!request.devices.at(0).online);
        QVERIFY(request.alarm_blocked);
        QVERIFY(request.sound_enabled);
        QCOMPARE(request.branch_name, QStringLiteral("滨江店"));
        // Muting the sound for five minutes turns sound_enabled off, separately from the alarm
        // block, which was already on while the sound still counted as enabled above.
        hub.set_sound_mute(5);
        QVERIFY(!live_report_request(hub, {mac_of(1)}, user, m_db).sound_enabled);
        // Two minutes later the pause has ended and is not asked for any more.
        clock.advance(121);
        QVERIFY(live_report_request(hub, {mac_of(1)}, user, m_db).devices.at(0).silenced_until.isEmpty());
        // Past the block's end the report says so even before the ward's timer ran.
        clock.advance(15 * 60);
        QVERIFY(!live_report_request(hub, {mac_of(1)}, user, m_db).alarm_blocked);
    }

    // A short shift on a live ward: what the nurses did with its alarms
    // reaches the report and its files, a closed dialog as a paused sound.
    void ward_actions_reach_the_report()
    {
        // Three hours after the shared history ends, so nothing here depends on its times.
        const double start = HISTORY_END + 3 * 3600;
        FakeClock clock(start);
        TempEnv env;
        Settings settings(env.config_dir());
        const QString db = env.path(QStringLiteral("ward.db"));
        DataManager store(db);
        // The hub keeps working with the store through a pointer. Declared after it, the hub is
        // destroyed first.
        DeviceHub hub(settings, &store);
        const QString a = mac_of(1), b = mac_of(2);
        hub.add_device(device_info(a, "801"));
        hub.add_device(device_info(b, "802"));
        for (int i = 0; i < 3; ++i)
            hub.on_device_data_received(a, Json{{"temp", 38.6}});
        // The event id is read while the alarm is up, since it is the key by which the action, the
        // report entry and the CSV row are matched below.
        const QString fever = hub.record(a)->alarm_condition(AlarmType::HIGH_TEMP).event_id;
        hub.handle_alarm(a, AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::CLOSED, fever);
        hub.on_device_data_received(b, Json{{"temp", 36.6}, {"wave", 0.0}});
        // No new reading arrives from the second device after its wave value of 0.0. The alarm
        // comes from time passing, so the clock moves first and run_deadlines then acts on it.
        clock.advance(11);
        hub.run_deadlines();
        const QString pause = hub.record(b)->alarm_condition(AlarmType::BREATHING_WEAK).event_id;
        hub.handle_alarm(b, AlarmCategory::BREATHING_PAUSE, DeviceHub::AlarmChoice::TODO, pause);
        clock.advance(60);
        // The report reads the database by its path, not through the store. Writes still queued
        // would be absent from it, so they have to be on disk before the build.
        QVERIFY(store.flush_pending_writes());

        ReportRequest request = live_report_request(hub, {a, b}, Json{{"branch_name", "滨江店"}}, db);
        // Replaces the window of the live request with the test's own shift. The end is exclusive,
        // and the clock was moved on after the last action, so that action lies inside.
        request.range = {start - 60, clock.now()};
        request.generated_at = clock.now();
        const ShiftReport report = build_shift_report(request);
        QVERIFY2(report.ok, qPrintable(report.error));
        QCOMPARE(report.alarm_total, 2);
        QCOMPARE(report.ward_count(QStringLiteral("temperature"), QStringLiteral("ignored")), 1);
        QCOMPARE(report.ward_count(QStringLiteral("breathing_pause"), QStringLiteral("pending")), 1);
        QCOMPARE(report.open_todos.size(), 1);
        const BabySummary *first = report.baby(a);
        QVERIFY(first);
        QCOMPARE(first->actions.size(), 1);
        // Closing a dialog sets the alarm's status to ignored, as counted above, but the action
        // appears as paused, because what the nurse did was to stop the sound for a while.
        QCOMPARE(first->actions.first().action, QStringLiteral("paused"));
        QCOMPARE(first->actions.first().event_id, fever);
        QCOMPARE(report.baby(b)->actions.first().action, QStringLiteral("added_to_todo"));
        QCOMPARE(report.silences.size(), 2); // both sounds still paused at the end

        const QString events = env.path(QStringLiteral("events.csv"));
        const QString summary = env.path(QStringLiteral("summary.csv"));
        QString error;
        QVERIFY2(shift_report_document::write_csv_files(report, events, summary, &error), qPrintable(error));
        QFile file(events);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // Returns the first line holding the id, or an empty string if there is none, in which
        // case the contains checks that follow fail.
        const auto row_of = [&lines](const QString &id) {
            for (const QString &line : lines)
                if (line.contains(id))
                    return line;
            return QString();
        };
        QVERIFY2(row_of(fever).contains(shift_report::action_label(QStringLiteral("paused"))), qPrintable(row_of(fever)));
        QCOMPARE(shift_report::action_label(QStringLiteral("paused")), QStringLiteral("暂停声音"));
        QVERIFY(row_of(pause).contains(QStringLiteral("加入待办")));
        store.stop();
    }

    // An action another station took (its processing row names it) says so
    // in the report and its CSV; this station's own stay as they were.
    void another_station_is_named()
    {
        const double start = HISTORY_END + 3 * 3600;
        FakeClock clock(start);
        TempEnv env;
        Settings settings(env.config_dir());
        const QString db = env.path(QStringLiteral("ward.db"));
        DataManager store(db);
        DeviceHub hub(settings, &store);
        const QString a = mac_of(1);
        hub.add_device(device_info(a, "801"));
        for (int i = 0; i < 3; ++i)
            hub.on_device_data_received(a, Json{{"temp", 38.6}});
        const QString fever = hub.record(a)->alarm_condition(AlarmType::HIGH_TEMP).event_id;
        // The second argument names the station that took the action. add_todo below is called
        // without one, so one event carries both an action from elsewhere and one of this
        // station's own.
        store.ignore_event(fever, QStringLiteral("二号房"));
        clock.advance(30);
        store.add_todo(fever);
        // The thirty seconds between the actions give them a definite order, and these thirty put
        // the second one before the exclusive end of the window.
        clock.advance(30);
        QVERIFY(store.flush_pending_writes());

        ReportRequest request = live_report_request(hub, {a}, Json{{"branch_name", "滨江店"}}, db);
        request.range = {start - 60, clock.now()};
        request.generated_at = clock.now();
        const ShiftReport report = build_shift_report(request);
        QVERIFY2(report.ok, qPrintable(report.error));
        const BabySummary *baby = report.baby(a);
        QVERIFY(baby);
        QCOMPARE(baby->actions.size(), 2);
        // The other station's name follows the usual label in brackets. For this station's own
        // action the label must stand alone, with no suffix.
        const QString elsewhere = shift_report::action_label(QStringLiteral("ignored")) + QStringLiteral("（由 二号房 处理）");
        QCOMPARE(action_text_of(baby->actions.at(0)), elsewhere);
        QCOMPARE(action_text_of(baby->actions.at(1)), shift_report::action_label(QStringLiteral("added_to_todo")));

        const QString events = env.path(QStringLiteral("events.csv"));
        const QString summary = env.path(QStringLiteral("summary.csv"));
        QString error;
        QVERIFY2(shift_report_document::write_csv_files(report, events, summary, &error), qPrintable(error));
        QFile file(events);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(file.readAll()).contains(elsewhere));
        store.stop();
    }

    void offline_since_falls_back_to_the_last_reading()
    {
        ReportRequest request = request_for({HISTORY_START, HISTORY_END});
        request.devices = {request.devices.at(4)};
        // With last_seen unset the report has to look in the database. Readings come once a
        // second, so the last one is at HISTORY_END - 1.
        request.devices[0].last_seen.reset(); // not heard since the dashboard started
        const ShiftReport report = build_shift_report(request);
        QCOMPARE(report.offline.size(), 1);
        QCOMPARE(report.offline.at(0).since, std::optional<double>(HISTORY_END - 1));
    }

    // A wave value up to 0.1 counts as no breath. The pause runs from the first low value to the
    // next breath, plus 4: lows at 1, 2 and 3 with a breath at 4 give 3 + 4 = 7. Without a closing
    // breath it runs to the last low value, so the same lows give 2 + 4 = 6, however long the
    // window goes on.
    void longest_pause_data()
    {
        QTest::addColumn<QList<double>>("times");
        QTest::addColumn<QList<double>>("waves");
        QTest::addColumn<double>("pause"); // -1: none; as the alarm counts it, 4 + elapsed
        QTest::newRow("no low value") << QList<double>{0, 1, 2} << QList<double>{0.5, 0.6, 0.4} << -1.0;
        QTest::newRow("ends when a breath comes")
            << QList<double>{0, 1, 2, 3, 4} << QList<double>{0.5, 0.1, 0.05, 0.0, 0.5} << 7.0;
        QTest::newRow("the longer of two") << QList<double>{0, 1, 2, 3, 4, 5, 6, 7}
                                           << QList<double>{0.05, 0.5, 0.05, 0.05, 0.05, 0.5, 0.08, 0.5} << 7.0;
        QTest::newRow("still paused at the window's end")
            << QList<double>{0, 1, 2, 3} << QList<double>{0.5, 0.02, 0.02, 0.02} << 6.0;
        // The lows at 0, 1 and 2 give 2 + 4 = 6. The low at 60 starts a new pause, ended at 61,
        // which gives 5. Joined across the gap they would make a pause of over a minute that
        // nobody measured.
        QTest::newRow("not across a hole in the data")
            << QList<double>{0, 1, 2, 60, 61} << QList<double>{0.05, 0.05, 0.05, 0.05, 0.5} << 6.0;
        QTest::newRow("0.11 is a breath") << QList<double>{0, 1, 2} << QList<double>{0.1, 0.11, 0.1} << 5.0;
    }

    void longest_pause()
    {
        QFETCH(QList<double>, times);
        QFETCH(QList<double>, waves);
        QFETCH(double, pause);
        TempEnv env;
        const QString path = env.path(QStringLiteral("pause.db"));
        // Asks the generator for the tables and one device but no readings or events, so the rows
        // inserted below are the sole data the pause is worked out from.
        ReportHistoryShape shape;
        shape.devices = 1;
        shape.readings = false;
        shape.events_per_device = 0;
        shape.hours = 0;
        shape.start = HISTORY_START;
        const ReportHistory history = generate_report_history(path, shape);
        {
            // The inner block closes this connection before the report opens the database.
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value)"
                                         " VALUES (?, ?, 'wave', ?)");
            for (qsizetype i = 0; i < times.size(); ++i) {
                insert.reset();
                insert.bind(1, history.devices.at(0).mac_address.toStdString());
                insert.bind(2, HISTORY_START + times.at(i));
                insert.bind(3, waves.at(i));
                insert.exec();
            }
        }
        ReportRequest request;
        request.db_path = path;
        request.range = {HISTORY_START, HISTORY_START + 3600};
        request.devices = history.devices;
        request.generated_at = HISTORY_START + 3600;
        const ShiftReport report = build_shift_report(request);
        QVERIFY(report.ok);
        const std::optional<double> got = report.babies.at(0).longest_pause_seconds;
        // No pause is an empty optional, mapped to -1 to match the table.
        QCOMPARE(got.value_or(-1.0), pause);
    }

    void missing_database_is_an_error_not_a_crash()
    {
        ReportRequest request = request_for({HISTORY_START, HISTORY_END});
        // The directory is absent as well as the database.
        request.db_path = m_env->path(QStringLiteral("none/missing.db"));
        const ShiftReport report = build_shift_report(request);
        QVERIFY(!report.ok);
        QVERIFY(!report.error.isEmpty());
        QVERIFY(!QFile::exists(request.db_path)); // read-only: nothing is created
    }

    // start() returns at once and the build goes on in the background. The finished signal arrives
    // through the event loop, which wait() runs, and by then is_running must already be false.
    void builder_reports_on_the_gui_thread()
    {
        ShiftReportBuilder builder;
        QSignalSpy finished(&builder, &ShiftReportBuilder::finished);
        QSignalSpy progress(&builder, &ShiftReportBuilder::progress);
        builder.start(request_for({HISTORY_START, HISTORY_START + 3600}));
        QVERIFY(builder.is_running());
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        const auto report = finished.at(0).at(0).value<ShiftReport>();
        QVERIFY(report.ok);
        QVERIFY(!progress.isEmpty());
        // Progress counts devices, so its last value is their number.
        QCOMPARE(progress.last().at(0).toInt(), 54);
        QVERIFY(!builder.is_running());
    }

    void a_new_build_replaces_the_running_one()
    {
        ShiftReportBuilder builder;
        QSignalSpy finished(&builder, &ShiftReportBuilder::finished);
        builder.start(request_for({HISTORY_START, HISTORY_END}));
        builder.start(request_for({HISTORY_START, HISTORY_START + 3600}));
        // The first build's thread has ended before the second starts, so a
        // stale result would have been delivered ahead of this one.
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        // The two requests differ in the end of their range, which tells whose result arrived.
        // HISTORY_END here would mean the replaced build was delivered.
        QCOMPARE(finished.at(0).at(0).value<ShiftReport>().range.end, HISTORY_START + 3600);
    }

    // A field with a comma, a quote or a line break is put in quotes, and quotes inside it are
    // doubled. Other fields, the empty one included, are written as they are.
    void csv_fields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain") << QStringLiteral("宝宝1号") << QStringLiteral("宝宝1号");
        QTest::newRow("comma") << QStringLiteral("a,b") << QStringLiteral("\"a,b\"");
        QTest::newRow("quote") << QStringLiteral("say \"hi\"") << QStringLiteral("\"say \"\"hi\"\"\"");
        QTest::newRow("line break") << QStringLiteral("a\nb") << QStringLiteral("\"a\nb\"");
        QTest::newRow("empty") << QString() << QString();
    }

    void csv_fields()
    {
        QFETCH(QString, field);
        QFETCH(QString, written);
        QCOMPARE(CsvWriter::escape_field(field), written);
    }

    // Reads both CSV files back with Python's csv module rather than with this program's own code,
    // so an error in quoting or column order cannot cancel itself out. Skipped where python3 is
    // missing.
    void csv_files_parse_with_the_same_counts()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed: the CSV files cannot be read back");
        const ShiftReport report = build_shift_report(request_for({HISTORY_START, HISTORY_END}));
        QVERIFY(report.ok);
        const QString events = m_env->path(QStringLiteral("事件.csv"));
        const QString summary = m_env->path(QStringLiteral("汇总.csv"));
        QString error;
        QVERIFY2(shift_report_document::write_csv_files(report, events, summary, &error), qPrintable(error));
        QFile raw(events);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding. The
        // script reads with utf-8-sig to drop it; otherwise it would become part of the first
        // column's name.
        QCOMPARE(raw.read(3), QByteArray("\xEF\xBB\xBF"));

        const QString script = QStringLiteral(
            "import csv, json, sys, collections\n"
            "ev = list(csv.DictReader(open(sys.argv[1], encoding='utf-8-sig', newline='')))\n"
            "sm = list(csv.DictReader(open(sys.argv[2], encoding='utf-8-sig', newline='')))\n"
            "print(json.dumps({'events': len(ev),\n"
            "  'status': collections.Counter(r['状态'] for r in ev),\n"
            "  'logged': sum(1 for r in ev if r['处理记录']),\n"
            "  'babies': len(sm), 'first_baby': sm[0]['宝宝'],\n"
            "  'alarms': sum(int(r['报警合计']) for r in sm),\n"
            "  'readings': sum(int(r['收到读数']) for r in sm)}, ensure_ascii=False))\n");
        int code = -1;
        const QString out = run(python, {QStringLiteral("-c"), script, events, summary}, &code);
        QCOMPARE(code, 0);
        const QJsonObject parsed = QJsonDocument::fromJson(out.toUtf8()).object();
        QCOMPARE(parsed.value(QStringLiteral("events")).toInt(), report.alarm_total);
        QCOMPARE(parsed.value(QStringLiteral("alarms")).toInt(), report.alarm_total);
        QCOMPARE(parsed.value(QStringLiteral("babies")).toInt(), 54);
        QCOMPARE(parsed.value(QStringLiteral("first_baby")).toString(), QStringLiteral("宝宝1号"));
        const QJsonObject status = parsed.value(QStringLiteral("status")).toObject();
        int logged = 0;
        qint64 readings = 0;
        for (const QString &s : shift_report::STATUSES) {
            int n = 0;
            for (const QString &category : shift_report::categories())
                n += report.ward_count(category, s);
            // A status with no events is absent from the script's counter, and a missing JSON
            // value reads as 0, equal to the sum over the categories.
            QCOMPARE(status.value(shift_report::status_label(s)).toInt(), n);
        }
        for (const ReportEvent &e : report.events)
            logged += e.log.isEmpty() ? 0 : 1;
        for (const BabySummary &b : report.babies)
            readings += b.readings_received;
        QCOMPARE(parsed.value(QStringLiteral("logged")).toInt(), logged);
        // JSON numbers are held as doubles, which are exact for whole numbers of this size: at
        // most 54 * 43200 = 2332800 readings.
        QCOMPARE(static_cast<qint64>(parsed.value(QStringLiteral("readings")).toDouble()), readings);
    }

    void pdf_holds_names_and_counts_on_every_page()
    {
        const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
        if (pdftotext.isEmpty())
            QSKIP("pdftotext (poppler-utils) is not installed: the PDF cannot be read back");
        const ShiftReport report = build_shift_report(request_for({HISTORY_START, HISTORY_END}));
        QVERIFY(report.ok);
        const QString pdf = m_env->path(QStringLiteral("report.pdf"));
        // Later than generated_at by 125 seconds, so even a time shown to the minute differs. The
        // check on each page then proves that the printing time is shown and not the time of the
        // build.
        const double printed_at = HISTORY_END + 125;
        QString error;
        QVERIFY2(shift_report_document::write_pdf(report, pdf, printed_at, &error), qPrintable(error));
        int code = -1;
        // The CJK font shares some glyphs with the Kangxi radicals, which the
        // extracted text then names; compatibility folding maps them back.
        const QString text = run(pdftotext, {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf, QStringLiteral("-")},
                                 &code)
                                 .normalized(QString::NormalizationForm_KC);
        QCOMPARE(code, 0);
        QVERIFY2(text.contains(QStringLiteral("报警总数: %1").arg(report.alarm_total)), qPrintable(text.left(600)));
        QVERIFY(text.contains(QStringLiteral("宝宝1号")));
        QVERIFY(text.contains(QStringLiteral("宝宝54号")));
        QVERIFY(text.contains(QStringLiteral("警报已屏蔽")));
        // Every page carries the names, the window and the printing time.
        const QStringList pages = text.split(QLatin1Char('\f'), Qt::SkipEmptyParts);
        // Without a second page the loop below would say nothing about what is repeated from page
        // to page. pdftotext puts a form feed after each page, which is what the text was split
        // on.
        QVERIFY(pages.size() > 1);
        const QString printed = QStringLiteral("打印时间: ") + shift_report_document::format_time(printed_at);
        for (const QString &page : pages) {
            if (page.trimmed().isEmpty())
                continue;
            QVERIFY2(page.contains(QStringLiteral("悦心月子中心 滨江店 交班报告")), qPrintable(page.left(300)));
            QVERIFY(page.contains(shift_report_document::format_range(report.range)));
            QVERIFY(page.contains(printed));
        }
    }
};

// Supplies main() with the application object, whose event loop the builder tests need. The moc
// output is included below because the Q_OBJECT class is defined in this source and not in a
// header.
QTEST_MAIN(TestShiftReport)
#include "tst_shift_report.moc"

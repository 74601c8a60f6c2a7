// The detail window's day export: the button on the charts tab, the folder
// chosen in a dialog over the window, the two CSV files read back by
// Python's csv module against independent counts over the same local day
// (midnight edges and a day of 23 hours included), and the nurse told where
// the files went or why they could not be written.
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/device_day_export.h"
#include "models/device_data.h"
#include "support/fake_clock.h"
#include "support/report_history.h"
#include "support/temp_env.h"
#include "support/temp_home.h"
#include "ui/detail/detail_charts_tab.h"
#include "ui/detail/device_detail_dialog.h"
#include "ui/theme/theme_manager.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimeZone>
#include <QTimer>
#include <QtTest>

#include <ctime>
#include <memory>

namespace {

// Days are cut in this zone explicitly, and initTestCase puts the process into the same zone
// through TZ, so the window's local day and the counted day are the same interval.
const QTimeZone BERLIN("Europe/Berlin");

// A wall-clock time in Berlin as seconds since the epoch, the unit of the timestamp columns.
// Without a time it gives the midnight that opens the day, so berlin(day) and
// berlin(day.addDays(1)) bound a day of any length.
double berlin(const QDate &day, int hh = 0, int mm = 0)
{
    return static_cast<double>(QDateTime(day, QTime(hh, mm), BERLIN).toMSecsSinceEpoch()) / 1000.0;
}

// 18:00 on the day before the spring clock change to 10:00 two days later:
// one whole day of 23 hours between two partial ones.
const QDate DAY_BEFORE(2026, 3, 28);
// The clocks jump from 02:00 to 03:00 on this Sunday, so midnight to midnight is 82800 seconds.
const QDate CHANGE_DAY(2026, 3, 29);
// Also the test's "today": the fake clock stands at noon of this day, which puts the other two
// within two steps back.
const QDate DAY_AFTER(2026, 3, 30);

// Room and name with characters no file name may hold.
const QString ROOM = QStringLiteral("8/01");
// The colon, both quotes and the question mark each turn into an underscore in a file name, which
// gives 小满__一号__.
const QString BABY = QStringLiteral("小满:\"一号\"?");

// Counts rows over a read-only connection of its own, so the expected numbers do not pass through
// the code under test. The SQL must have three placeholders, in the order MAC, start, end.
qint64 sql_count(const QString &db_path, const char *sql, const QString &mac, double start, double end)
{
    SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    query.bind(1, mac.toStdString());
    query.bind(2, start);
    query.bind(3, end);
    // COUNT(*) without grouping yields one row even when nothing matches, so the step needs no
    // check and an empty range reads as 0.
    query.executeStep();
    return query.getColumn(0).getInt64();
}

} // namespace

// One database, store and window serve all the tests. The charts tab stays on whatever day the
// last test left it, so a test that depends on the day calls show_day first.
class TestDeviceDayExport : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order: the window goes before the theme manager, record,
    // client and store it was given, and this environment, which holds the database path, goes
    // last.
    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<FakeClock> m_clock;
    QString m_db;
    QString m_mac;
    std::unique_ptr<DataManager> m_store;
    std::unique_ptr<APIClient> m_api;
    std::unique_ptr<DeviceData> m_record;
    ThemeManager m_themes;
    std::unique_ptr<DeviceDetailDialog> m_dialog;

    DetailChartsTab *tab() const { return m_dialog->charts_tab(); }

    // Steps the charts tab back to the day, as the nurse would.
    bool show_day(const QDate &day)
    {
        // The bound ends the loop when the tab refuses a step, as it does at either end of its
        // range; the date is then still wrong and the function returns false.
        for (int step = 0; step < 7 && tab()->current_date() != day; ++step) {
            if (tab()->current_date() > day)
                tab()->on_prev_date_clicked();
            else
                tab()->on_next_date_clicked();
        }
        // The date changes at once but the readings arrive later, so the day counts as shown only
        // when loading has ended too.
        return tab()->current_date() == day
               && QTest::qWaitFor([this] { return !tab()->is_loading(); }, 10000);
    }

    // Closes the outcome box and returns its text and whether it warned.
    static std::pair<QString, bool> take_box(QWidget *window)
    {
        // The condition assigns as well as tests: the wait ends as soon as the box exists, and box
        // then points to it. The wait's own result is dropped because the pointer tells the same.
        QMessageBox *box = nullptr;
        (void)QTest::qWaitFor([&] { return (box = window->findChild<QMessageBox *>(QStringLiteral("export_result_box"))); },
                        5000);
        // No box gives an empty text and false, so the callers' checks on the text are what fails.
        if (!box)
            return {};
        // Copied out before the box is deleted.
        const std::pair<QString, bool> seen{box->text(), box->icon() == QMessageBox::Warning};
        box->close();
        // Deleted at once, so that the next search by object name cannot find this old box again.
        delete box;
        return seen;
    }

private slots:
    void initTestCase()
    {
        // Set before any local time is worked out; tzset makes the C library read the variable
        // again.
        qputenv("TZ", "Europe/Berlin");
        tzset();
        // Without time zone data on the machine every time from berlin() would be meaningless, so
        // stop here.
        QVERIFY(BERLIN.isValid());
        m_env = std::make_unique<TempEnv>();
        m_db = m_env->path(QStringLiteral("dashboard.db"));
        ReportHistoryShape shape;
        // The second device gives the MAC filter something to leave out.
        shape.devices = 2;
        shape.start = berlin(DAY_BEFORE, 18);
        shape.hours = 40; // 18:00 + 40 h of real time = 11:00 after the change
        shape.reading_step = 5; // whole multiples of 5 s from 18:00: both midnights hold readings
        const ReportHistory history = generate_report_history(m_db, shape);
        m_mac = history.devices.first().mac_address;
        {
            // A reading a millisecond before midnight belongs to the day before it.
            SQLite::Database db(m_db.toStdString(), SQLite::OPEN_READWRITE);
            // The enclosing block closes this writing connection before DataManager opens the same
            // file.
            SQLite::Statement insert(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value)"
                                         " VALUES (?, ?, 'temp', 36.6)");
            // These rows test the open end of the interval: the first counts for 28 March and the
            // second for 29 March, each a millisecond short of the next day.
            for (const double t : {berlin(CHANGE_DAY) - 0.001, berlin(DAY_AFTER) - 0.001}) {
                insert.bind(1, m_mac.toStdString());
                insert.bind(2, t);
                insert.exec();
                // A statement that has run must be reset before new values can be bound to it.
                insert.reset();
            }
        }
        // Created before the store and the window, so that both start on the faked day.
        m_clock = std::make_unique<FakeClock>(berlin(DAY_AFTER, 12));
        // Seven days of retention keep all three days of the history within reach.
        m_store = std::make_unique<DataManager>(m_db, 7);
        m_api = std::make_unique<APIClient>(QStringLiteral("http://127.0.0.1:9"), 1);
        m_record = std::make_unique<DeviceData>(
            m_mac, Json{{"id", 3}, {"baby_name", BABY.toStdString()}, {"room_number", ROOM.toStdString()}});
        // The window is shown for the whole run, because the button's visibility is tested and the
        // outcome box opens over it.
        m_dialog = std::make_unique<DeviceDetailDialog>(*m_record, *m_api, *m_store, nullptr, &m_themes);
        m_dialog->show();
        QVERIFY(QTest::qWaitFor([this] { return !m_dialog->is_busy(); }, 10000));
    }

    void cleanupTestCase()
    {
        // The window was given the store by reference, so it goes before the store stops.
        m_dialog.reset();
        m_store->stop();
    }

    void file_names_hold_no_forbidden_characters_data()
    {
        QTest::addColumn<QString>("room");
        QTest::addColumn<QString>("baby");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "8101" << "小满" << "8101_小满_2026-03-29_readings.csv";
        QTest::newRow("separators") << "8/01" << "a\\b" << "8_01_a_b_2026-03-29_readings.csv";
        // Eight underscores in a row: one joins room and name, six replace the six reserved
        // characters, one joins name and date.
        QTest::newRow("reserved") << "1:2" << "*?\"<>|" << "1_2________2026-03-29_readings.csv";
        QTest::newRow("control") << "8\t1" << "x\ny" << "8_1_x_y_2026-03-29_readings.csv";
        // A room of dots or a name of blanks leaves nothing usable, so the placeholder for "not
        // set" stands in for it.
        QTest::newRow("dots only") << ".." << "  " << "未设置_未设置_2026-03-29_readings.csv";
    }

    void file_names_hold_no_forbidden_characters()
    {
        QFETCH(QString, room);
        QFETCH(QString, baby);
        QFETCH(QString, expected);
        QCOMPARE(device_day_export::file_name(room, baby, CHANGE_DAY, QStringLiteral("readings")), expected);
    }

    void button_asks_for_a_folder_over_the_window()
    {
        auto *button = tab()->findChild<QPushButton *>(QStringLiteral("export_btn"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("导出"));
        QVERIFY(button->isVisible());
        QWidget *parent_seen = nullptr;
        bool dialog_seen = false;
        // Queued before the click, because click() does not return until the chooser is answered.
        // The captured locals are still alive then, since this function is waiting inside the
        // click.
        QTimer::singleShot(0, this, [&] {
            (void)QTest::qWaitFor([&] { return m_dialog->findChild<QFileDialog *>() != nullptr; }, 5000);
            if (auto *chooser = m_dialog->findChild<QFileDialog *>()) {
                dialog_seen = true;
                // findChild searches all levels, so the direct parent is recorded to show that the
                // chooser belongs to the window itself.
                parent_seen = chooser->parentWidget();
                chooser->reject();
            }
        });
        button->click();
        QVERIFY(dialog_seen);
        QCOMPARE(parent_seen, static_cast<QWidget *>(m_dialog.get()));
        QVERIFY(!tab()->is_exporting()); // cancelled: nothing written
    }

    void folder_dialog_opens_on_a_folder_that_exists_data()
    {
        QTest::addColumn<bool>("documents"); // whether $HOME/Documents is there
        QTest::newRow("documents there") << true;
        QTest::newRow("no documents folder") << false;
    }

    // Preset to a missing folder, the dialog said "目录未找到" first.
    void folder_dialog_opens_on_a_folder_that_exists()
    {
        QFETCH(bool, documents);
        // Each row has its own home, so a Documents folder made for one cannot help the other.
        const QString home = m_env->path(documents ? QStringLiteral("home_with") : QStringLiteral("home_without"));
        TempHome moved(home);
        if (documents)
            QVERIFY(QDir().mkpath(home + QStringLiteral("/Documents")));
        QString opened;
        // Answers the chooser from inside click(), and notes its folder before rejecting it.
        QTimer::singleShot(0, this, [&] {
            (void)QTest::qWaitFor([&] { return m_dialog->findChild<QFileDialog *>() != nullptr; }, 5000);
            if (auto *chooser = m_dialog->findChild<QFileDialog *>()) {
                opened = chooser->directory().absolutePath();
                chooser->reject();
            }
        });
        tab()->findChild<QPushButton *>(QStringLiteral("export_btn"))->click();
        // With no Documents folder the chooser falls back to the home folder itself.
        QCOMPARE(opened, documents ? home + QStringLiteral("/Documents") : home);
        QVERIFY(QDir(opened).exists());
        QVERIFY(!tab()->is_exporting());
    }

    void files_parse_with_the_counts_of_the_day_data()
    {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<double>("hours");
        QTest::newRow("evening before the change") << DAY_BEFORE << 24.0;
        QTest::newRow("day of 23 hours") << CHANGE_DAY << 23.0;
        QTest::newRow("morning after") << DAY_AFTER << 24.0;
    }

    void files_parse_with_the_counts_of_the_day()
    {
        QFETCH(QDate, day);
        QFETCH(double, hours);
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        // Reading the files back needs a parser other than the program's own, so the test is
        // skipped without one.
        if (python.isEmpty())
            QSKIP("python3 is not installed: the CSV files cannot be read back");
        const double start = berlin(day);
        const double end = berlin(day.addDays(1));
        // Checks the test's own bounds first: 23 hours must come out as 82800 seconds.
        QCOMPARE(end - start, hours * 3600.0);
        const qint64 readings = sql_count(m_db,
                                          "SELECT COUNT(*) FROM device_data WHERE mac_address = ?"
                                          " AND timestamp >= ? AND timestamp < ?",
                                          m_mac, start, end);
        const qint64 events = sql_count(m_db,
                                        "SELECT COUNT(*) FROM alarm_history WHERE mac_address = ?"
                                        " AND timestamp >= ? AND timestamp < ?",
                                        m_mac, start, end);
        // Actions are counted by the day of their event, not by their own time, since the events
        // file lists them in the event's row.
        const qint64 actions = sql_count(m_db,
                                         "SELECT COUNT(*) FROM alarm_process_log AS l JOIN alarm_history AS h"
                                         " ON l.event_id = h.event_id WHERE h.mac_address = ?"
                                         " AND h.timestamp >= ? AND h.timestamp < ?",
                                         m_mac, start, end);
        // With a count of zero the comparisons below would pass on empty files.
        QVERIFY(readings > 0);
        QVERIFY(events > 0);
        QVERIFY(actions > 0);

        QVERIFY(show_day(day));
        // A folder for each day, so the listing below sees only this export's files.
        const QString folder = m_env->path(QStringLiteral("export_") + day.toString(Qt::ISODate));
        QVERIFY(QDir().mkpath(folder));
        // Set up before the export starts, so the signal cannot be missed.
        QSignalSpy done(tab(), &DetailChartsTab::export_finished);
        QVERIFY(tab()->export_day_to(folder));
        QVERIFY(tab()->is_exporting()); // the GUI thread is back before the files are written
        QVERIFY(!tab()->export_day_to(folder)); // one at a time
        QVERIFY(done.wait(30000));
        QVERIFY2(done.first().at(0).toBool(), qPrintable(done.first().at(1).toString()));
        const auto [text, warned] = take_box(m_dialog.get());
        QVERIFY(!warned);

        const QDir dir(folder);
        // 8/01 becomes 8_01. The three underscores before the date are the closing quote, the
        // question mark and the joining one.
        const QString stem = QStringLiteral("8_01_小满__一号___%1_").arg(day.toString(QStringLiteral("yyyy-MM-dd")));
        const QString readings_path = dir.filePath(stem + QStringLiteral("readings.csv"));
        const QString events_path = dir.filePath(stem + QStringLiteral("events.csv"));
        // entryList sorts by name, so events come before readings. Equality also rules out
        // leftover files.
        QCOMPARE(dir.entryList(QDir::Files), QStringList({stem + QStringLiteral("events.csv"),
                                                          stem + QStringLiteral("readings.csv")}));
        QVERIFY2(text.contains(QDir::toNativeSeparators(readings_path)), qPrintable(text));
        QVERIFY2(text.contains(QDir::toNativeSeparators(events_path)), qPrintable(text));
        for (const QString &path : {readings_path, events_path}) {
            QFile raw(path);
            QVERIFY(raw.open(QIODevice::ReadOnly));
            // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of
            // the Chinese headings.
            QCOMPARE(raw.read(3), QByteArray("\xEF\xBB\xBF"));
        }

        // utf-8-sig strips the mark, which would otherwise stick to the first heading. Empty
        // pieces are dropped after the split, so an event without actions counts as 0 and not 1.
        const QString script = QStringLiteral(
            "import csv, json, sys\n"
            "rd = list(csv.DictReader(open(sys.argv[1], encoding='utf-8-sig', newline='')))\n"
            "ev = list(csv.DictReader(open(sys.argv[2], encoding='utf-8-sig', newline='')))\n"
            "ts = [float(r['时间戳']) for r in rd]\n"
            "print(json.dumps({'readings': len(rd), 'events': len(ev),\n"
            "  'first': min(ts), 'last': max(ts),\n"
            "  'actions': sum(int(r['处理次数']) for r in ev),\n"
            "  'listed': sum(len([a for a in r['处理记录'].split('; ') if a]) for r in ev),\n"
            "  'types': sorted(set(r['类型'] for r in rd))}))\n");
        QProcess process;
        process.start(python, {QStringLiteral("-c"), script, readings_path, events_path});
        QVERIFY(process.waitForFinished(60000));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        const QJsonObject seen = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
        QCOMPARE(seen.value(QStringLiteral("readings")).toInteger(), readings);
        QCOMPARE(seen.value(QStringLiteral("events")).toInteger(), events);
        QCOMPARE(seen.value(QStringLiteral("actions")).toInteger(), actions);
        // The number column and the listed actions must both agree with the database.
        QCOMPARE(seen.value(QStringLiteral("listed")).toInteger(), actions);
        QVERIFY(seen.value(QStringLiteral("first")).toDouble() >= start);
        // This needs the milliseconds in the file: the reading 0.001 s before midnight, rounded
        // up, would equal end.
        QVERIFY(seen.value(QStringLiteral("last")).toDouble() < end);
        QCOMPARE(seen.value(QStringLiteral("types")).toVariant().toStringList(),
                 QStringList({QStringLiteral("rr"), QStringLiteral("sleep"), QStringLiteral("temp"),
                              QStringLiteral("wave")}));
    }

    void nurse_is_told_why_nothing_was_written_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("in_the_way"); // made first: "file" at target, or a folder named like a CSV file
        QTest::newRow("folder gone") << QStringLiteral("gone/deeper") << QString();
        QTest::newRow("a file, not a folder") << QStringLiteral("plain_file") << QStringLiteral("file");
        // The readings file can be written here but the events file cannot, as a folder has its
        // name. The name carries 30 March, so the test must export DAY_AFTER.
        QTest::newRow("a folder named like the events file")
            << QStringLiteral("blocked") << QStringLiteral("8_01_小满__一号___2026-03-30_events.csv");
    }

    void nurse_is_told_why_nothing_was_written()
    {
        QFETCH(QString, target);
        QFETCH(QString, in_the_way);
        QVERIFY(show_day(DAY_AFTER));
        const QString path = m_env->path(target);
        if (in_the_way == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (!in_the_way.isEmpty()) {
            QVERIFY(QDir().mkpath(QDir(path).filePath(in_the_way)));
        }
        QSignalSpy done(tab(), &DetailChartsTab::export_finished);
        // The export is accepted even for a bad folder; the failure arrives with the signal.
        QVERIFY(tab()->export_day_to(path));
        QVERIFY(done.wait(30000));
        QVERIFY(!done.first().at(0).toBool());
        const auto [text, warned] = take_box(m_dialog.get());
        QVERIFY(warned);
        QVERIFY2(text.startsWith(QStringLiteral("无法写入CSV文件: ")), qPrintable(text));
        // A reason has to follow the fixed prefix.
        QVERIFY2(text.size() > QStringLiteral("无法写入CSV文件: ").size(), qPrintable(text));
        // No half export: the readings file goes when the events file cannot be written.
        if (QFileInfo(path).isDir())
            QVERIFY(QDir(path).entryList({QStringLiteral("*readings.csv")}, QDir::Files).isEmpty());
        auto *button = tab()->findChild<QPushButton *>(QStringLiteral("export_btn"));
        QVERIFY(button->isEnabled()); // another try is possible
    }
};

// Supplies a main() with the QApplication that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestDeviceDayExport)
#include "tst_device_day_export.moc"

/*
 * Exercises the report feature from its entry points to its exports, finding widgets by object
 * name and clicking or setting them as a user would. The header button and the to-do dialog are
 * checked alone, then the main window is checked for opening a single report window. The tests
 * that build the report window directly give it a callback returning a ReportRequest, wait for
 * report_ready, and only then compare widgets with report(). The tests share no state beyond the
 * constants, so they can run in any order.
 */
#include "core/settings.h"
#include "core/shift_report.h"
#include "support/fake_clock.h"
#include "support/report_history.h"
#include "support/temp_env.h"
#include "ui/dialogs/todo_dialog.h"
#include "support/device_records.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "core/data_manager.h"
#include "ui/report/shift_report_window.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTableView>
#include <QTextBrowser>

namespace {

const double START = 1774724400.0; // a whole hour
// Also the length of the window's default range, which a test below compares with HOURS * 3600 =
// 43200 seconds, so changing this alone breaks that test.
const double HOURS = 12;

} // namespace

class TestShiftReportWindow : public QObject
{
    Q_OBJECT

private slots:
    void header_has_the_report_button_in_both_themes_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << QStringLiteral("light");
        QTest::newRow("dark") << QStringLiteral("dark");
    }

    void header_has_the_report_button_in_both_themes()
    {
        QFETCH(QString, theme);
        TempEnv env;
        Settings settings(env.config_dir());
        // Set before the bar is constructed, so the test covers the icon chosen at construction,
        // not a later theme switch.
        settings.set("theme", jsonutil::ss(theme));
        HeaderBar bar(settings);
        auto *button = bar.findChild<QPushButton *>(QStringLiteral("report_btn"));
        QVERIFY(button);
        QCOMPARE(button->toolTip(), QStringLiteral("交班报告"));
        QCOMPARE(button->size(), QSize(40, 40));
        const QString icon = button->property("icon_path").toString();
        // For the dark theme the path has to end in "dark/report.svg".
        QVERIFY2(icon.endsWith(theme + QStringLiteral("/report.svg")), qPrintable(icon));
        QVERIFY(QFile::exists(icon));
        // An existing file may still fail to render, so the icon is also loaded with a colour and
        // must give a non-null result.
        QVERIFY(!HeaderBar::_load_svg_with_color(icon, QStringLiteral("#10C8BF")).isNull());
        QSignalSpy clicked(&bar, &HeaderBar::report_clicked);
        button->click();
        QCOMPARE(clicked.size(), 1);
    }

    void todo_dialog_asks_for_the_report_and_closes()
    {
        TodoDialog dialog(QStringLiteral("801"), QStringLiteral("小明"), Json::array(), {});
        // Shown first because a dialog that was never shown is also not visible, and the last
        // check would then prove nothing.
        dialog.show();
        QSignalSpy requested(&dialog, &TodoDialog::report_requested);
        auto *button = dialog.findChild<QPushButton *>(QStringLiteral("report_button"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("交班报告"));
        // click() runs directly connected slots before it returns, so the signal and the closing
        // are checked with no wait.
        button->click();
        QCOMPARE(requested.size(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }

    void header_button_opens_one_report_in_room_order()
    {
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("theme", "light");
        settings.set("device_detail_password_show_tip", false); // its first-start box is modal
        MainWindow main(settings);
        QVERIFY(main.data_manager());
        // Added as 803, 801, 802, so neither the order of adding nor that of the mac_of() numbers
        // matches the expected room order.
        main.add_device_to_ui(device_info(mac_of(1), "803"));
        main.add_device_to_ui(device_info(mac_of(2), "801"));
        main.add_device_to_ui(device_info(mac_of(3), "802"));
        auto *button = main.header_bar()->findChild<QPushButton *>(QStringLiteral("report_btn"));
        button->click();
        auto *window = main.findChild<ShiftReportWindow *>();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->parentWidget(), &main); // a kiosk has no window manager to find it
        QSignalSpy ready(window, &ShiftReportWindow::report_ready);
        // wait() needs a report_ready emitted after it starts, so the build begun by the click
        // must finish through the event loop, not inside click().
        QVERIFY(ready.wait(20000));
        QStringList rooms;
        for (const BabySummary &b : window->report()->babies)
            rooms.append(b.room_number);
        QCOMPARE(rooms, (QStringList{QStringLiteral("801"), QStringLiteral("802"), QStringLiteral("803")}));
        button->click(); // raised again, not a second window
        QCOMPARE(main.findChildren<ShiftReportWindow *>().size(), 1);
        // The second click must also bring a new report: the emission already received doesn't
        // satisfy this wait.
        QVERIFY(ready.wait(20000));
        main.data_manager()->stop();
    }

    void window_shows_the_report_and_exports_it()
    {
        TempEnv env;
        // Puts now at the end of the history, so the default last 12 hours cover exactly the
        // generated span.
        FakeClock clock(START + HOURS * 3600);
        const QString db = env.path(QStringLiteral("history.db"));
        ReportHistoryShape shape;
        shape.devices = 6;
        shape.start = START;
        shape.hours = HOURS;
        const ReportHistory history = generate_report_history(db, shape);
        // Counts how often the window asks for a request. It is captured by reference, like db and
        // history, so all three are declared before the window and outlive it.
        int asked = 0;
        auto live = [&] {
            ++asked;
            ReportRequest request;
            request.db_path = db;
            request.devices = history.devices;
            request.center_name = QStringLiteral("悦心月子中心");
            request.branch_name = QStringLiteral("滨江店");
            return request;
        };
        ShiftReportWindow window(live, false);
        QSignalSpy ready(&window, &ShiftReportWindow::report_ready);
        window.show();
        QVERIFY(ready.wait(20000));
        QVERIFY(window.report().has_value());
        // A reference, not a copy, so everything compared through it comes before the range change
        // that starts another build. After that the test calls report() again.
        const ShiftReport &report = *window.report();
        QCOMPARE(report.range.seconds(), HOURS * 3600); // the default: the last 12 hours
        QCOMPARE(report.babies.size(), 6);
        auto *view = window.findChild<QTextBrowser *>(QStringLiteral("report_view"));
        const QString text = view->toPlainText();
        QVERIFY(text.contains(QStringLiteral("报警总数: %1").arg(report.alarm_total)));
        auto *babies = window.findChild<QTableView *>(QStringLiteral("babies_table"))->model();
        QVERIFY(babies);
        QCOMPARE(babies->rowCount(), 6);
        // Rows count from 0, so row 5 is the sixth baby.
        QCOMPARE(babies->index(5, 1).data().toString(), QStringLiteral("宝宝6号"));
        QCOMPARE(babies->index(0, 2).data().toString(), QString::number(report.babies.at(0).alarm_total));
        QCOMPARE(babies->headerData(4, Qt::Horizontal).toString(), QStringLiteral("最长呼吸暂停"));
        auto *actions = window.findChild<QTableView *>(QStringLiteral("actions_table"))->model();
        // The table lists the actions of all babies together, so its row count is the sum over
        // babies: 2, 0 and 3 actions would make 5 rows.
        int action_count = 0;
        for (const BabySummary &b : report.babies)
            action_count += static_cast<int>(b.actions.size());
        QCOMPARE(actions->rowCount(), action_count);
        QCOMPARE(window.findChild<QTableView *>(QStringLiteral("todos_table"))->model()->rowCount(),
                 report.open_todos.size());
        // The title joins the centre and branch names from the request with spaces.
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("report_title"))->text(),
                 QStringLiteral("悦心月子中心 滨江店 交班报告"));
        QVERIFY(!window.findChild<QProgressBar *>(QStringLiteral("report_progress"))->isVisible());

        QVERIFY(window.export_pdf_to(env.path(QStringLiteral("report.pdf"))));
        // A missing file has size 0, so this catches both an absent PDF and a nearly empty one.
        QVERIFY(QFile(env.path(QStringLiteral("report.pdf"))).size() > 1000);
        // The target folder is made first, and it starts empty, so the count below sees just the
        // files of this export.
        QVERIFY(QDir().mkpath(env.path(QStringLiteral("csv"))));
        QVERIFY(window.export_csv_to(env.path(QStringLiteral("csv"))));
        QCOMPARE(QDir(env.path(QStringLiteral("csv"))).entryList({QStringLiteral("*.csv")}).size(), 2);

        // Another window asks the live state again and builds once more.
        auto *combo = window.findChild<QComboBox *>(QStringLiteral("range_combo"));
        // Compared as a difference, so the test doesn't depend on how often the window asked while
        // opening.
        const int before = asked;
        // Changing the index has to start the build by itself, as refresh() isn't called here.
        combo->setCurrentIndex(1); // since 08:00
        QVERIFY(ready.wait(20000));
        QCOMPARE(asked, before + 1);
        // The span since 08:00 varies with the time of day, so only its upper limit of one day,
        // 86400 seconds, is checked.
        QVERIFY(window.report()->range.seconds() <= 24 * 3600);
    }

    void custom_range_longer_than_a_week_is_refused()
    {
        TempEnv env;
        const QString db = env.path(QStringLiteral("history.db"));
        ReportHistoryShape shape;
        shape.devices = 1;
        shape.start = START;
        shape.hours = 1;
        const ReportHistory history = generate_report_history(db, shape);
        ShiftReportWindow window([&] {
            ReportRequest request;
            request.db_path = db;
            request.devices = history.devices;
            return request;
        }, true);
        QSignalSpy ready(&window, &ShiftReportWindow::report_ready);
        // This window is never shown, yet its first report must arrive. Waiting for it keeps that
        // build from being mistaken for one started by refresh() below.
        QVERIFY(ready.wait(20000));
        auto *combo = window.findChild<QComboBox *>(QStringLiteral("range_combo"));
        // Index 3 is the custom range, the choice that uses the two date fields.
        combo->setCurrentIndex(3);
        auto *from = window.findChild<QDateTimeEdit *>(QStringLiteral("range_from"));
        auto *to = window.findChild<QDateTimeEdit *>(QStringLiteral("range_to"));
        // Set relative to the start field, so the length is 8 days whatever the fields held
        // before.
        to->setDateTime(from->dateTime().addDays(8));
        window.refresh();
        // A refused range must leave no build running as soon as refresh() returns, with the
        // reason shown in the message label.
        QVERIFY(!window.is_building());
        auto *message = window.findChild<QLabel *>(QStringLiteral("report_message"));
        QCOMPARE(message->text(), QStringLiteral("自定义时间范围不能超过7天"));
        // Exactly 7 days is still allowed, so the limit is inclusive. It also shows that a refusal
        // doesn't block the next refresh().
        to->setDateTime(from->dateTime().addDays(7));
        window.refresh();
        QVERIFY(window.is_building());
        QVERIFY(ready.wait(20000));
        // The report has to cover the whole chosen span, 7 * 86400 = 604800 seconds, though the
        // history holds just one hour.
        QCOMPARE(window.report()->range.seconds(), 7 * 86400.0);
    }
};

QTEST_MAIN(TestShiftReportWindow)
#include "tst_shift_report_window.moc"

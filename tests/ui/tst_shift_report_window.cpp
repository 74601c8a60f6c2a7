/*
 * Drives the shift report window and the ways into it through real widgets: clicks, key presses,
 * exports and dialogs, with results read back from labels, tables, files and grabbed pixels. The
 * window gets its input from a callback returning a ReportRequest, which points at a generated
 * history database. It builds the report while the event loop runs and announces it with
 * report_ready, so the tests wait for that signal before reading report(). Widgets are found by
 * object name, which makes those names part of what is tested. Modal boxes and file dialogs are
 * answered by when_shown handlers, registered before the action that opens them.
 */
#include "core/settings.h"
#include "core/shift_report.h"
#include "support/readability.h"
#include "support/fake_clock.h"
#include "support/report_history.h"
#include "support/temp_env.h"
#include "support/temp_home.h"
#include "support/when_shown.h"
#include "ui/theme/theme_manager.h"
#include "ui/dialogs/todo_dialog.h"
#include "support/device_records.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "core/data_manager.h"
#include "ui/report/export_folder.h"
#include "ui/report/shift_report_window.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTableView>
#include <QTextBrowser>

#include <memory>

namespace {

// Both constants are doubles because they feed second counts: HOURS * 3600 is compared with
// range.seconds(), and START is in seconds since the epoch.
const double START = 1774724400.0; // a whole hour
const double HOURS = 12;

// A report window over a small history, its first report shown.
struct ReportRig
{
    // The optional parent also owns the window in Qt's sense. A parent has to outlive the rig, so
    // that the unique_ptr deletes the window first and it drops out of the parent's child list;
    // otherwise it would be deleted twice.
    explicit ReportRig(bool dark, QWidget *parent = nullptr)
    {
        db = env.path(QStringLiteral("history.db"));
        ReportHistoryShape shape;
        shape.devices = 2;
        shape.start = START;
        shape.hours = 1;
        history = generate_report_history(db, shape);
        // db and history are filled before the window exists, because the callback reads them
        // whenever the window asks. It reaches them through this, so the rig has to stay at the
        // same address for as long as the window lives.
        window = std::make_unique<ShiftReportWindow>(
            [this] {
                ReportRequest request;
                request.db_path = db;
                request.devices = history.devices;
                return request;
            },
            dark, parent);
    }
    // Returns a bool instead of using QVERIFY, which on failure returns only from the function it
    // stands in; the calling test has to check the result itself. False means that no report came
    // within 20 seconds or that the window was never exposed.
    bool shown()
    {
        // The spy's wait() reports only signals that arrive while it is waiting, so the first
        // report has to be finished by the event loop after show() has returned.
        QSignalSpy ready(window.get(), &ShiftReportWindow::report_ready);
        window->show();
        return ready.wait(20000) && QTest::qWaitForWindowExposed(window.get());
    }

    // Members are destroyed in reverse order: the window goes first, then the history and path its
    // callback reads, and the temporary environment holding the database last. Keep window as the
    // last member.
    TempEnv env;
    QString db;
    ReportHistory history;
    std::unique_ptr<ShiftReportWindow> window;
};

} // namespace

// Qt Test runs each private slot as a test and pairs it with the slot of the same name ending in
// _data, running it once per row. A failed QVERIFY or QCOMPARE leaves the slot at once, so later
// steps may rely on earlier checks.
class TestShiftReportWindow : public QObject
{
    Q_OBJECT

private slots:
    // A station without a window manager has no title bar: the window's own
    // button, Escape and Ctrl+W close it.
    void closes_without_a_title_bar_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("close button") << "button";
        QTest::newRow("escape") << "escape";
        QTest::newRow("ctrl+w") << "ctrl+w";
    }
    void closes_without_a_title_bar()
    {
        QFETCH(QString, how);
        // An empty request is enough here: closing must work whether or not there is a report to
        // show.
        ShiftReportWindow window([] { return ReportRequest{}; }, false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *close = window.findChild<QPushButton *>(QStringLiteral("close_report_btn"));
        QVERIFY(close && close->isVisible());
        // isVisible() stays true for a widget pushed beyond the window's edge, so the button's
        // rectangle is mapped into window coordinates and has to lie wholly inside.
        QVERIFY(window.rect().contains(QRect(close->mapTo(&window, QPoint(0, 0)), close->size())));
        // Qt matches window shortcuts only in the active window, so a key sent before activation
        // could be lost.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        if (how == u"button")
            QTest::mouseClick(close, Qt::LeftButton);
        else if (how == u"escape")
            QTest::keyClick(&window, Qt::Key_Escape);
        else
            QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
        // Polls with the event loop running, so a close that takes effect a little later than the
        // click or key still passes.
        QTRY_VERIFY(!window.isVisible());
    }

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
        // The theme has to be in the settings before the bar is constructed, since the icon path
        // is checked straight after construction with no theme change in between. For the dark row
        // the path must end in "dark/report.svg".
        settings.set("theme", jsonutil::ss(theme));
        HeaderBar bar(settings);
        auto *button = bar.findChild<QPushButton *>(QStringLiteral("report_btn"));
        QVERIFY(button);
        QCOMPARE(button->toolTip(), QStringLiteral("交班报告"));
        QCOMPARE(button->size(), QSize(40, 40));
        const QString icon = button->property("icon_path").toString();
        QVERIFY2(icon.endsWith(theme + QStringLiteral("/report.svg")), qPrintable(icon));
        QVERIFY(QFile::exists(icon));
        // Goes further than the file check above: the SVG also has to load and render into a
        // non-null image.
        QVERIFY(!HeaderBar::_load_svg_with_color(icon, QStringLiteral("#10C8BF")).isNull());
        QSignalSpy clicked(&bar, &HeaderBar::report_clicked);
        button->click();
        QCOMPARE(clicked.size(), 1);
    }

    void todo_dialog_asks_for_the_report_and_closes()
    {
        TodoDialog dialog(QStringLiteral("801"), QStringLiteral("小明"), Json::array(), {});
        dialog.show();
        QSignalSpy requested(&dialog, &TodoDialog::report_requested);
        auto *button = dialog.findChild<QPushButton *>(QStringLiteral("report_button"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("交班报告"));
        // click() emits synchronously, so the signal count, the dialog result and the visibility
        // can all be checked without running the event loop.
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
        // Added as 803, 801, 802, so neither insertion order nor MAC order gives the expected 801,
        // 802, 803.
        main.add_device_to_ui(device_info(mac_of(1), "803"));
        main.add_device_to_ui(device_info(mac_of(2), "801"));
        main.add_device_to_ui(device_info(mac_of(3), "802"));
        auto *button = main.header_bar()->findChild<QPushButton *>(QStringLiteral("report_btn"));
        button->click();
        auto *window = main.findChild<ShiftReportWindow *>();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->parentWidget(), &main); // a kiosk has no window manager to find it
        // The window already exists after the click, so this spy can only catch the report if
        // building is still under way at this point.
        QSignalSpy ready(window, &ShiftReportWindow::report_ready);
        QVERIFY(ready.wait(20000));
        QStringList rooms;
        for (const BabySummary &b : window->report()->babies)
            rooms.append(b.room_number);
        QCOMPARE(rooms, (QStringList{QStringLiteral("801"), QStringLiteral("802"), QStringLiteral("803")}));
        button->click(); // raised again, not a second window
        QCOMPARE(main.findChildren<ShiftReportWindow *>().size(), 1);
        // The second click on the button also builds a fresh report in the window that is already
        // open.
        QVERIFY(ready.wait(20000));
        main.data_manager()->stop();
    }

    void window_shows_the_report_and_exports_it()
    {
        TempEnv env;
        // Fixes the present at the end of the generated history: 1774724400 + 12 * 3600 =
        // 1774767600. The default range of the last 12 hours then covers exactly the generated
        // data.
        FakeClock clock(START + HOURS * 3600);
        const QString db = env.path(QStringLiteral("history.db"));
        ReportHistoryShape shape;
        shape.devices = 6;
        shape.start = START;
        shape.hours = HOURS;
        const ReportHistory history = generate_report_history(db, shape);
        // Counts how often the window asks for its request. The callback captures this counter, db
        // and history by reference, so all three are declared before the window and outlive it.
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
        // Refers to the window's current report. It is not used after the range change below,
        // where the test calls window.report() again for the rebuilt one.
        const ShiftReport &report = *window.report();
        QCOMPARE(report.range.seconds(), HOURS * 3600); // the default: the last 12 hours
        QCOMPARE(report.babies.size(), 6);
        auto *view = window.findChild<QTextBrowser *>(QStringLiteral("report_view"));
        const QString text = view->toPlainText();
        QVERIFY(text.contains(QStringLiteral("报警总数: %1").arg(report.alarm_total)));
        auto *babies = window.findChild<QTableView *>(QStringLiteral("babies_table"))->model();
        QVERIFY(babies);
        QCOMPARE(babies->rowCount(), 6);
        // Rows count from 0, so row 5 is the sixth baby. The next check ties row 0 to
        // babies.at(0), so the table has to keep the report's order.
        QCOMPARE(babies->index(5, 1).data().toString(), QStringLiteral("宝宝6号"));
        QCOMPARE(babies->index(0, 2).data().toString(), QString::number(report.babies.at(0).alarm_total));
        QCOMPARE(babies->headerData(4, Qt::Horizontal).toString(), QStringLiteral("最长呼吸暂停"));
        auto *actions = window.findChild<QTableView *>(QStringLiteral("actions_table"))->model();
        // The table lists actions of all babies together, one row each, so the expected row count
        // is the sum over the babies.
        int action_count = 0;
        for (const BabySummary &b : report.babies)
            action_count += static_cast<int>(b.actions.size());
        QCOMPARE(actions->rowCount(), action_count);
        QCOMPARE(window.findChild<QTableView *>(QStringLiteral("todos_table"))->model()->rowCount(),
                 report.open_todos.size());
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("report_title"))->text(),
                 QStringLiteral("悦心月子中心 滨江店 交班报告"));
        QVERIFY(!window.findChild<QProgressBar *>(QStringLiteral("report_progress"))->isVisible());

        QVERIFY(window.export_pdf_to(env.path(QStringLiteral("report.pdf"))));
        QVERIFY(QFile(env.path(QStringLiteral("report.pdf"))).size() > 1000);
        // The CSV export is given a folder that already exists; the PDF export takes a full file
        // path.
        QVERIFY(QDir().mkpath(env.path(QStringLiteral("csv"))));
        QVERIFY(window.export_csv_to(env.path(QStringLiteral("csv"))));
        QCOMPARE(QDir(env.path(QStringLiteral("csv"))).entryList({QStringLiteral("*.csv")}).size(), 2);

        // Another window asks the live state again and builds once more.
        auto *combo = window.findChild<QComboBox *>(QStringLiteral("range_combo"));
        // Compared as a difference, so the test does not depend on how often the window asked
        // while opening.
        const int before = asked;
        combo->setCurrentIndex(1); // since 08:00
        QVERIFY(ready.wait(20000));
        QCOMPARE(asked, before + 1);
        // The last 08:00 is at most a day back, but how far depends on the local time zone: the
        // fake time is 07:00 in UTC, 23 hours after it, and 15:00 in UTC+8, 7 hours after it.
        // Hence a bound and not an exact figure.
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
        // The first report arrives although the window is never shown. Waiting for it keeps that
        // build from being mistaken for one started by refresh() below.
        QVERIFY(ready.wait(20000));
        auto *combo = window.findChild<QComboBox *>(QStringLiteral("range_combo"));
        combo->setCurrentIndex(3);
        auto *from = window.findChild<QDateTimeEdit *>(QStringLiteral("range_from"));
        auto *to = window.findChild<QDateTimeEdit *>(QStringLiteral("range_to"));
        // Eight days is the first whole day count over the limit. The refusal is settled inside
        // refresh(), so is_building() and the message can be read right after it.
        to->setDateTime(from->dateTime().addDays(8));
        window.refresh();
        QVERIFY(!window.is_building());
        auto *message = window.findChild<QLabel *>(QStringLiteral("report_message"));
        QCOMPARE(message->text(), QStringLiteral("自定义时间范围不能超过7天"));
        // Exactly seven days is still allowed: the build starts and its range measures 7 * 86400 =
        // 604800 seconds.
        to->setDateTime(from->dateTime().addDays(7));
        window.refresh();
        QVERIFY(window.is_building());
        QVERIFY(ready.wait(20000));
        QCOMPARE(window.report()->range.seconds(), 7 * 86400.0);
    }

    void export_outcome_in_its_colour_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("ok");
        // Two themes, two formats and two outcomes give eight rows, with names such as "dark pdf
        // failed".
        for (const bool dark : {false, true})
            for (const char *kind : {"pdf", "csv"})
                for (const bool ok : {true, false})
                    QTest::addRow("%s %s %s", dark ? "dark" : "light", kind, ok ? "written" : "failed")
                        << dark << QString::fromLatin1(kind) << ok;
    }

    // "已导出: …pdf" was red, as if it had failed.
    void export_outcome_in_its_colour()
    {
        QFETCH(bool, dark);
        QFETCH(QString, kind);
        QFETCH(bool, ok);
        ReportRig rig(dark);
        QVERIFY(rig.shown());
        // "gone/deeper" is never created, so both exports have nowhere to write and must report
        // failure.
        const QString target = rig.env.path(ok ? QStringLiteral("out") : QStringLiteral("gone/deeper"));
        if (ok)
            QVERIFY(QDir().mkpath(target));
        // Registered before the export, because a modal box holds the exporting call until someone
        // accepts it.
        if (!ok)
            when_shown<QMessageBox>([](QMessageBox *box) { box->accept(); });
        const bool written = kind == QLatin1String("pdf")
                                 ? rig.window->export_pdf_to(QDir(target).filePath(QStringLiteral("report.pdf")))
                                 : rig.window->export_csv_to(target);
        QCOMPARE(written, ok);
        auto *message = rig.window->findChild<QLabel *>(QStringLiteral("report_message"));
        QVERIFY(message->isVisible());
        QVERIFY2(message->text().startsWith(ok ? QStringLiteral("已导出") : QStringLiteral("导出失败")),
                 qPrintable(message->text()));
        // Style sheet colours reach the palette only when the widget is polished, so the palette
        // is read after this.
        message->ensurePolished();
        const QColor colour = message->palette().color(QPalette::WindowText);
        // Teal for done, red for failed; each readable on the window.
        const int hue = colour.hslHue();
        // Hue is an angle that wraps at 360, so red lies on both sides of zero: 350 and 10 both
        // pass as red, while 180 passes as teal.
        if (ok)
            QVERIFY2(hue >= 150 && hue <= 200, qPrintable(colour.name()));
        else
            QVERIFY2(hue <= 15 || hue >= 345, qPrintable(colour.name()));
        // The line as seen: on the window behind it.
        const QRect line(message->mapTo(rig.window.get(), QPoint(0, 0)), message->size());
        // Measured on rendered pixels, so the background really painted behind the label counts,
        // which the palette colour alone would not show. grab() takes window coordinates, hence
        // the mapTo() above.
        const double seen = readability::of_text(rig.window->grab(line).toImage());
        QVERIFY2(seen >= 4.5, qPrintable(QString::number(seen)));
    }

    void folder_dialogs_open_on_a_folder_that_exists_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("documents"); // whether $HOME/Documents is there
        QTest::newRow("PDF, documents there") << "export_pdf_btn" << true;
        QTest::newRow("PDF, no documents folder") << "export_pdf_btn" << false;
        QTest::newRow("CSV, documents there") << "export_csv_btn" << true;
        QTest::newRow("CSV, no documents folder") << "export_csv_btn" << false;
    }

    // A dialog preset to a missing folder says "目录未找到" first.
    void folder_dialogs_open_on_a_folder_that_exists()
    {
        QFETCH(QString, button);
        QFETCH(bool, documents);
        ReportRig rig(false);
        const QString home = rig.env.path(QStringLiteral("home"));
        // The home directory has to be switched before start_directory() is called and before the
        // button is clicked, as both results are compared with paths under it.
        TempHome moved(home);
        if (documents)
            QVERIFY(QDir().mkpath(home + QStringLiteral("/Documents")));
        const QString expected = documents ? home + QStringLiteral("/Documents") : home;
        // Checks the choice on its own first: Documents if it exists, otherwise the home
        // directory. The dialog opened below must then start in the same place.
        QCOMPARE(export_folder::start_directory(), expected);
        QVERIFY(rig.shown());
        QString opened;
        QString preset_file;
        when_shown<QFileDialog>([&](QFileDialog *chooser) {
            opened = chooser->directory().absolutePath();
            // value(0) gives an empty string if nothing is selected, so the handler also works for
            // the CSV dialog, where no preset name is checked.
            preset_file = chooser->selectedFiles().value(0);
            chooser->reject();
        });
        // The handler reads and rejects the dialog before click() returns, so opened and
        // preset_file are already filled on the next line.
        rig.window->findChild<QPushButton *>(button)->click();
        QCOMPARE(opened, expected);
        QVERIFY(QDir(opened).exists());
        if (button == QLatin1String("export_pdf_btn"))
            QVERIFY2(preset_file.startsWith(expected + QStringLiteral("/交班报告_")), qPrintable(preset_file));
        QVERIFY(rig.window->findChild<QLabel *>(QStringLiteral("report_message"))->isHidden()); // cancelled
    }

    void range_list_readable_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("in_window"); // opened from a window carrying the theme, as the dashboard does
        QTest::newRow("light") << "light" << false;
        QTest::newRow("dark") << "dark" << false;
        QTest::newRow("light, in the ward's window") << "light" << true;
        QTest::newRow("dark, in the ward's window") << "dark" << true;
    }

    // The time-range list in the dark theme was white on white but for the row under the pointer.
    void range_list_readable()
    {
        QFETCH(QString, theme);
        QFETCH(bool, in_window);
        const bool dark = theme == QLatin1String("dark");
        ThemeManager themes;
        // Declared before the rig so that it is destroyed after it; the report window is its child
        // in the in_window rows.
        QWidget ward;
        if (in_window)
            themes.apply_theme_to_window(theme, &ward);
        ReportRig rig(dark, in_window ? &ward : nullptr);
        QVERIFY(rig.shown());
        auto *combo = rig.window->findChild<QComboBox *>(QStringLiteral("range_combo"));
        combo->showPopup();
        QAbstractItemView *list = combo->view();
        // The list lives in a popup window of its own, so that window's exposure is awaited, not
        // the report window's.
        QVERIFY(QTest::qWaitForWindowExposed(list->window()));
        QCOMPARE(combo->currentIndex(), 0);
        // Starts at 1 because row 0 is the current entry, which the popup highlights; the other
        // rows show the plain text and background colours.
        for (int row = 1; row < combo->count(); ++row) {
            const QRect item = list->visualRect(list->model()->index(row, 0));
            QVERIFY(!item.isEmpty());
            // visualRect() is in viewport coordinates, so the grab is made from the viewport and
            // not from the list itself.
            const double seen = readability::of_text(list->viewport()->grab(item).toImage());
            QVERIFY2(seen >= 4.5, qPrintable(QStringLiteral("%1: %2").arg(combo->itemText(row)).arg(seen)));
        }
        combo->hidePopup();
        themes.apply_light_theme();
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include after it is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestShiftReportWindow)
#include "tst_shift_report_window.moc"

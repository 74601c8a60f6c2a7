/*
 * Opens the report window on a generated history database, calls set_dark in several sequences and
 * tells the resulting theme from a grey in the page's HTML. The history is generated once and
 * shared by all rows, while each row gets its own clock and window. A row waits for the first
 * report, keeps its plain text, makes its switches and, once no build is running, compares colours
 * and text.
 */
#include "core/shift_report.h"
#include "support/fake_clock.h"
#include "support/report_history.h"
#include "support/temp_env.h"
#include "ui/report/shift_report_window.h"

#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>

#include <memory>

// The report window's page follows a theme switch whenever it comes: with
// the report shown, while a build runs, and twice in a row.

namespace {

const double START = 1774724400.0; // a whole hour
const double HOURS = 12;

// The page's muted lines in each theme, as the view writes them back.
bool page_is_dark(QTextBrowser *view)
{
    return view->toHtml().contains(QLatin1String("#b0b0b0"), Qt::CaseInsensitive);
}

bool page_is_light(QTextBrowser *view)
{
    return view->toHtml().contains(QLatin1String("#666666"), Qt::CaseInsensitive);
}

} // namespace

class TestShiftReportTheme : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase, and must stay alive while the rows run, because m_db is a path
    // inside it.
    std::unique_ptr<TempEnv> m_env;
    QString m_db;
    ReportHistory m_history;

private slots:
    void initTestCase()
    {
        m_env = std::make_unique<TempEnv>();
        m_db = m_env->path(QStringLiteral("history.db"));
        ReportHistoryShape shape;
        shape.devices = 6;
        shape.start = START;
        shape.hours = HOURS;
        m_history = generate_report_history(m_db, shape);
    }

    void page_follows_the_theme_data()
    {
        QTest::addColumn<bool>("during_build");
        QTest::addColumn<QList<bool>>("switches"); // set_dark calls in a row
        QTest::newRow("shown, to dark") << false << QList<bool>{true};
        QTest::newRow("shown, to dark and back") << false << QList<bool>{true, false};
        QTest::newRow("shown, dark, light, dark") << false << QList<bool>{true, false, true};
        QTest::newRow("while building, to dark") << true << QList<bool>{true};
        QTest::newRow("while building, to dark and back") << true << QList<bool>{true, false};
    }

    void page_follows_the_theme()
    {
        QFETCH(bool, during_build);
        QFETCH(QList<bool>, switches);
        // The clock stands at the end of the history: 1774724400 + 12 * 3600 = 1774767600.
        FakeClock clock(START + HOURS * 3600);
        ShiftReportWindow window(
            [this] {
                ReportRequest request;
                request.db_path = m_db;
                request.devices = m_history.devices;
                return request;
            },
            false);
        QSignalSpy ready(&window, &ShiftReportWindow::report_ready);
        window.show();
        QVERIFY(ready.wait(20000));
        auto *view = window.findChild<QTextBrowser *>(QStringLiteral("report_view"));
        QVERIFY(view);
        QVERIFY(page_is_light(view));
        const QString text = view->toPlainText();
        if (during_build) {
            // Without the is_building() check, a refresh that did nothing would turn these rows
            // into repeats of the shown ones.
            window.refresh();
            QVERIFY(window.is_building());
        }
        for (bool dark : switches)
            window.set_dark(dark);
        if (during_build)
            QVERIFY(ready.wait(20000));
        // The last switch decides: {true, false} must end light. Both greys are checked, so a page
        // mixing the two themes fails.
        const bool dark = switches.last();
        // The shown rows wait for no signal, so they don't require a switch to start a build, but
        // any build still running has to end first.
        QVERIFY(QTest::qWaitFor([&] { return !window.is_building(); }, 20000));
        QCOMPARE(page_is_dark(view), dark);
        QCOMPARE(page_is_light(view), !dark);
        QCOMPARE(view->toPlainText(), text); // the same report, only its colours changed
        QVERIFY(window.report().has_value());
    }
};

QTEST_MAIN(TestShiftReportTheme)
#include "tst_shift_report_theme.moc"

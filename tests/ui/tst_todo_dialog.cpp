// The to-do list of one device over the data store's own records: "办理"
// lowers the badge and the footer at once, and the store agrees.
#include "core/data_manager.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "ui/dialogs/todo_dialog.h"
#include "ui/dialogs/todo_item_card.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QtTest>

#include <memory>

namespace {

// Both the saving loop and get_pending_todos() go by this one address, so the list read back holds
// the events the test saved under it.
const QString MAC = QStringLiteral("a4:c1:38:00:00:01");

// Searches the whole widget tree by object name. A label that is not there gives a text such as
// "<missing count_badge>", so the comparison fails with the name in its message instead of
// dereferencing null.
QString label_text(const QWidget &root, const char *name)
{
    const auto *label = root.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

} // namespace

class TestTodoDialog final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    // footers[i] is the footer expected right after pressed[i], so both lists of a row need the
    // same length. The numbers in pressed index the card list taken before the first press.
    void count_follows_each_handling_data()
    {
        QTest::addColumn<int>("todos");
        QTest::addColumn<QList<int>>("pressed"); // card indexes, in order
        QTest::addColumn<QStringList>("footers"); // after each press
        QTest::newRow("one of one") << 1 << QList<int>{0} << QStringList{QStringLiteral("无待办事项")};
        QTest::newRow("three, the middle first")
            << 3 << QList<int>{1, 0, 2}
            << QStringList{QStringLiteral("共 2 项待办理"), QStringLiteral("共 1 项待办理"), QStringLiteral("无待办事项")};
        // The first press on card 0 takes two to-dos down to one. The second finds that event
        // already handled, so the footer must stay at one and not fall to zero.
        QTest::newRow("the same card twice") << 2 << QList<int>{0, 0}
                                             << QStringList{QStringLiteral("共 1 项待办理"), QStringLiteral("共 1 项待办理")};
    }

    void count_follows_each_handling()
    {
        QFETCH(int, todos);
        QFETCH(QList<int>, pressed);
        QFETCH(QStringList, footers);
        // The clock starts 200 s after the first event's time and 80 s after the third's, so the
        // events of each row lie in its past.
        FakeClock clock(1764808205.0);
        TempEnv env;
        DataManager store(env.path(QStringLiteral("dashboard.db")), 3);
        for (int i = 0; i < todos; ++i) {
            const QString id = QStringLiteral("e%1").arg(i);
            store.save_alarm_event(MAC, QStringLiteral("high_temp"), QStringLiteral("高温警告"), Json(),
                                   QDateTime::fromSecsSinceEpoch(1764808005 + 60 * i), id);
        }
        // The events are flushed before to-dos name their ids, and the to-dos are flushed before
        // the list is read.
        QVERIFY(store.flush_pending_writes());
        for (int i = 0; i < todos; ++i)
            store.add_todo(QStringLiteral("e%1").arg(i));
        QVERIFY(store.flush_pending_writes());
        const QList<TodoItem> listed = store.get_pending_todos(MAC);
        QCOMPARE(listed.size(), todos);

        // The handler holds the store by reference. The store is declared first and so outlives
        // the dialog.
        TodoDialog dialog(QStringLiteral("101"), QStringLiteral("小明"), listed,
                          [&store](const QString &id) { store.resolve_event(id); });
        dialog.show();
        QCOMPARE(label_text(dialog, "count_badge"), QString::number(todos));
        QCOMPARE(label_text(dialog, "footer_label"), QStringLiteral("共 %1 项待办理").arg(todos));
        // Fetched once and used for every press, so a card has to stay alive after it was handled;
        // the row that presses card 0 twice relies on it.
        const QList<TodoItemCard *> cards = dialog.item_cards();
        QCOMPARE(cards.size(), todos);
        for (qsizetype i = 0; i < pressed.size(); ++i) {
            auto *button = cards.at(pressed.at(i))->findChild<QPushButton *>(QStringLiteral("todo_resolve_button"));
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
            // Checked before the flush: the dialog must have changed its footer within the click,
            // without waiting for the store to write.
            QCOMPARE(label_text(dialog, "footer_label"), footers.at(i));
            QVERIFY(store.flush_pending_writes());
            // The badge says what the store still holds.
            const auto left = store.get_pending_todos(MAC).size();
            QCOMPARE(label_text(dialog, "count_badge"), QString::number(left));
        }
        QVERIFY(dialog.isVisible()); // handling never closes the list
        store.stop();
    }

    void title_in_plain_chinese()
    {
        TodoDialog dialog(QStringLiteral("101"), QStringLiteral("小明"), Json::array(), {});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("待办理清单"));
        QCOMPARE(label_text(dialog, "todo_title"), QStringLiteral("📋 待办理清单"));
        // Matches capitals in square brackets, such as "[OK]", but not "[101]". The loop covers
        // the unnamed labels too.
        const QRegularExpression marker(QStringLiteral(R"(\[[A-Z]+\])"));
        for (const QLabel *label : dialog.findChildren<QLabel *>())
            QVERIFY2(!marker.match(label->text()).hasMatch(), qPrintable(label->text()));
    }

    // No window manager, no title bar: its own button and Escape close it,
    // and neither asks for the hand-over report.
    void closes_without_a_title_bar_data()
    {
        QTest::addColumn<bool>("by_escape");
        QTest::newRow("close button") << false;
        QTest::newRow("escape") << true;
    }
    void closes_without_a_title_bar()
    {
        QFETCH(bool, by_escape);
        TodoDialog dialog(QStringLiteral("101"), QStringLiteral("小明"), Json::array(), {}, nullptr, 5000);
        QSignalSpy report(&dialog, &TodoDialog::report_requested);
        dialog.show();
        // The geometry is read once the window is really on the screen. frameGeometry() includes
        // any frame, and all of it must fit into the available area although 5000 was asked for.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // On the screen even when asked for more than it has.
        QVERIFY(dialog.screen()->availableGeometry().contains(dialog.frameGeometry()));
        auto *close = dialog.findChild<QPushButton *>(QStringLiteral("todo_close_button"));
        QVERIFY(close && close->isVisible());
        QCOMPARE(close->text(), QStringLiteral("关闭"));
        if (by_escape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            close->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(report.count(), 0);
    }
};

// The class with Q_OBJECT lives in this .cpp, so the moc output has to be included after it.
QTEST_MAIN(TestTodoDialog)
#include "tst_todo_dialog.moc"

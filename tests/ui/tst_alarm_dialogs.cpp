// The to-do dialog with its item cards (alarms themselves are handled in the
// ward's alarm pane, tests/ui/tst_alarm_pane).
#include "core/settings.h"
#include "support/temp_env.h"
#include "ui/dialogs/todo_dialog.h"
#include "ui/dialogs/todo_item_card.h"
#include "ui/theme/theme_manager.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

// A missing label gives a marker text with its name instead of a null access, so the comparison
// fails readably. It also keeps a label that is absent apart from one that is there but empty.
QString label_text(const QWidget &root, const char *name)
{
    const auto *label = root.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

// One to-do as JSON, with the time in epoch seconds. The metric type is the same for all of them;
// the tests vary the metric's text instead.
Json todo(const char *id, const char *message, const char *metric, double timestamp)
{
    return Json{{"event_id", id},
                {"timestamp", timestamp},
                {"message", message},
                {"metric_type", "temp"},
                {"metric_value_text", metric}};
}

// A resource root holding only the named light-theme icons.
class IconRoot
{
public:
    // The files are written first and the variable is set last, so a lookup through it finds the
    // folder complete. Any icon not listed is truly absent, which is what the icon test relies on.
    explicit IconRoot(const QStringList &icons)
        : m_old(qgetenv("DASHBOARD_RESOURCE_ROOT"))
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("Assets/image/light"));
        for (const QString &name : icons) {
            QFile file(m_dir.path() + QStringLiteral("/Assets/image/light/") + name);
            if (file.open(QIODevice::WriteOnly))
                file.write("<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24'>"
                           "<rect width='24' height='24' fill='#123456'/></svg>");
        }
        qputenv("DASHBOARD_RESOURCE_ROOT", m_dir.path().toUtf8());
    }
    ~IconRoot() { qputenv("DASHBOARD_RESOURCE_ROOT", m_old); }
    Q_DISABLE_COPY_MOVE(IconRoot)

private:
    // Deletes the folder when the object goes; members are destroyed after the destructor's body,
    // so by then the variable no longer points to it.
    QTemporaryDir m_dir;
    QByteArray m_old;
};

} // namespace

class TestAlarmDialogs : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test. An application-wide style sheet left by one test would otherwise
    // colour the widgets of the next.
    void cleanup() { qApp->setStyleSheet(QString()); }

    void todo_dialog_empty()
    {
        // No action is passed and none is needed, as there is no card that could call it.
        TodoDialog dialog(QStringLiteral("101"), QStringLiteral("小明"), Json::array(), {});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("待办理清单"));
        QCOMPARE(label_text(dialog, "empty_label"), QStringLiteral("暂无待办事项 ✨"));
        QCOMPARE(label_text(dialog, "count_badge"), QStringLiteral("0"));
        QCOMPARE(label_text(dialog, "footer_label"), QStringLiteral("无待办事项"));
        QCOMPARE(label_text(dialog, "room_text"), QStringLiteral("房间: 101"));
        QCOMPARE(label_text(dialog, "baby_text"), QStringLiteral("宝宝: 小明"));
        QVERIFY(dialog.item_cards().isEmpty());
        QCOMPARE(dialog.width(), 800);
        // The height used when the caller gives none; the next test passes its own.
        QCOMPARE(dialog.height(), 720);
    }

    // Resolving one of three items lowers the badge and the footer from 3 to 2 at once, while the
    // list keeps all three cards.
    void todo_counts_keep_opening_numbers()
    {
        QStringList resolved;
        // Given newest first, 100 seconds apart. The cards must keep this order, so e3 is at index
        // 0 and e1 at index 2.
        const Json todos = Json::array({todo("e3", "高温警告", "38.6°C", 1764808205.0),
                                        todo("e2", "姿态警告", "趴睡", 1764808105.0),
                                        todo("e1", "呼吸暂停警告", "", 1764808005.0)});
        // The action only records the id, so the list shows both which item was reported and how
        // often.
        TodoDialog dialog(QStringLiteral("101"), QStringLiteral("小明"), todos,
                          [&resolved](const QString &id) { resolved << id; }, nullptr, 600);
        dialog.show();
        QCOMPARE(dialog.height(), 600);
        QCOMPARE(label_text(dialog, "count_badge"), QStringLiteral("3"));
        QCOMPARE(label_text(dialog, "footer_label"), QStringLiteral("共 3 项待办理"));
        const QList<TodoItemCard *> cards = dialog.item_cards();
        QCOMPARE(cards.size(), 3);
        QCOMPARE(cards[0]->event_id(), QStringLiteral("e3"));
        QCOMPARE(cards[2]->event_id(), QStringLiteral("e1"));
        QVERIFY(!cards[2]->findChild<QLabel *>(QStringLiteral("todo_metric"))); // empty metric text: no line
        QCOMPARE(label_text(*cards[1], "todo_metric"), QStringLiteral("趴睡"));

        auto *button = cards[1]->findChild<QPushButton *>(QStringLiteral("todo_resolve_button"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("办理"));
        // The middle card is clicked on purpose: an id taken from the first or the last item would
        // be noticed.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(resolved, QStringList{QStringLiteral("e2")});
        QCOMPARE(button->text(), QStringLiteral("✓ 已办理"));
        QVERIFY(!button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton); // disabled: nothing more
        QCOMPARE(resolved.size(), 1);
        // The count follows at once; the handled card stays in the list.
        QCOMPARE(label_text(dialog, "count_badge"), QStringLiteral("2"));
        QCOMPARE(label_text(dialog, "footer_label"), QStringLiteral("共 2 项待办理"));
        // Cards and open items are different numbers from here on: three cards, two of them still
        // to do.
        QCOMPARE(dialog.item_cards().size(), 3);
        QVERIFY(dialog.isVisible());
    }

    // The data store's records, absent members included.
    void todo_items_from_the_data_store()
    {
        // A local time, and the card shows it unchanged down to the second.
        const QDateTime when(QDate(2025, 12, 4), QTime(8, 30, 5));
        QList<TodoItem> items;
        items.append(TodoItem{QStringLiteral("e2"), when, QStringLiteral("呼吸急促警告"), QStringLiteral("rr"),
                              QStringLiteral("72/min")});
        // The barest record possible: an id, an invalid time and no message, type or metric text.
        items.append(TodoItem{QStringLiteral("e1"), QDateTime(), std::nullopt, std::nullopt, std::nullopt});
        QStringList resolved;
        TodoDialog dialog(QStringLiteral("101"), QStringLiteral("小明"), items,
                          [&resolved](const QString &id) { resolved << id; });
        const QList<TodoItemCard *> cards = dialog.item_cards();
        QCOMPARE(cards.size(), 2);
        QCOMPARE(label_text(dialog, "footer_label"), QStringLiteral("共 2 项待办理"));
        QCOMPARE(cards[0]->event_id(), QStringLiteral("e2"));
        QCOMPARE(label_text(*cards[0], "todo_time"), QStringLiteral("2025-12-04 08:30:05"));
        QCOMPARE(label_text(*cards[0], "todo_metric"), QStringLiteral("72/min"));
        // Empty, not the marker for a missing label: the message and time labels exist even
        // without content, whereas the metric label below is not created at all.
        QCOMPARE(label_text(*cards[1], "todo_message"), QString());
        QCOMPARE(label_text(*cards[1], "todo_time"), QString());
        QVERIFY(!cards[1]->findChild<QLabel *>(QStringLiteral("todo_metric")));
        dialog.show();
        // The id alone is enough to resolve an item, so a record without any text still reports
        // e1.
        QTest::mouseClick(cards[1]->findChild<QPushButton *>(QStringLiteral("todo_resolve_button")), Qt::LeftButton);
        QCOMPARE(resolved, QStringList{QStringLiteral("e1")});
    }

    void resolve_without_or_with_failing_action_data()
    {
        QTest::addColumn<bool>("has_action");
        QTest::newRow("absent") << false;
        QTest::newRow("failing") << true;
    }
    void resolve_without_or_with_failing_action()
    {
        QFETCH(bool, has_action);
        // Stays empty in the "absent" row, and calling an empty std::function would throw, so the
        // card has to cope with having no action.
        TodoItemCard::ResolveAction action;
        // The exception must not leave the card's click handling, as it would then travel through
        // Qt's event delivery.
        if (has_action)
            action = [](const QString &) { throw std::runtime_error("locked"); };
        TodoItemCard card(todo("e1", "高温警告", "38.6°C", 1764808205.0), action, false);
        auto *button = card.findChild<QPushButton *>(QStringLiteral("todo_resolve_button"));
        card.show();
        QTest::mouseClick(button, Qt::LeftButton);
        // The card counts as resolved in both rows: the outcome of the action does not undo the
        // click.
        QVERIFY(card.is_resolved());
        QCOMPARE(button->text(), QStringLiteral("✓ 已办理"));
        QVERIFY(!button->isEnabled());
    }

    void icon_by_message_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("icon");
        // Two breathing messages with different icons: the rapid one has its own, while a pause
        // gets the wave.
        QTest::newRow("rapid") << QStringLiteral("呼吸急促警告") << QStringLiteral("rr.svg");
        QTest::newRow("pause") << QStringLiteral("呼吸暂停警告") << QStringLiteral("wave.svg");
        QTest::newRow("high") << QStringLiteral("高温警告") << QStringLiteral("temp.svg");
        QTest::newRow("low") << QStringLiteral("低温/脱落警告") << QStringLiteral("temp.svg");
        QTest::newRow("temperature word") << QStringLiteral("温度异常") << QStringLiteral("temp.svg");
        // The text matches both the temperature and the breathing words, and temperature wins, so
        // it has to be tested first.
        QTest::newRow("temperature before breathing") << QStringLiteral("低温呼吸急促") << QStringLiteral("temp.svg");
        QTest::newRow("posture") << QStringLiteral("姿态警告") << QStringLiteral("pos.svg");
        QTest::newRow("prone") << QStringLiteral("趴睡") << QStringLiteral("pos.svg");
        // Only the general word for breathing matches here, which leads to the wave icon and not
        // to the one for rapid breathing.
        QTest::newRow("choking mentions breathing") << QStringLiteral("呛奶/运动/呼吸异常警告") << QStringLiteral("wave.svg");
        QTest::newRow("other") << QStringLiteral("设备报警") << QStringLiteral("alarm.svg");
        // An empty message matches no word and falls through to the general alarm icon, like any
        // unknown text.
        QTest::newRow("empty") << QString() << QStringLiteral("alarm.svg");
    }
    void icon_by_message()
    {
        QFETCH(QString, message);
        QFETCH(QString, icon);
        QCOMPARE(TodoItemCard::icon_name_for_message(message), icon);
    }

    // The icon area appears only when the theme has the file.
    void icon_only_when_file_exists()
    {
        // Only the temperature icon exists in this root. The first card's message maps to it, the
        // second card's to pos.svg, which is not there.
        IconRoot root({QStringLiteral("temp.svg")});
        TodoItemCard with_icon(todo("e1", "高温警告", "", 0), {}, false);
        auto *icon = with_icon.findChild<QLabel *>(QStringLiteral("todo_icon"));
        QVERIFY(icon);
        QCOMPARE(icon->size(), QSize(24, 24));
        QVERIFY(!icon->pixmap().isNull());
        // The picture is 20 pixels wide in a label of 24, which leaves a margin of 2 on each side
        // when it is centred.
        QCOMPARE(icon->pixmap().size(), QSize(20, 20));
        // Only the end of the path is compared, because the root is a temporary folder with a new
        // name on each run.
        QVERIFY(icon->property("icon_path").toString().endsWith(QStringLiteral("/light/temp.svg")));
        TodoItemCard without_icon(todo("e2", "姿态警告", "", 0), {}, false);
        // Without the file the label is not created at all, so no empty square is left in front of
        // the text.
        QVERIFY(!without_icon.findChild<QLabel *>(QStringLiteral("todo_icon")));
    }

    void time_text_data()
    {
        QTest::addColumn<Json>("timestamp");
        QTest::addColumn<QString>("text");
        // The epoch value is worked out from a local date and time, so the expected text holds in
        // whatever time zone the test runs.
        const QDateTime local(QDate(2025, 12, 4), QTime(8, 30, 5));
        // The extra 0.4 seconds must not show: the text ends in whole seconds.
        QTest::newRow("epoch seconds") << Json(double(local.toSecsSinceEpoch()) + 0.4)
                                       << QStringLiteral("2025-12-04 08:30:05");
        // Text without a zone is taken as local time and comes out with the same hour.
        QTest::newRow("iso text") << Json("2025-12-04T08:30:05") << QStringLiteral("2025-12-04 08:30:05");
        QTest::newRow("iso with fraction") << Json("2025-12-04T08:30:05.250") << QStringLiteral("2025-12-04 08:30:05");
        QTest::newRow("absent") << Json() << QString();
    }
    void time_text()
    {
        QFETCH(Json, timestamp);
        QFETCH(QString, text);
        QCOMPARE(TodoItemCard::format_time(timestamp), text);
    }

    void todo_theme_from_settings_data()
    {
        QTest::addColumn<Json>("stored"); // null: key not written
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("secondary");
        // The alpha is 0.65 * 255 = 165.75, cut to 165; rounding up to 166 would make the
        // comparison fail.
        const QColor dark_secondary(255, 255, 255, 165); // rgba(255,255,255,0.65) as the sheet parser reads it
        QTest::newRow("dark") << Json("dark") << true << dark_secondary;
        QTest::newRow("light") << Json("light") << false << QColor(QStringLiteral("#757575"));
        // The stored word is compared exactly, so a capital letter already means light.
        QTest::newRow("other word") << Json("Dark") << false << QColor(QStringLiteral("#757575"));
        // A number in place of the word must neither throw nor count as dark.
        QTest::newRow("not text") << Json(1) << false << QColor(QStringLiteral("#757575"));
    }
    void todo_theme_from_settings()
    {
        QFETCH(Json, stored);
        QFETCH(bool, dark);
        QFETCH(QColor, secondary);
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("theme", stored);
        TodoDialog dialog(QStringLiteral("1"), QStringLiteral("b"), Json::array(), {}, nullptr, 720, &settings);
        QCOMPARE(dialog.is_dark(), dark);
        auto *count = dialog.findChild<QLabel *>(QStringLiteral("count_badge"));
        // The label has no style sheet of its own, so the colour read below must come from a sheet
        // set further up.
        QVERIFY(count->styleSheet().isEmpty());
        const QImage badge = count->grab().toImage();
        // A pixel in the middle of the top edge, three rows down, to meet the badge's fill and not
        // its digit. The colour is the same in both themes.
        QCOMPARE(badge.pixelColor(badge.width() / 2, 3), QColor(QStringLiteral("#10C8BF")));
        auto *footer_label = dialog.findChild<QLabel *>(QStringLiteral("footer_label"));
        // The dialog is not shown here, and style sheet colours reach a widget's palette only when
        // it is polished, so this is asked for explicitly.
        footer_label->ensurePolished();
        QCOMPARE(footer_label->palette().color(QPalette::WindowText), secondary);
        auto *footer = dialog.findChild<QFrame *>(QStringLiteral("footer_frame"));
        footer->ensurePolished();
        QCOMPARE(footer->palette().color(QPalette::Window), QColor(dark ? "#161819" : "#F5F5F5"));
        // Without settings there is no stored theme, and the answer is light.
        QVERIFY(!TodoDialog::theme_is_dark(nullptr));
    }
};

QTEST_MAIN(TestAlarmDialogs)
#include "tst_alarm_dialogs.moc"

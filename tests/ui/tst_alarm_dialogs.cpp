// The alarm action dialog and the to-do dialog with its item cards.
#include "core/settings.h"
#include "support/temp_env.h"
#include "ui/dialogs/alarm_action_dialog.h"
#include "ui/dialogs/todo_dialog.h"
#include "ui/dialogs/todo_item_card.h"
#include "ui/theme/theme_manager.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <stdexcept>

namespace {

QString label_text(const QWidget &root, const char *name)
{
    const auto *label = root.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

const Json FULL_INFO = {
    {"room", "205"}, {"baby_name", "陈安安"}, {"mac", "aa:bb:cc:00:00:07"}, {"alarm_value", "38.7°C"}};

// The dialog as the main window opens it: every line and the information card.
std::unique_ptr<AlarmActionDialog> full_dialog(AlarmActionDialog::Action ignore = {}, const QString &theme = "light")
{
    return std::make_unique<AlarmActionDialog>(
        QStringLiteral("高温警告"), QStringLiteral("高温警告  38.7°C"), std::move(ignore),
        AlarmActionDialog::Action{}, nullptr, QStringLiteral("房间: 205    宝宝: 陈安安    设备MAC: aa:bb:cc:00:00:07"),
        FULL_INFO, theme);
}

// A button's rectangle in the coordinates of the given ancestor.
QRect rect_in(const QWidget *widget, const QWidget *ancestor)
{
    return {widget->mapTo(ancestor, QPoint(0, 0)), widget->size()};
}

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
    QTemporaryDir m_dir;
    QByteArray m_old;
};

} // namespace

class TestAlarmDialogs : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { qApp->setStyleSheet(QString()); }

    void minimum_size_data()
    {
        QTest::addColumn<std::optional<QSize>>("screen");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("full hd") << std::optional<QSize>(QSize(1920, 1080)) << QSize(960, 700);
        QTest::newRow("very large") << std::optional<QSize>(QSize(3840, 2160)) << QSize(1100, 950);
        QTest::newRow("small") << std::optional<QSize>(QSize(1280, 720)) << QSize(850, 700);
        QTest::newRow("between clamps") << std::optional<QSize>(QSize(2001, 1499)) << QSize(1000, 899);
        QTest::newRow("unreadable") << std::optional<QSize>() << QSize(850, 700);
        QTest::newRow("empty") << std::optional<QSize>(QSize(0, 0)) << QSize(850, 700);
    }
    void minimum_size()
    {
        QFETCH(std::optional<QSize>, screen);
        QFETCH(QSize, expected);
        QCOMPARE(AlarmActionDialog::minimum_size_for_screen(screen), expected);
    }

    void minimum_size_follows_primary_screen()
    {
        AlarmActionDialog dialog(QStringLiteral("高温警告"), QString());
        const QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // The minimum of the table, as far as the screen's free area allows.
        QCOMPARE(dialog.minimumSize(), AlarmActionDialog::minimum_size_for_screen(screen->size())
                                           .boundedTo(screen->availableGeometry().size()));
        QVERIFY(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
    }

    void titles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("empty") << QString() << QStringLiteral("设备/脱落警告");
        QTest::newRow("given") << QStringLiteral("姿态警告") << QStringLiteral("姿态警告");
    }
    void titles()
    {
        QFETCH(QString, title);
        QFETCH(QString, shown);
        AlarmActionDialog dialog(title, QString());
        QCOMPARE(dialog.windowTitle(), shown);
        QCOMPARE(label_text(dialog, "title_label"), shown);
    }

    void text_lines_only_when_present_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("detail");
        QTest::newRow("both") << QStringLiteral("房间: 101    宝宝: 小明    设备MAC: aa") << QStringLiteral("高温警告  38.6°C");
        QTest::newRow("header only") << QStringLiteral("房间: 101") << QString();
        QTest::newRow("detail only") << QString() << QStringLiteral("姿态警告  趴睡");
        QTest::newRow("neither") << QString() << QString();
    }
    void text_lines_only_when_present()
    {
        QFETCH(QString, header);
        QFETCH(QString, detail);
        AlarmActionDialog dialog(QStringLiteral("t"), detail, {}, {}, nullptr, header);
        const auto *header_label = dialog.findChild<QLabel *>(QStringLiteral("header_label"));
        const auto *detail_label = dialog.findChild<QLabel *>(QStringLiteral("detail_label"));
        QCOMPARE(header_label != nullptr, !header.isEmpty());
        QCOMPARE(detail_label != nullptr, !detail.isEmpty());
        if (header_label)
            QCOMPARE(header_label->text(), header);
        if (detail_label)
            QCOMPARE(detail_label->text(), detail);
        QCOMPARE(label_text(dialog, "hint_label"), QStringLiteral("请选择如何处理此警报："));
    }

    void device_information_card_data()
    {
        QTest::addColumn<Json>("info");
        QTest::addColumn<bool>("card");
        QTest::addColumn<QStringList>("values"); // room, baby, mac, alarm value ("" = no highlighted row)
        QTest::newRow("absent") << Json::object() << false << QStringList();
        QTest::newRow("empty alarm value")
            << Json{{"room", "101"}, {"baby_name", "小明"}, {"mac", "aa:bb"}, {"alarm_value", ""}} << true
            << QStringList{QStringLiteral("101"), QStringLiteral("小明"), QStringLiteral("aa:bb"), QString()};
        QTest::newRow("with alarm value")
            << Json{{"room", "101"}, {"baby_name", "小明"}, {"mac", "aa:bb"}, {"alarm_value", "38.6°C"}} << true
            << QStringList{QStringLiteral("101"), QStringLiteral("小明"), QStringLiteral("aa:bb"),
                           QStringLiteral("38.6°C")};
        QTest::newRow("defaults") << Json{{"room", ""}} << true
                                  << QStringList{QStringLiteral("未设置"), QStringLiteral("未设置"),
                                                 QStringLiteral("未知"), QString()};
    }
    void device_information_card()
    {
        QFETCH(Json, info);
        QFETCH(bool, card);
        QFETCH(QStringList, values);
        AlarmActionDialog dialog(QStringLiteral("t"), QStringLiteral("d"), {}, {}, nullptr, QString(), info);
        const auto *info_card = dialog.findChild<QFrame *>(QStringLiteral("deviceInfoCard"));
        QCOMPARE(info_card != nullptr, card);
        if (!card)
            return;
        dialog.show();
        for (const QLabel *label : info_card->findChildren<QLabel *>())
            QVERIFY2(label->height() >= label->fontMetrics().height(), qPrintable(label->objectName()));
        QCOMPARE(label_text(*info_card, "info_room_value"), values[0]);
        QCOMPARE(label_text(*info_card, "info_baby_value"), values[1]);
        QCOMPARE(label_text(*info_card, "info_mac_value"), values[2]);
        const auto *alarm = info_card->findChild<QLabel *>(QStringLiteral("info_alarm_value"));
        QCOMPARE(alarm != nullptr, !values[3].isEmpty());
        const int items = info_card->findChildren<QLabel *>().size() / 2;
        QCOMPARE(items, values[3].isEmpty() ? 3 : 4);
        // The separator: a 2 px line in the border colour with 20 px of room
        // above and below on top of the column spacing of 28.
        auto *content = dialog.findChild<QFrame *>(QStringLiteral("contentFrame"));
        const QImage image = content->grab().toImage();
        const int below_card = info_card->geometry().bottom() + 1;
        const int hint_top = dialog.findChild<QLabel *>(QStringLiteral("hint_label"))->geometry().top();
        QList<int> line_rows;
        for (int y = below_card; y < hint_top; ++y) {
            if (image.pixelColor(image.width() / 2, y) == QColor(QStringLiteral("#E5E7EB")))
                line_rows << y;
        }
        QCOMPARE(line_rows.size(), 2);
        QCOMPARE(line_rows.first() - below_card, 28 + 20);
        QCOMPARE(hint_top - (line_rows.last() + 1), 20 + 28);
        if (alarm) {
            QCOMPARE(alarm->text(), values[3]);
            QCOMPARE(label_text(*info_card, "info_alarm_caption"), dialog.windowTitle());
            alarm->ensurePolished();
            QCOMPARE(alarm->palette().color(QPalette::WindowText), QColor(QStringLiteral("#FF6B6B")));
            QCOMPARE(alarm->font().pointSize(), 20);
        }
    }

    // The highlighted reading is captioned with the alarm it belongs to.
    void caption_names_the_alarm_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("value");
        QTest::newRow("fever") << QStringLiteral("高温警告") << QStringLiteral("38.7°C");
        QTest::newRow("breathing pause") << QStringLiteral("呼吸暂停警告") << QStringLiteral("暂停");
        QTest::newRow("low temperature") << QStringLiteral("低温/脱落警告") << QStringLiteral("32.0°C");
        QTest::newRow("posture") << QStringLiteral("姿态警告") << QStringLiteral("趴睡");
        QTest::newRow("rapid breathing") << QStringLiteral("呼吸急促警告") << QStringLiteral("72/min");
    }
    void caption_names_the_alarm()
    {
        QFETCH(QString, message);
        QFETCH(QString, value);
        Json info = FULL_INFO;
        info["alarm_value"] = value.toStdString();
        AlarmActionDialog dialog(message, message + QStringLiteral("  ") + value, {}, {}, nullptr, QString(), info);
        QCOMPARE(label_text(dialog, "info_alarm_caption"), message);
        QCOMPARE(label_text(dialog, "info_alarm_value"), value);
    }

    // The badge shows the theme's warning icon whole, inside its circle.
    void warning_badge_icon_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << QStringLiteral("light");
        QTest::newRow("dark") << QStringLiteral("dark");
    }
    void warning_badge_icon()
    {
        QFETCH(QString, theme);
        auto dialog = full_dialog({}, theme);
        auto *badge = dialog->findChild<QLabel *>(QStringLiteral("warning_badge"));
        QVERIFY(badge);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QCOMPARE(badge->size(), QSize(120, 120));
        const QImage image = badge->grab().toImage().scaled(badge->size());
        const QColor warning(QStringLiteral("#FFAB2B"));
        QRect drawn;
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor p = image.pixelColor(x, y);
                // Opaque strokes only: the circle is the same hue at 15 %.
                if (p.alpha() > 200 && std::abs(p.red() - warning.red()) < 40 &&
                    std::abs(p.green() - warning.green()) < 40 && std::abs(p.blue() - warning.blue()) < 40) {
                    drawn |= QRect(x, y, 1, 1);
                    ++count;
                }
            }
        }
        QVERIFY2(count > 300, qPrintable(QString::number(count)));
        // Clear of the circle's edge on every side, and centred in it.
        QVERIFY2(QRect(16, 16, 88, 88).contains(drawn), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                     .arg(drawn.x()).arg(drawn.y())
                                                                     .arg(drawn.width()).arg(drawn.height())));
        QVERIFY(std::abs(drawn.center().x() - 60) <= 6);
        QVERIFY(std::abs(drawn.center().y() - 60) <= 6);
        QVERIFY(badge->property("icon_path").toString().endsWith(QStringLiteral("/%1/alarm1.svg").arg(theme)));
    }

    // Sized for a screen's free area: never taller or wider, the two buttons
    // inside it and working; the content scrolls where it does not fit.
    void fits_available_screen_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("1280x800") << QSize(1280, 800) << QRect(0, 0, 1280, 800) << true;
        QTest::newRow("1280x800 under a panel") << QSize(1280, 800) << QRect(0, 32, 1280, 736) << true;
        QTest::newRow("1024x600") << QSize(1024, 600) << QRect(0, 0, 1024, 600) << true;
        QTest::newRow("1920x1080") << QSize(1920, 1080) << QRect(0, 0, 1920, 1080) << false;
        QTest::newRow("2560x1440") << QSize(2560, 1440) << QRect(0, 0, 2560, 1440) << false;
    }
    void fits_available_screen()
    {
        QFETCH(QSize, screen);
        QFETCH(QRect, available);
        QFETCH(bool, scrolls);
        int ignores = 0;
        auto dialog = full_dialog([&ignores] { ++ignores; });
        dialog->fit_to_screen(screen, available);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QVERIFY2(dialog->height() <= available.height(), qPrintable(QString::number(dialog->height())));
        QVERIFY(dialog->width() <= available.width());
        QVERIFY(dialog->height() >= std::min(700, available.height()));
        for (const char *name : {"ignore_button", "todo_button"}) {
            auto *button = dialog->findChild<QPushButton *>(QString::fromLatin1(name));
            QVERIFY2(button && button->isVisible(), name);
            QVERIFY2(dialog->rect().contains(rect_in(button, dialog.get())), name);
            QVERIFY(button->height() >= 70);
        }
        auto *scroll = dialog->findChild<QScrollArea *>(QStringLiteral("contentScroll"));
        QVERIFY(scroll);
        QCOMPARE(scroll->verticalScrollBar()->maximum() > 0, scrolls);
        // Everything in the content can be brought into view.
        auto *value = dialog->findChild<QLabel *>(QStringLiteral("info_alarm_value"));
        scroll->ensureWidgetVisible(value);
        QVERIFY(scroll->viewport()->rect().contains(rect_in(value, scroll->viewport())));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("ignore_button")), Qt::LeftButton);
        QCOMPARE(ignores, 1);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
    }

    // Without the seam: the offscreen screen of the test run (800 x 600).
    void fits_the_screen_it_opens_on()
    {
        auto dialog = full_dialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        const QRect available = dialog->screen()->availableGeometry();
        QVERIFY2(available.contains(dialog->frameGeometry()),
                 qPrintable(QStringLiteral("%1x%2").arg(dialog->width()).arg(dialog->height())));
        for (const char *name : {"ignore_button", "todo_button"}) {
            const auto *button = dialog->findChild<QPushButton *>(QString::fromLatin1(name));
            QVERIFY2(available.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())), name);
        }
    }

    // Which button runs which action, and how the dialog ends.
    void choices_data()
    {
        QTest::addColumn<QString>("press"); // button name, or "escape"
        QTest::addColumn<bool>("throwing");
        QTest::addColumn<int>("ignores");
        QTest::addColumn<int>("todos");
        QTest::addColumn<int>("result");
        QTest::newRow("close button") << "close_button" << false << 0 << 0 << int(QDialog::Rejected);
        QTest::newRow("escape") << "escape" << false << 0 << 0 << int(QDialog::Rejected);
        QTest::newRow("ignore") << "ignore_button" << false << 1 << 0 << int(QDialog::Accepted);
        QTest::newRow("to-do") << "todo_button" << false << 0 << 1 << int(QDialog::Accepted);
        QTest::newRow("failing ignore") << "ignore_button" << true << 1 << 0 << int(QDialog::Accepted);
        QTest::newRow("failing to-do") << "todo_button" << true << 0 << 1 << int(QDialog::Accepted);
    }
    void choices()
    {
        QFETCH(QString, press);
        QFETCH(bool, throwing);
        QFETCH(int, ignores);
        QFETCH(int, todos);
        QFETCH(int, result);
        int ignore_runs = 0;
        int todo_runs = 0;
        AlarmActionDialog dialog(
            QStringLiteral("高温警告"), QStringLiteral("高温警告  38.6°C"),
            [&] {
                ++ignore_runs;
                if (throwing)
                    throw std::runtime_error("store down");
            },
            [&] {
                ++todo_runs;
                if (throwing)
                    throw std::runtime_error("store down");
            });
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (press == QLatin1String("escape")) {
            QTest::keyClick(&dialog, Qt::Key_Escape);
        } else {
            auto *button = dialog.findChild<QPushButton *>(press);
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        QCOMPARE(ignore_runs, ignores);
        QCOMPARE(todo_runs, todos);
        QCOMPARE(dialog.result(), result);
        QVERIFY(!dialog.isVisible());
    }

    void absent_actions_only_close()
    {
        AlarmActionDialog dialog(QStringLiteral("t"), QString());
        dialog.show();
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("todo_button")), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // The caller hands the theme in; the parent is not asked.
    void theme_from_caller_data()
    {
        QTest::addColumn<QVariant>("given"); // invalid: not passed
        QTest::addColumn<QString>("parent_theme"); // a dark or light manager under the parent, empty: none
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("background");
        QTest::newRow("not given") << QVariant() << "" << "light" << "#FFFFFF";
        QTest::newRow("dark") << QVariant(QStringLiteral("dark")) << "" << "dark" << "#1F2937";
        QTest::newRow("light") << QVariant(QStringLiteral("light")) << "" << "light" << "#FFFFFF";
        QTest::newRow("unknown name") << QVariant(QStringLiteral("blue")) << "" << "light" << "#FFFFFF";
        QTest::newRow("a dark parent is not probed") << QVariant() << "dark" << "light" << "#FFFFFF";
        QTest::newRow("given wins over the parent") << QVariant(QStringLiteral("dark")) << "light" << "dark" << "#1F2937";
    }
    void theme_from_caller()
    {
        QFETCH(QVariant, given);
        QFETCH(QString, parent_theme);
        QFETCH(QString, theme);
        QFETCH(QString, background);
        QWidget parent;
        if (!parent_theme.isEmpty()) {
            auto *manager = new ThemeManager(&parent);
            manager->set_current_theme(parent_theme);
            parent.setProperty("theme_manager", QVariant::fromValue<QObject *>(manager));
        }
        auto dialog = given.isValid()
                          ? std::make_unique<AlarmActionDialog>(QStringLiteral("t"), QString(), AlarmActionDialog::Action{},
                                                                AlarmActionDialog::Action{}, &parent, QString(),
                                                                Json::object(), given.toString())
                          : std::make_unique<AlarmActionDialog>(QStringLiteral("t"), QString(), AlarmActionDialog::Action{},
                                                                AlarmActionDialog::Action{}, &parent);
        QCOMPARE(dialog->theme(), theme);
        auto *content = dialog->findChild<QFrame *>(QStringLiteral("contentFrame"));
        QVERIFY(content);
        content->ensurePolished();
        QCOMPARE(content->palette().color(QPalette::Window), QColor(background));
    }

    // The dialog's own sizes hold against an application sheet that sets a
    // font size for every widget.
    void fonts_survive_application_sheet()
    {
        qApp->setStyleSheet(QStringLiteral("QWidget { font-size: 12px; }"));
        AlarmActionDialog dialog(QStringLiteral("t"), QStringLiteral("d"), {}, {}, nullptr, QStringLiteral("h"));
        const QList<QPair<const char *, int>> expected = {
            {"title_label", 22}, {"header_label", 22}, {"detail_label", 18}, {"hint_label", 17}};
        for (const auto &[name, points] : expected) {
            auto *label = dialog.findChild<QLabel *>(QString::fromLatin1(name));
            QVERIFY2(label, name);
            label->ensurePolished();
            QCOMPARE(label->font().pointSize(), points);
        }
        auto *ignore = dialog.findChild<QPushButton *>(QStringLiteral("ignore_button"));
        ignore->ensurePolished();
        QCOMPARE(ignore->font().pointSize(), 19);
        QVERIFY(ignore->minimumWidth() >= 220);
        QVERIFY(dialog.findChild<QPushButton *>(QStringLiteral("todo_button"))->minimumWidth() >= 240);
    }

    void todo_dialog_empty()
    {
        TodoDialog dialog(QStringLiteral("101"), QStringLiteral("小明"), Json::array(), {});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("待办理清单"));
        QCOMPARE(label_text(dialog, "empty_label"), QStringLiteral("暂无待办事项 ✨"));
        QCOMPARE(label_text(dialog, "count_badge"), QStringLiteral("0"));
        QCOMPARE(label_text(dialog, "footer_label"), QStringLiteral("无待办事项"));
        QCOMPARE(label_text(dialog, "room_text"), QStringLiteral("房间: 101"));
        QCOMPARE(label_text(dialog, "baby_text"), QStringLiteral("宝宝: 小明"));
        QVERIFY(dialog.item_cards().isEmpty());
        QCOMPARE(dialog.width(), 800);
        QCOMPARE(dialog.height(), 720);
    }

    void todo_counts_keep_opening_numbers()
    {
        QStringList resolved;
        const Json todos = Json::array({todo("e3", "高温警告", "38.6°C", 1764808205.0),
                                        todo("e2", "姿态警告", "趴睡", 1764808105.0),
                                        todo("e1", "呼吸暂停警告", "", 1764808005.0)});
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
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(resolved, QStringList{QStringLiteral("e2")});
        QCOMPARE(button->text(), QStringLiteral("✓ 已办理"));
        QVERIFY(!button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton); // disabled: nothing more
        QCOMPARE(resolved.size(), 1);
        // The count follows at once; the handled card stays in the list.
        QCOMPARE(label_text(dialog, "count_badge"), QStringLiteral("2"));
        QCOMPARE(label_text(dialog, "footer_label"), QStringLiteral("共 2 项待办理"));
        QCOMPARE(dialog.item_cards().size(), 3);
        QVERIFY(dialog.isVisible());
    }

    // The data store's records, absent members included.
    void todo_items_from_the_data_store()
    {
        const QDateTime when(QDate(2025, 12, 4), QTime(8, 30, 5));
        QList<TodoItem> items;
        items.append(TodoItem{QStringLiteral("e2"), when, QStringLiteral("呼吸急促警告"), QStringLiteral("rr"),
                              QStringLiteral("72/min")});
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
        QCOMPARE(label_text(*cards[1], "todo_message"), QString());
        QCOMPARE(label_text(*cards[1], "todo_time"), QString());
        QVERIFY(!cards[1]->findChild<QLabel *>(QStringLiteral("todo_metric")));
        dialog.show();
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
        TodoItemCard::ResolveAction action;
        if (has_action)
            action = [](const QString &) { throw std::runtime_error("locked"); };
        TodoItemCard card(todo("e1", "高温警告", "38.6°C", 1764808205.0), action, false);
        auto *button = card.findChild<QPushButton *>(QStringLiteral("todo_resolve_button"));
        card.show();
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(card.is_resolved());
        QCOMPARE(button->text(), QStringLiteral("✓ 已办理"));
        QVERIFY(!button->isEnabled());
    }

    void icon_by_message_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("icon");
        QTest::newRow("rapid") << QStringLiteral("呼吸急促警告") << QStringLiteral("rr.svg");
        QTest::newRow("pause") << QStringLiteral("呼吸暂停警告") << QStringLiteral("wave.svg");
        QTest::newRow("high") << QStringLiteral("高温警告") << QStringLiteral("temp.svg");
        QTest::newRow("low") << QStringLiteral("低温/脱落警告") << QStringLiteral("temp.svg");
        QTest::newRow("temperature word") << QStringLiteral("温度异常") << QStringLiteral("temp.svg");
        QTest::newRow("temperature before breathing") << QStringLiteral("低温呼吸急促") << QStringLiteral("temp.svg");
        QTest::newRow("posture") << QStringLiteral("姿态警告") << QStringLiteral("pos.svg");
        QTest::newRow("prone") << QStringLiteral("趴睡") << QStringLiteral("pos.svg");
        QTest::newRow("choking mentions breathing") << QStringLiteral("呛奶/运动/呼吸异常警告") << QStringLiteral("wave.svg");
        QTest::newRow("other") << QStringLiteral("设备报警") << QStringLiteral("alarm.svg");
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
        IconRoot root({QStringLiteral("temp.svg")});
        TodoItemCard with_icon(todo("e1", "高温警告", "", 0), {}, false);
        auto *icon = with_icon.findChild<QLabel *>(QStringLiteral("todo_icon"));
        QVERIFY(icon);
        QCOMPARE(icon->size(), QSize(24, 24));
        QVERIFY(!icon->pixmap().isNull());
        QCOMPARE(icon->pixmap().size(), QSize(20, 20));
        QVERIFY(icon->property("icon_path").toString().endsWith(QStringLiteral("/light/temp.svg")));
        TodoItemCard without_icon(todo("e2", "姿态警告", "", 0), {}, false);
        QVERIFY(!without_icon.findChild<QLabel *>(QStringLiteral("todo_icon")));
    }

    void time_text_data()
    {
        QTest::addColumn<Json>("timestamp");
        QTest::addColumn<QString>("text");
        const QDateTime local(QDate(2025, 12, 4), QTime(8, 30, 5));
        QTest::newRow("epoch seconds") << Json(double(local.toSecsSinceEpoch()) + 0.4)
                                       << QStringLiteral("2025-12-04 08:30:05");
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
        const QColor dark_secondary(255, 255, 255, 165); // rgba(255,255,255,0.65) as the sheet parser reads it
        QTest::newRow("dark") << Json("dark") << true << dark_secondary;
        QTest::newRow("light") << Json("light") << false << QColor(QStringLiteral("#757575"));
        QTest::newRow("other word") << Json("Dark") << false << QColor(QStringLiteral("#757575"));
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
        QVERIFY(count->styleSheet().isEmpty());
        const QImage badge = count->grab().toImage();
        QCOMPARE(badge.pixelColor(badge.width() / 2, 3), QColor(QStringLiteral("#10C8BF")));
        auto *footer_label = dialog.findChild<QLabel *>(QStringLiteral("footer_label"));
        footer_label->ensurePolished();
        QCOMPARE(footer_label->palette().color(QPalette::WindowText), secondary);
        auto *footer = dialog.findChild<QFrame *>(QStringLiteral("footer_frame"));
        footer->ensurePolished();
        QCOMPARE(footer->palette().color(QPalette::Window), QColor(dark ? "#161819" : "#F5F5F5"));
        QVERIFY(!TodoDialog::theme_is_dark(nullptr));
    }
};

QTEST_MAIN(TestAlarmDialogs)
#include "tst_alarm_dialogs.moc"

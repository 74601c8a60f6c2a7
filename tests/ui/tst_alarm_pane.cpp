// The ward's alarm pane beside the grid: every shown alarm of every baby in
// priority and then time order, its states, and handling in the docked panel
// instead of a box over the grid. A real main window with its ward and
// history store, offscreen; alarms come from readings where the rules make
// that quick (a fever) and are raised on the real records otherwise.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/history_reads.h"
#include "support/readability.h"
#include "support/temp_env.h"
#include "ui/card/card_ticker.h"
#include "ui/card/device_card.h"
#include "ui/main_window/alarm_handling_panel.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/main_window/alarm_pane_model.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"

#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

struct Ward
{
    FakeClock clock;
    TempEnv env;
    Settings settings{env.config_dir()};
    std::unique_ptr<MainWindow> window;

    explicit Ward(int babies, const QString &theme = QStringLiteral("light"))
    {
        settings.set("theme", jsonutil::ss(theme));
        settings.set("device_detail_password_show_tip", false);
        window = std::make_unique<MainWindow>(settings);
        window->resize(1280, 800);
        window->show();
        for (int i = 0; i < babies; ++i)
            window->add_device_to_ui(device_info(mac_of(i), std::to_string(101 + i)));
        window->update_device_grid_layout();
    }
    ~Ward()
    {
        if (window && window->data_manager())
            window->data_manager()->stop();
    }

    AlarmPane *pane() const { return window->alarm_pane(); }
    AlarmPaneModel *model() const { return pane()->model(); }
    AlarmHandlingPanel *panel() const { return pane()->panel(); }
    DeviceData *record(int i) const { return window->device_hub()->record(mac_of(i)); }
    // Raised on the record: stored and shown by the ward as a rule's raise is.
    void raise(int i, AlarmType type) { record(i)->trigger_alarm(type, alarm_message_of(type)); }
    void fever(int i)
    {
        for (int n = 0; n < 3; ++n)
            window->on_device_data_received(mac_of(i), Json{{"temp", 38.6}});
    }
    QStringList rooms_in_order() const
    {
        QStringList rooms;
        for (const AlarmPaneRow &row : model()->rows())
            rooms << row.room + u' ' + row.alarm_text;
        return rooms;
    }
    int row_of(int i, AlarmType type) const
    {
        for (int r = 0; r < model()->rowCount(); ++r) {
            const AlarmPaneRow *row = model()->row(r);
            if (row->key == mac_of(i) && row->type == type)
                return r;
        }
        return -1;
    }
    // A nurse's press on the row, where it is drawn.
    bool press_row(int i, AlarmType type) const
    {
        const int r = row_of(i, type);
        if (r < 0)
            return false;
        QListView *list = pane()->list();
        const QRect rect = list->visualRect(model()->index(r));
        if (!list->viewport()->rect().contains(rect.center()))
            list->scrollTo(model()->index(r));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(model()->index(r)).center());
        return true;
    }
    QPushButton *button(const char *name) const { return panel()->findChild<QPushButton *>(QLatin1String(name)); }
    AlarmRecord event(const QString &event_id) const
    {
        window->data_manager()->flush_pending_writes();
        for (int i = 0; i < 64; ++i) {
            for (const AlarmRecord &row : window->data_manager()->get_alarm_history(mac_of(i), 24))
                if (row.event_id == event_id)
                    return row;
        }
        return {};
    }
    QStringList actions(int i, const QString &event_id) const
    {
        window->data_manager()->flush_pending_writes();
        QStringList out;
        for (const ProcessLogRecord &log : history_reads::stored_process_logs(window->data_manager()->db_path(), mac_of(i)))
            if (log.event_id == event_id)
                out << log.action.value_or(QString());
        return out;
    }
};

bool modal_or_dialog_shown()
{
    if (QApplication::activeModalWidget())
        return true;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog *>(w) && w->isVisible())
            return true;
    return false;
}

} // namespace

class TestAlarmPane : public QObject
{
    Q_OBJECT

private slots:
    void init() { CardTicker::shared().stop_all(); }

    // High before medium before low; within one, the oldest first; ended
    // (latched) and paused alarms stay listed with their state.
    void order_and_states()
    {
        Ward w(5);
        w.raise(0, AlarmType::HIGH_TEMP);
        w.clock.advance(5);
        w.raise(1, AlarmType::BATTERY_LOW);
        w.clock.advance(5);
        w.raise(2, AlarmType::BREATHING_WEAK);
        w.clock.advance(5);
        w.raise(3, AlarmType::POSTURE_ABNORMAL);
        w.clock.advance(5);
        w.raise(4, AlarmType::BREATHING_WEAK);
        // At once: no turn of the event loop between the raise and the list.
        QCOMPARE(w.rooms_in_order(), (QStringList{"103 呼吸暂停", "105 呼吸暂停", "101 高温", "104 姿态",
                                                  "102 电量低"}));
        QCOMPARE(w.model()->count_of(AlarmPriority::HIGH), 2);

        // A second alarm of one baby is a row of its own, in its own place.
        w.clock.advance(1);
        w.raise(0, AlarmType::BREATHING_WEAK);
        QCOMPARE(w.rooms_in_order().at(2), QStringLiteral("101 呼吸暂停"));

        for (const AlarmPaneRow &row : w.model()->rows())
            QCOMPARE(row.state_text, QStringLiteral("正在报警"));
        const AlarmPaneRow *fever = w.model()->row(w.row_of(0, AlarmType::HIGH_TEMP));
        QCOMPARE(fever->since_text, QDateTime::fromMSecsSinceEpoch(qint64((w.clock.now() - 21) * 1000))
                                        .toString(QStringLiteral("HH:mm:ss")));

        // Ended unhandled: latched, still listed, in its place.
        w.record(0)->clear_alarm(AlarmType::HIGH_TEMP);
        const int latched = w.row_of(0, AlarmType::HIGH_TEMP);
        QVERIFY(latched >= 0);
        QCOMPARE(w.model()->row(latched)->state_text, QStringLiteral("已恢复"));
        QCOMPARE(w.model()->row(latched)->state, AlarmPaneRow::State::LATCHED);

        // Paused by the page keys: a countdown that follows the clock at the tick.
        w.window->device_hub()->ignore_all_alarms();
        QVERIFY(w.row_of(0, AlarmType::HIGH_TEMP) < 0); // acknowledged: gone
        const int battery = w.row_of(1, AlarmType::BATTERY_LOW);
        QCOMPARE(w.model()->row(battery)->state_text, QStringLiteral("已暂停 2:00"));
        QSignalSpy changed(w.model(), &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(w.model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(w.model(), &QAbstractItemModel::modelReset);
        w.clock.advance(31);
        w.pane()->refresh();
        QCOMPARE(w.model()->row(battery)->state_text, QStringLiteral("已暂停 1:29"));
        QVERIFY(changed.size() > 0);
        QCOMPARE(inserted.size() + reset.size(), 0);
        // Nothing counting differently: nothing to tell the view.
        changed.clear();
        w.pane()->refresh();
        QCOMPARE(changed.size(), 0);
    }

    // Two babies alarming; the panel open for one; a third alarm while it is
    // open shows in the list at once, above the panel, and no box is open.
    // A pause another station set names that station (its text cleaned);
    // one set here, or a station the lookup does not know, keeps the usual words.
    void pause_set_elsewhere_names_the_station()
    {
        Ward w(2);
        w.fever(0);
        w.fever(1);
        const QString elsewhere = w.record(0)->alarm_condition(AlarmType::HIGH_TEMP).event_id;
        QVERIFY(!elsewhere.isEmpty());
        w.model()->set_handled_by([&elsewhere](const QString &event_id) {
            return event_id == elsewhere ? QStringLiteral("二号房\n伪造") : QString();
        });
        w.window->device_hub()->ignore_all_alarms();
        const int theirs = w.row_of(0, AlarmType::HIGH_TEMP);
        const int ours = w.row_of(1, AlarmType::HIGH_TEMP);
        QVERIFY(theirs >= 0 && ours >= 0);
        QCOMPARE(w.model()->row(theirs)->state_text, QStringLiteral("由 二号房 伪造 处理 2:00"));
        const QString here = w.model()->row(ours)->state_text;
        QVERIFY2(!here.startsWith(u'由') && here.endsWith(QStringLiteral(" 2:00")), qPrintable(here));
    }

    void new_alarm_shows_while_handling()
    {
        Ward w(3);
        w.window->resize(1024, 768);
        w.fever(0);
        w.clock.advance(2);
        w.raise(1, AlarmType::POSTURE_ABNORMAL);
        QCOMPARE(w.model()->rowCount(), 2);

        QVERIFY(w.press_row(0, AlarmType::HIGH_TEMP));
        QVERIFY(w.panel()->is_open());
        QVERIFY(w.panel()->isVisible());
        QCOMPARE(w.panel()->key(), mac_of(0));
        QCOMPARE(w.panel()->category(), std::optional<AlarmCategory>(AlarmCategory::TEMPERATURE));
        QCOMPARE(w.panel()->findChild<QLabel *>(QStringLiteral("handling_room"))->text(), QStringLiteral("101"));
        QCOMPARE(w.panel()->findChild<QLabel *>(QStringLiteral("handling_value"))->text(), QStringLiteral("38.6°C"));
        QVERIFY(w.model()->data(w.model()->index(w.row_of(0, AlarmType::HIGH_TEMP)), AlarmPaneModel::OpenRole).toBool());
        QVERIFY(!modal_or_dialog_shown());

        w.clock.advance(1);
        w.raise(2, AlarmType::BREATHING_WEAK);
        QCOMPARE(w.model()->rowCount(), 3);
        QCOMPARE(w.model()->row(0)->key, mac_of(2)); // high, at the top
        QVERIFY(w.panel()->is_open());
        QCOMPARE(w.panel()->key(), mac_of(0)); // the panel stays with the nurse's alarm
        QApplication::processEvents();
        QListView *list = w.pane()->list();
        QVERIFY(list->isVisible());
        QVERIFY2(list->height() >= 2 * AlarmPane::row_height(), qPrintable(QString::number(list->height())));
        QVERIFY(list->viewport()->rect().intersects(list->visualRect(w.model()->index(0))));
        QVERIFY(!modal_or_dialog_shown());

        // A press on the new one switches the panel to it.
        QVERIFY(w.press_row(2, AlarmType::BREATHING_WEAK));
        QCOMPARE(w.panel()->key(), mac_of(2));
        QCOMPARE(w.panel()->category(), std::optional<AlarmCategory>(AlarmCategory::BREATHING_PAUSE));
        QVERIFY(!w.record(0)->alarm_condition(AlarmType::HIGH_TEMP).handled);
    }

    void choice_reaches_the_ward_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("ended"); // the fever ended before the choice
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("row_state"); // empty: the row is gone
        QTest::addColumn<QString>("said");
        QTest::newRow("ignore") << "ignore_button" << false << "ignored" << "ignored" << "已忽略 2:00"
                                << "已忽略：101 宝宝 高温，声音暂停 2 分钟";
        QTest::newRow("to-do") << "todo_button" << false << "pending" << "added_to_todo" << "已加入待办 2:00"
                               << "已加入待办：101 宝宝 高温，声音暂停 2 分钟";
        QTest::newRow("close") << "close_choice_button" << false << "ignored" << "paused" << "已暂停 2:00"
                               << "已关闭：101 宝宝 高温，声音暂停 2 分钟";
        QTest::newRow("ended, ignore") << "ignore_button" << true << "ignored" << "ignored" << ""
                                       << "已忽略：101 宝宝 高温，已确认";
    }

    // The choice goes to the ward for the event the panel shows: the
    // alarm is paused (or acknowledged), the event's status and log follow,
    // and the row and the pane say what was done.
    void choice_reaches_the_ward()
    {
        QFETCH(QString, button);
        QFETCH(bool, ended);
        QFETCH(QString, status);
        QFETCH(QString, action);
        QFETCH(QString, row_state);
        QFETCH(QString, said);
        Ward w(2);
        w.fever(0);
        w.raise(1, AlarmType::POSTURE_ABNORMAL);
        const QString event_id = w.record(0)->alarm_condition(AlarmType::HIGH_TEMP).event_id;
        QVERIFY(!event_id.isEmpty());
        if (ended)
            w.record(0)->clear_alarm(AlarmType::HIGH_TEMP);
        w.window->on_alarm_action_requested(mac_of(0), AlarmCategory::TEMPERATURE);
        QVERIFY(w.panel()->is_open());
        QCOMPARE(w.panel()->event_id(), event_id);
        QVERIFY(w.window->device_hub()->alarm_wants_sound());

        QTest::mouseClick(w.button(qPrintable(button)), Qt::LeftButton);
        QVERIFY(!w.panel()->is_open());
        const AlarmCondition &c = w.record(0)->alarm_condition(AlarmType::HIGH_TEMP);
        QCOMPARE(c.shown(), !ended);
        if (!ended) {
            QVERIFY(c.handled);
            QVERIFY(w.record(0)->is_alarm_paused(AlarmType::HIGH_TEMP));
        }
        const int row = w.row_of(0, AlarmType::HIGH_TEMP);
        QCOMPARE(row >= 0 ? w.model()->row(row)->state_text : QString(), row_state);
        QVERIFY(w.pane()->last_action_text().endsWith(said));
        QCOMPARE(w.event(event_id).status.value_or(QString()), status);
        QVERIFY2(w.actions(0, event_id).contains(action), qPrintable(w.actions(0, event_id).join(u',')));
        // The other baby's alarm is untouched and still heard.
        QVERIFY(!w.record(1)->alarm_condition(AlarmType::POSTURE_ABNORMAL).handled);
        QVERIFY(w.window->device_hub()->alarm_wants_sound());
        if (button == u"todo_button")
            QTRY_COMPARE(w.window->device_grid()->card(mac_of(0))->pending_count(), 1);
    }

    // The panel acts on the episode it was opened for: one that ended and
    // came back is a new alarm, and the old panel's choice leaves it alone.
    void new_episode_not_handled_by_old_panel()
    {
        Ward w(1);
        w.raise(0, AlarmType::POSTURE_ABNORMAL);
        const QString first = w.record(0)->alarm_condition(AlarmType::POSTURE_ABNORMAL).event_id;
        QVERIFY(w.press_row(0, AlarmType::POSTURE_ABNORMAL));
        QCOMPARE(w.panel()->event_id(), first);

        w.record(0)->clear_alarm(AlarmType::POSTURE_ABNORMAL);
        w.clock.advance(3);
        w.raise(0, AlarmType::POSTURE_ABNORMAL); // replaces the latched one
        const QString second = w.record(0)->alarm_condition(AlarmType::POSTURE_ABNORMAL).event_id;
        QVERIFY(second != first);
        QVERIFY(w.panel()->is_open());
        QVERIFY2(w.panel()->notice_text().contains(QStringLiteral("已结束")), qPrintable(w.panel()->notice_text()));
        QVERIFY(!w.button("ignore_button")->isEnabled());

        QVERIFY(!w.panel()->choose(DeviceHub::AlarmChoice::IGNORE));
        QVERIFY(!w.record(0)->alarm_condition(AlarmType::POSTURE_ABNORMAL).handled);
        QVERIFY(w.window->device_hub()->alarm_wants_sound());
        QCOMPARE(w.event(second).status.value_or(QString()), QStringLiteral("new"));
        QCOMPARE(w.model()->row(0)->state_text, QStringLiteral("正在报警"));

        // Opened again for the new one, it acts.
        QVERIFY(w.press_row(0, AlarmType::POSTURE_ABNORMAL));
        QCOMPARE(w.panel()->event_id(), second);
        QVERIFY(w.panel()->choose(DeviceHub::AlarmChoice::IGNORE));
        QCOMPARE(w.event(second).status.value_or(QString()), QStringLiteral("ignored"));
    }

    // A new alarm of another type of the same category would be paused with
    // it: the panel names it first and acts on the second press.
    void same_category_newcomer_is_named_first()
    {
        Ward w(1);
        w.raise(0, AlarmType::SENSOR_UNWORN);
        w.window->on_alarm_action_requested(mac_of(0), AlarmCategory::TECHNICAL);
        QCOMPARE(w.panel()->alarm_type(), std::optional<AlarmType>(AlarmType::SENSOR_UNWORN));
        w.clock.advance(1);
        w.raise(0, AlarmType::BATTERY_LOW);

        QVERIFY(!w.panel()->choose(DeviceHub::AlarmChoice::IGNORE));
        QVERIFY(w.panel()->notice_text().contains(alarm_message_of(AlarmType::BATTERY_LOW)));
        QVERIFY(!w.record(0)->alarm_condition(AlarmType::BATTERY_LOW).handled);
        QVERIFY(!w.record(0)->alarm_condition(AlarmType::SENSOR_UNWORN).handled);

        QVERIFY(w.panel()->choose(DeviceHub::AlarmChoice::IGNORE));
        QVERIFY(w.record(0)->alarm_condition(AlarmType::BATTERY_LOW).handled);
        QVERIFY(w.record(0)->alarm_condition(AlarmType::SENSOR_UNWORN).handled);
    }

    // A card press (and the hidden-alarm notice, which presses for it) opens
    // the docked panel, never a modal box; Escape and ✕ fold it away without
    // acting; a device that goes while it is open is named, not acted on.
    void card_press_escape_and_removal()
    {
        Ward w(2);
        w.fever(0);
        w.raise(0, AlarmType::BREATHING_WEAK);
        DeviceCard *card = w.window->device_grid()->card(mac_of(0));
        card->press_alarm_line();
        QVERIFY(!modal_or_dialog_shown());
        QVERIFY(w.panel()->is_open());
        QCOMPARE(w.panel()->category(), std::optional<AlarmCategory>(AlarmCategory::BREATHING_PAUSE)); // the card's most urgent

        QApplication::setActiveWindow(w.window.get());
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        QTest::keyClick(w.window.get(), Qt::Key_Escape);
        QVERIFY(!w.panel()->is_open());
        QVERIFY(!w.record(0)->alarm_condition(AlarmType::BREATHING_WEAK).handled);
        const QString event_id = w.record(0)->alarm_condition(AlarmType::BREATHING_WEAK).event_id;
        QCOMPARE(w.event(event_id).status.value_or(QString()), QStringLiteral("new"));

        card->press_alarm_line();
        QTest::mouseClick(w.panel()->findChild<QPushButton *>(QStringLiteral("handling_close")), Qt::LeftButton);
        QVERIFY(!w.panel()->is_open());
        QVERIFY(!w.record(0)->alarm_condition(AlarmType::BREATHING_WEAK).handled);

        w.raise(1, AlarmType::POSTURE_ABNORMAL);
        QVERIFY(w.press_row(1, AlarmType::POSTURE_ABNORMAL));
        w.window->on_device_deleted(mac_of(1));
        QVERIFY(w.panel()->is_open());
        QVERIFY(w.panel()->notice_text().contains(QStringLiteral("不在面板上")));
        QVERIFY(!w.button("todo_button")->isEnabled());
        QCOMPARE(w.row_of(1, AlarmType::POSTURE_ABNORMAL), -1);
        QVERIFY(!w.panel()->choose(DeviceHub::AlarmChoice::TODO));
    }

    void readable_in_both_themes_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << "light";
        QTest::newRow("dark") << "dark";
    }

    // Text of at least 20 px, rows and buttons large enough to press, and
    // every row's text standing out from its colour in both themes.
    void readable_in_both_themes()
    {
        QFETCH(QString, theme);
        Ward w(4, theme);
        QCOMPARE(w.pane()->is_dark(), theme == u"dark");
        for (auto text : {AlarmPane::RowText::ROOM, AlarmPane::RowText::BABY, AlarmPane::RowText::ALARM,
                          AlarmPane::RowText::SINCE, AlarmPane::RowText::STATE})
            QVERIFY(QFontInfo(AlarmPane::row_font(text)).pixelSize() >= AlarmPane::MIN_TEXT_PX);
        w.raise(0, AlarmType::BREATHING_WEAK);
        w.raise(1, AlarmType::HIGH_TEMP);
        w.raise(2, AlarmType::BATTERY_LOW);
        w.raise(3, AlarmType::POSTURE_ABNORMAL);
        w.record(3)->silence_alarm_by_type(AlarmCategory::POSTURE);
        w.raise(2, AlarmType::SENSOR_UNWORN);
        w.record(2)->clear_alarm(AlarmType::SENSOR_UNWORN); // latched
        w.pane()->refresh();
        QApplication::processEvents();

        QListView *list = w.pane()->list();
        const QImage shot = w.pane()->grab().toImage();
        for (int r = 0; r < w.model()->rowCount(); ++r) {
            const QRect rect = list->visualRect(w.model()->index(r));
            QVERIFY(rect.height() >= AlarmPane::MIN_ROW_PX);
            // The text part of the row, clear of the priority mark.
            const QRect text_area(list->viewport()->mapTo(w.pane(), rect.topLeft()) + QPoint(44, 6),
                                  QSize(rect.width() - 56, rect.height() - 12));
            const double contrast = readability::of_text(shot, text_area);
            QVERIFY2(contrast >= 3.0, qPrintable(QStringLiteral("%1: %2").arg(w.model()->row(r)->state_text).arg(contrast)));
        }

        w.window->on_alarm_action_requested(mac_of(1), AlarmCategory::TEMPERATURE);
        QApplication::processEvents();
        for (QLabel *label : w.panel()->findChildren<QLabel *>()) {
            label->ensurePolished();
            QVERIFY2(QFontInfo(label->font()).pixelSize() >= AlarmPane::MIN_TEXT_PX, qPrintable(label->objectName()));
        }
        for (const char *name : {"ignore_button", "todo_button", "close_choice_button"}) {
            QPushButton *b = w.button(name);
            QVERIFY(b->height() >= AlarmPane::MIN_ROW_PX);
            QVERIFY(QFontInfo(b->font()).pixelSize() >= AlarmPane::MIN_TEXT_PX);
        }
    }
};

QTEST_MAIN(TestAlarmPane)
#include "tst_alarm_pane.moc"

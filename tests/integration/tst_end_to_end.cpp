// The whole dashboard against a real broker and the centre simulator: sign-in
// through the login window, the start-up stages, the grid, a breathing pause
// becoming a stored and sounding alarm, the alarm action and to-do flows, the
// page keys, a block behind the PIN, the offline time-out and logout, driven through the
// same hand-over code the program runs.
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "db/migration_manager.h"
#include "models/device_data.h"
#include "support/fake_clock.h"
#include "support/history_reads.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/app_controller.h"
#include "ui/card/device_card.h"
#include "ui/main_window/alarm_handling_panel.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/dialogs/password_dialog.h"
#include "ui/dialogs/todo_dialog.h"
#include "ui/login/login_window.h"
#include "core/device_hub.h"
#include "core/update_checker.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The label is looked up by its object name, here and in notification(), so renaming it in the
// card breaks both helpers. The click is delivered before this returns, so a caller can check its
// effect on the next line.
void press_alarm_line(DeviceCard *card)
{
    QTest::mouseClick(card->findChild<QLabel *>(QStringLiteral("notification_label")), Qt::LeftButton);
}

// Reads the text as it stands at the moment of the call; a caller that expects a later change has
// to wait for it first.
QString notification(DeviceCard *card)
{
    return card->findChild<QLabel *>(QStringLiteral("notification_label"))->text();
}

} // namespace

// One long slot carries the whole scenario, so its stages share the broker, the simulator and the
// controller that the members hold. initTestCase must have filled everything but the controller,
// which the scenario creates itself.
class TestEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void whole_dashboard();
    void cleanupTestCase();

private:
    // Gives the newest event of that type from the last 24 hours, or nothing. Most callers
    // dereference the result at once, so they call it only where the alarm has already been seen
    // on the record.
    std::optional<AlarmRecord> event_of(const QString &mac, const QString &alarm_type);
    // Gives the logged actions of one event, in the order the store returns them. It does not
    // flush pending writes itself: its callers run event_of just before, which does.
    QStringList actions_of(const QString &mac, const QString &event_id);
    // Asked of the controller each time, because the window exists only between sign-in and
    // logout. record() and card() go through it, so none of the three helpers may be used once the
    // window is gone.
    MainWindow *window() const { return m_controller->main_window(); }
    DeviceData *record(const QString &mac) const { return window()->device_hub()->record(mac); }
    DeviceCard *card(const QString &mac) const { return window()->device_grid()->card(mac); }

    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<AppController> m_controller;
    // Keyed by room number, the empty room included: its device is found with QString(). The
    // stages choose their devices through this map, so the order in which the centre lists them
    // does not matter.
    QMap<QString, QString> m_mac_by_room;
    QMap<QString, int> m_id_by_mac;
    // Used twice: stored as the device's threshold before the program starts, and as the base of
    // the deadline the alarm has to meet, so both move together if it changes.
    double m_pause_seconds = 5;
};

// Builds the world from the outside in: environment, broker, simulator on the broker's port, rooms
// at the centre, local database, settings. A failure here keeps the scenario from running, but
// cleanupTestCase is still called.
void TestEndToEnd::initTestCase()
{
    jsonutil::register_metatype();
    m_env = std::make_unique<TempEnv>();
    m_broker = std::make_unique<MosquittoFixture>();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    m_sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    // One device for each entry of the room list below. The count is checked again on the reply,
    // since the loop indexes the rooms by the device's position.
    options.devices = 5;
    options.mqtt_port = m_broker->port();
    options.rate_hz = 2;
    QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
    QVERIFY(m_sim->wait_mqtt_connected());

    // Rooms in a scrambled order, one of them empty.
    const QString token = m_sim->login();
    QVERIFY(!token.isEmpty());
    const Json devices = m_sim->request("GET", QStringLiteral("/api/devices/"), Json(), token).json();
    QCOMPARE(devices.size(), 5u);
    // Chosen so that each wrong order shows: plain text order would put 10 before 2, a
    // case-sensitive one says nothing about A1 and a2 side by side, and the empty room has to come
    // last though it would sort first.
    const QStringList rooms = {QStringLiteral("10"), QStringLiteral("2"), QStringLiteral("A1"), QStringLiteral("a2"),
                               QString()};
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const int id = devices[i]["id"].get<int>();
        // Lower case is the form used for every later lookup in the window's records and cards.
        const QString mac = jsonutil::qs(devices[i]["mac_address"].get<std::string>()).toLower();
        const QString room = rooms.at(static_cast<qsizetype>(i));
        const auto reply = m_sim->request("PUT", QStringLiteral("/api/devices/%1").arg(id),
                                          Json{{"room_number", jsonutil::ss(room)}}, token);
        // A room that was not stored would only surface much later, as a wrong grid order, so each
        // reply is checked here.
        QCOMPARE(reply.status, 200);
        m_mac_by_room.insert(room, mac);
        m_id_by_mac.insert(mac, id);
    }

    // What main does before any window: the history database at its version.
    db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
    // A shorter breathing-pause threshold for the device in room 2, kept
    // locally the way the detail window keeps it.
    {
        // A store of its own, stopped and destroyed before the controller is created, so the
        // threshold is already in place when the dashboard loads its devices.
        DataManager store;
        store.save_device_config(m_mac_by_room.value(QStringLiteral("2")), Json(),
                                 Json{{"breathing_pause_seconds", m_pause_seconds}});
        store.stop();
    }

    // The controller keeps using this object, so it is filled before the controller exists and
    // outlives it in cleanupTestCase. The PIN set here is the one typed into the password dialog
    // later.
    m_settings = std::make_unique<Settings>(m_env->config_dir());
    m_settings->set("server_url", jsonutil::ss(m_sim->base_url()));
    m_settings->set("theme", "light");
    m_settings->set("device_detail_password_show_tip", false);
    m_settings->set("device_detail_password", "2468");
}

// Takes things down in reverse order of use. The pointers are checked because this also runs after
// an initTestCase that stopped halfway, when the simulator or the broker may never have been
// created.
void TestEndToEnd::cleanupTestCase()
{
    // Goes first: the controller was built on *m_settings and its window talks to the simulator
    // and the broker, so all three must still be there while it is destroyed.
    m_controller.reset();
    // One pass of the event loop, so objects released with deleteLater are gone before the
    // settings are.
    QTest::qWait(0);
    m_settings.reset();
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
    m_env.reset();
}

std::optional<AlarmRecord> TestEndToEnd::event_of(const QString &mac, const QString &alarm_type)
{
    // Events may still be waiting to be written; without the flush a row raised a moment ago could
    // be missing from the query.
    window()->data_manager()->flush_pending_writes();
    for (const AlarmRecord &row : window()->data_manager()->get_alarm_history(mac, 24))
        if (row.alarm_type == alarm_type)
            return row; // newest first
    return std::nullopt;
}

QStringList TestEndToEnd::actions_of(const QString &mac, const QString &event_id)
{
    QStringList actions;
    // Read from the database file itself, so the check covers what was stored and not what the
    // window remembers. A row without an action is listed as an empty string, which makes the
    // comparison fail visibly.
    for (const ProcessLogRecord &row : history_reads::stored_process_logs(window()->data_manager()->db_path(), mac))
        if (row.event_id == event_id)
            actions.append(row.action.value_or(QString()));
    return actions;
}

// The stages run in a fixed order and build on each other: the alarm ignored early must stay
// handled for the page-key count, and the first room's device is reused under the block. The first
// failed check ends the whole run.
void TestEndToEnd::whole_dashboard()
{
    m_controller = std::make_unique<AppController>(*m_settings, false);
    QSignalSpy exit_spy(m_controller.get(), &AppController::exit_requested);
    QList<int> stages;
    // Hooked up before start() and, through this signal, as soon as the window exists, so that
    // even the first progress value is caught.
    connect(m_controller.get(), &AppController::main_window_created, this, [&](MainWindow *created) {
        connect(created, &MainWindow::startup_progress, this, [&](const QString &, int percent) { stages.append(percent); });
    });

    // --- sign-in ---
    m_controller->start();
    // A QPointer turns null when its window is deleted, which a plain pointer would not show.
    QPointer<LoginWindow> login = m_controller->login_window();
    QVERIFY(login && login->isVisible());
    login->findChild<QLineEdit *>(QStringLiteral("username_edit"))->setText(m_sim->account());
    login->findChild<QLineEdit *>(QStringLiteral("password_edit"))->setText(m_sim->password());
    login->findChild<QPushButton *>(QStringLiteral("login_button"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(stages.contains(100), 15000);
    // Compared as a whole list: a stage that is skipped, repeated or out of order fails, not only
    // a missing 100.
    QCOMPARE(stages, (QList<int>{10, 20, 40, 60, 80, 90, 100}));
    // Only a completed start-up starts the automatic update checks.
    QVERIFY(window()->update_checker());
    QVERIFY(window()->update_checker()->startup_timer()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!login->isVisible(), 3000); // closes 300 ms after completion
    // Kept to prove after the logout that this very window was destroyed and not merely hidden.
    QPointer<MainWindow> first_window = window();
    QVERIFY(first_window && first_window->isVisible());
    QVERIFY(first_window->is_mqtt_connected());

    // --- the grid in room order ---
    QStringList placed;
    for (const QString &key : window()->sorted_device_keys())
        placed.append(record(key)->room_number);
    QCOMPARE(placed, (QStringList{QStringLiteral("2"), QStringLiteral("10"), QStringLiteral("A1"), QStringLiteral("a2"),
                                  QString()}));
    QTRY_COMPARE_WITH_TIMEOUT(window()->findChild<QLabel *>(QStringLiteral("badge_online"))->text(),
                              QStringLiteral("在线: 5"), 5000);

    // --- a breathing pause: alarm, stored event, sound ---
    const QString pause_mac = m_mac_by_room.value(QStringLiteral("2"));
    // Shows that the value stored before the start reached the rules; with the default threshold
    // the timing below would prove nothing.
    QCOMPARE(record(pause_mac)->alarm_rule_settings().breathing_pause_seconds, m_pause_seconds);
    QElapsedTimer since_switch;
    QVERIFY(m_sim->set_scenario(pause_mac, QStringLiteral("breathing_pause")));
    since_switch.start();
    // The threshold plus two seconds for the readings to arrive: with 5 seconds configured the
    // limit is (5 + 2) * 1000 = 7000 ms.
    QTRY_VERIFY_WITH_TIMEOUT(record(pause_mac)->current_alarms.contains(AlarmType::BREATHING_WEAK),
                             static_cast<int>((m_pause_seconds + 2) * 1000));
    // The retry macro may run somewhat past its time-out, so the limit is checked once more on the
    // clock started at the switch.
    QVERIFY(since_switch.elapsed() <= (m_pause_seconds + 2) * 1000);
    QCOMPARE(notification(card(pause_mac)), QStringLiteral("呼吸暂停警告"));
    const std::optional<AlarmRecord> pause_event = event_of(pause_mac, QStringLiteral("breathing_weak"));
    // Both the event and its identifier are tested before the identifier is dereferenced below.
    QVERIFY(pause_event && pause_event->event_id);
    // The fixed 4 opens the third group, the version, and the 8, 9, a or b opens the fourth, the
    // variant, so a UUID of another version does not match.
    static const QRegularExpression uuid4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QVERIFY(uuid4.match(*pause_event->event_id).hasMatch());
    QCOMPARE(pause_event->metric_type.value_or(QString()), QStringLiteral("wave"));
    QCOMPARE(pause_event->metric_value_text.value_or(QString()), QStringLiteral("暂停"));
    QVERIFY(window()->is_alarm_sound_playing());
    QCOMPARE(window()->sound_player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::HIGH));

    // --- the alarm line: "忽略" ---
    // In the alarm pane's docked panel, never a box over the grid.
    press_alarm_line(card(pause_mac));
    // Checked right after the click: the panel belongs to the window, so no modal dialog may have
    // opened.
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(window()->alarm_pane()->panel()->key(), pause_mac);
    window()->alarm_pane()->panel()->findChild<QPushButton *>(QStringLiteral("ignore_button"))->click();
    QCOMPARE(event_of(pause_mac, QStringLiteral("breathing_weak"))->status.value_or(QString()), QStringLiteral("ignored"));
    QCOMPARE(actions_of(pause_mac, *pause_event->event_id), QStringList{QStringLiteral("ignored")});
    // Ignoring silences the alarm but does not end it: the sound stops while the next line still
    // finds the condition on the record.
    QVERIFY(!window()->is_alarm_sound_playing());
    QVERIFY(record(pause_mac)->current_alarms.contains(AlarmType::BREATHING_WEAK));
    // Handled, not over: the line counts the audio pause down.
    QVERIFY2(notification(card(pause_mac)).startsWith(QStringLiteral("呼吸暂停 已静音 ")),
             qPrintable(notification(card(pause_mac))));

    // --- "加入待办", then resolved in the to-do dialog ---
    const QString fever_mac = m_mac_by_room.value(QStringLiteral("10"));
    QVERIFY(m_sim->set_scenario(fever_mac, QStringLiteral("fever")));
    QTRY_VERIFY_WITH_TIMEOUT(record(fever_mac)->current_alarms.contains(AlarmType::HIGH_TEMP), 10000);
    // The first alarm is already silenced, so the sound heard now belongs to the new one.
    QVERIFY(window()->is_alarm_sound_playing());
    // Taken before the alarm is handled, so the log rows can be matched to this event afterwards.
    const QString fever_event = *event_of(fever_mac, QStringLiteral("high_temp"))->event_id;
    auto *todo_button = card(fever_mac)->findChild<QPushButton *>(QStringLiteral("todo_button"));
    QVERIFY(!todo_button->property("pending").toBool());
    // In the alarm pane's docked panel, never a box over the grid.
    press_alarm_line(card(fever_mac));
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(window()->alarm_pane()->panel()->key(), fever_mac);
    // The panel's button has the same object name as the one on the card, so the search has to
    // start at the panel.
    window()->alarm_pane()->panel()->findChild<QPushButton *>(QStringLiteral("todo_button"))->click();
    QCOMPARE(event_of(fever_mac, QStringLiteral("high_temp"))->status.value_or(QString()), QStringLiteral("pending"));
    QCOMPARE(actions_of(fever_mac, fever_event), QStringList{QStringLiteral("added_to_todo")});
    QVERIFY(!window()->is_alarm_sound_playing());
    QVERIFY(todo_button->property("pending").toBool());
    QCOMPARE(todo_button->text(), QStringLiteral("待办 1")); // the open to-do counted on the card

    // Starts at -1 so that a dialog that never appeared is told apart from one that opened with an
    // empty list, which would give 0.
    int listed = -1;
    // Armed before the click below, since the dialog is opened, worked and closed while that click
    // is still being handled. The checks after the click depend on the accept() at the end.
    when_shown<TodoDialog>([&](TodoDialog *dialog) {
        listed = static_cast<int>(dialog->item_cards().size());
        if (!dialog->item_cards().isEmpty())
            dialog->item_cards().first()->findChild<QPushButton *>(QStringLiteral("todo_resolve_button"))->click();
        dialog->accept();
    });
    todo_button->click();
    QCOMPARE(listed, 1);
    QCOMPARE(event_of(fever_mac, QStringLiteral("high_temp"))->status.value_or(QString()), QStringLiteral("resolved"));
    QVERIFY(!todo_button->property("pending").toBool());

    // --- page keys: twice within 300 ms acts once ---
    {
        // From here the time moves only through advance(), so the 300 ms rule does not depend on
        // the speed of the machine. The scope ends the fake time before the next stage.
        FakeClock clock(clock_source::now());
        const QString a1_mac = m_mac_by_room.value(QStringLiteral("A1"));
        QTest::keyClick(window(), Qt::Key_PageDown); // acts: nothing is alarming yet
        QVERIFY(m_sim->set_scenario(a1_mac, QStringLiteral("fever")));
        QTRY_VERIFY_WITH_TIMEOUT(record(a1_mac)->current_alarms.contains(AlarmType::HIGH_TEMP), 10000);
        window()->statusBar()->clearMessage();
        // Lands exactly on the limit: a press 300 ms after the one that acted is still expected to
        // be ignored.
        clock.advance(0.3);
        QTest::keyClick(window(), Qt::Key_PageDown); // within 300 ms of the first: nothing
        QVERIFY(!record(a1_mac)->alarm_condition(AlarmType::HIGH_TEMP).handled);
        QVERIFY(window()->is_alarm_sound_playing());
        QCOMPARE(event_of(a1_mac, QStringLiteral("high_temp"))->status.value_or(QString()), QStringLiteral("new"));
        // Now 0.3 + 0.3 = 0.6 s after the press that acted. Had the ignored press restarted the
        // period, only 0.3 s would have passed and this one would be dropped too.
        clock.advance(0.3);
        QTest::keyClick(window(), Qt::Key_PageDown); // 600 ms after the first: acts
        // Paused and still shown.
        QVERIFY(record(a1_mac)->alarm_condition(AlarmType::HIGH_TEMP).handled);
        QVERIFY(record(a1_mac)->current_alarms.contains(AlarmType::HIGH_TEMP));
        QVERIFY(!window()->is_alarm_sound_playing());
        QCOMPARE(event_of(a1_mac, QStringLiteral("high_temp"))->status.value_or(QString()), QStringLiteral("ignored"));
        // One, although other devices had alarms before: those were already handled and do not
        // count again.
        QCOMPARE(window()->statusBar()->currentMessage(), QStringLiteral("已忽略 1 个警报"));
    }

    // --- a block behind the PIN: alarms stay on the cards, not heard ---
    const QString a2_mac = m_mac_by_room.value(QStringLiteral("a2"));
    QVERIFY(m_sim->set_scenario(a2_mac, QStringLiteral("fever")));
    QTRY_VERIFY_WITH_TIMEOUT(record(a2_mac)->current_alarms.contains(AlarmType::HIGH_TEMP), 10000);
    QVERIFY(window()->is_alarm_sound_playing());
    // Proves the dialog came up; otherwise a block granted without asking for the PIN would pass
    // unnoticed.
    bool asked = false;
    when_shown<PasswordDialog>([&asked](PasswordDialog *dialog) {
        asked = true;
        auto *duration = dialog->findChild<QComboBox *>(QStringLiteral("pause_duration"));
        // The entry is found by its data value, so the test does not depend on the order or the
        // wording of the list.
        duration->setCurrentIndex(duration->findData(5));
        dialog->findChild<QLineEdit *>(QStringLiteral("password_edit"))->setText(QStringLiteral("2468"));
        dialog->findChild<QPushButton *>(QStringLiteral("password_confirm"))->click();
    });
    window()->findChild<QPushButton *>(QStringLiteral("alarm_toggle_btn"))->click();
    QVERIFY(asked);
    QVERIFY(window()->device_hub()->alarm_blocked());
    QVERIFY(!window()->is_alarm_sound_playing());
    QTRY_VERIFY_WITH_TIMEOUT(window()->findChild<QLabel *>(QStringLiteral("alarm_state_banner"))->text()
                                 .startsWith(QStringLiteral("警报已屏蔽 剩余 ")),
                             3000);
    QCOMPARE(notification(card(a2_mac)), QStringLiteral("高温警告"));
    QVERIFY(card(a2_mac)->is_alarm_active);
    for (const QString &key : window()->device_hub()->keys())
        QVERIFY(!card(key)->is_blinking());
    // Readings keep coming: what the rules raise meanwhile is stored and shown.
    window()->data_manager()->flush_pending_writes();
    const int events_before = static_cast<int>(window()->data_manager()->get_alarm_history(pause_mac, 24).size());
    // The device changes from one kind of alarm to another, which makes the rules raise a fresh
    // event during the block.
    QVERIFY(m_sim->set_scenario(pause_mac, QStringLiteral("fever")));
    QTRY_VERIFY_WITH_TIMEOUT(record(pause_mac)->current_alarms.contains(AlarmType::HIGH_TEMP), 10000);
    QVERIFY(event_of(pause_mac, QStringLiteral("high_temp")));
    QVERIFY(static_cast<int>(window()->data_manager()->get_alarm_history(pause_mac, 24).size()) > events_before);
    QVERIFY(!card(pause_mac)->is_blinking());
    QVERIFY(!window()->is_alarm_sound_playing());
    // Ended by the button: what holds is heard again.
    window()->findChild<QPushButton *>(QStringLiteral("alarm_toggle_btn"))->click();
    QVERIFY(!window()->device_hub()->alarm_blocked());
    QVERIFY(window()->is_alarm_sound_playing());
    QVERIFY(card(a2_mac)->is_blinking());

    // --- a silent device turns offline at its time-out ---
    {
        const QString silent_mac = m_mac_by_room.value(QString());
        const QString token = m_sim->login();
        QCOMPARE(m_sim->request("DELETE", QStringLiteral("/api/devices/%1").arg(m_id_by_mac.value(silent_mac)), Json(),
                                token)
                     .status,
                 200);
        QTest::qWait(800); // what was already in flight
        QVERIFY(record(silent_mac)->last_seen);
        // Still online before the clock is moved, so the change checked below can only come from
        // the elapsed time.
        QCOMPARE(record(silent_mac)->status, DeviceStatus::ONLINE);
        // Three minutes and one second after the last reading, 181 s, is just past the time-out.
        // Taking the device's own last_seen as the base keeps the step exact.
        FakeClock clock(*record(silent_mac)->last_seen + 3 * 60 + 1);
        // The ward's timer was set in real time: what it would run at the
        // deadline, run now on the moved clock.
        window()->device_hub()->run_deadlines();
        QCOMPARE(record(silent_mac)->status, DeviceStatus::OFFLINE);
        QVERIFY(record(silent_mac)->current_alarms.contains(AlarmType::DEVICE_OFFLINE));
        QVERIFY(event_of(silent_mac, QStringLiteral("device_offline")));
    }

    // --- logout: a new login window, the process keeps running ---
    when_shown<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); },
                            QStringLiteral("确认退出"));
    window()->findChild<QPushButton *>(QStringLiteral("logout_btn"))->click();
    // Lets the event loop finish the deletion of the old window that the logout put off.
    QTest::qWait(50);
    QVERIFY(first_window.isNull()); // released after the logout
    QVERIFY(!m_controller->main_window());
    QPointer<LoginWindow> second_login = m_controller->login_window();
    // Compared with the first login window as well, so showing that one again would not count as a
    // new one.
    QVERIFY(second_login && second_login != login && second_login->isVisible());
    QVERIFY(m_settings->get_user_token().isEmpty());
    // Logout alone must not ask the program to end; the request comes once, only after the second
    // login window is rejected.
    QCOMPARE(exit_spy.size(), 0);

    // Closing that login window with no main window ends the program.
    second_login->reject();
    QCOMPARE(exit_spy.size(), 1);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"

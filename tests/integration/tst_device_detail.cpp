// The detail window against the centre simulator, opened the way a nurse
// opens it: a card click, the PIN, the window. Saving the information and the
// alarm settings, refusals that change nothing, a slow server that leaves the
// ward running, and the deletion of a device.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/api_client.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/station_screen.h"
#include "support/simulator_fixture.h"
#include "support/history_reads.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/card/device_card.h"
#include "ui/detail/detail_alarm_tab.h"
#include "ui/detail/detail_info_tab.h"
#include "ui/detail/device_detail_dialog.h"
#include "ui/dialogs/password_dialog.h"
#include "ui/main_window/detail_windows.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "ui/widgets/toggle_switch.h"

#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Records, windows and cards are looked up by MAC address in this lower-case form. The tests
// expect both devices among those the simulator offers by default.
const QString FIRST = QStringLiteral("a4:c1:38:00:00:01");
const QString SECOND = QStringLiteral("a4:c1:38:00:00:02");

// Answers the PIN dialog: the wrong PINs first, then the right one.
void answer_pin(int wrong_first = 0)
{
    // Has to be armed before the card click: Ward::open looks for the detail window as soon as the
    // click handler returns, so the PIN must be answered while that handler is still running.
    when_shown<PasswordDialog>([wrong_first](PasswordDialog *pin) {
        auto *edit = pin->findChild<QLineEdit *>(QStringLiteral("password_edit"));
        for (int i = 0; i < wrong_first; ++i) {
            edit->setText(QStringLiteral("1111"));
            pin->verify_password();
        }
        edit->setText(QStringLiteral("4739"));
        pin->verify_password();
    });
}

// Answers the next message box with this title, keeping its text.
void answer_box(const QString &title, QMessageBox::StandardButton button, QString *text = nullptr)
{
    // The title picks the box, so two answers can be armed at once and each waits for its own. If
    // the box lacks the wanted button, it is closed with that result code instead.
    when_shown<QMessageBox>(
        [button, text](QMessageBox *box) {
            // Read before the button is pressed, since pressing closes the box and it may be gone
            // afterwards.
            if (text)
                *text = box->text();
            // Pressed like a nurse would: the static boxes read the clicked button.
            if (QAbstractButton *pressed = box->button(button))
                pressed->click();
            else
                box->done(button);
        },
        title);
}

// A whole ward for one test: simulator, settings, main window and token. Members are destroyed in
// reverse order, so the window goes before the settings it refers to, then the temporary
// directory, and the simulator last.
struct Ward
{
    SimulatorFixture sim;
    std::unique_ptr<TempEnv> env;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<MainWindow> window;
    QString token;

    // Must succeed before any other member is used. It returns false when the simulator does not
    // start, when the login gives no token or when no device was added.
    bool start()
    {
        if (!sim.start())
            return false;
        env = std::make_unique<TempEnv>();
        settings = std::make_unique<Settings>(env->config_dir());
        // The window is built from these settings, so the simulator's address has to be stored
        // before the window is constructed.
        settings->set("server_url", sim.base_url().toStdString());
        settings->set("theme", "light");
        settings->set("device_detail_password_show_tip", false);
        window = std::make_unique<MainWindow>(*settings);
        token = sim.login();
        // The token is handed straight to the window's client, so no login takes place in the user
        // interface.
        window->api_client()->set_access_token(token);
        // The list is fetched by the fixture and each device is added by hand, so the cards and
        // records exist when start() returns, without waiting for the window to load them.
        for (const Json &device : sim.request("GET", QStringLiteral("/api/devices/"), Json(), token).json())
            window->add_device_to_ui(device);
        return !token.isEmpty() && window->device_hub()->device_count() > 0;
    }
    // Stops the data manager while the window and the settings are still alive. Both pointers are
    // tested because start() can return before the window is made.
    ~Ward()
    {
        if (window && window->data_manager())
            window->data_manager()->stop();
    }
    // Dereferences without a check, so use it only while the device is registered. After a
    // deletion the tests ask the hub directly and expect null.
    DeviceData &record(const QString &mac) const { return *window->device_hub()->record(mac); }
    DataManager &store() const { return *window->data_manager(); }
    // Takes the server's id from the local record. A device with id 1 and the suffix
    // "/alarm-settings" gives "/api/devices/1/alarm-settings".
    QString path_of(const QString &mac, const char *suffix = "") const
    {
        return QStringLiteral("/api/devices/") + QString::number(record(mac).device_id) + QLatin1String(suffix);
    }
    // Returns the window registered for the device, or null if none was opened. The PIN is
    // answered inside the click call, so no further waiting is needed.
    DeviceDetailDialog *open(const QString &mac, int wrong_first = 0)
    {
        answer_pin(wrong_first);
        window->on_device_card_clicked(mac);
        return window->detail_windows()->find(mac);
    }
    Json server_device(const QString &mac) const { return sim.request("GET", path_of(mac), Json(), token).json(); }
    // Counts from the last time the log was cleared. The requests made by start() are included
    // unless a test calls clear_requests first.
    int requests(const char *method) const
    {
        int n = 0;
        for (const Json &r : sim.requests())
            n += jsonutil::get_string(r, "method") == QLatin1String(method) ? 1 : 0;
        return n;
    }
};

bool finished(DeviceDetailDialog *dialog)
{
    // The spy sees only signals emitted after this line, so call it right after starting the
    // operation, before the event loop has run. The wait then runs the loop for up to 10 seconds,
    // which also lets armed message boxes be answered.
    QSignalSpy spy(dialog, &DeviceDetailDialog::server_call_finished);
    return spy.count() > 0 || spy.wait(10000);
}

} // namespace

class TestDeviceDetail final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }
    void pin_opens_cascaded_windows_once_per_device();
    void information_save_reaches_server_record_and_card();
    void refused_saves_change_nothing_data();
    void refused_saves_change_nothing();
    void alarm_save_sends_seventeen_keys_and_moves_the_threshold();
    void slow_server_leaves_the_ward_running();
    void deletion_data();
    void deletion();
};

void TestDeviceDetail::pin_opens_cascaded_windows_once_per_device()
{
    Ward w;
    QVERIFY2(w.start(), qPrintable(w.sim.error_string()));
    // Three wrong PINs are entered in the same dialog before the right one, and the window must
    // still open.
    DeviceDetailDialog *first = w.open(FIRST, 3);
    QVERIFY(first);
    QCOMPARE(w.settings->get_int("device_detail_password_attempts", -1), 5);
    DeviceDetailDialog *second = w.open(SECOND);
    QVERIFY(second);
    const QRect frame = w.window->frameGeometry();
    // Windows cascade from the main window's frame: offsets 40 and 80 for the first, then 24 more
    // each way, so 64 and 104 for the second. max() keeps them from starting left of or above
    // zero: a frame at -60 gives 0, not -20.
    QCOMPARE(first->pos(), QPoint(std::max(0, frame.left() + 40), std::max(0, frame.top() + 80)));
    QCOMPARE(second->pos(), QPoint(std::max(0, frame.left() + 64), std::max(0, frame.top() + 104)));
    QVERIFY(first->isVisible() && !first->isModal());

    // A second click on an open device raises its window and asks no PIN.
    bool asked = false;
    when_shown<PasswordDialog>([&asked](PasswordDialog *pin) {
        asked = true;
        pin->reject();
    }, QString(), 500);
    // The address is in upper case here, so the lookup of open windows must treat both spellings
    // as one device. Otherwise a PIN would be asked and a third window could open.
    w.window->on_device_card_clicked(FIRST.toUpper());
    // Waits past the 500 ms given to the watcher above, so a dialog that appears late within that
    // time is still noticed and the watcher does not carry over into the next step.
    QTest::qWait(600);
    QVERIFY(!asked);
    QCOMPARE(w.window->detail_windows()->count(), 2);

    // Closed windows leave the register; a cancelled PIN opens nothing.
    QPointer<DeviceDetailDialog> gone = first;
    first->findChild<QPushButton *>(QStringLiteral("close_detail_btn"))->click();
    QTRY_VERIFY(gone.isNull());
    QCOMPARE(w.window->detail_windows()->count(), 1);
    // The right PIN is typed and then the dialog is cancelled, so the cancellation alone must keep
    // the window from opening.
    when_shown<PasswordDialog>([](PasswordDialog *pin) {
        pin->findChild<QLineEdit *>(QStringLiteral("password_edit"))->setText(QStringLiteral("4739"));
        pin->reject();
    });
    w.window->on_device_card_clicked(FIRST);
    QVERIFY(!w.window->detail_windows()->find(FIRST));
}

void TestDeviceDetail::information_save_reaches_server_record_and_card()
{
    Ward w;
    QVERIFY2(w.start(), qPrintable(w.sim.error_string()));
    DeviceDetailDialog *d = w.open(FIRST);
    QVERIFY(d);
    DetailInfoTab *info = d->info_tab();
    // The spaces around the name and the line break after the remarks are deliberate: the server
    // is expected to receive both values trimmed.
    info->baby_name_edit->setText(QStringLiteral("  小雨 "));
    info->room_number_edit->setText(QStringLiteral("8201"));
    info->birthday_edit->setDate(QDate(2025, 10, 2));
    info->special_care_checkbox->setChecked(true);
    info->remarks_edit->setPlainText(QStringLiteral("夜里易醒\n"));
    QString text;
    // Armed before the save, because the success box appears while finished() is running the event
    // loop and would otherwise wait for a click.
    answer_box(QStringLiteral("保存成功"), QMessageBox::Ok, &text);
    d->save_device_info();
    QVERIFY(finished(d));
    QCOMPARE(text, QStringLiteral("设备信息已保存"));
    // Read through the fixture and not through the window's client, so it shows what the server
    // stored and not what the window believes it sent.
    const Json server = w.server_device(FIRST);
    QCOMPARE(server["baby_name"], Json("小雨"));
    QCOMPARE(server["room_number"], Json("8201"));
    QCOMPARE(server["baby_birthday"], Json("2025-10-02"));
    QCOMPARE(server["is_special_care"], Json(true));
    QCOMPARE(server["remarks"], Json("夜里易醒"));
    QCOMPARE(w.record(FIRST).baby_name, QStringLiteral("小雨"));
    QCOMPARE(w.record(FIRST).room_number, QStringLiteral("8201"));
    // The third place to be updated, after the server and the live record: the configuration kept
    // by the data manager.
    QCOMPARE(w.store().get_device_config(FIRST)["device_info"]["baby_name"], Json("小雨"));
    // The card shows it at once; the header waits for the next data message.
    DeviceCard *card = w.window->device_grid()->card(FIRST);
    // Looks through all labels of the card for the name, so the check does not depend on which
    // label shows it or on text around it.
    bool on_card = false;
    for (QLabel *label : card->findChildren<QLabel *>())
        on_card = on_card || label->text().contains(QStringLiteral("小雨"));
    QVERIFY(on_card);
    QVERIFY(d->header_value(QStringLiteral("name")) != QStringLiteral("小雨"));
    QVERIFY(d->windowTitle() != QStringLiteral("设备详情 - 小雨"));
}

void TestDeviceDetail::refused_saves_change_nothing_data()
{
    QTest::addColumn<bool>("alarm");
    QTest::newRow("information") << false;
    QTest::newRow("alarm settings") << true;
}

void TestDeviceDetail::refused_saves_change_nothing()
{
    QFETCH(bool, alarm);
    Ward w;
    QVERIFY2(w.start(), qPrintable(w.sim.error_string()));
    DeviceDetailDialog *d = w.open(FIRST);
    QVERIFY(d);
    SimulatorFault fault;
    // The fault covers only PUT on this one path, so reading and opening the window still work.
    // The two rows differ in the path suffix and in which tab is saved.
    fault.path = w.path_of(FIRST, alarm ? "/alarm-settings" : "");
    fault.method = QStringLiteral("PUT");
    fault.status = 500;
    fault.body = R"({"detail": "服务器维护中"})";
    QVERIFY(w.sim.set_fault(fault));
    // Taken before the save, so the checks below compare with the real earlier values and need no
    // knowledge of the simulator's defaults.
    const QString name_before = w.record(FIRST).baby_name;
    const Json settings_before = w.record(FIRST).alarm_settings();
    QString text;
    answer_box(QStringLiteral("保存失败"), QMessageBox::Ok, &text);
    if (alarm) {
        // The slider works in tenths of a degree, so 375 stands for 37.5.
        d->alarm_tab()->slider(QStringLiteral("high_temp_threshold"))->setValue(375);
        d->alarm_tab()->save_button()->click();
    } else {
        d->info_tab()->baby_name_edit->setText(QStringLiteral("改名"));
        d->save_device_info();
    }
    QVERIFY(finished(d));
    QVERIFY2(text.contains(QStringLiteral("服务器维护中")), qPrintable(text));
    QCOMPARE(w.record(FIRST).baby_name, name_before);
    QCOMPARE(w.record(FIRST).alarm_settings(), settings_before);
    // Two empty sections mean that nothing was written locally for this device. The extra
    // parentheses keep the commas inside the braces from being read as further macro arguments.
    QCOMPARE(w.store().get_device_config(FIRST), (Json{{"device_info", Json::object()}, {"alarm_settings", Json::object()}}));
    // The controls keep the edit; the button is back.
    QCOMPARE(d->alarm_tab()->save_button()->text(), QString::fromUtf8(DetailAlarmTab::SAVE_TEXT));
    QVERIFY(d->alarm_tab()->save_button()->isEnabled());
    if (alarm)
        QCOMPARE(d->alarm_tab()->slider(QStringLiteral("high_temp_threshold"))->value(), 375);
}

void TestDeviceDetail::alarm_save_sends_seventeen_keys_and_moves_the_threshold()
{
    Ward w;
    QVERIFY2(w.start(), qPrintable(w.sim.error_string()));
    DeviceDetailDialog *d = w.open(FIRST);
    QVERIFY(d);
    DeviceData &record = w.record(FIRST);
    // Sends 37.8 three times, which lies between the default threshold of 38.0 and the new one of
    // 37.5. The same readings therefore raise no alarm before the save and must raise one after
    // it.
    auto fever = [&] {
        for (int i = 0; i < 3; ++i)
            w.window->on_device_data_received(FIRST, {{"temp", 37.8}});
    };
    fever();
    QVERIFY(!record.current_alarms.contains(AlarmType::HIGH_TEMP)); // 38.0 by default

    d->alarm_tab()->slider(QStringLiteral("high_temp_threshold"))->setValue(375);
    // This slider holds whole numbers, unlike the temperature one: 44 is stored as 44.
    d->alarm_tab()->slider(QStringLiteral("rapid_breathing_threshold"))->setValue(44);
    d->alarm_tab()->save_button()->click();
    // Checked before the event loop runs again, so the answer cannot have arrived yet and the
    // button must still be in its busy state.
    QVERIFY(!d->alarm_tab()->save_button()->isEnabled());
    QCOMPARE(d->alarm_tab()->save_button()->text(), QString::fromUtf8(DetailAlarmTab::BUSY_TEXT));
    QVERIFY(finished(d));
    QVERIFY(d->toast_label() && d->toast_label()->isVisible());
    QCOMPARE(d->toast_label()->text(), QStringLiteral("保存成功"));
    QCOMPARE(d->alarm_tab()->save_button()->text(), QString::fromUtf8(DetailAlarmTab::SAVE_TEXT));

    const Json server = w.sim.request("GET", w.path_of(FIRST, "/alarm-settings"), Json(), w.token).json();
    const Json sent = d->alarm_tab()->alarm_settings();
    QCOMPARE(sent.size(), std::size_t(17));
    // Every key that was sent must be on the server with the same value. The server may hold more
    // keys, since the check runs in one direction only.
    for (auto it = sent.begin(); it != sent.end(); ++it)
        QVERIFY2(server.contains(it.key()) && server[it.key()] == it.value(), it.key().c_str());
    QCOMPARE(server["high_temp_threshold"].get<double>(), 37.5);
    QCOMPARE(server["choking_alarm_enabled"], Json(false));
    QCOMPARE(server["intense_activity_alarm_enabled"], Json(false));
    QCOMPARE(w.store().get_device_config(FIRST)["alarm_settings"]["rapid_breathing_threshold"], Json(44));
    // The live record has to take over the new threshold at once, because the readings that follow
    // are judged by it.
    QCOMPARE(record.alarm_rule_settings().high_temp_threshold, 37.5);
    fever();
    QVERIFY(record.current_alarms.contains(AlarmType::HIGH_TEMP));
    // The toast has to go away by itself: the test clicks nothing and only allows it 3 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!d->toast_label()->isVisible(), 3000);
}

void TestDeviceDetail::slow_server_leaves_the_ward_running()
{
    Ward w;
    QVERIFY2(w.start(), qPrintable(w.sim.error_string()));
    DeviceDetailDialog *d = w.open(FIRST);
    QVERIFY(d);
    SimulatorFault fault;
    fault.path = w.path_of(FIRST, "/alarm-settings");
    fault.method = QStringLiteral("PUT");
    fault.delay_ms = 2000;
    fault.times = 1;
    QVERIFY(w.sim.set_fault(fault));
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(50);
    // Counts how often the event loop serves a 50 ms timer during the save. A delay of 2000 ms
    // leaves room for about 40 ticks, and the test asks for 20, so a slow machine passes and a
    // blocked loop does not.
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] { ++ticks; });
    ticker.start();
    // Created before the click so that the signal cannot be missed while the reading for the other
    // device is handled.
    QSignalSpy done(d, &DeviceDetailDialog::server_call_finished);
    d->alarm_tab()->save_button()->click();
    // While the server sits on it the ward takes readings and timers run.
    w.window->on_device_data_received(SECOND, {{"temp", 36.9}});
    // The value is there as soon as the call returns, although the save for the first device is
    // still waiting for its answer.
    QCOMPARE(w.record(SECOND).temperature, 36.9);
    QVERIFY(done.wait(10000));
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
    QCOMPARE(d->toast_label()->text(), QStringLiteral("保存成功"));
}

void TestDeviceDetail::deletion_data()
{
    QTest::addColumn<QString>("answer"); // "no", "refused", "yes"
    QTest::newRow("answered no") << "no";
    QTest::newRow("refused by the server") << "refused";
    QTest::newRow("deleted") << "yes";
}

void TestDeviceDetail::deletion()
{
    QFETCH(QString, answer);
    Ward w;
    QVERIFY2(w.start(), qPrintable(w.sim.error_string()));
    w.store().save_device_data(FIRST, QStringLiteral("temp"), 36.7);
    QVERIFY(w.store().flush_pending_writes());
    QPointer<DeviceDetailDialog> d = w.open(FIRST);
    QVERIFY(d);
    const qsizetype devices = w.window->device_hub()->device_count();
    QVERIFY(w.sim.clear_requests());
    if (answer == u"refused") {
        SimulatorFault fault;
        fault.path = w.path_of(FIRST);
        fault.method = QStringLiteral("DELETE");
        fault.status = 500;
        fault.body = R"({"detail": "禁止删除"})";
        QVERIFY(w.sim.set_fault(fault));
    }
    QString question, result;
    answer_box(QStringLiteral("确认删除"), answer == u"no" ? QMessageBox::No : QMessageBox::Yes, &question);
    if (answer == u"yes")
        answer_box(QStringLiteral("删除成功"), QMessageBox::Ok, &result);
    if (answer == u"refused")
        answer_box(QStringLiteral("删除失败"), QMessageBox::Ok, &result);
    QSignalSpy deleted(d.data(), &DeviceDetailDialog::device_deleted);
    d->delete_device();
    QCOMPARE(question, QStringLiteral("确定要删除设备 %1 吗？\n\n此操作将删除所有相关数据，无法恢复！")
                           .arg(w.record(FIRST).baby_name));
    if (answer == u"no") {
        QTest::qWait(200);
        QCOMPARE(w.requests("DELETE"), 0);
    } else {
        QVERIFY(finished(d));
    }
    if (answer != u"yes") {
        QVERIFY(d && d->isVisible());
        QCOMPARE(w.window->device_hub()->device_count(), devices);
        QVERIFY(w.window->device_grid()->card(FIRST));
        QCOMPARE(history_reads::stored_readings(w.store().db_path(), FIRST, QStringLiteral("temp")).size(), 1);
        QCOMPARE(deleted.count(), 0);
        if (answer == u"refused")
            QVERIFY2(result.contains(QStringLiteral("禁止删除")), qPrintable(result));
        return;
    }
    QCOMPARE(result, QStringLiteral("设备已删除"));
    QCOMPARE(deleted.count(), 1);
    QCOMPARE(deleted.first().first().toString(), FIRST);
    QTRY_VERIFY(d.isNull());
    QVERIFY(!w.window->detail_windows()->find(FIRST));
    QVERIFY(!w.window->device_hub()->record(FIRST));
    QVERIFY(!w.window->device_grid()->card(FIRST));
    QCOMPARE(w.window->device_hub()->device_count(), devices - 1);
    QVERIFY(history_reads::stored_readings(w.store().db_path(), FIRST, QStringLiteral("temp")).isEmpty());
    const Json list = w.sim.request("GET", QStringLiteral("/api/devices/"), Json(), w.token).json();
    for (const Json &device : list)
        QVERIFY(jsonutil::get_string(device, "mac_address") != FIRST);
}

// A station-sized screen (the offscreen plugin's own is 800 x 600): the
// detail windows cascade only where the screen leaves them room to.
int main(int argc, char **argv)
{
    const StationScreen screen;
    QApplication app(argc, argv);
    TestDeviceDetail test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_device_detail.moc"

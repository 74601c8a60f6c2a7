// Registering a device against the centre simulator: the creation and what
// the dialog hands back, the duplicate check against the branch's list, the
// sign-in refusals, server refusals and a retry, a slow server and a close
// while it answers, and the main window's header button ending with the
// grid showing the server's list (with a real broker, so the new device
// comes online).
#include "core/api_call.h"
#include "core/api_client.h"
#include "core/device_hub.h"
#include "core/device_list_loader.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/add_device/add_device_dialog.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

using jsonutil::qs;

namespace {

// A copy of what a box showed, so that a test can check it after the box has closed.
struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers every message box that shows, and remembers what it said.
class BoxAnswerer final
{
public:
    // The timer also fires inside the nested event loop of a modal box, so a box run with exec()
    // gets closed and cannot block the test. Create the answerer before the action that may raise
    // a box.
    BoxAnswerer()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                // Other top-level widgets, such as the add dialog itself, give null here and are
                // left alone.
                auto *box = qobject_cast<QMessageBox *>(w);
                // Marked, not remembered by address: a later box may reuse it.
                if (box && box->isVisible() && !box->property("answered").toBool()) {
                    box->setProperty("answered", true);
                    seen << SeenBox{box->windowTitle(), box->text(), box->icon()};
                    box->done(QMessageBox::Ok);
                }
            }
        });
        m_timer.start();
    }
    // In the order shown. It is declared before m_timer, so the timer is destroyed first and
    // cannot fire on a list that is gone.
    QList<SeenBox> seen;

private:
    QTimer m_timer;
};

// The device calls the dashboard's client made (not the test's own look-ups).
QStringList request_lines(const Json &requests)
{
    QStringList lines;
    // Each entry reads like "POST /api/devices/", in the order the simulator recorded them, so a
    // test can compare the whole sequence.
    for (const Json &r : requests) {
        const QString path = jsonutil::get_string(r, "path");
        if (path.startsWith(QLatin1String("/api/devices"))
            && jsonutil::get_string(r, "user_agent") == QLatin1String(APIClient::USER_AGENT))
            lines << jsonutil::get_string(r, "method") + QLatin1Char(' ') + path;
    }
    return lines;
}

} // namespace

// The broker and the simulator live for the whole run, while settings, client and dialog are made
// anew around each test. init() clears faults and recorded requests but not the devices, so a
// device created by one test is still listed for the next. That is why the creating tests each use
// their own address, and why a new test should too.
class TestAddDevice final : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<APIClient> m_client;
    // Built on references to the client and the settings, so it must go before them. Being
    // declared last ensures that on destruction, and cleanup() keeps the same order.
    std::unique_ptr<AddDeviceDialog> m_dialog;

    // Looks in m_dialog, so open_dialog() must have run first. An unknown object name gives null.
    template <class T>
    T *child(const char *name) const
    {
        return m_dialog->findChild<T *>(QLatin1String(name));
    }
    // Takes the dialog as an argument because the main window test fills one that the window owns,
    // not m_dialog.
    void fill(AddDeviceDialog &dialog, const QString &mac, const QString &name = QStringLiteral("小红"),
              const QString &room = QStringLiteral("2001")) const
    {
        dialog.findChild<QLineEdit *>(QStringLiteral("mac_edit"))->setText(mac);
        dialog.findChild<QLineEdit *>(QStringLiteral("baby_name_edit"))->setText(name);
        dialog.findChild<QLineEdit *>(QStringLiteral("room_edit"))->setText(room);
    }
    // A dialog on the test's client, shown the way the main window runs it.
    AddDeviceDialog &open_dialog(const QString &mac)
    {
        m_dialog = std::make_unique<AddDeviceDialog>(*m_client, *m_settings);
        fill(*m_dialog, mac);
        // show() returns at once, unlike exec(), so the test itself can press buttons and look at
        // the dialog while a request runs.
        m_dialog->show();
        return *m_dialog;
    }
    // Presses the add button and waits until the press has run its course.
    bool press_add(AddDeviceDialog &dialog) const
    {
        // Set up before the click, so that a signal emitted during the click is recorded too.
        QSignalSpy finished(&dialog, &AddDeviceDialog::add_finished);
        auto *button = dialog.findChild<QPushButton *>(QStringLiteral("add_btn"));
        if (!button || !button->isEnabled())
            return false;
        button->click();
        // wait() reports only signals that arrive while it waits. The second check covers one that
        // was already emitted inside click().
        return finished.wait(15000) || !finished.isEmpty();
    }
    Json server_devices() const
    {
        // Asks the simulator directly under a login of its own, not through the client under test,
        // so request_lines() leaves these calls out.
        return m_sim->request("GET", QStringLiteral("/api/devices/"), Json(), m_sim->login()).json();
    }
    // The match is exact, so pass the address in the lower-case form the server stores. A null
    // value means that the device is not there.
    Json server_device(const QString &mac) const
    {
        for (const Json &d : server_devices())
            if (jsonutil::get_string(d, "mac_address") == mac)
                return d;
        return Json();
    }

private slots:
    void initTestCase()
    {
        jsonutil::register_metatype();
        m_env = std::make_unique<TempEnv>();
        m_broker = std::make_unique<MosquittoFixture>();
        // The broker comes first because the simulator's options need its port.
        QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
        m_sim = std::make_unique<SimulatorFixture>();
        SimulatorOptions options;
        // The duplicate tests count on these devices having the addresses a4:c1:38:00:00:01 to 03.
        options.devices = 3;
        options.mqtt_port = m_broker->port();
        QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
        QVERIFY(m_sim->wait_mqtt_connected());
    }

    // Runs before each data row as well as each plain test, so a fault or a token changed by one
    // row does not reach the next.
    void init()
    {
        QVERIFY(m_sim->clear_faults());
        QVERIFY(m_sim->clear_requests());
        m_settings = std::make_unique<Settings>(m_env->config_dir());
        m_settings->set("server_url", jsonutil::ss(m_sim->base_url()));
        m_settings->set("theme", "light");
        m_settings->set("device_detail_password_show_tip", false);
        const QString token = m_sim->login();
        QVERIFY(!token.isEmpty());
        // Stored before the client is built on the same settings. sign_in_refused() has to clear
        // the token in both places.
        m_settings->set_user_token(token);
        m_client = std::make_unique<APIClient>(*m_settings);
    }

    void cleanup()
    {
        m_dialog.reset();
        // A call may still be running after its dialog has gone, as in closed_while_creating().
        // The client and settings are released only when the count is back to zero.
        QTRY_COMPARE(api_calls_running(), 0);
        m_client.reset();
        m_settings.reset();
    }

    // Runs even when initTestCase() stopped half-way, so either fixture may not exist yet. The
    // simulator is stopped before the broker it is connected to.
    void cleanupTestCase()
    {
        if (m_sim)
            m_sim->stop();
        if (m_broker)
            m_broker->stop();
        m_env.reset();
    }

    void registers_and_hands_back()
    {
        BoxAnswerer boxes;
        // The spaces and capitals are deliberate: the server must end up with aa:bb:cc:00:00:10.
        AddDeviceDialog &dialog = open_dialog(QStringLiteral(" AA:BB:CC:00:00:10 "));
        // 29 February exists only in a leap year, so the day box must offer 29 for 2024.
        pick_birthday(dialog, 2024, 2, 29);
        child<QRadioButton>("special_care_yes")->setChecked(true);
        child<QTextEdit>("remarksTextEdit")->setPlainText(QStringLiteral(" 双胞胎之一 "));
        QVERIFY(press_add(dialog));

        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("设备添加成功"));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("设备 小红 添加成功！"));
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());

        const Json stored = server_device(QStringLiteral("aa:bb:cc:00:00:10"));
        QVERIFY2(stored.is_object(), "the server lists the new device");
        const Json info = dialog.get_device_info();
        QVERIFY(info.is_object());
        // The body overlaid by the server's data: the server's id is in it.
        QCOMPARE(info["id"], stored["id"]);
        // Comparing the dumped JSON checks the type along with the value: the boolean true and the
        // string "true" give different text.
        for (const char *key : {"mac_address", "baby_name", "baby_birthday", "room_number", "is_special_care", "remarks"})
            QCOMPARE(qs(info[key].dump()), qs(stored[key].dump()));
        QCOMPARE(stored["baby_birthday"], Json("2024-02-29"));
        QCOMPARE(stored["is_special_care"], Json(true));
        // The spaces typed around the remark are gone.
        QCOMPARE(stored["remarks"], Json("双胞胎之一"));
        // One list request for the duplicate check, then one creation, and nothing else.
        QCOMPARE(request_lines(m_sim->requests()),
                 (QStringList{QStringLiteral("GET /api/devices/"), QStringLiteral("POST /api/devices/")}));
    }

    // "refused" tells who turns the address down: true means the dialog stops before sending a
    // creation, false means the request reaches the server. The last column is the upper-case
    // address shown in the dialog's own warning.
    void duplicate_check_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("shown_mac");
        QTest::newRow("same text, upper case") << "A4:C1:38:00:00:01" << true << "A4:C1:38:00:00:01";
        QTest::newRow("same text, spaces around") << "  a4:c1:38:00:00:02  " << true << "A4:C1:38:00:00:02";
        // Not the same text: the client lets it through and the server decides
        // (this one refuses it with its own text).
        QTest::newRow("without separators") << "A4C138000003" << false << "";
        QTest::newRow("dashes") << "a4-c1-38-00-00-03" << false << "";
    }
    void duplicate_check()
    {
        QFETCH(QString, typed);
        QFETCH(bool, refused);
        QFETCH(QString, shown_mac);
        // Counted from the server before the press, because earlier tests may have added devices.
        const int before = static_cast<int>(server_devices().size());
        BoxAnswerer boxes;
        AddDeviceDialog &dialog = open_dialog(typed);
        QVERIFY(press_add(dialog));
        QCOMPARE(boxes.seen.size(), 1);
        const QStringList calls = request_lines(m_sim->requests());
        if (refused) {
            QCOMPARE(boxes.seen[0].title, QStringLiteral("设备已存在"));
            QCOMPARE(boxes.seen[0].text, QStringLiteral("设备已存在，无法添加设备。\n\nMAC地址: ") + shown_mac);
            QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
            QCOMPARE(calls, QStringList{QStringLiteral("GET /api/devices/")}); // nothing created
            QVERIFY(dialog.isVisible());
            QVERIFY(dialog.get_device_info().is_null());
            QCOMPARE(static_cast<int>(server_devices().size()), before);
        } else {
            // Both spellings stand for the device ending in 03. The dialog's text comparison does
            // not see that, so the creation is sent and the refusal comes back under the title for
            // a failed creation.
            QCOMPARE(calls, (QStringList{QStringLiteral("GET /api/devices/"), QStringLiteral("POST /api/devices/")}));
            QCOMPARE(boxes.seen[0].title, QStringLiteral("创建设备失败"));
            QCOMPARE(boxes.seen[0].text, QStringLiteral("设备已存在"));
            QVERIFY(dialog.isVisible());
        }
    }

    void sign_in_refused_data()
    {
        QTest::addColumn<bool>("expire"); // true: the token is revoked; false: none is held
        QTest::newRow("expired token") << true;
        QTest::newRow("no token") << false;
    }
    void sign_in_refused()
    {
        QFETCH(bool, expire);
        if (expire) {
            // The client still holds its token here, so the refusal comes from the server's
            // answer.
            QVERIFY(m_sim->expire_tokens());
        } else {
            // The client is given an empty token as well, since it was built while the settings
            // still held a valid one.
            m_settings->set_user_token(QString());
            m_client->set_access_token(QString());
        }
        BoxAnswerer boxes;
        AddDeviceDialog &dialog = open_dialog(QStringLiteral("aa:bb:cc:00:00:20"));
        QSignalSpy expired(&dialog, &AddDeviceDialog::token_expired);
        QVERIFY(press_add(dialog));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("认证失败"));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("登录已过期，请关闭对话框后重新登录"));
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
        // Only checks that the signal came, not how often.
        QVERIFY(!expired.isEmpty());
        // The dialog stays open with the inputs as typed.
        QVERIFY(dialog.isVisible());
        QCOMPARE(child<QLineEdit>("mac_edit")->text(), QStringLiteral("aa:bb:cc:00:00:20"));
        QCOMPARE(child<QLineEdit>("baby_name_edit")->text(), QStringLiteral("小红"));
        QVERIFY(child<QPushButton>("add_btn")->isEnabled());
        QVERIFY(dialog.get_device_info().is_null());
        // Confirms on the server that the refused attempt left no device behind.
        QVERIFY(server_device(QStringLiteral("aa:bb:cc:00:00:20")).is_null());
    }

    void refusal_then_retry()
    {
        SimulatorFault fault;
        fault.path = QStringLiteral("/api/devices/");
        fault.method = QStringLiteral("POST");
        fault.status = 500;
        fault.body = R"({"detail": "服务器维护中"})";
        // Used up by the first creation, so the second press reaches the simulator's normal
        // handling. The list requests are untouched because the fault is limited to POST.
        fault.times = 1;
        QVERIFY(m_sim->set_fault(fault));

        BoxAnswerer boxes;
        AddDeviceDialog &dialog = open_dialog(QStringLiteral("aa:bb:cc:00:00:30"));
        QVERIFY(press_add(dialog));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("创建设备失败"));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("服务器维护中"));
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.get_device_info().is_null());

        // Pressed again: the duplicate check and the creation run again.
        QVERIFY(press_add(dialog));
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen[1].title, QStringLiteral("设备添加成功"));
        // The failed creation is recorded too, so two presses give four requests.
        QCOMPARE(request_lines(m_sim->requests()),
                 (QStringList{QStringLiteral("GET /api/devices/"), QStringLiteral("POST /api/devices/"),
                              QStringLiteral("GET /api/devices/"), QStringLiteral("POST /api/devices/")}));
        QVERIFY(dialog.get_device_info().is_object());
    }

    // Without the branch's list the addition goes on and the server decides.
    void list_unreadable_server_decides()
    {
        SimulatorFault fault;
        fault.path = QStringLiteral("/api/devices/");
        fault.method = QStringLiteral("GET");
        fault.status = 500;
        fault.body = R"({"detail": "内部错误"})";
        QVERIFY(m_sim->set_fault(fault));

        BoxAnswerer boxes;
        // This address is already registered. With a readable list the dialog would have refused
        // it itself under the title 设备已存在; the failed-creation title checked below shows that the
        // answer came from the server.
        AddDeviceDialog &dialog = open_dialog(QStringLiteral("a4:c1:38:00:00:01"));
        QVERIFY(press_add(dialog));
        QCOMPARE(boxes.seen.size(), 1);
        // The server's own refusal text, as it sent it.
        QCOMPARE(boxes.seen[0].title, QStringLiteral("创建设备失败"));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("设备已存在"));
        QVERIFY(request_lines(m_sim->requests()).contains(QStringLiteral("POST /api/devices/")));
    }

    // The answer of a slow server arrives while the ward's event loop runs;
    // meanwhile a second press sends nothing.
    void slow_server_one_creation()
    {
        SimulatorFault fault;
        fault.path = QStringLiteral("/api/devices/");
        fault.method = QStringLiteral("POST");
        // Much longer than the 50 ms timer below, so the checks in between run while the creation
        // is still open.
        fault.delay_ms = 1500;
        fault.times = 1;
        QVERIFY(m_sim->set_fault(fault));

        BoxAnswerer boxes;
        AddDeviceDialog &dialog = open_dialog(QStringLiteral("aa:bb:cc:00:00:40"));
        QSignalSpy finished(&dialog, &AddDeviceDialog::add_finished);
        auto *button = child<QPushButton>("add_btn");
        button->click();
        QVERIFY(dialog.is_adding());
        QVERIFY(!button->isEnabled());
        bool ticked = false;
        // Fires only if the event loop keeps turning. A request that blocked the GUI thread would
        // hold it back until the answer came, and finished would no longer be empty.
        QTimer::singleShot(50, &dialog, [&ticked] { ticked = true; });
        QTRY_VERIFY(ticked);
        QVERIFY(finished.isEmpty());
        // Called directly because the disabled button would swallow a click. This tests the
        // dialog's own guard against a second run.
        dialog.on_add_device(); // ignored while one runs
        QVERIFY(finished.wait(15000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("设备添加成功"));
        QCOMPARE(request_lines(m_sim->requests()).count(QStringLiteral("POST /api/devices/")), 1);
    }

    // Closed while the server answers: nothing handed back, nothing shown.
    void closed_while_creating()
    {
        SimulatorFault fault;
        fault.path = QStringLiteral("/api/devices/");
        fault.method = QStringLiteral("POST");
        fault.delay_ms = 800;
        fault.times = 1;
        QVERIFY(m_sim->set_fault(fault));

        BoxAnswerer boxes;
        AddDeviceDialog &dialog = open_dialog(QStringLiteral("aa:bb:cc:00:00:50"));
        QSignalSpy finished(&dialog, &AddDeviceDialog::add_finished);
        child<QPushButton>("add_btn")->click();
        // Waits for the duplicate check's request, so the dialog is closed in the middle of an
        // addition and not before it starts.
        QTRY_VERIFY(request_lines(m_sim->requests()).contains(QStringLiteral("GET /api/devices/")));
        dialog.reject();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QTRY_COMPARE(api_calls_running(), 0);
        // Delivers results still queued after the last call ended, so a late message box or signal
        // would show up in the checks below.
        QCoreApplication::processEvents();
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(finished.isEmpty());
        QVERIFY(dialog.get_device_info().is_null());
    }

    void main_window_grid_shows_server_list()
    {
        BoxAnswerer boxes;
        MainWindow window(*m_settings);
        // Read from the server and not assumed to be three, because the tests before this one have
        // added devices.
        const auto listed = static_cast<qsizetype>(server_devices().size());
        QTRY_COMPARE_WITH_TIMEOUT(window.device_hub()->device_count(), listed, 15000);
        // The connection must be up before the device is added, so that the check for the online
        // state does not also have to wait for it.
        QTRY_VERIFY_WITH_TIMEOUT(window.is_mqtt_connected(), 15000);
        const QString mac = QStringLiteral("aa:bb:cc:00:00:60");

        bool dialog_seen = false;
        // Registered before the click, because the click does not return while the dialog is open.
        // The function then fills and submits the dialog from inside its event loop.
        when_shown<AddDeviceDialog>([&](AddDeviceDialog *dialog) {
            dialog_seen = true;
            QCOMPARE(dialog->parentWidget(), &window);
            fill(*dialog, mac, QStringLiteral("小刚"), QStringLiteral("0001"));
            dialog->findChild<QPushButton *>(QStringLiteral("add_btn"))->click();
        });
        auto *add_button = window.findChild<QPushButton *>(QStringLiteral("add_device_btn"));
        QVERIFY(add_button);
        add_button->click(); // returns once the dialog has closed and the list is reloaded
        // Without this check a button that opened nothing would be noticed only through the
        // missing message box.
        QVERIFY(dialog_seen);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("设备添加成功"));

        QStringList expected;
        for (const Json &d : server_devices())
            expected << jsonutil::get_string(d, "mac_address").toLower();
        QVERIFY(expected.contains(mac));
        // Both sides are sorted, so the comparison is about which devices are shown and not about
        // their order.
        std::sort(expected.begin(), expected.end());
        // Reads the hub again on each call, which lets the timed comparison below poll it.
        const auto shown = [&window] {
            QStringList keys = window.device_hub()->keys();
            std::sort(keys.begin(), keys.end());
            return keys;
        };
        // The grid must match as soon as the click returns, and once more after any reload still
        // running has finished.
        QCOMPARE(shown(), expected);
        // The reload runs off the GUI thread and replaces the records: look the device up each time.
        QTRY_VERIFY_WITH_TIMEOUT(window.device_list_loader() && !window.device_list_loader()->is_loading(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(shown(), expected, 15000);
        // Subscribed on the reload: the simulator publishes for a device created over REST.
        QTRY_VERIFY_WITH_TIMEOUT(window.device_hub()->record(mac)
                                     && window.device_hub()->record(mac)->status == DeviceStatus::ONLINE,
                                 15000);
    }

private:
    // Year and month are set before the day, so a day list that depends on them is already the
    // right one when the day is picked.
    static void pick_birthday(AddDeviceDialog &dialog, int year, int month, int day)
    {
        const std::pair<const char *, int> picks[] = {{"year_combo", year}, {"month_combo", month}, {"day_combo", day}};
        for (const auto &[name, value] : picks) {
            auto *box = dialog.findChild<QComboBox *>(QLatin1String(name));
            // Chosen by the number stored with the entry, not by its visible text. A value that is
            // not offered gives index -1, which leaves the box without a selection.
            box->setCurrentIndex(box->findData(value));
        }
    }
};

// The dialogs are widgets, so this needs the full application object, unlike a test of plain
// functions.
QTEST_MAIN(TestAddDevice)
#include "tst_add_device.moc"

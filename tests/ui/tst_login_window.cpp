// The login window: the form's checks, the local data wipe, the remembered
// password as shown, following a main window's start-up, closing; and
// sign-in against the centre simulator.
#include "core/credential_protection.h"
#include "core/settings.h"
#include "deployment.h"
#include "support/fake_clock.h"
#include "support/simulator_fixture.h"
#include "support/station_screen.h"
#include "support/temp_env.h"
#include "ui/login/login_window.h"
#include "ui/theme/theme_manager.h"
#include "ui/widgets/toggle_switch.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

// Stands where the main window will: the three start-up signals and nothing else.
class StartupStandIn final : public QWidget
{
    Q_OBJECT

signals:
    // The tests emit these by hand after handing the object to attach_startup_signals(). The
    // percent travels with the stage text, but the window's stage line is expected to show the
    // text alone.
    void startup_progress(const QString &stage, int percent);
    void startup_completed();
    void startup_failed(const QString &message);
};

// Boxes are found among the top-level widgets because a dialog is a window of its own even when it
// has a parent. Hidden ones are skipped: a box that was answered may still exist until its
// deletion is processed. The list is a snapshot, so a caller may close boxes while going through
// it.
QList<QMessageBox *> open_boxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

// The one open message box with this title, waited for without blocking.
QMessageBox *wait_for_box(const QString &title, int timeout_ms = 3000)
{
    // Set by the predicate through the captured reference, so it is still null if the time runs
    // out; callers check it before use. qWaitFor keeps the event loop turning between polls, which
    // is what lets a box opened by a timer or a finished worker appear at all.
    QMessageBox *found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QMessageBox *box : open_boxes())
                if (box->windowTitle() == title)
                    found = box;
            return found != nullptr;
        },
        timeout_ms);
    return found;
}

// Answers a box the way a user would, through its own button, so that the box reports that button
// as clicked. The QVERIFY leaves only this helper when the button is missing; the calling test
// goes on and sees the recorded failure at its end.
void press(QMessageBox *box, QMessageBox::StandardButton which)
{
    QAbstractButton *button = box->button(which);
    QVERIFY(button);
    button->click();
    // One pass of the event loop, which also carries out deferred deletions. What the answer sets
    // off has then had its turn, and the box pointer must not be used after this call.
    QTest::qWait(0);
}

// The wipe's password prompt once it is open, waited for without blocking.
QInputDialog *wait_for_prompt(int timeout_ms = 3000)
{
    // Same scheme as wait_for_box(), but matched by object name: null after the time-out,
    // otherwise the visible prompt.
    QInputDialog *found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *prompt = qobject_cast<QInputDialog *>(w);
                    prompt && prompt->isVisible() && prompt->objectName() == u"wipe_password_prompt")
                    found = prompt;
            return found != nullptr;
        },
        timeout_ms);
    return found;
}

// Ends the boxes with result 0, which stands for no button, so nothing is answered on the user's
// behalf. Only boxes open at the time of the call are closed; one that opens in response stays.
void close_all_boxes()
{
    for (QMessageBox *box : open_boxes())
        box->done(0);
    QTest::qWait(0);
}

// A login window over private settings in a temporary environment. The member order matters: the
// settings need the directory made by env, the window works on the settings, and destruction runs
// the other way round, so the window goes first and the directory last.
struct Fixture
{
    TempEnv env;
    Settings settings{env.config_dir()};
    std::unique_ptr<LoginWindow> window;

    // server_url: the centre to sign in at; prepare runs before the window is built.
    explicit Fixture(const QString &server_url = QString(), const std::function<void(Settings &)> &prepare = {})
    {
        // Stored before the window exists, so that a token check started by the window already
        // goes to this server. An empty address leaves the setting as it is.
        if (!server_url.isEmpty())
            settings.set("server_url", jsonutil::ss(server_url));
        // An empty std::function counts as false, so tests without preparation pass nothing. It
        // runs after the address is stored and before the window reads the saved user name,
        // password and token.
        if (prepare)
            prepare(settings);
        // The constructor does not run the event loop. A test can therefore still shorten the
        // time-outs right after building the fixture, before the delayed token sign-in gets its
        // turn.
        window = std::make_unique<LoginWindow>(settings);
        window->show();
    }
    ~Fixture()
    {
        // Boxes are closed first, then the workers get up to 60 s to finish, so that a slow
        // request does not run on into the destruction of the window and settings. The window can
        // already be gone, since a test may reset it to open a second one.
        close_all_boxes();
        if (window)
            window->wait_for_workers(60000);
    }

    // Looks a control up by object name and type. It gives null when either does not match, and
    // the helpers below use the result directly, so the names in these tests have to follow the
    // object names set in the window.
    template <class T>
    T *child(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }
    QString stage() const { return child<QLabel>("stage_label")->text(); }
    // Not simply the opposite of form_disabled(): each of the two demands the same state of all
    // four controls. With only the login button switched off both return false, so a half-switched
    // form fails whichever check a test makes.
    bool form_enabled() const
    {
        return child<QLineEdit>("username_edit")->isEnabled() && child<QLineEdit>("password_edit")->isEnabled()
               && child<QPushButton>("login_button")->isEnabled() && child<ToggleSwitch>("remember_switch")->isEnabled();
    }
    bool form_disabled() const
    {
        return !child<QLineEdit>("username_edit")->isEnabled() && !child<QLineEdit>("password_edit")->isEnabled()
               && !child<QPushButton>("login_button")->isEnabled()
               && !child<ToggleSwitch>("remember_switch")->isEnabled();
    }
    QString token() const { return settings.get_user_token(); }
    QString hint() const { return child<QLabel>("credential_hint")->text(); }
    // Goes through the same click as a user. QAbstractButton::click() does nothing on a disabled
    // button, so this starts a sign-in only while the form is enabled.
    void sign_in(const QString &username, const QString &password)
    {
        child<QLineEdit>("username_edit")->setText(username);
        child<QLineEdit>("password_edit")->setText(password);
        child<QPushButton>("login_button")->click();
    }
    // The file once the pending changes are written.
    QByteArray config_file()
    {
        // Without the flush the file could still lack the latest changes, and a search for a
        // plain-text password in it would prove nothing.
        settings.flush();
        QFile file(settings.config_file_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// The active single-shot timer of that name: its interval is checked, then
// it is run out at once instead of waited for.
bool run_out(QObject *window, const char *name, int expected_ms)
{
    // Several timers can carry the same name, for instance one left from an earlier hint, so
    // inactive ones are passed over and the first active one decides.
    for (QTimer *timer : window->findChildren<QTimer *>(QLatin1String(name))) {
        if (!timer->isActive())
            continue;
        // The interval is compared before it is changed. This way a test proves the real delay,
        // such as 5000 ms for a hint, without spending it.
        if (timer->interval() != expected_ms || !timer->isSingleShot()) {
            qWarning("timer %s: %d ms, expected %d", name, timer->interval(), expected_ms);
            return false;
        }
        // Restarting with 0 keeps the timer single-shot and fires it on the next pass of the event
        // loop, not inside this call. Callers therefore wait for the effect with QTRY_COMPARE.
        timer->start(0);
        return true;
    }
    qWarning("no active timer %s", name);
    return false;
}

// Seconds in a day, the unit in which the expiry settings are written: now plus 10 * DAY is ten
// days ahead.
constexpr double DAY = 86400.0;
// The mix of ASCII and Chinese characters makes the tests cover the whole way through protection,
// storage and UTF-8, where a conversion through Latin-1 would lose characters.
const QString REMEMBERED = QStringLiteral("Br4nch-密码-2025");

// Writes the password in protected form, as an earlier session would have left it. It sets neither
// the remember switch nor the expiry; the test adds those as its case needs. The key parameter
// exists for the older installation's key.
void store_password(Settings &settings, const QString &password, const char *key = "saved_password_protected")
{
    settings.set(key, jsonutil::ss(credential_protection::_protect(password)));
}

// A fault that only slows the answer down. The remaining fields keep their defaults, so the
// server's own answer still comes, just later; token_sign_in() adds a status and a body to turn it
// into an error.
SimulatorFault delayed(const char *method, const char *path, int delay_ms)
{
    SimulatorFault fault;
    fault.method = QLatin1String(method);
    fault.path = QLatin1String(path);
    fault.delay_ms = delay_ms;
    return fault;
}

// Counts the logged requests since the last clear_requests() whose path matches exactly. An entry
// without a path reads as empty text and is not counted.
int requests_to(const SimulatorFixture &sim, const QString &path)
{
    int count = 0;
    for (const Json &r : sim.requests())
        if (r.value("path", "") == jsonutil::ss(path))
            ++count;
    return count;
}

// A loopback port that refuses connections: bound, never listening, held
// for the fixture's life so no one else takes it.
class RefusingPort final
{
public:
    // Leaves m_port at 0 if the socket, the bind or the look-up fails, since each step runs only
    // after the one before it succeeded.
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        // sin_port stays 0 from the zeroed structure, which asks the kernel to choose a free port.
        // That avoids a fixed number that another process might already use.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Used in both directions: bind() takes it as the size of the address, getsockname() reads
        // it as the room available and writes back the size used.
        socklen_t length = sizeof addr;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), length) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
            m_port = ntohs(addr.sin_port);
    }
    // Closing the socket gives the port back. The object must therefore outlive the requests made
    // to it, or another process could start to answer there.
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would hold the same descriptor and close it a second time.
    Q_DISABLE_COPY_MOVE(RefusingPort)
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A history database with `rows` rows in each named table (others absent).
void make_database(const QString &path, const QList<QPair<QString, int>> &tables)
{
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Create statements by table name. Four tables use AUTOINCREMENT, which makes SQLite keep a
    // table of its own, sqlite_sequence, in the file as well; every_table() counts that one too.
    // device_config has the address as its key instead.
    const QMap<QString, const char *> schema = {
        {QStringLiteral("device_data"),
         "CREATE TABLE device_data (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address TEXT NOT NULL,"
         " timestamp REAL NOT NULL, data_type TEXT NOT NULL, value REAL, json_data TEXT, created_at REAL)"},
        {QStringLiteral("device_status"),
         "CREATE TABLE device_status (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address TEXT NOT NULL,"
         " timestamp REAL NOT NULL, status_type TEXT NOT NULL, value TEXT, json_data TEXT, created_at REAL)"},
        {QStringLiteral("alarm_history"),
         "CREATE TABLE alarm_history (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address TEXT NOT NULL,"
         " timestamp REAL NOT NULL, alarm_type TEXT NOT NULL, message TEXT, event_id TEXT UNIQUE)"},
        {QStringLiteral("alarm_process_log"),
         "CREATE TABLE alarm_process_log (process_id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT,"
         " action TEXT, timestamp REAL, message TEXT)"},
        {QStringLiteral("device_config"),
         "CREATE TABLE device_config (mac_address TEXT PRIMARY KEY, device_info TEXT, alarm_settings TEXT)"},
    };
    for (const auto &[table, rows] : tables) {
        // Only tables named by the caller are created, so a list of two gives a database that
        // lacks the other three. A row count of 0 gives an empty table, which is not the same as a
        // missing one.
        db.exec(schema.value(table));
        for (int i = 0; i < rows; ++i) {
            // The row number makes the address unique, as the primary key of device_config
            // requires. Up to ten rows the text keeps the shape of a real address: rows 0 to 2 end
            // in 00, 01 and 02.
            const std::string mac = "aa:bb:cc:dd:ee:0" + std::to_string(i);
            SQLite::Statement insert(db, [&]() -> std::string {
                if (table == QLatin1String("device_data"))
                    return "INSERT INTO device_data (mac_address, timestamp, data_type, value) VALUES (?, 1, 'temp', 36.5)";
                if (table == QLatin1String("device_status"))
                    return "INSERT INTO device_status (mac_address, timestamp, status_type) VALUES (?, 1, 'online')";
                if (table == QLatin1String("alarm_history"))
                    return "INSERT INTO alarm_history (mac_address, timestamp, alarm_type, event_id) VALUES (?, 1, 'high_temp', ? || 'e')";
                if (table == QLatin1String("alarm_process_log"))
                    return "INSERT INTO alarm_process_log (event_id, action, timestamp) VALUES (?, 'ignored', 1)";
                // The remaining table, device_config. Another table name would first need its own
                // entry in the schema and its own branch here.
                return "INSERT INTO device_config (mac_address, device_info) VALUES (?, '{}')";
            }());
            insert.bind(1, mac);
            // The alarm statement has a second placeholder for the event id, which must be unique.
            // It is the address with an e behind it, so row 0 gets aa:bb:cc:dd:ee:00e. The other
            // statements have one placeholder, and binding a second would throw.
            if (table == QLatin1String("alarm_history"))
                insert.bind(2, mac);
            insert.exec();
        }
    }
}

// Returns -1 for a table the file does not have and 0 for one that is empty. The wipe test depends
// on the difference: after a wipe it expects 0, so a table that was dropped instead of emptied
// would fail.
int row_count(const QString &path, const char *table)
{
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement exists(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    exists.bind(1, table);
    // A count without grouping yields exactly one row, even when nothing matches, so the column
    // can be read without checking the result of the step.
    exists.executeStep();
    if (exists.getColumn(0).getInt() == 0)
        return -1;
    // A table name cannot be bound as a parameter, so it is joined into the text. It comes from
    // the test tables above and was just found in the schema.
    return db.execAndGet(std::string("SELECT count(*) FROM ") + table).getInt();
}

const char *const HISTORY_TABLES[] = {"device_data", "device_status", "alarm_history", "alarm_process_log",
                                      "device_config"};

// Rows of every table the file has, by name.
QMap<QString, int> every_table(const QString &path)
{
    // Opened read-only, so the file must exist: opening a missing one throws instead of creating
    // an empty database.
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    QMap<QString, int> counts;
    // The type filter leaves out indexes but not SQLite's own tables. For the ten-row database the
    // result has six entries: the five history tables and sqlite_sequence, which holds 4 rows, one
    // for each AUTOINCREMENT table that received data.
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (tables.executeStep()) {
        const std::string name = tables.getColumn(0).getString();
        // Names read from the file itself, quoted as identifiers.
        counts[QString::fromStdString(name)] = db.execAndGet("SELECT count(*) FROM \"" + name + "\"").getInt();
    }
    return counts;
}

// Taken from the deployment's constant instead of being written out, so the wipe tests keep
// working when a deployment sets another default.
const QString CONNECTION_PASSWORD = QString::fromUtf8(deployment::DEFAULT_CONNECTION_PASSWORD);

using TableRows = QList<QPair<QString, int>>;

} // namespace

// Lets the button type be a column of a test table, where values travel inside a QVariant. The
// macro specialises a Qt template, which is why it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(QMessageBox::StandardButton)

class TestLoginWindow : public QObject
{
    Q_OBJECT

    SimulatorFixture sim;

private slots:
    // Qt Test runs this once before the first test and runs none of them if it fails. The Json
    // type is registered first because the signal spies carry it in a QVariant. One simulator then
    // serves the whole class.
    void initTestCase()
    {
        jsonutil::register_metatype();
        QVERIFY2(sim.start(), qPrintable(sim.error_string()));
    }

    // Runs after every test and every data row, also after a failed one. Without it a delay set
    // for one row would slow the next, and its requests would be counted there. The test's own
    // fixture is already destroyed by then.
    void cleanup()
    {
        sim.clear_faults();
        sim.clear_requests();
        close_all_boxes();
    }

    void token_sign_in_data()
    {
        QTest::addColumn<bool>("server_token");   // one the simulator issued, else a made-up one
        QTest::addColumn<double>("expires_in");
        QTest::addColumn<int>("answer_delay_ms");
        QTest::addColumn<int>("answer_status");    // 0: the server's own answer
        QTest::addColumn<int>("token_timeout_ms"); // 0: the default
        QTest::addColumn<QString>("first_stage");  // empty: no attempt at all
        QTest::addColumn<QString>("outcome");

        const QString two_hours = QStringLiteral("正在验证保存的登录信息...(剩余2h5m)");
        // 7559 s is 2 * 3600 + 5 * 60 + 59. The stage text reads 2h5m, so the spare seconds are
        // dropped and not rounded up to 6 minutes.
        QTest::newRow("valid token, 2 h 5 min 59 s left")
            << true << 7559.0 << 300 << 0 << 0 << two_hours << QStringLiteral("success");
        // 259200 s is exactly 72 hours. This needs the fake clock: had even a fraction of a second
        // passed, the truncated text would read 71h59m.
        QTest::newRow("refused token") << false << 259200.0 << 300 << 0 << 0
                                       << QStringLiteral("正在验证保存的登录信息...(剩余72h0m)")
                                       << QStringLiteral("refused");
        // One second below the limit of 300 s. The form stays as it is and the server is not
        // asked, which is why the token may be a made-up one and is still kept.
        QTest::newRow("less than 300 s left: not tried")
            << false << 299.0 << 0 << 0 << 0 << QString() << QStringLiteral("not tried");
        // The time-out of 300 ms ends the attempt while the answer is still 1200 ms away. The
        // token is valid here, so keeping it is the right outcome even though the answer comes too
        // late to say so.
        QTest::newRow("answer after the time-out is ignored, the token kept")
            << true << 7559.0 << 1500 << 0 << 300 << two_hours << QStringLiteral("timed out");
        QTest::newRow("server fault: no verdict, the token kept")
            << true << 7559.0 << 300 << 500 << 0 << two_hours << QStringLiteral("unverified");
    }

    void token_sign_in()
    {
        QFETCH(bool, server_token);
        QFETCH(double, expires_in);
        QFETCH(int, answer_delay_ms);
        QFETCH(int, answer_status);
        QFETCH(int, token_timeout_ms);
        QFETCH(QString, first_stage);
        QFETCH(QString, outcome);

        // Installed before the token is stored, since both the stored expiry and the remaining
        // time shown are worked out from the current time.
        FakeClock clock;
        const QString token = server_token ? sim.login() : QStringLiteral("made-up-token");
        QVERIFY(!token.isEmpty());
        // Set only after the simulator has issued its token. The delay also leaves time to see the
        // first stage text and the disabled form before the result replaces them. With status 0
        // the simulator still gives its own answer.
        if (answer_delay_ms > 0) {
            SimulatorFault fault = delayed("GET", "/api/auth/branch-info", answer_delay_ms);
            fault.status = answer_status;
            fault.body = R"({"detail":"服务器内部错误"})";
            QVERIFY(sim.set_fault(fault));
        }
        // Drops what the set-up sent, so the request counts below cover the window's own traffic
        // only.
        sim.clear_requests();

        Fixture f(sim.base_url(), [&](Settings &s) { s.set_user_token(token, expires_in); });
        if (token_timeout_ms > 0)
            f.window->set_token_timeout_ms(token_timeout_ms);
        QSignalSpy success(f.window.get(), &LoginWindow::login_successful);
        // Remembered so that the checks below can show that neither a success nor a missing
        // verdict moves the expiry.
        const Json expires_at = f.settings.get("token_expires_at");
        auto *stage_bar = f.child<QProgressBar>("stage_progress");

        if (outcome == QLatin1String("not tried")) {
            // That nothing happens can only be shown by waiting past the moment at which the
            // attempt would have started; the 400 ms are a margin for a slow machine.
            QTest::qWait(LoginWindow::TOKEN_LOGIN_DELAY_MS + 400);
            QCOMPARE(f.stage(), QString());
            QVERIFY(f.form_enabled());
            QCOMPARE(f.token(), token); // not refused, so never sent
            QCOMPARE(requests_to(sim, QStringLiteral("/api/auth/branch-info")), 0);
            return;
        }

        QTRY_COMPARE_WITH_TIMEOUT(f.stage(), first_stage, 2000);
        QVERIFY(f.form_disabled());
        QVERIFY(stage_bar->isVisible());

        if (outcome == QLatin1String("success")) {
            QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 5000);
            const Json result = success.at(0).at(0).value<Json>();
            const Json user_info = {{"type", "branch"},
                                    {"center_name", "示范月子中心"},
                                    {"branch_name", "一号分店"},
                                    {"work_unit", "示范月子中心 - 一号分店"}};
            // Compared as a whole object, so a missing or an additional field fails too. The
            // result has the same shape as an answer to a password sign-in, but carries the token
            // that was already stored.
            QCOMPARE(result, (Json{{"access_token", jsonutil::ss(token)}, {"token_type", "bearer"},
                                   {"user_info", user_info}}));
            QCOMPARE(f.settings.get_user_info(), user_info);
            QCOMPARE(f.token(), token);
            QCOMPARE(f.settings.get("token_expires_at"), expires_at);
            QCOMPARE(f.stage(), QStringLiteral("自动登录成功，正在初始化..."));
            QVERIFY(f.form_disabled());
            return;
        }

        // Only a refusal signs out; a slow or failing server keeps the token.
        const bool refused = outcome == QLatin1String("refused");
        const QString final_stage = refused ? QStringLiteral("登录信息已过期，请重新登录")
                                    : outcome == QLatin1String("timed out")
                                        ? QStringLiteral("验证超时，请手动登录")
                                        : QStringLiteral("暂时无法验证登录信息，稍后自动重试");
        // Run twice, once when the final stage text appears and again after the late answer was
        // processed. After a refusal the expiry is an empty string, not a null value.
        const auto check_sign_in_kept = [&] {
            if (refused) {
                QCOMPARE(f.token(), QString());
                QCOMPARE(f.settings.get_user_info(), Json::object());
                QCOMPARE(f.settings.get("token_expires_at"), Json(""));
            } else {
                QCOMPARE(f.token(), token);
                QCOMPARE(f.settings.get("token_expires_at"), expires_at);
            }
        };
        QTRY_COMPARE_WITH_TIMEOUT(f.stage(), final_stage, 5000);
        check_sign_in_kept();
        QVERIFY(f.form_enabled());
        QVERIFY(!stage_bar->isVisible());
        // Whatever comes late changes nothing.
        QVERIFY(f.window->wait_for_workers(10000));
        // Once the workers are done their results may still wait in the event queue. This delivers
        // them, so the checks that follow really come after the late answer.
        QTest::qWait(50);
        QCOMPARE(success.count(), 0);
        check_sign_in_kept();
        QVERIFY(f.form_enabled());
    }

    void token_check_retried_after_time_out()
    {
        FakeClock clock;
        const QString token = sim.login();
        QVERIFY(!token.isEmpty());
        SimulatorFault slow = delayed("GET", "/api/auth/branch-info", 1500);
        // Only the first check is slow. It times out after 300 ms and the retry follows 500 ms
        // later, at about 800 ms, while the first answer is not due until 1500 ms. The success
        // must therefore come from the retry.
        slow.times = 1; // the retry gets a prompt answer
        QVERIFY(sim.set_fault(slow));

        Fixture f(sim.base_url(), [&](Settings &s) { s.set_user_token(token, 7559.0); });
        // Checks the interval used in service before the test replaces it with a shorter one.
        QCOMPARE(f.window->token_retry_ms(), LoginWindow::TOKEN_RETRY_MS);
        f.window->set_token_timeout_ms(300);
        f.window->set_token_retry_ms(500);
        QSignalSpy success(f.window.get(), &LoginWindow::login_successful);
        QTRY_COMPARE_WITH_TIMEOUT(f.stage(), QStringLiteral("验证超时，请手动登录"), 5000);
        QCOMPARE(f.token(), token);
        QVERIFY(f.form_enabled());
        // The form stays usable while the check is tried again in the background.
        QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 5000);
        QCOMPARE(success.at(0).at(0).value<Json>()["access_token"], Json(jsonutil::ss(token)));
        QCOMPARE(f.stage(), QStringLiteral("自动登录成功，正在初始化..."));
        // A success in the background takes the form away again, although it had been given back
        // to the user after the time-out.
        QVERIFY(f.form_disabled());
        QCOMPARE(f.token(), token);
    }

    void password_sign_in_data()
    {
        QTest::addColumn<bool>("right_password");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("answer_delay_ms");
        QTest::addColumn<bool>("remember");     // switched on (with the password edit still empty) first
        QTest::addColumn<bool>("old_password"); // a remembered password from before, switch off
        QTest::addColumn<QString>("failure");   // box text (prefix for a network failure); empty: success

        QTest::newRow("success") << true << true << 0 << false << false << QString();
        // The switch is turned on while the password field is empty, so nothing can be saved at
        // that point. The password is saved only when the sign-in succeeds.
        QTest::newRow("success, switched on before typing: saved")
            << true << true << 0 << true << false << QString();
        // Here a remembered password from an earlier session is stored, still valid for a day,
        // while the switch is off. A successful sign-in has to erase it.
        QTest::newRow("success with the switch off drops the old password")
            << true << true << 0 << false << true << QString();
        QTest::newRow("wrong password: the server's detail")
            << false << true << 0 << false << false << QStringLiteral("用户名或密码错误");
        QTest::newRow("server unreachable") << true << false << 0 << false << false
                                            << QStringLiteral("登录请求失败: ");
        // The text speaks of 15 seconds although the test shortens the wait to 300 ms: the wording
        // is fixed and does not follow the time-out that was set.
        QTest::newRow("answer after the time-out is ignored")
            << true << true << 1500 << true << false << QStringLiteral("登录超时：服务器超过15秒无响应");
    }

    void password_sign_in()
    {
        QFETCH(bool, right_password);
        QFETCH(bool, reachable);
        QFETCH(int, answer_delay_ms);
        QFETCH(bool, remember);
        QFETCH(bool, old_password);
        QFETCH(QString, failure);

        FakeClock clock;
        // Declared before the fixture and so destroyed after it. The port stays reserved until the
        // fixture has waited for its workers.
        RefusingPort refusing;
        if (answer_delay_ms > 0)
            QVERIFY(sim.set_fault(delayed("POST", "/api/auth/branch/login", answer_delay_ms)));
        Fixture f(reachable ? sim.base_url() : refusing.url(), [&](Settings &s) {
            if (old_password) {
                s.set("saved_password_protected", jsonutil::ss(credential_protection::_protect(QStringLiteral("old"))));
                s.set("remember_password_expires_at", clock.now() + 86400);
            }
        });
        if (answer_delay_ms > 0)
            f.window->set_login_timeout_ms(300);
        QSignalSpy success(f.window.get(), &LoginWindow::login_successful);
        if (remember) {
            f.child<ToggleSwitch>("remember_switch")->click();
            QCOMPARE(f.child<QLabel>("credential_hint")->text(), QStringLiteral("请先输入密码"));
        }
        // Built from the right password with text put in front, so it is wrong whatever password
        // the simulator uses.
        const QString password = right_password ? sim.password() : QStringLiteral("wrong-") + sim.password();

        // The blanks around the account must be removed before it is sent and stored; the check of
        // saved_username below expects the bare account.
        f.sign_in(QStringLiteral("  ") + sim.account() + QStringLiteral(" "), password);
        // Checked straight after the click, with no event loop in between: the form has to be
        // locked within the click itself, or a second click could start a second sign-in.
        QVERIFY(f.form_disabled());
        QCOMPARE(f.stage(), QStringLiteral("开始登录..."));
        QVERIFY(f.child<QProgressBar>("login_progress")->isVisible());
        QVERIFY(f.child<QProgressBar>("stage_progress")->isVisible());

        if (failure.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 5000);
            const Json answer = success.at(0).at(0).value<Json>();
            QVERIFY(answer["access_token"].is_string());
            QCOMPARE(f.token(), jsonutil::qs(answer["access_token"].get<std::string>()));
            // The expiry is stored as an absolute time, the moment of the answer plus the lifetime
            // the server names. The exact comparison works because both sides use the fake clock.
            QCOMPARE(f.settings.get("token_expires_at"), Json(clock.now() + answer["expires_in"].get<double>()));
            QCOMPARE(f.settings.get_user_info(), answer["user_info"]);
            QCOMPARE(f.settings.get("saved_username"), Json(jsonutil::ss(sim.account())));
            QCOMPARE(f.stage(), QStringLiteral("登录成功，正在初始化..."));
            // The bar of the request goes away with the answer, while the stage bar stays for the
            // start-up of the main window that follows.
            QTRY_VERIFY(!f.child<QProgressBar>("login_progress")->isVisible());
            QVERIFY(f.child<QProgressBar>("stage_progress")->isVisible());
            QVERIFY(f.form_disabled()); // stays so while the main window starts

            // The default of an empty string makes a password that was never stored look the same
            // as one that was erased, so both rows with the switch off share one check.
            const Json stored = f.settings.get("saved_password_protected", "");
            if (remember) {
                QCOMPARE(credential_protection::_unprotect(jsonutil::qs(stored.get<std::string>())), sim.password());
                // 7776000 s is 90 * 86400, the 90 days a remembered password stays valid, counted
                // from this sign-in.
                QCOMPARE(f.settings.get("remember_password_expires_at"), Json(clock.now() + 7776000.0));
            } else {
                QCOMPARE(stored, Json(""));
                QCOMPARE(f.settings.get("remember_password_expires_at"), Json(""));
            }
            // Neither the password nor the token may appear in the file as plain text, whether or
            // not the password is remembered.
            QVERIFY(!f.config_file().contains(sim.password().toUtf8()));
            QVERIFY(!f.config_file().contains(answer["access_token"].get<std::string>().c_str()));

            // Start-up failing gives the form back.
            StartupStandIn main_window;
            f.window->attach_startup_signals(&main_window);
            emit main_window.startup_failed(QStringLiteral("加载设备失败: x"));
            QVERIFY(wait_for_box(QStringLiteral("初始化失败")));
            QVERIFY(f.form_enabled());
            return;
        }

        QMessageBox *box = wait_for_box(QStringLiteral("登录失败"), 5000);
        QVERIFY(box);
        QCOMPARE(box->icon(), QMessageBox::Critical);
        // With the simulator the text is known in full. For a refused connection the reason comes
        // from the network code, so only the prefix is fixed, and the length check makes sure that
        // a reason follows it.
        if (reachable)
            QCOMPARE(box->text(), failure);
        else
            QVERIFY2(box->text().startsWith(failure) && box->text().size() > failure.size(), qPrintable(box->text()));
        QTRY_VERIFY(f.form_enabled());
        QCOMPARE(f.stage(), QString());
        QVERIFY(!f.child<QProgressBar>("stage_progress")->isVisible());
        QVERIFY(!f.child<QProgressBar>("login_progress")->isVisible());
        press(box, QMessageBox::Ok);

        // A late answer, success or not, changes nothing.
        QVERIFY(f.window->wait_for_workers(10000));
        // Gives a late result waiting in the event queue its chance to do harm before the checks
        // below.
        QTest::qWait(50);
        QCOMPARE(success.count(), 0);
        QVERIFY(open_boxes().isEmpty());
        QCOMPARE(f.token(), QString());
        // A null value means the key was never written: the user name is stored after a success
        // only, not when the attempt starts.
        QCOMPARE(f.settings.get("saved_username"), Json(nullptr));
        QVERIFY(f.form_enabled());
        // Exactly one request shows that the time-out gives up waiting and does not send the
        // credentials again.
        if (answer_delay_ms > 0)
            QCOMPARE(requests_to(sim, QStringLiteral("/api/auth/branch/login")), 1);
    }

    void closing_waits_for_the_sign_in_data()
    {
        QTest::addColumn<bool>("abandoned");        // the attempt timed out before the window went
        QTest::addColumn<bool>("with_main_window"); // a main window is starting
        QTest::addColumn<bool>("by_completion");    // closed by the start-up completing, else by the user
        // What wait_for_workers(0) must report once the window is closed: true if no request is
        // left, false if the abandoned one is still running.
        QTest::addColumn<bool>("waits");
        QTest::newRow("closing during a sign-in") << false << false << false << true;
        QTest::newRow("timed out, no main window: waits before the application ends")
            << true << false << false << true;
        QTest::newRow("timed out, closed while the main window starts") << true << true << false << false;
        QTest::newRow("timed out, start-up completes") << true << true << true << false;
    }

    void closing_waits_for_the_sign_in()
    {
        QFETCH(bool, abandoned);
        QFETCH(bool, with_main_window);
        QFETCH(bool, by_completion);
        QFETCH(bool, waits);
        // Long enough that an abandoned attempt is still under way when the window goes.
        QVERIFY(sim.set_fault(delayed("POST", "/api/auth/branch/login", abandoned ? 1500 : 800)));
        // The times are chosen to overlap. An abandoned sign-in is given up after 200 ms and
        // answered after 1500 ms, which leaves over a second to close the window in between. An
        // ordinary one is answered after 800 ms and closed about 100 ms into it.
        Fixture f(sim.base_url());
        QSignalSpy success(f.window.get(), &LoginWindow::login_successful);
        QSignalSpy alone(f.window.get(), &LoginWindow::closed_without_main_window);
        if (abandoned)
            f.window->set_login_timeout_ms(200);
        f.sign_in(sim.account(), sim.password());
        if (abandoned) {
            QMessageBox *box = wait_for_box(QStringLiteral("登录失败"), 2000);
            QVERIFY(box);
            press(box, QMessageBox::Ok);
        } else {
            // Lets the request get under way, so that closing meets a sign-in that is really
            // running.
            QTest::qWait(100);
        }
        StartupStandIn main_window;
        if (with_main_window)
            f.window->attach_startup_signals(&main_window);

        QElapsedTimer elapsed;
        elapsed.start();
        if (by_completion) {
            emit main_window.startup_completed();
            // The window closes a moment after the completion, not within the signal. Even if the
            // full second were used, the abandoned answer at 1500 ms would still be outstanding.
            QTRY_VERIFY_WITH_TIMEOUT(!f.window->isVisible(), 1000);
        } else {
            f.window->close();
        }
        QVERIFY(!f.window->isVisible());
        // An abandoned attempt must not hold up the main window's GUI thread.
        QCOMPARE(f.window->wait_for_workers(0), waits);
        // About 700 ms of the 800 ms delay remain when close() is called. At least 500 ms spent
        // here shows that closing waited for the answer, with 200 ms to spare for uneven timing.
        if (!abandoned)
            QVERIFY2(elapsed.elapsed() >= 500, qPrintable(QString::number(elapsed.elapsed())));
        QTest::qWait(50);
        // Closed means leaving: the answer that came meanwhile opens nothing.
        QCOMPARE(success.count(), 0);
        // The signal that leads to the end of the application is sent only if no main window is
        // being followed; otherwise the program lives on in that one.
        QCOMPARE(alone.count(), with_main_window ? 0 : 1);
        QCOMPARE(f.token(), QString());
    }

    void layout_basics()
    {
        // Under the application's own style sheet, as at run time.
        ThemeManager theme;
        theme.apply_light_theme();
        // The style sheet belongs to the whole application and would reach the tests that follow.
        // The guard is declared before the fixture, so it runs after the window is gone, also when
        // a check returns early.
        auto reset = qScopeGuard([] { qApp->setStyleSheet(QString()); });
        Fixture f;
        QCOMPARE(f.window->windowTitle(), QStringLiteral("诺维婴宁安眠台 - 登录"));
        // The full size depends on the screen that main() sets up; on a smaller one the window
        // would shrink, as size_follows_the_screen() shows.
        QCOMPARE(f.window->size(), QSize(1200, 800));
        QCOMPARE(f.window->minimumSize(), f.window->maximumSize());
        QCOMPARE(f.child<QLineEdit>("username_edit")->placeholderText(), QStringLiteral("请输入用户名"));
        QCOMPARE(f.child<QLineEdit>("password_edit")->echoMode(), QLineEdit::Password);
        QCOMPARE(f.child<ToggleSwitch>("remember_switch")->size(), QSize(64, 36));
        QVERIFY(!f.child<QProgressBar>("login_progress")->isVisible());
        QVERIFY(!f.child<QProgressBar>("stage_progress")->isVisible());
        QVERIFY(f.form_enabled());
        // The values used in service, checked here because the tests of slow answers replace them
        // with much shorter ones.
        QCOMPARE(f.window->login_timeout_ms(), 15000);
        QCOMPARE(f.window->token_timeout_ms(), 10000);

        // The sizes hold against the application style sheet, focused or not,
        // and with the busy bars shown.
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        // The bars are hidden while nothing runs. Showing them here proves that their appearance
        // during a sign-in does not squeeze the fields.
        f.child<QProgressBar>("login_progress")->show();
        f.child<QProgressBar>("stage_progress")->show();
        // Focus goes to each field in turn and both heights are measured each time, because a
        // border that changes with the focus could alter the focused field or push the other one.
        for (const char *edit : {"username_edit", "password_edit"}) {
            f.child<QLineEdit>(edit)->setFocus();
            QTest::qWait(20);
            QCOMPARE(f.child<QLineEdit>("username_edit")->height(), 64);
            QCOMPARE(f.child<QLineEdit>("password_edit")->height(), 64);
        }
        QCOMPARE(f.child<QPushButton>("login_button")->height(), 64);
        QCOMPARE(f.child<QPushButton>("clear_data_button")->height(), 36);
        const QRect button = f.child<QPushButton>("login_button")->geometry();
        const QRect clear = f.child<QPushButton>("clear_data_button")->geometry();
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1. A button at 400
        // with a height of 64 ends at row 463; a gap of 12 puts the next one at 476, and 476 - 463
        // - 1 is 12.
        QCOMPARE(clear.top() - button.bottom() - 1, 12);
        QVERIFY(f.child<QLabel>("stage_label")->geometry().top() > clear.bottom());
        // Two halves of equal width, whatever the brand title's font needs.
        QCOMPARE(f.child<QWidget>("brand_panel")->geometry(), QRect(0, 0, 600, 800));
        QCOMPARE(f.child<QWidget>("login_card")->geometry(), QRect(600, 0, 600, 800));
        auto *title = f.child<QLabel>("brand_title");
        // A label narrower than its size hint would cut the text. This matters because the panel
        // keeps its 600 pixels even when the font asks for more.
        QVERIFY2(title->width() >= title->sizeHint().width(), "the brand title is cut");
        QCOMPARE(title->x(), 80);
    }

    void theme_follows_setting_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << QStringLiteral("dark") << true;
        QTest::newRow("light") << QStringLiteral("light") << false;
        // The comparison is case-sensitive: only the exact text dark gives the dark theme, and
        // anything else falls back to light instead of failing.
        QTest::newRow("other names count as light") << QStringLiteral("Dark") << false;
    }

    void theme_follows_setting()
    {
        QFETCH(QString, theme);
        QFETCH(bool, dark);
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("theme", jsonutil::ss(theme));
        LoginWindow w(settings);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The window's own sheet only; the application sheet is left alone.
        const QString before = qApp->styleSheet();
        QCOMPARE(w.styleSheet().contains(QStringLiteral("#2D2D2D")), dark);
        QCOMPARE(qApp->styleSheet(), before);
        const QImage shot = w.grab().toImage();
        // Ten pixels in from the bottom right corner of the 1200 x 800 window: inside the card and
        // clear of its controls, so the pixel shows the plain background.
        const QColor card_background = shot.pixelColor(1190, 790);
        QCOMPARE(card_background == QColor(0x2D, 0x2D, 0x2D), dark);
        // The brand panel is the theme's primary gradient in both themes.
        QCOMPARE(shot.pixelColor(2, 2), QColor(0x10, 0xC8, 0xBF));
    }

    void form_checks_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("enter_in"); // edit to press Enter in, empty: click the button
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("focused");
        QTest::newRow("Enter in password edit, empty user name")
            << QString() << QStringLiteral("pw") << QStringLiteral("password_edit") << QStringLiteral("请输入用户名")
            << QStringLiteral("username_edit");
        // Blanks alone count as no user name. The next row shows the same for the password.
        QTest::newRow("blank user name by the button")
            << QStringLiteral("   ") << QStringLiteral("pw") << QString() << QStringLiteral("请输入用户名")
            << QStringLiteral("username_edit");
        QTest::newRow("Enter in user edit, empty password")
            << QStringLiteral("branch") << QStringLiteral("  ") << QStringLiteral("username_edit")
            << QStringLiteral("请输入密码") << QStringLiteral("password_edit");
    }

    void form_checks()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, enter_in);
        QFETCH(QString, text);
        QFETCH(QString, focused);
        Fixture f;
        // The window has to be on screen before keys are sent and focus is moved, or the checks
        // below could run on a window that is not ready.
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        f.child<QLineEdit>("username_edit")->setText(username);
        f.child<QLineEdit>("password_edit")->setText(password);
        if (enter_in.isEmpty()) {
            f.child<QPushButton>("login_button")->click();
        } else {
            auto *edit = f.window->findChild<QLineEdit *>(enter_in);
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_Return);
        }
        QMessageBox *box = wait_for_box(QStringLiteral("提示"));
        QVERIFY(box);
        QCOMPARE(box->text(), text);
        QCOMPARE(box->icon(), QMessageBox::Warning);
        // Enter could reach the form in two ways, through the field's own signal and through a
        // default button. Both together would run the check twice and open two boxes.
        QCOMPARE(open_boxes().size(), 1); // one press, one box
        press(box, QMessageBox::Ok);
        // Once the box is answered the cursor stands in the field that has to be filled in.
        // focusWidget() is asked of the window itself, so the result does not depend on the window
        // being the active one.
        QCOMPARE(f.window->focusWidget(), f.window->findChild<QWidget *>(focused));
        QVERIFY(f.form_enabled());
        QCOMPARE(f.stage(), QString());
        QVERIFY(!f.child<QProgressBar>("login_progress")->isVisible());
    }

    void local_data_wipe_data()
    {
        QTest::addColumn<TableRows>("tables");
        QTest::addColumn<bool>("garbage_file");
        QTest::addColumn<bool>("backups_blocked"); // a file where backups/ would go
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<QString>("password"); // null: the prompt is cancelled
        QTest::addColumn<bool>("wiped");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        // 3 + 2 + 2 + 2 + 1 rows make the 10 records that the success message reports.
        const TableRows ten = {{QStringLiteral("device_data"), 3},
                                                {QStringLiteral("device_status"), 2},
                                                {QStringLiteral("alarm_history"), 2},
                                                {QStringLiteral("alarm_process_log"), 2},
                                                {QStringLiteral("device_config"), 1}};
        // Filled in two steps. QString::arg() replaces the lowest marker left, so done.arg(10)
        // puts in the count and keeps %2, which the test replaces with the path of the backup once
        // it is known.
        const QString done = QStringLiteral("本地数据已清除\n\n共删除 %1 条记录\n\n清除前的数据已备份到：\n%2\n\n"
                                            "重新登录后将从服务器获取最新设备列表");
        QTest::newRow("10 rows in the five tables")
            << ten << false << false << QMessageBox::Yes << CONNECTION_PASSWORD << true << QStringLiteral("清除成功")
            << done.arg(10);
        // Only two of the five tables exist, and 4 + 1 gives the 5 records reported. The blanks
        // around the password show that it is trimmed before it is compared.
        QTest::newRow("missing tables are skipped")
            << TableRows{{QStringLiteral("device_data"), 4}, {QStringLiteral("alarm_history"), 1}} << false << false
            << QMessageBox::Yes << QStringLiteral("  %1 ").arg(CONNECTION_PASSWORD) << true
            << QStringLiteral("清除成功") << done.arg(5);
        // The message about the missing file comes after the question and the password, so this
        // row has to go through both as well.
        QTest::newRow("no database file") << TableRows{} << false << false << QMessageBox::Yes << CONNECTION_PASSWORD
                                          << false << QStringLiteral("提示") << QStringLiteral("本地数据库不存在，无需清除");
        QTest::newRow("answered No") << ten << false << false << QMessageBox::No << QString() << false << QString()
                                     << QString();
        QTest::newRow("wrong password") << ten << false << false << QMessageBox::Yes << QStringLiteral("4739") << false
                                        << QStringLiteral("验证失败")
                                        << QStringLiteral("连接密码错误！剩余尝试次数：4次\n\n本地数据未清除");
        // A blank is not a null string, so the prompt is accepted with nothing useful in it and
        // the user is told. The next row passes a null string, which cancels the prompt and ends
        // the wipe without a message.
        QTest::newRow("no password") << ten << false << false << QMessageBox::Yes << QStringLiteral(" ") << false
                                     << QStringLiteral("验证失败") << QStringLiteral("未输入连接密码\n\n本地数据未清除");
        QTest::newRow("prompt cancelled") << ten << false << false << QMessageBox::Yes << QString() << false
                                          << QString() << QString();
        // The data must survive a backup that fails. The text here is only the beginning of the
        // message; the error follows it.
        QTest::newRow("backup fails") << ten << false << true << QMessageBox::Yes << CONNECTION_PASSWORD << false
                                      << QStringLiteral("备份失败")
                                      << QStringLiteral("清除前的备份未能完成，本地数据未清除：\n\n");
        // The file is reported as a failed wipe, not as a failed backup, and no copy of it may be
        // left in the backup folder.
        QTest::newRow("not a database") << TableRows{} << true << false << QMessageBox::Yes << CONNECTION_PASSWORD
                                        << false << QStringLiteral("清除失败") << QStringLiteral("清除数据时出错：\n\n");
    }

    void local_data_wipe()
    {
        QFETCH(TableRows, tables);
        QFETCH(bool, garbage_file);
        QFETCH(bool, backups_blocked);
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(QString, password);
        QFETCH(bool, wiped);
        QFETCH(QString, title);
        QFETCH(QString, text);

        Fixture f;
        const QString db_path = paths::get_db_path();
        // Stops the test before anything is written or wiped if the path does not lie in the
        // fixture's private directory.
        QVERIFY(db_path.startsWith(f.env.data_dir()));
        if (!tables.isEmpty())
            make_database(db_path, tables);
        if (garbage_file) {
            QFile file(db_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        }
        const QString backups_dir = f.env.path(QStringLiteral("backups"));
        // A plain file under the name of the folder keeps the folder from being created, so the
        // backup has nowhere to go.
        if (backups_blocked) {
            QFile file(backups_dir);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("in the way");
        }
        // Taken before the wipe and compared with the backup afterwards. It is skipped without
        // tables, where the file is either missing or no database and could not be read.
        const QMap<QString, int> before = tables.isEmpty() ? QMap<QString, int>() : every_table(db_path);
        // Under five minutes left: never tried by the token sign-in, so only the
        // wipe could touch it.
        f.settings.set_user_token(QStringLiteral("kept-token"), 200);
        f.settings.set("saved_username", "branch_a");

        f.child<QPushButton>("clear_data_button")->click();
        QMessageBox *question = wait_for_box(QStringLiteral("确认清除数据"));
        QVERIFY(question);
        // With No as the default button, an Enter pressed out of habit leaves the data alone.
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::No));
        QVERIFY(question->text().startsWith(QStringLiteral("此操作将清空本地所有数据，包括：\n\n• 设备配置信息\n")));
        QVERIFY(question->text().contains(QStringLiteral("注意：不会清除登录token（可继续使用当前账户）")));
        QVERIFY(question->text().contains(QStringLiteral("清除前会先把全部历史数据备份到 backups 文件夹")));
        QVERIFY(question->text().endsWith(QStringLiteral("\n\n需要连接密码，确定继续吗？")));
        press(question, answer);

        if (answer == QMessageBox::Yes) {
            QInputDialog *prompt = wait_for_prompt();
            QVERIFY(prompt);
            QCOMPARE(prompt->textEchoMode(), QLineEdit::Password);
            // Null and empty are told apart on purpose: only a null string in the table stands for
            // a cancelled prompt.
            if (password.isNull()) {
                prompt->reject();
            } else {
                prompt->setTextValue(password);
                prompt->accept();
            }
            QTest::qWait(0);
        }
        if (title.isEmpty()) {
            QTest::qWait(50);
            QVERIFY(open_boxes().isEmpty());
        } else {
            QMessageBox *result = wait_for_box(title);
            QVERIFY(result);
            if (title == QStringLiteral("清除失败") || title == QStringLiteral("备份失败")) {
                QVERIFY(result->text().startsWith(text));
                QVERIFY(result->text().endsWith(QStringLiteral("\n\n详情请查看日志")));
                // The closing line with its two line breaks takes 9 characters. More than 10
                // beyond the prefix therefore means that at least two come from the error text
                // itself.
                QVERIFY(result->text().size() > text.size() + 10); // the error itself is shown
            } else if (wiped) {
                // Exactly one copy has to exist, and the message must name that very file. The
                // comparison below covers every table in it, SQLite's own included.
                const QStringList copies = QDir(backups_dir).entryList(QDir::Files);
                QCOMPARE(copies.size(), 1);
                const QString copy = QDir(backups_dir).filePath(copies.first());
                QVERIFY2(copies.first().endsWith(QStringLiteral("_dashboard_before_wipe.db")), qPrintable(copy));
                QCOMPARE(result->text(), text.arg(copy));
                QCOMPARE(every_table(copy), before);
            } else {
                QCOMPARE(result->text(), text);
            }
            press(result, QMessageBox::Ok);
        }

        // A wipe that was refused or failed must not leave a copy behind. The blocked case is left
        // out because there the name belongs to a file and not to a folder.
        if (!wiped && !backups_blocked)
            QVERIFY(QDir(backups_dir).entryList(QDir::Files).isEmpty());
        // After a wipe the tables are still there with no rows. In the other cases the counts must
        // equal those the test put in, including after a failed backup.
        for (const auto &[table, rows] : tables)
            QCOMPARE(row_count(db_path, table.toUtf8().constData()), wiped ? 0 : rows);
        QCOMPARE(f.token(), QStringLiteral("kept-token"));
        QCOMPARE(f.settings.get("saved_username"), Json("branch_a"));
    }

    void follows_main_window_start_up()
    {
        Fixture f;
        QSignalSpy alone(f.window.get(), &LoginWindow::closed_without_main_window);
        StartupStandIn first;
        StartupStandIn main_window;
        f.window->attach_startup_signals(&first);
        f.window->attach_startup_signals(&main_window); // a newer main window replaces the first

        // The first window is no longer followed, so its progress must not reach the stage line.
        emit first.startup_progress(QStringLiteral("旧窗口"), 10);
        QCOMPARE(f.stage(), QString());

        emit main_window.startup_progress(QStringLiteral("正在连接MQTT服务器..."), 40);
        QCOMPARE(f.stage(), QStringLiteral("正在连接MQTT服务器..."));
        QVERIFY(f.child<QProgressBar>("stage_progress")->isVisible());
        QVERIFY(!f.stage().contains(QStringLiteral("40")));

        emit main_window.startup_failed(QStringLiteral("加载设备失败: refused"));
        QMessageBox *box = wait_for_box(QStringLiteral("初始化失败"));
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("加载设备失败: refused"));
        press(box, QMessageBox::Ok);
        QVERIFY(f.form_enabled());
        QVERIFY(!f.child<QProgressBar>("stage_progress")->isVisible());

        // A failed start-up stays pending: a later completion still closes the window.
        emit main_window.startup_completed();
        QCOMPARE(f.stage(), QStringLiteral("初始化完成"));
        // The window stays open for a moment after the completion, so the last stage text can be
        // read before it closes.
        QVERIFY(f.window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->isVisible(), 1000);
        // Accepted tells an ending through the completed start-up apart from the user closing the
        // window.
        QCOMPARE(f.window->result(), int(QDialog::Accepted));
        QVERIFY(main_window.isVisible());
        QCOMPARE(alone.count(), 0);

        // No longer followed: a later error brings up nothing.
        emit main_window.startup_failed(QStringLiteral("加载设备失败: later"));
        emit main_window.startup_progress(QStringLiteral("later"), 90);
        QTest::qWait(50);
        QVERIFY(open_boxes().isEmpty());
        QCOMPARE(f.stage(), QStringLiteral("初始化完成"));
    }

    // --- the remembered password as the window shows it ---

    void remembered_password_at_start_data()
    {
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QString>("stored_key");   // where the protected password sits, empty: none
        QTest::addColumn<bool>("damaged");
        // A QVariant, because a missing expiry is a case of its own and differs from 0, which
        // means expiring at this very moment.
        QTest::addColumn<QVariant>("expires_in"); // seconds from now, invalid: no expiry stored
        QTest::addColumn<bool>("switch_on");
        QTest::addColumn<bool>("password_restored");
        QTest::addColumn<QString>("hint");

        const QString current = QStringLiteral("saved_password_protected");
        // A password is kept for 90 days, so 95 days after saving it is 5 days past its expiry,
        // which gives the negative value.
        QTest::newRow("95 days since saving: expired and cleared")
            << true << current << false << QVariant(-5 * DAY) << false << false
            << QStringLiteral("保存的密码已过期，请重新输入");
        QTest::newRow("expiry exactly now counts as expired")
            << true << current << false << QVariant(0.0) << false << false
            << QStringLiteral("保存的密码已过期，请重新输入");
        // Whole days are counted and the rest is dropped: 89.5 days read as 89. Below one day the
        // hint changes to hours, and below one hour to a warning without a number, as the next two
        // rows show.
        QTest::newRow("89.5 days left") << true << current << false << QVariant(89.5 * DAY) << true << true
                                        << QStringLiteral("密码已保存，剩余有效期 89 天");
        QTest::newRow("5 hours left") << true << current << false << QVariant(5 * 3600.0) << true << true
                                      << QStringLiteral("密码已保存，剩余有效期 5 小时");
        QTest::newRow("40 minutes left") << true << current << false << QVariant(40 * 60.0) << true << true
                                         << QStringLiteral("密码即将过期，请重新保存");
        QTest::newRow("older installation's key") << true << QStringLiteral("saved_password_enc") << false
                                                  << QVariant(30 * DAY) << true << true
                                                  << QStringLiteral("密码已保存，剩余有效期 30 天");
        // The switch stays on and only the password is missing. The user can type it again without
        // having to choose remembering a second time.
        QTest::newRow("damaged text leaves the edit empty, no message")
            << true << current << true << QVariant(30 * DAY) << true << false << QString();
        QTest::newRow("switch on without a password: no hint at all")
            << true << QString() << false << QVariant() << true << false << QString();
        QTest::newRow("remembering off: the stored text is not used")
            << false << current << false << QVariant(30 * DAY) << false << false << QString();
    }

    void remembered_password_at_start()
    {
        QFETCH(bool, remember);
        QFETCH(QString, stored_key);
        QFETCH(bool, damaged);
        QFETCH(QVariant, expires_in);
        QFETCH(bool, switch_on);
        QFETCH(bool, password_restored);
        QFETCH(QString, hint);

        // The rows lie exactly on their limits. With a running clock, 30 days would already read
        // as 29 and the case of expiring right now could not be hit.
        FakeClock clock;
        Fixture f(QString(), [&](Settings &settings) {
            settings.set("saved_username", "branch_a");
            settings.set("remember_password", remember);
            if (!stored_key.isEmpty()) {
                if (damaged)
                    settings.set(jsonutil::ss(stored_key), "sbox:bm90LWEtcmVhbC1jaXBoZXJ0ZXh0");
                else
                    store_password(settings, REMEMBERED, stored_key.toUtf8().constData());
            }
            if (expires_in.isValid())
                settings.set("remember_password_expires_at", clock.now() + expires_in.toDouble());
        });
        QCOMPARE(f.child<QLineEdit>("username_edit")->text(), QStringLiteral("branch_a"));
        QCOMPARE(f.child<ToggleSwitch>("remember_switch")->isChecked(), switch_on);
        QCOMPARE(f.child<QLineEdit>("password_edit")->text(), password_restored ? REMEMBERED : QString());
        QCOMPARE(f.hint(), hint);
        // Restoring the switch is no user change: nothing was asked for.
        QVERIFY(f.hint() != QStringLiteral("请先输入密码"));
        // The stored setting follows the switch as shown. An expired password therefore turns
        // remembering off in the settings too, not just on the screen.
        QCOMPARE(f.settings.get("remember_password"), Json(switch_on));
        if (hint == QStringLiteral("保存的密码已过期，请重新输入")) {
            // Both keys are emptied, the current one and that of older installations, so an
            // expired password cannot come back through the other key.
            QCOMPARE(f.settings.get_string("saved_password_protected"), QString());
            QCOMPARE(f.settings.get_string("saved_password_enc"), QString());
            QCOMPARE(f.settings.get("remember_password_expires_at"), Json(""));
        }
    }

    void expired_password_hint_goes_after_five_seconds()
    {
        FakeClock clock;
        Fixture f(QString(), [&](Settings &settings) {
            settings.set("remember_password", true);
            store_password(settings, REMEMBERED);
            settings.set("remember_password_expires_at", clock.now() - 5 * DAY);
        });
        QCOMPARE(f.hint(), QStringLiteral("保存的密码已过期，请重新输入"));
        QVERIFY(run_out(f.window.get(), LoginWindow::HINT_CLEAR_TIMER, 5000));
        QTRY_COMPARE(f.hint(), QString());
    }

    void switching_on_with_empty_password_asks_for_one()
    {
        FakeClock clock;
        Fixture f;
        // Blanks count as an empty password. The switch still goes on and the choice is stored,
        // but no password is saved.
        f.child<QLineEdit>("password_edit")->setText(QStringLiteral("   "));
        f.child<ToggleSwitch>("remember_switch")->click();
        QVERIFY(f.child<ToggleSwitch>("remember_switch")->isChecked());
        QCOMPARE(f.hint(), QStringLiteral("请先输入密码"));
        QCOMPARE(f.settings.get("remember_password"), Json(true));
        QCOMPARE(f.settings.get_string("saved_password_protected"), QString());
        // This hint goes after 3 s, while the note about an expired password stays for 5 s,
        // although both use the timer of the same name.
        QVERIFY(run_out(f.window.get(), LoginWindow::HINT_CLEAR_TIMER, 3000));
        QTRY_COMPARE(f.hint(), QString());
        QVERIFY(f.child<ToggleSwitch>("remember_switch")->isChecked());
    }

    void switching_on_saves_the_trimmed_password()
    {
        FakeClock clock;
        Fixture f;
        f.child<QLineEdit>("password_edit")->setText(QStringLiteral("  ") + REMEMBERED + QStringLiteral(" "));
        f.child<ToggleSwitch>("remember_switch")->click();
        QCOMPARE(f.hint(), QStringLiteral("已保存密码，有效期至 90 天后"));
        // The blanks around the password are not saved. Unprotecting the stored text has to give
        // back exactly the password without them.
        QCOMPARE(credential_protection::_unprotect(f.settings.get_string("saved_password_protected")), REMEMBERED);
        QVERIFY(!f.config_file().contains(REMEMBERED.toUtf8()));

        // The saved note gives way to the expiry hint 3 s later.
        QVERIFY(run_out(f.window.get(), LoginWindow::HINT_EXPIRY_TIMER, 3000));
        QTRY_COMPARE(f.hint(), QStringLiteral("密码已保存，剩余有效期 90 天"));

        // A new window restores it.
        f.window.reset();
        // Built over the same settings, as at the next start of the program. It is declared after
        // the fixture and so destroyed before the settings it uses.
        LoginWindow again(f.settings);
        QCOMPARE(again.findChild<QLineEdit *>(QStringLiteral("password_edit"))->text(), REMEMBERED);
        QVERIFY(again.findChild<ToggleSwitch *>(QStringLiteral("remember_switch"))->isChecked());
    }

    void switching_off_drops_the_password()
    {
        FakeClock clock;
        Fixture f(QString(), [&](Settings &settings) {
            settings.set("remember_password", true);
            settings.set("auto_login", true);
            store_password(settings, REMEMBERED);
            settings.set("remember_password_expires_at", clock.now() + 10 * DAY);
        });
        QVERIFY(f.child<ToggleSwitch>("remember_switch")->isChecked());
        f.child<ToggleSwitch>("remember_switch")->click();
        QVERIFY(!f.child<ToggleSwitch>("remember_switch")->isChecked());
        QCOMPARE(f.hint(), QStringLiteral("已清除已保存的密码"));
        QCOMPARE(f.settings.get("remember_password"), Json(false));
        // Automatic sign-in is switched off together with remembering, since there is no stored
        // password left for it to use.
        QCOMPARE(f.settings.get("auto_login"), Json(false));
        QCOMPARE(f.settings.get_string("saved_password_protected"), QString());
        QVERIFY(run_out(f.window.get(), LoginWindow::HINT_CLEAR_TIMER, 3000));
        QTRY_COMPARE(f.hint(), QString());
    }

    void failed_protection_is_told_and_claims_no_validity()
    {
        FakeClock clock;
        Fixture f;
        // A key directory that cannot exist: protection has nowhere to keep its key.
        QFile blocker(f.env.path(QStringLiteral("not-a-dir")));
        // An ordinary file stands where the path needs a folder, so the key directory below it
        // cannot be created, whatever rights the test runs with.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        credential_protection::set_key_dir(f.env.path(QStringLiteral("not-a-dir/keys")));
        // The key directory is set for the whole process, and later tests would fail to protect
        // their passwords without this. The guard is declared after the fixture, so it runs while
        // the fixture's directory still exists.
        auto restore = qScopeGuard([&] { credential_protection::set_key_dir(f.env.config_dir()); });

        f.child<QLineEdit>("password_edit")->setText(REMEMBERED);
        f.child<ToggleSwitch>("remember_switch")->click();
        QCOMPARE(f.hint(), QStringLiteral("密码保存失败，使用临时存储"));
        // When protection fails nothing at all is stored, neither protected nor as plain text; the
        // check of the file below covers the second.
        QCOMPARE(f.settings.get_string("saved_password_protected"), QString());
        QVERIFY(!f.config_file().contains(REMEMBERED.toUtf8()));
        // Nothing was kept, so no "saved for 90 days" follows.
        QVERIFY(run_out(f.window.get(), LoginWindow::HINT_EXPIRY_TIMER, 3000));
        QTRY_COMPARE(f.hint(), QString());
    }

    void closing_without_main_window_ends_the_application_data()
    {
        QTest::addColumn<bool>("with_main_window");
        QTest::newRow("first start") << false;
        QTest::newRow("main window starting") << true;
    }

    void closing_without_main_window_ends_the_application()
    {
        QFETCH(bool, with_main_window);
        Fixture f;
        StartupStandIn main_window;
        if (with_main_window)
            f.window->attach_startup_signals(&main_window);
        QSignalSpy alone(f.window.get(), &LoginWindow::closed_without_main_window);
        f.window->close();
        QVERIFY(!f.window->isVisible());
        // One signal without a main window, none with one: a main window that is starting must not
        // be ended because its login window was closed.
        QCOMPARE(alone.count(), with_main_window ? 0 : 1);
        // A closed window no longer follows the start-up.
        emit main_window.startup_failed(QStringLiteral("加载设备失败: x"));
        QTest::qWait(20);
        QVERIFY(open_boxes().isEmpty());
    }

    void size_follows_the_screen_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("expected");
        // Width and height are limited separately, each to the smaller of the screen's and the
        // full size. For 1280 x 690 this gives 1200 x 690; an invalid size, meaning no screen,
        // gives the full 1200 x 800.
        QTest::newRow("1920 x 1080") << QSize(1920, 1080) << QSize(1200, 800);
        QTest::newRow("1280 x 800") << QSize(1280, 800) << QSize(1200, 800);
        QTest::newRow("1280 x 720 with a panel") << QSize(1280, 690) << QSize(1200, 690);
        QTest::newRow("1024 x 768") << QSize(1024, 768) << QSize(1024, 768);
        QTest::newRow("no screen") << QSize() << QSize(1200, 800);
    }
    void size_follows_the_screen()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, expected);
        QCOMPARE(LoginWindow::size_for_screen(available), expected);
    }

    // Escape would end the program before a sign-in: it does nothing; the
    // window's own close button closes it.
    void escape_keeps_the_window_its_button_closes_it()
    {
        Fixture f;
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        QSignalSpy alone(f.window.get(), &LoginWindow::closed_without_main_window);
        // Pressed on the window and in a field, because a line edit passes Escape on to its
        // parents and the key could reach the dialog by either way.
        QTest::keyClick(f.window.get(), Qt::Key_Escape);
        QTest::keyClick(f.child<QLineEdit>("username_edit"), Qt::Key_Escape);
        QCoreApplication::processEvents();
        QVERIFY(f.window->isVisible());
        QCOMPARE(alone.count(), 0);
        auto *close = f.child<QPushButton>("login_close_button");
        QVERIFY(close->isVisible());
        // In the card's top right corner, clear of the form's fields.
        const QRect at(close->mapTo(f.window.get(), QPoint(0, 0)), close->size());
        // Measured in the window's own coordinates, since the button lies inside the card. For a
        // window of 1200 x 800 the limits put its centre right of 900 and its top edge above 100.
        QVERIFY(f.window->rect().contains(at));
        QVERIFY(at.center().x() > f.window->width() * 3 / 4);
        QVERIFY(at.top() < f.window->height() / 8);
        const QRect welcome(f.child<QLabel>("welcome_title")->mapTo(f.window.get(), QPoint(0, 0)),
                            f.child<QLabel>("welcome_title")->size());
        QVERIFY(!at.intersects(welcome));
        close->click();
        QVERIFY(!f.window->isVisible());
        QCOMPARE(alone.count(), 1);
    }
};

// A station-sized screen (the offscreen plugin's own is 800 x 600): the
// window takes its full size only where the screen has room for it.
int main(int argc, char **argv)
{
    // Has to come before the application object, which reads the screen set-up when it is created.
    // Destruction in reverse order keeps it in place until the application is gone.
    const StationScreen screen;
    QApplication app(argc, argv);
    TestLoginWindow test;
    // Records where this source file lies, so that Qt Test can look for test data relative to it.
    // QTEST_MAIN would do this itself, but this main() is written out because of the screen.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_login_window.moc"

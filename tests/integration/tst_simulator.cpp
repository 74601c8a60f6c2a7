// The centre simulator is the peer of every REST and MQTT test: these checks
// make sure it keeps its contract (paths, answers, state, faults, topics and
// scenario values), so that a failing client test points at the client.
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"

#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>



#include <memory>
#include <set>
#include <vector>

namespace {

// The device topics as one plain subscriber sees them, parsed.
class Recorder
{
public:
    // The payload is parsed when the message is copied out, so checks read its members by name
    // instead of comparing text.
    struct Message {
        std::string topic;
        Json payload;
    };

    // The wildcard takes in what both data_topic() and status_topic() build. A failed connection
    // skips the subscription, and since a constructor returns nothing, tests check ok() before
    // they rely on silence or on a count.
    explicit Recorder(quint16 port)
    {
        m_ok = m_client.connect_to(QStringLiteral("127.0.0.1"), port)
            && m_client.subscribe(QStringLiteral("nuvea/#"), 0);
    }
    bool ok() const { return m_ok; }

    // Filters the client's whole store and parses the matches afresh at each call, so the result
    // is a snapshot that later arrivals do not change. A topic without messages gives an empty
    // vector, so front() and back() need a successful wait_for() or a check for empty first.
    std::vector<Message> on(const std::string &topic) const
    {
        std::vector<Message> out;
        for (const auto &m : m_client.messages())
            if (m.topic.toStdString() == topic)
                out.push_back({topic, jsonutil::parse(m.payload)});
        return out;
    }
    // The count is the total since the recorder was made or last cleared, not the number of new
    // messages: after five readings, waiting for three returns at once. It returns false when the
    // time runs out.
    bool wait_for(const std::string &topic, std::size_t count, int timeout_ms = 10000) const
    {
        return QTest::qWaitFor([&] { return on(topic).size() >= count; }, timeout_ms);
    }
    // Restarts the counts that wait_for() goes by. A message still on its way at this moment is
    // recorded afterwards, which the tests on switched scenarios have to allow for.
    void clear() { m_client.clear_messages(); }

private:
    RawMqttClient m_client;
    // Settled once in the constructor; a connection lost later does not change it.
    bool m_ok = false;
};

// The address goes in as it is written, so case and separators matter: aa-bb-cc-00-11-22 and
// aa:bb:cc:00:11:22 give two different topics.
std::string data_topic(const QString &mac) { return "nuvea/index/10000/" + mac.toStdString(); }
std::string status_topic(const QString &mac) { return "nuvea/status/10000/" + mac.toStdString(); }

} // namespace

// Tests that change devices, tokens or the broker start fixtures of their own. Those working on
// m_rest must leave it as they found it: bad_requests_are_refused() counts its devices again after
// each row, and faults() clears its fault before the next row sets another.
class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void sign_in_and_tokens();
    void read_paths_answer_the_client_members();
    void device_changes_persist_across_restart();
    void bad_requests_are_refused_data();
    void bad_requests_are_refused();
    void faults_data();
    void faults();
    void stop_is_clean_while_an_answer_is_delayed();
    void scenarios_publish_on_device_topics();
    void scenario_values_cross_the_rule_thresholds_data();
    void scenario_values_cross_the_rule_thresholds();
    void phased_scenarios();
    void stream_resumes_after_broker_restart();
    void burst_publishes_the_requested_count();

private:
    // One REST-only simulator for the tests that change nothing lasting.
    SimulatorFixture m_rest;
    // Issued by m_rest and used with it alone; the other simulators are signed in to separately.
    QString m_token;
    // One broker and simulator running every scenario side by side.
    std::unique_ptr<MosquittoFixture> m_broker;
    // Null until the first row of scenario_values_cross_the_rule_thresholds() builds it; the later
    // rows reuse it and the readings gathered so far.
    std::unique_ptr<SimulatorFixture> m_scenarios;
    std::unique_ptr<Recorder> m_recorder;
};

// Started with default options, which give the three devices that bad_requests_are_refused()
// counts on. If a check fails here, Qt Test runs none of the test functions.
void TestSimulator::initTestCase()
{
    QVERIFY2(m_rest.start(), qPrintable(m_rest.error_string()));
    m_token = m_rest.login();
    QVERIFY(!m_token.isEmpty());
}

// Taken down in the reverse order of their creation, so the recorder and the simulator are gone
// before their broker. The pointers are still null if the scenario rows were not run, and reset()
// then does nothing.
void TestSimulator::cleanupTestCase()
{
    m_recorder.reset();
    m_scenarios.reset();
    m_broker.reset();
    QVERIFY(m_rest.stop());
}

void TestSimulator::sign_in_and_tokens()
{
    SimulatorFixture sim;
    QVERIFY2(sim.start(), qPrintable(sim.error_string()));

    auto r = sim.request("POST", "/api/auth/branch/login",
                         Json{{"username", sim.account().toStdString()}, {"password", "wrong"}});
    QCOMPARE(r.status, 401);
    QCOMPARE(r.json().value("detail", ""), std::string("用户名或密码错误"));
    // An unknown account with the right password gets the same status as a known account with a
    // wrong one.
    r = sim.request("POST", "/api/auth/branch/login",
                    Json{{"username", "nobody"}, {"password", sim.password().toStdString()}});
    QCOMPARE(r.status, 401);

    r = sim.request("POST", "/api/auth/branch/login",
                    Json{{"username", sim.account().toStdString()}, {"password", sim.password().toStdString()}});
    QCOMPARE(r.status, 200);
    const Json login = r.json();
    const QString token = jsonutil::get_string(login, "access_token");
    QVERIFY(!token.isEmpty());
    QVERIFY(login.value("expires_in", 0) > 0);
    QCOMPARE(login["user_info"].value("type", ""), std::string("branch"));
    QVERIFY(!login["user_info"].value("branch_name", "").empty());

    // Missing, unknown and revoked tokens: 401 with a detail text.
    for (const QString &t : {QString(), QStringLiteral("not-a-token")}) {
        r = sim.request("GET", "/api/devices/", Json(), t);
        QCOMPARE(r.status, 401);
        QVERIFY(r.json().value("detail", Json()).is_string());
    }
    QCOMPARE(sim.request("GET", "/api/devices/", Json(), token).status, 200);
    // The same request is made before and after the expiry, 200 and then 401, so the refusal can
    // be put down to the expiry and not to the request.
    QVERIFY(sim.expire_tokens());
    QCOMPARE(sim.request("GET", "/api/devices/", Json(), token).status, 401);

    // Neither the password nor a token may appear in the state file.
    const QString token2 = sim.login();
    // The first token has been expired, so a second sign-in is needed to search the state file
    // while a token is in force.
    QVERIFY(!token2.isEmpty());
    QFile f(sim.state_file());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray state = f.readAll();
    QVERIFY(!state.contains(sim.password().toUtf8()));
    QVERIFY(!state.contains(token2.toUtf8()));
    QVERIFY(sim.stop());

    SimulatorOptions short_lived;
    // A lifetime of one second leaves time for one accepted request right after the sign-in. The
    // retrying check then sends a new request at each attempt until the answer turns to 401, at
    // most 3 s later.
    short_lived.token_ttl_s = 1;
    QVERIFY(sim.start(short_lived));
    const QString brief = sim.login();
    QCOMPARE(sim.request("GET", "/api/auth/branch-info", Json(), brief).status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(sim.request("GET", "/api/auth/branch-info", Json(), brief).status, 401, 3000);
}

void TestSimulator::read_paths_answer_the_client_members()
{
    MosquittoFixture broker;
    QVERIFY(broker.start());
    SimulatorOptions o;
    o.devices = 5;
    // Handing over the broker's port is what gives the mqtt-config answer below a known value to
    // be compared with.
    o.mqtt_port = broker.port();
    SimulatorFixture sim;
    QVERIFY2(sim.start(o), qPrintable(sim.error_string()));
    const QString token = sim.login();

    const Json branch = sim.request("GET", "/api/auth/branch-info", Json(), token).json();
    // A missing member falls back to a null value, so it fails the type check instead of throwing.
    QVERIFY(branch.value("center_name", Json()).is_string());
    QVERIFY(branch.value("branch_name", Json()).is_string());

    // The MQTT parameters point at the broker the devices publish to.
    const Json mqtt = sim.request("GET", "/api/auth/mqtt-config", Json(), token).json();
    QCOMPARE(mqtt.value("host", ""), std::string("127.0.0.1"));
    QCOMPARE(mqtt.value("port", 0), int(broker.port()));
    for (const char *key : {"username", "password", "keepalive", "client_id_prefix"})
        QVERIFY2(mqtt.contains(key), key);

    const auto list = sim.request("GET", "/api/devices/", Json(), token);
    QCOMPARE(list.status, 200);
    const Json devices = list.json();
    QVERIFY(devices.is_array());
    QCOMPARE(devices.size(), std::size_t(5));
    // Equal ids collapse in a set, so a size of five at the end shows that the five devices have
    // five different ids.
    std::set<long long> ids;
    QStringList macs;
    for (const Json &d : devices) {
        for (const char *key :
             {"id", "mac_address", "baby_name", "baby_birthday", "room_number", "is_special_care", "remarks"})
            QVERIFY2(d.contains(key), key);
        QVERIFY(d["id"].is_number_integer());
        ids.insert(d["id"].get<long long>());
        const QString mac = jsonutil::get_string(d, "mac_address");
        // Comparing the address with its own lower-case form shows that the list hands addresses
        // out in lower case.
        QCOMPARE(mac, mac.toLower());
        macs << mac;
        QVERIFY(QDate::fromString(jsonutil::get_string(d, "baby_birthday"), QStringLiteral("yyyy-MM-dd")).isValid());
    }
    QCOMPARE(ids.size(), std::size_t(5));
    QStringList simulated = sim.device_macs();
    // Both lists are sorted because the check is about the same devices being simulated and
    // listed, not about their order.
    simulated.sort();
    macs.sort();
    QCOMPARE(simulated, macs);

    const long long first = devices[0]["id"].get<long long>();
    const Json settings =
        sim.request("GET", QStringLiteral("/api/devices/%1/alarm-settings").arg(first), Json(), token).json();
    // The exact number makes a setting that is added or dropped fail here, even when the values
    // looked up below are still right.
    QCOMPARE(settings.size(), std::size_t(17));
    QCOMPARE(settings.value("breathing_pause_seconds", 0), 15);
    QCOMPARE(settings.value("high_temp_threshold", 0.0), 38.0);
}

// One state file is carried through several starts: the first run fills it, the second must find
// the changes, the third signs in from it, and the last must refuse it once it is broken. The
// steps build on each other, so their order matters.
void TestSimulator::device_changes_persist_across_restart()
{
    SimulatorOptions o;
    o.devices = 2;
    SimulatorFixture sim;
    QVERIFY2(sim.start(o), qPrintable(sim.error_string()));
    const QString token = sim.login();

    const Json body{{"mac_address", "aa-bb-cc-00-11-22"}, {"baby_name", "新宝宝"}, {"baby_birthday", "2025-03-07"},
                    {"room_number", "9001"},              {"is_special_care", true}, {"remarks", "过敏"}};
    auto r = sim.request("POST", "/api/devices/", body, token);
    QCOMPARE(r.status, 200);
    const Json created = r.json()["data"];
    const long long id = created.value("id", 0LL);
    // The two devices made at the start come before it, so a new id has to lie above 2.
    QVERIFY(id > 2);
    // Stored as sent (lower case, separators kept): the dashboard keys its topics by it.
    QCOMPARE(created.value("mac_address", ""), std::string("aa-bb-cc-00-11-22"));
    // The same address written another way is the same device.
    QCOMPARE(sim.request("POST", "/api/devices/", Json{{"mac_address", "AA:BB:CC:00:11:22"}}, token).status, 400);
    QVERIFY(sim.device_macs().contains(QStringLiteral("aa-bb-cc-00-11-22")));

    const QString path = QStringLiteral("/api/devices/%1").arg(id);
    // A partial update: special care is not sent here and is expected to be still true after the
    // restart.
    QCOMPARE(sim.request("PUT", path, Json{{"baby_name", "改名"}, {"room_number", "9002"}}, token).status, 200);
    // The unknown key does not make the request fail, but it must not be stored either; its
    // absence is checked after the restart.
    QCOMPARE(sim.request("PUT", path + "/alarm-settings",
                         Json{{"prone_sleep_alarm", true}, {"high_temp_threshold", 37.5}, {"unknown_key", 1}}, token)
                 .status,
             200);
    QCOMPARE(sim.request("DELETE", "/api/devices/1", Json(), token).status, 200);
    QCOMPARE(sim.request("GET", "/api/devices/1", Json(), token).status, 404);
    QVERIFY(!sim.device_macs().contains(QStringLiteral("a4:c1:38:00:00:01")));

    // A larger device count must not reseed a known state.
    SimulatorOptions again = o;
    // The state holds two devices by now, two at the start plus one created minus one deleted. Had
    // the count of 8 been applied to it, the list below would be longer than 2.
    again.devices = 8;
    // The path is taken over explicitly so that the next start reads what this run has left
    // behind.
    again.state_file = sim.state_file();
    QVERIFY(sim.stop());
    QVERIFY(sim.start(again));
    // The mask keeps the two read bits for group and others, and the empty set on the other side
    // means that neither is set.
    QCOMPARE(QFileInfo(sim.state_file()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());

    // The token issued before the restart is still accepted.
    const Json device = sim.request("GET", path, Json(), token).json();
    QCOMPARE(device.value("baby_name", ""), std::string("改名"));
    QCOMPARE(device.value("room_number", ""), std::string("9002"));
    QCOMPARE(device.value("is_special_care", false), true);
    const Json settings = sim.request("GET", path + "/alarm-settings", Json(), token).json();
    QCOMPARE(settings.value("prone_sleep_alarm", false), true);
    QCOMPARE(settings.value("high_temp_threshold", 0.0), 37.5);
    QVERIFY(!settings.contains("unknown_key"));
    QCOMPARE(sim.request("GET", "/api/devices/", Json(), token).json().size(), std::size_t(2));
    QCOMPARE(sim.device_macs().size(), 2);

    // Ids keep counting after a restart, even past deleted ones.
    r = sim.request("POST", "/api/devices/", Json{{"mac_address", "aa:bb:cc:00:11:33"}}, token);
    QCOMPARE(r.json()["data"].value("id", 0LL), id + 1);

    // Without the password in the environment the stored hash still signs in.
    SimulatorOptions no_account = again;
    no_account.account.clear();
    QVERIFY(sim.stop());
    QVERIFY(sim.start(no_account));
    r = sim.request("POST", "/api/auth/branch/login",
                    Json{{"username", "branch01"}, {"password", sim.password().toStdString()}});
    QCOMPARE(r.status, 200);

    // A state file it cannot read is refused, never overwritten.
    QVERIFY(sim.stop());
    // Written after the simulator has stopped, so that no running one can put its own state over
    // the broken text. The array and the object are left open, which makes the text invalid JSON;
    // it is compared byte for byte after the failed start.
    QFile f(sim.state_file());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{\"devices\": [");
    f.close();
    QVERIFY(!sim.start(again));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("{\"devices\": ["));
}

// The expected statuses follow the kind of refusal: 422 for a body that cannot be parsed or has a
// missing or unusable value, 400 for an address already taken, 404 for an id or path that does not
// exist.
void TestSimulator::bad_requests_are_refused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("login body not JSON") << QByteArray("POST") << "/api/auth/branch/login" << QByteArray("{oops")
                                         << 422;
    QTest::newRow("create body not JSON") << QByteArray("POST") << "/api/devices/" << QByteArray("{oops") << 422;
    QTest::newRow("create without MAC") << QByteArray("POST") << "/api/devices/"
                                        << QByteArray(R"({"baby_name":"x"})") << 422;
    // Five pairs of digits where an address has six.
    QTest::newRow("create with short MAC") << QByteArray("POST") << "/api/devices/"
                                           << QByteArray(R"({"mac_address":"aa:bb:cc:dd:ee"})") << 422;
    // This is the address of the first device in upper case, so the row also checks that
    // duplicates are found whatever the case.
    QTest::newRow("duplicate MAC") << QByteArray("POST") << "/api/devices/"
                                   << QByteArray(R"({"mac_address":"A4:C1:38:00:00:01"})") << 400;
    QTest::newRow("bad birthday") << QByteArray("POST") << "/api/devices/"
                                  << QByteArray(R"({"mac_address":"aa:aa:aa:aa:aa:aa","baby_birthday":"7.3.2025"})")
                                  << 422;
    QTest::newRow("update unknown id") << QByteArray("PUT") << "/api/devices/999"
                                       << QByteArray(R"({"baby_name":"x"})") << 404;
    // Text is not converted to a boolean. The test's last check looks at this very member of the
    // first device, so a change that was refused but still stored would show.
    QTest::newRow("update wrong type") << QByteArray("PUT") << "/api/devices/1"
                                       << QByteArray(R"({"is_special_care":"yes"})") << 422;
    QTest::newRow("settings wrong type") << QByteArray("PUT") << "/api/devices/1/alarm-settings"
                                         << QByteArray(R"({"breathing_pause_seconds":"15"})") << 422;
    QTest::newRow("delete unknown id") << QByteArray("DELETE") << "/api/devices/999" << QByteArray() << 404;
    // The doubled slash is the point: a server that folded it into one would answer with the
    // device list and 200.
    QTest::newRow("unknown path") << QByteArray("GET") << "//api/devices/" << QByteArray() << 404;
}

void TestSimulator::bad_requests_are_refused()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    // The body goes out as raw bytes because some rows are not JSON at all. The valid token keeps
    // a 401 from hiding the refusal that the row is about.
    const auto r = m_rest.request_raw(method, path, body, m_token);
    QCOMPARE(r.status, status);
    QVERIFY(r.json().value("detail", Json()).is_string());
    // A refused change leaves the device list as it was.
    const Json list = m_rest.request("GET", "/api/devices/", Json(), m_token).json();
    QCOMPARE(list.size(), std::size_t(3));
    // The fallback is true, so a missing member fails here as well as a changed one.
    QCOMPARE(list[0].value("is_special_care", true), false);
}

// The first six columns describe the fault to set, the last three what two identical GET requests
// then have to see.
void TestSimulator::faults_data()
{
    QTest::addColumn<QString>("fault_method");
    QTest::addColumn<int>("delay_ms");
    QTest::addColumn<int>("fault_status");
    QTest::addColumn<QByteArray>("fault_body");
    QTest::addColumn<bool>("close");
    // With -1 the fault stays until it is cleared, so the second request meets it again (500, then
    // 500). With 1 it is used up by the first, and the second gets the normal 200.
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("status");        // of the faulted request, 0: no answer
    QTest::addColumn<QByteArray>("body");   // expected body when not empty
    QTest::addColumn<int>("then_status");   // of the same request right after

    QTest::newRow("status and text body") << "" << 0 << 500 << QByteArray("boom") << false << -1 << 500
                                          << QByteArray("boom") << 500;
    QTest::newRow("status with JSON detail")
        << "" << 0 << 401 << QByteArray(R"({"detail":"用户名或密码错误"})") << false << -1 << 401
        << QByteArray(R"({"detail":"用户名或密码错误"})") << 401;
    // 201 differs from the 200 that this path gives on its own, so the first answer can be told
    // from the second.
    QTest::newRow("only once") << "GET" << 0 << 201 << QByteArray("{}") << false << 1 << 201 << QByteArray("{}") << 200;
    // The fault is bound to PUT while the test sends GET, so both requests get the normal answer.
    QTest::newRow("other method untouched") << "PUT" << 0 << 500 << QByteArray() << false << -1 << 200 << QByteArray()
                                            << 200;
    // A fault status of 0 leaves the answer itself alone: the list still comes with 200, only 400
    // ms later.
    QTest::newRow("delay then normal answer") << "" << 400 << 0 << QByteArray() << false << -1 << 200 << QByteArray()
                                              << 200;
    QTest::newRow("close without answer") << "" << 0 << 0 << QByteArray() << true << 1 << 0 << QByteArray() << 200;
}

void TestSimulator::faults()
{
    QFETCH(QString, fault_method);
    QFETCH(int, delay_ms);
    QFETCH(int, fault_status);
    QFETCH(QByteArray, fault_body);
    QFETCH(bool, close);
    QFETCH(int, times);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, then_status);

    SimulatorFault f;
    f.path = QStringLiteral("/api/devices/");
    f.method = fault_method;
    f.delay_ms = delay_ms;
    f.status = fault_status;
    f.body = fault_body;
    f.close = close;
    f.times = times;
    QVERIFY(m_rest.set_fault(f));

    // Started before the request, so the time measured includes the delay. It is a lower bound
    // only; for rows without a delay it holds in any case.
    QElapsedTimer t;
    t.start();
    const auto r = m_rest.request("GET", "/api/devices/", Json(), m_token);
    QVERIFY(t.elapsed() >= delay_ms);
    QCOMPARE(r.status, status);
    if (status == 0)
        QVERIFY(!r.error.isEmpty());
    if (!body.isEmpty())
        QCOMPARE(r.body, body);
    // A 200 has to carry the real device list, which shows that the fault did not replace the
    // body.
    if (status == 200)
        QVERIFY(r.json().is_array());
    QCOMPARE(m_rest.request("GET", "/api/devices/", Json(), m_token).status, then_status);

    // Other paths are never touched, and clearing ends every fault.
    QCOMPARE(m_rest.request("GET", "/api/auth/branch-info", Json(), m_token).status, 200);
    // m_rest is shared, so a fault with no limit on its uses would otherwise reach into the next
    // row and test.
    QVERIFY(m_rest.clear_faults());
    QCOMPARE(m_rest.request("GET", "/api/devices/", Json(), m_token).status, 200);
}

void TestSimulator::stop_is_clean_while_an_answer_is_delayed()
{
    SimulatorFixture sim;
    QVERIFY(sim.start());
    SimulatorFault hang;
    hang.path = QStringLiteral("/api/devices/");
    // Far longer than both limits below. If stop() waited for the delayed answer it would take
    // about a minute, and the 4 s check would fail. The request carries no token, yet it ends with
    // status 0 and not 401, so the delay comes before the refusal.
    hang.delay_ms = 60000;
    QVERIFY(sim.set_fault(hang));
    // The request gives up on its own; the simulator's worker is still waiting.
    QCOMPARE(sim.request("GET", "/api/devices/", Json(), QString(), 300).status, 0);
    QElapsedTimer t;
    t.start();
    QVERIFY(sim.stop());
    QVERIFY(t.elapsed() < 4000);
}

void TestSimulator::scenarios_publish_on_device_topics()
{
    MosquittoFixture broker;
    QVERIFY(broker.start());
    // Subscribed before the simulator starts, so that its first messages are seen too.
    Recorder rec(broker.port());
    QVERIFY(rec.ok());
    SimulatorOptions o;
    o.devices = 2;
    o.mqtt_port = broker.port();
    o.rate_hz = 10;
    o.status_interval_s = 0.3;
    // Devices are numbered from 1 here, so this one is macs[0] below.
    o.scenarios = {QStringLiteral("1=link_lost")};
    SimulatorFixture sim;
    QVERIFY2(sim.start(o), qPrintable(sim.error_string()));
    const QStringList macs = sim.device_macs();
    QCOMPARE(macs.size(), 2);
    const QString lost = macs[0];
    const QString fine = macs[1];

    // Five readings of the healthy device also give the other one the time to send something.
    // Without this wait, the empty data topic checked below would prove nothing.
    QVERIFY(rec.wait_for(data_topic(fine), 5));
    QVERIFY(rec.wait_for(status_topic(lost), 2));
    QVERIFY(rec.on(data_topic(lost)).empty());
    for (const auto &m : rec.on(status_topic(lost))) {
        QCOMPARE(m.payload.value("event", ""), std::string("device_status"));
        // The fallback is the opposite of what is expected, so a message without the member fails.
        QCOMPARE(m.payload.value("connected", true), false);
    }

    // Switching while running: readings start and the link is reported up.
    QVERIFY(sim.set_scenario(lost, QStringLiteral("fever")));
    // An unknown scenario and an unknown address are both refused, and the fever set just before
    // must survive them: the readings checked next still have to be above 38.0.
    QVERIFY(!sim.set_scenario(lost, QStringLiteral("no_such_scenario")));
    QVERIFY(!sim.set_scenario(QStringLiteral("00:00:00:00:00:00"), QStringLiteral("fever")));
    QVERIFY(rec.wait_for(data_topic(lost), 3));
    QVERIFY(rec.on(data_topic(lost)).back().payload.value("temp", 0.0) > 38.0);
    // Polled, because the link state comes with the periodic status message and the latest one may
    // date from before the switch.
    QTRY_VERIFY(rec.on(status_topic(lost)).back().payload.value("connected", false));

    // A device created over REST publishes; a deleted one falls silent.
    const QString token = sim.login();
    auto r = sim.request("POST", "/api/devices/", Json{{"mac_address", "aa:bb:cc:dd:ee:ff"}}, token);
    QCOMPARE(r.status, 200);
    QVERIFY(rec.wait_for(data_topic(QStringLiteral("aa:bb:cc:dd:ee:ff")), 3));
    const long long id = r.json()["data"].value("id", 0LL);
    QCOMPARE(sim.request("DELETE", QStringLiteral("/api/devices/%1").arg(id), Json(), token).status, 200);
    // Drops the readings received before the deletion; the three waited for above would otherwise
    // make the topic look alive.
    rec.clear();
    QVERIFY(rec.wait_for(data_topic(fine), 5)); // half a second of stream
    QVERIFY(rec.on(data_topic(QStringLiteral("aa:bb:cc:dd:ee:ff"))).empty());
}

void TestSimulator::scenario_values_cross_the_rule_thresholds_data()
{
    QTest::addColumn<QString>("scenario");
    // The bounds are inclusive, so rows that must cross a threshold begin or end just beyond it: a
    // fever starts at 38.05, rapid breathing at 61, and visible breathing at 0.11, while a pause
    // may reach exactly 0.1.
    QTest::addColumn<double>("temp_lo");
    QTest::addColumn<double>("temp_hi");
    QTest::addColumn<int>("rr_lo");
    QTest::addColumn<int>("rr_hi");
    QTest::addColumn<double>("wave_lo");
    QTest::addColumn<double>("wave_hi");
    QTest::addColumn<QString>("pos");
    QTest::addColumn<QString>("sleep");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("battery_hi");

    // Bounds are the alarm thresholds: 38.0 high, 32.5 low, 33.0 not worn,
    // 34.0 breathing block, 60 rapid breathing, 0.1 breathing movement.
    QTest::newRow("normal") << "normal" << 34.0 << 38.0 << 20 << 60 << 0.11 << 5.0 << "POS_FLAT" << "sleep" << true
                            << 100;
    QTest::newRow("breathing_pause") << "breathing_pause" << 34.0 << 38.0 << 0 << 60 << 0.0 << 0.1 << "POS_FLAT"
                                     << "sleep" << true << 100;
    QTest::newRow("fever") << "fever" << 38.05 << 42.0 << 20 << 60 << 0.11 << 5.0 << "POS_FLAT" << "sleep" << true
                           << 100;
    // At most 32.4 lies below both the low limit of 32.5 and the not-worn limit of 33.0. The empty
    // position means that it is not compared.
    QTest::newRow("sensor_off") << "sensor_off" << 0.0 << 32.4 << 0 << 60 << 0.0 << 0.1 << "" << "unworn" << true
                                << 100;
    QTest::newRow("prone") << "prone" << 34.0 << 38.0 << 20 << 60 << 0.11 << 5.0 << "POS_LIEDOWN" << "sleep" << true
                           << 100;
    QTest::newRow("rapid_breathing") << "rapid_breathing" << 34.0 << 38.0 << 61 << 200 << 0.11 << 5.0 << "POS_FLAT"
                                     << "sleep" << true << 100;
    QTest::newRow("low_battery") << "low_battery" << 34.0 << 38.0 << 20 << 60 << 0.11 << 5.0 << "POS_FLAT"
                                 << "sleep" << true << 14;
    // The ranges are placeholders: the test returns before it looks at readings once it has found
    // that an unconnected device sent none.
    QTest::newRow("link_lost") << "link_lost" << 0.0 << 0.0 << 0 << 0 << 0.0 << 0.0 << "" << "" << false << 100;
}

void TestSimulator::scenario_values_cross_the_rule_thresholds()
{
    QFETCH(QString, scenario);
    QFETCH(double, temp_lo);
    QFETCH(double, temp_hi);
    QFETCH(int, rr_lo);
    QFETCH(int, rr_hi);
    QFETCH(double, wave_lo);
    QFETCH(double, wave_hi);
    QFETCH(QString, pos);
    QFETCH(QString, sleep);
    QFETCH(bool, connected);
    QFETCH(int, battery_hi);

    // Every scenario at once, one device each, fast enough to collect a
    // few dozen readings per device in about a second.
    const QStringList all{"normal", "breathing_pause", "fever", "sensor_off", "prone", "rapid_breathing",
                          "low_battery", "link_lost"};
    // Whichever row comes first builds the setup, so a single row can also be run on its own.
    if (!m_scenarios) {
        m_broker = std::make_unique<MosquittoFixture>();
        QVERIFY(m_broker->start());
        // The recorder is in place before the simulator starts and is not cleared between rows, so
        // later rows find most of their readings already there.
        m_recorder = std::make_unique<Recorder>(m_broker->port());
        QVERIFY(m_recorder->ok());
        SimulatorOptions o;
        o.devices = static_cast<int>(all.size());
        o.mqtt_port = m_broker->port();
        o.rate_hz = 40;
        o.status_interval_s = 0.1;
        // Position i belongs to device i + 1: fever at position 2 becomes "3=fever", and the
        // lookup by position below finds its address at index 2 again.
        for (int i = 0; i < all.size(); ++i)
            o.scenarios << QStringLiteral("%1=%2").arg(i + 1).arg(all[i]);
        m_scenarios = std::make_unique<SimulatorFixture>();
        QVERIFY2(m_scenarios->start(o), qPrintable(m_scenarios->error_string()));
    }
    // A scenario name that is not in the list gives index -1, for which value() returns an empty
    // string, and the next check stops the row.
    const QString mac = m_scenarios->device_macs().value(static_cast<int>(all.indexOf(scenario)));
    QVERIFY(!mac.isEmpty());

    QVERIFY(m_recorder->wait_for(status_topic(mac), 3));
    for (const auto &m : m_recorder->on(status_topic(mac))) {
        QCOMPARE(m.payload.value("connected", !connected), connected);
        // The fallback of 1000 is above the highest bound, so a status without a battery level
        // fails.
        QVERIFY(m.payload.value("battery", 1000) <= battery_hi);
        QVERIFY(m.payload["rssi"].is_number_integer());
    }
    // Decided after three status messages, so the device is known to be running and its empty data
    // topic means silence, not a late start.
    if (!connected) {
        QVERIFY(m_recorder->on(data_topic(mac)).empty());
        return;
    }
    QVERIFY(m_recorder->wait_for(data_topic(mac), 25));
    for (const auto &m : m_recorder->on(data_topic(mac))) {
        const Json &d = m.payload;
        // The fallbacks of -1 lie below the smallest lower bound of 0, so a reading that lacks one
        // of the three values fails its range check.
        const double temp = d.value("temp", -1.0);
        const int rr = d.value("rr", -1);
        const double wave = d.value("wave", -1.0);
        QVERIFY2(temp >= temp_lo && temp <= temp_hi, d.dump().c_str());
        QVERIFY2(rr >= rr_lo && rr <= rr_hi, d.dump().c_str());
        QVERIFY2(wave >= wave_lo && wave <= wave_hi, d.dump().c_str());
        QVERIFY(d["rr"].is_number_integer());
        if (!pos.isEmpty())
            QCOMPARE(jsonutil::get_string(d, "pos"), pos);
        QCOMPARE(jsonutil::get_string(d, "sleep"), sleep);
    }
}

// Scenarios that change on their way: the sensor comes off after eight pause
// readings, the battery falls through 20 %, the gateway goes quiet after
// eight readings.
void TestSimulator::phased_scenarios()
{
    MosquittoFixture broker;
    QVERIFY(broker.start());
    Recorder recorder(broker.port());
    QVERIFY(recorder.ok());
    SimulatorOptions o;
    o.devices = 3;
    o.mqtt_port = broker.port();
    o.rate_hz = 40;
    o.status_interval_s = 0.1;
    SimulatorFixture sim;
    QVERIFY2(sim.start(o), qPrintable(sim.error_string()));
    const QStringList macs = sim.device_macs();
    QCOMPARE(macs.size(), 3);
    // Switched once connected: readings made before that are never sent,
    // and the phases count readings.
    QVERIFY(sim.wait_mqtt_connected());
    QVERIFY(recorder.wait_for(data_topic(macs[2]), 1));
    // The three switches follow directly, so what is recorded from here on belongs to the new
    // scenarios, except for a message already on its way.
    recorder.clear();
    QVERIFY(sim.set_scenario(macs[0], QStringLiteral("pause_then_off")));
    QVERIFY(sim.set_scenario(macs[1], QStringLiteral("battery_falling")));
    QVERIFY(sim.set_scenario(macs[2], QStringLiteral("silent")));

    // Sensor off mid-pause.
    QVERIFY(recorder.wait_for(data_topic(macs[0]), 20));
    // Twenty readings cover the eight of the pause and leave about a dozen for the time after it,
    // even if a leftover has to be dropped from the front.
    auto readings = recorder.on(data_topic(macs[0]));
    // A reading of the old scenario may have been on its way at the switch.
    while (!readings.empty() && readings.front().payload.value("wave", 0.0) > 0.1)
        readings.erase(readings.begin());
    // Without a ninth reading the part with the sensor off would pass unchecked.
    QVERIFY(readings.size() > 8);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Json &d = readings[i].payload;
        QVERIFY2(d.value("wave", 1.0) <= 0.1, d.dump().c_str());
        // Indexes 0 to 7 are the eight pause readings and index 8 is the first with the sensor
        // off. This holds only because leftovers were removed first; one of them would shift the
        // boundary.
        if (i < 8) {
            QVERIFY2(d.value("temp", 0.0) >= 34.0, d.dump().c_str());
            QCOMPARE(jsonutil::get_string(d, "sleep"), QStringLiteral("sleep"));
        } else {
            QVERIFY2(d.value("temp", 99.0) < 32.5, d.dump().c_str());
            QCOMPARE(jsonutil::get_string(d, "sleep"), QStringLiteral("unworn"));
        }
    }

    // Battery: from at most 22 % down through 20 %, never up.
    QVERIFY(QTest::qWaitFor([&] {
        const auto s = recorder.on(status_topic(macs[1]));
        // Waiting for 19 or less makes sure that the recorded levels have passed 20. The test for
        // empty has to come first because back() needs an element.
        return !s.empty() && s.back().payload.value("battery", 100) <= 19;
    }, 15000));
    int last = 100;
    auto statuses = recorder.on(status_topic(macs[1]));
    // At most one leftover is dropped; a second one would fail the next check. The list cannot
    // become empty here, since the wait has already seen a later status of 19 or less.
    if (statuses.front().payload.value("battery", 100) > 22)
        statuses.erase(statuses.begin()); // sent before the switch
    QVERIFY(statuses.front().payload.value("battery", 100) <= 22);
    for (const auto &m : statuses) {
        const int battery = m.payload.value("battery", 100);
        // Equal levels are allowed, as several status messages may report the same one; only a
        // rise fails.
        QVERIFY(battery <= last);
        last = battery;
    }

    // Silent: eight readings and then nothing, status included (one of the
    // old scenario may have been on its way at the switch).
    QVERIFY(recorder.wait_for(data_topic(macs[2]), 8));
    // Counted before the pause, so that the comparison after it shows what was still sent once the
    // readings had ended.
    const std::size_t status_seen = recorder.on(status_topic(macs[2])).size();
    QTest::qWait(500); // twenty readings' and five status messages' time: the silence is the point
    const std::size_t sent = recorder.on(data_topic(macs[2])).size();
    // Eight readings of the silent scenario, or nine if one of the old scenario arrived after the
    // recorder was cleared.
    QVERIFY2(sent == 8 || sent == 9, qPrintable(QString::number(sent)));
    QVERIFY(recorder.on(status_topic(macs[2])).size() <= status_seen + 1); // one may be in flight
    sim.stop();
}

void TestSimulator::stream_resumes_after_broker_restart()
{
    MosquittoFixture broker;
    QVERIFY(broker.start());
    // The simulator is told the port once, at its start, so the restarted broker has to come back
    // on the same one; this is checked after the restart.
    const int port = broker.port();
    SimulatorOptions o;
    o.devices = 1;
    o.mqtt_port = port;
    o.rate_hz = 10;
    SimulatorFixture sim;
    QVERIFY(sim.start(o));
    QVERIFY(sim.wait_mqtt_connected());
    const QString mac = sim.device_macs().value(0);
    {
        // Shows that the stream runs before the broker is stopped. The block ends this recorder's
        // life while its broker is still there.
        Recorder rec(static_cast<quint16>(port));
        QVERIFY(rec.ok());
        QVERIFY(rec.wait_for(data_topic(mac), 3));
    }
    broker.stop();
    // The simulator must have noticed the loss before the broker returns; otherwise the test could
    // pass without a reconnection.
    QTRY_VERIFY(!sim.stats().value("mqtt_connected", true));
    QVERIFY(broker.start());
    QCOMPARE(int(broker.port()), port);
    // A new subscriber starts with no messages, so the three readings it waits for were all sent
    // through the restarted broker. The 8 s leave the simulator time to reconnect.
    Recorder rec(static_cast<quint16>(port));
    QVERIFY(rec.ok());
    QVERIFY(rec.wait_for(data_topic(mac), 3, 8000));
}

void TestSimulator::burst_publishes_the_requested_count()
{
    MosquittoFixture broker;
    QVERIFY(broker.start());
    Recorder rec(broker.port());
    QVERIFY(rec.ok());
    SimulatorOptions o;
    o.devices = 4;
    o.mqtt_port = broker.port();
    // One reading per device in 100 s, far longer than the burst takes.
    o.rate_hz = 0.01; // the regular stream stays out of the count
    o.status_interval_s = 3600;
    SimulatorFixture sim;
    QVERIFY(sim.start(o));
    QVERIFY(sim.wait_mqtt_connected());
    const QStringList macs = sim.device_macs();
    // Adds up the data topics of all four devices, leaving status messages out. It counts regular
    // readings as well as those of the burst, which is why the comparison below adds
    // regular_sent().
    auto data_count = [&] {
        std::size_t n = 0;
        for (const QString &mac : macs)
            n += rec.on(data_topic(mac)).size();
        return n;
    };
    // The regular stream's own count: what it published is all that may arrive besides the burst.
    auto regular_sent = [&] { return std::size_t(sim.stats().value("data_sent", 0LL)); };

    // 2000 messages over four devices make 500 for each. The request is accepted without a token,
    // unlike the device paths.
    const auto r = sim.request("POST", "/_sim/burst", Json{{"count", 2000}, {"qos", 1}});
    QCOMPARE(r.status, 200);
    // The fallback of true keeps the wait going if the member is missing, so the end of the burst
    // has to be reported.
    QTRY_VERIFY_WITH_TIMEOUT(!sim.stats().value("burst_running", true), 10000);
    QCOMPARE(sim.stats().value("burst_sent", 0), 2000);
    // Every message arrives once, spread round-robin over the devices.
    QTRY_COMPARE_WITH_TIMEOUT(data_count(), regular_sent() + 2000, 10000);
    // The regular stream at this rate has at most its first round in it, whatever woke the loop.
    QVERIFY(regular_sent() <= std::size_t(macs.size()));
    // The first status round goes out in spite of the hour between rounds, which makes at least
    // four messages.
    QVERIFY(sim.stats().value("status_sent", 0LL) >= macs.size());
    // At least and not exactly 500, since a device may have a regular reading on top of its share.
    for (const QString &mac : macs)
        QVERIFY(rec.on(data_topic(mac)).size() >= 500);
    QCOMPARE(sim.request("POST", "/_sim/burst", Json{{"count", 0}}).status, 400);
}

// The tests need an event loop but no widgets, so they run without a display.
QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"

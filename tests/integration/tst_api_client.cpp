// The REST client against the project's centre simulator and its fault knobs.
#include "core/api_client.h"
#include "core/settings.h"
#include "deployment.h"
#include "support/blackhole_listener.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {


// Gives an empty string when there is no error. Text comes back as it is, and any other JSON value
// as its compact dump, so an array such as [{"msg":"x"}] can be compared as a string too.
QString error_text(const Json &result)
{
    if (!result.is_object() || !result.contains("error"))
        return QString();
    return result["error"].is_string() ? jsonutil::qs(result["error"].get<std::string>())
                                       : jsonutil::qs(result["error"].dump());
}

// Builds a complete request body in which only the MAC address varies. Tests that update a device
// remove or blank that key or change the name afterwards.
Json new_device(const QString &mac)
{
    return Json{{"mac_address", jsonutil::ss(mac)},
                {"baby_name", "小明"},
                {"baby_birthday", "2025-11-20"},
                {"room_number", "8101"},
                {"is_special_care", false},
                {"remarks", ""}};
}

} // namespace

// One simulator with four devices serves all tests, so a test that adds devices must delete them
// again: later counts start from four. Each test builds its own client, which keeps tokens,
// connections and signal counts separate.
class TestApiClient : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<SimulatorFixture> m_sim;

    QString m_token;

private slots:
    void initTestCase()
    {
        jsonutil::register_metatype();
        m_env = std::make_unique<TempEnv>();
        m_sim = std::make_unique<SimulatorFixture>();
        SimulatorOptions options;
        options.devices = 4;
        QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
        m_token = m_sim->login();
        QVERIFY(!m_token.isEmpty());
    }

    // The request log is emptied along with the faults, because several tests compare its exact
    // length or read its last entry.
    void init()
    {
        QVERIFY(m_sim->clear_faults());
        QVERIFY(m_sim->clear_requests());
    }

    void cleanupTestCase()
    {
        m_sim.reset();
        m_env.reset();
    }

    // With or without a trailing "/", the same URLs, the default headers and one connection.
    void urls_headers_and_connection_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("plain") << QString();
        QTest::newRow("trailing slash") << QStringLiteral("/");
        QTest::newRow("two slashes") << QStringLiteral("//");
    }

    void urls_headers_and_connection()
    {
        QFETCH(QString, suffix);
        // The row's slashes are appended to a base URL that has none, and the client must report
        // the bare form again. With "//" kept, the logged paths below would not match.
        APIClient client(m_sim->base_url() + suffix, 5);
        QCOMPARE(client.base_url(), m_sim->base_url());
        // A successful login stores the token in this client, which is why the three requests
        // after it are expected to carry a valid authorization.
        QVERIFY(!client.login(m_sim->account(), m_sim->password()).contains("error"));
        QCOMPARE(client.get_devices().size(), 4u);
        QVERIFY(!client.get_branch_info().contains("error"));
        QVERIFY(!client.get_mqtt_config().contains("error"));

        const Json seen = m_sim->requests();
        // Four calls must give exactly four log entries, so a hidden retry or an extra request
        // would fail here.
        QCOMPARE(seen.size(), 4u);
        const QStringList paths{QStringLiteral("/api/auth/branch/login"), QStringLiteral("/api/devices/"),
                                QStringLiteral("/api/auth/branch-info"), QStringLiteral("/api/auth/mqtt-config")};
        for (size_t i = 0; i < seen.size(); ++i) {
            const Json &r = seen[i];
            QCOMPARE(jsonutil::get_string(r, "path"), paths.at(static_cast<int>(i)));
            QCOMPARE(r["status"], 200);
            QCOMPARE(jsonutil::get_string(r, "user_agent"), QStringLiteral("NestHarbor-Dashboard/1.0"));
            QCOMPARE(jsonutil::get_string(r, "content_type"), QStringLiteral("application/json"));
            // The login is the first entry and goes out before any token exists, so "none" is
            // right for index 0 and "valid" for the rest.
            QCOMPARE(jsonutil::get_string(r, "authorization"), i == 0 ? QStringLiteral("none") : QStringLiteral("valid"));
            // Persistent: every request on the same client connection.
            QCOMPARE(r["remote_port"], seen[0]["remote_port"]);
        }

        // Setting an empty token must remove the header. The simulator then logs "none", as it did
        // for the login.
        client.set_access_token(QString());
        QVERIFY(client.get_branch_info().contains("error"));
        QCOMPARE(jsonutil::get_string(m_sim->requests().back(), "authorization"), QStringLiteral("none"));
    }

    // Takes devices through their whole life on one client: create, read, change, alarm settings,
    // a second create and delete. The list goes from 4 to 5 to 6 and back to 4, which leaves the
    // shared simulator as it was found.
    void device_round_trip()
    {
        APIClient client(m_sim->base_url(), 5);
        client.set_access_token(m_token);
        QSignalSpy expired(&client, &APIClient::token_expired);
        QSignalSpy network(&client, &APIClient::network_error);

        const Json created = client.create_device(new_device(QStringLiteral("a4:c1:38:99:00:01")));
        QVERIFY2(!created.contains("error"), qPrintable(error_text(created)));
        const Json devices = client.get_devices();
        QCOMPARE(devices.size(), 5u);
        // The id is looked up in the list by MAC address. If the device is not there, id stays
        // null and the integer check below stops the test before it is used in a path.
        Json id;
        for (const Json &d : devices)
            if (jsonutil::get_string(d, "mac_address") == QStringLiteral("a4:c1:38:99:00:01"))
                id = d["id"];
        QVERIFY(id.is_number_integer());

        QCOMPARE(jsonutil::get_string(client.get_device(id), "baby_name"), QStringLiteral("小明"));
        // The update body is the creation body without the MAC address, so the device is named by
        // the path alone.
        Json change = new_device(QString());
        change.erase("mac_address");
        change["baby_name"] = "小红";
        QVERIFY(!client.update_device(id, change).contains("error"));
        QCOMPARE(jsonutil::get_string(client.get_device(id), "baby_name"), QStringLiteral("小红"));

        // The settings are sent back just as they were read, which shows that the answer to the
        // read is also accepted as the body of an update.
        Json alarms = client.get_device_alarm_settings(id);
        QVERIFY2(alarms.is_object() && !alarms.contains("error"), alarms.dump().c_str());
        QVERIFY(!client.update_device_alarm_settings(id, alarms).contains("error"));

        // This overload takes a text argument ahead of the body. The device it creates is the
        // second with the test prefix and brings the list to 6.
        QVERIFY(!client.create_device(QStringLiteral("zone-7"), new_device(QStringLiteral("a4:c1:38:99:00:02")))
                     .contains("error"));
        QCOMPARE(client.get_devices().size(), 6u);
        // The list is fetched once, before the first deletion, so removing devices does not
        // disturb the loop. The MAC prefix picks out the two devices created above, and 6 - 2
        // gives the 4 expected next.
        for (const Json &d : client.get_devices())
            if (d["id"] != devices[0]["id"] && jsonutil::get_string(d, "mac_address").startsWith(QLatin1String("a4:c1:38:99")))
                QVERIFY(!client.delete_device(d["id"]).contains("error"));
        QCOMPARE(client.get_devices().size(), 4u);
        // A text identifier cannot leave the device path.
        QVERIFY(client.get_device(Json("1/../../auth/branch-info")).contains("error"));
        // The log holds the path as the server received it. If the client refuses the id without
        // sending anything, the last entry is the list request above, which passes as well.
        const QString last_path = jsonutil::get_string(m_sim->requests().back(), "path");
        QVERIFY2(last_path != QLatin1String("/api/auth/branch-info"), qPrintable(last_path));
        // The spies cover the whole sequence, including the refused id: a bad identifier is
        // neither an expired token nor a network failure.
        QVERIFY(expired.isEmpty());
        QVERIFY(network.isEmpty());
    }

    // Refusals by status: only 200 counts, `detail` wins over the default text.
    void error_answers_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");     // exact error text, or the prefix when it ends in ": "
        QTest::addColumn<bool>("expired");

        // The body looks like a successful creation, yet 201 must be reported as a failure. It
        // holds no "detail", so the operation's default text appears without a colon.
        QTest::newRow("create 201") << "create" << "/api/devices/" << 201 << QByteArray(R"({"id": 99})")
                                    << "创建设备失败" << false;
        QTest::newRow("create 201 with detail") << "create" << "/api/devices/" << 201
                                                << QByteArray(R"({"detail": "设备已存在"})") << "设备已存在" << false;
        // A body that is not JSON gives the operation's text, a colon and a further explanation.
        // The row fixes only the prefix, since the rest depends on how parsing failed.
        QTest::newRow("update non-JSON error") << "update" << "/api/devices/1" << 500
                                               << QByteArray("Internal Server Error") << "更新设备失败: " << false;
        // The expected text is what error_text makes of the array. The value itself must stay an
        // array, which a separate check in the test confirms.
        QTest::newRow("update detail not text") << "update" << "/api/devices/1" << 422
                                                << QByteArray(R"({"detail": [{"loc": ["body"], "msg": "x"}]})")
                                                << R"([{"loc":["body"],"msg":"x"}])" << false;
        QTest::newRow("branch info 401") << "branch" << "/api/auth/branch-info" << 401
                                         << QByteArray(R"({"detail": "认证失败"})") << "认证失败" << true;
        // An empty body cannot be parsed, so this ends like the non-JSON rows although 204 is a
        // success code in HTTP.
        QTest::newRow("branch info 204") << "branch" << "/api/auth/branch-info" << 204 << QByteArray()
                                         << "获取分店信息失败: " << false;
        QTest::newRow("mqtt config 503") << "mqtt" << "/api/auth/mqtt-config" << 503 << QByteArray("{}")
                                         << "获取MQTT配置失败" << false;
        // The right status is not enough either: a 200 whose body is not JSON is still a failure.
        QTest::newRow("delete 200 not JSON") << "delete" << "/api/devices/1" << 200 << QByteArray("<html>ok</html>")
                                             << "删除设备失败: " << false;
        // Only "detail" is taken from the server's answer. A "message" key is ignored, so the
        // default text shows.
        QTest::newRow("alarm settings 404") << "alarms" << "/api/devices/1/alarm-settings" << 404
                                            << QByteArray(R"({"message": "none"})") << "更新报警设置失败" << false;
    }

    void error_answers()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(bool, expired);

        SimulatorFault fault;
        fault.path = path;
        fault.status = status;
        fault.body = body;
        QVERIFY(m_sim->set_fault(fault));

        APIClient client(m_sim->base_url(), 5);
        client.set_access_token(m_token);
        QSignalSpy token_expired(&client, &APIClient::token_expired);
        QSignalSpy network(&client, &APIClient::network_error);
        // Stays null when a row names an operation that no branch below handles, and the is_object
        // check then fails instead of passing unnoticed.
        Json result;
        if (operation == QLatin1String("create"))
            result = client.create_device(new_device(QStringLiteral("a4:c1:38:99:00:09")));
        else if (operation == QLatin1String("update"))
            result = client.update_device(1, new_device(QString()));
        else if (operation == QLatin1String("branch"))
            result = client.get_branch_info();
        else if (operation == QLatin1String("mqtt"))
            result = client.get_mqtt_config();
        else if (operation == QLatin1String("delete"))
            result = client.delete_device(1);
        else if (operation == QLatin1String("alarms"))
            result = client.update_device_alarm_settings(1, Json::object());
        QVERIFY(result.is_object());
        QCOMPARE(result.size(), 1u); // only `error`
        const QString text = error_text(result);
        // The trailing ": " in the expected text selects the comparison. "更新设备失败: " must be
        // followed by at least one more character, while "创建设备失败" has to match exactly.
        if (expected.endsWith(QLatin1String(": ")))
            QVERIFY2(text.startsWith(expected) && text.size() > expected.size(), qPrintable(text));
        else
            QCOMPARE(text, expected);
        if (operation == QLatin1String("update") && status == 422)
            QVERIFY(result["error"].is_array()); // passed on as the server sent it
        // Only the 401 row expects the signal, and exactly once, so a second emission for one
        // answer would fail too.
        QCOMPARE(token_expired.size(), expired ? 1 : 0);
        // A refusal is an answer that did arrive, so it must not be reported as a network failure.
        QVERIFY(network.isEmpty());
        // One operation sends one request, even after a 500 or 503. A retry would show here as a
        // second entry.
        QCOMPARE(m_sim->requests().size(), 1u);
    }

    void device_list_failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("expired");
        QTest::newRow("500") << 500 << false;
        QTest::newRow("401") << 401 << true;
        QTest::newRow("201") << 201 << false;
    }

    // Unlike the other operations, the device list reports failure as an empty array, so callers
    // can always loop over it. The reason is visible only through the signals.
    void device_list_failures()
    {
        QFETCH(int, status);
        QFETCH(bool, expired);
        SimulatorFault fault;
        fault.path = QStringLiteral("/api/devices/");
        fault.status = status;
        // A readable list with one device. If the client looked at the body before the status, the
        // size would be 1 and not 0.
        fault.body = R"([{"id": 1, "mac_address": "a4:c1:38:00:00:01"}])";
        QVERIFY(m_sim->set_fault(fault));
        APIClient client(m_sim->base_url(), 5);
        client.set_access_token(m_token);
        QSignalSpy token_expired(&client, &APIClient::token_expired);
        QSignalSpy network(&client, &APIClient::network_error);
        const Json devices = client.get_devices();
        QVERIFY(devices.is_array());
        QCOMPARE(devices.size(), 0u);
        QCOMPARE(token_expired.size(), expired ? 1 : 0);
        QVERIFY(network.isEmpty());
    }

    // Nothing arrives: the three network texts, and the operation's own error value.
    void network_failures_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("signal_text"); // exact, or prefix when it ends in ": "
        QTest::addColumn<int>("min_ms");
        QTest::newRow("nothing listening") << "none" << "无法连接到服务器" << 0;
        // The connection succeeds and the answer is late, which gives the general text. The last
        // row never gets a connection and has a text of its own, although both run into the
        // client's time limit.
        QTest::newRow("accepts, never answers") << "slow" << "网络请求错误: " << 900;
        QTest::newRow("closes without answer") << "close" << "网络请求错误: " << 0;
        QTest::newRow("handshake never completes") << "backlog" << "连接服务器超时" << 900;
    }

    void network_failures()
    {
        QFETCH(QString, peer);
        QFETCH(QString, signal_text);
        QFETCH(int, min_ms);

        // Declared outside the branch so that the listener keeps its port for both calls below and
        // outlives the client.
        std::unique_ptr<BlackholeListener> backlog;
        QString url = m_sim->base_url();
        if (peer == QLatin1String("none")) {
            url = QStringLiteral("http://127.0.0.1:%1").arg(loopback::free_port());
        } else if (peer == QLatin1String("backlog")) {
            backlog = std::make_unique<BlackholeListener>();
            url = QStringLiteral("http://127.0.0.1:%1").arg(backlog->port());
        } else {
            SimulatorFault fault;
            fault.path = QStringLiteral("/api/devices/");
            // With "slow" the answer would take 3000 ms against the client's limit of 1 second.
            // With "close" there is no delay, so the failure comes from the closed connection
            // alone.
            fault.delay_ms = peer == QLatin1String("slow") ? 3000 : 0;
            fault.close = peer == QLatin1String("close");
            QVERIFY(m_sim->set_fault(fault));
        }

        APIClient client(url, 1);
        client.set_access_token(m_token);
        // The branch-info path carries no fault, so this request succeeds and opens the
        // connection. It runs before the spies exist and does not count in their totals.
        if (!backlog && peer != QLatin1String("none")) // the failure then hits a reused connection
            QVERIFY(!client.get_branch_info().contains("error"));
        QSignalSpy network(&client, &APIClient::network_error);
        QSignalSpy expired(&client, &APIClient::token_expired);
        QElapsedTimer clock;
        clock.start();
        const Json devices = client.get_devices();
        const qint64 took = clock.elapsed();
        QVERIFY(devices.is_array() && devices.empty());
        QCOMPARE(network.size(), 1);
        const QString text = network.first().at(0).toString();
        if (signal_text.endsWith(QLatin1String(": ")))
            QVERIFY2(text.startsWith(signal_text) && text.size() > signal_text.size(), qPrintable(text));
        else
            QCOMPARE(text, signal_text);
        // The lower bound of 900 ms shows that a 1 second limit was really waited for, with some
        // slack for timers. The upper bound catches a client that waits far beyond it.
        QVERIFY2(took >= min_ms && took < 4000, qPrintable(QString::number(took)));
        QVERIFY(expired.isEmpty());

        // Other operations turn the same failure into their own text.
        network.clear();
        // Creating a device uses the same path as the list, so the fault set above, or the dead
        // port, still applies. The time limit is met a second time in the waiting rows.
        const Json created = client.create_device(new_device(QStringLiteral("a4:c1:38:99:00:0a")));
        const QString error = error_text(created);
        // The prefix is 8 characters long, six for the words and two for the colon and space, so a
        // size above 8 means that a cause follows it.
        QVERIFY2(error.startsWith(QStringLiteral("创建设备失败: ")) && error.size() > 8, created.dump().c_str());
        QCOMPARE(created.size(), 1u);
        QCOMPARE(network.size(), 1);
    }

    // One client goes through a refusal, a success and an unusable success in that order. The
    // spies are never cleared, so their counts add up: failed goes from 1 to 2 while success stays
    // at 1.
    void login_outcomes()
    {
        APIClient client(m_sim->base_url(), 5);
        QSignalSpy success(&client, &APIClient::login_success);
        QSignalSpy failed(&client, &APIClient::login_failed);
        QSignalSpy expired(&client, &APIClient::token_expired);

        // Refused: the server's detail, a 401 first reported as an expired token.
        const Json refused = client.login(m_sim->account(), QStringLiteral("not-the-password"));
        QCOMPARE(error_text(refused), QStringLiteral("用户名或密码错误"));
        QCOMPARE(refused.size(), 1u);
        QCOMPARE(expired.size(), 1);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().at(0).toString(), QStringLiteral("用户名或密码错误"));
        QVERIFY(success.isEmpty());
        // A refused login must not leave anything behind that later requests would send as a
        // token.
        QVERIFY(client.get_access_token().isEmpty());

        const Json answer = client.login(m_sim->account(), m_sim->password());
        QVERIFY2(answer.contains("access_token"), answer.dump().c_str());
        QVERIFY(answer.contains("user_info"));
        QCOMPARE(success.size(), 1);
        // The signal carries the same JSON as the return value, so a listener and the direct
        // caller see one and the same answer.
        QCOMPARE(success.first().at(0).value<Json>(), answer);
        QCOMPARE(client.get_access_token(), jsonutil::qs(answer["access_token"].get<std::string>()));
        QVERIFY(!client.get_branch_info().contains("error"));

        // A 200 without a token is no success; the token in use stays.
        SimulatorFault fault;
        fault.path = QStringLiteral("/api/auth/branch/login");
        fault.status = 200;
        // The answer is valid JSON with status 200 and lacks only access_token, so neither the
        // status check nor the parser can be what rejects it.
        fault.body = R"({"user_info": {"type": "branch"}})";
        QVERIFY(m_sim->set_fault(fault));
        const Json tokenless = client.login(m_sim->account(), m_sim->password());
        QVERIFY2(error_text(tokenless).startsWith(QStringLiteral("登录请求失败: ")), qPrintable(error_text(tokenless)));
        QCOMPARE(failed.size(), 2);
        QCOMPARE(success.size(), 1);
        QCOMPARE(client.get_access_token(), jsonutil::qs(answer["access_token"].get<std::string>()));
    }

    // Checking a token puts it in the client, and the outcome decides what stays: a refused token
    // or a network failure brings the previous one back, while an accepted token remains in use.
    void verify_token()
    {
        APIClient client(m_sim->base_url(), 5);
        client.set_access_token(m_token);

        const Json bad = client.verify_token(QStringLiteral("not-a-token"));
        QCOMPARE(bad["valid"], false);
        QCOMPARE(error_text(bad), QStringLiteral("Token无效或已过期"));
        QCOMPARE(client.get_access_token(), m_token);
        // The header went back with the token.
        QVERIFY(!client.get_branch_info().contains("error"));
        QCOMPARE(jsonutil::get_string(m_sim->requests().back(), "authorization"), QStringLiteral("valid"));

        // This token comes from the fixture's own login, so the client has not seen it before
        // verify_token is called.
        const QString fresh = m_sim->login();
        const Json good = client.verify_token(fresh);
        QCOMPARE(good["valid"], true);
        QCOMPARE(client.get_access_token(), fresh);
        // user_info must agree with a separate branch-info request. work_unit is the centre name
        // and the branch name joined by " - ", so "A" and "B" would give "A - B".
        const Json info = good["user_info"];
        const Json branch = client.get_branch_info();
        QCOMPARE(info["type"], "branch");
        QCOMPARE(info["center_name"], branch["center_name"]);
        QCOMPARE(info["branch_name"], branch["branch_name"]);
        QCOMPARE(jsonutil::get_string(info, "work_unit"), jsonutil::get_string(branch, "center_name") + QStringLiteral(" - ")
                                                              + jsonutil::get_string(branch, "branch_name"));

        // Nothing listens on this port, so the failure says nothing about the token. "valid" is
        // false all the same, and callers need the error text to tell the two cases apart.
        APIClient unreachable(QStringLiteral("http://127.0.0.1:%1").arg(loopback::free_port()), 1);
        unreachable.set_access_token(QStringLiteral("kept"));
        const Json failed = unreachable.verify_token(fresh);
        QCOMPARE(failed["valid"], false);
        QVERIFY(error_text(failed).startsWith(QStringLiteral("Token验证失败: ")));
        QCOMPARE(unreachable.get_access_token(), QStringLiteral("kept"));
    }

    void created_from_settings_data()
    {
        QTest::addColumn<bool>("store");
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QString>("expected_url");
        QTest::addColumn<int>("expected_timeout");
        QTest::newRow("stored") << true << "http://10.0.0.5:8001/" << 7 << "http://10.0.0.5:8001" << 7;
        QTest::newRow("defaults") << false << QString() << 0 << QString::fromUtf8(deployment::SERVER_URL) << 30;
    }

    void created_from_settings()
    {
        QFETCH(bool, store);
        QFETCH(QString, url);
        QFETCH(int, timeout);
        QFETCH(QString, expected_url);
        QFETCH(int, expected_timeout);
        // A fresh directory for each row keeps the values stored by the first row out of the
        // defaults row. It is declared before the settings, so it also outlives them.
        TempEnv env;
        Settings settings(env.config_dir());
        // In the defaults row nothing is written and its url and timeout columns go unused, so the
        // client has to fall back to the deployment URL and 30. The stored row also loses its
        // trailing slash.
        if (store) {
            settings.set("server_url", jsonutil::ss(url));
            settings.set("api_timeout", timeout);
        }
        APIClient client(settings);
        QCOMPARE(client.base_url(), expected_url);
        QCOMPARE(client.timeout(), expected_timeout);
    }
};

QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_api_client.moc"

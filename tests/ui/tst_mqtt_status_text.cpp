// What the status bar says about the broker link: the MQTT client's own
// messages from real failures (nothing listening, a refused login, the quick
// attempts used up) and every form the client writes, each turned into plain
// Chinese without the socket's or the library's detail; and the main
// window's status bar when its broker goes away.
#include "core/data_manager.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "support/mosquitto_fixture.h"
#include "support/temp_env.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/mqtt_status_text.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QUuid>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace {

// Without a username and password both fields go in as empty strings, which is how the tests with
// an account-less broker or an empty port call it.
Json config_for(quint16 port, const QString &username = QString(), const QString &password = QString())
{
    Json config = Json::object();
    config["host"] = "127.0.0.1";
    config["port"] = port;
    config["username"] = jsonutil::ss(username);
    config["password"] = jsonutil::ss(password);
    config["client_id_prefix"] = "test";
    return config;
}

// Takes the first argument of each emission in the order the spy recorded them, so first() is the
// earliest message and the tail holds the latest.
QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

// The nurse's text holds no socket or library wording: Chinese, digits and punctuation.
bool plain(const QString &text)
{
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    // Empty text fails too, so a message that was lost in the translation cannot pass as plain.
    return !text.isEmpty() && !latin.match(text).hasMatch();
}

// Builds the client's socket-error form from the platform's own errno value and strerror() text,
// so the rows hold on a system whose numbers or wording differ.
QString client_errno(int error)
{
    return QStringLiteral("MQTT连接异常: [Errno %1] %2").arg(error).arg(QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

class TestMqttStatusText final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    void nothing_listening()
    {
        TempEnv env;
        const quint16 port = loopback::free_port();
        QVERIFY(port != 0);
        MQTTClient client(60000, 30000);
        client.configure(config_for(port));
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !errors.isEmpty(); }, 10000));
        const QString message = texts(errors).first();
        // The client's raw message is checked before its translation, so a failure shows whether
        // the client or mqtt_status_text changed.
        QVERIFY2(message.contains(QStringLiteral("[Errno %1]").arg(ECONNREFUSED)), qPrintable(message));
        const QString shown = mqtt_status_text::for_error(message, client.slow_retry_notice());
        QCOMPARE(shown, QStringLiteral("消息服务器连接被拒绝，正在重试"));
        QVERIFY(client.is_reconnect_timer_active()); // "正在重试" is so
    }

    void refused_login()
    {
        TempEnv env;
        // The broker knows one account with a random password. The client below uses the same name
        // with a second random password, so the refusal is for the password alone.
        MosquittoFixture broker({{QStringLiteral("dashboard"), QUuid::createUuid().toString()}});
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        MQTTClient client(60000, 30000);
        client.configure(config_for(broker.port(), QStringLiteral("dashboard"), QUuid::createUuid().toString()));
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        client.connect_to_broker();
        QVERIFY(wait_until([&] { return !errors.isEmpty(); }, 10000));
        const QString shown = mqtt_status_text::for_error(texts(errors).first(), client.slow_retry_notice());
        QCOMPARE(shown, QStringLiteral("消息服务器拒绝登录：用户名或密码错误，正在重试"));
        QVERIFY(plain(shown));
    }

    // After the quick attempts the client says so twice: both read plainly,
    // the second with the slow interval it retries at.
    void quick_attempts_used_up()
    {
        TempEnv env;
        const quint16 port = loopback::free_port();
        // The third argument is the slow retry interval in milliseconds: the 1000 given here is
        // what makes the notice read 每1秒.
        MQTTClient client(50, 30000, 1000);
        client.configure(config_for(port));
        QSignalSpy errors(&client, &MQTTClient::connection_error);
        client.connect_to_broker();
        const QString notice = client.slow_retry_notice();
        QVERIFY(wait_until([&] { return texts(errors).contains(notice); }, 20000));
        QStringList shown;
        for (const QString &message : texts(errors))
            shown << mqtt_status_text::for_error(message, notice);
        // Messages of the single quick attempts may come before, so only the tail is compared:
        // first that the attempts are used up, then the slow notice.
        QCOMPARE(shown.mid(shown.size() - 2),
                 (QStringList{QStringLiteral("消息服务器多次连接失败"), QStringLiteral("消息服务器仍未连接，每1秒重试连接")}));
        for (const QString &text : std::as_const(shown))
            QVERIFY2(plain(text), qPrintable(text));
    }

    // The broker killed under a connected dashboard: the status bar says the
    // link is gone and being made again, then why the next attempt failed.
    void main_window_says_the_link_went()
    {
        TempEnv env;
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        Settings settings(env.config_dir());
        settings.set("device_detail_password_show_tip", false);
        MainWindow window(settings);
        MQTTClient *client = window.mqtt_client();
        QVERIFY(client);
        // Both spies exist before connect_to_broker(), so neither signal can be missed.
        QSignalSpy connected(client, &MQTTClient::connected);
        QSignalSpy disconnected(client, &MQTTClient::disconnected);
        client->configure(config_for(broker.port()));
        client->connect_to_broker();
        QVERIFY(wait_until([&] { return !connected.isEmpty(); }, 10000));
        QStringList seen;
        // Listening starts once the link is up, so seen holds nothing from the first connection.
        // Empty texts, sent when the bar is cleared, are left out because plain() would fail on
        // them.
        connect(window.statusBar(), &QStatusBar::messageChanged, this, [&seen](const QString &text) {
            if (!text.isEmpty())
                seen << text;
        });
        broker.kill();
        QVERIFY(wait_until([&] { return !disconnected.isEmpty(); }, 20000));
        QVERIFY(seen.contains(mqtt_status_text::lost()));
        // The killed broker's port has no listener any more, so the next attempt is refused and
        // the text is the one nothing_listening() gets.
        QVERIFY(wait_until([&] { return seen.contains(QStringLiteral("消息服务器连接被拒绝，正在重试")); }, 20000));
        for (const QString &text : std::as_const(seen))
            QVERIFY2(plain(text), qPrintable(text));
        // The broker stays gone, so the client is told to give up before the window is destroyed
        // instead of retrying until then.
        client->disconnect_from_broker();
        if (window.data_manager())
            window.data_manager()->stop();
    }

    void every_form_of_the_client_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("timed out") << client_errno(ETIMEDOUT) << "消息服务器连接超时，正在重试";
        QTest::newRow("no route") << client_errno(EHOSTUNREACH) << "网络不通，无法连接消息服务器，正在重试";
        QTest::newRow("network down") << client_errno(ENETUNREACH) << "网络不通，无法连接消息服务器，正在重试";
        QTest::newRow("reset") << client_errno(ECONNRESET) << "消息服务器断开了连接，正在重试";
        QTest::newRow("other errno") << client_errno(EACCES) << "无法连接消息服务器，正在重试";
        // The resolver's wording is taken from gai_strerror() at run time, so the row follows the
        // C library's text and not a copy of it.
        QTest::newRow("unknown host")
            << QStringLiteral("MQTT连接异常: ") + QString::fromLocal8Bit(::gai_strerror(EAI_NONAME))
            << "找不到消息服务器的地址，正在重试";
        QTest::newRow("resolver down")
            << QStringLiteral("MQTT连接异常: ") + QString::fromLocal8Bit(::gai_strerror(EAI_AGAIN))
            << "找不到消息服务器的地址，正在重试";
        QTest::newRow("no address") << "MQTT连接异常: Lookup error." << "找不到消息服务器的地址，正在重试";
        QTest::newRow("library text") << "MQTT连接异常: The connection was lost." << "无法连接消息服务器，正在重试";
        // This differs from the "other code" row below only by the leading MQTT and the number,
        // yet that row is a refusal by the broker and this one a failed connection. The mapping
        // has to keep the two prefixes apart.
        QTest::newRow("library code") << "MQTT连接失败，错误码: 14" << "无法连接消息服务器，正在重试";
        QTest::newRow("anything else") << "意外的消息" << "消息服务器连接异常，正在重试";
        QTest::newRow("refused, code 1") << "协议版本不正确" << "消息服务器拒绝连接：协议版本不正确，正在重试";
        QTest::newRow("refused, code 3") << "服务器不可用" << "消息服务器拒绝连接：服务器不可用，正在重试";
        QTest::newRow("refused, code 4") << "用户名或密码错误" << "消息服务器拒绝登录：用户名或密码错误，正在重试";
        QTest::newRow("refused, other code") << "连接失败，错误码: 6" << "消息服务器拒绝连接，正在重试";
        QTest::newRow("slow notice") << "每30秒重试连接" << "消息服务器仍未连接，每30秒重试连接";
    }

    void every_form_of_the_client()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        // The same fixed notice is passed for each row. Only the last row's message equals it and
        // gets the text about the slow interval; the others must be recognised by their own form.
        QCOMPARE(mqtt_status_text::for_error(message, QStringLiteral("每30秒重试连接")), shown);
        QVERIFY(plain(shown));
    }
};

QTEST_MAIN(TestMqttStatusText)
#include "tst_mqtt_status_text.moc"

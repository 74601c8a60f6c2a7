// Hostile broker input against the ward: oversized and many-member payloads,
// and a flood far beyond what the GUI thread can handle, from a real mosquitto.
#include "core/data_manager.h"
#include "core/db_test_helpers.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/gui_gap_limit.h"
#include "support/gui_pause_probe.h"
#include "support/mosquitto_fixture.h"
#include "support/temp_env.h"
#include "utils/logging.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

Json broker_config(const MosquittoFixture &broker)
{
    Json config = Json::object();
    config["host"] = jsonutil::ss(broker.host());
    config["port"] = broker.port();
    config["username"] = "";
    config["password"] = "";
    config["client_id_prefix"] = "flood";
    return config;
}

QByteArray many_members(int count)
{
    QByteArray out("{");
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += ',';
        out += "\"m" + QByteArray::number(i) + "\":0";
    }
    return out + '}';
}

// Resident size of this process, from /proc/self/status.
qint64 resident_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The ward as the main window wires it: broker client -> hub -> records and history.
struct Ward
{
    TempEnv env;
    Settings settings{env.config_dir()};
    DataManager store{env.path(QStringLiteral("dashboard.db")), 3};
    DeviceHub hub{settings, &store};
    MQTTClient client{60000, 30000};

    bool connect_to(const MosquittoFixture &broker)
    {
        QObject::connect(&client, &MQTTClient::device_data_received, &hub, &DeviceHub::on_device_data_received);
        QObject::connect(&client, &MQTTClient::device_status_received, &hub, &DeviceHub::on_device_status_received);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        client.connect_to_broker();
        return QTest::qWaitFor([&] { return !connected.isEmpty(); }, 5000);
    }
    ~Ward() { store.stop(); }
};

} // namespace

class TestMqttFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    // Payloads no device sends: refused without holding the event loop, the
    // refusal logged once however many arrive, and the next reading taken.
    void hostile_payloads_keep_the_loop_running()
    {
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        Ward ward;
        const QString log_file = ward.env.path(QStringLiteral("dashboard.log"));
        logging::install(log_file);
        const QString mac = mac_of(1);
        DeviceData *record = ward.hub.add_device(device_info(mac, "101"));
        QVERIFY(record);
        QVERIFY(ward.connect_to(broker));
        QVERIFY(ward.client.subscribe_device(mac));
        QSignalSpy data(&ward.client, &MQTTClient::device_data_received);
        RawMqttClient device;
        QVERIFY(device.connect_to(broker.host(), broker.port()));
        QTest::qWait(100); // the subscription is acknowledged before the device publishes

        const QString topic = MQTTClient::data_topic(mac);
        const QByteArray huge_object = many_members(100000);     // about 1 MB
        const QByteArray crowded_object = many_members(5000);    // under the size cap
        const QByteArray junk(16 * 1024 * 1024, 'x');             // not JSON, 16 MB
        for (int i = 0; i < 5; ++i) {
            QVERIFY(device.publish(topic, huge_object));
            QVERIFY(device.publish(topic, crowded_object));
        }
        QVERIFY(device.publish(topic, junk));
        QVERIFY(device.publish(topic, "nonsense\n2025-12-04 08:30:05,123 - main - ERROR - 伪造的一行"));
        QVERIFY(device.publish(topic, R"({"temp": 36.7})"));
        // From here: this thread built and sent 22 MB above, which is the
        // test's time, not the dashboard's. What arrived meanwhile waits in
        // the event queue, so all of its handling falls after this point.
        GuiPauseProbe probe;
        QVERIFY(QTest::qWaitFor([&] { return !data.isEmpty(); }, 20000));
        const qint64 gap = probe.longest_ms();
        logging::uninstall();

        QVERIFY2(gap < GUI_GAP_LIMIT_MS, qPrintable(QStringLiteral("event loop held %1 ms").arg(gap)));
        QCOMPARE(data.size(), 1);
        QCOMPARE(data[0][1].value<Json>(), Json({{"temp", 36.7}}));
        QCOMPARE(record->temperature, 36.7);

        QFile file(log_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString log = QString::fromUtf8(file.readAll());
        QVERIFY2(log.size() < 20000, qPrintable(QString::number(log.size())));
        QCOMPARE(log.count(QStringLiteral("MQTT消息过大")), 1);
        // The forged line stays inside the line that quotes it.
        for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(!line.startsWith(QStringLiteral("2025-12-04 08:30:05,123")), qPrintable(line));
        QVERIFY(log.contains(QStringLiteral("nonsense\\n2025-12-04 08:30:05,123 - main - ERROR - 伪造的一行")));
    }

    // The GUI thread is held up while a flood arrives: what it then handles
    // is each device's newest readings, in their order, not the whole backlog.
    void held_up_gui_thread_gets_the_newest_readings()
    {
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        TempEnv env;
        constexpr int DEVICES = 10;
        constexpr int MESSAGES = 30000;
        MQTTClient client(60000, 30000);
        client.configure(broker_config(broker));
        QSignalSpy connected(&client, &MQTTClient::connected);
        client.connect_to_broker();
        QVERIFY(QTest::qWaitFor([&] { return !connected.isEmpty(); }, 5000));
        for (int i = 0; i < DEVICES; ++i)
            QVERIFY(client.subscribe_device(mac_of(i)));
        QHash<QString, QList<int>> seen;
        connect(&client, &MQTTClient::device_data_received, this, [&seen](const QString &mac, const Json &data) {
            seen[mac] << data.value("seq", -1);
        });
        RawMqttClient publisher;
        QVERIFY(publisher.connect_to(broker.host(), broker.port()));
        QTest::qWait(200); // the subscriptions are acknowledged before the flood

        std::atomic<bool> published{false};
        std::thread flood([&] {
            for (int n = 0; n < MESSAGES; ++n) {
                const QByteArray payload = "{\"temp\": 36.5, \"seq\": " + QByteArray::number(n / DEVICES) + '}';
                publisher.publish(MQTTClient::data_topic(mac_of(n % DEVICES)), payload, 0);
            }
            published.store(true);
        });
        // Held without an event loop until everything is in the client's inbox.
        QElapsedTimer held;
        held.start();
        while (!published.load() && held.elapsed() < 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        flood.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));

        const int last_seq = MESSAGES / DEVICES - 1;
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (int i = 0; i < DEVICES; ++i) {
                    if (seen.value(mac_of(i)).value(seen.value(mac_of(i)).size() - 1, -1) != last_seq)
                        return false;
                }
                return true;
            },
            20000));
        qsizetype handled = 0;
        for (int i = 0; i < DEVICES; ++i) {
            const QList<int> seqs = seen.value(mac_of(i));
            handled += seqs.size();
            QVERIFY2(std::is_sorted(seqs.cbegin(), seqs.cend())
                         && std::adjacent_find(seqs.cbegin(), seqs.cend()) == seqs.cend(),
                     "a device's readings out of order or twice");
        }
        QVERIFY2(client.dropped_count() > 0, "nothing was thinned out");
        QCOMPARE(static_cast<quint64>(handled) + client.dropped_count(), static_cast<quint64>(MESSAGES));
        QVERIFY2(handled <= MQTTClient::INBOX_THIN_AT, qPrintable(QString::number(handled)));
    }

    // 20,000 messages a second for 10 s from many devices, a fever among them:
    // the event loop keeps running and the fever is raised within 2 s of its
    // readings, not behind the stale ones. (What the flood costs in memory is
    // measured by bench_mqtt_flood.)
    void flood_keeps_alarms_current()
    {
        MosquittoFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.last_error()));
        Ward ward;
        constexpr int FLOODING_DEVICES = 50;
        const QString fever_mac = mac_of(999);
        DeviceData *fever_record = ward.hub.add_device(device_info(fever_mac, "999"));
        QVERIFY(fever_record);
        QStringList flood_topics;
        for (int i = 0; i < FLOODING_DEVICES; ++i) {
            QVERIFY(ward.hub.add_device(device_info(mac_of(i), "1")));
            flood_topics << MQTTClient::data_topic(mac_of(i));
        }
        QVERIFY(ward.connect_to(broker));
        QVERIFY(ward.client.subscribe_device(fever_mac));
        for (int i = 0; i < FLOODING_DEVICES; ++i)
            QVERIFY(ward.client.subscribe_device(mac_of(i)));
        QSignalSpy alarms(fever_record, &DeviceData::alarm_triggered);
        RawMqttClient publisher;
        QVERIFY(publisher.connect_to(broker.host(), broker.port()));
        QTest::qWait(200); // the subscriptions are acknowledged before the flood

        // A reading of every device through the whole chain first, so that
        // what is resident before the flood already holds the ward.
        const QString marker_topic = flood_topics.first();
        {
            QSignalSpy data(&ward.client, &MQTTClient::device_data_received);
            for (const QString &topic : flood_topics)
                QVERIFY(publisher.publish(topic, R"({"temp": 36.5, "rr": 32, "wave": 0.5})", 0));
            QVERIFY(QTest::qWaitFor([&] { return data.size() >= FLOODING_DEVICES; }, 10000));
        }
        QVERIFY(ward.store.flush_pending_writes(10000));
        const qint64 rss_before = resident_kib();
        QVERIFY(rss_before > 0);

        using steady = std::chrono::steady_clock;
        std::atomic<bool> stop{false};
        std::atomic<qint64> fever_sent_ms{-1};
        std::atomic<quint64> sent{0};
        QElapsedTimer since_start;
        since_start.start();
        std::thread flood([&] {
            const QByteArray calm(R"({"temp": 36.6, "rr": 33, "wave": 0.5})");
            const QByteArray fever(R"({"temp": 39.2, "rr": 33, "wave": 0.5})");
            const auto begin = steady::now();
            quint64 n = 0;
            qint64 next_fever_ms = 3000;
            while (!stop.load()) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - begin);
                if (elapsed.count() >= 10000)
                    break;
                // 20 messages per millisecond, paced.
                const quint64 due = static_cast<quint64>(elapsed.count() + 1) * 20;
                while (n < due) {
                    publisher.publish(flood_topics[static_cast<qsizetype>(n % FLOODING_DEVICES)], calm, 0);
                    ++n;
                }
                // From the third second the fever device reports every 100 ms.
                if (elapsed.count() >= next_fever_ms) {
                    if (fever_sent_ms.load() < 0)
                        fever_sent_ms.store(since_start.elapsed());
                    publisher.publish(MQTTClient::data_topic(fever_mac), fever, 0);
                    next_fever_ms += 100;
                }
                std::this_thread::sleep_until(begin + elapsed + std::chrono::milliseconds(1));
            }
            sent.store(n);
        });

        GuiPauseProbe probe;
        qint64 alarm_ms = -1;
        const bool raised = QTest::qWaitFor(
            [&] {
                if (alarm_ms < 0 && !alarms.isEmpty())
                    alarm_ms = since_start.elapsed();
                return since_start.elapsed() > 10500;
            },
            30000);
        stop.store(true);
        flood.join();
        const qint64 gap = probe.longest_ms();
        QVERIFY(raised);

        // The flood is over: a last reading comes through.
        QSignalSpy data(&ward.client, &MQTTClient::device_data_received);
        QVERIFY(publisher.publish(marker_topic, R"({"temp": 36.4, "marker": 1})", 1));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return std::any_of(data.cbegin(), data.cend(),
                                   [](const QList<QVariant> &args) { return args.at(1).value<Json>().contains("marker"); });
            },
            FLOOD_DRAIN_LIMIT_MS));
        QVERIFY(ward.store.flush_pending_writes(20000));
        const qint64 rss_after = resident_kib();

        qInfo("flood: %llu messages sent in 10 s, longest event-loop gap %lld ms, fever raised %lld ms after its "
              "first reading, resident %lld -> %lld KiB",
              static_cast<unsigned long long>(sent.load()), static_cast<long long>(gap),
              static_cast<long long>(alarm_ms - fever_sent_ms.load()), static_cast<long long>(rss_before),
              static_cast<long long>(rss_after));
        QVERIFY2(sent.load() >= 150000, qPrintable(QString::number(sent.load())));
        QVERIFY2(gap < GUI_GAP_LIMIT_MS, qPrintable(QStringLiteral("event loop held %1 ms").arg(gap)));
        QVERIFY(fever_sent_ms.load() >= 0);
        QVERIFY2(alarm_ms >= 0, "no fever alarm during the flood");
        QCOMPARE(alarms[0][1].toString(), QStringLiteral("high_temp"));
        QVERIFY2(alarm_ms - fever_sent_ms.load() < FLOOD_ALARM_LIMIT_MS,
                 qPrintable(QStringLiteral("fever shown %1 ms after its first reading").arg(alarm_ms - fever_sent_ms.load())));
    }
};

QTEST_MAIN(TestMqttFlood)
#include "tst_mqtt_flood.moc"

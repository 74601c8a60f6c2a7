// A breathing pause nobody answers, seen by three stations of one branch on a
// real broker and the simulator's centre: headless stations in this process,
// each with its own settings and history, on one fake clock that the test
// moves (each station's ward timer is fired on every deadline on the way).
// The strip and the louder sound come at 30 s everywhere, the message to the
// branch at 60 s, and one acknowledgement at any station ends every step at
// every station within 2 s. A station whose own rules do not raise the alarm
// shows the other station's announcement, naming it, until the alarm is
// handled or the announcement is too old; what the broker brings is checked.
#include "core/alarm_escalation.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "core/station.h"
#include "core/ward_sync.h"
#include "db/migration_manager.h"
#include "models/device_data.h"
#include "support/fake_clock.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

Q_DECLARE_METATYPE(DeviceHub::AlarmChoice)

namespace {

using Choice = DeviceHub::AlarmChoice;

const Json CALM = {{"pos", "POS_FLAT"}, {"temp", 36.6}, {"rr", 32}, {"wave", 0.6}, {"sleep", "sleep"}};
const Json FLAT = {{"pos", "POS_FLAT"}, {"temp", 36.6}, {"rr", 0}, {"wave", 0.0}, {"sleep", "sleep"}};
constexpr double PAUSE_SECONDS = 10;
constexpr AlarmType PAUSE = AlarmType::BREATHING_WEAK;

struct Dashboard
{
    QString name;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Station> station;
    std::unique_ptr<QSignalSpy> messages; // what its escalation hands the relay

    DeviceHub *hub() const { return station->device_hub(); }
    WardSync *ward() const { return station->ward_sync(); }
    AlarmEscalation &escalation() const { return hub()->escalation(); }
    DeviceData *record(const QString &mac) const { return hub()->record(mac); }
    EscalationRelay *relay() const { return station->findChild<EscalationRelay *>(); }
    QString event_of(const QString &mac) const { return record(mac)->alarm_condition(PAUSE).event_id; }
    bool calm() const
    {
        return escalation().escalated().isEmpty() && escalation().strip_entries().isEmpty()
               && escalation().sound_step() == 0;
    }
};

QString iso(double wall)
{
    return QDateTime::fromMSecsSinceEpoch(std::llround(wall * 1000.0), Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace

class TestWardEscalation final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void one_acknowledgement_ends_every_step_data();
    void one_acknowledgement_ends_every_step();
    void announcement_shown_where_it_does_not_sound_data();
    void announcement_shown_where_it_does_not_sound();
    void broker_input_is_checked();

private:
    // Three stations; at those named in `silent` the first baby's
    // breathing-pause alarm is switched off.
    void start_ward(const QStringList &silent = {});
    std::unique_ptr<Dashboard> start_dashboard(const QString &name, const QString &dir, bool pause_alarm_on);
    QList<Dashboard *> all() const { return {m_a.get(), m_b.get(), m_c.get()}; }
    bool publish(const QString &mac, const Json &reading)
    {
        return m_devices->publish(MQTTClient::data_topic(mac), QByteArray::fromStdString(reading.dump()));
    }
    // Time passes at every station: each ward's timer fires on each deadline on the way.
    void pass(double seconds);
    // The baby stops breathing: the readings reach every station, then the
    // pause reaches its threshold. The steady time it was raised.
    double stop_breathing(const QString &mac, const QList<Dashboard *> &raising);
    QList<Json> pager_messages(int step) const;
    QString branch() const { return m_branch; }

    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
    std::unique_ptr<RawMqttClient> m_devices;
    std::unique_ptr<RawMqttClient> m_pager;
    QString m_token;
    QStringList m_macs;
    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<FakeClock> m_clock;
    QString m_branch;
    std::unique_ptr<Dashboard> m_a;
    std::unique_ptr<Dashboard> m_b;
    std::unique_ptr<Dashboard> m_c;
};

void TestWardEscalation::initTestCase()
{
    jsonutil::register_metatype();
    m_broker = std::make_unique<MosquittoFixture>();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    m_sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    options.devices = 3;
    options.mqtt_port = 0; // REST only: the readings are the test's
    options.extra_args = {QStringLiteral("--client-mqtt-host"), m_broker->host(), QStringLiteral("--client-mqtt-port"),
                          QString::number(m_broker->port())};
    QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
    m_token = m_sim->login();
    QVERIFY(!m_token.isEmpty());
    for (const QString &mac : m_sim->device_macs())
        m_macs.append(mac.toLower());
    QCOMPARE(m_macs.size(), 3);
    m_devices = std::make_unique<RawMqttClient>(QStringLiteral("ward-escalation-devices"));
    QVERIFY(m_devices->connect_to(m_broker->host(), m_broker->port()));
    // A pager bridge: it reads every branch's escalation topic.
    m_pager = std::make_unique<RawMqttClient>(QStringLiteral("ward-escalation-pager"));
    QVERIFY(m_pager->connect_to(m_broker->host(), m_broker->port()));
    QVERIFY(m_pager->subscribe(QStringLiteral("nuvea/ward/+/escalation")));
}

void TestWardEscalation::cleanupTestCase()
{
    m_pager.reset();
    m_devices.reset();
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
}

void TestWardEscalation::cleanup()
{
    for (auto *d : {&m_c, &m_b, &m_a}) {
        if (*d && (*d)->station)
            (*d)->station->stop();
        d->reset();
    }
    QTest::qWait(0);
    m_clock.reset();
    m_env.reset();
    m_pager->clear_messages();
}

std::unique_ptr<Dashboard> TestWardEscalation::start_dashboard(const QString &name, const QString &dir,
                                                               bool pause_alarm_on)
{
    auto d = std::make_unique<Dashboard>();
    d->name = name;
    QDir().mkpath(dir + QStringLiteral("/data"));
    // The station's history file is fixed when it is made.
    qputenv("DASHBOARD_DATA_DIR", dir.toUtf8());
    db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
    {
        DataManager store;
        for (const QString &mac : m_macs) {
            Json alarms = {{"breathing_pause_seconds", PAUSE_SECONDS}};
            if (mac == m_macs.first() && !pause_alarm_on)
                alarms["breathing_pause_alarm_enabled"] = false;
            store.save_device_config(mac, Json(), alarms);
        }
        store.stop();
    }
    d->settings = std::make_unique<Settings>(dir + QStringLiteral("/config"));
    d->settings->set("server_url", jsonutil::ss(m_sim->base_url()));
    d->settings->set("offline_timeout_minutes", 60);
    d->settings->set("station_name", jsonutil::ss(name));
    d->settings->set("ward_branch", jsonutil::ss(m_branch));
    d->settings->set_user_token(m_token, 259200);
    d->station = std::make_unique<Station>(*d->settings);
    d->messages = std::make_unique<QSignalSpy>(&d->escalation(), &AlarmEscalation::message_due);
    d->station->start();
    return d;
}

void TestWardEscalation::start_ward(const QStringList &silent)
{
    m_env = std::make_unique<TempEnv>();
    // Real time, frozen: the broker's and the stations' own timers run, the rules' time is the test's.
    m_clock = std::make_unique<FakeClock>(QDateTime::currentMSecsSinceEpoch() / 1000.0);
    // A branch of each case's own: the others' messages are another ward's.
    QString tag = QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('_')
                  + QString::fromLatin1(QTest::currentDataTag());
    tag.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
    m_branch = tag.right(32);
    const auto make = [&](const QString &name, const QString &dir) {
        return start_dashboard(name, m_env->path(dir), !silent.contains(name));
    };
    m_a = make(QStringLiteral("护士站A"), QStringLiteral("a"));
    m_b = make(QStringLiteral("二号房B"), QStringLiteral("b"));
    m_c = make(QStringLiteral("走廊C"), QStringLiteral("c"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (Dashboard *d : all()) {
                if (!d->station->is_ward_ready() || !d->station->is_mqtt_connected() || d->ward()->is_restoring()
                    || d->hub()->device_count() != 3)
                    return false;
            }
            return true;
        },
        20000));
    // Every device is heard from everywhere, breathing.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const QString &mac : m_macs)
                publish(mac, CALM);
            QTest::qWait(100);
            for (Dashboard *d : all()) {
                for (const QString &mac : m_macs) {
                    if (!d->record(mac)->last_seen)
                        return false;
                }
            }
            return true;
        },
        15000));
}

void TestWardEscalation::pass(double seconds)
{
    const double target = m_clock->steady() + seconds;
    for (int fired = 0;; ++fired) {
        QVERIFY2(fired < 1000, "a deadline that running it does not move");
        std::optional<double> next;
        for (Dashboard *d : all()) {
            const std::optional<double> due = d->hub()->next_deadline();
            if (due && (!next || *due < *next))
                next = due;
        }
        if (!next || *next > target)
            break;
        m_clock->advance(std::max(0.0, *next - m_clock->steady()));
        for (Dashboard *d : all())
            d->hub()->run_deadlines();
    }
    m_clock->advance(target - m_clock->steady());
    for (Dashboard *d : all())
        d->hub()->run_deadlines();
}

double TestWardEscalation::stop_breathing(const QString &mac, const QList<Dashboard *> &raising)
{
    const bool heard = QTest::qWaitFor(
        [&] {
            publish(mac, FLAT);
            QTest::qWait(100);
            return std::all_of(raising.begin(), raising.end(),
                               [&](Dashboard *d) { return d->record(mac)->is_breathing_pause_timing(); });
        },
        10000);
    if (!heard)
        return -1;
    pass(PAUSE_SECONDS);
    for (Dashboard *d : raising) {
        if (!d->record(mac)->alarm_condition(PAUSE).active)
            return -1;
    }
    return raising.first()->record(mac)->alarm_condition(PAUSE).since_steady;
}

QList<Json> TestWardEscalation::pager_messages(int step) const
{
    QList<Json> out;
    for (const RawMqttClient::Message &m : m_pager->messages()) {
        if (m.topic != AlarmEscalation::escalation_topic(m_branch))
            continue;
        const Json j = Json::parse(m.payload.toStdString(), nullptr, false);
        if (j.is_object() && j.value("step", -1) == step)
            out.append(j);
    }
    return out;
}

void TestWardEscalation::one_acknowledgement_ends_every_step_data()
{
    QTest::addColumn<int>("at");
    QTest::addColumn<Choice>("choice");
    QTest::addColumn<bool>("after_message");
    QTest::newRow("ignored in the corridor after the message") << 2 << Choice::IGNORE << true;
    QTest::newRow("to-do at the nurses station after the message") << 0 << Choice::TODO << true;
    QTest::newRow("dialog closed in the second room at the strip") << 1 << Choice::CLOSED << false;
}

void TestWardEscalation::one_acknowledgement_ends_every_step()
{
    QFETCH(int, at);
    QFETCH(Choice, choice);
    QFETCH(bool, after_message);
    start_ward();
    const QString mac = m_macs.first();
    const double since = stop_breathing(mac, all());
    QVERIFY(since >= 0);
    // One alarm, one event everywhere.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return m_a->event_of(mac) == m_b->event_of(mac) && m_a->event_of(mac) == m_c->event_of(mac);
        },
        3000));
    const QString event_id = m_a->event_of(mac);

    // Just before 30 s nothing has grown anywhere.
    pass(since + 30 - 0.01 - m_clock->steady());
    for (Dashboard *d : all())
        QVERIFY2(d->calm(), qPrintable(d->name));
    pass(0.01);
    for (Dashboard *d : all()) {
        const QList<AlarmEscalation::Escalated> shown = d->escalation().escalated();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().key, mac);
        QCOMPARE(shown.first().event_id, event_id);
        QCOMPARE(shown.first().step, 1);
        QCOMPARE(d->escalation().sound_step(), 1);
        QCOMPARE(d->messages->size(), 0); // the strip alone sends nothing
    }

    if (after_message) {
        pass(since + 60 - 0.01 - m_clock->steady());
        for (Dashboard *d : all())
            QCOMPARE(d->messages->size(), 0);
        pass(0.01);
        // Each station announces it once, all under the branch's one id.
        QVERIFY(m_pager->wait_for([&](const QList<RawMqttClient::Message> &) { return pager_messages(2).size() == 3; },
                                  5000));
        QStringList stations;
        for (const Json &m : pager_messages(2)) {
            QCOMPARE(jsonutil::get_string(m, "event_id"), event_id);
            QCOMPARE(jsonutil::get_string(m, "device_mac"), mac);
            stations.append(jsonutil::get_string(m, "station"));
        }
        stations.sort();
        QStringList names = {m_a->name, m_b->name, m_c->name};
        names.sort();
        QCOMPARE(stations, names);
        // The others' word of an alarm escalated here adds no second entry.
        for (Dashboard *d : all()) {
            QCOMPARE(d->escalation().escalated().first().step, 2);
            QCOMPARE(d->escalation().strip_entries().size(), 1);
        }
    }

    Dashboard *nurse = all().at(at);
    QElapsedTimer since_ack;
    since_ack.start();
    nurse->hub()->handle_alarm(mac, AlarmCategory::BREATHING_PAUSE, choice, event_id);
    QVERIFY(nurse->calm());
    QVERIFY2(QTest::qWaitFor(
                 [&] { return m_a->calm() && m_b->calm() && m_c->calm(); },
                 2000),
             qPrintable(QString::number(since_ack.elapsed())));
    QVERIFY2(since_ack.elapsed() < 2000, qPrintable(QString::number(since_ack.elapsed())));
    for (Dashboard *d : all())
        QVERIFY2(!d->record(mac)->alarm_wants_sound(PAUSE), qPrintable(d->name));

    if (after_message) {
        // Every station that announced it says its steps ended.
        QVERIFY(m_pager->wait_for([&](const QList<RawMqttClient::Message> &) { return pager_messages(0).size() == 3; },
                                  5000));
        for (const Json &m : pager_messages(0))
            QCOMPARE(jsonutil::get_string(m, "event_id"), event_id);
    } else {
        // Handled before 60 s: nobody announces it, while its pause holds.
        pass(since + 90 - m_clock->steady());
        for (Dashboard *d : all()) {
            QCOMPARE(d->messages->size(), 0);
            QVERIFY(d->calm());
        }
    }
}

void TestWardEscalation::announcement_shown_where_it_does_not_sound_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("ignored where it sounds") << "ignored";
    QTest::newRow("nobody answers: the word grows old") << "aged";
}

// The first baby's breathing-pause alarm is off at B and C (their own
// settings): only A raises and escalates it. B and C know the event from
// the branch, and show A's announcement naming A.
void TestWardEscalation::announcement_shown_where_it_does_not_sound()
{
    QFETCH(QString, end);
    start_ward({QStringLiteral("二号房B"), QStringLiteral("走廊C")});
    const QString mac = m_macs.first();
    const double since = stop_breathing(mac, {m_a.get()});
    QVERIFY(since >= 0);
    const QString event_id = m_a->event_of(mac);
    QVERIFY(QTest::qWaitFor([&] { return m_b->ward()->known_event(event_id) && m_c->ward()->known_event(event_id); }, 3000));
    for (Dashboard *d : {m_b.get(), m_c.get()})
        QVERIFY(!d->record(mac)->alarm_condition(PAUSE).shown());

    pass(since + 60 - m_clock->steady());
    QCOMPARE(m_a->escalation().escalated().first().step, 2);
    const auto announced = [&](Dashboard *d) {
        const QList<AlarmEscalation::Escalated> entries = d->escalation().strip_entries();
        return entries.size() == 1 && entries.first().reported_by == m_a->name && entries.first().event_id == event_id;
    };
    QVERIFY(QTest::qWaitFor([&] { return announced(m_b.get()) && announced(m_c.get()); }, 2000));
    for (Dashboard *d : {m_b.get(), m_c.get()}) {
        const AlarmEscalation::Escalated e = d->escalation().strip_entries().first();
        QCOMPARE(e.key, mac);
        QCOMPARE(e.type, PAUSE);
        QCOMPARE(e.room, m_a->record(mac)->room_number);
        QVERIFY(d->escalation().escalated().isEmpty()); // not escalated there
        QCOMPARE(d->escalation().sound_step(), 0);      // nothing sounds without its card
        QCOMPARE(d->messages->size(), 0);               // nor is it announced again
    }

    if (end == u"ignored") {
        QElapsedTimer since_ack;
        since_ack.start();
        m_a->hub()->handle_alarm(mac, AlarmCategory::BREATHING_PAUSE, Choice::IGNORE, event_id);
        QVERIFY(QTest::qWaitFor([&] { return m_a->calm() && m_b->calm() && m_c->calm(); }, 2000));
        QVERIFY2(since_ack.elapsed() < 2000, qPrintable(QString::number(since_ack.elapsed())));
    } else {
        // A still calls; the others' word of it goes after its bounded age.
        pass(AlarmEscalation::REPORT_MAX_AGE_S - 1);
        QVERIFY(announced(m_b.get()) && announced(m_c.get()));
        pass(1);
        QVERIFY(m_b->calm());
        QVERIFY(m_c->calm());
        QCOMPARE(m_a->escalation().escalated().size(), 1);
    }
}

// What comes on the escalation topic is outside input: refused with a log
// line unless it has the known form and names a device and event of this
// ward; another branch's topic is not heard at all; a name with markup is
// only text.
void TestWardEscalation::broker_input_is_checked()
{
    start_ward({QStringLiteral("二号房B"), QStringLiteral("走廊C")});
    const QString mac = m_macs.first();
    const double since = stop_breathing(mac, {m_a.get()});
    QVERIFY(since >= 0);
    const QString event_id = m_a->event_of(mac);
    QVERIFY(QTest::qWaitFor([&] { return m_b->ward()->known_event(event_id) != nullptr; }, 3000));
    const double now = m_clock->now();
    const Json good = {{"device_mac", jsonutil::ss(mac)},
                       {"room", "101"},
                       {"baby", "宝宝"},
                       {"category", "breathing_pause"},
                       {"alarm_type", "breathing_weak"},
                       {"event_id", jsonutil::ss(event_id)},
                       {"priority", "high"},
                       {"since", jsonutil::ss(iso(now - 60))},
                       {"step", 2},
                       {"time", jsonutil::ss(iso(now))},
                       {"station", "<b>护士站X</b>"},
                       {"station_id", "0123456789ab"}};
    const auto with = [&](const char *key, const Json &value) {
        Json j = good;
        if (value.is_discarded())
            j.erase(key);
        else
            j[key] = value;
        return QByteArray::fromStdString(j.dump());
    };
    const QString topic = AlarmEscalation::escalation_topic(m_branch);
    struct Case
    {
        const char *name;
        QByteArray payload;
    };
    const QList<Case> refused = {
        {"not JSON", QByteArrayLiteral("{\"device_mac\":")},
        {"oversized", with("baby", jsonutil::ss(QString(3000, QLatin1Char('x'))))},
        {"device not on this ward", with("device_mac", "a4:c1:38:ff:ff:ff")},
        {"event nobody raised", with("event_id", jsonutil::ss(QUuid::createUuid().toString(QUuid::WithoutBraces)))},
        {"medium alarm", with("alarm_type", "high_temp")},
        {"category of another type", with("category", "temperature")},
        {"station name with a line break", with("station", "护士站\nX")},
        {"station id of another form", with("station_id", "../../x")},
        {"time a day away", with("time", jsonutil::ss(iso(now + 2 * 86400)))},
        {"step without a meaning", with("step", 7)},
        {"no event id", with("event_id", Json(Json::value_t::discarded))},
    };
    EscalationRelay *relay = m_b->relay();
    QVERIFY(relay);
    for (const Case &c : refused) {
        const quint64 before = relay->refused_count();
        QVERIFY(m_devices->publish(topic, c.payload));
        QVERIFY2(QTest::qWaitFor([&] { return relay->refused_count() == before + 1; }, 3000), c.name);
        QVERIFY2(m_b->calm(), c.name);
    }
    // Another branch's escalation: not this ward's business, not even a refusal.
    const quint64 before = relay->refused_count();
    QVERIFY(m_devices->publish(AlarmEscalation::escalation_topic(QStringLiteral("other_branch")), with("room", "101")));
    QVERIFY(m_devices->publish(topic + QStringLiteral("/x"), with("room", "101")));
    QVERIFY(m_devices->publish(topic, with("room", "101")));
    QVERIFY(QTest::qWaitFor([&] { return m_b->escalation().strip_entries().size() == 1; }, 3000));
    QCOMPARE(relay->refused_count(), before);
    const AlarmEscalation::Escalated shown = m_b->escalation().strip_entries().first();
    QCOMPARE(shown.reported_by, QStringLiteral("<b>护士站X</b>"));
    QCOMPARE(shown.event_id, event_id);
    // The same station saying it again is one word, not two (the refusal
    // after it tells it was taken in).
    QVERIFY(m_devices->publish(topic, with("room", "101")));
    QVERIFY(m_devices->publish(topic, with("step", 7)));
    QVERIFY(QTest::qWaitFor([&] { return relay->refused_count() == before + 1; }, 3000));
    QCOMPARE(m_b->escalation().strip_entries().size(), 1);
    QCOMPARE(m_b->escalation().strip_entries().first().reporters, 1);
    // Its end takes its word away.
    QVERIFY(m_devices->publish(topic, with("step", 0)));
    QVERIFY(QTest::qWaitFor([&] { return m_b->calm(); }, 3000));
}

QTEST_GUILESS_MAIN(TestWardEscalation)
#include "tst_ward_escalation.moc"

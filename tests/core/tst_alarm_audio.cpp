// What the alarm sound plays: the most urgent wanted priority of the ward
// and of the station, on the real player with the dummy audio driver.
#include "core/alarm_audio.h"
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "core/station_alarms.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <optional>

namespace {

using Choice = DeviceHub::AlarmChoice;

const Json CALM = {{"temp", 36.6}, {"wave", 0.5}};
const Json FLAT = {{"temp", 36.6}, {"wave", 0.0}};
const Json FEVER = {{"temp", 38.6}};

const std::optional<AlarmPriority> SILENT;

struct Rig
{
    FakeClock clock;
    TempEnv env;
    Settings settings{env.config_dir()};
    DataManager store{QString(), 3};
    DeviceHub hub{settings, &store};
    StationAlarms station;
    AlarmSoundPlayer player;
    AlarmAudio audio{settings, player};

    explicit Rig(const Json &extra = Json::object())
    {
        for (auto it = extra.begin(); it != extra.end(); ++it)
            settings.set(it.key(), it.value());
        audio.watch(&hub, &station);
    }
    ~Rig()
    {
        audio.stop();
        store.stop();
    }

    DeviceData *add(const QString &mac) { return hub.add_device(device_info(mac, "101")); }
    void feed(const QString &mac, const Json &reading) { hub.on_device_data_received(mac, reading); }
    std::optional<AlarmPriority> playing() const { return player.playing_priority(); }
    QString event_of(const QString &mac, AlarmType type) const
    {
        return hub.record(mac)->alarm_condition(type).event_id;
    }
    // Time passes; the ward's timer fires at each deadline on the way.
    void pass(double seconds)
    {
        const double target = clock_source::steady() + seconds;
        for (int fired = 0; hub.next_deadline() && *hub.next_deadline() <= target; ++fired) {
            QVERIFY2(fired < 1000, "a deadline that running it does not move");
            clock_source::advance(std::max(0.0, *hub.next_deadline() - clock_source::steady()));
            hub.run_deadlines();
        }
        clock_source::advance(target - clock_source::steady());
    }
};

} // namespace

class TestAlarmAudio final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        jsonutil::register_metatype();
        qputenv("SDL_AUDIODRIVER", "dummy");
        if (qEnvironmentVariableIsEmpty("DASHBOARD_RESOURCE_ROOT"))
            qputenv("DASHBOARD_RESOURCE_ROOT", DASHBOARD_SOURCE_DIR);
        m_resource_root = qgetenv("DASHBOARD_RESOURCE_ROOT");
    }
    void cleanup() { qputenv("DASHBOARD_RESOURCE_ROOT", m_resource_root); }

    // A low battery sounds; a breathing pause takes over on the instant it
    // is raised; each alarm handled hands the sound to the next; none left,
    // silence.
    void follows_the_most_urgent()
    {
        Rig rig;
        const QString a = mac_of(1), b = mac_of(2), c = mac_of(3);
        rig.add(a);
        rig.add(b);
        rig.add(c);
        QCOMPARE(rig.playing(), SILENT);
        rig.feed(a, CALM);
        rig.hub.on_device_status_received(a, Json{{"event", "battery"}, {"value", 19}});
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::LOW));

        rig.feed(b, CALM);
        rig.feed(b, FLAT);
        rig.pass(11 - 0.001);
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::LOW));
        // The raise itself, on the ward's deadline.
        rig.clock.advance(*rig.hub.next_deadline() - rig.clock.steady());
        rig.hub.run_deadlines();
        QVERIFY(rig.hub.record(b)->is_breathing_pause_alarm_active());
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::HIGH));
        QCOMPARE(rig.player.playing_file(), AlarmSoundPlayer::sound_file_for(AlarmPriority::HIGH, QStringLiteral("soft")));

        // A fever below the pause changes nothing.
        for (int i = 0; i < 3; ++i)
            rig.feed(c, FEVER);
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::HIGH));

        rig.hub.handle_alarm(b, AlarmCategory::BREATHING_PAUSE, Choice::IGNORE,
                             rig.event_of(b, AlarmType::BREATHING_WEAK));
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::MEDIUM));
        rig.hub.handle_alarm(c, AlarmCategory::TEMPERATURE, Choice::TODO, rig.event_of(c, AlarmType::HIGH_TEMP));
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::LOW));
        rig.hub.handle_alarm(a, AlarmCategory::TECHNICAL, Choice::CLOSED, rig.event_of(a, AlarmType::BATTERY_LOW));
        QCOMPARE(rig.playing(), SILENT);
        QVERIFY(!rig.player.is_playing());

        // The pauses run out with all three still holding: the most urgent again.
        rig.feed(b, FLAT);
        rig.feed(c, FEVER);
        rig.pass(120);
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::HIGH));
    }

    // The family and the volume are those of the settings at each start.
    void family_and_volume_from_the_settings_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<double>("volume");
        QTest::addColumn<int>("mixer_volume"); // of 128
        QTest::newRow("soft, half") << "soft" << 0.5 << 64;
        QTest::newRow("strong, a quarter") << "strong" << 0.25 << 32;
        QTest::newRow("anything else is soft") << "loud" << 1.0 << 128;
    }

    void family_and_volume_from_the_settings()
    {
        QFETCH(QString, family);
        QFETCH(double, volume);
        QFETCH(int, mixer_volume);
        Rig rig(Json{{"alarm_type", family.toStdString()}, {"alarm_volume", volume}});
        const QString a = mac_of(1);
        rig.add(a);
        for (int i = 0; i < 3; ++i)
            rig.feed(a, FEVER);
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::MEDIUM));
        QCOMPARE(rig.player.playing_file(), AlarmSoundPlayer::sound_file_for(AlarmPriority::MEDIUM, family));
        QCOMPARE(AlarmSoundPlayer::music_volume(), mixer_volume);

        // Changed while it sounds: the next start takes the new ones.
        rig.settings.set("alarm_type", "strong");
        rig.settings.set("alarm_volume", 0.75);
        rig.feed(a, FLAT);
        rig.pass(11);
        QCOMPARE(rig.player.playing_file(), AlarmSoundPlayer::sound_file_for(AlarmPriority::HIGH, QStringLiteral("strong")));
        QCOMPARE(AlarmSoundPlayer::music_volume(), 96);
    }

    // The mute and the block keep the babies' alarms quiet, never the
    // station's own: a ward without its broker is heard.
    void station_alarm_heard_through_the_mute_data()
    {
        QTest::addColumn<bool>("block"); // else the mute
        QTest::newRow("muted") << false;
        QTest::newRow("blocked") << true;
    }

    void station_alarm_heard_through_the_mute()
    {
        QFETCH(bool, block);
        Rig rig;
        const QString a = mac_of(1);
        rig.add(a);
        block ? rig.hub.set_alarm_block(15) : rig.hub.set_sound_mute(15);
        rig.feed(a, FLAT);
        rig.pass(11);
        QVERIFY(rig.hub.record(a)->is_breathing_pause_alarm_active());
        QCOMPARE(rig.playing(), SILENT);

        rig.station.set_mqtt_connected(false);
        rig.clock.advance(StationAlarms::delay_seconds(StationAlarms::Condition::MQTT_DOWN));
        rig.station.check();
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::MEDIUM));
        rig.station.acknowledge();
        QCOMPARE(rig.playing(), SILENT);

        // The mute or block ends by itself: the baby's pause is heard.
        rig.feed(a, FLAT);
        rig.pass(15 * 60);
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::HIGH));
        // A station alarm below it leaves it sounding.
        rig.station.set_history_writing(false);
        rig.clock.advance(StationAlarms::delay_seconds(StationAlarms::Condition::HISTORY_WRITE_FAILING));
        rig.station.check();
        QCOMPARE(rig.playing(), std::optional(AlarmPriority::HIGH));
    }

    // The first probe runs once the event loop does: a pattern that cannot
    // load is a station alarm before any baby needs the sound; found again,
    // the next probe ends it.
    void start_up_probe_finds_a_missing_pattern()
    {
        TempEnv elsewhere;
        qputenv("DASHBOARD_RESOURCE_ROOT", elsewhere.root().toUtf8());
        Rig rig;
        QVERIFY(!rig.station.condition_active(StationAlarms::Condition::SOUND_UNAVAILABLE));
        QCoreApplication::processEvents();
        QVERIFY(rig.station.condition_active(StationAlarms::Condition::SOUND_UNAVAILABLE));
        QVERIFY(rig.station.has_alarms());
        QVERIFY(!rig.player.is_available());

        qputenv("DASHBOARD_RESOURCE_ROOT", m_resource_root);
        QVERIFY(rig.audio.probe());
        QVERIFY(!rig.station.condition_active(StationAlarms::Condition::SOUND_UNAVAILABLE));
        QVERIFY(!rig.station.has_alarms());
    }

    // Stopped (the program ends): silent, and the ward no longer starts it.
    void stop_ends_the_sound_for_good()
    {
        Rig rig;
        const QString a = mac_of(1);
        rig.add(a);
        for (int i = 0; i < 3; ++i)
            rig.feed(a, FEVER);
        QVERIFY(rig.player.is_alarm_playing());
        rig.audio.stop();
        QVERIFY(!rig.player.is_playing());
        rig.feed(a, FLAT);
        rig.pass(11);
        QVERIFY(!rig.player.is_playing());
        QVERIFY(rig.audio.wanted()); // still wanted; just no longer played
    }

private:
    QByteArray m_resource_root;
};

QTEST_GUILESS_MAIN(TestAlarmAudio)
#include "tst_alarm_audio.moc"

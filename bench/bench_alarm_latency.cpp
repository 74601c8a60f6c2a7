// Alarm latency, offscreen: the main window signed in against the centre
// simulator, 54 devices streaming at 1 Hz through a real broker, and a probe
// device whose readings the bench publishes. Each sample publishes the
// reading that completes a high-temperature alarm and times
//   reading to sound: from handing the reading to the publisher to the alarm
//     sound started by the dashboard (the player playing once the ward's
//     sound decision returned);
//   the dashboard's own part: from the reading's arrival at a second
//     subscriber of the same broker (the moment the broker hands it to the
//     dashboard too) to the same sound start.
// Between samples the alarms are paused with the page keys, so the sound
// stops and the next sample starts it anew.
// Two configurations, alternated in the same run: the broker with
// set_tcp_nodelay and publisher and witness with TCP_NODELAY (what the
// dashboard costs), and the default Nagle sockets (the baseline).
// Prints p50/p99/max; asserts nothing.
//   bench_alarm_latency [--samples N] [--rounds R]
#include "core/alarm_sound_player.h"
#include "core/api_client.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "db/migration_manager.h"
#include "models/device_data.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"
#include "utils/paths.h"

#include "support/event_loop.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WARD = 54;

qint64 now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

QString mac_at(int position) // the simulator's MAC of a 1-based position
{
    return QStringLiteral("a4:c1:38:00:%1:%2")
        .arg(position / 256, 2, 16, QLatin1Char('0'))
        .arg(position % 256, 2, 16, QLatin1Char('0'));
}

struct Samples
{
    std::vector<double> total_ms; // reading to sound
    std::vector<double> own_ms;   // arrival to sound
    int not_started = 0;          // samples whose reading started no sound
};

// One signed-in dashboard over a fresh broker and simulator.
struct Rig
{
    explicit Rig(bool nodelay)
        : broker({}, nodelay ? QStringList{QStringLiteral("max_queued_messages 0"), QStringLiteral("set_tcp_nodelay true")}
                             : QStringList{QStringLiteral("max_queued_messages 0")})
    {
    }

    TempEnv env;
    MosquittoFixture broker;
    SimulatorFixture sim;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<MainWindow> window;

    bool start(const QStringList &probes)
    {
        if (!broker.start()) {
            std::fprintf(stderr, "broker: %s\n", qPrintable(broker.last_error()));
            return false;
        }
        SimulatorOptions options;
        options.devices = WARD + probes.size();
        options.rate_hz = 1;
        options.mqtt_port = broker.port();
        for (int i = 0; i < probes.size(); ++i)
            options.scenarios << QStringLiteral("%1=link_lost").arg(WARD + 1 + i);
        if (!sim.start(options)) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.error_string()));
            return false;
        }
        db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
        settings = std::make_unique<Settings>(env.config_dir());
        settings->set("server_url", jsonutil::ss(sim.base_url()));
        settings->set("device_detail_password_show_tip", false);
        APIClient api(sim.base_url(), 10);
        const Json answer = api.login(sim.account(), sim.password());
        if (!answer.contains("access_token")) {
            std::fprintf(stderr, "sign-in failed: %s\n", answer.dump().c_str());
            return false;
        }
        settings->set_user_token(jsonutil::qs(answer["access_token"].get<std::string>()),
                                 answer.value("expires_in", 3600.0));
        settings->set_user_info(answer.value("user_info", Json::object()));
        window = std::make_unique<MainWindow>(*settings);
        window->showNormal();
        window->resize(1920, 1080);
        bool ready = false;
        QObject::connect(window.get(), &MainWindow::startup_completed, window.get(), [&ready] { ready = true; });
        if (!run_loop_until([&] { return ready; }, 20000)) {
            std::fprintf(stderr, "start-up did not complete\n");
            return false;
        }
        return true;
    }

    ~Rig()
    {
        if (window)
            window->close_without_exit();
        window.reset();
        sim.stop();
        broker.stop();
    }
};

bool run_config(bool nodelay, int samples, Samples &out)
{
    const QStringList probes = {mac_at(WARD + 1), mac_at(WARD + 2)};
    Rig rig(nodelay);
    if (!rig.start(probes))
        return false;
    MainWindow &window = *rig.window;
    RawMqttClient publisher(QStringLiteral("bench-latency-publisher"));
    RawMqttClient witness(QStringLiteral("bench-latency-witness"));
    publisher.set_tcp_nodelay(nodelay);
    witness.set_tcp_nodelay(nodelay);
    witness.set_keep_messages(false);
    if (!publisher.connect_to(rig.broker.host(), rig.broker.port())
        || !witness.connect_to(rig.broker.host(), rig.broker.port())) {
        std::fprintf(stderr, "publisher or witness did not connect\n");
        return false;
    }
    for (const QString &mac : probes) {
        if (!window.device_hub()->record(mac)) {
            std::fprintf(stderr, "probe device %s missing\n", qPrintable(mac));
            return false;
        }
        if (!witness.subscribe(MQTTClient::data_topic(mac), 0)) {
            std::fprintf(stderr, "witness did not subscribe\n");
            return false;
        }
    }
    AlarmSoundPlayer *player = window.sound_player();
    run_loop_until([] { return false; }, 3000); // warm-up

    // Connected after the window's audio, so it runs once the sound decision returned.
    qint64 sent_ns = 0;
    qint64 sounded_ns = 0;
    quint64 witness_before = 0;
    bool waiting = false;
    QObject::connect(window.device_hub(), &DeviceHub::sound_changed, &window, [&] {
        if (waiting && sounded_ns == 0 && player->is_alarm_playing())
            sounded_ns = now_ns();
    });
    for (int sample = 0; sample < samples; ++sample) {
        // Silence first: the previous sample's alarm paused.
        window.device_hub()->ignore_all_alarms();
        if (!run_loop_until([&] { return !player->is_alarm_playing(); }, 5000)) {
            std::fprintf(stderr, "the alarm sound did not stop\n");
            return false;
        }
        run_loop_until([] { return false; }, 200 + 37 * (sample % 7)); // off the ward's second
        const QString topic = MQTTClient::data_topic(probes.at(sample % probes.size()));
        publisher.publish(topic, R"({"temp": 36.5})", 0); // clears and restarts the streak
        publisher.publish(topic, R"({"temp": 38.6})", 0);
        publisher.publish(topic, R"({"temp": 38.6})", 0);
        // Back to back, as a gateway sends them: on Nagle sockets the last
        // waits for the acknowledgement of the ones before.
        sounded_ns = 0;
        waiting = true;
        sent_ns = now_ns();
        publisher.publish(topic, R"({"temp": 38.6})", 0); // completes the condition
        const bool sounded = run_loop_until([&] { return sounded_ns != 0; }, 3000);
        run_loop_until([&] { return witness.message_count() >= witness_before + 4; }, 2000);
        waiting = false;
        witness_before = witness.message_count();
        if (!sounded) {
            ++out.not_started;
            continue;
        }
        out.total_ms.push_back(static_cast<double>(sounded_ns - sent_ns) / 1e6);
        out.own_ms.push_back(static_cast<double>(sounded_ns - witness.last_arrival_ns()) / 1e6);
    }
    return true;
}

void print(const char *label, const Samples &s)
{
    const auto line = [](const char *what, const std::vector<double> &v) {
        std::printf("  %-22s p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, percentile(v, 0.5), percentile(v, 0.99),
                    v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    };
    std::printf("%s: %zu alarms sounded, %d readings started no sound\n", label, s.total_ms.size(), s.not_started);
    line("reading to sound:", s.total_ms);
    line("dashboard's own part:", s.own_ms);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    if (qEnvironmentVariableIsEmpty("DASHBOARD_RESOURCE_ROOT"))
        qputenv("DASHBOARD_RESOURCE_ROOT", DASHBOARD_SOURCE_DIR);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    jsonutil::register_metatype();
    QLoggingCategory::setFilterRules(QStringLiteral("mqtt.info=false\ndata.info=false\napi.info=false\nalarm.info=false"));

    const QStringList args = app.arguments();
    const auto option = [&](const char *name, int fallback) {
        const qsizetype at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
    };
    const int samples = option("--samples", 100);
    const int rounds = option("--rounds", 2);

    Samples nodelay, nagle;
    for (int round = 0; round < rounds; ++round) {
        if (!run_config(true, samples / rounds, nodelay) || !run_config(false, samples / rounds, nagle))
            return 1;
    }
    print("no-delay broker and publisher", nodelay);
    print("baseline: Nagle sockets (the broker's and publisher's defaults)", nagle);
    return 0;
}

// Start-up from process start: the real dashboard binary spawned with a
// stored sign-in (token with days left, the ward and broker parameters of an
// earlier run), a local broker and the simulator streaming 12 devices at
// 2 Hz, timed from the spawn to its log line "首个实时读数" (the ward's first
// live value, which the card shows in the same pass), read from its stderr.
// Baseline in the same run, alternated with it: this bench spawned again as
// a bare MQTT subscriber of the same devices, timed from the spawn to its
// first reading (process start, connecting and the wait for the next
// reading: the floor any program has). Prints medians; asserts nothing.
//   bench_startup_process [--runs N] [--binary PATH]
#include "core/mqtt_client.h"
#include "support/child_process.h"
#include "support/mosquitto_fixture.h"
#include "support/stored_sign_in.h"
#include "utils/app_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace stored_sign_in;

namespace {

constexpr int GIVE_UP_MS = 30000;
constexpr const char *FLOOR = "--floor";

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? -1.0 : samples[samples.size() / 2];
}

double percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? -1.0
                           : samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
}

// Milliseconds from the spawn to the first stderr or stdout line holding
// marker; negative when it never came.
double time_to_line(const QString &program, const QStringList &args, const QByteArray &marker,
                    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess child;
    end_with_this_process(child);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer since;
    QByteArray seen;
    double ms = -1;
    since.start();
    child.start(program, args);
    while (since.elapsed() < GIVE_UP_MS && child.state() != QProcess::NotRunning) {
        if (child.waitForReadyRead(50)) {
            seen += child.readAll();
            if (seen.contains(marker)) {
                ms = static_cast<double>(since.nsecsElapsed()) / 1e6;
                break;
            }
        }
    }
    if (ms < 0)
        std::fprintf(stderr, "no \"%s\" from %s; its output:\n%s\n", marker.constData(), qPrintable(program),
                     QByteArray(seen + child.readAll()).right(2000).constData());
    child.terminate();
    if (!child.waitForFinished(10000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    return ms;
}

// The floor's child: subscribes to the devices' readings and says so at the first.
int floor_child(const QString &host, quint16 port, const QStringList &macs)
{
    RawMqttClient client(QStringLiteral("bench-startup-floor"));
    client.set_keep_messages(false);
    if (!client.connect_to(host, port))
        return 2;
    for (const QString &mac : macs)
        client.subscribe(MQTTClient::data_topic(mac), 0, 5000);
    if (!wait_until([&] { return client.message_count() > 0; }, GIVE_UP_MS))
        return 3;
    std::printf("first reading\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], FLOOR) == 0) {
        QCoreApplication app(argc, argv);
        QStringList macs;
        for (int i = 4; i < argc; ++i)
            macs << QString::fromLatin1(argv[i]);
        return floor_child(QString::fromLatin1(argv[2]), static_cast<quint16>(std::atoi(argv[3])), macs);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    if (qEnvironmentVariableIsEmpty("DASHBOARD_RESOURCE_ROOT"))
        qputenv("DASHBOARD_RESOURCE_ROOT", DASHBOARD_SOURCE_DIR);
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();

    const QStringList args = app.arguments();
    const auto option = [&](const char *name, const QString &fallback) {
        const qsizetype at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
    };
    const int runs = option("--runs", QStringLiteral("7")).toInt();
    const QString binary
        = option("--binary", QCoreApplication::applicationDirPath() + QStringLiteral("/../src/NuveaDashBoard"));
    if (!QFileInfo(binary).isExecutable()) {
        std::fprintf(stderr, "no dashboard binary at %s (--binary PATH)\n", qPrintable(binary));
        return 1;
    }

    MosquittoFixture broker;
    if (!broker.start()) {
        std::fprintf(stderr, "mosquitto did not start: %s\n", qPrintable(broker.last_error()));
        return 1;
    }
    SimulatorFixture sim;
    SimulatorOptions options;
    options.devices = 12;
    options.mqtt_port = broker.port();
    options.rate_hz = 2;
    if (!sim.start(options) || !sim.wait_mqtt_connected()) {
        std::fprintf(stderr, "nursery-sim did not start: %s\n", qPrintable(sim.error_string()));
        return 1;
    }
    HostileRestPeer peer(static_cast<quint16>(sim.port()));
    if (!peer.start()) {
        std::fprintf(stderr, "the REST peer did not start\n");
        return 1;
    }
    const EarlierRun run = fetch_earlier_run(sim);
    QStringList floor_args = {QString::fromLatin1(FLOOR), broker.host(), QString::number(broker.port())};
    for (const QString &mac : sim.device_macs())
        floor_args << mac.toLower();
    const Row at_once{"token check answers at once", TOKEN_CHECK, Misbehaviour::None};

    std::vector<double> dashboard, floor;
    int missed = 0;
    for (int i = 0; i < runs; ++i) {
        {
            TempEnv env; // a fresh station each start: its own data directory and lock
            prepare(env, run, sim, peer, at_once);
            // The program reads its settings from the user's configuration
            // location: the prepared ones go there, under the test's root.
            const QString xdg = env.path(QStringLiteral("xdg"));
            const QString config = xdg + QLatin1Char('/') + app_info::get_organization() + QLatin1Char('/')
                                   + app_info::get_app_name();
            QDir().mkpath(config);
            for (const QString &name : QDir(env.config_dir()).entryList(QDir::Files | QDir::Hidden))
                QFile::copy(env.config_dir() + QLatin1Char('/') + name, config + QLatin1Char('/') + name);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg);
            const double ms = time_to_line(binary, {}, QByteArrayLiteral("首个实时读数"), environment);
            if (ms < 0)
                ++missed;
            else
                dashboard.push_back(ms);
        }
        const double ms = time_to_line(QCoreApplication::applicationFilePath(), floor_args, "first reading");
        if (ms >= 0)
            floor.push_back(ms);
    }

    std::printf("Start-up from process start to the first live value (stored sign-in, known ward, local broker,\n"
                "12 devices at 2 Hz, offscreen; %d runs each, alternated)\n",
                runs);
    std::printf("  %-44s median %7.1f ms, worst %7.1f ms\n", "dashboard (spawn to \"首个实时读数\"):",
                median(dashboard), percentile(dashboard, 1.0));
    std::printf("  %-44s median %7.1f ms, worst %7.1f ms\n", "baseline: bare subscriber's first reading:",
                median(floor), percentile(floor, 1.0));
    std::printf("  dashboard's own part (median difference):     %7.1f ms\n", median(dashboard) - median(floor));
    std::printf("  starts without a live value within %d s: %d\n", GIVE_UP_MS / 1000, missed);
    return 0;
}

// REST: median latency of get_devices for 100 devices against the simulator
// on loopback, with the client's persistent connection and with a new
// connection per call, side by side. Prints figures, asserts nothing.
#include "core/api_client.h"

// The benchmarks do not link the test support library; the loopback
// helpers come with the broker fixture compiled into this executable.
#include "support/mosquitto_fixture.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DEVICES = 100;
constexpr int CALLS = 300;

// Sorts its own copy, so the caller's list keeps its order. With an even count it takes the upper
// of the two middle values: 300 samples give index 150. The list must hold at least one sample.
double median_ms(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The index is p times the count, cut to an integer: 0.9 of 300 samples reads index 270 of the
// sorted copy. The min() keeps p = 1.0 inside the list, at 299 instead of 300.
double percentile_ms(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    QLoggingCategory::setFilterRules(QStringLiteral("api.info=false"));

    // Declared before sim, so it is destroyed after it and the directory with the state file
    // outlives the process.
    QTemporaryDir dir;
    const quint16 port = loopback::free_port();
    // Made anew for each run; the simulator gets it through its environment, and login() below
    // must send the same value.
    const QString password = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NURSERY_SIM_PASSWORD"), password);
    QProcess sim;
    sim.setProcessEnvironment(env);
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../tools/simulator/nursery-sim"),
              {QStringLiteral("--http-port"), QString::number(port), QStringLiteral("--state"),
               dir.filePath(QStringLiteral("state.json")), QStringLiteral("--devices"), QString::number(DEVICES),
               QStringLiteral("--no-mqtt"), QStringLiteral("--account"), QStringLiteral("bench")});
    // A started process may not be listening yet, so the port is polled as well, for up to 10 s.
    // On an early return QProcess's destructor kills the simulator.
    if (!sim.waitForStarted(5000) || !wait_until([&] { return loopback::accepts(port); }, 10000)) {
        std::fprintf(stderr, "nursery-sim did not start\n");
        return 1;
    }
    const QString base_url = QStringLiteral("http://127.0.0.1:%1").arg(port);

    APIClient persistent(base_url, 10);
    if (persistent.login(QStringLiteral("bench"), password).contains("error")) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    const QString token = persistent.get_access_token();
    // Runs before the timed loop and sets the device count that every later answer is compared
    // with.
    const size_t listed = persistent.get_devices().size();

    std::vector<double> reused;
    std::vector<double> fresh;
    size_t failures = 0;
    for (int i = 0; i < CALLS; ++i) {
        // Interleaved, so both see the same machine load.
        auto t0 = Clock::now();
        // The comparison adds 1 when the count differs from the first answer, and the call's time
        // is still recorded.
        failures += persistent.get_devices().size() != listed;
        reused.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

        // The clock starts before the client is built, so construction is part of the figure. Its
        // destruction is not: once lives until the end of the loop body, after the time is taken.
        t0 = Clock::now();
        APIClient once(base_url, 10);
        // Taking over the token spares this client a login, which would otherwise be timed too.
        once.set_access_token(token);
        failures += once.get_devices().size() != listed;
        fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    std::printf("REST get_devices, %zu devices, %d calls each, simulator on loopback\n", listed, CALLS);
    std::printf("  %-32s %10s %10s\n", "", "median ms", "p90 ms");
    std::printf("  %-32s %10.3f %10.3f\n", "persistent connection", median_ms(reused), percentile_ms(reused, 0.9));
    std::printf("  %-32s %10.3f %10.3f\n", "new connection per call", median_ms(fresh), percentile_ms(fresh, 0.9));
    std::printf("  failed or short answers: %zu\n", failures);

    // Puts the figures out before the wait for the simulator, which can last 5 s.
    std::fflush(stdout);
    sim.terminate();
    sim.waitForFinished(5000);
    return 0;
}

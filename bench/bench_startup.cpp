// Start-up with a stored sign-in, offscreen: the time from the program's
// sign-in hand-over (the login window shown, as main shows it) to the first
// card showing a live temperature, with the centre's token check answering at
// once (the baseline, measured in the same run) and misbehaving: slow 40 s,
// 500, refused. Real broker, simulator behind the hostile peer. Prints
// medians and ratios against the baseline; asserts nothing.
#include "core/api_call.h"
#include "support/mosquitto_fixture.h"
#include "support/stored_sign_in.h"
#include "ui/app_controller.h"
#include "ui/card/device_card.h"
#include "ui/login/login_window.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace stored_sign_in;

namespace {

// An odd count gives the median a true middle sample as long as no start is missed.
constexpr int RUNS = 5;
// Longer than the 40 s of the slow cases, so a start that waits out the slow answer can still
// yield a figure instead of counting as missed.
constexpr int GIVE_UP_MS = 60000;

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: four samples give index 2. No samples give -1, which no real time can be.
double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? -1.0 : samples[samples.size() / 2];
}

// A card of the shown main window whose temperature tile has a value.
bool live_card_shown(const AppController &controller, const QStringList &macs)
{
    // The window is tested on each poll, since it may not exist or be visible yet early in a
    // start.
    MainWindow *window = controller.main_window();
    if (!window || !window->isVisible())
        return false;
    // Static, so the pattern is built once and not on every 2 ms poll.
    static const QRegularExpression digit(QStringLiteral("\\d"));
    for (const QString &mac : macs) {
        DeviceCard *card = window->device_grid()->card(mac);
        const QLabel *temp = card ? card->findChild<QLabel *>(QStringLiteral("metric_temp_text")) : nullptr;
        // Any digit counts as a value, and one visible tile among all the devices is enough.
        if (temp && temp->isVisible() && temp->text().contains(digit))
            return true;
    }
    return false;
}

// Milliseconds to the first live card; negative when it never came.
double one_start(const EarlierRun &run, SimulatorFixture &sim, HostileRestPeer &peer, const Row &row,
                 const QStringList &macs)
{
    // Declared before the settings and the controller, so it is destroyed after both.
    TempEnv env;
    const std::unique_ptr<Settings> settings = prepare(env, run, sim, peer, row);
    // Prepared before the clock starts, so the set-up work is not part of the figure.
    QElapsedTimer since;
    since.start();
    auto controller = std::make_unique<AppController>(*settings, false);
    controller->start();
    QEventLoop loop;
    QTimer poll;
    // The poll interval bounds the figure's resolution: a card is noticed about 2 ms late at best
    // effort, more if the GUI thread is busy.
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (live_card_shown(*controller, macs) || since.elapsed() > GIVE_UP_MS)
            loop.quit();
    });
    poll.start();
    loop.exec();
    poll.stop();
    // The loop ends for a live card or for the time limit alike, so the condition is asked again
    // to tell the two apart.
    const double ms = live_card_shown(*controller, macs) ? static_cast<double>(since.nsecsElapsed()) / 1e6 : -1.0;
    // The controller uses the settings by reference and goes first; events still queued then run
    // while the settings and their directory exist.
    controller.reset();
    QCoreApplication::processEvents();
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication is constructed, which picks its platform plugin then. A value
    // already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    if (qEnvironmentVariableIsEmpty("DASHBOARD_RESOURCE_ROOT"))
        qputenv("DASHBOARD_RESOURCE_ROOT", DASHBOARD_SOURCE_DIR);
    QApplication app(argc, argv);
    // Each start opens and closes its own windows; by default, closing the last one would ask the
    // application to quit in the middle of the runs.
    QApplication::setQuitOnLastWindowClosed(false);
    jsonutil::register_metatype();
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.warning=false\n*.critical=false"));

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
        std::fprintf(stderr, "the hostile peer did not start\n");
        return 1;
    }
    // Fetched once and handed to every start, so all cases begin from the same stored state.
    const EarlierRun run = fetch_earlier_run(sim);
    QStringList macs;
    for (const QString &mac : sim.device_macs())
        macs << mac.toLower();

    // The first row must stay the baseline: the ratios below divide by the median of samples[0].
    const QList<Row> cases = {
        {"token check answers at once", TOKEN_CHECK, Misbehaviour::None},
        {"token check slow 40 s", TOKEN_CHECK, Misbehaviour::Slow},
        {"token check 500", TOKEN_CHECK, Misbehaviour::ServerError},
        {"server refused", TOKEN_CHECK, Misbehaviour::Refused},
        {"device list slow 40 s", DEVICE_LIST, Misbehaviour::Slow},
    };
    // Interleaved, so every case sees the same machine load.
    std::vector<std::vector<double>> samples(static_cast<std::size_t>(cases.size()));
    int missed = 0;
    for (int i = 0; i < RUNS; ++i) {
        for (qsizetype c = 0; c < cases.size(); ++c) {
            const double ms = one_start(run, sim, peer, cases[c], macs);
            // A missed start is counted but adds no sample, so the medians cover only the starts
            // that showed a card.
            if (ms < 0)
                ++missed;
            else
                samples[static_cast<std::size_t>(c)].push_back(ms);
        }
    }

    std::printf("Start-up with a stored sign-in to the first card with a live temperature\n");
    std::printf("(%lld devices known from the last run, %d runs each, offscreen, loopback peers)\n",
                static_cast<long long>(macs.size()), RUNS);
    std::printf("  %-32s %12s %16s\n", "", "median ms", "x baseline");
    const double baseline = median(samples[0]);
    for (qsizetype c = 0; c < cases.size(); ++c) {
        const double m = median(samples[static_cast<std::size_t>(c)]);
        // With a baseline of 400 ms, a case at 1000 ms prints 2.50. Without any baseline sample
        // the ratio prints as 0.00.
        std::printf("  %-32s %12.1f %16.2f\n", cases[c].name, m, baseline > 0 ? m / baseline : 0.0);
    }
    std::printf("  starts without a live card within %d s: %d\n", GIVE_UP_MS / 1000, missed);
    std::fflush(stdout);

    // Requests of the slow cases may still be running here. Events are pumped until none are left,
    // for 5 s at most, so the exit cannot hang on them.
    abort_api_requests();
    QElapsedTimer settle;
    settle.start();
    while (api_calls_running() > 0 && settle.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return 0;
}

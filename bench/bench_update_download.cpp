// Update download: a 200 MB installer from the simulator on loopback through
// the UpdateDownloader, against `curl -o` on the same file in the same run;
// resident size growth while downloading and the GUI thread's lag meanwhile.
// Prints figures, asserts nothing. Targets: ratio >= 0.8, RSS growth < 5 MB,
// lag p99 <= 20 ms.
#include "core/update_downloader.h"
#include "support/simulator_fixture.h"
#include "support/update_site.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Serves one large file from the simulator and times two ways to fetch it, curl and then the
// downloader, in each of ROUNDS rounds. A download runs inside a local event loop, where a probe
// timer on the same thread samples its own lateness and the resident size; the figures come back
// in a Run. main keeps the best time of each side but the worst growth and lag, and prints them at
// the end. A small warm-up download has to come before the rounds, and a failure on either side
// ends the program with 1.
constexpr qint64 SIZE = 200LL * 1024 * 1024;
constexpr int ROUNDS = 5;
constexpr int PROBE_MS = 5;

// Takes the number out of a line such as "VmRSS:   51200 kB": mid(6) drops the label, and the
// first field of the trimmed rest is 51200. Gives -1 if the file can't be opened or has no such
// line; with -1 for every sample the growth comes out as 0.
qint64 rss_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Sorts its own copy and takes index p * n, cut to a whole number and capped at the last value:
// 250 samples at 0.99 give 247.5, so index 247, the third largest.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Run
{
    double seconds = 0;
    qint64 rss_growth_kib = 0;
    double lag_p99_ms = 0;
    double lag_max_ms = 0;
    int progress_signals = 0;
    // Set only by download_completed; the other figures mean nothing while it is false.
    bool ok = false;
};

// One download through the product's downloader while a main window's event
// loop is probed every few milliseconds.
Run run_downloader(const QString &url)
{
    Run run;
    UpdateDownloader downloader;
    QEventLoop loop;
    QObject::connect(&downloader, &UpdateDownloader::download_completed, &loop, [&] {
        run.ok = true;
        loop.quit();
    });
    QObject::connect(&downloader, &UpdateDownloader::download_failed, &loop, [&](const QString &message) {
        std::printf("download failed: %s\n", qPrintable(message));
        loop.quit();
    });
    QObject::connect(&downloader, &UpdateDownloader::progress_updated, &loop, [&] { ++run.progress_signals; });

    std::vector<double> lags;
    QElapsedTimer since_tick;
    const qint64 rss_before = rss_kib();
    qint64 rss_peak = rss_before;
    // Declared after the values its lambda refers to, so it is destroyed before them, also on the
    // early return below.
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        // Lag is the time beyond the interval: a tick 12 ms after the last one counts as 7 ms, and
        // an early tick as 0.
        lags.push_back(std::max(0.0, static_cast<double>(since_tick.nsecsElapsed()) / 1e6 - PROBE_MS));
        since_tick.restart();
        // The peak is sampled once a tick, so a rise that comes and goes between two ticks is not
        // seen.
        rss_peak = std::max(rss_peak, rss_kib());
    });

    QElapsedTimer clock;
    clock.start();
    since_tick.start();
    probe.start(PROBE_MS);
    // Only the completed and failed signals quit the loop, so it must not be entered when the
    // download did not start.
    if (!downloader.start_download(url, QStringLiteral("9.9.9")))
        return run;
    loop.exec();
    run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    probe.stop();
    run.rss_growth_kib = rss_peak - rss_before;
    run.lag_p99_ms = percentile(lags, 0.99);
    run.lag_max_ms = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
    // Removed after the clock was read, so the deletion is not timed and the rounds do not pile up
    // files.
    QFile::remove(downloader.get_download_path());
    return run;
}

// Returns the seconds from process start to exit, or -1 on a timeout of two minutes, a non-zero
// exit or a file of the wrong size. With -f an HTTP error gives a non-zero exit and not a saved
// error page.
double run_curl(const QString &url, const QString &target)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), target, url});
    if (!curl.waitForFinished(120000) || curl.exitCode() != 0 || QFileInfo(target).size() != SIZE) {
        std::printf("curl failed: %s\n", qPrintable(curl.errorString()));
        return -1;
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    QFile::remove(target);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to happen before QApplication is built, which picks the platform then; a platform set by
    // the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toUtf8());
    qputenv("XDG_CACHE_HOME", tmp.filePath(QStringLiteral("cache")).toUtf8()); // where downloads go

    SimulatorFixture sim;
    SimulatorOptions options;
    options.devices = 1;
    if (!sim.start(options)) {
        std::printf("simulator: %s\n", qPrintable(sim.error_string()));
        return 1;
    }
    UpdateSite site(sim);
    if (!site.generate_file(QStringLiteral("big.deb"), SIZE)) {
        std::printf("cannot publish the installer\n");
        return 1;
    }
    const QString url = site.file_url(QStringLiteral("big.deb"));

    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("下载中")));
    window.resize(1280, 800);
    window.show();

    // One small download first: libcurl's and TLS's one-time set-up is not download growth.
    if (!site.publish_file(QStringLiteral("warm.deb"), QByteArray(64 * 1024, 'w')) || !run_downloader(site.file_url(QStringLiteral("warm.deb"))).ok)
        return 1;

    double best_curl = 1e9;
    double best_ours = 1e9;
    Run worst;
    for (int round = 0; round < ROUNDS; ++round) {
        const double c = run_curl(url, tmp.filePath(QStringLiteral("curl.bin")));
        const Run r = run_downloader(url);
        if (c < 0 || !r.ok)
            return 1;
        std::printf("round %d: curl %.3f s, downloader %.3f s, rss +%.2f MB, lag p99 %.2f ms (max %.2f), %d progress signals\n",
                    round + 1, c, r.seconds, static_cast<double>(r.rss_growth_kib) / 1024.0, r.lag_p99_ms, r.lag_max_ms,
                    r.progress_signals);
        // The fastest round is the one least disturbed by other load, while growth and lag have
        // upper limits as targets and so are judged by their worst round.
        best_curl = std::min(best_curl, c);
        best_ours = std::min(best_ours, r.seconds);
        worst.rss_growth_kib = std::max(worst.rss_growth_kib, r.rss_growth_kib);
        worst.lag_p99_ms = std::max(worst.lag_p99_ms, r.lag_p99_ms);
    }
    const double mb = static_cast<double>(SIZE) / 1048576.0;
    std::printf("\n200 MB over loopback, best of %d:\n", ROUNDS);
    std::printf("  curl -o:          %8.1f MB/s\n", mb / best_curl);
    std::printf("  UpdateDownloader: %8.1f MB/s\n", mb / best_ours);
    // Speeds are the inverse of times, so curl's time goes on top: 0.50 s against 0.625 s is 0.80.
    std::printf("  ratio:            %8.2f (target >= 0.80)\n", best_curl / best_ours);
    std::printf("  RSS growth:       %8.2f MB worst round (target < 5 MB)\n", static_cast<double>(worst.rss_growth_kib) / 1024.0);
    std::printf("  GUI lag p99:      %8.2f ms worst round (target <= 20 ms)\n", worst.lag_p99_ms);
    return 0;
}

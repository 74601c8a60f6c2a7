// Writing config.json: one write (QSaveFile, synced to disk) after the
// settings dialog's save of twelve keys, against a write per key, waited for
// as a flush does; and what the GUI thread spends when the burst's write is
// handed to the writer's thread, as it is while the program runs. In the
// temporary directory's file system. Prints figures, asserts nothing.
//   bench_settings_save [--rounds N]
#include "core/settings.h"
#include "core/settings_keys.h"

#include "support/temp_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

void dialog_save(Settings &s, int round)
{
    s.set(setting::theme, round % 2 ? Theme::Light : Theme::Dark);
    s.set(setting::alarm_enabled, true);
    s.set(setting::technical_alarm_sound, true);
    s.set(setting::alarm_type, AlarmSound::Soft);
    s.set(setting::alarm_volume, 0.8);
    s.set(setting::data_retention_days, 3);
    s.set(setting::chart_update_interval, 1000);
    s.set(setting::card_update_interval, 500);
    s.set(setting::server_url, QStringLiteral("http://127.0.0.1:8001"));
    s.set(setting::api_timeout, 30);
    s.set(setting::grid_rows, 6);
    s.set(setting::grid_cols, 9 - round % 2);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int rounds = 30;
    const QStringList args = app.arguments();
    if (const int at = static_cast<int>(args.indexOf(QStringLiteral("--rounds"))); at > 0 && at + 1 < args.size())
        rounds = std::max(1, args.at(at + 1).toInt());

    TempEnv env;
    Settings settings(env.config_dir());
    std::vector<double> coalesced;
    std::vector<double> per_key;
    std::vector<double> handed_over;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer t;
        t.start();
        dialog_save(settings, round);
        settings.flush();
        coalesced.push_back(t.nsecsElapsed() / 1e6);

        t.restart();
        for (int key = 0; key < 12; ++key) {
            settings.set(setting::grid_rows, 3 + key % 4);
            settings.flush();
        }
        per_key.push_back(t.nsecsElapsed() / 1e6);

        t.restart();
        dialog_save(settings, round + 1);
        while (settings.has_unsaved_changes())
            QCoreApplication::processEvents();
        handed_over.push_back(t.nsecsElapsed() / 1e6);
        settings.flush(); // the write itself, outside the figure
    }
    std::printf("settings dialog save, %d rounds\n", rounds);
    std::printf("  one write for the burst:  median %.2f ms, max %.2f ms\n", median(coalesced),
                *std::max_element(coalesced.begin(), coalesced.end()));
    std::printf("  a write per key (12):     median %.2f ms, max %.2f ms\n", median(per_key),
                *std::max_element(per_key.begin(), per_key.end()));
    std::printf("  GUI thread, write handed over: median %.3f ms, max %.3f ms (ratio to the waited write %.3f)\n",
                median(handed_over), *std::max_element(handed_over.begin(), handed_over.end()),
                median(coalesced) > 0 ? median(handed_over) / median(coalesced) : 0.0);
    std::printf("  file writes in all: %d\n", settings.file_writes());
    return 0;
}

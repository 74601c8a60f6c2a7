// The alarm sound player on the dummy audio driver, and the shipped patterns.
#include "core/alarm_sound_player.h"
#include "support/temp_env.h"
#include "utils/logging.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <SDL2/SDL_mixer.h>

#include <cmath>
#include <numbers>
#include <vector>

// Plays alarm sounds through SDL's dummy audio driver and decodes the shipped sound files to check
// what a listener would hear. Cases that need other sound files point DASHBOARD_RESOURCE_ROOT at a
// temporary tree, and cleanup() puts that variable and the driver back. The mixer output and its
// volume belong to the process rather than to one player, so they can carry over between cases.
// For the shipped files, analyse() turns samples into an envelope, pulses and a main frequency,
// and groups_of() reduces the pulses to a rhythm. The metatype declaration lets the data tables
// hold an AlarmPriority in a column.
Q_DECLARE_METATYPE(AlarmPriority)

namespace {

// One second of a 440 Hz square wave as 16-bit mono PCM WAV.
QByteArray make_wav()
{
    // The sign flips every 25 samples, so a full wave takes 50 samples: 22050 / 50 = 441 waves a
    // second.
    const int rate = 22050;
    QByteArray pcm;
    QDataStream pcm_out(&pcm, QIODevice::WriteOnly);
    // WAV fields are little-endian while QDataStream writes big-endian by default, so both streams
    // need this before the first number goes in.
    pcm_out.setByteOrder(QDataStream::LittleEndian);
    for (int i = 0; i < rate; ++i)
        pcm_out << static_cast<qint16>((i / 25) % 2 ? 8000 : -8000);

    QByteArray wav;
    QDataStream out(&wav, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The RIFF size counts what follows its own field: 4 bytes of WAVE, 24 of the fmt chunk and 8
    // of the data header make 36. With 22050 samples of 2 bytes it is 36 + 44100 = 44136.
    out << static_cast<quint32>(36 + pcm.size());
    out.writeRawData("WAVEfmt ", 8);
    // In order: fmt chunk length, PCM, one channel, sample rate, bytes per second (22050 * 2 =
    // 44100), bytes per frame and bits per sample. The casts fix how many bytes the stream writes
    // for each field, so dropping one would shift the rest of the header.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << static_cast<quint32>(pcm.size());
    // Raw bytes, because streaming the QByteArray with << would put a length prefix in front of
    // the samples.
    out.writeRawData(pcm.constData(), static_cast<int>(pcm.size()));
    return wav;
}

// Creates missing parent directories and replaces whatever the file held. The QFile goes out of
// scope on return, so the bytes are flushed before the caller has them loaded. A failed open marks
// the test as failed but returns from this helper alone; the calling case runs on.
void write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The order matters: shipped_patterns() takes index 0 as soft and index 1 as strong.
const QStringList FAMILIES{QStringLiteral("soft"), QStringLiteral("strong")};

// What the ear would make of a decoded pattern.
struct Pattern {
    double seconds = 0;
    // Times fall on window starts, so they are exact to about 5 ms. A pulse still sounding at the
    // last window ends at the file's length.
    std::vector<std::pair<double, double>> pulses; // start and end, s
    // Starts at 1, the worst value, so a file too short to measure cannot pass for silent at its
    // ends.
    double edge_level = 1;  // loudest of the first and last 20 ms, of the loudest window
    double pulse_rms = 0;   // full scale 1
    double dominant_hz = 0; // strongest component in the middle of the first pulse
};

// Decodes file at the open output's format and follows its envelope in 5 ms
// windows: a pulse begins above 30 % of the loudest window and ends below 10 %.
Pattern analyse(const QString &file)
{
    // Each early return hands back a result without pulses, which shipped_patterns() reports with
    // the file's name.
    Pattern result;
    int rate = 0;
    int channels = 0;
    Uint16 format = 0;
    // Mix_LoadWAV converts to the format of the open output, so the output has to be open first
    // and its rate and channel count describe the samples below. Anything but native 16-bit would
    // make the Sint16 cast read wrong values.
    if (!Mix_QuerySpec(&rate, &format, &channels) || format != AUDIO_S16SYS) {
        qWarning("output not open as 16-bit");
        return result;
    }
    // Loads the whole file into memory as a chunk, already resampled to the output rate.
    Mix_Chunk *chunk = Mix_LoadWAV(QFile::encodeName(file).constData());
    if (!chunk) {
        qWarning("%s: %s", qPrintable(file), Mix_GetError());
        return result;
    }
    const auto *pcm = reinterpret_cast<const Sint16 *>(chunk->abuf);
    // alen counts bytes. One second of 16-bit stereo at 44100 Hz is 176400 bytes: / 2 / 2 = 44100
    // frames.
    const std::size_t frames = chunk->alen / sizeof(Sint16) / channels;
    std::vector<double> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += pcm[i * channels + c];
        // The mean of the channels keeps the scale independent of their number, and 32768 maps the
        // 16-bit range to -1 up to just under 1.
        mono[i] = sum / channels / 32768.0;
    }
    // The samples are copied into mono by now; pcm points into the chunk and must not be read
    // after this.
    Mix_FreeChunk(chunk);
    result.seconds = static_cast<double>(frames) / rate;

    // 1/200 s is 5 ms; at 44100 Hz that is 220 samples after the integer division.
    const std::size_t window = rate / 200;
    std::vector<double> rms;
    // Whole windows only: a remainder shorter than one window at the end of the file is left out,
    // which keeps the windows equal in weight.
    for (std::size_t at = 0; at + window <= frames; at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i)
            sum += mono[i] * mono[i];
        rms.push_back(std::sqrt(sum / window));
    }
    // Eight windows are the least that let the first four and the last four be taken without
    // overlap, and they keep the iterator arithmetic below in range.
    if (rms.size() < 8)
        return result;
    const double peak = *std::max_element(rms.begin(), rms.end());
    // Four windows of 5 ms are the 20 ms at the start; the next line takes the same stretch at the
    // end and keeps the louder of the two, relative to the peak.
    const auto edge = std::max_element(rms.begin(), rms.begin() + 4);
    result.edge_level = std::max(*edge, *std::max_element(rms.end() - 4, rms.end())) / peak;

    bool on = false;
    double energy = 0;
    std::size_t loud_windows = 0;
    for (std::size_t w = 0; w < rms.size(); ++w) {
        const double t = static_cast<double>(w * window) / rate;
        // Two thresholds keep a ripple from splitting a pulse. With a peak of 0.5 a pulse opens
        // above 0.15 and closes below 0.05; a dip to 0.10 in between changes nothing. A silent
        // file has a peak of 0, no window exceeds it, and no pulse opens.
        if (!on && rms[w] > 0.3 * peak) {
            on = true;
            result.pulses.push_back({t, t});
        } else if (on && rms[w] < 0.1 * peak) {
            on = false;
            // The end is the start of the first quiet window, so the gap to the next pulse
            // includes that window.
            result.pulses.back().second = t;
        }
        // Attack and decay below 30 % are left out of the loudness, so a pulse with a long fade is
        // not measured as quieter than its body.
        if (rms[w] > 0.3 * peak) {
            energy += rms[w] * rms[w];
            ++loud_windows;
        }
    }
    // Without this a pulse that runs to the last window would keep the zero length it was opened
    // with.
    if (on)
        result.pulses.back().second = result.seconds;
    // Guards front() below and the division after it: the threshold that opens a pulse also counts
    // its window, so one pulse means loud_windows is at least 1.
    if (result.pulses.empty())
        return result;
    // The windows are equally long, so the root of the mean of their squared levels is the RMS
    // over all their samples.
    result.pulse_rms = std::sqrt(energy / loud_windows);

    // Goertzel over 40 ms in the middle of the first pulse, 2 Hz steps.
    const auto [first_start, first_end] = result.pulses.front();
    const std::size_t span = rate / 25;
    // Centres the 40 ms on the pulse. At 44100 Hz a pulse from 0.10 to 0.20 s has its middle at
    // about sample 6615, and with a span of 1764 the measurement starts about 882 samples earlier,
    // near 5733.
    const std::size_t from = static_cast<std::size_t>((first_start + first_end) / 2 * rate) - span / 2;
    double best = 0;
    // The search is wider than the 150 to 1000 Hz that shipped_patterns() accepts, so a tone
    // outside that range shows up as such. 40 ms separates tones about 25 Hz apart, so steps of 2
    // Hz do not skip a peak.
    for (double hz = 100; hz <= 3000; hz += 2) {
        const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
        double s1 = 0;
        double s2 = 0;
        // Both filter states restart at zero for each frequency; the second bound stops the read
        // at the end of the file.
        for (std::size_t i = from; i < from + span && i < frames; ++i) {
            const double s0 = mono[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The squared magnitude from the last two states, with no phase needed. It is not
        // normalised, which is enough for comparing frequencies over the same samples.
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        // Strictly greater, so of two equal peaks the lower frequency is kept.
        if (power > best) {
            best = power;
            result.dominant_hz = hz;
        }
    }
    return result;
}

// Pulses in runs: a gap more than 1.5 times the shortest one starts the next run.
QList<int> groups_of(const Pattern &pattern)
{
    QList<int> groups;
    if (pattern.pulses.empty())
        return groups;
    // A single pulse has no gap: neither loop body runs and the result is one group of 1.
    double shortest = 1e9;
    for (std::size_t i = 1; i < pattern.pulses.size(); ++i)
        shortest = std::min(shortest, pattern.pulses[i].first - pattern.pulses[i - 1].second);
    groups.append(1);
    for (std::size_t i = 1; i < pattern.pulses.size(); ++i) {
        // The limit is relative, so the rhythm is read the same at any tempo. Gaps of 0.1, 0.1,
        // 0.4 and 0.1 s put the limit at 0.15 and give the groups 3 and 2; equal gaps give one
        // group.
        if (pattern.pulses[i].first - pattern.pulses[i - 1].second > 1.5 * shortest)
            groups.append(1);
        else
            ++groups.last();
    }
    return groups;
}

// The lines of a log file without their time stamps.
QStringList log_messages(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList messages;
    const QString marker = QStringLiteral(" - alarm - INFO - ");
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // A line without the marker is kept whole, so an unexpected warning in the log breaks the
        // comparison instead of going unnoticed.
        const qsizetype at = line.indexOf(marker);
        messages.append(at < 0 ? line : line.mid(at + marker.size()));
    }
    return messages;
}

} // namespace

// Qt Test runs the private slots in the order of declaration: initTestCase() once at the start,
// cleanup() after each data row, and a slot ending in _data to fill the table of the case with the
// same name.
class TestAlarmSoundPlayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // SDL picks its driver from this variable when audio is initialised, so it must be set
        // before any case opens the output.
        qputenv("SDL_AUDIODRIVER", "dummy");
        m_resource_root = qgetenv("DASHBOARD_RESOURCE_ROOT");
    }
    // A failed case must not leave its driver or resource root to the next.
    void cleanup()
    {
        qputenv("SDL_AUDIODRIVER", "dummy");
        // qgetenv gives an empty array for an unset variable, so empty is restored by unsetting
        // it.
        if (m_resource_root.isEmpty())
            qunsetenv("DASHBOARD_RESOURCE_ROOT");
        else
            qputenv("DASHBOARD_RESOURCE_ROOT", m_resource_root);
    }

    void plays_in_a_loop()
    {
        TempEnv env;
        qputenv("DASHBOARD_RESOURCE_ROOT", env.root().toUtf8());
        // WAV bytes under the .mp3 name that the player looks up for a high, soft alarm. The
        // player is declared after env and so destroyed before the temporary tree.
        write_file(env.path(QStringLiteral("Assets/alarm_soft.mp3")), make_wav());

        AlarmSoundPlayer player;
        QVERIFY(!player.is_playing());
        QVERIFY(player.play_alarm(AlarmPriority::HIGH, QStringLiteral("soft")));
        QVERIFY(player.is_playing());
        // Still playing after the one-second file would have ended.
        QTest::qWait(1300);
        QVERIFY(player.is_alarm_playing());
        player.stop();
        QVERIFY(!player.is_playing());
    }

    // The last column decides two things: what the second play_alarm() returns, and which of the
    // two volumes is in force afterwards.
    void switches_between_patterns_data()
    {
        QTest::addColumn<AlarmPriority>("first");
        QTest::addColumn<QString>("first_family");
        QTest::addColumn<AlarmPriority>("then");
        QTest::addColumn<QString>("then_family");
        QTest::addColumn<bool>("switched");
        QTest::newRow("low to high") << AlarmPriority::LOW << "soft" << AlarmPriority::HIGH << "soft" << true;
        QTest::newRow("soft to strong") << AlarmPriority::HIGH << "soft" << AlarmPriority::HIGH << "strong" << true;
        QTest::newRow("high to medium") << AlarmPriority::HIGH << "strong" << AlarmPriority::MEDIUM << "strong" << true;
        QTest::newRow("same pattern") << AlarmPriority::MEDIUM << "soft" << AlarmPriority::MEDIUM << "soft" << false;
        // The unknown family resolves to the soft file that is already sounding, so the call
        // counts as the same pattern.
        QTest::newRow("unknown family is soft") << AlarmPriority::LOW << "soft" << AlarmPriority::LOW << "loud" << false;
    }

    // Another pattern replaces the sounding one at once, at its own volume;
    // the same pattern is not restarted and keeps its volume.
    void switches_between_patterns()
    {
        QFETCH(AlarmPriority, first);
        QFETCH(QString, first_family);
        QFETCH(AlarmPriority, then);
        QFETCH(QString, then_family);
        QFETCH(bool, switched);
        AlarmSoundPlayer player;
        QVERIFY(player.play_alarm(first, first_family, 0.25));
        QCOMPARE(player.playing_priority(), std::optional(first));
        QCOMPARE(player.playing_file(), AlarmSoundPlayer::sound_file_for(first, first_family));

        // False here does not mean failure: play_alarm() also returns false when the wanted
        // pattern is already sounding, which the next check confirms.
        QCOMPARE(player.play_alarm(then, then_family, 0.5), switched);
        QVERIFY(player.is_alarm_playing());
        QCOMPARE(player.playing_priority(), std::optional(then));
        QCOMPARE(player.playing_file(), AlarmSoundPlayer::sound_file_for(then, then_family));
        // The mixer scale ends at 128: 0.5 gives 64 for a switch, 0.25 gives 32 when the first
        // pattern goes on.
        QCOMPARE(AlarmSoundPlayer::music_volume(), switched ? 64 : 32);

        player.stop();
        QVERIFY(!player.is_playing());
        QCOMPARE(player.playing_priority(), std::nullopt);
    }

    // The reasons are prefixes; a path or an error text follows them and is not compared.
    void unavailable_says_why_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason"); // start of the reason
        QTest::newRow("missing sound file") << QStringLiteral("missing") << QStringLiteral("报警声音文件不存在: ");
        QTest::newRow("file that does not decode") << QStringLiteral("corrupt") << QStringLiteral("加载报警声音失败: ");
        QTest::newRow("output that cannot open") << QStringLiteral("driver") << QStringLiteral("音频初始化失败: ");
    }

    // Each fault makes the player unavailable with its reason; the next
    // alarm after the fault is gone tries again and succeeds.
    void unavailable_says_why()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        TempEnv env;
        // The missing row depends on this: with the root redirected, the shipped copy is not found
        // in place of the removed file.
        qputenv("DASHBOARD_RESOURCE_ROOT", env.root().toUtf8());
        const QString file = env.path(QStringLiteral("Assets/alarm_soft.mp3"));
        if (fault == u"corrupt")
            write_file(file, QByteArray(4096, '\x5a'));
        else
            write_file(file, make_wav());
        if (fault == u"missing")
            QVERIFY(QFile::remove(file));

        AlarmSoundPlayer player;
        player.close_output(); // an earlier case or the test sound may have left it open
        // Set between closing the output and the next play, because the driver is chosen when the
        // output opens. With the output still open the bad name would have no effect.
        if (fault == u"driver")
            qputenv("SDL_AUDIODRIVER", "no-such-driver");
        QSignalSpy changed(&player, &AlarmSoundPlayer::availability_changed);
        // A player counts as available until something has failed; the fault is already in place
        // here but has not been met yet.
        QVERIFY(player.is_available());
        QVERIFY(!player.play_alarm(AlarmPriority::HIGH, QStringLiteral("soft")));
        QVERIFY(!player.is_playing());
        QVERIFY(!player.is_available());
        QVERIFY2(player.unavailable_reason().startsWith(reason), qPrintable(player.unavailable_reason()));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toBool(), false);
        QCOMPARE(changed.first().at(1).toString(), player.unavailable_reason());
        // The same fault at the next alarm says nothing new.
        QVERIFY(!player.play_alarm(AlarmPriority::HIGH, QStringLiteral("soft")));
        QCOMPARE(changed.size(), 1);

        // Undoes all three faults whichever row is running, so the recovery below is the same for
        // each. No reset call is needed, the next play_alarm() is enough.
        qputenv("SDL_AUDIODRIVER", "dummy");
        write_file(file, make_wav());
        QVERIFY(player.play_alarm(AlarmPriority::HIGH, QStringLiteral("soft")));
        QVERIFY(player.is_alarm_playing());
        QVERIFY(player.is_available());
        // Recovery is announced once, with an empty reason.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.last().at(0).toBool(), true);
        QCOMPARE(changed.last().at(1).toString(), QString());
        player.stop();
    }

    void probe_finds_a_broken_pattern_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<bool>("corrupt"); // else missing
        QTest::addColumn<QString>("reason");
        QTest::newRow("strong low missing") << "alarm_strong_low.mp3" << false << QStringLiteral("报警声音文件不存在: ");
        QTest::newRow("soft medium corrupt") << "alarm_soft_medium.mp3" << true << QStringLiteral("加载报警声音失败: ");
        QTest::newRow("strong high corrupt") << "alarm_strong.mp3" << true << QStringLiteral("加载报警声音失败: ");
    }

    // A probe checks every pattern without touching the sounding alarm; a
    // pattern that cannot load is not started, and the sounding one goes on.
    void probe_finds_a_broken_pattern()
    {
        QFETCH(QString, file_name);
        QFETCH(bool, corrupt);
        QFETCH(QString, reason);
        // The paths must be collected before the resource root changes below, since
        // sound_file_for() resolves them at the time of the call.
        QStringList shipped;
        for (const AlarmPriorityInfo &info : ALARM_PRIORITIES)
            for (const QString &family : FAMILIES)
                shipped.append(AlarmSoundPlayer::sound_file_for(info.member, family));
        TempEnv env;
        qputenv("DASHBOARD_RESOURCE_ROOT", env.root().toUtf8());
        QDir().mkpath(env.path(QStringLiteral("Assets")));
        for (const QString &file : shipped)
            QVERIFY2(QFile::copy(file, env.path(QStringLiteral("Assets/") + QFileInfo(file).fileName())), qPrintable(file));

        AlarmSoundPlayer player;
        QSignalSpy changed(&player, &AlarmSoundPlayer::availability_changed);
        // With every pattern intact the state does not change, so the probe emits no signal.
        QVERIFY(player.probe());
        QVERIFY(player.is_available());
        QCOMPARE(changed.size(), 0);
        // Chooses a pattern other than the broken one: a broken low file leaves the high soft one
        // sounding, any other row the low soft one.
        const AlarmPriority sounding = file_name.contains(u"low") ? AlarmPriority::HIGH : AlarmPriority::LOW;
        QVERIFY(player.play_alarm(sounding, QStringLiteral("soft")));
        const QString sounding_file = player.playing_file();

        const QString broken = env.path(QStringLiteral("Assets/") + file_name);
        // Keeps the intact bytes before the file is removed; they are written back for the
        // recovery at the end.
        const QByteArray good = [&] {
            QFile f(broken);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QVERIFY(QFile::remove(broken));
        if (corrupt)
            write_file(broken, QByteArray(4096, '\x5a'));
        QVERIFY(!player.probe());
        QVERIFY(!player.is_available());
        // The reason must go on with the path of the broken file, so that the message tells which
        // pattern is at fault.
        QVERIFY2(player.unavailable_reason().startsWith(reason + broken), qPrintable(player.unavailable_reason()));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toBool(), false);
        QCOMPARE(changed.first().at(1).toString(), player.unavailable_reason());
        QCOMPARE(player.playing_file(), sounding_file);

        const QString family = file_name.startsWith(u"alarm_strong") ? QStringLiteral("strong") : QStringLiteral("soft");
        // Reads the priority back from the name. High carries no suffix, so alarm_strong.mp3 falls
        // through to the last branch; the comparison below checks this against the player's own
        // choice.
        const AlarmPriority broken_priority = file_name.contains(u"low")      ? AlarmPriority::LOW
                                              : file_name.contains(u"medium") ? AlarmPriority::MEDIUM
                                                                              : AlarmPriority::HIGH;
        QCOMPARE(AlarmSoundPlayer::sound_file_for(broken_priority, family), broken);
        // Failing to load must not stop what sounds: the old pattern keeps playing, even when the
        // wanted one has a higher priority.
        QVERIFY(!player.play_alarm(broken_priority, family));
        QCOMPARE(player.playing_priority(), std::optional(sounding));
        QCOMPARE(player.playing_file(), sounding_file);

        write_file(broken, good);
        QVERIFY(player.probe());
        QVERIFY(player.is_available());
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.last().at(0).toBool(), true);
        QCOMPARE(player.playing_file(), sounding_file);
        player.stop();
    }

    // One line at each start and each stop of an alarm sound; none for a
    // pattern that goes on, a stop of nothing, or a test sound.
    void alarm_sounds_are_logged()
    {
        TempEnv env;
        const QString log = env.path(QStringLiteral("dashboard.log"));
        logging::install(log);
        // Uninstalls the log if a failed check leaves the function early; dismissed further down,
        // where the normal path uninstalls it before reading the file.
        auto restore = qScopeGuard([] { logging::uninstall(); });
        {
            AlarmSoundPlayer player;
            QVERIFY(player.play_alarm(AlarmPriority::LOW, QStringLiteral("soft")));
            QVERIFY(!player.play_alarm(AlarmPriority::LOW, QStringLiteral("soft")));
            // A switch writes two lines, the stop of the low pattern and then the start of the
            // high one.
            QVERIFY(player.play_alarm(AlarmPriority::HIGH, QStringLiteral("strong")));
            player.stop();
            player.stop();
            QVERIFY(player.play_test_sound(QStringLiteral("soft"), 0.5));
            player.stop();
            QVERIFY(player.play_test_sound(QStringLiteral("strong"), 0.5));
            // Taking over from a test sound writes the start line only, as the test sound had no
            // line of its own to close.
            QVERIFY(player.play_alarm(AlarmPriority::MEDIUM, QStringLiteral("soft")));
            // Closing the output ends the alarm and is logged like stop(). The next play_alarm()
            // opens the output again.
            player.close_output();
            QVERIFY(player.play_alarm(AlarmPriority::MEDIUM, QStringLiteral("strong")));
        } // the player goes with its alarm
        restore.dismiss();
        logging::uninstall();

        QCOMPARE(log_messages(log), QStringList({
                                        QStringLiteral("警报声音开始: 优先级 low, 文件 alarm_soft_low.mp3"),
                                        QStringLiteral("警报声音停止: 优先级 low, 文件 alarm_soft_low.mp3"),
                                        QStringLiteral("警报声音开始: 优先级 high, 文件 alarm_strong.mp3"),
                                        QStringLiteral("警报声音停止: 优先级 high, 文件 alarm_strong.mp3"),
                                        QStringLiteral("警报声音开始: 优先级 medium, 文件 alarm_soft_medium.mp3"),
                                        QStringLiteral("警报声音停止: 优先级 medium, 文件 alarm_soft_medium.mp3"),
                                        QStringLiteral("警报声音开始: 优先级 medium, 文件 alarm_strong_medium.mp3"),
                                        QStringLiteral("警报声音停止: 优先级 medium, 文件 alarm_strong_medium.mp3"),
                                    }));
    }

    // The expected volume is the fraction of 128 as a whole number: 0.8 * 128 = 102.4 gives 102.
    // Values outside 0 to 1 are clamped to the ends.
    void alarm_volume_and_test_sound_data()
    {
        QTest::addColumn<double>("alarm_volume");
        QTest::addColumn<int>("mixer_volume"); // of 128
        QTest::newRow("default 0.8") << 0.8 << 102;
        QTest::newRow("quarter") << 0.25 << 32;
        QTest::newRow("full") << 1.0 << 128;
        QTest::newRow("silent") << 0.0 << 0;
        QTest::newRow("above range is full") << 1.7 << 128;
        QTest::newRow("below range is silent") << -0.5 << 0;
    }

    // The test sound plays at its own volume; the alarm takes over from it at
    // the alarm volume, and nothing a test sound did is left on the alarm.
    void alarm_volume_and_test_sound()
    {
        QFETCH(double, alarm_volume);
        QFETCH(int, mixer_volume);
        AlarmSoundPlayer player;
        QVERIFY(player.play_test_sound(QStringLiteral("strong"), 0.3));
        QVERIFY(player.is_playing());
        QVERIFY(!player.is_alarm_playing());
        // A test sound is playing without being an alarm, so it has no priority to report.
        QCOMPARE(player.playing_priority(), std::nullopt);
        // 0.3 * 128 = 38.4, set as 38.
        QCOMPARE(AlarmSoundPlayer::music_volume(), 38);

        QVERIFY(player.play_alarm(AlarmPriority::HIGH, QStringLiteral("strong"), alarm_volume));
        QVERIFY(player.is_alarm_playing());
        QCOMPARE(AlarmSoundPlayer::music_volume(), mixer_volume);
        // A running alarm keeps the stream: no test sound, no restart, no new volume.
        QVERIFY(!player.play_test_sound(QStringLiteral("soft"), 0.1));
        QVERIFY(!player.play_alarm(AlarmPriority::HIGH, QStringLiteral("strong"), 0.5));
        QVERIFY(player.is_alarm_playing());
        QCOMPARE(AlarmSoundPlayer::music_volume(), mixer_volume);

        // A test sound at another volume, stopped; the next alarm has its own.
        player.stop();
        QVERIFY(player.play_test_sound(QStringLiteral("soft"), 0.5));
        player.stop();
        // The stopped test sound had put the mixer at 64; the alarm must set its own volume again
        // and not inherit that.
        QVERIFY(player.play_alarm(AlarmPriority::LOW, QStringLiteral("soft"), alarm_volume));
        QCOMPARE(AlarmSoundPlayer::music_volume(), mixer_volume);
        player.stop();
        QVERIFY(!player.is_playing());
    }

    // play() of the callers that still name a type: never switches a running alarm.
    void type_names_keep_their_sound_data()
    {
        QTest::addColumn<QString>("alarm_type");
        QTest::addColumn<QString>("file_name");
        QTest::newRow("soft") << QStringLiteral("soft") << QStringLiteral("alarm_soft.mp3");
        QTest::newRow("strong") << QStringLiteral("strong") << QStringLiteral("alarm_strong.mp3");
        QTest::newRow("low") << QStringLiteral("low") << QStringLiteral("alarm_soft_low.mp3");
        QTest::newRow("unknown is soft") << QStringLiteral("loud") << QStringLiteral("alarm_soft.mp3");
    }

    void type_names_keep_their_sound()
    {
        QFETCH(QString, alarm_type);
        QFETCH(QString, file_name);
        QVERIFY(AlarmSoundPlayer::sound_file_for(alarm_type).endsWith(QStringLiteral("/Assets/") + file_name));
        AlarmSoundPlayer player;
        QVERIFY(player.play(alarm_type));
        QVERIFY(player.playing_file().endsWith(QStringLiteral("/Assets/") + file_name));
        // Asks for a type whose file differs from the sounding one, so the refusal comes from the
        // running alarm. play_alarm() would switch here.
        QVERIFY(!player.play(alarm_type == u"strong" ? QStringLiteral("soft") : QStringLiteral("strong")));
        QVERIFY(player.playing_file().endsWith(QStringLiteral("/Assets/") + file_name));
        player.stop();
    }

    void file_choice_by_priority_and_family_data()
    {
        QTest::addColumn<AlarmPriority>("priority");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("file_name");
        QTest::newRow("high soft") << AlarmPriority::HIGH << "soft" << "alarm_soft.mp3";
        QTest::newRow("high strong") << AlarmPriority::HIGH << "strong" << "alarm_strong.mp3";
        QTest::newRow("medium soft") << AlarmPriority::MEDIUM << "soft" << "alarm_soft_medium.mp3";
        QTest::newRow("medium strong") << AlarmPriority::MEDIUM << "strong" << "alarm_strong_medium.mp3";
        QTest::newRow("low soft") << AlarmPriority::LOW << "soft" << "alarm_soft_low.mp3";
        QTest::newRow("low strong") << AlarmPriority::LOW << "strong" << "alarm_strong_low.mp3";
        // The family is matched with its case, so Strong with a capital is an unknown name and
        // gets the soft file.
        QTest::newRow("unknown family is soft") << AlarmPriority::MEDIUM << "Strong" << "alarm_soft_medium.mp3";
    }

    // The working directory's copy first, else the installed one.
    void file_choice_by_priority_and_family()
    {
        QFETCH(AlarmPriority, priority);
        QFETCH(QString, family);
        QFETCH(QString, file_name);
        const QString installed = AlarmSoundPlayer::sound_file_for(priority, family);
        QVERIFY2(installed.endsWith(QStringLiteral("/Assets/") + file_name), qPrintable(installed));
        QVERIFY2(QFileInfo::exists(installed), qPrintable(installed));

        TempEnv env;
        const QString local = env.path(QStringLiteral("Assets/") + file_name);
        // The lookup depends on whether the local file exists: before it is written the answer
        // must be another path, afterwards the local one. That is why the installed path is taken
        // before the temporary tree is set up.
        QVERIFY(AlarmSoundPlayer::sound_file_for(priority, family) != local);
        write_file(local, make_wav());
        QCOMPARE(AlarmSoundPlayer::sound_file_for(priority, family), local);
    }

    void shipped_patterns_data()
    {
        QTest::addColumn<AlarmPriority>("priority");
        QTest::addColumn<QList<int>>("groups"); // pulses in each run of a cycle
        QTest::addColumn<double>("shortest_cycle");
        QTest::addColumn<double>("longest_cycle");
        // Repeat times after IEC 60601-1-8: high 2.5-15 s, medium 2.5-30 s, low over 15 s.
        QTest::newRow("high") << AlarmPriority::HIGH << QList<int>{3, 2, 3, 2} << 2.5 << 15.0;
        QTest::newRow("medium") << AlarmPriority::MEDIUM << QList<int>{3} << 2.5 << 30.0;
        QTest::newRow("low") << AlarmPriority::LOW << QList<int>{2} << 15.0 << 60.0;
    }

    // Each shipped file decoded: one cycle of its priority's rhythm, silent at
    // both ends so its loop does not click, in either family; the strong one
    // higher and louder than the soft one.
    void shipped_patterns()
    {
        QFETCH(AlarmPriority, priority);
        QFETCH(QList<int>, groups);
        QFETCH(double, shortest_cycle);
        QFETCH(double, longest_cycle);
        AlarmSoundPlayer player;
        // No alarm is played here; the player opens the output whose format analyse() decodes to.
        QVERIFY(player.ensure_output_open());
        std::vector<Pattern> patterns;
        for (const QString &family : FAMILIES) {
            const QString file = AlarmSoundPlayer::sound_file_for(priority, family);
            const Pattern pattern = analyse(file);
            const QString name = QFileInfo(file).fileName();
            // Checked first, because a file that could not be decoded also comes back without
            // pulses and would otherwise fail as a wrong rhythm.
            QVERIFY2(!pattern.pulses.empty(), qPrintable(name));
            QCOMPARE(groups_of(pattern), groups);
            QVERIFY2(pattern.seconds >= shortest_cycle && pattern.seconds <= longest_cycle,
                     qPrintable(name + QStringLiteral(": %1 s").arg(pattern.seconds)));
            // 1 % of the loudest window is 40 dB below it.
            QVERIFY2(pattern.edge_level < 0.01, qPrintable(name + QStringLiteral(": %1").arg(pattern.edge_level)));
            // The standard's range for the fundamental.
            QVERIFY2(pattern.dominant_hz >= 150 && pattern.dominant_hz <= 1000,
                     qPrintable(name + QStringLiteral(": %1 Hz").arg(pattern.dominant_hz)));
            patterns.push_back(pattern);
        }
        const Pattern &soft = patterns[0];
        const Pattern &strong = patterns[1];
        // With the soft pattern at 400 Hz the strong one has to lie above 500 Hz.
        QVERIFY2(strong.dominant_hz > 1.25 * soft.dominant_hz,
                 qPrintable(QStringLiteral("%1 Hz against %2 Hz").arg(strong.dominant_hz).arg(soft.dominant_hz)));
        // At least 3 dB louder.
        QVERIFY2(strong.pulse_rms > std::sqrt(2.0) * soft.pulse_rms,
                 qPrintable(QStringLiteral("rms %1 against %2").arg(strong.pulse_rms).arg(soft.pulse_rms)));
    }

private:
    // The resource root found at the start, which cleanup() restores after each case; empty when
    // it was not set.
    QByteArray m_resource_root;
};

QTEST_GUILESS_MAIN(TestAlarmSoundPlayer)
#include "tst_alarm_sound_player.moc"

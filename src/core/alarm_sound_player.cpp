/*
 * Plays alarm sounds on SDL_mixer's single music stream, looping an alarm until it is stopped or
 * replaced and giving a test sound the stream only while no alarm holds it. play(), play_alarm()
 * and play_test_sound() lead to _start(), which opens the output if needed, loads the new file and
 * only then releases the old one. m_use records what the stream was started for and, together with
 * the mixer's own state, decides is_alarm_playing(), which guards the other calls. Failures pass
 * through _set_available(), which keeps the reason and signals changes.
 */
#include "alarm_sound_player.h"

#include "utils/logging.h"
#include "utils/paths.h"

#include <QFileInfo>

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <cmath>

namespace {

// Mix_QuerySpec returns how often the device was opened, 0 when it is closed, so the mixer itself
// is asked and no flag has to be kept in step.
bool output_open()
{
    return Mix_QuerySpec(nullptr, nullptr, nullptr) != 0;
}

int mixer_volume(double volume)
{
    // std::clamp lets NaN through and lround has no defined result for it, so such values are
    // replaced first. Then 0.5 gives 64 of 128, and 1.7 gives 128.
    if (!std::isfinite(volume))
        volume = AlarmSoundPlayer::DEFAULT_VOLUME;
    return static_cast<int>(std::lround(std::clamp(volume, 0.0, 1.0) * MIX_MAX_VOLUME));
}

// Decoder chosen by the file's content, not its name.
Mix_Music *load_music(const QString &file)
{
    SDL_RWops *rw = SDL_RWFromFile(QFile::encodeName(file).constData(), "rb");
    // The 1 hands rw over to the mixer, which closes it even when loading fails, so it must not be
    // closed here.
    return rw ? Mix_LoadMUS_RW(rw, 1) : nullptr;
}

// Reads the mixer's last error, so it has to be called before another SDL call can replace it.
QString load_failure(const QString &file)
{
    return QStringLiteral("加载报警声音失败: ") + file + QStringLiteral(": ") + QString::fromUtf8(Mix_GetError());
}

QString missing_file(const QString &file)
{
    return QStringLiteral("报警声音文件不存在: ") + file;
}

constexpr std::array<QStringView, 2> FAMILIES{u"soft", u"strong"};

} // namespace

AlarmSoundPlayer::AlarmSoundPlayer(QObject *parent)
    : QObject(parent)
{
}

AlarmSoundPlayer::~AlarmSoundPlayer()
{
    // Frees the music but leaves the output open; close_output() is what shuts it.
    _release();
}

void AlarmSoundPlayer::_set_available(bool ok, const QString &reason)
{
    if (!ok)
        qCWarning(lcMain).noquote() << QStringLiteral("警报声音不可用: ") + reason;
    // A repeated failure is logged again above but signalled once; a failure with a different
    // reason counts as a change.
    if (ok == m_available && reason == m_reason)
        return;
    m_available = ok;
    m_reason = ok ? QString() : reason;
    emit availability_changed(ok, m_reason);
}

void AlarmSoundPlayer::_log_alarm(const char *what) const
{
    qCInfo(lcAlarm).noquote() << QStringLiteral("警报声音%1: 优先级 %2, 文件 %3")
                                    .arg(QString::fromUtf8(what), value_of(m_priority), QFileInfo(m_file).fileName());
}

void AlarmSoundPlayer::_release()
{
    // Comes first, because the test needs m_use and a stream that still runs.
    if (is_alarm_playing())
        _log_alarm("停止");
    if (output_open() && Mix_PlayingMusic())
        Mix_HaltMusic();
    if (m_music) {
        Mix_FreeMusic(m_music);
        m_music = nullptr;
    }
    // m_file and m_priority keep their old values; the getters check the playing state before
    // using them.
    m_use = Use::None;
}

// Does not report success: play_alarm() and probe() do that, once files have loaded too.
bool AlarmSoundPlayer::ensure_output_open()
{
    if (output_open())
        return true;
    if (!(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO)) {
        // SDL would take over SIGTERM and SIGINT, and the program could no longer be stopped.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            _set_available(false, QStringLiteral("音频初始化失败: ") + QString::fromUtf8(SDL_GetError()));
            return false;
        }
    }
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 2048) != 0) {
        _set_available(false, QStringLiteral("打开音频输出失败: ") + QString::fromUtf8(Mix_GetError()));
        // Released, so the next try starts SDL's audio afresh (another driver, a device back).
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    return true;
}

// Goes in reverse order of opening: music, then mixer, then SDL's audio. Each part is tested
// first, so a second call does nothing.
void AlarmSoundPlayer::close_output()
{
    _release();
    if (output_open())
        Mix_CloseAudio();
    if (SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

QString AlarmSoundPlayer::sound_file_for(AlarmPriority priority, const QString &family)
{
    const AlarmPriorityInfo &info = info_of(priority);
    // Any family other than strong gets the soft sound.
    const QStringView stem = family == u"strong" ? info.strong_sound : info.soft_sound;
    const QString name = stem.toString() + QStringLiteral(".mp3");
    const QString relative = QStringLiteral("Assets/") + name;
    // A file in Assets under the working directory wins over the one from get_sound_path().
    if (QFileInfo::exists(relative))
        return QFileInfo(relative).absoluteFilePath();
    return paths::get_sound_path(name);
}

// Takes either low or a family name: strong becomes the high alarm's strong sound.
QString AlarmSoundPlayer::sound_file_for(const QString &alarm_type)
{
    if (alarm_type == u"low")
        return sound_file_for(AlarmPriority::LOW, QStringLiteral("soft"));
    return sound_file_for(AlarmPriority::HIGH, alarm_type);
}

// The caller owns the music returned. On null, the reason has already been reported.
Mix_Music *AlarmSoundPlayer::_load_checked(const QString &file)
{
    if (!QFileInfo::exists(file)) {
        _set_available(false, missing_file(file));
        return nullptr;
    }
    Mix_Music *music = load_music(file);
    if (!music)
        _set_available(false, load_failure(file));
    return music;
}

bool AlarmSoundPlayer::_start(const QString &file, int loops, double volume, Use use, AlarmPriority priority)
{
    if (!ensure_output_open())
        return false;
    // Loaded before the running sound is halted: a pattern that cannot load
    // leaves the one that sounds.
    Mix_Music *music = _load_checked(file);
    if (!music)
        return false;
    _release();
    m_music = music;
    Mix_VolumeMusic(mixer_volume(volume));
    // If this fails, the music stays in m_music with m_use at None, and the next _release() frees
    // it.
    if (Mix_PlayMusic(m_music, loops) != 0) {
        _set_available(false, QStringLiteral("播放报警声音失败: ") + QString::fromUtf8(Mix_GetError()));
        return false;
    }
    m_use = use;
    m_priority = priority;
    m_file = file;
    logging::diag(QStringLiteral("播放报警声音: ") + file);
    if (use == Use::Alarm)
        _log_alarm("开始");
    return true;
}

bool AlarmSoundPlayer::play_alarm(AlarmPriority priority, const QString &family, double volume)
{
    const QString file = sound_file_for(priority, family);
    // False here means the same file is already looping, not a failure, and the volume is left
    // alone. A different file goes on to replace the running alarm.
    if (is_alarm_playing() && file == m_file)
        return false; // never restarted
    if (!_start(file, -1, volume, Use::Alarm, priority))
        return false;
    _set_available(true);
    return true;
}

bool AlarmSoundPlayer::play(const QString &alarm_type, double volume)
{
    // Any running alarm keeps the stream, unlike in play_alarm(), where another file takes over.
    if (is_alarm_playing())
        return false;
    if (alarm_type == u"low")
        return play_alarm(AlarmPriority::LOW, QStringLiteral("soft"), volume);
    return play_alarm(AlarmPriority::HIGH, alarm_type, volume);
}

void AlarmSoundPlayer::set_alarm_volume(double volume)
{
    // Passing -1 reads the volume without setting it. A test sound is not touched.
    if (is_alarm_playing() && Mix_VolumeMusic(-1) != mixer_volume(volume))
        Mix_VolumeMusic(mixer_volume(volume));
}

bool AlarmSoundPlayer::play_test_sound(const QString &family, double volume)
{
    if (is_alarm_playing())
        return false; // the alarm keeps the stream
    // 1 plays the file once, where the -1 of play_alarm() loops without end.
    return _start(sound_file_for(AlarmPriority::HIGH, family), 1, volume, Use::Test, AlarmPriority::HIGH);
}

void AlarmSoundPlayer::stop()
{
    _release();
}

// Loads and frees each priority's file in both families without playing, so a running sound goes
// on. The first file that fails ends the check with its reason.
bool AlarmSoundPlayer::probe()
{
    if (!ensure_output_open())
        return false;
    for (const AlarmPriorityInfo &info : ALARM_PRIORITIES) {
        for (const QStringView family : FAMILIES) {
            const QString file = sound_file_for(info.member, family.toString());
            Mix_Music *music = _load_checked(file);
            if (!music)
                return false;
            Mix_FreeMusic(music);
        }
    }
    _set_available(true);
    return true;
}

bool AlarmSoundPlayer::is_playing() const
{
    return output_open() && Mix_PlayingMusic();
}

QString AlarmSoundPlayer::playing_file() const
{
    return is_playing() ? m_file : QString();
}

bool AlarmSoundPlayer::is_alarm_playing() const
{
    // m_use alone is not enough: it still says Alarm if the stream ended by itself or the output
    // was closed elsewhere.
    return m_use == Use::Alarm && is_playing();
}

std::optional<AlarmPriority> AlarmSoundPlayer::playing_priority() const
{
    if (!is_alarm_playing())
        return std::nullopt;
    return m_priority;
}

int AlarmSoundPlayer::music_volume()
{
    return Mix_VolumeMusic(-1);
}

/*
 * Loads one sound file at a time and plays it on SDL_mixer's music stream. Alarms and test sounds
 * share one path, _start(), which opens the output, finds the file, replaces the loaded music and
 * sets the volume before playing. m_use marks whose sound was started last, and an alarm counts as
 * running only while the mixer also reports music. Failures along the path end in
 * _set_available(), and a successful alarm start clears them.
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

// Asks the mixer for its count of openings instead of keeping a flag, which would go stale when
// other code closes the output.
bool output_open()
{
    return Mix_QuerySpec(nullptr, nullptr, nullptr) != 0;
}

// Maps 0.0 to 1.0 onto the mixer's 0 to 128: 0.8 gives 102.4, rounded to 102, and 1.5 is clamped
// to 128. NaN and infinity become the default first, since clamping does not remove a NaN.
int mixer_volume(double volume)
{
    if (!std::isfinite(volume))
        volume = AlarmSoundPlayer::DEFAULT_VOLUME;
    return static_cast<int>(std::lround(std::clamp(volume, 0.0, 1.0) * MIX_MAX_VOLUME));
}

} // namespace

AlarmSoundPlayer::AlarmSoundPlayer(QObject *parent)
    : QObject(parent)
{
}

AlarmSoundPlayer::~AlarmSoundPlayer()
{
    // The music is freed even when the output is already closed. The output itself stays open;
    // close_output() is what releases it.
    if (m_music) {
        if (output_open())
            Mix_HaltMusic();
        Mix_FreeMusic(m_music);
        m_music = nullptr;
    }
}

void AlarmSoundPlayer::_set_available(bool ok, const QString &reason)
{
    // Every failure is logged, even a repeated one, but the signal needs a change: the same reason
    // twice emits once, a different reason emits again.
    if (!ok)
        qCWarning(lcMain).noquote() << QStringLiteral("警报声音不可用: ") + reason;
    if (ok == m_available && reason == m_reason)
        return;
    m_available = ok;
    m_reason = ok ? QString() : reason;
    emit availability_changed(ok, m_reason);
}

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
    // An open output alone does not clear an earlier failure; play() does that once a sound has
    // started.
    return true;
}

void AlarmSoundPlayer::close_output()
{
    if (output_open()) {
        Mix_HaltMusic();
        Mix_CloseAudio();
    }
    if (m_music) {
        Mix_FreeMusic(m_music);
        m_music = nullptr;
    }
    m_use = Use::None;
    if (SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

QString AlarmSoundPlayer::sound_file_for(const QString &alarm_type)
{
    // "soft" and any unknown type keep this file, so an unexpected type still has a sound.
    QString name = QStringLiteral("alarm_soft.mp3");
    if (alarm_type == QStringLiteral("strong"))
        name = QStringLiteral("alarm_strong.mp3");
    else if (alarm_type == QStringLiteral("low"))
        name = QStringLiteral("alarm_low.mp3"); // the station's own faults
    const QString relative = QStringLiteral("Assets/") + name;
    if (QFileInfo::exists(relative))
        return QFileInfo(relative).absoluteFilePath();
    return paths::get_sound_path(name);
}

bool AlarmSoundPlayer::_start(const QString &alarm_type, int loops, double volume, Use use)
{
    // The output and the file are checked before the stream is touched, so a failure in either
    // leaves a running test sound alone.
    if (!ensure_output_open())
        return false;
    const QString file = sound_file_for(alarm_type);
    if (!QFileInfo::exists(file)) {
        _set_available(false, QStringLiteral("报警声音文件不存在: ") + file);
        return false;
    }
    if (Mix_PlayingMusic())
        Mix_HaltMusic();
    if (m_music) {
        Mix_FreeMusic(m_music);
        m_music = nullptr;
    }
    // Cleared before loading, so a failed load or play leaves no mark of an alarm.
    m_use = Use::None;
    // Decoder chosen by the file's content, not its name.
    SDL_RWops *rw = SDL_RWFromFile(QFile::encodeName(file).constData(), "rb");
    // The 1 hands rw to the mixer, which closes it whether or not loading succeeds.
    m_music = rw ? Mix_LoadMUS_RW(rw, 1) : nullptr;
    if (!m_music) {
        _set_available(false, QStringLiteral("加载报警声音失败: ") + file + QStringLiteral(": ")
                                  + QString::fromUtf8(Mix_GetError()));
        return false;
    }
    Mix_VolumeMusic(mixer_volume(volume));
    // On failure the music stays loaded until the next start, close_output() or the destructor
    // frees it.
    if (Mix_PlayMusic(m_music, loops) != 0) {
        _set_available(false, QStringLiteral("播放报警声音失败: ") + QString::fromUtf8(Mix_GetError()));
        return false;
    }
    m_use = use;
    m_file = file;
    logging::diag(QStringLiteral("播放报警声音: ") + file);
    return true;
}

// False can also mean that an alarm is already sounding; is_available() tells a failure apart.
bool AlarmSoundPlayer::play(const QString &alarm_type, double volume)
{
    if (is_alarm_playing())
        return false; // neither restarted nor switched
    if (!_start(alarm_type, -1, volume, Use::Alarm))
        return false;
    _set_available(true);
    return true;
}

bool AlarmSoundPlayer::play_test_sound(const QString &alarm_type, double volume)
{
    if (is_alarm_playing())
        return false; // the alarm keeps the stream
    // A loop count of 1 plays once, where play() passes -1 for no end. Success here does not reset
    // availability.
    return _start(alarm_type, 1, volume, Use::Test);
}

void AlarmSoundPlayer::stop()
{
    if (!ensure_output_open())
        return;
    if (Mix_PlayingMusic())
        Mix_HaltMusic();
    m_use = Use::None;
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
    // Both parts are needed: m_use keeps its value when a sound ends by itself or the output is
    // closed elsewhere.
    return m_use == Use::Alarm && is_playing();
}

int AlarmSoundPlayer::music_volume()
{
    // -1 reads the volume without changing it.
    return Mix_VolumeMusic(-1);
}

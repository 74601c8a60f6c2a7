#include "alarm_sound_player.h"

#include "utils/logging.h"
#include "utils/paths.h"

#include <QFileInfo>

#include <SDL.h>
#include <SDL_mixer.h>

AlarmSoundPlayer::AlarmSoundPlayer() = default;

AlarmSoundPlayer::~AlarmSoundPlayer()
{
    if (m_music) {
        if (Mix_QuerySpec(nullptr, nullptr, nullptr))
            Mix_HaltMusic();
        Mix_FreeMusic(m_music);
        m_music = nullptr;
    }
}

bool AlarmSoundPlayer::ensure_output_open()
{
    if (Mix_QuerySpec(nullptr, nullptr, nullptr))
        return true;
    if (!(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO)) {
        // SDL would take over SIGTERM and SIGINT, and the program could no longer be stopped.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            logging::diag(QStringLiteral("音频初始化失败: ") + QString::fromUtf8(SDL_GetError()));
            return false;
        }
        m_opened_sdl = true;
    }
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 2048) != 0) {
        logging::diag(QStringLiteral("打开音频输出失败: ") + QString::fromUtf8(Mix_GetError()));
        return false;
    }
    return true;
}

QString AlarmSoundPlayer::sound_file_for(const QString &alarm_type)
{
    const QString name = alarm_type == QStringLiteral("strong") ? QStringLiteral("alarm_strong.mp3")
                                                               : QStringLiteral("alarm_soft.mp3");
    const QString relative = QStringLiteral("Assets/") + name;
    if (QFileInfo::exists(relative))
        return QFileInfo(relative).absoluteFilePath();
    return paths::get_sound_path(name);
}

bool AlarmSoundPlayer::play(const QString &alarm_type)
{
    if (!ensure_output_open())
        return false;
    if (Mix_PlayingMusic())
        return false;
    const QString file = sound_file_for(alarm_type);
    if (!QFileInfo::exists(file)) {
        logging::diag(QStringLiteral("报警声音文件不存在: ") + file);
        return false;
    }
    if (m_music) {
        Mix_FreeMusic(m_music);
        m_music = nullptr;
    }
    // Decoder chosen by the file's content, not its name.
    SDL_RWops *rw = SDL_RWFromFile(QFile::encodeName(file).constData(), "rb");
    m_music = rw ? Mix_LoadMUS_RW(rw, 1) : nullptr;
    if (!m_music) {
        logging::diag(QStringLiteral("加载报警声音失败: ") + QString::fromUtf8(Mix_GetError()));
        return false;
    }
    if (Mix_PlayMusic(m_music, -1) != 0) {
        logging::diag(QStringLiteral("播放报警声音失败: ") + QString::fromUtf8(Mix_GetError()));
        return false;
    }
    logging::diag(QStringLiteral("播放报警声音: ") + file);
    return true;
}

void AlarmSoundPlayer::stop()
{
    if (!ensure_output_open())
        return;
    if (Mix_PlayingMusic())
        Mix_HaltMusic();
}

bool AlarmSoundPlayer::is_playing() const
{
    return Mix_QuerySpec(nullptr, nullptr, nullptr) && Mix_PlayingMusic();
}

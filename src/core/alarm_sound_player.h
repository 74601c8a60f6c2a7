#pragma once

#include <QString>

struct _Mix_Music;

// The looping alarm sound on SDL2_mixer's single music stream. The stream is
// shared with the settings dialog's test sound, so a sound that is already
// playing is never restarted or switched.
class AlarmSoundPlayer final
{
public:
    AlarmSoundPlayer();
    ~AlarmSoundPlayer();
    Q_DISABLE_COPY_MOVE(AlarmSoundPlayer)

    // Opens the output with its defaults when it is not open (someone else may
    // have closed it). False, with a diagnostic line, when it cannot be opened.
    bool ensure_output_open();

    // Plays the file of the alarm type ("soft" or "strong") looping without
    // end, unless the music stream is already playing. A missing file plays
    // nothing. Returns whether a new sound was started.
    bool play(const QString &alarm_type);
    void stop();
    bool is_playing() const;

    // File for an alarm type: the relative name in the working directory, or
    // the installed resource when the working directory does not hold it.
    static QString sound_file_for(const QString &alarm_type);

private:
    _Mix_Music *m_music = nullptr;
    bool m_opened_sdl = false;
};

#pragma once

#include <QObject>
#include <QString>

struct _Mix_Music;

// The looping alarm sound on SDL2_mixer's single music stream, shared with
// the settings dialog's test sound; every use of the stream goes through
// this player, so it knows what is playing. A running alarm is never
// restarted or switched; an alarm takes over from a test sound. The volume
// is set at every start, so no other use can leave alarms at its volume.
//
// An alarm that cannot sound says so: a missing file, an output that cannot
// open, a file that does not load or play make the player unavailable
// (availability_changed, the reason logged); the next start tries again.
class AlarmSoundPlayer final : public QObject
{
    Q_OBJECT

public:
    static constexpr double DEFAULT_VOLUME = 0.8;

    explicit AlarmSoundPlayer(QObject *parent = nullptr);
    ~AlarmSoundPlayer() override;
    Q_DISABLE_COPY_MOVE(AlarmSoundPlayer)

    // Opens the output with its defaults when it is not open (someone else may
    // have closed it). False, and unavailable, when it cannot be opened.
    bool ensure_output_open();
    // Halts the stream and releases the output and SDL's audio, as the
    // settings dialog does once its test sound is done.
    void close_output();

    // Plays the file of the alarm type ("soft" or "strong"; "low" for the
    // station's technical alarms) looping without
    // end at volume (0.0 to 1.0), unless an alarm is already playing. Returns
    // whether a new sound was started.
    bool play(const QString &alarm_type, double volume = DEFAULT_VOLUME);
    // The settings dialog's test sound: once, at its own volume; nothing
    // while an alarm plays.
    bool play_test_sound(const QString &alarm_type, double volume);
    void stop();
    bool is_playing() const; // anything on the music stream
    bool is_alarm_playing() const;
    // The file on the stream; empty when nothing plays.
    QString playing_file() const;
    // The stream's volume as SDL_mixer holds it, 0 to 128.
    static int music_volume();

    bool is_available() const { return m_available; }
    QString unavailable_reason() const { return m_reason; }

    // File for an alarm type: the relative name in the working directory, or
    // the installed resource when the working directory does not hold it.
    static QString sound_file_for(const QString &alarm_type);

signals:
    // ok false with the reason when a start failed; ok true (empty reason)
    // when a start succeeded again. On changes only.
    void availability_changed(bool ok, const QString &reason);

private:
    enum class Use { None, Alarm, Test };
    bool _start(const QString &alarm_type, int loops, double volume, Use use);
    void _set_available(bool ok, const QString &reason = {});

    _Mix_Music *m_music = nullptr;
    Use m_use = Use::None;
    QString m_file; // of the last start
    bool m_available = true;
    QString m_reason;
};

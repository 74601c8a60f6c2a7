#pragma once

#include "models/alarm_priority.h"

#include <QObject>
#include <QString>

#include <optional>

struct _Mix_Music;

// The looping alarm sound on SDL2_mixer's single music stream, shared with
// the settings dialog's test sound; every use of the stream goes through
// this player, so it knows what is playing. Each alarm priority has its
// pattern in each of the two sound families ("soft", "strong"). A running
// alarm is never restarted; another pattern replaces it at once, and an
// alarm takes over from a test sound. The volume is set at every start, so
// no other use can leave alarms at its volume. Every start and stop of an
// alarm sound is a line in dashboard.log.
//
// An alarm that cannot sound says so: a missing file, an output that cannot
// open, a file that does not load or play make the player unavailable
// (availability_changed, the reason logged); the next start or probe tries
// again.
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

    // Plays the pattern of priority in family ("strong", anything else is
    // "soft") looping without end at volume (0.0 to 1.0). The same pattern
    // already sounding is left as it is; any other sound on the stream is
    // replaced at once. Returns whether a new sound was started; when the new
    // one cannot start, what was playing goes on.
    bool play_alarm(AlarmPriority priority, const QString &family, double volume = DEFAULT_VOLUME);
    // Kept for the callers that have not moved to play_alarm yet: "soft" and
    // "strong" are the high pattern of that family, "low" the soft family's
    // low one; as before, nothing while an alarm plays.
    bool play(const QString &alarm_type, double volume = DEFAULT_VOLUME);
    // The settings dialog's test sound: the high pattern of the family, once,
    // at its own volume; nothing while an alarm plays.
    bool play_test_sound(const QString &family, double volume);
    // Changes the volume of the alarm that sounds (0.0 to 1.0) without
    // restarting it; nothing when no alarm plays.
    void set_alarm_volume(double volume);
    void stop();
    bool is_playing() const; // anything on the music stream
    bool is_alarm_playing() const;
    // The priority of the alarm sound on the stream; none for a test sound or silence.
    std::optional<AlarmPriority> playing_priority() const;
    // The file on the stream; empty when nothing plays.
    QString playing_file() const;
    // The stream's volume as SDL_mixer holds it, 0 to 128.
    static int music_volume();

    // Whether an alarm could sound now: the output opens and every pattern of
    // both families is there and loads. Leaves the stream as it is. A failure
    // makes the player unavailable, a success after one available again.
    bool probe();

    bool is_available() const { return m_available; }
    QString unavailable_reason() const { return m_reason; }

    // File of a pattern: the relative name in the working directory, or the
    // installed resource when the working directory does not hold it.
    static QString sound_file_for(AlarmPriority priority, const QString &family);
    // The file play(alarm_type) plays; kept with it.
    static QString sound_file_for(const QString &alarm_type);

signals:
    // ok false with the reason when a start or probe failed; ok true (empty
    // reason) when one succeeded again. On changes only.
    void availability_changed(bool ok, const QString &reason);

private:
    enum class Use { None, Alarm, Test };
    bool _start(const QString &file, int loops, double volume, Use use, AlarmPriority priority);
    // Frees the music, logging the end of an alarm that was sounding.
    void _release();
    void _log_alarm(const char *what) const;
    // The file loaded, or null with the player unavailable and the reason said.
    _Mix_Music *_load_checked(const QString &file);
    void _set_available(bool ok, const QString &reason = {});

    _Mix_Music *m_music = nullptr;
    Use m_use = Use::None;
    AlarmPriority m_priority = AlarmPriority::HIGH; // of the alarm in m_music
    QString m_file; // of the last start
    bool m_available = true;
    QString m_reason;
};

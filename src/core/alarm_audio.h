#pragma once

#include "models/alarm_priority.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>

class AlarmSoundPlayer;
class DeviceHub;
class Settings;
class StationAlarms;

// Decides what the alarm sound plays: always the pattern of the most urgent
// alarm that wants to be heard, of the babies (the ward) or of the station
// itself, so a higher priority takes over at once and the next one follows
// when it is handled. The sound family and volume are read from the settings
// at every start. The output is probed at start-up and every few minutes
// while nothing sounds, so a broken output is an alarm before it is needed.
//
// GUI thread only. The ward and the station alarms are watched through their
// signals; update() decides at once.
class AlarmAudio final : public QObject
{
    Q_OBJECT

public:
    static constexpr int PROBE_INTERVAL_MS = 3 * 60 * 1000;
    // How much louder an alarm nobody answers sounds, never above MAX_VOLUME.
    static constexpr double VOLUME_STEP = 0.2;
    static constexpr double MAX_VOLUME = 1.0;

    AlarmAudio(Settings &settings, AlarmSoundPlayer &player, QObject *parent = nullptr);
    ~AlarmAudio() override;
    Q_DISABLE_COPY_MOVE(AlarmAudio)

    // Either may be null. Both must outlive this object or be QObjects that
    // it stops watching when they go.
    void watch(DeviceHub *ward, StationAlarms *station);
    void update();
    // What the decision wants now (nullopt: silence).
    std::optional<AlarmPriority> wanted() const;
    // The volume the decision plays at: the set volume, a step louder while
    // the ward escalates an unanswered alarm.
    double wanted_volume() const;
    // Probes the output now (also done by the timer).
    bool probe();
    void stop();

private:
    Settings &m_settings;
    AlarmSoundPlayer &m_player;
    QPointer<DeviceHub> m_ward;
    QPointer<StationAlarms> m_station;
    QTimer m_probe_timer;
    bool m_stopped = false;
};

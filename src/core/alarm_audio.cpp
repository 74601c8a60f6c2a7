#include "core/alarm_audio.h"

#include "core/alarm_escalation.h"
#include "core/alarm_sound_player.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "core/station_alarms.h"

#include <algorithm>

AlarmAudio::AlarmAudio(Settings &settings, AlarmSoundPlayer &player, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_player(player)
{
    m_probe_timer.setInterval(PROBE_INTERVAL_MS);
    connect(&m_probe_timer, &QTimer::timeout, this, [this] {
        // A playing sound proves the output; probing it would only disturb.
        if (!m_player.is_alarm_playing())
            probe();
    });
    m_probe_timer.start();
    connect(&m_player, &AlarmSoundPlayer::availability_changed, this, [this](bool ok, const QString &) {
        if (m_station)
            m_station->set_sound_available(ok);
    });
    // The first probe once the event loop runs: the caller connects first.
    QTimer::singleShot(0, this, [this] {
        if (!m_stopped)
            probe();
    });
}

AlarmAudio::~AlarmAudio() = default;

void AlarmAudio::watch(DeviceHub *ward, StationAlarms *station)
{
    if (m_ward) {
        m_ward->disconnect(this);
        m_ward->escalation().disconnect(this);
    }
    if (m_station)
        m_station->disconnect(this);
    m_ward = ward;
    m_station = station;
    if (ward) {
        connect(ward, &DeviceHub::sound_changed, this, &AlarmAudio::update);
        connect(&ward->escalation(), &AlarmEscalation::changed, this, &AlarmAudio::update);
    }
    if (station)
        connect(station, &StationAlarms::alarms_changed, this, &AlarmAudio::update);
    update();
}

std::optional<AlarmPriority> AlarmAudio::wanted() const
{
    std::optional<AlarmPriority> best;
    if (m_ward)
        best = m_ward->wanted_sound_priority();
    // The station's own alarms are not behind the mute: a station that
    // cannot watch must be heard.
    if (m_station) {
        const std::optional<AlarmPriority> station = m_station->wanted_sound_priority();
        if (station && (!best || more_urgent(*station, *best)))
            best = station;
    }
    return best;
}

void AlarmAudio::update()
{
    if (m_stopped)
        return;
    const std::optional<AlarmPriority> priority = wanted();
    if (!priority) {
        if (m_player.is_alarm_playing())
            m_player.stop();
        return;
    }
    // The player keeps a sound that is already right and switches otherwise;
    // the volume follows an escalation either way.
    const double volume = wanted_volume();
    m_player.play_alarm(*priority, alarm_sound_names::name_of(m_settings.value(setting::alarm_type)), volume);
    m_player.set_alarm_volume(volume);
}

double AlarmAudio::wanted_volume() const
{
    const double set = std::clamp(m_settings.value(setting::alarm_volume), 0.0,
                                  MAX_VOLUME);
    if (m_ward && m_ward->escalation().sound_step() > 0)
        return std::min(MAX_VOLUME, set + VOLUME_STEP);
    return set;
}

bool AlarmAudio::probe()
{
    const bool ok = m_player.probe();
    if (m_station)
        m_station->set_sound_available(ok);
    return ok;
}

void AlarmAudio::stop()
{
    m_stopped = true;
    m_probe_timer.stop();
    if (m_player.is_alarm_playing())
        m_player.stop();
}

#pragma once

#include "core/ward_message.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

class DataManager;
class DeviceHub;
class MQTTClient;
class QTimer;
class Settings;

// The alarms of one branch shared between its stations over the broker.
//
// Each station publishes, per device, a retained state (the current and
// latched events with id, priority, since, status and pause) and, for each
// raise and nurse action, a non-retained action message; both are QoS 1.
// Every station merges what it hears into one table of events: per event,
// the status of the later action wins, then the greater station name, so
// applying a message twice, late or out of order changes nothing; a
// station that knows more than the retained state says publishes its own,
// so the branch converges after a broker restart too.
//
// One raise, one event: an episode raised at several stations ends with one
// id everywhere. A station first adopts a live event of the branch for the
// same device and type; two stations raising at the same moment each see
// the other's raise, and both keep the earlier (since, id) of the two, the
// other id being renamed in their histories. Nothing is derived from clocks
// rounded to a boundary, which two stations could fall either side of.
//
// What another station did applies here only to the episode it names
// (event id, device and type): a pause never reaches another category,
// device or a newer episode, and never outlasts this station's own minutes.
// Block and mute stay local. On every connect the retained states are read
// for a moment (at most RESTORE_LIMIT_MS) before this station's own raises
// go out, so it adopts the branch's ids instead of inventing new ones.
//
// Input from the broker is checked by ward::parse_*; refused messages are
// logged and dropped. Those naming a device this station does not know yet
// wait for it (bounded), since the broker's retained states come before
// the device list on a start.
// GUI thread only.
class WardSync final : public QObject
{
    Q_OBJECT

public:
    static constexpr int RESTORE_QUIET_MS = 800;
    static constexpr int RESTORE_LIMIT_MS = 4000;
    // Actions kept while the broker is away.
    static constexpr qsizetype MAX_OUTBOX = 4096;
    // Messages for devices not (yet) in this station's ward, kept until the
    // device list brings them: a retained state arrives as soon as the
    // broker connects, often before the list does.
    static constexpr qsizetype MAX_PARKED = 4096;
    // Two raises of one device and type this close are one episode.
    static constexpr double EPISODE_MATCH_S = 30;
    static constexpr int REPUBLISH_GATHER_MS = 200;
    // Observations of a holding episode are renewed this often and count
    // as current for ACTIVE_FRESH_S.
    static constexpr int RENEW_MS = 30000;
    static constexpr double ACTIVE_FRESH_S = 90;

    WardSync(Settings &settings, MQTTClient &mqtt, DeviceHub &hub, DataManager *store, QObject *parent = nullptr);
    ~WardSync() override;
    Q_DISABLE_COPY_MOVE(WardSync)

    // The branch the topics belong to; set before the broker connects.
    void set_branch(const QString &branch);
    QString branch() const { return m_branch; }
    QString station_name() const { return m_station; }
    bool is_restoring() const { return m_restoring; }
    // What the branch knows of an event; null when nothing.
    const ward::EventState *known_event(const QString &event_id) const;
    // The first device list has been applied: actions for devices still
    // unknown are dropped from then on (their latest state stays parked,
    // for a device a later list adds).
    void ward_settled();
    // The station that handled the event last, when it was another one.
    QString handled_by(const QString &event_id) const;
    quint64 refused_count() const { return m_refused; }

signals:
    // The retained states were read after a connect.
    void restored();
    // Another station's action changed the branch's state of an event
    // (whether or not this station's history holds it).
    void remote_action_applied(const QString &device, const QString &event_id, const QString &status,
                               const QString &station);

private:
    struct Known
    {
        QString device;
        ward::EventState state;
        bool observed = false; // this station's record carried the event
    };

    void _on_connected();
    void _on_disconnected();
    void _on_message(const QString &topic, const QString &payload);
    void _park(const QString &device, const QString &kind, const QString &topic, const QString &payload);
    void _on_device_added(const QString &device);
    void _finish_restore();
    void _on_local_raise(const QString &key, const QString &alarm_type, const QString &event_id, double since);
    void _share_raise(const QString &key, const QString &alarm_type, const QString &event_id, double since);
    void _on_local_action(const QString &key, const QString &alarm_type, const QString &event_id,
                          const QString &action, double pause_until);
    void _on_resolved(const QString &event_id);
    void _on_alarms_changed(const QString &key);
    void _renew_observations();
    void _apply_action(const ward::ActionMessage &message);
    // Merges one event heard from `station`; true when this station's view changed.
    bool _merge(const QString &device, const ward::EventState &incoming, const QString &station);
    void _apply_status_here(const Known &known, const QString &station);
    // Writes the status into the history; false when it was there already
    // or does not belong there.
    bool _store_status(const Known &known, const QString &station);
    // Another id of the same episode: the earlier (since, id) stays.
    QString _resolve_alias(const QString &event_id) const;
    void _adopt(const QString &device, const QString &loser, const QString &winner, double winner_since);
    ward::DeviceState _state_of(const QString &device) const;
    void _publish_state(const QString &device);
    void _publish_action(const ward::ActionMessage &message);
    void _send(const QString &topic, const QByteArray &payload, bool retain);
    void _refuse(const QString &topic, const QString &why);

    Settings &m_settings;
    MQTTClient &m_mqtt;
    DeviceHub &m_hub;
    DataManager *m_store;
    QString m_branch;
    QString m_station;
    QString m_station_id;
    bool m_restoring = false;
    QTimer *m_quiet = nullptr;
    QTimer *m_limit = nullptr;
    QTimer *m_republish = nullptr;
    QTimer *m_renew = nullptr;
    QHash<QString, Known> m_events;       // event id
    QHash<QString, QString> m_aliases;    // losing id -> the branch's id
    struct HeldRaise { QString key, alarm_type, event_id; double since; };
    QList<HeldRaise> m_held;              // own raises while restoring
    QList<QPair<QString, QByteArray>> m_outbox; // actions while the broker is away
    QSet<QString> m_dirty;                // devices whose state is to be republished
    struct Parked { QString topic, payload; bool is_state; };
    QHash<QString, QList<Parked>> m_parked; // device -> its messages in arrival order
    qsizetype m_parked_count = 0;
    bool m_ward_settled = false;
    quint64 m_refused = 0;
};

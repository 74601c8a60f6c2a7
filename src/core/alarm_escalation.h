#pragma once

#include "models/device_data.h"
#include "utils/json.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <optional>

class DeviceHub;
class MQTTClient;
class Settings;

// A high alarm nobody answers grows: after escalation_delay_s unhandled the
// station shows it in a full-width strip and sounds one step louder (step 1);
// after escalation_message_delay_s it is announced on the branch's escalation
// topic for other stations and any phone or pager bridge (step 2). Any
// handling (ignore, to-do, a closed dialog's pause, the page keys) ends every
// step of that episode at once. A pause that runs out makes the episode
// unanswered again, counted from the pause's end; a new episode counts from
// its own start. A block or mute does not stop it: an unanswered alarm is the
// very thing another station must learn of.
//
// Owned by the ward, whose one precise timer runs its deadlines: the ward
// calls review() whenever alarms may have changed, takes next_deadline() into
// its timer and calls run() when it fires. GUI thread only.
class AlarmEscalation final : public QObject
{
    Q_OBJECT

public:
    static constexpr int DEFAULT_DELAY_S = 30;
    static constexpr int DEFAULT_MESSAGE_DELAY_S = 60;
    // The message never goes out before or with the strip.
    static constexpr int MIN_MESSAGE_GAP_S = 10;

    // One escalated episode, as the strip and the message show it.
    struct Escalated
    {
        QString key; // device key
        AlarmType type = AlarmType::HIGH_TEMP;
        QString room;
        QString baby;
        QString event_id;
        double since = 0.0; // wall time the episode began
        int step = 0;       // 1: strip and louder sound; 2: the message went out too
    };

    AlarmEscalation(const DeviceHub &ward, const Settings &settings, QObject *parent = nullptr);

    // The delays in force, from the settings, bounded.
    int delay_s() const;
    int message_delay_s() const;

    // Takes in the ward's alarms as they are now: new unanswered high alarms
    // are watched, handled or gone ones end their steps.
    void review();
    // Reviews, then takes every step due at the steady time `steady`.
    void run(double steady);
    // Steady time of the next step; nullopt when none is coming.
    std::optional<double> next_deadline() const;

    // Escalated episodes (step 1 or more), oldest first.
    QList<Escalated> escalated() const;
    // 1 while any episode is escalated, else 0.
    int sound_step() const;

    // The escalation message of one episode (documented in the README).
    Json message_of(const Escalated &e, double at_wall) const;
    // Under the branch's ward topics, beside its alarm states and actions.
    static QString escalation_topic(const QString &branch);

signals:
    // The escalated set changed: the strip and the sound follow.
    void changed();
    // An episode reached the message step; `message` is its JSON form.
    void message_due(const Json &message);

private:
    struct Watch
    {
        double episode_steady = 0.0; // identifies the episode
        double unanswered_from = 0.0; // steady
        bool handled = false;
        int step = 0;
    };
    using Key = QPair<QString, int>; // device key, alarm type

    Escalated _describe(const Key &key, const Watch &watch) const;

    const DeviceHub &m_ward;
    const Settings &m_settings;
    QHash<Key, Watch> m_watches;
};

// Sends the ward's escalation messages through the station's broker client:
// QoS 1, not retained. A message the client cannot take now (no link) is kept,
// at most MAX_PENDING of them, and sent at the next connect.
class EscalationRelay final : public QObject
{
    Q_OBJECT

public:
    static constexpr int MAX_PENDING = 64;

    EscalationRelay(AlarmEscalation &escalation, MQTTClient &client, Settings &settings, const QString &branch,
                    QObject *parent = nullptr);
    qsizetype pending() const { return m_pending.size(); }

private:
    void _send(const Json &message);
    void _flush();

    QPointer<MQTTClient> m_client;
    Settings &m_settings;
    const QString m_topic;
    QList<Json> m_pending;
};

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
class WardSync;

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
// The other stations' messages come in as reports: an episode another
// station announced and this one does not escalate itself (its pause here
// never reached the branch, or its own rules never raised it) is shown
// naming that station, until the episode is handled anywhere, that station
// says its steps ended, or REPORT_MAX_AGE_S pass.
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
    // Another station's word is shown this long at most: a station that
    // stopped sends no end.
    static constexpr int REPORT_MAX_AGE_S = 600;
    // Reports kept at once; the oldest go first.
    static constexpr int MAX_REPORTS = 64;
    static constexpr qsizetype MAX_MESSAGE_BYTES = 2048;
    static constexpr int MAX_NAME_CHARS = 100; // room, baby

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
        // Empty: escalated here. Else the station that announced it, and
        // how many stations did.
        QString reported_by;
        int reporters = 0;
    };

    // An escalation message of another station, checked.
    struct Report
    {
        QString device; // lower-case MAC
        AlarmType type = AlarmType::BREATHING_WEAK;
        QString event_id;
        QString room; // as the sender had them
        QString baby;
        QString station;
        QString station_id;
        double since = 0.0; // wall
        double time = 0.0;  // wall, when it was sent
        int step = 0;       // 2: unanswered there; 0: its steps ended there
    };
    // Parses and checks one message; on refusal *why says what was wrong.
    // now: the local wall time its times are checked against.
    static std::optional<Report> parse_message(const QByteArray &payload, double now, QString *why = nullptr);
    enum class Taken { SHOWN, UNKNOWN_DEVICE, UNKNOWN_EVENT };
    // A step-2 report: shown unless this station escalates the episode
    // itself. branch_knows: the branch's shared state knows the event (it
    // need not show here).
    Taken take_report(const Report &report, bool branch_knows);
    // The episode was handled: every report of it goes. With station_id,
    // only that station's (its steps ended there).
    void end_reports(const QString &event_id, const QString &station_id = QString());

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
    // Other stations' reports of episodes not escalated here, oldest first.
    QList<Escalated> reported() const;
    // What the strip shows: this station's own first, then the reports.
    QList<Escalated> strip_entries() const;
    // 1 while any episode is escalated, else 0.
    int sound_step() const;

    // The escalation message of one episode (documented in the README).
    Json message_of(const Escalated &e, double at_wall) const;
    // Under the branch's ward topics, beside its alarm states and actions.
    static QString escalation_topic(const QString &branch);

signals:
    // The escalated set changed: the strip and the sound follow.
    void changed();
    // An episode reached the message step, or one announced ended here
    // (step 0); `message` is its JSON form.
    void message_due(const Json &message);

private:
    struct Watch
    {
        double episode_steady = 0.0; // identifies the episode
        double unanswered_from = 0.0; // steady
        bool handled = false;
        int step = 0;
        std::optional<Escalated> announced; // what the step-2 message said
    };
    using Key = QPair<QString, int>; // device key, alarm type
    struct Heard
    {
        Report report;
        double received_steady = 0.0;
    };

    Escalated _describe(const Key &key, const Watch &watch) const;
    void _announce_end(const Watch &watch, QList<Json> &messages) const;
    bool _report_expired(const Heard &heard, double steady) const;
    // Drops reports that expired or whose device went; true when any did.
    bool _prune_reports(double steady);

    const DeviceHub &m_ward;
    const Settings &m_settings;
    QHash<Key, Watch> m_watches;
    QList<Heard> m_reports; // in arrival order
};

// Sends the ward's escalation messages through the station's broker client:
// QoS 1, not retained. A message the client cannot take now (no link) is kept,
// at most MAX_PENDING of them, and sent at the next connect. It also takes in
// the other stations' messages from the branch's escalation topic, checked
// like every broker input; with the branch's shared state (ward_sync) it
// knows events this station never raised, and their handling anywhere.
class EscalationRelay final : public QObject
{
    Q_OBJECT

public:
    static constexpr int MAX_PENDING = 64;

    EscalationRelay(AlarmEscalation &escalation, MQTTClient &client, Settings &settings, const QString &branch,
                    WardSync *ward_sync = nullptr, QObject *parent = nullptr);
    qsizetype pending() const { return m_pending.size(); }
    // Messages of other stations refused (bad form, unknown device or event).
    quint64 refused_count() const { return m_refused; }

private:
    void _send(const Json &message);
    void _flush();
    void _on_message(const QString &topic, const QString &payload);
    void _refuse(const QString &why);

    AlarmEscalation &m_escalation;
    QPointer<MQTTClient> m_client;
    QPointer<WardSync> m_ward_sync;
    const QString m_topic;
    // Fixed for the station's run, as the branch's other messages name it.
    const QString m_station;
    const QString m_station_id;
    QList<Json> m_pending;
    quint64 m_refused = 0;
};

#pragma once

#include "core/device_hub.h"
#include "models/alarm_priority.h"
#include "models/device_enums.h"

#include <QAbstractListModel>
#include <QColor>
#include <QHash>
#include <QString>

#include <functional>

#include <optional>
#include <vector>

class DeviceData;

// The cards' colour of a priority (high red, medium yellow, low cyan) and the
// text colour that reads on it.
QColor priority_color(AlarmPriority priority);
QColor text_on_priority(AlarmPriority priority);

// One shown alarm of one baby (an episode), as the ward's alarm list shows it.
struct AlarmPaneRow
{
    enum class State { SOUNDING, PAUSED, LATCHED };

    QString key;
    AlarmType type = AlarmType::HIGH_TEMP;
    AlarmPriority priority = AlarmPriority::LOW;
    double since = 0.0;        // wall time the episode began (shown)
    double since_steady = 0.0; // tells two episodes of one type apart
    QString event_id;
    QString room;
    QString baby;
    QString alarm_text; // short name: "呼吸暂停", "高温"
    QString since_text; // "14:02:09"
    State state = State::SOUNDING;
    QString state_text; // "正在报警", "已暂停 1:58", "已加入待办 1:58", "已恢复"

    bool same_episode(const AlarmPaneRow &other) const
    {
        return key == other.key && type == other.type && since_steady == other.since_steady
               && event_id == other.event_id;
    }
    bool same_look(const AlarmPaneRow &other) const
    {
        return room == other.room && baby == other.baby && state == other.state && state_text == other.state_text
               && since_text == other.since_text;
    }
};

// Every current, latched and paused alarm of the ward, most urgent priority
// first and, within one, the oldest first. refresh() reads the ward again and
// tells the views only what changed: rows that stay keep their place in the
// model (a press in progress is never carried to another alarm), and a second
// with nothing counting down costs one pass over the records.
class AlarmPaneModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        TypeRole,     // alarm type value, "high_temp"
        CategoryRole, // "temperature"
        PriorityRole, // int of AlarmPriority
        RoomRole,
        BabyRole,
        AlarmTextRole,
        SinceTextRole,
        StateRole, // int of AlarmPaneRow::State
        StateTextRole,
        EventIdRole,
        OpenRole, // the row the handling panel shows
    };

    explicit AlarmPaneModel(const DeviceHub &hub, QObject *parent = nullptr);
    ~AlarmPaneModel() override = default;
    Q_DISABLE_COPY_MOVE(AlarmPaneModel)

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<AlarmPaneRow> &rows() const { return m_rows; }
    const AlarmPaneRow *row(int i) const;
    int count_of(AlarmPriority priority) const;

    // Reads the ward again. leaving: a device whose record is about to go.
    void refresh(const QString &leaving = QString());
    // Reads one device's alarms again: what a raise, an end or a handling
    // changed, without a pass over the whole ward.
    void refresh_device(const QString &key);
    // A choice made in the handling panel names the state of its row.
    void remember_choice(const QString &event_id, DeviceHub::AlarmChoice choice);
    // The episode shown in the handling panel, drawn as such; nullopt for none.
    void set_open(const std::optional<AlarmPaneRow> &open);
    // Which other station handled an event (empty: this one or none); a
    // paused row then says "由 <station> 处理".
    void set_handled_by(std::function<QString(const QString &event_id)> lookup) { m_handled_by = std::move(lookup); }

    // The rows the ward shows now, in their order.
    static std::vector<AlarmPaneRow> rows_of(const DeviceHub &hub,
                                             const QHash<QString, DeviceHub::AlarmChoice> &choices,
                                             const QString &leaving = QString());
    static bool comes_before(const AlarmPaneRow &a, const AlarmPaneRow &b);

private:
    bool _is_open(const AlarmPaneRow &row) const;
    void _name_other_stations(std::vector<AlarmPaneRow> &rows) const;
    static void append_rows_of(const DeviceData &record, const QString &key,
                               const QHash<QString, DeviceHub::AlarmChoice> &choices, std::vector<AlarmPaneRow> &out);

    const DeviceHub &m_hub;
    std::vector<AlarmPaneRow> m_rows;
    QHash<QString, DeviceHub::AlarmChoice> m_choices; // event id: what a nurse chose here
    std::optional<AlarmPaneRow> m_open;
    std::function<QString(const QString &event_id)> m_handled_by;
};

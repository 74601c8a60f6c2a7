#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

class QAbstractItemModel;
class QLabel;
class QListView;
class QVBoxLayout;
class DetailRecordModel;
struct EventLists;

// One of the two reading lists of the detail window: the alarm events or
// the processing records of the last seven days, grouped by local day,
// newest first. The entries are rows of a model painted by a delegate, day
// headers being rows of their own: a busy week costs a few hundred rows,
// not thousands of widgets, and a rebuild replaces them all at once.
class DetailRecordList final : public QWidget
{
    Q_OBJECT

public:
    enum class Kind { Events, ProcessLogs };
    // What a row is; read with TypeRole.
    enum RowType { DayHeader, EventEntry, ProcessEntry };
    enum Role {
        TypeRole = Qt::UserRole + 1,
        TimeRole,     // the entry's time as shown
        DateRole,     // the header's or the event's local day
        MessageRole,  // event message, or the processing line's message and value
        SnapshotRole, // the event's readings line; absent without readings
        ActionRole,   // the processing action as shown
        IdRole,       // "ID: …" of the event
        LastOfDayRole, // the day's last entry draws no rule below it
        StationRole   // "站点：…", the station that took the processing action
    };

    DetailRecordList(Kind kind, const QHash<QString, QString> &colors, QWidget *parent = nullptr);
    ~DetailRecordList() override;
    Q_DISABLE_COPY_MOVE(DetailRecordList)

    // The name a processing row of this station's own shows (its rows
    // carry no name; another station's carry theirs). Before rebuild().
    void set_own_station(const QString &name) { m_own_station = name; }
    void rebuild(const EventLists &lists);
    const QAbstractItemModel *model() const;
    QListView *view() const { return m_view; }

private:
    void _set_empty_text(const QString &text);

    Kind m_kind;
    QHash<QString, QString> m_colors;
    QVBoxLayout *m_layout = nullptr;
    DetailRecordModel *m_model = nullptr;
    QListView *m_view = nullptr;
    QLabel *m_empty = nullptr;
    QString m_own_station = QStringLiteral("本站");
};

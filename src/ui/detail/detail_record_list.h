#pragma once

#include <QHash>
#include <QString>
#include <QWidget>

class QVBoxLayout;
struct AlarmRecord;
struct EventLists;
struct ProcessLogRecord;

// One of the two reading lists of the detail window: the alarm events or
// the processing records of the last seven days, grouped by local day,
// newest first. A rebuild empties the column completely first, so a
// refresh never leaves a second copy or a growing gap.
class DetailRecordList final : public QWidget
{
    Q_OBJECT

public:
    enum class Kind { Events, ProcessLogs };

    DetailRecordList(Kind kind, const QHash<QString, QString> &colors, QWidget *parent = nullptr);
    ~DetailRecordList() override;
    Q_DISABLE_COPY_MOVE(DetailRecordList)

    void rebuild(const EventLists &lists);
    // The list's column: date separators, entries and the closing stretch.
    QVBoxLayout *list_layout() const { return m_layout; }

private:
    void _clear();
    QWidget *_date_separator(const QString &date);
    QWidget *_event_entry(const AlarmRecord &event, bool last_of_day);
    QWidget *_process_entry(const ProcessLogRecord &record, bool last_of_day);
    void _empty_label(const QString &text);

    Kind m_kind;
    QHash<QString, QString> m_colors;
    QVBoxLayout *m_layout = nullptr;
};

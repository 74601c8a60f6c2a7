#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;
struct AlarmRecord;
struct EventLists;
struct ProcessLogRecord;

// One of the two reading lists of the detail window: the alarm events or
// the processing records of the last seven days, grouped by local day,
// newest first. A rebuild empties the column completely first, so a
// refresh never leaves a second copy or a growing gap. Entries are made a
// few dozen per pass of the event loop, so a busy week never holds the ward;
// a newer rebuild drops what an older one had left to do.
class DetailRecordList final : public QWidget
{
    Q_OBJECT

public:
    enum class Kind { Events, ProcessLogs };

    DetailRecordList(Kind kind, const QHash<QString, QString> &colors, QWidget *parent = nullptr);
    ~DetailRecordList() override;
    Q_DISABLE_COPY_MOVE(DetailRecordList)

    static constexpr int ENTRIES_PER_PASS = 20;

    void rebuild(const EventLists &lists);
    // Entries of the last rebuild still to be made.
    bool is_building() const { return m_next < m_steps.size(); }
    // The list's column: date separators, entries and the closing stretch.
    QVBoxLayout *list_layout() const { return m_layout; }

signals:
    // The last rebuild has made all its entries.
    void built();

private:
    void _build_pass(int generation);
    void _clear();
    QWidget *_date_separator(const QString &date);
    QWidget *_event_entry(const AlarmRecord &event, bool last_of_day);
    QWidget *_process_entry(const ProcessLogRecord &record, bool last_of_day);
    void _empty_label(const QString &text);

    Kind m_kind;
    QHash<QString, QString> m_colors;
    QVBoxLayout *m_layout = nullptr;
    std::shared_ptr<const EventLists> m_source; // what the pending steps point into
    QList<std::function<QWidget *()>> m_steps;
    qsizetype m_next = 0;
    int m_generation = 0;
};

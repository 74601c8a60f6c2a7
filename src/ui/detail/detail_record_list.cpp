#include "ui/detail/detail_record_list.h"

#include "core/device_history_reader.h"
#include "ui/detail/detail_format.h"
#include "utils/logging.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace {

QLabel *text_label(const QString &text, const QString &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(style + QStringLiteral(" background: transparent;"));
    label->setWordWrap(true);
    return label;
}

// Groups of consecutive records of the same local day, keeping the store's
// newest-first order (so the newest day comes first as well).
template <class Record>
QList<QPair<QString, QList<const Record *>>> by_day(const QList<Record> &records)
{
    QList<QPair<QString, QList<const Record *>>> groups;
    for (const Record &record : records) {
        const QString date = record.timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto &group) { return group.first == date; });
        if (it == groups.end())
            groups.append({date, {&record}});
        else
            it->second.append(&record);
    }
    return groups;
}

} // namespace

DetailRecordList::DetailRecordList(Kind kind, const QHash<QString, QString> &colors, QWidget *parent)
    : QWidget(parent), m_kind(kind), m_colors(colors)
{
    const bool events = kind == Kind::Events;
    setObjectName(events ? QStringLiteral("events_tab") : QStringLiteral("process_tab"));
    auto *outer = new QVBoxLayout(this);
    auto *title = new QLabel(events ? QStringLiteral("📝 最近7天报警事件记录") : QStringLiteral("[OK] 最近7天处理记录"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16pt; font-weight: bold; color: %1; background: transparent;")
                             .arg(m_colors[QStringLiteral("text_primary")]));
    outer->addWidget(title);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    content->setAttribute(Qt::WA_TranslucentBackground);
    m_layout = new QVBoxLayout(content);
    m_layout->setObjectName(events ? QStringLiteral("events_layout") : QStringLiteral("process_layout"));
    m_layout->setSpacing(0);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
}

DetailRecordList::~DetailRecordList() = default;

void DetailRecordList::_clear()
{
    while (QLayoutItem *item = m_layout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            delete widget;
        delete item;
    }
}

void DetailRecordList::_empty_label(const QString &text)
{
    auto *label = new QLabel(text, m_layout->parentWidget());
    label->setObjectName(QStringLiteral("empty_label"));
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: #999999; padding: 20px; background: transparent;"));
    m_layout->addWidget(label);
}

void DetailRecordList::rebuild(const EventLists &lists)
{
    const bool events = m_kind == Kind::Events;
    _clear();
    try {
        const QString &error = events ? lists.events_error : lists.logs_error;
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());
        if (events) {
            if (lists.events.isEmpty())
                _empty_label(QStringLiteral("暂无报警事件记录"));
            for (const auto &[date, group] : by_day(lists.events)) {
                m_layout->addWidget(_date_separator(date));
                for (qsizetype i = 0; i < group.size(); ++i)
                    m_layout->addWidget(_event_entry(*group[i], i == group.size() - 1));
            }
        } else {
            if (lists.logs.isEmpty())
                _empty_label(QStringLiteral("暂无处理记录"));
            for (const auto &[date, group] : by_day(lists.logs)) {
                m_layout->addWidget(_date_separator(date));
                for (qsizetype i = 0; i < group.size(); ++i)
                    m_layout->addWidget(_process_entry(*group[i], i == group.size() - 1));
            }
        }
    } catch (const std::exception &e) {
        logging::diag((events ? QStringLiteral("加载报警事件失败: ") : QStringLiteral("加载处理记录失败: "))
                      + QString::fromUtf8(e.what()));
    }
    m_layout->addStretch();
}

QWidget *DetailRecordList::_date_separator(const QString &date)
{
    auto *holder = new QWidget(m_layout->parentWidget());
    holder->setObjectName(QStringLiteral("date_separator"));
    auto *outer = new QVBoxLayout(holder);
    outer->setContentsMargins(0, 18, 0, 12);
    auto *frame = new QFrame(holder);
    frame->setObjectName(QStringLiteral("date_separator_frame"));
    const QString primary = m_colors[QStringLiteral("primary")];
    frame->setStyleSheet(QStringLiteral("QFrame#date_separator_frame { background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
                                        " stop:0 rgba(91,141,239,0.1), stop:0.5 rgba(91,141,239,0.15),"
                                        " stop:1 rgba(91,141,239,0.1)); border-radius: 8px;"
                                        " border-left: 4px solid %1; padding: 12px 18px; }")
                             .arg(primary));
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(18, 12, 18, 12);
    auto *label = text_label(QStringLiteral("📅 ") + date,
                             QStringLiteral("font-size: 15pt; font-weight: bold; color: %1;").arg(primary), frame);
    label->setWordWrap(false);
    row->addWidget(label);
    auto *line = new QFrame(frame);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(primary));
    row->addWidget(line, 1, Qt::AlignVCenter);
    outer->addWidget(frame);
    return holder;
}

QWidget *DetailRecordList::_event_entry(const AlarmRecord &event, bool last_of_day)
{
    auto *entry = new QFrame(m_layout->parentWidget());
    entry->setObjectName(QStringLiteral("event_entry"));
    entry->setStyleSheet(last_of_day ? QStringLiteral("QFrame#event_entry { border: none; padding: 10px 0; }")
                                     : QStringLiteral("QFrame#event_entry { border: none; border-bottom: 1px solid "
                                                      "rgba(198,198,198,0.2); padding: 10px 0; }"));
    auto *row = new QHBoxLayout(entry);
    row->setSpacing(20);
    const QString primary_text = m_colors[QStringLiteral("text_primary")];
    const QString secondary_text = m_colors[QStringLiteral("text_secondary")];

    auto *time_column = new QVBoxLayout;
    const QDateTime local = event.timestamp.toLocalTime();
    time_column->addWidget(text_label(local.toString(QStringLiteral("HH:mm:ss")),
                                      QStringLiteral("font-size: 14pt; font-weight: bold; color: %1;").arg(primary_text),
                                      entry));
    time_column->addWidget(text_label(local.toString(QStringLiteral("yyyy-MM-dd")),
                                      QStringLiteral("font-size: 11pt; color: %1;").arg(secondary_text), entry));
    row->addLayout(time_column);

    auto *middle = new QVBoxLayout;
    auto *message = text_label(event.message.value_or(QString()),
                               QStringLiteral("font-size: 14pt; color: %1;").arg(primary_text), entry);
    message->setObjectName(QStringLiteral("event_message"));
    middle->addWidget(message);
    if (event.health_data) {
        auto *snapshot = text_label(detail_format::snapshot_line(*event.health_data),
                                    QStringLiteral("font-size: 12pt; color: %1;").arg(secondary_text), entry);
        snapshot->setObjectName(QStringLiteral("event_snapshot"));
        middle->addWidget(snapshot);
    }
    row->addLayout(middle, 1);

    auto *id = text_label(detail_format::short_id(event.event_id),
                          QStringLiteral("font-size: 11pt; color: %1;").arg(m_colors[QStringLiteral("text_hint")]), entry);
    id->setWordWrap(false);
    row->addWidget(id, 0, Qt::AlignTop);
    return entry;
}

QWidget *DetailRecordList::_process_entry(const ProcessLogRecord &record, bool last_of_day)
{
    auto *entry = new QFrame(m_layout->parentWidget());
    entry->setObjectName(QStringLiteral("process_entry"));
    entry->setStyleSheet(last_of_day ? QStringLiteral("QFrame#process_entry { border: 1px solid transparent;"
                                                      " padding: 8px; border-radius: 8px; }")
                                     : QStringLiteral("QFrame#process_entry { border: none; border-bottom: 1px solid "
                                                      "rgba(198,198,198,0.2); padding: 8px; border-radius: 8px; }"));
    auto *row = new QHBoxLayout(entry);
    row->setSpacing(16);
    auto *time = text_label(record.timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                            QStringLiteral("font-size: 13pt; color: %1;").arg(m_colors[QStringLiteral("text_secondary")]),
                            entry);
    time->setWordWrap(false);
    row->addWidget(time);
    auto *action = text_label(detail_format::action_text(record.action.value_or(QString())),
                              QStringLiteral("font-size: 13pt; font-weight: bold; color: %1;")
                                  .arg(m_colors[QStringLiteral("primary")]),
                              entry);
    action->setObjectName(QStringLiteral("process_action"));
    action->setWordWrap(false);
    row->addWidget(action);
    auto *message = text_label(record.message.value_or(QString()) + QStringLiteral("  ")
                                   + record.metric_value_text.value_or(QString()),
                               QStringLiteral("font-size: 13pt; color: %1;").arg(m_colors[QStringLiteral("text_primary")]),
                               entry);
    message->setObjectName(QStringLiteral("process_message"));
    row->addWidget(message, 1);
    auto *id = text_label(detail_format::short_id(record.event_id),
                          QStringLiteral("font-size: 11pt; color: %1;").arg(m_colors[QStringLiteral("text_hint")]), entry);
    id->setWordWrap(false);
    row->addWidget(id);
    return entry;
}

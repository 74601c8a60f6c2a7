#include "ui/detail/detail_record_list.h"

#include "core/device_history_reader.h"
#include "ui/detail/detail_format.h"
#include "utils/logging.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace {

// Styled by role from the list's one sheet: a sheet per label would be
// parsed once per label, hundreds of times for a busy week.
QLabel *text_label(const QString &text, const char *role, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setProperty("role", QString::fromLatin1(role));
    // Only free text wraps: a wrapping label makes its layout ask for
    // height-for-width, which is what a long list pays for most.
    const QByteArray name(role);
    label->setWordWrap(name == "message" || name == "snapshot" || name == "action_message");
    return label;
}

void set_role(QWidget *widget, const char *role)
{
    widget->setProperty("role", QString::fromLatin1(role));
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
    content->setObjectName(QStringLiteral("record_list_content"));
    const auto &c = m_colors;
    content->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; }"
                       "QLabel[role=\"time\"] { font-size: 14pt; font-weight: bold; color: %1; }"
                       "QLabel[role=\"date\"] { font-size: 11pt; color: %2; }"
                       "QLabel[role=\"message\"] { font-size: 14pt; color: %1; }"
                       "QLabel[role=\"snapshot\"] { font-size: 12pt; color: %2; }"
                       "QLabel[role=\"id\"] { font-size: 11pt; color: %3; }"
                       "QLabel[role=\"action_time\"] { font-size: 13pt; color: %2; }"
                       "QLabel[role=\"action\"] { font-size: 13pt; font-weight: bold; color: %4; }"
                       "QLabel[role=\"action_message\"] { font-size: 13pt; color: %1; }"
                       "QLabel[role=\"separator\"] { font-size: 15pt; font-weight: bold; color: %4; }"
                       "QLabel[role=\"empty\"] { color: #999999; padding: 20px; }"
                       "QFrame[role=\"event\"] { border: none; border-bottom: 1px solid rgba(198,198,198,0.2);"
                       " padding: 10px 0; }"
                       "QFrame[role=\"event_last\"] { border: none; padding: 10px 0; }"
                       "QFrame[role=\"process\"] { border: none; border-bottom: 1px solid rgba(198,198,198,0.2);"
                       " padding: 8px; border-radius: 8px; }"
                       "QFrame[role=\"process_last\"] { border: 1px solid transparent; padding: 8px; border-radius: 8px; }"
                       "QFrame[role=\"separator_frame\"] { background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
                       " stop:0 rgba(91,141,239,0.1), stop:0.5 rgba(91,141,239,0.15), stop:1 rgba(91,141,239,0.1));"
                       " border-radius: 8px; border-left: 4px solid %4; }"
                       "QFrame[role=\"separator_line\"] { background: %4; border: none; }")
            .arg(c[QStringLiteral("text_primary")], c[QStringLiteral("text_secondary")], c[QStringLiteral("text_hint")],
                 c[QStringLiteral("primary")]));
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
    set_role(label, "empty");
    m_layout->addWidget(label);
}

void DetailRecordList::rebuild(const EventLists &lists)
{
    const bool events = m_kind == Kind::Events;
    _clear();
    const int generation = ++m_generation;
    m_source = std::make_shared<const EventLists>(lists);
    m_steps.clear();
    m_next = 0;
    try {
        const QString &error = events ? m_source->events_error : m_source->logs_error;
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());
        if (events) {
            if (m_source->events.isEmpty())
                _empty_label(QStringLiteral("暂无报警事件记录"));
            for (const auto &[date, group] : by_day(m_source->events)) {
                m_steps.append([this, date] { return _date_separator(date); });
                for (qsizetype i = 0; i < group.size(); ++i)
                    m_steps.append([this, record = group[i], last = i == group.size() - 1] {
                        return _event_entry(*record, last);
                    });
            }
        } else {
            if (m_source->logs.isEmpty())
                _empty_label(QStringLiteral("暂无处理记录"));
            for (const auto &[date, group] : by_day(m_source->logs)) {
                m_steps.append([this, date] { return _date_separator(date); });
                for (qsizetype i = 0; i < group.size(); ++i)
                    m_steps.append([this, record = group[i], last = i == group.size() - 1] {
                        return _process_entry(*record, last);
                    });
            }
        }
    } catch (const std::exception &e) {
        m_steps.clear();
        logging::diag((events ? QStringLiteral("加载报警事件失败: ") : QStringLiteral("加载处理记录失败: "))
                      + QString::fromUtf8(e.what()));
    }
    m_layout->addStretch();
    _build_pass(generation);
}

void DetailRecordList::_build_pass(int generation)
{
    if (generation != m_generation)
        return; // a newer rebuild took over
    try {
        const qsizetype end = std::min(m_next + ENTRIES_PER_PASS, m_steps.size());
        for (; m_next < end; ++m_next)
            m_layout->insertWidget(m_layout->count() - 1, m_steps[m_next]()); // before the stretch
    } catch (const std::exception &e) {
        m_next = m_steps.size();
        logging::diag((m_kind == Kind::Events ? QStringLiteral("加载报警事件失败: ") : QStringLiteral("加载处理记录失败: "))
                      + QString::fromUtf8(e.what()));
    }
    if (m_next < m_steps.size()) {
        QTimer::singleShot(0, this, [this, generation] { _build_pass(generation); });
        return;
    }
    m_steps.clear();
    m_next = 0;
    emit built();
}

QWidget *DetailRecordList::_date_separator(const QString &date)
{
    auto *holder = new QWidget(m_layout->parentWidget());
    holder->setObjectName(QStringLiteral("date_separator"));
    auto *outer = new QVBoxLayout(holder);
    outer->setContentsMargins(0, 18, 0, 12);
    auto *frame = new QFrame(holder);
    frame->setObjectName(QStringLiteral("date_separator_frame"));
    set_role(frame, "separator_frame");
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(18, 12, 18, 12);
    auto *label = text_label(QStringLiteral("📅 ") + date, "separator", frame);
    label->setWordWrap(false);
    row->addWidget(label);
    auto *line = new QFrame(frame);
    line->setFixedHeight(1);
    set_role(line, "separator_line");
    row->addWidget(line, 1, Qt::AlignVCenter);
    outer->addWidget(frame);
    return holder;
}

QWidget *DetailRecordList::_event_entry(const AlarmRecord &event, bool last_of_day)
{
    auto *entry = new QFrame(m_layout->parentWidget());
    entry->setObjectName(QStringLiteral("event_entry"));
    set_role(entry, last_of_day ? "event_last" : "event");
    auto *row = new QHBoxLayout(entry);
    row->setSpacing(20);

    auto *time_column = new QVBoxLayout;
    const QDateTime local = event.timestamp.toLocalTime();
    time_column->addWidget(text_label(local.toString(QStringLiteral("HH:mm:ss")), "time", entry));
    time_column->addWidget(text_label(local.toString(QStringLiteral("yyyy-MM-dd")), "date", entry));
    row->addLayout(time_column);

    auto *middle = new QVBoxLayout;
    auto *message = text_label(event.message.value_or(QString()), "message", entry);
    message->setObjectName(QStringLiteral("event_message"));
    middle->addWidget(message);
    if (event.health_data) {
        auto *snapshot = text_label(detail_format::snapshot_line(*event.health_data), "snapshot", entry);
        snapshot->setObjectName(QStringLiteral("event_snapshot"));
        middle->addWidget(snapshot);
    }
    row->addLayout(middle, 1);

    auto *id = text_label(detail_format::short_id(event.event_id), "id", entry);
    id->setWordWrap(false);
    row->addWidget(id, 0, Qt::AlignTop);
    return entry;
}

QWidget *DetailRecordList::_process_entry(const ProcessLogRecord &record, bool last_of_day)
{
    auto *entry = new QFrame(m_layout->parentWidget());
    entry->setObjectName(QStringLiteral("process_entry"));
    set_role(entry, last_of_day ? "process_last" : "process");
    auto *row = new QHBoxLayout(entry);
    row->setSpacing(16);
    auto *time = text_label(record.timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                            "action_time", entry);
    time->setWordWrap(false);
    row->addWidget(time);
    auto *action = text_label(detail_format::action_text(record.action.value_or(QString())), "action", entry);
    action->setObjectName(QStringLiteral("process_action"));
    action->setWordWrap(false);
    row->addWidget(action);
    auto *message = text_label(record.message.value_or(QString()) + QStringLiteral("  ")
                                   + record.metric_value_text.value_or(QString()),
                               "action_message", entry);
    message->setObjectName(QStringLiteral("process_message"));
    row->addWidget(message, 1);
    auto *id = text_label(detail_format::short_id(record.event_id), "id", entry);
    id->setWordWrap(false);
    row->addWidget(id);
    return entry;
}

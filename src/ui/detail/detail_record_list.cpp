/*
 * Builds and paints a list of alarm events or of processing records, grouped under a header row
 * per local day. rebuild() turns the loaded records into flat display rows and hands them to the
 * model in one reset; the view then asks the delegate for each row's height and has it paint. The
 * delegate reads the rows through the model's roles and runs the same layout function for the
 * height and for the painting, so the two agree. The rows hold finished texts, so the records are
 * not needed once rebuild() returns.
 */
#include "ui/detail/detail_record_list.h"

#include "core/device_history_reader.h"
#include "ui/detail/detail_format.h"
#include "utils/display_text.h"
#include "utils/logging.h"

#include <QAbstractListModel>
#include <QFontMetrics>
#include <QLabel>
#include <QLinearGradient>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace {

// One display line with its texts already formatted. The type decides which fields are filled: a
// header carries its date, an event has no action or station, a processing line has no snapshot.
struct Row
{
    DetailRecordList::RowType type = DetailRecordList::DayHeader;
    QString date;
    QString time;
    QString message;
    QString snapshot;
    bool has_snapshot = false;
    QString action;
    QString id;
    QString station;
    bool last_of_day = false;
};

// Groups of consecutive records of the same local day, keeping the store's
// newest-first order (so the newest day comes first as well).
template <class Record>
QList<QPair<QString, QList<const Record *>>> by_day(const QList<Record> &records)
{
    // The groups hold pointers into the caller's list, which must outlive the result and stay
    // unchanged while it is in use.
    QList<QPair<QString, QList<const Record *>>> groups;
    for (const Record &record : records) {
        // The day is taken after the change to local time: a record at 23:30 UTC falls on the next
        // day for a clock at UTC+8, where it is 07:30.
        const QString date = record.timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
        // Looks through all the groups, not just the newest one, so a record that arrives out of
        // order still joins its own day and no day gets two headers.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto &group) { return group.first == date; });
        if (it == groups.end())
            groups.append({date, {&record}});
        else
            it->second.append(&record);
    }
    return groups;
}

Row header_row(const QString &date)
{
    Row row;
    row.type = DetailRecordList::DayHeader;
    row.date = date;
    return row;
}

QFont sized(const QFont &base, qreal points, bool bold = false)
{
    QFont font(base);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// Geometry of the entries, in pixels.
constexpr int HEADER_TOP = 18;
// HEADER_TOP and HEADER_BOTTOM are blank space outside the painted band, the two pads lie inside
// it. sizeHint() adds them up and _paint_header() takes the outer two off again: a 25-pixel title
// gives a row of 18 + 2 * 12 + 25 + 12 = 79.
constexpr int HEADER_BOTTOM = 12;
constexpr int HEADER_PAD_X = 18;
constexpr int HEADER_PAD_Y = 12;
constexpr int HEADER_LINE_GAP = 8;
constexpr int EVENT_PAD_X = 9;
constexpr int EVENT_PAD_Y = 20;
constexpr int EVENT_SPACING = 20;
constexpr int EVENT_LINE_GAP = 14;
constexpr int PROCESS_PAD_X = 17;
constexpr int PROCESS_PAD_Y = 17;
constexpr int PROCESS_SPACING = 16;
// Used for measuring and for drawing alike; with different flags the text could break at other
// places than the measured ones and run over the next row.
constexpr int TEXT_FLAGS = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextDontClip;
constexpr int LINE_FLAGS = Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip;

const QColor RULE_COLOR(198, 198, 198, 51);

} // namespace

// Stands outside the unnamed namespace because the header declares the class by name for its
// m_model pointer; inside, it would be a different type.
class DetailRecordModel final : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    // Takes the list by value so that the caller can move it in. The two reset calls must enclose
    // the change: they make the view drop its old indexes and ask for the rows and their heights
    // again.
    void set_rows(QList<Row> rows)
    {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // An index outside the rows gets an empty QVariant instead of a read past the end of the
        // list.
        if (!index.isValid() || index.row() >= m_rows.size())
            return {};
        const Row &row = m_rows[index.row()];
        switch (role) {
        case Qt::DisplayRole:
            return row.type == DetailRecordList::DayHeader ? QStringLiteral("📅 ") + row.date : row.message;
        case DetailRecordList::TypeRole:
            return static_cast<int>(row.type);
        case DetailRecordList::TimeRole:
            return row.time;
        case DetailRecordList::DateRole:
            return row.date;
        case DetailRecordList::MessageRole:
            return row.message;
        case DetailRecordList::SnapshotRole:
            // An invalid QVariant means no readings, and the delegate then leaves out the line and
            // its gap. An empty but valid string would still take a line's height.
            return row.has_snapshot ? QVariant(row.snapshot) : QVariant();
        case DetailRecordList::ActionRole:
            return row.action;
        case DetailRecordList::IdRole:
            return row.id;
        case DetailRecordList::LastOfDayRole:
            return row.last_of_day;
        case DetailRecordList::StationRole:
            return row.station;
        default:
            return {};
        }
    }

private:
    QList<Row> m_rows;
};

namespace {

// Paints each row as the entries were laid out: a day header band, an
// event (time and day | message and readings | id) or a processing line
// (time | action | message | station | id). Heights follow the wrapped texts.
class RecordDelegate final : public QStyledItemDelegate
{
public:
    // Fonts and colours are worked out once, from the view's font and the colour table as they are
    // at construction. The view is the parent as well, which settles who deletes the delegate, as
    // setItemDelegate() takes no ownership.
    RecordDelegate(const QHash<QString, QString> &colors, QListView *view)
        : QStyledItemDelegate(view), m_view(view),
          m_primary(colors.value(QStringLiteral("primary"))),
          m_text(colors.value(QStringLiteral("text_primary"))),
          m_secondary(colors.value(QStringLiteral("text_secondary"))),
          m_hint(colors.value(QStringLiteral("text_hint"))),
          m_time_font(sized(view->font(), 14, true)),
          m_date_font(sized(view->font(), 11)),
          m_message_font(sized(view->font(), 14)),
          m_snapshot_font(sized(view->font(), 12)),
          m_id_font(sized(view->font(), 11)),
          m_action_time_font(sized(view->font(), 13)),
          m_action_font(sized(view->font(), 13, true)),
          m_action_message_font(sized(view->font(), 13)),
          m_header_font(sized(view->font(), 15, true))
    {
    }

    // The height depends on the width, so this reads the viewport and has to be asked again after
    // a resize; the view's Adjust mode sees to that. The floor of 200 pixels keeps a view without
    // a real size yet from wrapping texts into tall columns.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        Q_UNUSED(option);
        // The list's rows span the view: texts wrap at its width.
        const int width = std::max(200, m_view->viewport()->width());
        switch (index.data(DetailRecordList::TypeRole).toInt()) {
        case DetailRecordList::DayHeader:
            return {width, HEADER_TOP + 2 * HEADER_PAD_Y
                               + line(m_header_font, 0, 0, index.data(Qt::DisplayRole).toString()).height() + HEADER_BOTTOM};
        case DetailRecordList::EventEntry:
            return {width, _event_layout(QRect(0, 0, width, 0), index).height};
        default:
            return {width, _process_layout(QRect(0, 0, width, 0), index).height};
        }
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The view hands the same painter to row after row, so the fonts, pens and hints set here
        // are undone by the restore() at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::TextAntialiasing);
        switch (index.data(DetailRecordList::TypeRole).toInt()) {
        case DetailRecordList::DayHeader:
            _paint_header(painter, option.rect, index);
            break;
        case DetailRecordList::EventEntry:
            _paint_event(painter, option.rect, index);
            break;
        default:
            _paint_process(painter, option.rect, index);
            break;
        }
        painter->restore();
    }

private:
    struct EventLayout
    {
        QRect time, date, message, snapshot, id;
        int height = 0;
    };
    struct ProcessLayout
    {
        QRect time, action, message, station, id;
        int height = 0;
    };

    // Measures the text wrapped at the given width in a practically endless height. The result
    // keeps the full width, not the narrower measured one, so drawing breaks the lines where
    // measuring did. The width is at least 1 when the neighbours leave no room, and an empty text
    // still counts one line.
    static QRect wrapped(const QFont &font, int x, int y, int width, const QString &text)
    {
        const QRect bound = QFontMetrics(font).boundingRect(QRect(x, y, std::max(1, width), 100000), TEXT_FLAGS, text);
        return {x, y, std::max(1, width), std::max(bound.height(), QFontMetrics(font).height())};
    }

    // A line's rectangle as drawn: glyphs taken from a fallback face (the
    // Chinese ones) can make it taller than the font's own height.
    static QRect line(const QFont &font, int x, int y, const QString &text)
    {
        // The large area leaves the text its natural width, which is returned. Callers that align
        // to the right measure at x = 0 and then move the result.
        const QRect bound = QFontMetrics(font).boundingRect(QRect(x, y, 100000, 100000), LINE_FLAGS, text);
        return {x, y, bound.width(), std::max(bound.height(), QFontMetrics(font).height())};
    }

    // Puts the time over the date on the left and the id at the right edge; message and readings
    // get what remains between. In a row 800 wide at x = 0, right is 799 - 9 = 790. With an
    // 80-pixel time column and a 100-pixel id, the middle starts at 9 + 80 + 20 = 109 and is 691 -
    // 20 - 109 = 562 wide.
    EventLayout _event_layout(const QRect &rect, const QModelIndex &index) const
    {
        EventLayout l;
        const int top = rect.top() + EVENT_PAD_Y;
        const int left = rect.left() + EVENT_PAD_X;
        const int right = rect.right() - EVENT_PAD_X;
        const QString time = index.data(DetailRecordList::TimeRole).toString();
        const QString date = index.data(DetailRecordList::DateRole).toString();
        l.time = line(m_time_font, left, top, time);
        // QRect::bottom() is the last pixel inside the rectangle, top + height - 1, so the + 1
        // gives the first free one before the gap is added. The same goes for right() in
        // _process_layout().
        l.date = line(m_date_font, left, l.time.bottom() + 1 + EVENT_LINE_GAP, date);
        const int column = std::max(l.time.width(), l.date.width());
        l.id = line(m_id_font, 0, top, index.data(DetailRecordList::IdRole).toString());
        l.id.moveRight(right);
        const int middle_left = left + column + EVENT_SPACING;
        const int middle_width = l.id.left() - EVENT_SPACING - middle_left;
        l.message = wrapped(m_message_font, middle_left, top, middle_width,
                            index.data(DetailRecordList::MessageRole).toString());
        int bottom = std::max(l.message.bottom(), l.date.bottom());
        const QVariant snapshot = index.data(DetailRecordList::SnapshotRole);
        if (snapshot.isValid()) {
            l.snapshot = wrapped(m_snapshot_font, middle_left, l.message.bottom() + 1 + EVENT_LINE_GAP, middle_width,
                                 snapshot.toString());
            bottom = std::max(bottom, l.snapshot.bottom());
        }
        bottom = std::max(bottom, l.id.bottom());
        // The lowest part decides: if it ends at pixel 73 of a row at y = 0, the height is 73 + 1
        // + 20 = 94. Taking off rect.top() makes the result independent of where the row stands.
        l.height = bottom + 1 + EVENT_PAD_Y - rect.top();
        return l;
    }

    // Sets the unwrapped parts first, time and action from the left, id and station from the
    // right, then wraps the message in the space between. A long message makes the row taller
    // while the others keep their widths.
    ProcessLayout _process_layout(const QRect &rect, const QModelIndex &index) const
    {
        ProcessLayout l;
        const int top = rect.top() + PROCESS_PAD_Y;
        const int left = rect.left() + PROCESS_PAD_X;
        const int right = rect.right() - PROCESS_PAD_X;
        const QString time = index.data(DetailRecordList::TimeRole).toString();
        const QString action = index.data(DetailRecordList::ActionRole).toString();
        const QString id = index.data(DetailRecordList::IdRole).toString();
        l.time = line(m_action_time_font, left, top, time);
        l.action = line(m_action_font, l.time.right() + 1 + PROCESS_SPACING, top, action);
        l.id = line(m_id_font, 0, top, id);
        l.id.moveRight(right);
        l.station = line(m_action_message_font, 0, top, index.data(DetailRecordList::StationRole).toString());
        l.station.moveRight(l.id.left() - PROCESS_SPACING);
        const int message_left = l.action.right() + 1 + PROCESS_SPACING;
        l.message = wrapped(m_action_message_font, message_left, top, l.station.left() - PROCESS_SPACING - message_left,
                            index.data(DetailRecordList::MessageRole).toString());
        // The loop after this moves the parts vertically and leaves the columns alone. With a
        // 40-pixel message, a 20-pixel time moves down by (40 - 20) / 2 = 10, from 17 to 27, and
        // the row is 40 + 2 * 17 = 74 high.
        const int content =
            std::max({l.time.height(), l.action.height(), l.message.height(), l.station.height(), l.id.height()});
        // Each part centred on the line, as a row of labels would be.
        for (QRect *part : {&l.time, &l.action, &l.message, &l.station, &l.id})
            part->moveTop(top + (content - part->height()) / 2);
        l.height = content + 2 * PROCESS_PAD_Y;
        return l;
    }

    // rect.bottom() is the row's own last pixel line, so the rule stays inside the row and the
    // next one does not paint over it.
    static void rule_below(QPainter *painter, const QRect &rect)
    {
        painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), RULE_COLOR);
    }

    void _paint_header(QPainter *painter, const QRect &rect, const QModelIndex &index) const
    {
        // The half pixels put the one-pixel outline on pixel centres, which keeps it sharp under
        // antialiasing. A 79-pixel row gives a band of 79 - 18.5 - 12.5 = 48 pixels.
        const QRectF band = QRectF(rect).adjusted(0.5, HEADER_TOP + 0.5, -0.5, -HEADER_BOTTOM - 0.5);
        QPainterPath shape;
        shape.addRoundedRect(band, 8, 8);
        QLinearGradient fill(band.topLeft(), band.topRight());
        QColor edge(91, 141, 239, 26);
        QColor middle(91, 141, 239, 38);
        fill.setColorAt(0, edge);
        fill.setColorAt(0.5, middle);
        fill.setColorAt(1, edge);
        painter->fillPath(shape, fill);
        QColor outline(91, 141, 239, 60);
        painter->setPen(QPen(outline, 1));
        painter->drawPath(shape);
        painter->save();
        // The clip cuts the 4-pixel bar to the band's rounded corners; the inner save() and
        // restore() end it before the title is drawn.
        painter->setClipPath(shape);
        painter->fillRect(QRectF(band.left(), band.top(), 4, band.height()), m_primary);
        painter->restore();

        const QString text = index.data(Qt::DisplayRole).toString();
        QRect label = line(m_header_font, static_cast<int>(band.left()) + 4 + HEADER_PAD_X, 0, text);
        label.moveCenter(QPoint(label.center().x(), static_cast<int>(band.center().y())));
        painter->setFont(m_header_font);
        painter->setPen(m_primary);
        painter->drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, text);
        const int line_left = label.right() + 1 + HEADER_LINE_GAP;
        const int line_right = static_cast<int>(band.right()) - HEADER_PAD_X;
        // The thin line fills the band after the title and is left out when a long title or a
        // narrow view leaves no room.
        if (line_right > line_left)
            painter->fillRect(QRect(line_left, label.center().y(), line_right - line_left, 1), m_primary);
    }

    void _paint_event(QPainter *painter, const QRect &rect, const QModelIndex &index) const
    {
        if (!index.data(DetailRecordList::LastOfDayRole).toBool())
            rule_below(painter, rect);
        // Laid out again on the row's real rectangle: at the same width the parts fall as
        // sizeHint() measured them, shifted to where the row stands.
        const EventLayout l = _event_layout(rect, index);
        painter->setFont(m_time_font);
        painter->setPen(m_text);
        painter->drawText(l.time, LINE_FLAGS, index.data(DetailRecordList::TimeRole).toString());
        painter->setFont(m_date_font);
        painter->setPen(m_secondary);
        painter->drawText(l.date, LINE_FLAGS, index.data(DetailRecordList::DateRole).toString());
        painter->setFont(m_message_font);
        painter->setPen(m_text);
        painter->drawText(l.message, TEXT_FLAGS, index.data(DetailRecordList::MessageRole).toString());
        const QVariant snapshot = index.data(DetailRecordList::SnapshotRole);
        if (snapshot.isValid()) {
            painter->setFont(m_snapshot_font);
            painter->setPen(m_secondary);
            painter->drawText(l.snapshot, TEXT_FLAGS, snapshot.toString());
        }
        painter->setFont(m_id_font);
        painter->setPen(m_hint);
        painter->drawText(l.id, LINE_FLAGS, index.data(DetailRecordList::IdRole).toString());
    }

    void _paint_process(QPainter *painter, const QRect &rect, const QModelIndex &index) const
    {
        if (!index.data(DetailRecordList::LastOfDayRole).toBool())
            rule_below(painter, rect);
        const ProcessLayout l = _process_layout(rect, index);
        painter->setFont(m_action_time_font);
        painter->setPen(m_secondary);
        painter->drawText(l.time, LINE_FLAGS, index.data(DetailRecordList::TimeRole).toString());
        painter->setFont(m_action_font);
        painter->setPen(m_primary);
        painter->drawText(l.action, LINE_FLAGS, index.data(DetailRecordList::ActionRole).toString());
        painter->setFont(m_action_message_font);
        painter->setPen(m_text);
        painter->drawText(l.message, TEXT_FLAGS, index.data(DetailRecordList::MessageRole).toString());
        // The message's font stays set for the station, which _process_layout() measured with it
        // too.
        painter->setPen(m_secondary);
        painter->drawText(l.station, LINE_FLAGS, index.data(DetailRecordList::StationRole).toString());
        painter->setFont(m_id_font);
        painter->setPen(m_hint);
        painter->drawText(l.id, LINE_FLAGS, index.data(DetailRecordList::IdRole).toString());
    }

    QListView *m_view;
    QColor m_primary, m_text, m_secondary, m_hint;
    QFont m_time_font, m_date_font, m_message_font, m_snapshot_font, m_id_font;
    QFont m_action_time_font, m_action_font, m_action_message_font, m_header_font;
};

// Entries inset from the tab's edges, the scroll bar at the edge.
class RecordView final : public QListView
{
public:
    // setViewportMargins() is protected in QAbstractScrollArea, hence the subclass. The margins
    // narrow the viewport, and sizeHint() measures at that narrower width.
    explicit RecordView(QWidget *parent) : QListView(parent) { setViewportMargins(9, 9, 9, 0); }
};

} // namespace

// Builds the title, the model and the view; the list stays empty until rebuild(). kind is fixed
// here and decides the titles, the object names and, later, which half of EventLists is read.
DetailRecordList::DetailRecordList(Kind kind, const QHash<QString, QString> &colors, QWidget *parent)
    : QWidget(parent), m_kind(kind), m_colors(colors)
{
    const bool events = kind == Kind::Events;
    setObjectName(events ? QStringLiteral("events_tab") : QStringLiteral("process_tab"));
    m_layout = new QVBoxLayout(this);
    auto *title = new QLabel(events ? QStringLiteral("📝 最近7天报警事件记录") : QStringLiteral("📋 最近7天处理记录"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16pt; font-weight: bold; color: %1; background: transparent;")
                             .arg(m_colors[QStringLiteral("text_primary")]));
    m_layout->addWidget(title);
    m_model = new DetailRecordModel(this);
    m_view = new RecordView(this);
    m_view->setObjectName(events ? QStringLiteral("events_view") : QStringLiteral("process_view"));
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->viewport()->setAutoFillBackground(false);
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setFocusPolicy(Qt::NoFocus);
    // Rows can be tall, and scrolling item by item would jump a whole row at a time.
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setResizeMode(QListView::Adjust); // wrapped texts take their height at the new width
    m_view->setUniformItemSizes(false);
    m_view->setItemDelegate(new RecordDelegate(m_colors, m_view));
    m_view->setModel(m_model);
    m_layout->addWidget(m_view, 1);
}

DetailRecordList::~DetailRecordList() = default;

const QAbstractItemModel *DetailRecordList::model() const
{
    return m_model;
}

// Replaces the notice for an empty list; an empty text just removes it. The pointer is cleared
// before the early return, so a later call does not delete the same label twice.
void DetailRecordList::_set_empty_text(const QString &text)
{
    delete m_empty;
    m_empty = nullptr;
    if (text.isEmpty())
        return;
    m_empty = new QLabel(text, this);
    m_empty->setObjectName(QStringLiteral("empty_label"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(QStringLiteral("color: #999999; padding: 20px; background: transparent;"));
    // Position 1 lies between the title at 0 and the view.
    m_layout->insertWidget(1, m_empty);
}

// Fills a fresh row list and swaps it in whole. A read error and an exception while formatting end
// the same way: no rows, no notice, one line in the log. The notice about no records therefore
// means that the read worked and found nothing.
void DetailRecordList::rebuild(const EventLists &lists)
{
    const bool events = m_kind == Kind::Events;
    QList<Row> rows;
    QString empty_text;
    try {
        // Each list looks at its own error, so a failure with the events leaves the processing
        // records on show, and the reverse.
        const QString &error = events ? lists.events_error : lists.logs_error;
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());
        if (events) {
            if (lists.events.isEmpty())
                empty_text = QStringLiteral("暂无报警事件记录");
            for (const auto &[date, group] : by_day(lists.events)) {
                rows.append(header_row(date));
                for (qsizetype i = 0; i < group.size(); ++i) {
                    const AlarmRecord &event = *group[i];
                    const QDateTime local = event.timestamp.toLocalTime();
                    Row row;
                    row.type = EventEntry;
                    row.time = local.toString(QStringLiteral("HH:mm:ss"));
                    row.date = local.toString(QStringLiteral("yyyy-MM-dd"));
                    row.message = event.message.value_or(QString());
                    if (event.health_data) {
                        row.has_snapshot = true;
                        row.snapshot = detail_format::snapshot_line(*event.health_data);
                    }
                    row.id = detail_format::short_id(event.event_id);
                    row.last_of_day = i == group.size() - 1;
                    rows.append(row);
                }
            }
        } else {
            if (lists.logs.isEmpty())
                empty_text = QStringLiteral("暂无处理记录");
            for (const auto &[date, group] : by_day(lists.logs)) {
                rows.append(header_row(date));
                for (qsizetype i = 0; i < group.size(); ++i) {
                    const ProcessLogRecord &record = *group[i];
                    Row row;
                    row.type = ProcessEntry;
                    row.date = date;
                    row.time = record.timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                    row.action = detail_format::action_text(record.action.value_or(QString()));
                    row.message = record.message.value_or(QString()) + QStringLiteral("  ")
                                  + record.metric_value_text.value_or(QString());
                    row.id = detail_format::short_id(record.event_id);
                    // Another station's name came over the broker: shown as plain text, cleaned.
                    const QString station = display_text::cleaned(record.station).trimmed();
                    // A record without a name, or with one that is blank after cleaning, gets this
                    // station's own name.
                    row.station = QStringLiteral("站点：") + (station.isEmpty() ? m_own_station : station);
                    row.last_of_day = i == group.size() - 1;
                    rows.append(row);
                }
            }
        }
    } catch (const std::exception &e) {
        // Rows built before the exception are dropped, so a half-filled list is not shown.
        rows.clear();
        empty_text.clear();
        logging::diag((events ? QStringLiteral("加载报警事件失败: ") : QStringLiteral("加载处理记录失败: "))
                      + QString::fromUtf8(e.what()));
    }
    _set_empty_text(empty_text);
    // Outside the try block, so the model is reset after a failure as well and old rows do not
    // stay behind.
    m_model->set_rows(std::move(rows));
}

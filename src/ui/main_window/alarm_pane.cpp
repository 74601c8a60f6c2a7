/*
 * Lays out a column of title, alarm list, handling panel and last-action line, and keeps them in
 * step with the ward. Hub signals and a one-second timer lead to a refresh that reads the model
 * first, then the panel, and last matches the two so that the row open in the panel gets its
 * outline. A press on a row, or open_alarm(), goes to the panel; a choice made there comes back as
 * a signal, is noted in the model and is passed on to the pane's listeners. Rows are painted by
 * hand from model roles, with sizes from the same font functions that set the row height.
 */
#include "ui/main_window/alarm_pane.h"

#include "models/alarm_priority.h"
#include "models/device_data.h"
#include "ui/main_window/alarm_handling_panel.h"
#include "ui/main_window/alarm_pane_model.h"
#include "ui/theme/theme_manager.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Taken off both the top and the bottom of each row's box, which is why row_height() adds it
// twice.
constexpr int ROW_GAP = 3;      // between two rows
constexpr int STRIP_WIDTH = 30; // the priority mark at the left
constexpr int PAD = 8;

struct PaneColors
{
    QColor surface;
    QColor text;
    QColor secondary;
    QColor outline; // the row open in the panel
};

// Text and secondary repeat the values in _apply_style(), so the hand-painted rows match the
// labels; change both places together.
PaneColors pane_colors(bool dark)
{
    if (dark)
        return {QColor(0x1F, 0x23, 0x26), QColor(Qt::white), QColor(0xC8, 0xCC, 0xD0), QColor(Qt::white)};
    return {QColor(Qt::white), QColor(0x21, 0x21, 0x21), QColor(0x55, 0x5B, 0x61), QColor(0x21, 0x21, 0x21)};
}

// Linear mix per channel: amount 0 gives base, 1 gives over, and fractions are cut off. A channel
// going from 255 towards 0 at 0.22 becomes 198.
QColor blend(const QColor &base, const QColor &over, double amount)
{
    const auto mix = [amount](int a, int b) { return static_cast<int>(a + (b - a) * amount); };
    return QColor(mix(base.red(), over.red()), mix(base.green(), over.green()), mix(base.blue(), over.blue()));
}

// Draws one alarm: sounding rows in their full priority colour, paused ones
// tinted with it, latched (ended, to be acknowledged) ones outlined by it;
// a mark with the priority's name at the left for whoever cannot tell the colours.
class AlarmRowDelegate final : public QStyledItemDelegate
{
public:
    // Holds a reference to the pane's own flag, not a copy: a theme change needs only a repaint,
    // but the flag must outlive the delegate.
    explicit AlarmRowDelegate(const bool &dark, QObject *parent)
        : QStyledItemDelegate(parent)
        , m_dark(dark)
    {
    }

    // Ignores the index because the list is set to uniform item sizes; a height that varied by row
    // would break that promise.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return {AlarmPane::MIN_WIDTH, AlarmPane::row_height()};
    }

    // Paints back to front: fill, priority mark, outlines, then the two text lines. The base class
    // paint is not called, so anything a row should show has to be drawn here.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const PaneColors colors = pane_colors(m_dark);
        const auto priority = static_cast<AlarmPriority>(index.data(AlarmPaneModel::PriorityRole).toInt());
        const auto state = static_cast<AlarmPaneRow::State>(index.data(AlarmPaneModel::StateRole).toInt());
        const QColor color = priority_color(priority);
        // The 2 px at the sides and ROW_GAP above and below leave room for the latched outline,
        // whose 3 px pen reaches 1.5 px beyond the box.
        const QRect box = option.rect.adjusted(2, ROW_GAP, -2, -ROW_GAP);

        // These defaults stand for latched rows, which keep the plain surface and differ only by
        // their outline.
        QColor background = colors.surface;
        QColor text = colors.text;
        QColor secondary = colors.secondary;
        if (state == AlarmPaneRow::State::SOUNDING) {
            background = color;
            // The secondary colour is chosen for the plain surface, so on a full priority fill
            // both texts take the colour meant for that priority.
            text = secondary = text_on_priority(priority);
        } else if (state == AlarmPaneRow::State::PAUSED) {
            background = blend(colors.surface, color, m_dark ? 0.30 : 0.22);
        }

        // The view shares one painter between rows; save and the restore at the end keep this
        // row's pen, font and render hint from leaking into the next.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(box), 8, 8);
        painter->fillPath(shape, background);
        // The mark: always the full colour, its priority's name on it.
        QPainterPath strip;
        strip.addRoundedRect(QRectF(box.left(), box.top(), STRIP_WIDTH, box.height()), 8, 8);
        strip.addRect(QRectF(box.left() + STRIP_WIDTH / 2.0, box.top(), STRIP_WIDTH / 2.0, box.height()));
        // A sounding row is already filled with the plain colour, so its mark takes a darker shade
        // to stand apart.
        painter->fillPath(strip.simplified(), state == AlarmPaneRow::State::SOUNDING ? color.darker(135) : color);
        painter->setPen(state == AlarmPaneRow::State::SOUNDING && priority != AlarmPriority::HIGH
                            ? QColor(Qt::white)
                            : text_on_priority(priority));
        painter->setFont(AlarmPane::row_font(AlarmPane::RowText::SINCE));
        painter->drawText(QRect(box.left(), box.top(), STRIP_WIDTH, box.height()), Qt::AlignCenter,
                          info_of(priority).display.toString());
        if (state == AlarmPaneRow::State::LATCHED) {
            painter->setPen(QPen(color, 3, Qt::DashLine));
            painter->drawPath(shape);
        }
        if (index.data(AlarmPaneModel::OpenRole).toBool()) {
            // Inset by 2 with a 4 px pen, the line's outer edge falls on the box's edge, so the
            // outer half of a latched row's dashes still shows around it.
            painter->setPen(QPen(colors.outline, 4));
            painter->drawRoundedRect(QRectF(box).adjusted(2, 2, -2, -2), 7, 7);
        }

        const QRect inner = box.adjusted(STRIP_WIDTH + PAD, 0, -PAD, 0);
        const QFont room_font = AlarmPane::row_font(AlarmPane::RowText::ROOM);
        const QFont baby_font = AlarmPane::row_font(AlarmPane::RowText::BABY);
        const QFont alarm_font = AlarmPane::row_font(AlarmPane::RowText::ALARM);
        const QFont since_font = AlarmPane::row_font(AlarmPane::RowText::SINCE);
        const QFont state_font = AlarmPane::row_font(AlarmPane::RowText::STATE);
        const int line1 = AlarmPane::line_height(room_font);
        const int line2 = AlarmPane::line_height(alarm_font);
        // Centres the two lines as one block. At the standard height of 76 the box is 70 high and
        // the lines take 34 + 32, so the text starts 2 px down; max() keeps it from starting above
        // a lower box.
        const int top = inner.top() + std::max(0, (inner.height() - line1 - line2) / 2);
        const QRect first(inner.left(), top, inner.width(), line1);
        const QRect second(inner.left(), top + line1, inner.width(), line2);

        // Line one: room, baby, and the time it began at the right.
        const QString room = index.data(AlarmPaneModel::RoomRole).toString();
        const QString since = index.data(AlarmPaneModel::SinceTextRole).toString();
        const int since_width = QFontMetrics(since_font).horizontalAdvance(since);
        const int room_width = QFontMetrics(room_font).horizontalAdvance(room);
        painter->setPen(text);
        painter->setFont(room_font);
        painter->drawText(first, Qt::AlignLeft | Qt::AlignVCenter, room);
        painter->setPen(secondary);
        painter->setFont(since_font);
        painter->drawText(first, Qt::AlignRight | Qt::AlignVCenter, since);
        const int baby_left = first.left() + room_width + PAD;
        const int baby_width = first.right() - since_width - PAD - baby_left;
        // With no space left the name is dropped rather than drawn over the time.
        if (baby_width > 0) {
            painter->setPen(text);
            painter->setFont(baby_font);
            const QString baby = QFontMetrics(baby_font).elidedText(index.data(AlarmPaneModel::BabyRole).toString(),
                                                                    Qt::ElideRight, baby_width);
            painter->drawText(QRect(baby_left, first.top(), baby_width, first.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, baby);
        }

        // Line two: the alarm, and its state at the right.
        const QString state_text = index.data(AlarmPaneModel::StateTextRole).toString();
        const int state_width = QFontMetrics(state_font).horizontalAdvance(state_text);
        painter->setPen(text);
        painter->setFont(state_font);
        painter->drawText(second, Qt::AlignRight | Qt::AlignVCenter, state_text);
        painter->setFont(alarm_font);
        // The state keeps its full width and the alarm text is shortened instead; max() stops a
        // long state from producing a negative width.
        const int alarm_width = std::max(0, second.width() - state_width - PAD);
        painter->drawText(QRect(second.left(), second.top(), alarm_width, second.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(alarm_font).elidedText(index.data(AlarmPaneModel::AlarmTextRole).toString(),
                                                              Qt::ElideRight, alarm_width));
        painter->restore();
    }

private:
    const bool &m_dark;
};

// The list, with a word of its own when the ward is quiet.
class AlarmListView final : public QListView
{
public:
    explicit AlarmListView(const bool &dark, QWidget *parent)
        : QListView(parent)
        , m_dark(dark)
    {
    }

protected:
    // The base class paints first, so the message lies on top of the empty list. A missing model
    // counts as empty.
    void paintEvent(QPaintEvent *event) override
    {
        QListView::paintEvent(event);
        if (model() && model()->rowCount() > 0)
            return;
        // In a scroll area the paint event belongs to the viewport, so the painter must be opened
        // on that and not on the view itself.
        QPainter painter(viewport());
        painter.setPen(pane_colors(m_dark).secondary);
        painter.setFont(AlarmPane::row_font(AlarmPane::RowText::BABY));
        painter.drawText(viewport()->rect().adjusted(PAD, PAD * 3, -PAD, 0), Qt::AlignHCenter | Qt::AlignTop,
                         QStringLiteral("当前无警报"));
    }

private:
    const bool &m_dark;
};

} // namespace

AlarmPane::AlarmPane(DeviceHub &hub, ThemeManager *theme, QWidget *parent)
    : QFrame(parent)
    , m_hub(hub)
{
    // The object names set here are the selectors in _apply_style(); renaming one without the
    // other loses its styling.
    setObjectName(QStringLiteral("alarm_pane"));
    // The window's theme switch leaves the pane to restyle itself.
    setProperty(ThemeManager::OWN_THEME_LOOK, true);
    setMinimumWidth(MIN_WIDTH);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // Set before the list and delegate are built, as both are handed a reference to it. Without a
    // theme manager the pane starts light.
    m_dark = theme && theme->theme() == Theme::Dark;

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("alarm_pane_title"));
    column->addWidget(m_title);

    m_model = new AlarmPaneModel(hub, this);
    m_list = new AlarmListView(m_dark, this);
    m_list->setObjectName(QStringLiteral("alarm_list"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new AlarmRowDelegate(m_dark, m_list));
    // Lets the view measure one row for all of them, which holds because the delegate's size hint
    // is constant.
    m_list->setUniformItemSizes(true);
    // The pressed row is marked through the model's OpenRole instead, so the mark follows the
    // panel and not the last click. Clicks are still reported.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setFrameShape(QFrame::NoFrame);
    // The page keys stay the window's (they ignore all alarms), not the list's.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setMouseTracking(false);
    connect(m_list, &QListView::clicked, this, &AlarmPane::_on_row_clicked);
    // The stretch of 1 gives the list the spare height, so it is the list that shrinks when the
    // panel opens.
    column->addWidget(m_list, 1);

    m_panel = new AlarmHandlingPanel(hub, this);
    column->addWidget(m_panel);
    connect(m_panel, &AlarmHandlingPanel::alarm_handled, this,
            [this](const QString &key, AlarmCategory category, DeviceHub::AlarmChoice choice,
                   const QString &event_id, const QString &summary) {
                // The order matters: the model learns of the choice before refresh() reads the
                // ward again, and listeners are told last, when the pane already shows the result.
                m_model->remember_choice(event_id, choice);
                m_last_action->setText(summary);
                refresh();
                emit alarm_handled(key, category, choice);
            });
    // However the panel closes, this takes the outline off its row and turns Escape off again.
    connect(m_panel, &AlarmHandlingPanel::closed, this, &AlarmPane::_sync_open);

    // Kept two lines high whatever it says: nothing above it moves when it changes.
    m_last_action = new QLabel(QStringLiteral("点选一条警报进行处理"), this);
    m_last_action->setObjectName(QStringLiteral("alarm_pane_last_action"));
    m_last_action->setWordWrap(true);
    m_last_action->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(m_last_action);

    // Escape folds the panel away without acting: a stray key never decides an alarm.
    m_escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Window-wide because the list takes no focus, so the pane may not hold it when the key is
    // pressed. It is enabled only while the panel is open, leaving Escape free for the window
    // otherwise.
    m_escape->setContext(Qt::WindowShortcut);
    m_escape->setEnabled(false);
    connect(m_escape, &QShortcut::activated, m_panel, &AlarmHandlingPanel::close_panel);

    // At once, and only the device that changed: a block redraws every baby.
    connect(&hub, &DeviceHub::alarms_handled, this, &AlarmPane::_refresh_device);
    // The key is passed on as the leaving device, because its record may still be in the hub when
    // this arrives.
    connect(&hub, &DeviceHub::device_removed, this, [this](const QString &key) { refresh(key); });
    m_tick = new QTimer(this);
    m_tick->setInterval(TICK_MS);
    connect(m_tick, &QTimer::timeout, this, [this] { refresh(); });
    m_tick->start();
    if (theme) {
        connect(theme, &ThemeManager::theme_changed, this,
                [this](const QString &name) { set_dark(theme_names::parse(name) == Theme::Dark); });
    }

    // Both calls come last because they reach the panel, title and shortcut through their
    // pointers, which must be set by then.
    _apply_style();
    refresh();
}

AlarmPane::~AlarmPane() = default;

// Starts from the application font to keep its family, then fixes the size in pixels, which
// line_height() relies on. Measuring and painting both come here, so a size changed here changes
// the row height too.
QFont AlarmPane::row_font(RowText text)
{
    QFont font = QApplication::font();
    switch (text) {
    case RowText::ROOM:
        font.setPixelSize(26);
        font.setBold(true);
        break;
    case RowText::BABY:
        font.setPixelSize(22);
        break;
    case RowText::ALARM:
        font.setPixelSize(24);
        font.setBold(true);
        break;
    case RowText::SINCE:
        font.setPixelSize(MIN_TEXT_PX);
        break;
    case RowText::STATE:
        font.setPixelSize(22);
        font.setBold(true);
        break;
    }
    return font;
}

// Needs a font sized in pixels, since Qt returns -1 for pixelSize() when the size was set in
// points. The 26 px room font gives 34.
int AlarmPane::line_height(const QFont &font)
{
    // The glyphs' own height, not the CJK font's generous line gap: two
    // lines of a row belong together.
    return font.pixelSize() + 8;
}

// Each line is as high as its taller font: 34 for the room and 32 for the alarm. With two gaps of
// 3 and 4 px spare that makes 76, above the 44 px minimum.
int AlarmPane::row_height()
{
    const int line1 = std::max(line_height(row_font(RowText::ROOM)), line_height(row_font(RowText::SINCE)));
    const int line2 = std::max(line_height(row_font(RowText::ALARM)), line_height(row_font(RowText::STATE)));
    return std::max(MIN_ROW_PX, line1 + line2 + 2 * ROW_GAP + 4);
}

// Only the width is fixed; the height still comes from the layout.
QSize AlarmPane::sizeHint() const
{
    return {PREFERRED_WIDTH, QFrame::sizeHint().height()};
}

QString AlarmPane::last_action_text() const
{
    return m_last_action->text();
}

// The key is lowered to match the form used for the panel's and model's keys. When the panel
// refuses, it stays as it was, so the sync afterwards is right in both cases.
bool AlarmPane::open_alarm(const QString &key, AlarmCategory category)
{
    const bool opened = m_panel->open_category(key.toLower(), category);
    _sync_open();
    return opened;
}

void AlarmPane::_on_row_clicked(const QModelIndex &index)
{
    // A null row means the index no longer leads to an alarm, and the press is ignored.
    const AlarmPaneRow *row = m_model->row(index.row());
    if (!row)
        return;
    m_panel->open_alarm(row->key, row->type);
    _sync_open();
}

// The model goes first: _update_title() counts its rows and _sync_open() searches them for the
// panel's episode, so both must run after it.
void AlarmPane::refresh(const QString &leaving)
{
    m_model->refresh(leaving);
    m_panel->refresh(leaving);
    _update_title();
    _sync_open();
}

// The light path for a single device. The panel is refreshed only when it is open on that device;
// for others its content cannot have changed.
void AlarmPane::_refresh_device(const QString &key)
{
    m_model->refresh_device(key.toLower());
    if (m_panel->is_open() && m_panel->key() == key.toLower())
        m_panel->refresh();
    _update_title();
    _sync_open();
}

// Derives the Escape state and the outlined row from the panel each time, so neither can drift
// from it. Call it after anything that may open, close or switch the panel, or change the rows.
void AlarmPane::_sync_open()
{
    m_escape->setEnabled(m_panel->is_open());
    std::optional<AlarmPaneRow> open;
    if (m_panel->is_open()) {
        for (const AlarmPaneRow &row : m_model->rows()) {
            // Device and type alone are not enough: the start time must be equal too, so a newer
            // episode of the same alarm is not outlined as the one being handled. Without a match
            // the outline goes, though the panel may still be open.
            if (row.key == m_panel->key() && row.type == m_panel->alarm_type()
                && row.since_steady == m_panel->since_steady()) {
                open = row;
                break;
            }
        }
    }
    m_model->set_open(open);
}

void AlarmPane::_update_title()
{
    const int count = m_model->rowCount();
    const QString text = count > 0 ? QStringLiteral("警报列表（%1）").arg(count) : QStringLiteral("警报列表");
    // This runs on every tick, so the label is touched only when the count has changed.
    if (m_title->text() != text)
        m_title->setText(text);
}

void AlarmPane::set_dark(bool dark)
{
    if (m_dark == dark)
        return;
    // Must be set before the repaint below, as the delegate and the list read this very flag while
    // painting.
    m_dark = dark;
    m_panel->set_dark(dark);
    _apply_style();
    // The rows' colours come from the delegate, not the style sheet, so the viewport is told to
    // repaint.
    m_list->viewport()->update();
}

void AlarmPane::_apply_style()
{
    m_panel->set_dark(m_dark);
    const QString background = m_dark ? QStringLiteral("#161819") : QStringLiteral("#EEF1F4");
    const QString text = m_dark ? QStringLiteral("#FFFFFF") : QStringLiteral("#212121");
    const QString secondary = m_dark ? QStringLiteral("#C8CCD0") : QStringLiteral("#555B61");
    const QString border = m_dark ? QStringLiteral("#3A4046") : QStringLiteral("#C9CED3");
    // The markers are filled by position: %1 background, %2 text, %3 secondary, %4 border, the
    // last used for both the edge and the scroll handle. The 56 px minimum of the last-action
    // label equals two lines of its 20 px text at line_height()'s 28.
    setStyleSheet(QStringLiteral(
        "QFrame#alarm_pane { background: %1; border: none; border-left: 2px solid %4; }"
        "QLabel#alarm_pane_title { font-size: 24px; font-weight: bold; color: %2; background: transparent; }"
        "QListView#alarm_list { background: transparent; border: none; }"
        "QListView#alarm_list QScrollBar:vertical { width: 14px; background: transparent; }"
        "QListView#alarm_list QScrollBar::handle:vertical { background: %4; min-height: 40px; border-radius: 7px; }"
        "QListView#alarm_list QScrollBar::add-line:vertical, QListView#alarm_list QScrollBar::sub-line:vertical"
        " { height: 0px; }"
        "QLabel#alarm_pane_last_action { font-size: 20px; color: %3; background: transparent; min-height: 56px; }")
                      .arg(background, text, secondary, border));
}

/*
 * Lays out and paints a row of alarm tiles from a list of entries. set_entries stores the list and
 * fills one tile per entry; _arrange then uses each tile's natural_width to choose which are shown
 * and which are counted on the more button, and a resize repeats that step alone. Tiles are added
 * when the list grows and hidden, not deleted, when it shrinks. The shared CardTicker drives the
 * flash by prompting repaints, and a tile reads the phase while it paints. With no entries the
 * strip paints a quiet line itself.
 */
#include "ui/main_window/pinned_alarm_strip.h"

#include "ui/card/card_ticker.h"
#include "ui/card/device_card.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

namespace {

constexpr int TILE_PADDING = 12;
constexpr int TEXT_GAP = 10;
// Fixed, so that _arrange can reserve the button's place before it knows the number on it.
constexpr int MORE_WIDTH = 72;
constexpr qreal TILE_RADIUS = 8.0;
// Whole-pixel advances round down: a text measured to its width may still be cut.
constexpr int TEXT_SLACK = 2;

// Linear per channel: t = 0 gives a and t = 1 gives b, so 0.2 blended towards 1.0 at 0.55 becomes
// 0.64. Alpha is not carried over; the result is opaque.
QColor blend(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// The flash's second phase: dark red under white text, pale yellow under
// dark text, so the words read in both phases.
QColor weak_fill(AlarmPriority priority)
{
    const QColor strong = DeviceCard::priority_color(priority);
    switch (priority) {
    case AlarmPriority::HIGH:
        return strong.darker(165);
    case AlarmPriority::MEDIUM:
        return blend(strong, Qt::white, 0.55);
    // Both phases share one colour here, so a low alarm's tile does not change as it blinks.
    case AlarmPriority::LOW:
        break;
    }
    return strong;
}

QColor ink_of(AlarmPriority priority)
{
    return priority == AlarmPriority::MEDIUM ? QColor(0x1A, 0x1A, 0x1A) : QColor(Qt::white);
}

QString room_text(const PinnedAlarmStrip::Entry &entry)
{
    return entry.room.isEmpty() ? QStringLiteral("未设置") : entry.room;
}

QString baby_text(const PinnedAlarmStrip::Entry &entry)
{
    return entry.baby.isEmpty() ? QStringLiteral("未命名") : entry.baby;
}

} // namespace

// ---------------------------------------------------------------- tile

PinnedAlarmTile::PinnedAlarmTile(QWidget *parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("pinned_alarm_tile"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus); // the page keys belong to the window
    setFixedHeight(PinnedAlarmStrip::TILE_HEIGHT);
}

QFont PinnedAlarmTile::strong_font()
{
    QFont font;
    font.setPixelSize(22);
    font.setBold(true);
    return font;
}

QFont PinnedAlarmTile::name_font()
{
    QFont font;
    font.setPixelSize(19);
    font.setWeight(QFont::DemiBold);
    return font;
}

void PinnedAlarmTile::set_entry(const PinnedAlarmStrip::Entry &entry)
{
    if (entry == m_entry)
        return;
    m_entry = entry;
    // paintEvent does not draw the button's text; it works from m_entry.
    setText(room_text(entry) + QLatin1Char(' ') + baby_text(entry) + QLatin1Char(' ') + entry.alarm);
    // The three values go in through one arg call, so a "%1" inside a name is not taken for a
    // placeholder.
    setToolTip(QStringLiteral("房间 %1  宝宝 %2  %3（点击处理）").arg(room_text(entry), baby_text(entry), entry.alarm));
    update();
}

// Must add up the same parts as paintEvent. Texts 60, 80 and 150 wide give 24 + 60 + 10 + 80 + 10
// + 150 + 6 = 340; painting at 340 then leaves the name 82, its 80 plus the slack.
int PinnedAlarmTile::natural_width() const
{
    const QFontMetrics strong(strong_font());
    const QFontMetrics name(name_font());
    const int width = 2 * TILE_PADDING + strong.horizontalAdvance(room_text(m_entry)) + TEXT_GAP
                      + name.horizontalAdvance(baby_text(m_entry)) + TEXT_GAP
                      + strong.horizontalAdvance(m_entry.alarm) + 3 * TEXT_SLACK;
    return std::min(width, PinnedAlarmStrip::MAX_TILE_WIDTH);
}

// The phase is asked for at each call and not stored, so tiles of one priority flash together,
// even one that has just appeared.
QColor PinnedAlarmTile::fill_color() const
{
    return CardTicker::shared().blink_phase(m_entry.priority) ? DeviceCard::priority_color(m_entry.priority)
                                                              : weak_fill(m_entry.priority);
}

QColor PinnedAlarmTile::ink_color() const
{
    return ink_of(m_entry.priority);
}

void PinnedAlarmTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), TILE_RADIUS, TILE_RADIUS);
    painter.fillPath(shape, isDown() ? fill_color().darker(115) : fill_color());

    // Room and alarm whole where they can be; the name gives way first.
    const QFontMetrics strong(strong_font());
    const QFontMetrics name(name_font());
    const QString room = room_text(m_entry);
    int left = TILE_PADDING;
    const int right = width() - TILE_PADDING;
    // Widths are claimed in order: room, alarm, then the name from what is left. In a 440 wide
    // tile with a room of 60 and an alarm of 150, they are 62, 152 and 416 - 62 - 152 - 20 = 182.
    // The max with 0 keeps a very narrow tile from giving negative widths.
    const int room_w = std::min(strong.horizontalAdvance(room) + TEXT_SLACK, std::max(0, right - left));
    const int alarm_w = std::min(strong.horizontalAdvance(m_entry.alarm) + TEXT_SLACK,
                                 std::max(0, right - left - room_w - TEXT_GAP));
    const int name_w = std::max(0, right - left - room_w - alarm_w - 2 * TEXT_GAP);

    painter.setPen(ink_color());
    painter.setFont(strong_font());
    painter.drawText(QRect(left, 0, room_w, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     strong.elidedText(room, Qt::ElideRight, room_w));
    left += room_w + TEXT_GAP;
    painter.setFont(name_font());
    painter.drawText(QRect(left, 0, name_w, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     name.elidedText(baby_text(m_entry), Qt::ElideRight, name_w));
    left += name_w + TEXT_GAP;
    painter.setFont(strong_font());
    // The alarm takes all that remains up to the right padding, so its rectangle stays inside the
    // tile even when the name has shrunk to nothing.
    painter.drawText(QRect(left, 0, right - left, height()), Qt::AlignRight | Qt::AlignVCenter,
                     strong.elidedText(m_entry.alarm, Qt::ElideRight, right - left));
}

// ---------------------------------------------------------------- strip

PinnedAlarmStrip::PinnedAlarmStrip(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("pinned_alarm_strip"));
    // What the layout gives it, not what the tiles would like: the strip
    // never widens the window.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(TILE_HEIGHT);
    m_more = new QPushButton(this);
    m_more->setObjectName(QStringLiteral("pinned_alarm_more"));
    m_more->setCursor(Qt::PointingHandCursor);
    m_more->setFocusPolicy(Qt::NoFocus);
    m_more->setFixedSize(MORE_WIDTH, TILE_HEIGHT);
    m_more->hide();
    connect(m_more, &QAbstractButton::clicked, this, [this] {
        const qsizetype first_without = m_tiles.size() - m_more_count;
        if (m_more_count > 0 && first_without >= 0 && first_without < m_entries.size())
            emit more_requested(m_entries.at(first_without).mac_address);
    });
    // The phase argument is ignored because fill_color asks the ticker itself; the signal only
    // says which priority has to be repainted.
    connect(&CardTicker::shared(), &CardTicker::blink, this, [this](AlarmPriority priority, bool) {
        for (PinnedAlarmTile *tile : std::as_const(m_tiles)) {
            if (tile->isVisible() && tile->entry().priority == priority)
                tile->update();
        }
    });
}

PinnedAlarmStrip::~PinnedAlarmStrip() = default;

void PinnedAlarmStrip::set_entries(const QList<Entry> &entries)
{
    if (entries == m_entries)
        return;
    const bool was_empty = m_entries.isEmpty();
    m_entries = entries;
    // sizeHint depends on whether there are entries, not on how many, so the layout needs telling
    // only when that changes.
    if (was_empty != m_entries.isEmpty())
        updateGeometry();
    while (m_tiles.size() < m_entries.size()) {
        // The strip is the parent and so owns the tile; m_tiles holds plain pointers.
        auto *tile = new PinnedAlarmTile(this);
        // The entry is read at the press, not captured here, because set_entry gives the same tile
        // other alarms later.
        connect(tile, &QAbstractButton::clicked, this, [this, tile] {
            emit alarm_action_requested(tile->entry().mac_address, tile->entry().category);
        });
        m_tiles.append(tile);
    }
    for (qsizetype i = 0; i < m_tiles.size(); ++i) {
        if (i < m_entries.size())
            m_tiles.at(i)->set_entry(m_entries.at(i));
    }
    _arrange();
    update();
}

QList<PinnedAlarmTile *> PinnedAlarmStrip::shown_tiles() const
{
    QList<PinnedAlarmTile *> shown;
    for (PinnedAlarmTile *tile : m_tiles) {
        // Judged relative to the strip, so the answer also holds while the strip or its window is
        // hidden; isVisible would then report no tile.
        if (tile->isVisibleTo(this))
            shown.append(tile);
    }
    return shown;
}

void PinnedAlarmStrip::restyle(const QColor &quiet_text)
{
    m_quiet_text = quiet_text;
    update();
}

void PinnedAlarmStrip::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _arrange();
}

void PinnedAlarmStrip::_arrange()
{
    // Left to right while they fit; a "+N" for the rest.
    const int available = width();
    const qsizetype count = m_entries.size();
    QList<int> widths;
    widths.reserve(count);
    // Relies on set_entries having made at least one tile per entry before this runs.
    for (qsizetype i = 0; i < count; ++i)
        widths.append(m_tiles.at(i)->natural_width());
    qsizetype fitting = 0;
    int used = 0;
    for (; fitting < count; ++fitting) {
        // Every tile but the last must also leave room for the button. With 500 available and
        // three tiles of 200, the second passes at 408 + 80 = 488, the third would need 616, and
        // the button lands at 416. Two such tiles fit into 408 with no button.
        const int more_room = fitting + 1 < count ? TILE_SPACING + MORE_WIDTH : 0;
        const int next = used + (fitting > 0 ? TILE_SPACING : 0) + widths.at(fitting);
        if (next + more_room > available)
            break;
        used = next;
    }
    // One tile at least, narrowed to what there is: the most urgent alarm is
    // never only a "+N".
    const bool squeeze_first = fitting == 0 && count > 0;
    if (squeeze_first)
        fitting = 1;

    int x = 0;
    for (qsizetype i = 0; i < m_tiles.size(); ++i) {
        PinnedAlarmTile *tile = m_tiles.at(i);
        if (i >= fitting) {
            tile->hide();
            continue;
        }
        int w = widths.at(i);
        // With 300 available, three entries and a first tile of 440, the tile gets 300 - 80 = 220
        // and the button starts at 228. The floor of 1 covers a strip that has no width yet.
        if (squeeze_first)
            w = std::max(1, available - (count > 1 ? TILE_SPACING + MORE_WIDTH : 0));
        tile->setGeometry(x, 0, w, TILE_HEIGHT);
        tile->show();
        x += w + TILE_SPACING;
    }
    m_more_count = static_cast<int>(count - fitting);
    if (m_more_count > 0) {
        // In the colour of the most urgent alarm it stands for.
        AlarmPriority top = m_entries.at(fitting).priority;
        // Scans all the hidden entries instead of trusting the first to be the most urgent.
        for (qsizetype i = fitting; i < count; ++i) {
            if (more_urgent(m_entries.at(i).priority, top))
                top = m_entries.at(i).priority;
        }
        m_more->setText(QStringLiteral("+%1").arg(m_more_count));
        m_more->setToolTip(QStringLiteral("还有 %1 个视野外的警报，点击查看").arg(m_more_count));
        m_more->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                             " font-size: 20px; font-weight: bold; padding: 0px; }")
                                  .arg(DeviceCard::priority_color(top).name(), ink_of(top).name()));
        m_more->move(x, 0);
        m_more->show();
    } else {
        m_more->hide();
    }
}

QFont PinnedAlarmStrip::_quiet_font()
{
    QFont font;
    font.setPixelSize(15);
    return font;
}

QSize PinnedAlarmStrip::sizeHint() const
{
    const int quiet = QFontMetrics(_quiet_font()).horizontalAdvance(QStringLiteral("视野外没有未处理的警报")) + TEXT_SLACK;
    // With entries present the wish is 0 wide, so long alarm texts do not push on the layout
    // around the strip.
    return QSize(m_entries.isEmpty() ? quiet : 0, TILE_HEIGHT);
}

QSize PinnedAlarmStrip::minimumSizeHint() const
{
    return QSize(0, TILE_HEIGHT);
}

void PinnedAlarmStrip::paintEvent(QPaintEvent *)
{
    // The tiles are child widgets that paint themselves; the strip's own painting is only the
    // quiet line.
    if (!m_entries.isEmpty())
        return;
    QPainter painter(this);
    painter.setFont(_quiet_font());
    painter.setPen(m_quiet_text);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("视野外没有未处理的警报"));
}

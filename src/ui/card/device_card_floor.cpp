// The readability floor of a card and the scaling of its parts. Every width
// and height is measured with the fonts the card draws with.
#include "ui/card/device_card.h"

#include "models/alarm_format.h"
#include "models/device_enums.h"

#include <QFont>
#include <QFontMetrics>
#include <QHash>

#include <algorithm>
#include <cmath>

namespace {

// These gaps enter the width sums as fixed pixels; only ROOM_BADGE_PADDING and DETAIL_TEXT_PX pass
// through scaled() first.
constexpr int HEADER_SPACING = 6;
constexpr int FOOTER_SPACING = 6;
constexpr int LINK_SPACING = 4;
constexpr int SLEEP_ICON = 12 + 2;
constexpr int ROOM_BADGE_PADDING = 2 * 8;
constexpr int DETAIL_TEXT_PX = 15;
constexpr double MAX_SCALE = 1.6;

// An empty family keeps the application's default font. The size is in pixels, so the sums stay in
// the same unit as the card, and it is held at 1 or more because Qt rejects a pixel size of zero
// or less.
QFont pixel_font(int px, QFont::Weight weight, const QString &family = QString())
{
    QFont font;
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPixelSize(std::max(1, px));
    font.setWeight(weight);
    return font;
}

// Gives 0 for an empty list. Which sample is widest depends on the font, so each one is measured.
int widest(const QFont &font, const QStringList &texts)
{
    const QFontMetrics metrics(font);
    int width = 0;
    for (const QString &text : texts)
        width = std::max(width, metrics.horizontalAdvance(text));
    return width;
}

// The height of one laid-out line: Chinese text may come from a fallback
// font whose lines are taller than the primary font's.
int line_height(const QFont &font)
{
    const QFontMetrics metrics(font);
    // The rectangle is far wider than the sample, so it never wraps and the box is one line high.
    // The sample joins a Chinese character with Latin letters that reach above and below the
    // baseline.
    return std::max(metrics.height(),
                    metrics.boundingRect(QRect(0, 0, 10000, 10000), Qt::TextWordWrap, QStringLiteral("国Ag")).height());
}

// Stands for the shortest form a cut name may take: NAME_MIN_CHARS full-width characters and the
// ellipsis.
QString name_minimum()
{
    return QString(DeviceCardFloor::NAME_MIN_CHARS, QChar(0x56FD)) + QStringLiteral("…");
}

int scaled(int value, double scale)
{
    return static_cast<int>(std::floor(value * scale));
}

// Two icons and two percentages stand in a row with three gaps between them. At base sizes that is
// 2 * 14 + 3 * 4 = 40 pixels plus the texts, each measured at its longest, "100%".
int link_group_width(const DeviceCardSizes &s)
{
    return 2 * s.top_icon + 3 * LINK_SPACING
           + 2 * QFontMetrics(DeviceCardFloor::footer_font(s.footer_px)).horizontalAdvance(QStringLiteral("100%"));
}

int todo_width(const DeviceCardSizes &s)
{
    return QFontMetrics(pixel_font(s.footer_px, QFont::Bold)).horizontalAdvance(QStringLiteral("待办 9"))
           + 2 * s.button_padding + 2;
}

// The button is never narrower than it is high, however short its text comes out in the font in
// use.
int detail_width(const DeviceCardSizes &s)
{
    const int text = QFontMetrics(pixel_font(scaled(DETAIL_TEXT_PX, s.scale), QFont::Bold))
                         .horizontalAdvance(QStringLiteral("详情"));
    return std::max(text + 2 * s.button_padding + 2, s.detail_height);
}

} // namespace

// When the numeral font could not be loaded the family is empty, and pixel_font falls back to the
// default font, so measuring still works.
QFont DeviceCardFloor::room_font(int px)
{
    return pixel_font(px, QFont::Bold, DeviceCard::get_oswald_font_family());
}

QFont DeviceCardFloor::name_font(int px)
{
    return pixel_font(px, QFont::Bold);
}

QFont DeviceCardFloor::alarm_font(int px)
{
    return pixel_font(px, QFont::Bold);
}

QFont DeviceCardFloor::value_font(int px)
{
    return pixel_font(px, QFont::Bold);
}

QFont DeviceCardFloor::numeral_font(int px)
{
    return pixel_font(px, QFont::Bold, DeviceCard::get_oswald_font_family());
}

QFont DeviceCardFloor::footer_font(int px)
{
    return pixel_font(px, QFont::Medium);
}

// The room number has to stay first: header_width measures only first().
const QStringList &DeviceCardFloor::room_texts()
{
    static const QStringList texts = {QStringLiteral("8155"), QStringLiteral("未设置")};
    return texts;
}

const QStringList &DeviceCardFloor::numeral_texts()
{
    static const QStringList texts = {QStringLiteral("39.1°C"), QStringLiteral("42.0°C"), QStringLiteral("120"),
                                      QStringLiteral("--")};
    return texts;
}

const QStringList &DeviceCardFloor::value_texts()
{
    static const QStringList texts = {QStringLiteral("99/15"), QStringLiteral("99/60"), QStringLiteral("未启动"),
                                      QStringLiteral("暂停"),  QStringLiteral("呼吸"),  QStringLiteral("晃动")};
    return texts;
}

const QStringList &DeviceCardFloor::alarm_texts()
{
    // Every alarm as the line names it: raised, paused and ended, with others.
    static const QStringList texts = [] {
        // Built on the first call and then kept: two fixed texts and three for each alarm type.
        // The cast relies on the alarm types being numbered from 0 to ALARM_TYPE_COUNT - 1 without
        // gaps.
        QStringList out = {QStringLiteral("无警报"), QStringLiteral("离线")};
        for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
            const auto type = static_cast<AlarmType>(i);
            out << alarm_message_of(type) + QStringLiteral(" +9")
                << alarm_short_name(type) + QStringLiteral(" 已静音 20:00 +9")
                << alarm_short_name(type) + QStringLiteral(" 已恢复 23:59:59 +9");
        }
        return out;
    }();
    return texts;
}

// Adds the parts from left to right: badge, divider, name and detail button, with a gap between
// neighbours. The name counts only at its minimum, so a longer one does not widen the floor.
int DeviceCardFloor::header_width(const DeviceCardSizes &s)
{
    // A room not set ("未设置") takes the name's width, not more of the card.
    const int room_w = widest(room_font(s.room_px), {room_texts().first()}) + scaled(ROOM_BADGE_PADDING, s.scale);
    const int divider = QFontMetrics(footer_font(s.name_px)).horizontalAdvance(QLatin1Char('|'));
    const int name_w = QFontMetrics(name_font(s.name_px)).horizontalAdvance(name_minimum());
    return s.margins.left() + s.margins.right() + room_w + HEADER_SPACING + divider + HEADER_SPACING + name_w
           + HEADER_SPACING + detail_width(s);
}

// Two tiles share a row and are taken as equally wide, so the widest content of any tile is
// counted twice.
int DeviceCardFloor::metric_row_width(const DeviceCardSizes &s)
{
    const int numerals = widest(numeral_font(s.value_px), numeral_texts());
    const int words = widest(value_font(s.value_px), value_texts());
    // Posture: two characters and the sleep-state icon.
    const int posture = QFontMetrics(value_font(s.value_px)).horizontalAdvance(QStringLiteral("平躺")) + SLEEP_ICON;
    const int tile = s.tile_padding.left() + s.tile_padding.right() + s.metric_icon + s.tile_spacing
                     + std::max({numerals, words, posture});
    return s.margins.left() + s.margins.right() + 2 * tile + s.metric_spacing;
}

// Wraps the text at the width and divides the height by that of one line, rounding because mixed
// fonts rarely give an exact multiple: 41 over 20 is 2.05 and counts as 2 lines. Empty text counts
// as one line.
int DeviceCardFloor::alarm_lines(const QString &text, const QFont &font, int width)
{
    const QFontMetrics metrics(font);
    const QRect box = metrics.boundingRect(QRect(0, 0, std::max(1, width), 10000), Qt::TextWordWrap, text);
    // Word wrap cannot break inside a long word, so the box then grows past the width asked for.
    // The high count makes the loop in alarm_row_width go on widening.
    if (box.width() > width)
        return 99; // a word wider than the row
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(box.height()) / line_height(font))));
}

int DeviceCardFloor::alarm_row_width(const DeviceCardSizes &s)
{
    // The narrowest row that holds every reason on two lines.
    const QFont font = alarm_font(s.alarm_px);
    const int outer = s.margins.left() + s.margins.right();
    int width = outer + widest(font, {QStringLiteral("23:59:59")});
    // The width only grows, so each text starts from what the earlier ones needed, and the final
    // width suits them all. Steps of 2 may overshoot the exact minimum by a pixel.
    for (const QString &text : alarm_texts()) {
        while (alarm_lines(text, font, width - outer) > 2)
            width += 2;
    }
    return width;
}

int DeviceCardFloor::bottom_row_width(const DeviceCardSizes &s)
{
    // The to-do button, the stale-reading time and the link group; the
    // device key gives way (and makes room for the time).
    const int stale = QFontMetrics(footer_font(s.footer_px)).horizontalAdvance(QStringLiteral("更新于 23:59:59"));
    return s.margins.left() + s.margins.right() + todo_width(s) + FOOTER_SPACING + stale + FOOTER_SPACING
           + link_group_width(s);
}

// Sets spacings, fonts and icons but none of the row heights; measure_heights must run before
// total_height can be used.
DeviceCardSizes DeviceCardFloor::base_sizes()
{
    DeviceCardSizes s;
    s.scale = 1.0;
    s.margins = QMargins(8, 6, 8, 6);
    s.row_spacing = 4;
    s.tile_spacing = 6;
    s.metric_spacing = 6;
    s.tile_padding = QMargins(6, 2, 6, 2);
    s.room_px = ROOM_PX;
    s.name_px = TEXT_PX;
    s.alarm_px = TEXT_PX;
    s.value_px = TEXT_PX;
    s.footer_px = FOOTER_PX;
    s.top_icon = 14;
    s.metric_icon = 24;
    s.detail_height = DETAIL_MIN;
    s.button_padding = 8;
    return s;
}

namespace {

// The heights of the rows at these fonts: whole lines, so nothing is cut.
void measure_heights(DeviceCardSizes &s)
{
    const int room_line = line_height(DeviceCardFloor::room_font(s.room_px));
    const int name_line = line_height(DeviceCardFloor::name_font(s.name_px));
    s.header_height = std::max({room_line, name_line, s.detail_height});
    // Two lines are reserved whatever the alarm text, matching the limit that alarm_row_width
    // widens for.
    s.notification_height = 2 * line_height(DeviceCardFloor::alarm_font(s.alarm_px));
    const int value_line = std::max(line_height(DeviceCardFloor::value_font(s.value_px)),
                                    line_height(DeviceCardFloor::numeral_font(s.value_px)));
    // The icon sets the lower bound: at base sizes a tile is at least 2 + 2 + 24 = 28 pixels high.
    s.metric_height = s.tile_padding.top() + s.tile_padding.bottom() + std::max(value_line, s.metric_icon);
    s.footer_height = std::max(line_height(DeviceCardFloor::footer_font(s.footer_px)) + 4, s.top_icon);
}

// Needs the heights from measure_heights. The two metric rows have metric_spacing between them,
// and the three row gaps separate header, alarm, metrics and footer. At base sizes margins and
// gaps alone take 12 + 6 + 12 = 30 pixels.
int total_height(const DeviceCardSizes &s)
{
    return s.margins.top() + s.margins.bottom() + s.header_height + s.notification_height + 2 * s.metric_height
           + s.metric_spacing + s.footer_height + 3 * s.row_spacing;
}

} // namespace

QSize DeviceCardFloor::size()
{
    // A default QSize is invalid, which marks the first call. The result is kept for the life of
    // the program, so the fonts must be ready before anyone asks.
    static QSize measured;
    if (measured.isValid())
        return measured;
    DeviceCardSizes s = base_sizes();
    measure_heights(s);
    const int width = std::max({header_width(s), metric_row_width(s), alarm_row_width(s), bottom_row_width(s)});
    measured = QSize(width, total_height(s));
    return measured;
}

// At the floor's own width the width ratio is exactly 1, so the scale stays 1.0 and a taller card
// changes only the height field.
DeviceCardSizes DeviceCardSizes::for_height(int card_height)
{
    return for_size(QSize(DeviceCardFloor::size().width(), card_height));
}

DeviceCardSizes DeviceCardSizes::for_size(QSize card_size)
{
    // Every card of a ward has the same size: measured once, not per card.
    static QHash<QSize, DeviceCardSizes> measured;
    if (const auto it = measured.constFind(card_size); it != measured.constEnd())
        return *it;
    DeviceCardSizes s = _measure(card_size);
    // The cache is emptied whole at 64 sizes, which bounds it without tracking use; a size asked
    // for again is simply measured again.
    if (measured.size() >= 64)
        measured.clear();
    measured.insert(card_size, s);
    return s;
}

DeviceCardSizes DeviceCardSizes::_measure(QSize card_size)
{
    const QSize floor = DeviceCardFloor::size();
    const double by_width = static_cast<double>(card_size.width()) / floor.width();
    const double by_height = static_cast<double>(card_size.height()) / floor.height();
    // The tighter direction decides: ratios of 1.5 and 1.2 give 1.2. A card smaller than the floor
    // still gets 1.0, so text never shrinks below its readable size.
    const double scale = std::clamp(std::min(by_width, by_height), 1.0, MAX_SCALE);
    DeviceCardSizes s = DeviceCardFloor::base_sizes();
    s.height = card_size.height();
    s.scale = scale;
    if (scale > 1.0) {
        const auto up = [scale](int v) { return scaled(v, scale); };
        s.margins = QMargins(up(s.margins.left()), up(s.margins.top()), up(s.margins.right()), up(s.margins.bottom()));
        s.row_spacing = up(s.row_spacing);
        s.tile_spacing = up(s.tile_spacing);
        s.metric_spacing = up(s.metric_spacing);
        s.tile_padding = QMargins(up(s.tile_padding.left()), up(s.tile_padding.top()), up(s.tile_padding.right()),
                                  up(s.tile_padding.bottom()));
        s.room_px = up(s.room_px);
        s.name_px = up(s.name_px);
        s.alarm_px = up(s.alarm_px);
        s.value_px = up(s.value_px);
        s.footer_px = up(s.footer_px);
        s.top_icon = up(s.top_icon);
        s.metric_icon = up(s.metric_icon);
        s.detail_height = up(s.detail_height);
        s.button_padding = up(s.button_padding);
    }
    // Must follow the scaling, since the heights come from the final font sizes and paddings.
    measure_heights(s);
    // Line heights do not grow quite in step with the fonts: never past the card.
    while (s.scale > 1.0 && total_height(s) > card_size.height()) {
        // Asks again with a width that makes the width ratio the smaller one, about 0.05 below the
        // current scale: 1.30 becomes roughly 1.25. The inner call repeats this until the rows fit
        // or the clamp stops at 1.0, so the recursion ends. Calling _measure and not for_size
        // keeps these trial widths out of the cache.
        s = _measure(QSize(static_cast<int>(floor.width() * (s.scale - 0.05)), card_size.height()));
        s.height = card_size.height();
    }
    return s;
}

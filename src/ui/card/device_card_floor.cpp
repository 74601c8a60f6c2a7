// The readability floor of a card and the fitting of its fonts to its width.
// Every width is measured with the fonts the card draws with.
#include "ui/card/device_card.h"

#include <QFont>
#include <QFontMetrics>

#include <algorithm>

namespace {

// Fixed pixel amounts that the sums below add to measured text. None of them scales with the font
// or the card.
constexpr int HEADER_SPACING = 6;
constexpr int ROW_SPACING = 6;
constexpr int SLEEP_ICON = 12 + 2;
constexpr int LINK_PT = 7;
constexpr int ROOM_BADGE_PADDING = 2 * 8;
constexpr int ALARM_ROW_VERTICAL = 2 + 2;

QFont plain_font(int points, int weight)
{
    QFont font;
    font.setPointSize(points);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

// Uses the horizontal advance, the room the text takes in a layout, and returns 0 for an empty
// list. The font passed must be the one that draws these texts, or the floor comes out wrong.
int widest(const QFont &font, const QStringList &texts)
{
    const QFontMetrics metrics(font);
    int width = 0;
    for (const QString &text : texts)
        width = std::max(width, metrics.horizontalAdvance(text));
    return width;
}

// Measures the tight bounding box of each text, so the result is normally less than the font's
// line height. An empty list gives 0.
int tallest_ink(const QFont &font, const QStringList &texts)
{
    const QFontMetrics metrics(font);
    int height = 0;
    for (const QString &text : texts)
        height = std::max(height, metrics.tightBoundingRect(text).height());
    return height;
}

// Two icons, two "100%" texts and three gaps of 4. With 16-pixel icons that is 32 + 12 = 44 pixels
// plus both texts.
int link_group_width(int icon)
{
    return 2 * icon + 3 * 4 + 2 * QFontMetrics(plain_font(LINK_PT, QFont::Normal)).horizontalAdvance(QStringLiteral("100%"));
}

// One wide Chinese character repeated NAME_MIN_CHARS times, then the ellipsis: the shortest cut
// name the header must still hold.
QString name_minimum()
{
    return QString(DeviceCardFloor::NAME_MIN_CHARS, QChar(0x56FD)) + QStringLiteral("…");
}

} // namespace

// The order matters: header_width() measures first() in the numeral font and last() in the bold
// plain font, and header_height() takes first() for the digits. A new entry in the middle would
// not be measured.
const QStringList &DeviceCardFloor::room_texts()
{
    static const QStringList texts = {QStringLiteral("8155"), QStringLiteral("未设置")};
    return texts;
}

// These are measured in the numeral font, while value_texts() is measured in the bold plain font.
// A text put in the wrong list is measured with the wrong font.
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

// The widest entry sets the width of the alarm row and the tallest its height, so a longer message
// added here raises the floor of the whole card.
const QStringList &DeviceCardFloor::alarm_texts()
{
    static const QStringList texts = {
        QStringLiteral("呛奶/运动/呼吸异常警告"), QStringLiteral("激烈活动/睡醒警告"), QStringLiteral("低温/脱落警告"),
        QStringLiteral("呼吸暂停警告"), QStringLiteral("呼吸急促 已静音 20:00"), QStringLiteral("激烈活动 已静音 10:00"),
        QStringLiteral("无警报"), QStringLiteral("离线")};
    return texts;
}

int DeviceCardFloor::header_width(int header_pt, const DeviceCardSizes &s)
{
    const QMargins &margins = s.margins;
    QFont room = DeviceCard::get_oswald_font(header_pt);
    QFont name = plain_font(header_pt, QFont::Bold);
    // The badge shows digits or words in different fonts, so both are measured and the wider one
    // counts.
    const int room_w = std::max(widest(room, {room_texts().first()}), widest(name, {room_texts().last()}))
                       + ROOM_BADGE_PADDING;
    const int divider = QFontMetrics(plain_font(header_pt, QFont::Normal)).horizontalAdvance(QLatin1Char('|'));
    const int name_w = QFontMetrics(name).horizontalAdvance(name_minimum());
    return margins.left() + margins.right() + room_w + HEADER_SPACING + divider + HEADER_SPACING + name_w;
}

// Assumes four equal tiles, each as wide as the widest content of any of them, with three gaps
// between. With content of 50, padding of 4 and spacing of 5 a tile is 58 and the row 4 * 58 + 3 *
// 5 = 247, plus the margins. Only the left padding is read and counted twice, so left and right
// must match, as close_gaps() sets them.
int DeviceCardFloor::metric_row_width(int value_pt, const DeviceCardSizes &s)
{
    const QMargins &margins = s.margins;
    const int tile_pad = s.tile_padding.left();
    const int numerals = widest(DeviceCard::get_oswald_font(value_pt), numeral_texts());
    const int words = widest(plain_font(value_pt, QFont::Bold), value_texts());
    // Posture: two characters and the sleep-state icon.
    const int posture = QFontMetrics(plain_font(value_pt, QFont::Bold)).horizontalAdvance(QStringLiteral("平躺"))
                        + SLEEP_ICON;
    const int tile = std::max({numerals, words, posture}) + 2 * tile_pad;
    return margins.left() + margins.right() + 4 * tile + 3 * s.metric_spacing;
}

int DeviceCardFloor::alarm_row_width(int alarm_pt, const DeviceCardSizes &s)
{
    const int message = widest(plain_font(alarm_pt, QFont::Bold), alarm_texts());
    const int todo = QFontMetrics(plain_font(s.todo_pt, QFont::Normal)).horizontalAdvance(QStringLiteral("待办"))
                     + 2 * s.todo_padding;
    return s.margins.left() + s.margins.right() + s.top_icon + s.alarm_spacing + message + s.alarm_spacing + todo
           + s.alarm_right;
}

int DeviceCardFloor::bottom_row_width(const DeviceCardSizes &s)
{
    const QMargins &margins = s.margins;
    const int bottom_pt = s.bottom_pt;
    const int icon = s.top_icon;
    // The stale-reading time and the link group; the device key gives way.
    const int stale = QFontMetrics(plain_font(bottom_pt, 500)).horizontalAdvance(QStringLiteral("数据更新于 23:59:59"));
    return margins.left() + margins.right() + stale + ROW_SPACING + link_group_width(icon) + ROW_SPACING;
}

// The ink plus 6 pixels: ink of 14 gives a row of 20.
int DeviceCardFloor::alarm_row_height(int alarm_pt)
{
    return tallest_ink(plain_font(alarm_pt, QFont::Bold), alarm_texts()) + ALARM_ROW_VERTICAL + 2;
}

int DeviceCardFloor::tile_height(int value_pt, int icon_height, int spacing, const QMargins &pad)
{
    // The value's ink, not its line: the font's leading may go.
    const int value = std::max(tallest_ink(DeviceCard::get_oswald_font(value_pt), numeral_texts()),
                               tallest_ink(plain_font(value_pt, QFont::Bold), value_texts()));
    // From top to bottom: padding, icon, a 4-pixel strip with spacing on both sides, the value's
    // ink, padding.
    return pad.top() + icon_height + spacing + 4 + spacing + value + pad.bottom();
}

int DeviceCardFloor::header_height(int header_pt)
{
    // The badge's vertical padding around the digits' ink.
    return tallest_ink(DeviceCard::get_oswald_font(header_pt), {room_texts().first()}) + 2 * 2 + 4;
}

int DeviceCardFloor::bottom_height(int bottom_pt)
{
    // Full line height here, unlike the ink heights used for the other rows.
    return QFontMetrics(plain_font(bottom_pt, 500)).height();
}

QSize DeviceCardFloor::size()
{
    // A default QSize is invalid, which marks "not measured yet". The result is kept for the life
    // of the process, so a later change of the default font does not alter it.
    static QSize measured;
    if (measured.isValid())
        return measured;
    // Starts from the sizes of a card 140 high, then closes the gaps before measuring, because the
    // row widths read those gaps.
    DeviceCardSizes s = DeviceCardSizes::for_height(140);
    s.todo_pt = s.bottom_pt;
    close_gaps(s);
    const int alarm_pt = std::max(ALARM_PT, s.bottom_pt);
    const int width = std::max({header_width(HEADER_PT, s), metric_row_width(VALUE_PT, s), alarm_row_width(alarm_pt, s),
                                bottom_row_width(s)});
    // A row is never lower than its preset height, but grows when its text needs more.
    const int tile = std::max(s.metric_height,
                              tile_height(VALUE_PT, s.metric_icon_height, s.tile_spacing, s.tile_padding));
    const int alarm = std::max(s.notification_height, alarm_row_height(alarm_pt));
    // Four rows stacked with three gaps between them.
    const int height = s.margins.top() + s.margins.bottom() + header_height(HEADER_PT) + alarm + tile
                       + bottom_height(s.bottom_pt) + 3 * s.row_spacing;
    measured = QSize(width, height);
    return measured;
}

// Touches horizontal gaps only. The top and bottom tile padding stay, so tile_height() gives the
// same result before and after.
void DeviceCardFloor::close_gaps(DeviceCardSizes &s)
{
    s.tile_padding.setLeft(TILE_PAD);
    s.tile_padding.setRight(TILE_PAD);
    s.metric_spacing = METRIC_SPACING;
    s.alarm_spacing = ALARM_SPACING;
    s.alarm_right = ALARM_RIGHT;
    s.todo_padding = TODO_PADDING;
}

// The height picks the starting sizes, then the width takes away in steps: the header font, the
// gaps, and last the value font. Row heights come at the end because they depend on the fonts that
// remain.
DeviceCardSizes DeviceCardSizes::for_size(QSize card_size)
{
    DeviceCardSizes s = for_height(card_size.height());
    const int width = card_size.width();
    s.todo_pt = s.bottom_pt;
    // The alarm font is only ever raised, never shrunk to fit; a too wide alarm row can only gain
    // room from the gaps.
    s.notification_pt = std::max({s.notification_pt, DeviceCardFloor::ALARM_PT, s.bottom_pt, s.todo_pt});
    // Stops at HEADER_PT even if the header is still too wide, so a card narrower than the floor
    // keeps readable text.
    while (s.header_pt > DeviceCardFloor::HEADER_PT && DeviceCardFloor::header_width(s.header_pt, s) > width)
        --s.header_pt;
    // Either row being too wide closes the gaps of both, before any value point size is given up.
    if (DeviceCardFloor::metric_row_width(s.metric_value_pt, s) > width
        || DeviceCardFloor::alarm_row_width(s.notification_pt, s) > width)
        DeviceCardFloor::close_gaps(s);
    while (s.metric_value_pt > DeviceCardFloor::VALUE_PT && DeviceCardFloor::metric_row_width(s.metric_value_pt, s) > width)
        --s.metric_value_pt;
    s.notification_height = std::max(s.notification_height, DeviceCardFloor::alarm_row_height(s.notification_pt));
    s.metric_height = std::max(s.metric_height, DeviceCardFloor::tile_height(s.metric_value_pt, s.metric_icon_height,
                                                                             s.tile_spacing, s.tile_padding));
    return s;
}

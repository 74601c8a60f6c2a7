/*
 * Draws a card's texts and buttons from colours, fonts and fills held as members. A change that
 * can alter the size calls updateGeometry() so the layout measures again, while a change of colour
 * only repaints. The size hints measure with the same font and padding that painting uses, so both
 * must be changed together. A label with no valid colour, no text or a pixmap is left to QLabel's
 * own painting.
 */
#include "ui/card/card_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>

#include <algorithm>
#include <cmath>

CardLabel::CardLabel(QWidget *parent)
    : QLabel(parent)
{
    // Painting draws the raw string, so it must not be measured as rich text when it happens to
    // contain markup.
    setTextFormat(Qt::PlainText);
}

CardLabel::CardLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
}

QColor CardLabel::parse_color(const QString &color)
{
    // Groups 1 to 3 are the channels, 4 the optional alpha and 5 its percent sign. Anything else
    // goes to QColor, which gives an invalid colour for a name it does not know; the label then
    // paints as a plain QLabel.
    static const QRegularExpression functional(QStringLiteral(
        R"(^\s*rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([0-9.]+)\s*(%)?\s*)?\)\s*$)"));
    const QRegularExpressionMatch m = functional.match(color);
    if (!m.hasMatch())
        return QColor::fromString(color.trimmed());
    const auto channel = [&](int i) { return std::clamp(m.captured(i).toInt(), 0, 255); };
    // The way alpha is written decides its scale: "50%" gives 128 (127.5 rounded), "0.5" gives 127
    // (cut) and "128" stays 128. The point matters: "1.0" is opaque, "1" almost invisible.
    int alpha = 255;
    if (m.hasCaptured(4)) {
        const QString text = m.captured(4);
        const double value = text.toDouble();
        if (m.hasCaptured(5))
            alpha = static_cast<int>(std::lround(value * 255.0 / 100.0));
        else if (text.contains(QLatin1Char('.')))
            alpha = static_cast<int>(value * 255.0); // a fraction, cut as the style sheets cut it
        else
            alpha = static_cast<int>(value);
    }
    return QColor(channel(1), channel(2), channel(3), std::clamp(alpha, 0, 255));
}

void CardLabel::set_text_color(const QString &color)
{
    set_text_color(parse_color(color));
}

void CardLabel::set_text_color(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void CardLabel::set_text_font(const QFont &font)
{
    if (m_font && *m_font == font)
        return;
    m_font = font;
    updateGeometry();
    update();
    // Last, so an override that measures already finds the new font.
    text_font_changed();
}

QFontMetrics CardLabel::text_metrics() const
{
    return m_font ? QFontMetrics(*m_font) : fontMetrics();
}

void CardLabel::set_badge(const QColor &fill, qreal radius, int padding)
{
    // Fully transparent fills become one value, so two that differ only in their hidden colour
    // compare equal and cause no repaint.
    const QColor shown = fill.alpha() == 0 ? QColor(Qt::transparent) : fill;
    if (shown == m_badge && radius == m_badge_radius && padding == m_badge_padding)
        return;
    const bool wider = padding != m_badge_padding;
    m_badge = shown;
    m_badge_radius = radius;
    m_badge_padding = padding;
    if (wider)
        updateGeometry();
    update();
}

QRect CardLabel::text_rect() const
{
    // The badge's padding applies sideways only: a label 100 wide with margin 2 and padding 6
    // leaves 84 for the text, starting at x = 8.
    return contentsRect().adjusted(margin() + m_badge_padding, margin(), -margin() - m_badge_padding, -margin());
}

QSize CardLabel::sizeHint() const
{
    // Without a font of its own, or with wrapping or a pixmap, QLabel measures; a single line of
    // text is then still widened to its advance.
    if (!m_font || wordWrap() || !pixmap().isNull()) {
        QSize hint = QLabel::sizeHint();
        if (!wordWrap() && pixmap().isNull() && !text().isEmpty()) {
            const QMargins m = contentsMargins();
            hint.setWidth(std::max(hint.width(),
                                   fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2 * margin() + 1));
        }
        return hint;
    }
    // As QLabel measures one line, in the label's own font, and wide
    // enough for the advance the text is drawn with.
    const QFontMetrics metrics(*m_font);
    const QMargins m = contentsMargins();
    const int sideways = m.left() + m.right() + 2 * margin() + 2 * m_badge_padding;
    const QRect box = metrics.boundingRect(0, 0, 2000, 2000, Qt::TextSingleLine | alignment(), text());
    // A padded badge is a framed label to QLabel: it keeps the width of an
    // "x" free beside the text, and the badge has always been that wide.
    const int indent = m_badge_padding > 0 ? metrics.horizontalAdvance(QLatin1Char('x')) : 0;
    int width = box.width() + sideways + indent;
    // The larger of ink and advance wins. With ink 40, advance 42 and no padding or margins, the
    // width is 43; with padding 6 and an "x" of 8 it is 40 + 12 + 8 = 60, above the advance's 55.
    if (!text().isEmpty())
        width = std::max(width, metrics.horizontalAdvance(text()) + sideways + 1);
    return QSize(width, box.height() + m.top() + m.bottom() + 2 * margin()).expandedTo(minimumSize());
}

QSize CardLabel::minimumSizeHint() const
{
    // The minimum is the full hint, so a layout does not squeeze an unwrapped text until it is
    // cut.
    if (m_font && !wordWrap() && pixmap().isNull())
        return sizeHint();
    QSize hint = QLabel::minimumSizeHint();
    if (!wordWrap() && pixmap().isNull() && !text().isEmpty())
        hint.setWidth(std::max(hint.width(), sizeHint().width()));
    return hint;
}

void CardLabel::paintEvent(QPaintEvent *event)
{
    if (!m_color.isValid() || text().isEmpty() || !pixmap().isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    if (m_badge.alpha() > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_badge);
        painter.drawRoundedRect(QRectF(rect()), m_badge_radius, m_badge_radius);
    }
    const QRect room = text_rect();
    const int flags = QStyle::visualAlignment(layoutDirection(), alignment())
                      | (wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine);
    if (m_font)
        painter.setFont(*m_font);
    // Needed after the badge, which leaves the painter with no pen, and text is drawn with the
    // pen.
    painter.setPen(m_color);
    painter.drawText(room, flags, text());
}

CardButton::CardButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    setFocusPolicy(Qt::NoFocus);
    setFlat(true);
}

void CardButton::set_colors(const QColor &text, const QColor &fill, const QColor &outline)
{
    if (text == m_text && fill == m_fill && outline == m_outline)
        return;
    m_text = text;
    m_fill = fill;
    m_outline = outline;
    update();
}

void CardButton::set_padding(int horizontal)
{
    if (horizontal == m_padding)
        return;
    m_padding = horizontal;
    updateGeometry();
}

void CardButton::set_fixed_height(int height)
{
    m_fixed_height = height;
    if (minimumHeight() != height || maximumHeight() != height)
        setFixedHeight(height);
}

bool CardButton::event(QEvent *event)
{
    // The base class goes first, so the card's height is put back after the style has had its
    // turn. A height of 0 means none was set.
    const bool handled = QPushButton::event(event);
    if ((event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) && m_fixed_height > 0)
        set_fixed_height(m_fixed_height);
    return handled;
}

void CardButton::set_radius(qreal radius)
{
    m_radius = radius;
    update();
}

void CardButton::set_text_font(const QFont &font)
{
    if (m_font && *m_font == font)
        return;
    m_font = font;
    updateGeometry();
    update();
}

QSize CardButton::sizeHint() const
{
    const QFontMetrics metrics(text_font());
    // With the default padding of 8, a text 30 wide asks for 30 + 16 + 2 = 48.
    return QSize(metrics.horizontalAdvance(text()) + 2 * m_padding + 2, metrics.height() + 4);
}

void CardButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel, since the outline is centred on the box's edge and would otherwise
    // lose its outer half.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = m_fill;
    // A button without a fill shows a press as a faint tint of its text colour.
    if (isDown() && fill.alpha() == 0)
        fill = QColor(m_text.red(), m_text.green(), m_text.blue(), 40);
    painter.setPen(m_outline.alpha() == 0 ? QPen(Qt::NoPen) : QPen(m_outline, 1.5));
    painter.setBrush(fill.alpha() == 0 ? QBrush(Qt::NoBrush) : QBrush(fill));
    // Capped at half the height: a button 20 high has a box of 19, so a radius of 12 becomes 9.5
    // and the ends are round.
    const qreal radius = std::min(m_radius, box.height() / 2);
    painter.drawRoundedRect(box, radius, radius);
    painter.setPen(m_text);
    painter.setFont(text_font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

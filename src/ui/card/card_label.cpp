/*
 * Reads colour text into a QColor and paints the label's single line with it, leaving the work to
 * QLabel when no valid colour is set.
 */
#include "ui/card/card_label.h"

#include <QPainter>
#include <QRegularExpression>
#include <QStyle>

#include <algorithm>
#include <cmath>

CardLabel::CardLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

CardLabel::CardLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
}

QColor CardLabel::parse_color(const QString &color)
{
    static const QRegularExpression functional(QStringLiteral(
        R"(^\s*rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([0-9.]+)\s*(%)?\s*)?\)\s*$)"));
    const QRegularExpressionMatch m = functional.match(color);
    if (!m.hasMatch())
        return QColor::fromString(color.trimmed());
    const auto channel = [&](int i) { return std::clamp(m.captured(i).toInt(), 0, 255); };
    int alpha = 255;
    // Alpha has three readings: "50%" gives 127.5, rounded to 128; "0.5" gives 127.5, cut to 127;
    // "128" is taken as it is. The decimal point decides, so "1.0" is opaque while "1" is almost
    // invisible.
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

void CardLabel::paintEvent(QPaintEvent *event)
{
    // A colour that failed to parse is invalid and ends here too, so the text then takes QLabel's
    // own colour.
    if (!m_color.isValid() || text().isEmpty() || !pixmap().isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    // visualAlignment swaps left and right in right-to-left layouts, which drawText would not do
    // for plain alignment flags.
    const int flags = QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::TextSingleLine;
    painter.setPen(m_color);
    painter.drawText(room, flags, text());
}

#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>

// Readability of rendered text: the WCAG contrast ratio between a widget's
// background (its most frequent colour) and the pixel that stands out most
// from it (the core of a glyph). A text in its background's colour gives 1.
namespace readability {

inline double luminance(const QColor &c)
{
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

inline double ratio(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline QColor dominant(const QImage &image, const QRect &area)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return QColor::fromRgb(best);
}

// Over `area` of the image (the whole image when empty). The image must be
// opaque: the grab of a widget that paints no background of its own lacks
// what it is seen on (grab the area from its window instead); 0 then.
inline double of_text(const QImage &shot, QRect area = QRect())
{
    const QImage image = shot.convertToFormat(QImage::Format_ARGB32);
    area = area.isEmpty() ? image.rect() : area.intersected(image.rect());
    if (area.isEmpty())
        return 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qAlpha(image.pixel(x, y)) != 255)
                return 0;
    const QColor background = dominant(image, area);
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, ratio(background, QColor::fromRgb(image.pixel(x, y))));
    return best;
}

} // namespace readability

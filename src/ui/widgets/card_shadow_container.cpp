/*
 * Takes drop-shadow effects off child widgets and paints equivalent shadows behind them.
 * childEvent() notes in m_shadowed which children had such an effect, and paintEvent() draws a
 * shadow for each visible one that touches the area to repaint. The images come from
 * shadow_image(), which blurs a rounded rectangle, and are cached by card size, so cards of equal
 * size share one.
 */
#include "card_shadow_container.h"

#include <QChildEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>

#include <algorithm>
#include <vector>

namespace {

// Three box-blur passes over the alpha channel approximate a Gaussian.
void blur_alpha(QImage &image, int radius)
{
    if (radius <= 0)
        return;
    const int w = image.width();
    const int h = image.height();
    std::vector<int> alpha(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            alpha[static_cast<size_t>(y * w + x)] = qAlpha(line[x]);
    }
    std::vector<int> tmp(alpha.size());
    // The window covers 2 * box + 1 pixels: radius 6 gives box 3 and a mean over 7.
    const int box = std::max(1, radius / 2);
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w;
        const int inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto at = [&](int i) -> int & {
                const int x = horizontal ? i : o;
                const int y = horizontal ? o : i;
                return alpha[static_cast<size_t>(y * w + x)];
            };
            // The sum for the first pixel. Clamped indexes repeat the edge pixel, so the divisor
            // is the same everywhere.
            int sum = 0;
            for (int i = -box; i <= box; ++i)
                sum += at(std::clamp(i, 0, inner - 1));
            for (int i = 0; i < inner; ++i) {
                const int x = horizontal ? i : o;
                const int y = horizontal ? o : i;
                // Written to tmp because the sliding sum still has to read unblurred values from
                // alpha.
                tmp[static_cast<size_t>(y * w + x)] = sum / (2 * box + 1);
                // Moves the window one pixel on, so the cost does not grow with the radius. With
                // box 3 at i = 10, pixel 14 enters and pixel 7 leaves.
                sum += at(std::clamp(i + box + 1, 0, inner - 1)) - at(std::clamp(i - box, 0, inner - 1));
            }
        }
        // The result becomes the input of the next pass.
        alpha.swap(tmp);
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgba(0, 0, 0, alpha[static_cast<size_t>(y * w + x)]);
    }
}

} // namespace

CardShadowContainer::CardShadowContainer(QWidget *parent)
    : QWidget(parent)
{
}

// A 200 x 100 card gives a 212 x 112 image. The mask is blurred at full opacity and faded
// afterwards, as averaging values of 13 and less would leave visible steps. Fully opaque 255
// becomes 13, and 128 becomes 6.
QImage CardShadowContainer::shadow_image(const QSize &card_size)
{
    const int margin = BLUR_RADIUS;
    QImage image(card_size + QSize(2 * margin, 2 * margin), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(margin, margin, card_size.width(), card_size.height()), CORNER_RADIUS,
                            CORNER_RADIUS);
        p.fillPath(path, Qt::black);
    }
    blur_alpha(image, BLUR_RADIUS);
    // Scale the mask's alpha down to the shadow colour's alpha.
    const int target = shadow_color().alpha();
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgba(0, 0, 0, qAlpha(line[x]) * target / 255);
    }
    // Premultiplied alpha is the form QPainter blends fastest; the steps above need plain ARGB to
    // set alpha alone.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// A parent paints before its children, so the shadows end up beneath the cards.
void CardShadowContainer::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect dirty = event->rect();
    for (QObject *object : children()) {
        auto *child = qobject_cast<QWidget *>(object);
        if (!child || !child->isVisible() || !m_shadowed.contains(object))
            continue;
        const QRect frame = child->geometry();
        // Same size as the shadow image, shifted down by OFFSET_Y: a card at (20, 20) has its
        // image drawn from (14, 16).
        const QRect target = frame.adjusted(-BLUR_RADIUS, -BLUR_RADIUS + OFFSET_Y, BLUR_RADIUS, BLUR_RADIUS + OFFSET_Y);
        if (!dirty.intersects(target))
            continue;
        // Width in the upper half, height in the lower, so 200 x 100 and 100 x 200 stay apart.
        const quint64 key = (static_cast<quint64>(frame.width()) << 32) | static_cast<quint32>(frame.height());
        auto it = m_cache.find(key);
        if (it == m_cache.end()) {
            // Resizing produces a new size at each step; emptying the cache keeps it to nine
            // images at most.
            if (m_cache.size() > 8)
                m_cache.clear();
            it = m_cache.insert(key, shadow_image(frame.size()));
        }
        painter.drawImage(target.topLeft(), *it);
    }
}

bool CardShadowContainer::casts_shadow(const QWidget *child) const
{
    return child && child->parent() == this && m_shadowed.contains(child);
}

void CardShadowContainer::childEvent(QChildEvent *event)
{
    QWidget::childEvent(event);
    // A child placed here with a drop shadow gets it from the container instead.
    if (event->type() == QEvent::ChildPolished) {
        // Handled at ChildPolished, since at ChildAdded the child may still be under construction
        // and have no effect yet.
        auto *child = qobject_cast<QWidget *>(event->child());
        if (child && qobject_cast<QGraphicsDropShadowEffect *>(child->graphicsEffect())) {
            // This also deletes the effect, so pointers to it must not be used afterwards.
            child->setGraphicsEffect(nullptr);
            m_shadowed.insert(child);
        }
    } else if (event->type() == QEvent::ChildRemoved) {
        // Compared as a plain pointer, since the child may be in its destructor. Leaving it in the
        // set would keep a dangling address.
        m_shadowed.remove(event->child());
    }
}

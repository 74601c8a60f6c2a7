#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QSize>
#include <QWidget>

// The device grid's container. It paints the cards' soft drop shadow itself,
// from one blurred image per card size, so a card's refresh repaints only the
// card: a graphics effect on every card renders each card offscreen and blurs
// it at every refresh, which took most of the GUI thread's time at 1 Hz per
// device.
class CardShadowContainer final : public QWidget
{
    Q_OBJECT

public:
    explicit CardShadowContainer(QWidget *parent = nullptr);
    Q_DISABLE_COPY_MOVE(CardShadowContainer)

    // The card look: blur 6, offset (0, 2), black at alpha 13, radius 10.
    static constexpr int BLUR_RADIUS = 6;
    static constexpr int OFFSET_Y = 2;
    static constexpr int CORNER_RADIUS = 10;
    static QColor shadow_color() { return QColor(0, 0, 0, 13); }

    // The shadow image of a card of that size, BLUR_RADIUS wider on each side.
    static QImage shadow_image(const QSize &card_size);

protected:
    void paintEvent(QPaintEvent *event) override;
    void childEvent(QChildEvent *event) override;

private:
    QHash<quint64, QImage> m_cache;
};

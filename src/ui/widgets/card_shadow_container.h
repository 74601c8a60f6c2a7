#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QSize>
#include <QWidget>

// A container that paints its children's soft drop shadow itself, from one
// blurred image per child size, so a child's refresh repaints only the child:
// a graphics effect on every card of the device grid renders each card
// offscreen and blurs it at every refresh, which took most of the GUI thread's
// time at 1 Hz per device. A child widget that arrives with a drop-shadow
// effect gives it up and gets its shadow from here; other children get none.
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

    // Whether the container paints this child's shadow.
    bool casts_shadow(const QWidget *child) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void childEvent(QChildEvent *event) override;

private:
    QHash<quint64, QImage> m_cache;
    QSet<const QObject *> m_shadowed; // children whose effect was taken over
};

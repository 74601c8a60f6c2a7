#pragma once

#include <QCheckBox>
#include <QColor>
#include <QSize>

class QPropertyAnimation;

// A touch-sized on/off switch: rounded track, round knob sliding left (off) to
// right (on). A check box underneath: use its checked state and signals.
class ToggleSwitch : public QCheckBox
{
    Q_OBJECT
    Q_PROPERTY(qreal circle_position READ circle_position WRITE set_circle_position)

public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    ~ToggleSwitch() override;

    // Knob position, 0.0 at the left end to 1.0 at the right end.
    qreal circle_position() const { return _circle_position; }
    void set_circle_position(qreal position);

    // Each argument is any colour QColor accepts; an empty one keeps that colour.
    void set_colors(const QString &on_color = QString(), const QString &off_color = QString(),
                    const QString &circle_color = QString());

    QColor bg_color_on() const { return _bg_color_on; }
    QColor bg_color_off() const { return _bg_color_off; }
    QColor circle_color() const { return _circle_color; }
    // The slide driving circle_position (200 ms, InOutCubic).
    QPropertyAnimation *animation() const { return _animation; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    // The whole face is the button, not only the hidden indicator.
    bool hitButton(const QPoint &pos) const override;

private:
    void _handle_state_change(int state);

    int _width = 64;
    int _height = 36;
    int _circle_diameter = 30;
    QColor _bg_color_on{0x5B, 0x8D, 0xEF};
    QColor _bg_color_off{0xD1, 0xD5, 0xDB};
    QColor _circle_color{0xFF, 0xFF, 0xFF};
    const QColor _border_color{0xE5, 0xE7, 0xEB};
    qreal _circle_position = 0.0;
    QPropertyAnimation *_animation = nullptr;
};

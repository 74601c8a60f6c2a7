/*
 * Draws a check box as a sliding switch. A state change starts an animation of circle_position
 * between 0 (off) and 1 (on); each step stores the value and requests a repaint, and paintEvent()
 * turns it into the knob's place. The track colour follows the check state at once, while the knob
 * is still sliding.
 */
#include "toggle_switch.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPropertyAnimation>

ToggleSwitch::ToggleSwitch(QWidget *parent)
    : QCheckBox(parent)
    , _animation(new QPropertyAnimation(this, QByteArrayLiteral("circle_position"), this))
{
    // Eases in and out over 200 ms.
    _animation->setEasingCurve(QEasingCurve::InOutCubic);
    _animation->setDuration(200);
    connect(this, &QCheckBox::stateChanged, this, [this](int state) { _handle_state_change(state); });
    setFixedSize(_width, _height);
    setCursor(Qt::PointingHandCursor);
}

ToggleSwitch::~ToggleSwitch()
{
    // Stop before the property target starts going away.
    _animation->stop();
}

void ToggleSwitch::set_circle_position(qreal position)
{
    _circle_position = position;
    update();
}

// An empty string leaves that colour as it is, so one colour can be changed alone.
void ToggleSwitch::set_colors(const QString &on_color, const QString &off_color, const QString &circle_color)
{
    if (!on_color.isEmpty())
        _bg_color_on = QColor(on_color);
    if (!off_color.isEmpty())
        _bg_color_off = QColor(off_color);
    if (!circle_color.isEmpty())
        _circle_color = QColor(circle_color);
    update();
}

QSize ToggleSwitch::sizeHint() const
{
    return QSize(_width, _height);
}

QSize ToggleSwitch::minimumSizeHint() const
{
    return QSize(_width, _height);
}

// The whole switch reacts to clicks, not just the area where a style would put the indicator and
// label.
bool ToggleSwitch::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
}

void ToggleSwitch::_handle_state_change(int state)
{
    // Start from where the knob is, so an interrupted slide turns back smoothly.
    _animation->stop();
    _animation->setStartValue(_circle_position);
    // A partially checked state counts as off here, as it does in paintEvent().
    _animation->setEndValue(state == Qt::Checked ? 1.0 : 0.0);
    _animation->start();
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const bool on = checkState() == Qt::Checked;
    // Half the height as corner radius makes both ends of the track semicircles.
    const qreal radius = _height / 2.0;
    painter.setBrush(on ? _bg_color_on : _bg_color_off);
    if (on) {
        painter.setPen(Qt::NoPen);
    } else {
        QPen outline(_border_color);
        outline.setWidth(1);
        painter.setPen(outline);
    }
    painter.drawRoundedRect(QRect(0, 0, _width, _height), radius, radius);

    // The margin centres the knob vertically and is kept at both ends too. For example, a 44 x 24
    // track with a knob of 18 has margin 3 and travel 20, so x runs from 3 to 23 and is 13
    // halfway.
    const int margin = (_height - _circle_diameter) / 2;
    const int travel = _width - _circle_diameter - 2 * margin;
    const int x = static_cast<int>(margin + travel * _circle_position);
    const int y = margin;

    painter.setPen(Qt::NoPen);
    painter.setBrush(_circle_color);
    painter.drawEllipse(x, y, _circle_diameter, _circle_diameter);

    // A faint tint over the knob, offset down-right: a soft edge, light crescent top-left.
    painter.setBrush(QColor(0, 0, 0, 30));
    painter.drawEllipse(x + 1, y + 2, _circle_diameter, _circle_diameter);
}

#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// Brings a window's size and minimum size within its screen's available area,
// so its buttons stay reachable on a small station screen (1024 x 768).
// Call once its contents exist.
void fit_to_screen(QWidget &window);

namespace screen_fit {

// The available area of the screen the window is on (else the primary
// screen's); empty without a screen.
QRect available_area(const QWidget &window);

// Where a window of `size` goes so that it lies wholly inside `area`: the
// wanted place moved in by as little as it takes, the top left first
// when it cannot fit (its title and close button stay reachable).
QRect placed_inside(const QRect &wanted, const QRect &area);

// Every time the window shows, it is made to fit its screen's available area
// and moved wholly onto it. A kiosk station has no window manager to do it:
// a window placed by its opener's position would run off the screen.
void keep_on_screen(QWidget &window);

} // namespace screen_fit

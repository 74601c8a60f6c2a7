#pragma once

class QWidget;

// Brings a window's size and minimum size within its screen's available area,
// so its buttons stay reachable on a small station screen (1280 x 800).
// Call once its contents exist.
void fit_to_screen(QWidget &window);

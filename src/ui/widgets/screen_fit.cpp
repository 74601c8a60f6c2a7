/*
 * Shrinks a window that exceeds its screen's available area and never enlarges it; without any
 * screen it does nothing.
 */
#include "ui/widgets/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void fit_to_screen(QWidget &window)
{
    const QScreen *screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QSize room = screen->availableGeometry().size();
    // Lowered first, as resize() cannot go below the minimum size.
    window.setMinimumSize(window.minimumSize().boundedTo(room));
    window.resize(window.size().boundedTo(room));
}

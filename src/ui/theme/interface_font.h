#pragma once

#include <QString>
#include <QStringList>

class QApplication;

// The interface font: the first installed of the families a station may
// have, the platforms' own Chinese faces first, then the Noto CJK face the
// Debian package depends on (fonts-noto-cjk).
namespace interface_font {

// In order of preference.
const QStringList &families();
// The first of families() the font database holds; empty when none is.
QString installed_family();
// Sets that family, at point_size, as the application font and logs the
// choice; without one, the system default at point_size and a warning.
// Returns the family set, or empty.
QString apply(QApplication &app, int point_size = 12);

} // namespace interface_font

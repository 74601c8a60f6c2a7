#pragma once

#include "theme_manager.h"

#include <QString>

namespace theme_stylesheets {

// Rules appended to the global sheet for the dark theme, coloured from the
// manager's dark map.
QString dark_overrides(const ColorTable &dark);

// The sheet with every selector made a descendant of a widget with
// `attribute` (such as `[window_theme="dark"]`), and plain type selectors
// (QWidget, QFrame[class="card"]) also given to that widget itself: the rules
// then apply only at and below a widget whose property matches, and switching
// the property switches them without a new sheet. Comments are dropped;
// declarations are kept as written.
QString scoped_below(const QString &sheet, const QString &attribute);

} // namespace theme_stylesheets

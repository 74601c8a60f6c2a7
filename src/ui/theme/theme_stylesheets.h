#pragma once

#include "theme_manager.h"

#include <QString>

namespace theme_stylesheets {

// Rules appended to the global sheet for the dark theme, coloured from the
// manager's dark map.
QString dark_overrides(const ColorTable &dark);

} // namespace theme_stylesheets

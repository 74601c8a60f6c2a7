#pragma once

#include "core/settings_keys.h"

#include <QString>

// The login window's own style sheet for a theme. brand_family: the family of the brand title, empty for
// the default family.
QString login_window_stylesheet(Theme theme, const QString &brand_family);

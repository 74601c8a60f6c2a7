#pragma once

#include <QString>

// The login window's own style sheet for a theme name ("dark", anything else
// counts as light). brand_family: the family of the brand title, empty for
// the default family.
QString login_window_stylesheet(const QString &theme, const QString &brand_family);

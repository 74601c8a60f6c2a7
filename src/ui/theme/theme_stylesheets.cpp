#include "theme_stylesheets.h"

QString get_global_qss()
{
    return QString();
}

namespace theme_stylesheets {

QString dark_overrides(const ColorTable &)
{
    return QString();
}

} // namespace theme_stylesheets

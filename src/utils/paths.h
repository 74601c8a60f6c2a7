#pragma once

#include <QString>

// Resource and data locations. The resource root is the source tree in a
// development build and the directory beside the executable once installed;
// DASHBOARD_RESOURCE_ROOT and DASHBOARD_DATA_DIR override both (tests, demo).
namespace paths {

QString resource_root();
QString data_dir(); // created with missing parents on every call

QString get_resource_path(const QString &relative_path);
bool resource_exists(const QString &relative_path);
QString get_theme_icon_path(const QString &icon_name, const QString &theme = QStringLiteral("light"));
QString get_font_path(const QString &font_name);
QString get_qss_path(const QString &qss_name);
QString get_sound_path(const QString &sound_name);
QString get_db_path(const QString &db_name = QStringLiteral("dashboard.db"));
QString get_logo_path();

} // namespace paths

#pragma once

#include <QString>

// Resource and data locations.
//
// The resource root is, in this order: DASHBOARD_RESOURCE_ROOT; <exe>/../share/<name>/ when the
// program sits in an installed layout (a package, an unpacked archive); the source tree when the
// executable lies in the source or build tree it was built from; the executable's directory.
//
// Writable files (the data directory, logs/, dashboard.log) stay where they always were, beside
// the executable or in the source tree, unless the program is installed or its directory is not
// writable: then they go to QStandardPaths::AppDataLocation, so an installed program never writes
// beside /usr/bin. DASHBOARD_DATA_DIR overrides the data directory (tests, demo).
namespace paths {

QString resource_root();
QString data_dir(); // created with missing parents on every call
// Whether writable files go to the user's data location (read once identity is set).
bool uses_app_data_location();
QString log_dir();       // logs/ of the migration log
QString log_file_path(); // dashboard.log

QString get_resource_path(const QString &relative_path);
bool resource_exists(const QString &relative_path);
QString get_theme_icon_path(const QString &icon_name, const QString &theme = QStringLiteral("light"));
QString get_font_path(const QString &font_name);
QString get_qss_path(const QString &qss_name);
QString get_sound_path(const QString &sound_name);
QString get_db_path(const QString &db_name = QStringLiteral("dashboard.db"));
QString get_logo_path();

// Makes an existing directory 0700 or file 0600: the ward's history, log and
// settings are for the station's own user only. False when it failed.
bool restrict_to_owner(const QString &path);

} // namespace paths

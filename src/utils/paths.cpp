/*
 * Works out where resources are read and where data and logs are written, from environment
 * variables, the executable's location and the build's directories. Small checks classify how the
 * program is being run, and the public functions combine them, testing for an installed layout
 * before the build tree. Nothing is cached, so results follow the environment and the application
 * object at each call.
 */
#include "paths.h"

#include "build_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace paths {

namespace {

QString env_dir(const char *name)
{
    // An unset and an empty variable both count as absent; a relative value is resolved against
    // the working directory.
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString() : QDir::cleanPath(QDir(value).absolutePath());
}

QString executable_dir()
{
    // applicationDirPath needs the application object. Until that exists the working directory
    // stands in, so an early call can give a different answer.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QDir::currentPath();
}

bool is_inside(const QString &path, const char *dir)
{
    const QString root = QDir::cleanPath(QString::fromUtf8(dir));
    // The added slash keeps siblings out: with root /src/app, /src/app/bin matches and /src/app2
    // does not.
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

// The share directory of an installed layout, or empty. Checked before the development tree so
// that a package unpacked inside a build directory still counts as installed.
QString installed_root()
{
    // An executable in /opt/x/bin looks in /opt/x/share for the SHARE_NAME folder, which counts
    // only if it holds an Assets directory.
    const QString share = QDir::cleanPath(executable_dir() + QStringLiteral("/../share/")
                                          + QString::fromUtf8(build_info::SHARE_NAME));
    return QFileInfo(share + QStringLiteral("/Assets")).isDir() ? share : QString();
}

// Built here and run from the source or build tree (the build tree may lie anywhere).
bool running_from_dev_tree()
{
    const QString exe = QDir::cleanPath(executable_dir());
    return is_inside(exe, build_info::SOURCE_DIR) || is_inside(exe, build_info::BINARY_DIR);
}

QString source_dir() { return QDir::cleanPath(QString::fromUtf8(build_info::SOURCE_DIR)); }

QString app_data_location()
{
    // Qt builds this path from the organization and application names, so it changes if they are
    // set later.
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

} // namespace

QString resource_root()
{
    const QString overridden = env_dir("DASHBOARD_RESOURCE_ROOT");
    if (!overridden.isEmpty())
        return overridden;
    if (const QString installed = installed_root(); !installed.isEmpty())
        return installed;
    if (running_from_dev_tree())
        return source_dir();
    return QDir::cleanPath(executable_dir());
}

bool uses_app_data_location()
{
    if (!installed_root().isEmpty())
        return true; // even for root, who may write to /usr/bin
    if (running_from_dev_tree())
        return false;
    // Reached only outside both layouts: a directory this user can write to keeps its data beside
    // the executable.
    return !QFileInfo(executable_dir()).isWritable();
}

QString data_dir()
{
    QString dir = env_dir("DASHBOARD_DATA_DIR");
    if (dir.isEmpty()) {
        // data/ one level down keeps its backups/ sibling inside the application's own folder.
        const QString base = uses_app_data_location() ? app_data_location()
                             : running_from_dev_tree() ? source_dir()
                                                       : executable_dir();
        dir = QDir::cleanPath(base + QStringLiteral("/data"));
    }
    // An existing or overridden directory is narrowed to its owner too, on each call. The path is
    // returned even if either step fails.
    QDir().mkpath(dir);
    restrict_to_owner(dir);
    return dir;
}

bool restrict_to_owner(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Without the execute bit the owner could not reach the files inside a directory.
    if (info.isDir())
        owner |= QFileDevice::ExeOwner;
    return QFile::setPermissions(path, owner);
}

QString log_dir()
{
    // Only builds the path; unlike data_dir, it does not create the directory.
    const QString base = uses_app_data_location() ? app_data_location() : resource_root();
    return QDir::cleanPath(base + QStringLiteral("/logs"));
}

QString log_file_path()
{
    if (!uses_app_data_location())
        return QFileInfo(QStringLiteral("dashboard.log")).absoluteFilePath(); // the working directory
    const QString dir = app_data_location();
    // The file's directory must exist before the log can be opened, and on a first run it may not.
    QDir().mkpath(dir);
    restrict_to_owner(dir);
    return dir + QStringLiteral("/dashboard.log");
}

QString get_resource_path(const QString &relative_path)
{
    return QDir::cleanPath(resource_root() + QLatin1Char('/') + relative_path);
}

bool resource_exists(const QString &relative_path)
{
    // True for a directory as well as a file.
    return QFileInfo::exists(get_resource_path(relative_path));
}

QString get_theme_icon_path(const QString &icon_name, const QString &theme)
{
    // The theme is a folder name: "light" and "a.png" give Assets/image/light/a.png under the
    // resource root.
    return get_resource_path(QStringLiteral("Assets/image/") + theme + QLatin1Char('/') + icon_name);
}

QString get_font_path(const QString &font_name)
{
    return get_resource_path(QStringLiteral("Assets/font/") + font_name);
}

QString get_qss_path(const QString &qss_name)
{
    return get_resource_path(QStringLiteral("qss/") + qss_name);
}

QString get_sound_path(const QString &sound_name)
{
    // Sounds lie directly in Assets, not in a folder of their own as images and fonts do.
    return get_resource_path(QStringLiteral("Assets/") + sound_name);
}

QString get_db_path(const QString &db_name)
{
    // Going through data_dir means that asking for the path also creates the directory, which
    // SQLite does not do itself.
    return QDir::cleanPath(data_dir() + QLatin1Char('/') + db_name);
}

QString get_logo_path()
{
    return get_resource_path(QStringLiteral("Assets/image/logo512.png"));
}

} // namespace paths

#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace paths {

namespace {

QString env_dir(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString() : QDir::cleanPath(QDir(value).absolutePath());
}

QString executable_dir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QDir::currentPath();
}

// A build tree lives inside the source tree it was configured from.
bool running_from_dev_tree()
{
    const QString source = QDir::cleanPath(QStringLiteral(DASHBOARD_SOURCE_DIR));
    const QString exe = QDir::cleanPath(executable_dir());
    return exe == source || exe.startsWith(source + QLatin1Char('/'));
}

} // namespace

QString resource_root()
{
    const QString overridden = env_dir("DASHBOARD_RESOURCE_ROOT");
    if (!overridden.isEmpty())
        return overridden;
    if (running_from_dev_tree())
        return QDir::cleanPath(QStringLiteral(DASHBOARD_SOURCE_DIR));
    return QDir::cleanPath(executable_dir());
}

QString data_dir()
{
    QString dir = env_dir("DASHBOARD_DATA_DIR");
    if (dir.isEmpty()) {
        const QString base = running_from_dev_tree() ? QStringLiteral(DASHBOARD_SOURCE_DIR) : executable_dir();
        dir = QDir::cleanPath(base + QStringLiteral("/data"));
    }
    QDir().mkpath(dir);
    return dir;
}

QString get_resource_path(const QString &relative_path)
{
    return QDir::cleanPath(resource_root() + QLatin1Char('/') + relative_path);
}

bool resource_exists(const QString &relative_path)
{
    return QFileInfo::exists(get_resource_path(relative_path));
}

QString get_theme_icon_path(const QString &icon_name, const QString &theme)
{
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
    return get_resource_path(QStringLiteral("Assets/") + sound_name);
}

QString get_db_path(const QString &db_name)
{
    return QDir::cleanPath(data_dir() + QLatin1Char('/') + db_name);
}

QString get_logo_path()
{
    return get_resource_path(QStringLiteral("Assets/image/logo512.png"));
}

} // namespace paths

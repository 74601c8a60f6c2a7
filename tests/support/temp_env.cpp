/*
 * Points DASHBOARD_DATA_DIR and the working directory at a temporary tree and puts both back on
 * destruction; instances can nest if destroyed in reverse order.
 */
#include "temp_env.h"

#include <QDir>

TempEnv::TempEnv()
    : m_old_cwd(QDir::currentPath())
    , m_old_data_dir(qgetenv("DASHBOARD_DATA_DIR"))
{
    QDir().mkpath(config_dir());
    qputenv("DASHBOARD_DATA_DIR", data_dir().toUtf8());
    QDir::setCurrent(m_dir.path());
}

TempEnv::~TempEnv()
{
    // Leave first: m_dir removes the directory after this body, and some systems refuse to delete
    // a current directory.
    QDir::setCurrent(m_old_cwd);
    if (m_old_data_dir.isEmpty())
        qunsetenv("DASHBOARD_DATA_DIR");
    else
        qputenv("DASHBOARD_DATA_DIR", m_old_data_dir);
}

#pragma once

#include <QString>
#include <QTemporaryDir>

// A private configuration and data directory for one test, pointed to by
// DASHBOARD_DATA_DIR while it lives; the working directory moves into it so
// dashboard.log and relative files stay out of the tree.
class TempEnv final
{
public:
    TempEnv();
    ~TempEnv();
    Q_DISABLE_COPY_MOVE(TempEnv)

    QString root() const { return m_dir.path(); }
    QString config_dir() const { return m_dir.path() + QStringLiteral("/config"); }
    QString data_dir() const { return m_dir.path() + QStringLiteral("/data"); }
    QString path(const QString &relative) const { return m_dir.path() + QLatin1Char('/') + relative; }

private:
    QTemporaryDir m_dir;
    QString m_old_cwd;
    QByteArray m_old_data_dir;
};

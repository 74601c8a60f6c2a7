#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>

// HOME (and with it the documents folder, $HOME/Documents) moved to a
// folder of the test while it lives; XDG_CONFIG_HOME too, so no user-dirs
// file of the machine names another documents folder.
class TempHome final
{
public:
    explicit TempHome(const QString &home)
        : m_old_home(qgetenv("HOME")), m_old_config(qgetenv("XDG_CONFIG_HOME")),
          m_had_config(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
    {
        QDir().mkpath(home + QStringLiteral("/.config"));
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    }
    ~TempHome()
    {
        qputenv("HOME", m_old_home);
        if (m_had_config)
            qputenv("XDG_CONFIG_HOME", m_old_config);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    Q_DISABLE_COPY_MOVE(TempHome)

private:
    QByteArray m_old_home;
    QByteArray m_old_config;
    bool m_had_config;
};

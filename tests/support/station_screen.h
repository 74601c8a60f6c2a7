#pragma once

#include <QByteArray>
#include <QFile>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

// Gives the offscreen platform a station's screen instead of its own
// 800 x 600, for tests of windows that size themselves by their screen.
// Made before the QApplication, kept until it ends; other platforms are
// left as they are.
class StationScreen
{
public:
    explicit StationScreen(QSize size = QSize(1920, 1080))
    {
        if (qgetenv("QT_QPA_PLATFORM") != "offscreen" || !m_dir.isValid())
            return;
        QFile file(m_dir.filePath(QStringLiteral("screen.json")));
        const QByteArray config = QStringLiteral(R"({"screens": [{"name": "station", "x": 0, "y": 0, "width": %1,)"
                                                 R"( "height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                                      .arg(size.width())
                                      .arg(size.height())
                                      .toUtf8();
        if (file.open(QIODevice::WriteOnly) && file.write(config) == config.size()) {
            file.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(file.fileName()));
        }
    }

private:
    QTemporaryDir m_dir;
};

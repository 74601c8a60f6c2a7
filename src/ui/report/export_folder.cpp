/*
 * Returns the documents folder, else home, else the root, which is not checked.
 */
#include "ui/report/export_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace export_folder {

QString start_directory()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The reported location need not exist, so a non-empty path alone is not enough.
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return QDir(documents).absolutePath();
    const QString home = QDir::homePath();
    if (QFileInfo(home).isDir())
        return home;
    return QDir::rootPath();
}

} // namespace export_folder

#include "db/damaged_database.h"

#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>

namespace db {

bool is_damaged(const QString &db_path)
{
    if (!QFileInfo(db_path).isFile())
        return false;
    try {
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READONLY);
        // Reading the schema reads the header and the first pages: enough to
        // tell a database from anything else without scanning a large file.
        SQLite::Statement schema(db, "SELECT count(*) FROM sqlite_master");
        schema.executeStep();
        return false;
    } catch (const SQLite::Exception &e) {
        const int code = e.getErrorCode() & 0xff;
        return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    } catch (const std::exception &) {
        return false;
    }
}

QString set_aside_damaged(const QString &db_path, const QDateTime &when)
{
    const QString stamp = when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString suffix = QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(db_path + suffix); ++n)
        suffix = QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    const QString target = db_path + suffix;
    if (!QFile::rename(db_path, target))
        return QString();
    paths::restrict_to_owner(target);
    // A journal left beside a new file would be replayed into it.
    for (const char *side : {"-wal", "-shm"}) {
        const QString from = db_path + QLatin1String(side);
        if (!QFileInfo::exists(from))
            continue;
        const QString to = target + QLatin1String(side);
        if (QFile::rename(from, to))
            paths::restrict_to_owner(to);
        else
            QFile::remove(from);
    }
    return target;
}

} // namespace db

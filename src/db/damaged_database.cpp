#include "db/damaged_database.h"

#include "db/schema.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace db {

namespace {

// Our tables and the columns something of ours writes into each.
struct HistoryTable
{
    const char *name;
    std::vector<const char *> written;
};

const std::vector<HistoryTable> HISTORY_TABLES = {
    {"device_data", {"mac_address", "timestamp", "data_type", "value", "json_data"}},
    {"device_status", {"mac_address", "timestamp", "status_type", "value", "json_data"}},
    {"alarm_history", {"mac_address", "timestamp", "alarm_type", "message", "health_data"}},
    {"alarm_process_log", {"event_id", "action", "timestamp", "message"}},
    {"device_config", {"mac_address", "device_info", "alarm_settings"}},
    {"device_data_minute", {}},
};

bool is_damage(const SQLite::Exception &e)
{
    const int code = e.getErrorCode() & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

} // namespace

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
        return is_damage(e);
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

QString set_aside_notice(const QString &aside_path)
{
    return QStringLiteral("历史数据库已损坏，已另存为 %1，并已新建历史数据库。").arg(QFileInfo(aside_path).fileName());
}

HistoryFile inspect_history_file(const QString &db_path)
{
    const QFileInfo info(db_path);
    if (!info.exists())
        return HistoryFile::missing;
    if (!info.isFile())
        return HistoryFile::unknown;
    try {
        // Read-write, as the writer opens it: a file in WAL mode whose -shm
        // is gone cannot be read otherwise.
        SQLite::Database db = open_database(db_path);
        std::set<std::string> tables;
        SQLite::Statement names(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (names.executeStep())
            tables.insert(names.getColumn(0).getString());
        bool ours = false;
        for (const HistoryTable &table : HISTORY_TABLES) {
            if (!tables.count(table.name))
                continue;
            ours = true;
            std::set<std::string> columns;
            SQLite::Statement list(db, "SELECT name FROM pragma_table_info(?)");
            list.bind(1, table.name);
            while (list.executeStep())
                columns.insert(list.getColumn(0).getString());
            for (const char *column : table.written) {
                if (!columns.count(column))
                    return HistoryFile::foreign;
            }
        }
        return ours ? HistoryFile::history : HistoryFile::foreign;
    } catch (const SQLite::Exception &e) {
        return is_damage(e) ? HistoryFile::damaged : HistoryFile::unknown;
    } catch (const std::exception &) {
        return HistoryFile::unknown;
    }
}

FileIdentity file_identity(const QString &path)
{
#ifdef Q_OS_WIN
    // An open database file cannot be deleted or replaced there.
    Q_UNUSED(path);
    return FileIdentity{true, 0, 0};
#else
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return FileIdentity{};
    return FileIdentity{true, static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)};
#endif
}

bool main_file_intact(SQLite::Database &db, bool wal)
{
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file
        || !file->pMethods)
        return true; // nothing to tell by
    // The magic string, then the read and write versions (2 in WAL mode).
    unsigned char header[20] = {};
    const int rc = file->pMethods->xRead(file, header, sizeof header, 0);
    if (rc == SQLITE_IOERR_SHORT_READ)
        return false; // cut below a header: an open history never is
    if (rc != SQLITE_OK)
        return true; // the storage's failure: the batch will meet it
    if (std::memcmp(header, "SQLite format 3", 16) != 0)
        return false;
    return !wal || (header[18] == 2 && header[19] == 2);
}

} // namespace db

/*
 * Brings a history file up to a wanted schema version, which is kept in SQLite's user_version, and
 * makes the backups and schema snapshots that go with it. ensure_up_to_date is the main path: it
 * reads the version, backs the file up, runs each due step from MIGRATIONS in its own transaction,
 * and may write a snapshot at the end. A step's changes and its version number commit together, so
 * a failure leaves the file at the last completed version. Progress goes to a separate log file as
 * well as to the program's log.
 */
#include "db/migration_manager.h"

#include "db/schema.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTextStream>

#include <algorithm>
#include <memory>

namespace db {

// The key is the version a step leads to, and the map's ascending order is the order in which
// steps run. Entry 101 has to stay, because ensure_up_to_date fetches it by key for files that
// have no version yet.
std::map<int, MigrationStep> MIGRATIONS = {
    {101, baseline_migration_101},
    {102, migration_101_to_102},
};

namespace {

using jsonutil::qs;

// The migration's own log file, attached once per process.
class MigrationLog final
{
public:
    // Built on first use, which is when the log directory and file are created. C++ runs this
    // initialisation once even if several threads arrive together.
    static MigrationLog &instance()
    {
        static MigrationLog log;
        return log;
    }
    Q_DISABLE_COPY_MOVE(MigrationLog)

    QString path() const { return m_path; }

    void write(QtMsgType type, const QString &message)
    {
        // Types other than warning and critical are written as INFO, in line with the default
        // branch below.
        const char *level = type == QtWarningMsg ? "WARNING" : type == QtCriticalMsg ? "ERROR" : "INFO";
        const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"))
                             + QStringLiteral(" - ") + QLatin1String(level) + QStringLiteral(" - ") + message
                             + QLatin1Char('\n');
        {
            // Guards the file alone, so lines from different threads do not mix; the program's log
            // is called after the lock is released. Each line is flushed at once and so is not
            // lost in the buffer if the process dies during a migration.
            QMutexLocker lock(&m_mutex);
            if (m_file.isOpen()) {
                m_file.write(line.toUtf8());
                m_file.flush();
            }
        }
        switch (type) {
        case QtWarningMsg:
            qCWarning(lcMigrate).noquote() << message;
            break;
        case QtCriticalMsg:
            qCCritical(lcMigrate).noquote() << message;
            break;
        default:
            qCInfo(lcMigrate).noquote() << message;
            break;
        }
    }

private:
    MigrationLog()
        : m_path(paths::log_dir() + QStringLiteral("/db_migration.log"))
    {
        // The directory has to exist before the file can be opened. If opening fails nothing is
        // thrown: write() skips the file and messages still reach the program's log.
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        paths::restrict_to_owner(QFileInfo(m_path).absolutePath());
        m_file.setFileName(m_path);
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
            logging::diag(QStringLiteral("无法打开迁移日志: ") + m_path);
        else
            paths::restrict_to_owner(m_path);
    }

    QString m_path;
    QFile m_file;
    QMutex m_mutex;
};

void log_info(const QString &message) { MigrationLog::instance().write(QtInfoMsg, message); }
void log_warning(const QString &message) { MigrationLog::instance().write(QtWarningMsg, message); }
void log_error(const QString &message) { MigrationLog::instance().write(QtCriticalMsg, message); }

// Runs one step and commits it together with its version number. The step must not begin or commit
// a transaction itself, since it already runs inside one. On failure the error is logged and
// passed on to the caller.
void _run_migration_in_tx(SQLite::Database &db, const MigrationStep &step, int target_version)
{
    log_info(QStringLiteral("开始迁移至版本 %1 ...").arg(target_version));
    try {
        db.exec("BEGIN");
        step(db);
        // user_version is part of the database header and so rolls back with the rest. Set after
        // the COMMIT, a crash in between would leave a migrated file with its old number.
        set_user_version(db, target_version);
        db.exec("COMMIT");
        log_info(QStringLiteral("迁移至版本 %1 成功").arg(target_version));
    } catch (const std::exception &e) {
        log_error(QStringLiteral("迁移至版本 %1 失败: %2").arg(target_version).arg(qs(e.what())));
        try {
            db.exec("ROLLBACK");
        } catch (const std::exception &) {
            // Nothing left to undo when the transaction never started.
        }
        // Rethrows the step's own error, even when the ROLLBACK above failed as well.
        throw;
    }
}

// Finds the .sql files whose names start with the version, plain or padded to three digits:
// version 7 matches "7_" and "007_". The underscore keeps 102 from matching a name such as
// 1020_x.sql. A directory that does not exist gives an empty list.
QStringList _sql_files_for(int version)
{
    const QDir dir(paths::get_resource_path(QStringLiteral("db/migrations")));
    if (!dir.exists())
        return {};
    const QString plain = QString::number(version) + QLatin1Char('_');
    const QString padded = QStringLiteral("%1_").arg(version, 3, 10, QLatin1Char('0'));
    QStringList names;
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        if (!name.endsWith(QStringLiteral(".sql"), Qt::CaseInsensitive))
            continue;
        if (name.startsWith(plain) || name.startsWith(padded))
            names << dir.filePath(name);
    }
    // The order here is the order of execution, and it compares characters, not numbers:
    // 102_10.sql would run before 102_2.sql.
    std::sort(names.begin(), names.end());
    return names;
}

// All files of a version run in the transaction opened by _run_migration_in_tx, so an error in the
// second also undoes the first. A COMMIT inside a file would end that transaction early. Files
// holding nothing but white space are skipped.
void _exec_sql_migration_files(SQLite::Database &db, int version)
{
    for (const QString &file_path : _sql_files_for(version)) {
        QFile file(file_path);
        if (!file.open(QIODevice::ReadOnly))
            throw DatabaseError(QString(QStringLiteral("无法读取迁移文件: ") + file_path).toStdString());
        const QString text = QString::fromUtf8(file.readAll());
        if (text.trimmed().isEmpty())
            continue;
        // sqlite3_exec runs the statements in file order and stops at the first failure.
        db.exec(text.toStdString());
    }
}

// A sibling of the directory that holds the database: for /x/data/dashboard.db the result is
// /x/backups.
QString _backups_dir(const QString &db_path)
{
    QDir data_dir = QFileInfo(db_path).absoluteDir();
    return QDir::cleanPath(data_dir.absoluteFilePath(QStringLiteral("../backups")));
}

// QFile::copy refuses to overwrite, so an existing target is removed first. A failed removal or
// copy throws, while keeping the modification time is best effort.
void _copy_replacing(const QString &from, const QString &to, bool keep_mtime)
{
    if (QFileInfo::exists(to) && !QFile::remove(to))
        throw DatabaseError(QString(QStringLiteral("无法覆盖备份文件: ") + to).toStdString());
    QFile source(from);
    if (!source.copy(to))
        throw DatabaseError(QString(QStringLiteral("复制失败: ") + from + QStringLiteral(" -> ") + to
                                    + QStringLiteral(": ") + source.errorString())
                                .toStdString());
    paths::restrict_to_owner(to);
    if (keep_mtime) {
        // setFileTime works on an open file only, hence the second QFile on the finished copy.
        QFile target(to);
        if (target.open(QIODevice::ReadWrite))
            target.setFileTime(QFileInfo(from).lastModified(), QFileDevice::FileModificationTime);
    }
}

} // namespace

// Drops the dots and reads what is left as a number: "1.01" becomes 101. The minor part needs its
// two digits, since "1.1" would become 11 and sort below 101. Text that is not a number gives 0.
int version_to_int(const QString &label)
{
    QString digits = label;
    digits.remove(QLatin1Char('.'));
    return digits.toInt();
}

// The first call also creates the log directory and opens the file, through the singleton.
QString migration_log_path()
{
    return MigrationLog::instance().path();
}

// SQLite reports 0 for a database in which no version was ever set, and ensure_up_to_date treats 0
// as a file that still needs the baseline.
int get_user_version(SQLite::Database &db)
{
    return db.execAndGet("PRAGMA user_version").getInt();
}

void set_user_version(SQLite::Database &db, int version)
{
    // PRAGMA takes no bound parameters; the value is an integer, never text.
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

// Runs for a new file and also for an existing one at version 0, so create_schema can meet tables
// that are already there.
void baseline_migration_101(SQLite::Database &db)
{
    set_bulk_pragmas(db);
    create_schema(db);
}

// The changes themselves are in the .sql files whose names start with 102_.
void migration_101_to_102(SQLite::Database &db)
{
    _exec_sql_migration_files(db, 102);
}

// Returns the path of the copy, or throws when neither way of copying works. The name is built
// from the time to the second, the base name of the database and the label, if there is one.
QString backup_database(const QString &db_path, const QString &label)
{
    const QString dir = _backups_dir(db_path);
    QDir().mkpath(dir);
    // A backup is the whole history: as private as the file itself.
    paths::restrict_to_owner(dir);
    QString name = clock_source::now_datetime().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QLatin1Char('_')
                   + QFileInfo(db_path).completeBaseName();
    if (!label.isEmpty())
        name += QLatin1Char('_') + label;
    name += QStringLiteral(".db");
    const QString out_path = QDir(dir).filePath(name);

    try {
        // A connection of its own is needed because VACUUM fails inside an open transaction, and
        // wipe_local_data calls this while holding one. VACUUM INTO merely reads the source and
        // includes commits that are still in the -wal.
        SQLite::Database db = open_database(db_path);
        SQLite::Statement vacuum(db, "VACUUM INTO ?");
        // Bound as a value, so a quote in the path needs no escaping.
        vacuum.bind(1, out_path.toStdString());
        vacuum.exec();
        paths::restrict_to_owner(out_path);
        log_info(QStringLiteral("备份完成（VACUUM INTO）：") + out_path);
        return out_path;
    } catch (const std::exception &e) {
        log_warning(QStringLiteral("VACUUM INTO 失败，回退到文件复制：") + qs(e.what()));
    }

    // Reached after an exception above. An error here is not caught, so the caller learns that
    // there is no backup and can stop before it changes anything.
    _copy_replacing(db_path, out_path, true);
    for (const char *suffix : {"-wal", "-shm"}) {
        const QString side = db_path + QLatin1String(suffix);
        if (QFileInfo::exists(side))
            _copy_replacing(side, QDir(dir).filePath(QFileInfo(side).fileName()), false);
    }
    log_info(QStringLiteral("备份完成（复制）：") + out_path);
    return out_path;
}

// Writes the schema as text, one entry per table, index, trigger and view. The file is named after
// the label, so a later snapshot with the same label in the same directory replaces it.
void snapshot_schema(const QString &db_path, const QString &out_dir, const QString &version_label, int version_int)
{
    QDir().mkpath(out_dir);
    const QString struct_path = QDir(out_dir).filePath(QStringLiteral("db_struct_%1.txt").arg(version_label));

    SQLite::Database db = open_database(db_path);
    int uv = -1;
    try {
        uv = get_user_version(db);
    } catch (const std::exception &) {
        // An unreadable version is written into the snapshot as -1.
    }

    QString text;
    text += QStringLiteral("DB Structure Snapshot v%1\n").arg(version_label);
    text += QStringLiteral("Note: target user_version(int)=%1; current_user_version(read)=%2\n\n").arg(version_int).arg(uv);
    // Fixed text, not settings read from the connection.
    text += QStringLiteral("PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n\n");
    // Sorting by type and name keeps the output the same for the same schema, so two snapshots can
    // be compared line by line.
    SQLite::Statement objects(db, "SELECT type, name, sql FROM sqlite_master WHERE type IN (?, ?, ?, ?) "
                                  "ORDER BY type, name");
    objects.bind(1, "table");
    objects.bind(2, "index");
    objects.bind(3, "trigger");
    objects.bind(4, "view");
    while (objects.executeStep()) {
        text += QLatin1Char('[') + qs(objects.getColumn(0).getText()) + QStringLiteral("] ")
                + qs(objects.getColumn(1).getText()) + QLatin1Char('\n');
        // Indexes that SQLite creates by itself have NULL as their sql; getText returns an empty
        // string for it, and the entry is just its heading.
        text += qs(objects.getColumn(2).getText()).trimmed() + QStringLiteral("\n\n");
    }

    QFile out(struct_path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw DatabaseError(
            QString(QStringLiteral("无法写入快照: ") + struct_path + QStringLiteral(": ") + out.errorString()).toStdString());
    out.write(text.toUtf8());
    out.close();
    log_info(QStringLiteral("结构快照已写入：") + struct_path);
}

// A new file with target 102 gets the baseline, then a backup and step 102; a file already at 102
// gets neither backup nor step. Versions above the target are left alone, as there is no way down.
void ensure_up_to_date(const QString &db_path, int target_version, bool make_snapshot)
{
    try {
        QDir().mkpath(QFileInfo(db_path).absolutePath());
        // Read before the connection is opened, since afterwards a file just created could not be
        // told from an old one.
        const bool existed = QFileInfo::exists(db_path);
        {
            // The inner block closes this connection before the snapshot opens its own.
            SQLite::Database db = open_database(db_path, true);
            int current = existed ? get_user_version(db) : 0;
            log_info(QStringLiteral("当前 user_version=%1，目标 target_version=%2").arg(current).arg(target_version));

            if (!existed || current == 0) {
                // A file that did not exist has nothing to save before the baseline.
                if (existed)
                    backup_database(db_path, QStringLiteral("before_%1").arg(target_version));
                _run_migration_in_tx(db, MIGRATIONS.at(101), 101);
                current = 101;
            }
            for (const auto &[version, step] : MIGRATIONS) {
                if (version <= current || version > target_version)
                    continue;
                // Taken before each step and outside its transaction. If the backup throws, the
                // step does not run.
                backup_database(db_path, QStringLiteral("before_%1").arg(version));
                _run_migration_in_tx(db, step, version);
                current = version;
            }
            // With target 103 and no step 103, a file at 102 stays there and a warning is logged;
            // nothing is thrown, so the caller carries on with the older schema.
            if (current < target_version && !MIGRATIONS.count(target_version))
                log_warning(QStringLiteral("缺少从 %1 到 %2 的迁移定义，保持现状。").arg(current).arg(target_version));
        }
        if (make_snapshot) {
            try {
                const QString out_dir = QDir::cleanPath(QFileInfo(db_path).absoluteDir().absoluteFilePath(
                    QStringLiteral("../db_recorder_%1").arg(target_version)));
                snapshot_schema(db_path, out_dir, QStringLiteral("1.01"), target_version);
            } catch (const std::exception &e) {
                // A snapshot is an extra: its failure is logged and the finished migration still
                // counts as a success.
                log_warning(QStringLiteral("生成快照失败：") + qs(e.what()));
            }
        }
    } catch (const DatabaseError &) {
        // Must come before the general handler, because DatabaseError is a std::exception too.
        // Other standard exceptions are wrapped with their text, so callers can catch the one
        // type.
        throw;
    } catch (const std::exception &e) {
        throw DatabaseError(e.what());
    }
}

} // namespace db

/*
 * Carries the start-up checks that come before monitoring and puts their outcome in front of the
 * user. Claiming the data directory and migrating the database both return false when the start
 * must end, and have shown their own modal box by then. A migration can also succeed after a
 * repair, which it passes back as a notice text for one later, non-blocking box. The lock has to
 * be taken before the migration, or two processes could change the same database at once.
 */
#include "startup.h"

#include "core/signal_watcher.h"
#include "db/damaged_database.h"
#include "db/migration_manager.h"
#include "utils/app_info.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QMessageBox>
#include <QTranslator>

#include <exception>

namespace startup {

namespace {

// Turns a migration that throws into false plus its message. error is written only on failure, so
// after a success it may still hold the text of an earlier attempt.
bool try_migrate(const QString &db_path, int target_version, QString &error)
{
    try {
        db::ensure_up_to_date(db_path, target_version);
        qCInfo(lcMain).noquote() << QStringLiteral("数据库已检查并升级至 %1（如需）").arg(target_version);
        return true;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace

QString lock_file_path(const QString &data_dir)
{
    return QDir(data_dir).filePath(QStringLiteral("dashboard.lock"));
}

bool lock_data_dir(const QString &data_dir, std::unique_ptr<QLockFile> *held)
{
    const QString path = lock_file_path(data_dir);
    auto lock = std::make_unique<QLockFile>(path);
    // Held for the whole run, so only an owner that is gone makes it stale, never its age.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        paths::restrict_to_owner(path);
        if (held)
            *held = std::move(lock);
        return true;
    }
    // LockFailedError means that another process holds the lock. For other errors *held stays as
    // it was, so a true result does not promise a lock.
    if (lock->error() != QLockFile::LockFailedError) {
        // Monitoring must start; a directory that cannot take the lock fails the history on its own.
        qCWarning(lcMain).noquote() << QStringLiteral("无法创建数据目录锁文件: ") + path;
        return true;
    }
    // pid stays 0 when the owner cannot be read, and the texts then leave the process out; 4321
    // gives "（进程 4321）".
    qint64 pid = 0;
    lock->getLockInfo(&pid, nullptr, nullptr);
    const QString owner = pid > 0 ? QStringLiteral("（进程 %1）").arg(pid) : QString();
    QMessageBox box(QMessageBox::Critical, QStringLiteral("程序已在运行"),
                    QStringLiteral("%1已在运行%2，请使用已打开的窗口。\n\n同一数据目录只能运行一个程序：\n%3")
                        .arg(app_info::get_app_name(), owner, QDir::toNativeSeparators(data_dir)),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("already_running_box"));
    // A service manager or Ctrl-C must not be left waiting on a box nobody sees.
    SignalWatcher watcher;
    // Connected before exec(), which blocks until the box closes; reject() ends it. The watcher is
    // declared after the box and so is destroyed first, which keeps the captured reference valid.
    QObject::connect(&watcher, &SignalWatcher::termination_requested, &box, [&box](int) { box.reject(); });
    qCWarning(lcMain).noquote() << QStringLiteral("程序已在运行%1，数据目录已被占用: %2，本次启动结束").arg(owner, data_dir);
    box.exec();
    return false;
}

bool migrate_database(const QString &db_path, int target_version, QString *notice)
{
    QString error;
    if (try_migrate(db_path, target_version, error))
        return true;
    if (db::is_damaged(db_path)) {
        // Monitoring must start; the damaged bytes are kept for whoever can recover them.
        qCCritical(lcMain).noquote() << QStringLiteral("数据库文件已损坏: ") + error;
        const QString aside = db::set_aside_damaged(db_path, clock_source::now_datetime());
        if (!aside.isEmpty()) {
            qCWarning(lcMain).noquote() << QStringLiteral("损坏的数据库已另存为: ") + aside;
            // A failed retry overwrites error, so the box below then shows the second message;
            // without a retry it shows the first.
            if (try_migrate(db_path, target_version, error)) {
                if (notice) {
                    *notice = QStringLiteral("历史数据库已损坏，已另存为 %1，并已新建历史数据库。")
                                  .arg(QFileInfo(aside).fileName());
                }
                return true;
            }
        }
    }
    qCCritical(lcMain).noquote() << QStringLiteral("数据库迁移失败: ") + error;
    QMessageBox::critical(nullptr, QStringLiteral("数据库错误"), QStringLiteral("数据库迁移失败：") + error);
    return false;
}

QMessageBox *notice_box(QWidget *parent, const QStringList &notices)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("启动提示"), notices.join(QStringLiteral("\n\n")),
                                QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("startup_notice_box"));
    return box;
}

void show_notices(QWidget *parent, const QStringList &notices)
{
    if (notices.isEmpty())
        return;
    QMessageBox *box = notice_box(parent, notices);
    // open() returns at once, so nobody here is left to delete the box; closing it does.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace startup

bool startup::install_qt_translation()
{
    // Lives as long as the application: an installed translator must not go away.
    static QTranslator translator;
    // A loaded translator was installed by an earlier call. A failed load leaves it empty, so a
    // later call tries again.
    if (!translator.isEmpty())
        return true;
    if (!translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        qCWarning(lcMain).noquote() << QStringLiteral("未找到Qt的中文翻译 (qtbase_zh_CN.qm)");
        return false;
    }
    QCoreApplication::installTranslator(&translator);
    return true;
}

/*
 * Migrates the history database, shows the user what had to be repaired and loads Qt's Chinese
 * texts. A migration that throws is followed by a damage check, and only a damaged file is moved
 * away for a second attempt. The notice written then can join the list that show_notices() puts in
 * one box.
 */
#include "startup.h"

#include "db/damaged_database.h"
#include "db/migration_manager.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

#include <exception>

namespace startup {

namespace {

// Turns a std::exception from the migration into false plus its text in error; on success error
// keeps its old value.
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

bool migrate_database(const QString &db_path, int target_version, QString *notice)
{
    QString error;
    if (try_migrate(db_path, target_version, error))
        return true;
    // Checked only after a failed migration, so an undamaged file stays in place and goes straight
    // to the error box.
    if (db::is_damaged(db_path)) {
        // Monitoring must start; the damaged bytes are kept for whoever can recover them.
        qCCritical(lcMain).noquote() << QStringLiteral("数据库文件已损坏: ") + error;
        const QString aside = db::set_aside_damaged(db_path, clock_source::now_datetime());
        if (!aside.isEmpty()) {
            qCWarning(lcMain).noquote() << QStringLiteral("损坏的数据库已另存为: ") + aside;
            // A second failure overwrites error, so the box below reports the latest cause; if the
            // file could not be moved, error still holds the first.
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
    // No pointer to the box is kept after open() returns, so it must delete itself.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace startup

bool startup::install_qt_translation()
{
    // Lives as long as the application: an installed translator must not go away.
    static QTranslator translator;
    // A filled translator was installed by an earlier call. After a failed load it is empty, so
    // another call tries again.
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

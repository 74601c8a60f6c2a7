#include "startup.h"

#include "db/migration_manager.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

#include <exception>

namespace startup {

bool migrate_database(const QString &db_path, int target_version)
{
    QString error;
    try {
        db::ensure_up_to_date(db_path, target_version);
        qCInfo(lcMain).noquote() << QStringLiteral("数据库已检查并升级至 %1（如需）").arg(target_version);
        return true;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    qCCritical(lcMain).noquote() << QStringLiteral("数据库迁移失败: ") + error;
    QMessageBox::critical(nullptr, QStringLiteral("数据库错误"), QStringLiteral("数据库迁移失败：") + error);
    return false;
}

} // namespace startup

bool startup::install_qt_translation()
{
    // Lives as long as the application: an installed translator must not go away.
    static QTranslator translator;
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

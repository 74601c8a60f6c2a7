#include "startup.h"

#include "db/migration_manager.h"
#include "utils/logging.h"

#include <QMessageBox>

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

#include "core/data_cleanup_thread.h"

#include "db/schema.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <SQLiteCpp/SQLiteCpp.h>

DataCleanupThread::DataCleanupThread(const QString &db_path, int retention_days, QObject *parent)
    : QThread(parent)
    , m_db_path(db_path)
    , m_retention_days(retention_days)
{
    setObjectName(QStringLiteral("DataCleanupThread"));
}

DataCleanupThread::~DataCleanupThread()
{
    wait();
}

void DataCleanupThread::run()
{
    try {
        SQLite::Database db = db::open_database(m_db_path);
        // Local wall-clock days, so a change of daylight saving time keeps the day boundary.
        const double cutoff
            = static_cast<double>(clock_source::now_datetime().addDays(-m_retention_days).toMSecsSinceEpoch()) / 1000.0;

        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement data(db, "DELETE FROM device_data WHERE timestamp < ?");
        data.bind(1, cutoff);
        const int data_deleted = data.exec();
        SQLite::Statement alarms(db, "DELETE FROM alarm_history WHERE timestamp < ?");
        alarms.bind(1, cutoff);
        const int alarm_deleted = alarms.exec();
        tx.commit();

        qCInfo(lcData).noquote() << QStringLiteral("数据清理完成，删除 %1 条设备数据，%2 条报警记录")
                                        .arg(data_deleted)
                                        .arg(alarm_deleted);
        emit cleanup_completed(data_deleted + alarm_deleted);
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("数据清理失败: ") + QString::fromUtf8(e.what());
    }
}

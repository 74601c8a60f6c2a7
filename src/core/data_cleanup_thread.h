#pragma once

#include <QString>
#include <QThread>

// One retention pass: deletes readings and alarm events older than the
// retention period, then ends. Status records, processing-log rows and
// device configuration are kept whatever their age.
class DataCleanupThread final : public QThread
{
    Q_OBJECT

public:
    DataCleanupThread(const QString &db_path, int retention_days, QObject *parent = nullptr);
    ~DataCleanupThread() override;
    Q_DISABLE_COPY_MOVE(DataCleanupThread)

signals:
    // Emitted on the cleanup thread after a successful pass; not on failure.
    void cleanup_completed(int deleted_count);

protected:
    void run() override;

private:
    const QString m_db_path;
    const int m_retention_days;
};

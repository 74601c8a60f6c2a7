#pragma once

#include <QString>
#include <QThread>

#include <atomic>

// One retention pass: deletes readings and alarm events older than the
// retention period, then ends. Status records, processing-log rows and
// device configuration are kept whatever their age.
//
// The rows go device by device in small transactions, each sized to hold the
// write lock about hold_target_ms, with a pause after each so the writer and
// a nurse's status change get the lock in between; a history of millions of
// rows never holds it for seconds. Interruption ends the pass after the
// current transaction; what was deleted stays deleted.
class DataCleanupThread final : public QThread
{
    Q_OBJECT

public:
    static constexpr int HOLD_TARGET_MS = 100;

    DataCleanupThread(const QString &db_path, int retention_days, QObject *parent = nullptr);
    DataCleanupThread(const QString &db_path, int retention_days, int hold_target_ms, QObject *parent = nullptr);
    ~DataCleanupThread() override;
    Q_DISABLE_COPY_MOVE(DataCleanupThread)

    // Figures of the last pass, readable once it has ended.
    int transaction_count() const { return m_transactions.load(); }
    qint64 longest_hold_ms() const { return m_longest_hold_ms.load(); }

signals:
    // Emitted on the cleanup thread after a successful pass; not on failure.
    void cleanup_completed(int deleted_count);

protected:
    void run() override;

private:
    const QString m_db_path;
    const int m_retention_days;
    const int m_hold_target_ms;
    std::atomic<int> m_transactions{0};
    std::atomic<qint64> m_longest_hold_ms{0};
};

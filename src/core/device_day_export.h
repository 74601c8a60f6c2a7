#pragma once

#include <QDate>
#include <QObject>
#include <QString>

#include <memory>

class QThread;

// What one device's day export writes and where.
struct DayExportRequest
{
    QString db_path;
    QString mac_address;
    QString room_number;
    QString baby_name;
    QDate day; // local day: from its midnight to the next
    QString directory;
};

struct DayExportResult
{
    bool ok = false;
    QString readings_path;
    QString events_path;
    qint64 reading_rows = 0;
    qint64 event_rows = 0;
    QString error; // why the files could not be written
};

namespace device_day_export {

// "<room>_<baby>_<yyyy-MM-dd>_<suffix>.csv" with the characters no file
// system takes (and control characters) replaced by "_".
QString file_name(const QString &room, const QString &baby, const QDate &day, const QString &suffix);

// Reads the day on a read-only connection of its own and writes the two
// files: every stored reading of the day, and the day's alarm events with
// their processing records. Blocking; never throws.
DayExportResult run(const DayExportRequest &request);

} // namespace device_day_export

// Runs one export at a time on a thread of its own, so neither the reads
// nor the writes hold the GUI thread. finished arrives on the exporter's
// thread, never after the exporter is gone.
class DeviceDayExporter final : public QObject
{
    Q_OBJECT

public:
    explicit DeviceDayExporter(QObject *parent = nullptr);
    // Waits for an export in progress.
    ~DeviceDayExporter() override;
    Q_DISABLE_COPY_MOVE(DeviceDayExporter)

    // False while an earlier export runs.
    bool start(const DayExportRequest &request);
    bool is_running() const { return m_thread != nullptr; }

signals:
    void finished(const DayExportResult &result);

private:
    QThread *m_thread = nullptr;
};

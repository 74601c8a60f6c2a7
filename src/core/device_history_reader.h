#pragma once

#include "db/history_records.h"

#include <QDate>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QThread;

// One local day of a device's history as the detail charts draw it.
struct DayHistory
{
    QString key;
    QDate day;
    QList<ChartPoint> temperature;    // first reading of each local minute, oldest first
    QList<ChartPoint> breathing_rate; // likewise
    QList<DataPoint> posture;         // every stored posture row, oldest first (if asked for)
    QString error;                    // the database's message when the reads failed
};

// A device's alarm events and processing records of a recent span.
struct EventLists
{
    QString key;
    QList<AlarmRecord> events;     // newest first
    QList<ProcessLogRecord> logs;  // newest action first
    QString events_error;
    QString logs_error;
};

// Reads the history for the detail window on a thread of its own, through a
// read-only connection opened there, so a slow or locked file never holds
// the GUI thread. Requests are numbered; a newer request of the same kind
// makes a waiting older one be skipped (a nurse stepping through days only
// waits for the last). Results arrive on the reader's thread as signals,
// never after the reader is gone. Nothing here writes or throws.
class DeviceHistoryReader final : public QObject
{
    Q_OBJECT

public:
    explicit DeviceHistoryReader(const QString &db_path, QObject *parent = nullptr);
    // Waits for the query in progress, if any.
    ~DeviceHistoryReader() override;
    Q_DISABLE_COPY_MOVE(DeviceHistoryReader)

    // The request's number, as day_ready will carry it. with_posture false
    // skips the posture rows (the caller has its own): with only an index on
    // device and time, they cost a pass over every row of the day.
    int request_day(const QString &key, const QDate &day, bool with_posture = true);
    // now: epoch seconds the span ends at (the caller's clock).
    int request_events(const QString &key, double now, int hours = 168);

    // The history file read (the charts tab's export reads the same one).
    const QString &db_path() const { return m_db_path; }

    // Requests asked for and not yet answered (tests, benchmarks).
    int pending() const { return m_pending; }

signals:
    void day_ready(int serial, const DayHistory &history);
    void events_ready(int serial, const EventLists &lists);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    QString m_db_path;
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr; // lives on m_thread
    int m_serial = 0;
    int m_pending = 0;
};

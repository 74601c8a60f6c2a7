/*
 * Exports one local day of one device to two CSV files, readings and alarm events, and reports
 * failure in the result instead of throwing. run() turns the day into a span of epoch seconds,
 * opens its own read-only connection and calls write_readings, then write_events, inside one
 * transaction. Both helpers fill the shared DayExportResult and throw when a write fails, and
 * run() turns the exception into the result's error text. DeviceDayExporter puts run() on a worker
 * thread and queues the outcome back to its own thread, where a non-null m_thread marks an export
 * as running until that outcome is handled.
 */
#include "core/device_day_export.h"

#include "core/csv_writer.h"
#include "core/shift_report.h"
#include "core/shift_report_document.h"
#include "db/busy_timeout.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMetaObject>
#include <QThread>

#include <cmath>
#include <stdexcept>

namespace {

double epoch_of(const QDate &day)
{
    // Midnight is taken in the local zone, so a span from epoch_of(day) to
    // epoch_of(day.addDays(1)) follows clock changes: such a day is 23 or 25 hours long, which
    // adding 86400 seconds would miss.
    return static_cast<double>(QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch()) / 1000.0;
}

QString text_of(const SQLite::Column &column)
{
    if (column.isNull())
        return {};
    return QString::fromUtf8(column.getText(), column.getBytes());
}

QString reading_time(double ts)
{
    // Floors to the millisecond, so a reading is never shown later than it was stored: 1.2347 s
    // becomes 1234 ms and prints as .234.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(ts * 1000.0)))
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Makes one part of a file name. "A/1 " becomes "A_1", while ".." loses both dots and, being
// empty, becomes the placeholder for an unset name. A blank room or baby name ends the same way,
// so the parts of the file name keep their places.
QString sanitized(const QString &part)
{
    static const QString NOT_ALLOWED = QStringLiteral("\\/:*?\"<>|");
    QString out;
    out.reserve(part.size());
    for (const QChar c : part)
        out += (c.unicode() < 0x20 || c.unicode() == 0x7F || NOT_ALLOWED.contains(c)) ? QLatin1Char('_') : c;
    out = out.trimmed();
    // Windows drops trailing dots and spaces, and "." or ".." are no names.
    while (out.endsWith(QLatin1Char('.')))
        out.chop(1);
    return out.isEmpty() ? QStringLiteral("未设置") : out;
}

void write_readings(SQLite::Database &db, const DayExportRequest &request, double start, double end,
                    DayExportResult &result)
{
    // The end is exclusive, so a reading at exactly midnight belongs to the next day's export and
    // not to both. The id settles the order of readings with equal timestamps.
    SQLite::Statement query(db, "SELECT timestamp, data_type, value, json_data FROM device_data "
                                "WHERE mac_address = ? AND timestamp >= ? AND timestamp < ? "
                                "ORDER BY timestamp ASC, id ASC");
    query.bind(1, request.mac_address.toStdString());
    query.bind(2, start);
    query.bind(3, end);
    const CsvWriter::Row header{QStringLiteral("时间"), QStringLiteral("时间戳"), QStringLiteral("类型"),
                                QStringLiteral("数值"), QStringLiteral("数据")};
    qint64 rows = 0;
    const bool written = CsvWriter::write_file(
        result.readings_path, header,
        [&](CsvWriter::Row &row) {
            // The writer pulls one row per call until the callback returns false, so a day of
            // readings goes from the database to the file without being gathered in a list here.
            if (!query.executeStep())
                return false;
            const double ts = query.getColumn(0).getDouble();
            const SQLite::Column value = query.getColumn(2);
            // A null value becomes an empty cell, which keeps "no value" apart from a measured 0.
            // Others keep up to ten significant digits, without padding zeros.
            row << reading_time(ts) << QString::number(ts, 'f', 3) << text_of(query.getColumn(1))
                << (value.isNull() ? QString() : QString::number(value.getDouble(), 'g', 10))
                << text_of(query.getColumn(3));
            ++rows;
            return true;
        },
        &result.error);
    if (!written)
        throw std::runtime_error(result.error.toStdString());
    // Set after the write has succeeded, since the counter also moves for rows of a file that then
    // fails.
    result.reading_rows = rows;
}

void write_events(SQLite::Database &db, const DayExportRequest &request, double start, double end,
                  DayExportResult &result)
{
    // Action texts by event id, collected first so that the event loop below needs no query per
    // event. They keep the query's order, oldest action first.
    QHash<QString, QStringList> log;
    {
        // The day bounds apply to the alarm's time, not the action's: an alarm at 23:58 handled at
        // 00:05 is exported with that action.
        SQLite::Statement query(db, "SELECT l.event_id, l.timestamp, l.action FROM alarm_process_log AS l "
                                    "JOIN alarm_history AS h ON l.event_id = h.event_id "
                                    "WHERE h.mac_address = ? AND h.timestamp >= ? AND h.timestamp < ? "
                                    "ORDER BY l.timestamp ASC, l.process_id ASC");
        query.bind(1, request.mac_address.toStdString());
        query.bind(2, start);
        query.bind(3, end);
        while (query.executeStep())
            log[text_of(query.getColumn(0))].append(
                shift_report_document::format_time(query.getColumn(1).getDouble()) + QLatin1Char(' ')
                + shift_report::action_label(text_of(query.getColumn(2))));
    }
    SQLite::Statement query(db, "SELECT timestamp, alarm_type, message, metric_value_text, status, event_id "
                                "FROM alarm_history WHERE mac_address = ? AND timestamp >= ? AND timestamp < ? "
                                "ORDER BY timestamp ASC, id ASC");
    query.bind(1, request.mac_address.toStdString());
    query.bind(2, start);
    query.bind(3, end);
    QList<CsvWriter::Row> rows;
    while (query.executeStep()) {
        const QString alarm_type = text_of(query.getColumn(1));
        const QString event_id = text_of(query.getColumn(5));
        // An event without an id cannot be matched to log entries, so it gets a count of 0 and an
        // empty action cell.
        const QStringList actions = event_id.isEmpty() ? QStringList() : log.value(event_id);
        // The cells stand in the order of the header below, so a column has to be added or moved
        // in both places. A null status is shown as "new".
        rows.append({shift_report_document::format_time(query.getColumn(0).getDouble()),
                     shift_report::category_label(shift_report::category_of_alarm_type_text(alarm_type)), alarm_type,
                     text_of(query.getColumn(2)), text_of(query.getColumn(3)),
                     shift_report::status_label(query.getColumn(4).isNull() ? QStringLiteral("new")
                                                                            : text_of(query.getColumn(4))),
                     event_id, QString::number(actions.size()), actions.join(QStringLiteral("; "))});
    }
    const CsvWriter::Row header{QStringLiteral("时间"),     QStringLiteral("类别"),     QStringLiteral("报警类型"),
                                QStringLiteral("报警"),     QStringLiteral("数值"),     QStringLiteral("状态"),
                                QStringLiteral("事件编号"), QStringLiteral("处理次数"), QStringLiteral("处理记录")};
    if (!CsvWriter::write_file(result.events_path, header, rows, &result.error))
        throw std::runtime_error(result.error.toStdString());
    result.event_rows = rows.size();
}

} // namespace

namespace device_day_export {

QString file_name(const QString &room, const QString &baby, const QDate &day, const QString &suffix)
{
    // The four-argument arg() replaces its markers in one pass. Chained arg() calls would also
    // replace a "%2" that happens to occur in a room or baby name, as "%" is left in by
    // sanitized().
    return QStringLiteral("%1_%2_%3_%4.csv")
        .arg(sanitized(room), sanitized(baby), day.toString(QStringLiteral("yyyy-MM-dd")), suffix);
}

DayExportResult run(const DayExportRequest &request)
{
    DayExportResult result;
    const QDir dir(request.directory);
    result.readings_path =
        dir.filePath(file_name(request.room_number, request.baby_name, request.day, QStringLiteral("readings")));
    result.events_path =
        dir.filePath(file_name(request.room_number, request.baby_name, request.day, QStringLiteral("events")));
    const double start = epoch_of(request.day);
    const double end = epoch_of(request.day.addDays(1));
    // Tells the handler below whether this run produced the readings file. When the run fails
    // earlier, say on opening the database, a file left by a former export of the same day is not
    // deleted.
    bool written_readings = false;
    try {
        if (!dir.exists())
            throw std::runtime_error(QStringLiteral("文件夹不存在: %1")
                                         .arg(QDir::toNativeSeparators(request.directory))
                                         .toStdString());
        SQLite::Database db(request.db_path.toStdString(), SQLite::OPEN_READONLY, db::BUSY_TIMEOUT_MS);
        SQLite::Transaction snapshot(db); // both files from one view of the store
        write_readings(db, request, start, end, result);
        written_readings = true;
        write_events(db, request, start, end, result);
        result.ok = true;
    } catch (const std::exception &e) {
        result.ok = false;
        // A failed write has already put its message in result.error, so what() is used just for
        // the other failures, such as a missing folder or a database error.
        if (result.error.isEmpty())
            result.error = QString::fromUtf8(e.what());
        // Both files or none: a readings file without its events would pass for a whole export.
        if (written_readings)
            QFile::remove(result.readings_path);
    }
    return result;
}

} // namespace device_day_export

DeviceDayExporter::DeviceDayExporter(QObject *parent) : QObject(parent) {}

DeviceDayExporter::~DeviceDayExporter()
{
    // The worker uses this object until its function returns, and the thread is a child that must
    // not be destroyed while it runs.
    if (m_thread)
        m_thread->wait();
}

bool DeviceDayExporter::start(const DayExportRequest &request)
{
    if (m_thread)
        return false;
    // The destructor waits for the thread, so this outlives the run; a
    // result posted after this is gone is dropped with its event.
    m_thread = QThread::create([this, request] {
        // The request was copied into the lambda, so the caller's may go away at once. An
        // exception leaving this function would end the process, hence run() catches its own.
        DayExportResult result = device_day_export::run(request);
        QMetaObject::invokeMethod(
            this,
            [this, result = std::move(result)] {
                // Runs on the exporter's thread. The worker may still be returning from its
                // function, so it is waited for before being deleted. Clearing m_thread before the
                // signal lets a slot of finished start the next export right away.
                if (m_thread) {
                    m_thread->wait();
                    m_thread->deleteLater();
                    m_thread = nullptr;
                }
                emit finished(result);
            },
            Qt::QueuedConnection);
    });
    m_thread->setParent(this);
    m_thread->setObjectName(QStringLiteral("day_export"));
    m_thread->start();
    return true;
}

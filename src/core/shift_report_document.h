#pragma once

#include "core/csv_writer.h"
#include "core/shift_report.h"

#include <QString>

class QPagedPaintDevice;

// The report as people read it: HTML for the window, pages for PDF and the
// printer (the centre and branch, the window and the printing time on every
// page), and the two CSV tables. No widgets: the PDF writer and the page
// painting are Qt Gui.
namespace shift_report_document {

QString format_time(double epoch_seconds); // local "yyyy-MM-dd HH:mm:ss"
QString format_range(const ReportTimeRange &range);
QString title(const ShiftReport &report);

// summary_only leaves out the long per-row tables (to-dos, babies, nurse
// actions), which a window shows in views of their own.
QString to_html(const ShiftReport &report, bool dark = false, bool summary_only = false);

struct ReportTable
{
    QString title;
    QStringList header; // empty when the table has no rows to show
    QList<QStringList> rows;
};
// The long tables: to-dos, per baby, nurse actions.
QList<ReportTable> detail_tables(const ShiftReport &report);

// Lays the report out on the device's pages; false when nothing could be painted.
bool render(const ShiftReport &report, QPagedPaintDevice &device, double printed_at);
bool write_pdf(const ShiftReport &report, const QString &path, double printed_at, QString *error = nullptr);

// One row per alarm event of the window with its processing log.
CsvWriter::Row events_header();
QList<CsvWriter::Row> events_rows(const ShiftReport &report);
// One row per baby, in room order.
CsvWriter::Row summary_header();
QList<CsvWriter::Row> summary_rows(const ShiftReport &report);
bool write_csv_files(const ShiftReport &report, const QString &events_path, const QString &summary_path,
                     QString *error = nullptr);

} // namespace shift_report_document

#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Writes one table as a CSV file that spreadsheet programs open with the
// Chinese text intact: UTF-8 with a byte-order mark, fields quoted when they
// hold a comma, quote or line break, rows ended by CRLF. Any table fits: the
// shift report's two files and one device's readings and events of a day.
//
// The file is written to a temporary name and renamed into place, so a failed
// export never leaves half a file under the name the nurse chose.
class CsvWriter final
{
public:
    using Row = QStringList;

    static QString escape_field(const QString &field);
    // The whole file's text without the byte-order mark.
    static QString to_text(const Row &header, const QList<Row> &rows);
    // False with *error set when the file cannot be written.
    static bool write_file(const QString &path, const Row &header, const QList<Row> &rows, QString *error = nullptr);
    // Likewise for a table too long to hold as rows at once (a device's day
    // of readings): next fills the row and returns false after the last one.
    // An exception from next leaves no file behind and goes on to the caller.
    static bool write_file(const QString &path, const Row &header, const std::function<bool(Row &row)> &next,
                           QString *error = nullptr);
};

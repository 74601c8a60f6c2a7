/*
 * Builds CSV text and writes it through QSaveFile, which replaces the target only when commit
 * succeeds. Both write_file forms put the byte-order mark first and get their text from to_text,
 * so quoting and line ends are the same whether rows come as a list or one at a time from a
 * callback.
 */
#include "core/csv_writer.h"

#include <QSaveFile>

QString CsvWriter::escape_field(const QString &field)
{
    // A field such as a,b becomes "a,b", and say "hi" becomes "say ""hi""" with inner quotes
    // doubled; other fields pass unchanged.
    const bool needs_quotes = field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"'))
                              || field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r'));
    if (!needs_quotes)
        return field;
    QString quoted = field;
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString CsvWriter::to_text(const Row &header, const QList<Row> &rows)
{
    QString text;
    auto append_row = [&text](const Row &row) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (i > 0)
                text += QLatin1Char(',');
            text += escape_field(row.at(i));
        }
        text += QStringLiteral("\r\n");
    };
    append_row(header);
    for (const Row &row : rows)
        append_row(row);
    return text;
}

bool CsvWriter::write_file(const QString &path, const Row &header, const QList<Row> &rows, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    static const QByteArray BOM("\xEF\xBB\xBF");
    file.write(BOM);
    file.write(to_text(header, rows).toUtf8());
    // QSaveFile remembers a failed write and makes commit fail, so the results of the writes above
    // need no check of their own.
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool CsvWriter::write_file(const QString &path, const Row &header, const std::function<bool(Row &row)> &next,
                           QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    static const QByteArray BOM("\xEF\xBB\xBF");
    file.write(BOM);
    QString chunk = to_text(header, {});
    Row row;
    while (true) {
        // The same row is reused, so it is emptied before next fills it. What next leaves in it
        // when returning false is not written.
        row.clear();
        const bool more = next(row);
        if (more)
            chunk += to_text(row, {});
        // Written in pieces so a day of readings never sits in memory as one text.
        if (!more || chunk.size() >= 64 * 1024) {
            // The break does not skip error handling: commit below fails after a failed write and
            // sets the error text.
            if (file.write(chunk.toUtf8()) < 0)
                break;
            chunk.clear();
        }
        if (!more)
            break;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

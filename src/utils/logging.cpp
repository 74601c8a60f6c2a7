/*
 * Routes Qt log records: those of the component categories become one escaped line each, written
 * to a size-rotated file and to stderr, while the others go to the handler that was installed
 * before. install() sets the path or defers it to the first record, then hooks the handler in;
 * uninstall() undoes both. The mutex guards the file, its path and the rotation limits, which
 * logging threads share. The foreign() overloads shorten outside text before it is put into a
 * message.
 */
#include "logging.h"

#include "paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <algorithm>
#include <cstdio>
#include <memory>

Q_LOGGING_CATEGORY(lcMain, "main", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMigrate, "db.migrate", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApi, "api", QtInfoMsg)
Q_LOGGING_CATEGORY(lcData, "data", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMqtt, "mqtt", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAlarm, "alarm", QtInfoMsg)

namespace logging {

namespace {

QMutex g_mutex;
std::unique_ptr<QFile> g_file;
bool g_open_at_first_record = false;
QtMessageHandler g_previous = nullptr;
QString g_path;
qint64 g_rotate_bytes = DEFAULT_ROTATE_BYTES;
int g_kept_files = DEFAULT_KEPT_FILES;

constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Other users of the station must not read the ward's log.
std::unique_ptr<QFile> open_log(const QString &path)
{
    const QString dir = QFileInfo(path).absolutePath();
    // Only a directory created here is narrowed to 0700; one that already exists keeps its
    // permissions. The execute bit lets the owner enter it.
    if (!QFileInfo::exists(dir) && QDir().mkpath(dir))
        QFile::setPermissions(dir, OWNER_ONLY | QFileDevice::ExeOwner);
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
        return nullptr;
    file->setPermissions(OWNER_ONLY);
    return file;
}

// Called with the mutex held, before a line that would pass the size limit.
void rotate_if_full(qint64 incoming)
{
    // A limit of zero or less turns rotation off. An empty file is never rotated, so a line longer
    // than the limit is still written. With a limit of 100 and 90 bytes in the file, 10 more fit
    // and 11 rotate.
    if (!g_file || g_rotate_bytes <= 0 || g_file->size() + incoming <= g_rotate_bytes || g_file->size() == 0)
        return;
    g_file.reset();
    const auto name = [](int n) {
        QString numbered = g_path;
        numbered.append(QLatin1Char('.')).append(QString::number(n));
        return numbered;
    };
    if (g_kept_files > 0) {
        // QFile::rename does not overwrite, so the oldest goes first and the shift runs downwards:
        // with 5 kept, .5 is removed, .4 becomes .5, and so on to .1, which frees .1 for the
        // current log.
        QFile::remove(name(g_kept_files));
        for (int n = g_kept_files - 1; n >= 1; --n)
            QFile::rename(name(n), name(n + 1));
        QFile::rename(g_path, name(1));
    } else {
        QFile::remove(g_path);
    }
    // If this fails, g_file is null and later lines reach stderr only.
    g_file = open_log(g_path);
}

bool is_line_break_or_control(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029 || (u >= 0x80 && u < 0xa0);
}

QString escaped(const QString &text)
{
    if (std::none_of(text.cbegin(), text.cend(), is_line_break_or_control))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (!is_line_break_or_control(c)) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

bool is_component(const char *category)
{
    if (!category)
        return false;
    const QByteArray name(category);
    // Must match the categories defined at the top; one left out here goes to the previous handler
    // and not to the log file.
    return name == "main" || name == "db.migrate" || name == "api" || name == "data" || name == "mqtt"
        || name == "alarm";
}

QString level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DEBUG");
    case QtInfoMsg:
        return QStringLiteral("INFO");
    case QtWarningMsg:
        return QStringLiteral("WARNING");
    case QtCriticalMsg:
        return QStringLiteral("ERROR");
    case QtFatalMsg:
        return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("INFO");
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!is_component(context.category)) {
        if (g_previous)
            g_previous(type, context, message);
        return;
    }
    // Drops debug records even when a logging rule enables them for the category.
    if (type == QtDebugMsg)
        return;
    const QByteArray line = (format_line(QDateTime::currentDateTime(), QString::fromUtf8(context.category), type,
                                         escaped(message))
                             + QLatin1Char('\n'))
                                .toUtf8();
    // The mutex is not recursive: code run under it must not log to a component category, or the
    // thread deadlocks.
    QMutexLocker lock(&g_mutex);
    if (g_open_at_first_record) {
        // Cleared before opening, so a failed open is not retried at every record.
        g_open_at_first_record = false;
        g_path = paths::log_file_path();
        g_file = open_log(g_path);
    }
    rotate_if_full(line.size());
    if (g_file && g_file->isOpen()) {
        g_file->write(line);
        // Flushed per record, since Qt aborts the program once the handler returns from a fatal
        // message.
        g_file->flush();
    }
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

QString format_line(const QDateTime &when, const QString &component, QtMsgType type, const QString &message)
{
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QStringLiteral(" - ") + component
           + QStringLiteral(" - ") + level_name(type) + QStringLiteral(" - ") + message;
}

void install(const QString &log_file_path)
{
    {
        QMutexLocker lock(&g_mutex);
        g_file.reset();
        g_open_at_first_record = log_file_path.isEmpty();
        if (!g_open_at_first_record) {
            g_path = log_file_path;
            g_file = open_log(g_path);
        }
    }
    QtMessageHandler previous = qInstallMessageHandler(handler);
    // A second install() gets our own handler back; keeping it as the previous one would make it
    // call itself without end.
    if (previous != handler)
        g_previous = previous;
}

void uninstall()
{
    qInstallMessageHandler(g_previous);
    QMutexLocker lock(&g_mutex);
    g_file.reset();
    g_open_at_first_record = false;
}

void set_rotation(qint64 max_bytes, int kept_files)
{
    QMutexLocker lock(&g_mutex);
    g_rotate_bytes = max_bytes;
    // With none kept, a full log is deleted instead of renamed.
    g_kept_files = std::max(0, kept_files);
}

QString foreign(const QString &text, int max_chars)
{
    const bool cut = text.size() > max_chars;
    // Cut first, then escaped, so no escape sequence is split; the result can therefore exceed
    // max_chars.
    QString shown = escaped(cut ? text.left(max_chars) : text);
    if (cut)
        shown += QStringLiteral("…(共%1字符)").arg(text.size());
    return shown;
}

QString foreign(const QByteArray &bytes, int max_chars)
{
    // Decoding only the head keeps a 16 MB payload from costing a 16 MB string.
    const qsizetype head = static_cast<qsizetype>(max_chars) * 4;
    if (bytes.size() <= head)
        return foreign(QString::fromUtf8(bytes), max_chars);
    // A character split at the head's end lies beyond max_chars and is cut off. The size is given
    // in bytes because the whole was not decoded.
    return escaped(QString::fromUtf8(bytes.left(head)).left(max_chars))
           + QStringLiteral("…(共%1字节)").arg(bytes.size());
}

void diag(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace logging

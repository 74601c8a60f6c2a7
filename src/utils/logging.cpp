#include "logging.h"

#include "paths.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>

#include <cstdio>
#include <memory>

Q_LOGGING_CATEGORY(lcMain, "main", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMigrate, "db.migrate", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApi, "api", QtInfoMsg)
Q_LOGGING_CATEGORY(lcData, "data", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMqtt, "mqtt", QtInfoMsg)

namespace logging {

namespace {

QMutex g_mutex;
std::unique_ptr<QFile> g_file;
bool g_open_at_first_record = false;
QtMessageHandler g_previous = nullptr;

bool is_component(const char *category)
{
    if (!category)
        return false;
    const QByteArray name(category);
    return name == "main" || name == "db.migrate" || name == "api" || name == "data" || name == "mqtt";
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
    if (type == QtDebugMsg)
        return;
    const QByteArray line = (format_line(QDateTime::currentDateTime(), QString::fromUtf8(context.category), type, message)
                             + QLatin1Char('\n'))
                                .toUtf8();
    QMutexLocker lock(&g_mutex);
    if (g_open_at_first_record) {
        g_open_at_first_record = false;
        g_file = std::make_unique<QFile>(paths::log_file_path());
        if (!g_file->open(QIODevice::WriteOnly | QIODevice::Append))
            g_file.reset();
    }
    if (g_file && g_file->isOpen()) {
        g_file->write(line);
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
            g_file = std::make_unique<QFile>(log_file_path);
            if (!g_file->open(QIODevice::WriteOnly | QIODevice::Append))
                g_file.reset();
        }
    }
    QtMessageHandler previous = qInstallMessageHandler(handler);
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

void diag(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace logging

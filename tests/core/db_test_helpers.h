#pragma once

// Helpers shared by the history-database tests: a log capture and direct
// reads of the file through a connection of the test's own.

#include <SQLiteCpp/SQLiteCpp.h>

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <string>

// Records the messages of the logging categories while it lives; the
// previous handler still receives them.
class LogCapture final
{
public:
    struct Entry
    {
        QString category;
        QtMsgType type;
        QString message;
    };

    LogCapture()
    {
        QMutexLocker lock(&mutex());
        active() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
        previous() = m_previous;
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        QMutexLocker lock(&mutex());
        active() = nullptr;
    }
    Q_DISABLE_COPY_MOVE(LogCapture)

    QList<Entry> entries() const
    {
        QMutexLocker lock(&mutex());
        return m_entries;
    }

    QStringList messages(const QString &category = QString()) const
    {
        QStringList out;
        for (const Entry &e : entries())
            if (category.isEmpty() || e.category == category)
                out << e.message;
        return out;
    }

    // Messages starting with prefix.
    int count_starting(const QString &prefix) const
    {
        int n = 0;
        for (const Entry &e : entries())
            n += e.message.startsWith(prefix) ? 1 : 0;
        return n;
    }

    void clear()
    {
        QMutexLocker lock(&mutex());
        m_entries.clear();
    }

private:
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static LogCapture *&active()
    {
        static LogCapture *a = nullptr;
        return a;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler p = nullptr;
        return p;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        QtMessageHandler forward = nullptr;
        {
            QMutexLocker lock(&mutex());
            if (active())
                active()->m_entries.append({QString::fromUtf8(context.category ? context.category : ""), type, message});
            forward = previous();
        }
        if (forward)
            forward(type, context, message);
    }

    QtMessageHandler m_previous = nullptr;
    QList<Entry> m_entries;
};

namespace dbtest {

inline SQLite::Database open(const QString &path)
{
    return SQLite::Database(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
}

// Number of rows of a fixed table name, with an optional condition on mac_address.
inline int count(const QString &path, const char *table, const QString &mac = QString())
{
    SQLite::Database db = open(path);
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (!mac.isNull())
        sql += " WHERE mac_address = ?";
    SQLite::Statement q(db, sql);
    if (!mac.isNull())
        q.bind(1, mac.toStdString());
    q.executeStep();
    return q.getColumn(0).getInt();
}

// The first column of the first row of a query with one bound text, as text;
// "<no row>" or "<null>" when there is none.
inline std::string column_text(const QString &path, const char *sql, const QString &arg)
{
    SQLite::Database db = open(path);
    SQLite::Statement q(db, sql);
    q.bind(1, arg.toStdString());
    if (!q.executeStep())
        return "<no row>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
}

inline int user_version(const QString &path)
{
    SQLite::Database db = open(path);
    return db.execAndGet("PRAGMA user_version").getInt();
}

} // namespace dbtest

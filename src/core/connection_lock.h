#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

class Settings;

// The password guard of the connection settings: attempts left, and a
// lockout whose length doubles at each lock (never reduced) up to a day. The
// end of a lockout is a stored wall-clock instant, so it survives restarts
// and ends when the clock says so. Everything lives in the settings store.
class ConnectionLock final
{
public:
    static constexpr int MAX_ATTEMPTS = 5;
    static constexpr int MAX_LOCK_SECONDS = 86400;

    enum class Verdict {
        Verified,     // attempts back to five, the lockout length as it was
        Wrong,        // one attempt fewer; attempts_left says how many
        LockedNow,    // the last attempt went; lock_seconds long
        AlreadyLocked // refused without counting
    };

    struct Result
    {
        Verdict verdict = Verdict::Wrong;
        int attempts_left = 0;
        int lock_seconds = 0;
        QString error; // set when the stored lockout end cannot be read
    };

    struct State
    {
        bool locked = false;
        qint64 remaining_ms = 0; // while locked
        int attempts = MAX_ATTEMPTS;
        QString error; // a stored lockout end that cannot be read
    };

    explicit ConnectionLock(Settings &settings)
        : m_settings(settings)
    {
    }

    // Also ends a lockout whose time has come (stores an empty end and five attempts).
    State state();
    // typed is compared with surrounding white space removed.
    Result verify(const QString &typed);
    void unlock();

    // "2025-12-04T08:30:05.123456": local time with microseconds.
    static QString format_instant(const QDateTime &local);
    static std::optional<QDateTime> parse_instant(const QString &text);
    // "9:59": whole minutes (may pass 59) and seconds of what is left.
    static QString format_remaining(qint64 remaining_ms);

private:
    // Empty optional: no lockout stored. Error text when it cannot be read.
    std::optional<QDateTime> _stored_end(QString *error) const;
    Result _lock();

    Settings &m_settings;
};

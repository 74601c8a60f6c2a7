/*
 * Checks a typed password against the stored one and refuses further tries for a time after five
 * wrong ones. The object keeps no state: the attempts, the lockout's end and its length are read
 * from the settings store on each call and written back there. verify() counts a wrong entry down
 * and hands the last one to _lock(), while state() reports a lockout and clears one that has run
 * out. An end that cannot be read is reported as an error before an attempt is counted.
 */
#include "connection_lock.h"

#include "core/settings.h"
#include "utils/clock.h"

#include <QRegularExpression>

#include <algorithm>

QString ConnectionLock::format_instant(const QDateTime &local)
{
    // Qt gives three fraction digits and the fixed zeros make six, so 5.123 s is written
    // 05.123000.
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000");
}

std::optional<QDateTime> ConnectionLock::parse_instant(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?$)"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    QDateTime at = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (!at.isValid())
        return std::nullopt;
    // Pads, then cuts to three digits: "5" becomes 500 ms, "123456" becomes 123 ms and a missing
    // fraction 0.
    const QString fraction = QString(m.captured(2) + QStringLiteral("000")).left(3);
    return at.addMSecs(fraction.toInt());
}

QString ConnectionLock::format_remaining(qint64 remaining_ms)
{
    // 599999 ms gives 599 whole seconds, shown as 9:59; a negative rest shows 0:00.
    const qint64 seconds = std::max<qint64>(0, remaining_ms / 1000);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

std::optional<QDateTime> ConnectionLock::_stored_end(QString *error) const
{
    const Json stored = m_settings.raw(setting::connection_password_lockout_until);
    if (stored.is_null() || (stored.is_string() && stored.get<std::string>().empty()))
        return std::nullopt;
    if (stored.is_string()) {
        if (auto end = parse_instant(QString::fromStdString(stored.get<std::string>())))
            return end;
    }
    if (error)
        *error = QStringLiteral("无法识别的锁定时间: ") + QString::fromStdString(stored.dump());
    return std::nullopt;
}

ConnectionLock::State ConnectionLock::state()
{
    State s;
    const std::optional<QDateTime> end = _stored_end(&s.error);
    s.attempts = m_settings.value(setting::connection_password_attempts);
    if (!end)
        return s;
    const qint64 left = clock_source::now_datetime().msecsTo(*end);
    if (left <= 0) {
        unlock();
        s.attempts = MAX_ATTEMPTS;
        return s;
    }
    s.locked = true;
    s.remaining_ms = left;
    return s;
}

void ConnectionLock::unlock()
{
    m_settings.set(setting::connection_password_lockout_until, QString());
    m_settings.set(setting::connection_password_attempts, MAX_ATTEMPTS);
}

ConnectionLock::Result ConnectionLock::verify(const QString &typed)
{
    Result r;
    const std::optional<QDateTime> end = _stored_end(&r.error);
    if (!r.error.isEmpty())
        return r;
    if (end && clock_source::now_datetime() < *end) {
        r.verdict = Verdict::AlreadyLocked;
        return r;
    }
    if (typed.trimmed() == m_settings.value(setting::connection_password)) {
        m_settings.set(setting::connection_password_attempts, MAX_ATTEMPTS);
        m_settings.set(setting::connection_password_lockout_until, QString());
        r.verdict = Verdict::Verified;
        r.attempts_left = MAX_ATTEMPTS;
        return r;
    }
    const int left = m_settings.value(setting::connection_password_attempts) - 1;
    m_settings.set(setting::connection_password_attempts, left);
    if (left > 0) {
        r.verdict = Verdict::Wrong;
        r.attempts_left = left;
        return r;
    }
    return _lock();
}

ConnectionLock::Result ConnectionLock::_lock()
{
    int base = m_settings.value(setting::connection_password_lockout_duration);
    if (base < 1)
        base = 300; // a zero base would never lock

    // Doubled in 64 bits so a large stored value cannot overflow before the cap. 300 gives a lock
    // of 600 s, which is stored and gives 1200 s the next time; 43200 and above give 86400.
    const int length = static_cast<int>(std::min<qint64>(qint64(base) * 2, MAX_LOCK_SECONDS));
    m_settings.set(setting::connection_password_lockout_duration, length);
    m_settings.set(setting::connection_password_lockout_until,
                   format_instant(clock_source::now_datetime().addSecs(length)));
    // Refilled now, so verify() starts from five again once the end has passed, even if state()
    // was not called in between.
    m_settings.set(setting::connection_password_attempts, MAX_ATTEMPTS);
    Result r;
    r.verdict = Verdict::LockedNow;
    r.lock_seconds = length;
    return r;
}

// The connection settings' password guard on the fake clock: counting down,
// lock lengths that double up to a day, stored instants that outlive the store.
#include "core/connection_lock.h"
#include "core/settings.h"
#include "deployment.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

#include <QtTest>

#include <memory>

namespace {

// These tests store no password of their own, so the deployment default is the one verify() is
// expected to accept.
const QString PASSWORD = QString::fromUtf8(deployment::DEFAULT_CONNECTION_PASSWORD);

// Five wrong passwords: the lock they end in.
ConnectionLock::Result lock_out(ConnectionLock &lock)
{
    // Keeps the result of the last attempt only. The lock must be open with its full count of
    // attempts on entry; otherwise the fifth call reports something other than LockedNow.
    ConnectionLock::Result r;
    for (int i = 0; i < ConnectionLock::MAX_ATTEMPTS; ++i)
        r = lock.verify(QStringLiteral("wrong"));
    return r;
}

} // namespace

// Each test builds Settings over a temporary directory and a ConnectionLock on top of it. Most
// also hold a FakeClock, so locks run out by advance() and not by waiting. The stored settings are
// checked next to the returned results because they are what a later ConnectionLock starts from.
class TestConnectionLock : public QObject
{
    Q_OBJECT

private slots:
    void countdown_then_lock()
    {
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        ConnectionLock lock(settings);
        // Wrong attempts one to four leave 4, 3, 2 and 1, in the result and in the store alike;
        // the fifth, below, locks.
        for (int left = 4; left >= 1; --left) {
            const ConnectionLock::Result r = lock.verify(QStringLiteral("tavik"));
            QCOMPARE(int(r.verdict), int(ConnectionLock::Verdict::Wrong));
            QCOMPARE(r.attempts_left, left);
            QCOMPARE(settings.get("connection_password_attempts"), left);
        }
        const ConnectionLock::Result r = lock.verify(QStringLiteral("tavik"));
        QCOMPARE(int(r.verdict), int(ConnectionLock::Verdict::LockedNow));
        QCOMPARE(r.lock_seconds, 600);
        // Locking refills the stored count to 5 instead of leaving it at 0, so a full set of
        // attempts is ready when the lock ends.
        QCOMPARE(settings.get("connection_password_attempts"), 5);
        const ConnectionLock::State s = lock.state();
        QVERIFY(s.locked);
        QCOMPARE(s.remaining_ms, 600000);
    }

    // Each lock doubles the one before; from the ninth on a day.
    void lock_lengths_data()
    {
        // The length is 600 * 2^(nth - 1) seconds, capped at 86400. The eighth gives 600 * 128 =
        // 76800; the ninth would give 153600 and is cut to a day.
        QTest::addColumn<int>("nth");
        QTest::addColumn<int>("seconds");
        QTest::newRow("first") << 1 << 600;
        QTest::newRow("second") << 2 << 1200;
        QTest::newRow("third") << 3 << 2400;
        QTest::newRow("eighth") << 8 << 76800;
        QTest::newRow("ninth") << 9 << 86400;
        QTest::newRow("tenth") << 10 << 86400;
    }
    void lock_lengths()
    {
        QFETCH(int, nth);
        QFETCH(int, seconds);
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        ConnectionLock lock(settings);
        ConnectionLock::Result r;
        // The nth length can only be reached by going through all the locks before it, since the
        // doubling starts from the stored duration. Advancing by exactly lock_seconds also shows
        // that the end instant itself already counts as unlocked.
        for (int i = 0; i < nth; ++i) {
            r = lock_out(lock);
            QCOMPARE(int(r.verdict), int(ConnectionLock::Verdict::LockedNow));
            clock.advance(r.lock_seconds);
            QVERIFY(!lock.state().locked); // ends at its time, the length stays
            // A correct password in between does not shorten the next lock.
            QCOMPARE(int(lock.verify(PASSWORD).verdict), int(ConnectionLock::Verdict::Verified));
        }
        QCOMPARE(r.lock_seconds, seconds);
        QCOMPARE(settings.get("connection_password_lockout_duration"), seconds);
    }

    void locked_refuses_the_right_password()
    {
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        ConnectionLock lock(settings);
        lock_out(lock);
        // One second before the end of the 600 s lock, the right password is still refused, and
        // the refusal uses up no attempt.
        clock.advance(599);
        QCOMPARE(int(lock.verify(PASSWORD).verdict), int(ConnectionLock::Verdict::AlreadyLocked));
        QCOMPARE(settings.get("connection_password_attempts"), 5);
        clock.advance(1);
        // The spaces around the password are deliberate: verify() has to ignore them.
        QCOMPARE(int(lock.verify(QStringLiteral(" %1 ").arg(PASSWORD)).verdict), int(ConnectionLock::Verdict::Verified));
    }

    // The end is a stored wall-clock instant: a new store (a restart) three
    // minutes later sees what is left.
    void survives_a_restart()
    {
        FakeClock clock;
        TempEnv env;
        {
            // The inner scope destroys the first store and its lock, so the second pair can only
            // know of the lock from what was saved. The clock lives outside the scope and keeps
            // its time.
            Settings settings(env.config_dir());
            ConnectionLock lock(settings);
            lock_out(lock);
            QVERIFY(ConnectionLock::parse_instant(settings.get_string("connection_password_lockout_until")));
        }
        clock.advance(180);
        Settings settings(env.config_dir());
        ConnectionLock lock(settings);
        const ConnectionLock::State s = lock.state();
        QVERIFY(s.locked);
        // 600 s less the 180 s that passed leaves 420 s, shown as 7:00.
        QCOMPARE(ConnectionLock::format_remaining(s.remaining_ms), QStringLiteral("7:00"));
    }

    void instants_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        QTest::newRow("micros") << "2025-12-04T08:30:05.123456" << true;
        QTest::newRow("no fraction") << "2025-12-04T08:30:05" << true;
        QTest::newRow("words") << "tomorrow" << false;
        QTest::newRow("bad month") << "2025-13-04T08:30:05" << false;
    }
    void instants()
    {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        const std::optional<QDateTime> at = ConnectionLock::parse_instant(text);
        QCOMPARE(bool(at), readable);
        // The first 19 characters run from the year to the seconds. The comparison stops there, so
        // a text without a fraction may come back with one.
        if (at)
            QCOMPARE(ConnectionLock::format_instant(*at).left(19), text.left(19));
    }

    void remaining_data()
    {
        // Whole seconds are split into minutes and two-digit seconds with no hours part: 599999 ms
        // is 599 s, or 9:59, and a day is 1440 minutes.
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nine fifty-nine") << qint64(599000) << "9:59";
        QTest::newRow("fraction truncated") << qint64(599999) << "9:59";
        QTest::newRow("a day") << qint64(86400000) << "1440:00";
        QTest::newRow("seconds padded") << qint64(65000) << "1:05";
    }
    void remaining()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, shown);
        QCOMPARE(ConnectionLock::format_remaining(ms), shown);
    }

    // An end that can't be parsed does not count as a lock, yet verify() reports an error even for
    // the right password. The stored text stays as it was and is not cleared or overwritten.
    void unreadable_end_is_an_error()
    {
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("connection_password_lockout_until", "soon");
        ConnectionLock lock(settings);
        QVERIFY(!lock.state().locked);
        QVERIFY(!lock.verify(PASSWORD).error.isEmpty());
        QCOMPARE(settings.get("connection_password_lockout_until"), "soon");
    }
};

QTEST_GUILESS_MAIN(TestConnectionLock)
#include "tst_connection_lock.moc"

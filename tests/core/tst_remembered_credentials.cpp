// The remembered branch password: restore, its 90 days on the fake clock,
// switching it on and off, sign-ins, and what reaches config.json.
#include "core/credential_protection.h"
#include "core/remembered_credentials.h"
#include "core/settings.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

#include <QFile>
#include <QtTest>

namespace {

// Seconds in a day, as a double so that fractions such as 89.5 * DAY (7732800) can be added
// straight to the clock's time.
constexpr double DAY = 86400.0;
// Mixes ASCII and Chinese, so protecting, storing and restoring have to carry multi-byte UTF-8.
// The ASCII head is also searched for by itself in the file check of
// switching_on_saves_protected_for_90_days().
const QString PASSWORD = QStringLiteral("Br4nch-密码-2025");

struct Fixture
{
    TempEnv env;
    FakeClock clock;
    Settings settings{env.config_dir()};
    RememberedCredentials credentials{settings};

    // Puts a protected password straight into the store, past RememberedCredentials, so a test can
    // set up a state without relying on switch_on(). Neither the remember switch nor the expiry is
    // touched; tests that need them set them themselves.
    void store_password(const QString &password, const char *key = "saved_password_protected")
    {
        settings.set(key, jsonutil::ss(credential_protection::_protect(password)));
    }

    // The file once the pending changes are written.
    QByteArray config_file()
    {
        settings.flush();
        QFile file(settings.config_file_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString text(const char *key) const { return settings.get_string(key); }

    // Dropped means both password keys read as empty and the expiry is the JSON text "". The
    // expiry is compared as raw JSON because a text read of a number gives the fallback, and a
    // leftover timestamp would then pass for an empty one.
    bool password_dropped() const
    {
        return text("saved_password_protected").isEmpty() && text("saved_password_enc").isEmpty()
               && settings.get("remember_password_expires_at") == Json("");
    }
};

} // namespace

class TestRememberedCredentials : public QObject
{
    Q_OBJECT

private slots:
    // The first four columns describe what is stored before load(), the last four what must hold
    // after it. The hint column is read after loading, so it also shows whether load() cleared the
    // expiry.
    void load_data()
    {
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QString>("stored_key");  // where the protected password sits, empty: none
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<QVariant>("expires_in"); // seconds from now, invalid: no expiry stored
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("remembering");
        QTest::addColumn<bool>("password_restored");
        QTest::addColumn<QString>("hint");        // the expiry hint after loading

        const QString current = QStringLiteral("saved_password_protected");
        // 90 days of validity that ended 5 days ago make 95 days since saving. The hint is empty,
        // not the "expired" wording, because load() has already wiped the expiry that wording is
        // based on.
        QTest::newRow("95 days since saving: expired and cleared")
            << true << current << false << QVariant(-5 * DAY) << true << false << false << QString();
        // Zero seconds left is on the expired side: the comparison includes the end itself.
        QTest::newRow("expiry exactly now counts as expired")
            << true << current << false << QVariant(0.0) << true << false << false << QString();
        // Days are rounded down: 89.5 days is 7732800 seconds, which holds 89 whole days.
        QTest::newRow("89.5 days left") << true << current << false << QVariant(89.5 * DAY) << false << true << true
                                        << QStringLiteral("密码已保存，剩余有效期 89 天");
        // Below one day the hint changes to whole hours: 18000 / 3600 = 5.
        QTest::newRow("5 hours left") << true << current << false << QVariant(5 * 3600.0) << false << true << true
                                      << QStringLiteral("密码已保存，剩余有效期 5 小时");
        // 2400 seconds is less than an hour, so the hint gives no number and only urges saving
        // again.
        QTest::newRow("40 minutes left") << true << current << false << QVariant(40 * 60.0) << false << true << true
                                         << QStringLiteral("密码即将过期，请重新保存");
        // The password sits only under the second key here, so load() has to look there as well
        // when the current key is absent.
        QTest::newRow("older installation's key") << true << QStringLiteral("saved_password_enc") << false
                                                  << QVariant(30 * DAY) << false << true << true
                                                  << QStringLiteral("密码已保存，剩余有效期 30 天");
        // An unreadable password is not an expired one: the switch stays on and the hint still
        // counts days, since it depends on the expiry alone.
        QTest::newRow("damaged text restores nothing")
            << true << current << true << QVariant(30 * DAY) << false << true << false
            << QStringLiteral("密码已保存，剩余有效期 30 天");
        QTest::newRow("remembering without a password")
            << true << QString() << false << QVariant() << false << true << false << QString();
        // With the switch off the password is withheld although it is intact and unexpired, and
        // load() leaves the expiry in place, so the hint still shows.
        QTest::newRow("remembering off: the stored text is not used")
            << false << current << false << QVariant(30 * DAY) << false << false << false
            << QStringLiteral("密码已保存，剩余有效期 30 天");
    }

    void load()
    {
        QFETCH(bool, remember);
        QFETCH(QString, stored_key);
        QFETCH(bool, damaged);
        QFETCH(QVariant, expires_in);
        QFETCH(bool, expired);
        QFETCH(bool, remembering);
        QFETCH(bool, password_restored);
        QFETCH(QString, hint);

        // The store is filled completely before load() is called. The row with zero seconds left
        // works because the fake clock stands still between storing the expiry and loading.
        Fixture f;
        // Set in every row and expected back in every row: expiry, damage or a switched-off option
        // must not cost the user name.
        f.settings.set("saved_username", "branch_a");
        f.settings.set("remember_password", remember);
        if (!stored_key.isEmpty()) {
            // The damaged text carries the sbox: prefix of protected values but was not made by
            // _protect(), so it has to be refused when it is turned back, not by its look.
            if (damaged)
                f.settings.set(jsonutil::ss(stored_key), "sbox:bm90LWEtcmVhbC1jaXBoZXJ0ZXh0");
            else
                f.store_password(PASSWORD, stored_key.toUtf8().constData());
        }
        if (expires_in.isValid())
            f.settings.set("remember_password_expires_at", f.clock.now() + expires_in.toDouble());

        // load() does more than read: on expiry it also writes to the store. The hint and the keys
        // are therefore examined after this call.
        const RememberedCredentials::Loaded loaded = f.credentials.load();
        QCOMPARE(loaded.username, QStringLiteral("branch_a"));
        QCOMPARE(loaded.expired, expired);
        QCOMPARE(loaded.remember, remembering);
        QCOMPARE(loaded.password, password_restored ? PASSWORD : QString());
        QCOMPARE(f.credentials.expiry_hint(), hint);
        // An expired password must be gone from the store and the switch turned off there too,
        // otherwise the next start would find the same stale state.
        if (expired) {
            QCOMPARE(f.settings.get("remember_password"), Json(false));
            QVERIFY(f.password_dropped());
        }
    }

    // These rows skip load(), so an expiry that has passed is still stored and shows the "expired"
    // wording. The steps are: nothing stored, zero or less, under 3600 seconds, under 86400
    // seconds, and whole days from there on.
    void expiry_hint_data()
    {
        QTest::addColumn<QVariant>("remaining"); // seconds, invalid: no expiry stored
        QTest::addColumn<QString>("hint");
        QTest::newRow("none stored") << QVariant() << QString();
        QTest::newRow("90 days") << QVariant(90 * DAY) << QStringLiteral("密码已保存，剩余有效期 90 天");
        QTest::newRow("exactly one day") << QVariant(DAY) << QStringLiteral("密码已保存，剩余有效期 1 天");
        // 86399 / 3600 is just under 24, so rounding down gives 23 hours; rounding to the nearest
        // would show 24.
        QTest::newRow("a second short of a day") << QVariant(DAY - 1) << QStringLiteral("密码已保存，剩余有效期 23 小时");
        QTest::newRow("exactly one hour") << QVariant(3600.0) << QStringLiteral("密码已保存，剩余有效期 1 小时");
        QTest::newRow("59 minutes") << QVariant(59 * 60.0) << QStringLiteral("密码即将过期，请重新保存");
        QTest::newRow("one second") << QVariant(1.0) << QStringLiteral("密码即将过期，请重新保存");
        // Zero is already expired here, in agreement with load(), so the hint cannot promise a
        // password that loading would refuse.
        QTest::newRow("now") << QVariant(0.0) << QStringLiteral("密码已过期，请重新输入并保存");
        QTest::newRow("past") << QVariant(-DAY) << QStringLiteral("密码已过期，请重新输入并保存");
    }

    void expiry_hint()
    {
        QFETCH(QVariant, remaining);
        QFETCH(QString, hint);
        Fixture f;
        // Neither a password nor the remember switch is stored, which shows that the hint is
        // worked out from the expiry alone.
        if (remaining.isValid())
            f.settings.set("remember_password_expires_at", f.clock.now() + remaining.toDouble());
        QCOMPARE(f.credentials.expiry_hint(), hint);
    }

    void expiry_as_text_from_a_hand_edited_file()
    {
        Fixture f;
        // Format 'f' without decimals writes plain digits and no exponent. The value reaches the
        // store as JSON text, and 172800 seconds ahead must still read as 2 days.
        f.settings.set("remember_password_expires_at", jsonutil::ss(QString::number(f.clock.now() + 2 * DAY, 'f', 0)));
        QCOMPARE(f.credentials.expiry_hint(), QStringLiteral("密码已保存，剩余有效期 2 天"));
        // Text that is no number counts as no expiry at all: the hint is empty instead of claiming
        // that the password has expired.
        f.settings.set("remember_password_expires_at", "soon");
        QCOMPARE(f.credentials.expiry_hint(), QString());
    }

    // The 90 days run on the clock: the day before the end it restores, at
    // the end it lapses and is cleared.
    void lapses_after_90_days()
    {
        Fixture f;
        QCOMPARE(f.credentials.switch_on(PASSWORD), RememberedCredentials::SwitchOn::Saved);
        // 89 of the 90 days used leaves exactly 86400 seconds, the smallest remainder that is
        // still shown in days.
        f.clock.advance(89 * DAY);
        QCOMPARE(f.credentials.expiry_hint(), QStringLiteral("密码已保存，剩余有效期 1 天"));
        QCOMPARE(f.credentials.load().password, PASSWORD);
        // Another 86399 seconds leaves a single second: the hint has moved to its last warning,
        // yet the password must still load.
        f.clock.advance(DAY - 1);
        QCOMPARE(f.credentials.expiry_hint(), QStringLiteral("密码即将过期，请重新保存"));
        QVERIFY(!f.credentials.load().expired);
        f.clock.advance(1);
        // Kept in a variable because load() clears the store when it finds the expiry reached; the
        // checks below must all describe this one call.
        const RememberedCredentials::Loaded loaded = f.credentials.load();
        QVERIFY(loaded.expired);
        QVERIFY(!loaded.remember);
        QCOMPARE(loaded.password, QString());
        QVERIFY(f.password_dropped());
    }

    void switching_on_with_empty_password_saves_nothing()
    {
        Fixture f;
        // An empty password is told apart from a failed save, so the caller can ask for one. No
        // expiry is written, but the switch itself is recorded as on.
        QCOMPARE(f.credentials.switch_on(QString()), RememberedCredentials::SwitchOn::NeedsPassword);
        QCOMPARE(f.settings.get("remember_password"), Json(true));
        QVERIFY(f.password_dropped());
        // The switch stays on, so the next sign-in saves the password.
        f.credentials.after_sign_in(QStringLiteral("branch_a"), PASSWORD, true);
        QCOMPARE(credential_protection::_unprotect(f.text("saved_password_protected")), PASSWORD);
        // 7776000 is 90 * 86400, written out here so that the expected lifetime does not depend on
        // DAY.
        QCOMPARE(f.settings.get("remember_password_expires_at"), Json(f.clock.now() + 7776000.0));
    }

    void switching_on_saves_protected_for_90_days()
    {
        Fixture f;
        f.settings.set("saved_password_enc", "b2xkZXItZm9ybQ==");
        QCOMPARE(f.credentials.switch_on(PASSWORD), RememberedCredentials::SwitchOn::Saved);
        QCOMPARE(f.settings.get("remember_password"), Json(true));
        QCOMPARE(f.settings.get("remember_password_expires_at"), Json(f.clock.now() + 7776000.0));
        QCOMPARE(f.text("saved_password_enc"), QString());
        const QString stored = f.text("saved_password_protected");
        QVERIFY(!stored.isEmpty());
        QCOMPARE(credential_protection::_unprotect(stored), PASSWORD);
        const QByteArray file = f.config_file();
        QVERIFY(file.contains(stored.toUtf8()));
        QVERIFY(!file.contains(PASSWORD.toUtf8()));
        QVERIFY(!file.contains("Br4nch"));
        QCOMPARE(f.credentials.expiry_hint(), QStringLiteral("密码已保存，剩余有效期 90 天"));

        // A store opened afresh on the same file restores it.
        Settings again(f.env.config_dir());
        RememberedCredentials restored(again);
        const RememberedCredentials::Loaded loaded = restored.load();
        QVERIFY(loaded.remember);
        QCOMPARE(loaded.password, PASSWORD);
    }

    void switching_off_drops_the_password()
    {
        Fixture f;
        f.settings.set("remember_password", true);
        f.settings.set("auto_login", true);
        f.store_password(PASSWORD);
        f.settings.set("saved_password_enc", "b2xkZXItZm9ybQ==");
        f.settings.set("remember_password_expires_at", f.clock.now() + 10 * DAY);
        f.credentials.switch_off();
        QCOMPARE(f.settings.get("remember_password"), Json(false));
        QCOMPARE(f.settings.get("auto_login"), Json(false));
        QVERIFY(f.password_dropped());
        QCOMPARE(f.credentials.expiry_hint(), QString());
    }

    void after_sign_in_data()
    {
        QTest::addColumn<bool>("remember");
        QTest::newRow("switch on: saved, 90 days from now") << true;
        QTest::newRow("switch off: dropped") << false;
    }

    void after_sign_in()
    {
        QFETCH(bool, remember);
        Fixture f;
        f.store_password(QStringLiteral("old-password"));
        f.settings.set("saved_password_enc", "b2xkZXItZm9ybQ==");
        f.settings.set("remember_password_expires_at", f.clock.now() + 10 * DAY);
        f.clock.advance(DAY);
        f.credentials.after_sign_in(QStringLiteral("branch_b"), PASSWORD, remember);
        QCOMPARE(f.text("saved_username"), QStringLiteral("branch_b"));
        if (remember) {
            QCOMPARE(credential_protection::_unprotect(f.text("saved_password_protected")), PASSWORD);
            QCOMPARE(f.text("saved_password_enc"), QString());
            QCOMPARE(f.settings.get("remember_password_expires_at"), Json(f.clock.now() + 7776000.0));
        } else {
            QVERIFY(f.password_dropped());
        }
    }

    void failed_protection_claims_no_validity()
    {
        Fixture f;
        // A key directory that cannot exist: protection has nowhere to keep its key.
        QFile blocker(f.env.path(QStringLiteral("not-a-dir")));
        // Opening for writing creates an empty regular file, and no directory can be made beneath
        // a regular file.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        credential_protection::set_key_dir(f.env.path(QStringLiteral("not-a-dir/keys")));
        // The key directory is global to the process, so it must be put back even when a failed
        // check returns early. The guard is declared after the fixture and therefore runs while
        // f.env still exists.
        auto restore = qScopeGuard([&] { credential_protection::set_key_dir(f.env.config_dir()); });

        QVERIFY(!f.credentials.save_password_protected(PASSWORD));
        // Protection failing must surface as SaveFailed. The password is not stored in the clear
        // instead, and the expiry is the empty text, not a date 90 days ahead.
        QCOMPARE(f.credentials.switch_on(PASSWORD), RememberedCredentials::SwitchOn::SaveFailed);
        QCOMPARE(f.text("saved_password_protected"), QString());
        QCOMPARE(f.settings.get("remember_password_expires_at"), Json(""));
        QVERIFY(!f.config_file().contains(PASSWORD.toUtf8()));
        // Nothing was kept, so no expiry hint claims any days.
        QCOMPARE(f.credentials.expiry_hint(), QString());
    }
};

// Runs the tests on a QCoreApplication without any GUI. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRememberedCredentials)
#include "tst_remembered_credentials.moc"

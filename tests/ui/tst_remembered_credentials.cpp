// The remembered password of the login window: restore, expiry, the switch
// and its hint line, and what reaches config.json.
#include "core/credential_protection.h"
#include "core/settings.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "ui/login_window.h"
#include "ui/widgets/toggle_switch.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <memory>

namespace {

// Seconds in a day. Expiry times are stored as seconds, so the 90 days of validity are 90 * 86400
// = 7776000.
constexpr double DAY = 86400.0;
// Mixes ASCII and Chinese, so protecting and restoring has to keep non-ASCII text intact.
const QString PASSWORD = QStringLiteral("Br4nch-密码-2025");

// A store in a temporary directory under a fake clock. The clock does not move by itself, which is
// why expiry times can be compared exactly; hint timeouts still run in real time.
struct Fixture
{
    TempEnv env;
    FakeClock clock;
    Settings settings{env.config_dir()};

    // Restoring happens while the window opens, so stored values must be in place before this
    // call. A second call on the same store acts as the next start of the application.
    std::unique_ptr<LoginWindow> open_window()
    {
        return std::make_unique<LoginWindow>(settings);
    }

    // Goes through the real protection, so a window can restore it. The key can be changed to
    // place the text where older installations kept it.
    void store_password(const QString &password, const char *key = "saved_password_protected")
    {
        settings.set(key, jsonutil::ss(credential_protection::_protect(password)));
    }

    // The raw bytes on disk, not the store's view in memory; empty when the file cannot be opened.
    QByteArray config_file() const
    {
        QFile file(settings.config_file_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A missing key, an empty string and a value that is not a string all read as empty, so
    // "cleared" can be checked the same way for each.
    QString text(const char *key) const
    {
        const Json value = settings.get(key, "");
        return value.is_string() ? jsonutil::qs(value.get<std::string>()) : QString();
    }
};

QString hint(LoginWindow &w)
{
    return w.findChild<QLabel *>(QStringLiteral("credential_hint"))->text();
}

QLineEdit *edit(LoginWindow &w, const char *name)
{
    return w.findChild<QLineEdit *>(QLatin1String(name));
}

ToggleSwitch *remember_switch(LoginWindow &w)
{
    return w.findChild<ToggleSwitch *>(QStringLiteral("remember_switch"));
}

} // namespace

// Tests run in one direction: fill the store, open a window on it, use its switch, then compare
// the hint line, the store and, where secrecy matters, the file itself.
class TestRememberedCredentials : public QObject
{
    Q_OBJECT

private slots:
    // Rows differ in the switch, the key in use, readable or damaged text, and the remaining time.
    // The hint rounds down and changes unit: 89.5 days read as 89 days, 18000 seconds as 5 hours,
    // and 2400 seconds, under an hour, give a warning without a number.
    void restore_at_start_data()
    {
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QString>("stored_key");   // where the protected password sits, empty: none
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<QVariant>("expires_in"); // seconds from now, invalid: no expiry stored
        QTest::addColumn<bool>("switch_on");
        QTest::addColumn<bool>("password_restored");
        QTest::addColumn<QString>("hint");

        const QString current = QStringLiteral("saved_password_protected");
        // Validity is 90 days, so 95 days after saving the expiry lies 5 days back.
        QTest::newRow("95 days since saving: expired and cleared")
            << true << current << false << QVariant(-5 * DAY) << false << false
            << QStringLiteral("保存的密码已过期，请重新输入");
        QTest::newRow("expiry exactly now counts as expired")
            << true << current << false << QVariant(0.0) << false << false
            << QStringLiteral("保存的密码已过期，请重新输入");
        QTest::newRow("89.5 days left") << true << current << false << QVariant(89.5 * DAY) << true << true
                                        << QStringLiteral("密码已保存，剩余有效期 89 天");
        QTest::newRow("5 hours left") << true << current << false << QVariant(5 * 3600.0) << true << true
                                      << QStringLiteral("密码已保存，剩余有效期 5 小时");
        QTest::newRow("40 minutes left") << true << current << false << QVariant(40 * 60.0) << true << true
                                         << QStringLiteral("密码即将过期，请重新保存");
        // Nothing is stored under the current key in this row, so the password can only come from
        // the older one.
        QTest::newRow("older installation's key") << true << QStringLiteral("saved_password_enc") << false
                                                  << QVariant(30 * DAY) << true << true
                                                  << QStringLiteral("密码已保存，剩余有效期 30 天");
        // Text that cannot be unprotected is no expiry: the switch stays on and the user is told
        // nothing.
        QTest::newRow("damaged text leaves the edit empty, no message")
            << true << current << true << QVariant(30 * DAY) << true << false << QString();
        QTest::newRow("switch on without a password: no hint at all")
            << true << QString() << false << QVariant() << true << false << QString();
        QTest::newRow("remembering off: the stored text is not used")
            << false << current << false << QVariant(30 * DAY) << false << false << QString();
    }

    void restore_at_start()
    {
        QFETCH(bool, remember);
        QFETCH(QString, stored_key);
        QFETCH(bool, damaged);
        QFETCH(QVariant, expires_in);
        QFETCH(bool, switch_on);
        QFETCH(bool, password_restored);
        QFETCH(QString, hint);

        Fixture f;
        f.settings.set("saved_username", "branch_a");
        f.settings.set("remember_password", remember);
        if (!stored_key.isEmpty()) {
            if (damaged)
                f.settings.set(jsonutil::ss(stored_key), "sbox:bm90LWEtcmVhbC1jaXBoZXJ0ZXh0");
            else
                f.store_password(PASSWORD, stored_key.toUtf8().constData());
        }
        // An invalid variant leaves the expiry key untouched, which differs from storing a time
        // that has passed.
        if (expires_in.isValid())
            f.settings.set("remember_password_expires_at", f.clock.now() + expires_in.toDouble());

        auto w = f.open_window();
        QCOMPARE(edit(*w, "username_edit")->text(), QStringLiteral("branch_a"));
        QCOMPARE(remember_switch(*w)->isChecked(), switch_on);
        QCOMPARE(edit(*w, "password_edit")->text(), password_restored ? PASSWORD : QString());
        // The fetched column hides the helper of the same name, so the global qualifier is needed
        // to call the function.
        QCOMPARE(::hint(*w), hint);
        // Restoring the switch is no user change: nothing was asked for.
        QVERIFY(::hint(*w) != QStringLiteral("请先输入密码"));

        // Expiry has to clean up the store as well as the screen: the flag goes off and both
        // password keys and the expiry are emptied, or the next start would find them again.
        if (hint == QStringLiteral("保存的密码已过期，请重新输入")) {
            QCOMPARE(f.settings.get("remember_password"), Json(false));
            QCOMPARE(f.text("saved_password_protected"), QString());
            QCOMPARE(f.text("saved_password_enc"), QString());
            QCOMPARE(f.settings.get("remember_password_expires_at"), Json(""));
        }
    }

    void expired_hint_goes_after_five_seconds()
    {
        Fixture f;
        f.settings.set("remember_password", true);
        f.store_password(PASSWORD);
        // Saved 95 days ago and valid for 90, so it ended 5 days ago.
        const double saved_at = f.clock.now() - 95 * DAY;
        f.settings.set("remember_password_expires_at", saved_at + 90 * DAY);
        auto w = f.open_window();
        QCOMPARE(hint(*w), QStringLiteral("保存的密码已过期，请重新输入"));
        // Two real-time waits bracket the five seconds: the hint must still stand after 4.5 and be
        // gone by about 6. The fake clock has no part in this.
        QTest::qWait(4500);
        QCOMPARE(hint(*w), QStringLiteral("保存的密码已过期，请重新输入"));
        QTRY_COMPARE_WITH_TIMEOUT(hint(*w), QString(), 1500);
    }

    void switching_on_with_empty_password_saves_nothing()
    {
        Fixture f;
        auto w = f.open_window();
        // Blanks count as no password, because the text is trimmed before it is judged.
        edit(*w, "password_edit")->setText(QStringLiteral("   "));
        remember_switch(*w)->click();
        QVERIFY(remember_switch(*w)->isChecked());
        QCOMPARE(hint(*w), QStringLiteral("请先输入密码"));
        // The user's choice is remembered even though there is nothing to save yet; the password
        // and the expiry stay empty.
        QCOMPARE(f.settings.get("remember_password"), Json(true));
        QCOMPARE(f.text("saved_password_protected"), QString());
        QCOMPARE(f.settings.get("remember_password_expires_at"), Json(""));
        QTRY_COMPARE_WITH_TIMEOUT(hint(*w), QString(), 3500);
        QVERIFY(remember_switch(*w)->isChecked());
    }

    void switching_on_saves_protected_for_90_days()
    {
        Fixture f;
        auto w = f.open_window();
        // Spaces on both sides show that the trimmed text is what gets protected and restored.
        edit(*w, "password_edit")->setText(QStringLiteral("  ") + PASSWORD + QStringLiteral(" "));
        remember_switch(*w)->click();

        QCOMPARE(hint(*w), QStringLiteral("已保存密码，有效期至 90 天后"));
        QCOMPARE(f.settings.get("remember_password"), Json(true));
        QCOMPARE(f.settings.get("remember_password_expires_at"), Json(f.clock.now() + 7776000.0));
        const QString stored = f.text("saved_password_protected");
        QVERIFY(!stored.isEmpty());
        QCOMPARE(credential_protection::_unprotect(stored), PASSWORD); // trimmed
        const QByteArray file = f.config_file();
        // Finding the protected text first proves that the file was read and is up to date, which
        // gives the two checks for absence below their meaning.
        QVERIFY(file.contains(stored.toUtf8()));
        QVERIFY(!file.contains(PASSWORD.toUtf8()));
        // The ASCII part is searched on its own, since a JSON writer may escape the Chinese
        // characters and the full text would then not match even if it were there.
        QVERIFY(!file.contains("Br4nch"));

        // The saved note gives way to the expiry hint.
        QTRY_COMPARE_WITH_TIMEOUT(hint(*w), QStringLiteral("密码已保存，剩余有效期 90 天"), 3500);

        // A new window restores it.
        w.reset();
        // The first window is gone, so the password can come from nowhere but the store.
        auto again = f.open_window();
        QCOMPARE(edit(*again, "password_edit")->text(), PASSWORD);
        QVERIFY(remember_switch(*again)->isChecked());
    }

    // Switching off must leave nothing usable behind: both password keys, the expiry and the
    // automatic login are cleared together.
    void switching_off_drops_the_password()
    {
        Fixture f;
        f.settings.set("remember_password", true);
        f.settings.set("auto_login", true);
        f.store_password(PASSWORD);
        // The text itself is of no interest here; the older key just has to hold something that
        // can be seen to disappear.
        f.settings.set("saved_password_enc", "b2bzOGNrIz4bnC==");
        f.settings.set("remember_password_expires_at", f.clock.now() + 10 * DAY);
        auto w = f.open_window();
        // Confirms the starting position, since click() toggles: from off, it would save instead
        // of clearing.
        QVERIFY(remember_switch(*w)->isChecked());

        remember_switch(*w)->click();
        QVERIFY(!remember_switch(*w)->isChecked());
        QCOMPARE(hint(*w), QStringLiteral("已清除已保存的密码"));
        QCOMPARE(f.settings.get("remember_password"), Json(false));
        QCOMPARE(f.settings.get("auto_login"), Json(false));
        QCOMPARE(f.text("saved_password_protected"), QString());
        QCOMPARE(f.text("saved_password_enc"), QString());
        QCOMPARE(f.settings.get("remember_password_expires_at"), Json(""));
    }

    void failed_protection_claims_no_validity()
    {
        Fixture f;
        // A key directory that cannot exist: protection has nowhere to keep its key.
        QFile blocker(f.env.path(QStringLiteral("not-a-dir")));
        // A regular file takes the place of the parent directory, so no directory can be created
        // below it, whatever rights the test runs with.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        credential_protection::set_key_dir(f.env.path(QStringLiteral("not-a-dir/keys")));
        // The key directory is set through a free function and outlasts this fixture. A failing
        // check returns from the test at once, so a scope guard is needed to put it back on every
        // path.
        auto restore = qScopeGuard([&] { credential_protection::set_key_dir(f.env.config_dir()); });

        auto w = f.open_window();
        edit(*w, "password_edit")->setText(PASSWORD);
        remember_switch(*w)->click();
        QCOMPARE(hint(*w), QStringLiteral("密码保存失败，使用临时存储"));
        // On failure nothing is stored, neither the protected form nor an expiry, and the plain
        // password must not reach the file as a substitute.
        QCOMPARE(f.text("saved_password_protected"), QString());
        QCOMPARE(f.settings.get("remember_password_expires_at"), Json(""));
        QVERIFY(!f.config_file().contains(PASSWORD.toUtf8()));
        // Nothing was kept, so no "saved for 90 days" follows.
        QTRY_COMPARE_WITH_TIMEOUT(hint(*w), QString(), 3500);
    }
};

QTEST_MAIN(TestRememberedCredentials)
#include "tst_remembered_credentials.moc"

// Hand-edited numbers in config.json are pulled into the ranges the settings
// dialog offers before anything reads them.
#include "core/data_manager.h"
#include "core/setting_ranges.h"
#include "core/settings.h"
#include "support/temp_env.h"

#include <QFile>
#include <QtTest>

namespace {

// Must run before a Settings is built on the same directory, since the file is read during
// construction. Comparing the written length with the text turns a short write into a failure.
bool write_config(const TempEnv &env, const QByteArray &text)
{
    QFile file(env.config_dir() + QStringLiteral("/config.json"));
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

// The tests follow a number from config.json through the Settings constructor, which does the
// clamping, to its readers. The last two mark the limits: set() leaves values alone, and the
// defaults must already fit the ranges.
class TestSettingRanges : public QObject
{
    Q_OBJECT

private slots:
    // Both values are JSON text, so a row can tell the number 9 from the text "9" and can expect
    // null.
    void load_clamps_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored"); // JSON text
        QTest::addColumn<QString>("expected");

        QTest::newRow("rows far too many") << "grid_rows" << "2147483647" << "6";
        // Far beyond what an int can hold, so the limit has to be applied before any conversion to
        // int.
        QTest::newRow("rows beyond the int range") << "grid_rows" << "1e300" << "6";
        QTest::newRow("rows zero") << "grid_rows" << "0" << "3";
        QTest::newRow("cols negative") << "grid_cols" << "-4" << "3";
        // Digits in quotes are read as a number and replaced by one: "99" becomes 9, not "9".
        QTest::newRow("cols as text") << "grid_cols" << "\"99\"" << "9";
        QTest::newRow("rows in range kept") << "grid_rows" << "4" << "4";
        QTest::newRow("retention zero") << "data_retention_days" << "0" << "1";
        QTest::newRow("retention negative") << "data_retention_days" << "-30" << "1";
        QTest::newRow("retention a year") << "data_retention_days" << "365" << "7";
        QTest::newRow("timeout 200") << "api_timeout" << "200" << "120";
        QTest::newRow("timeout 0") << "api_timeout" << "0" << "5";
        QTest::newRow("volume above full") << "alarm_volume" << "3.5" << "1.0";
        QTest::newRow("volume below zero") << "alarm_volume" << "-0.2" << "0.0";
        QTest::newRow("volume in range kept") << "alarm_volume" << "0.57" << "0.57";
        QTest::newRow("silence zero") << "silence_choking_minutes" << "0" << "2";
        QTest::newRow("silence a day") << "silence_posture_minutes" << "1440" << "60";
        QTest::newRow("offline default kept") << "offline_timeout_minutes" << "3" << "3";
        QTest::newRow("lockout base zero") << "connection_password_lockout_duration" << "0" << "300";
        QTest::newRow("attempts huge") << "connection_password_attempts" << "1000" << "5";
        // The lowest value differs by key: zero is allowed here, while a zero for the timeout is
        // raised to 5.
        QTest::newRow("pin attempts negative") << "device_detail_password_attempts" << "-1" << "0";
        // Null and words have no position in a range, so they stay as they are; get_int() later
        // answers them with the caller's fallback.
        QTest::newRow("null stays null") << "grid_rows" << "null" << "null";
        QTest::newRow("words stay") << "grid_cols" << "\"many\"" << "\"many\"";
    }
    void load_clamps()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        TempEnv env;
        // The value is pasted in without quotes, so a row can supply a number, null or, by
        // bringing its own quotes, text.
        QVERIFY(write_config(env, "{\"" + key.toUtf8() + "\": " + stored.toUtf8() + "}"));
        Settings settings(env.config_dir());
        // Uses the untyped get(), because a typed read could hide a wrong value behind its
        // fallback.
        QCOMPARE(settings.get(key.toStdString()), Json::parse(expected.toStdString()));
    }

    // A retention of zero or less from the file never reaches the daily
    // cleanup: the store the main window builds from it keeps at least a day.
    void retention_reaching_the_cleanup_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("zero") << QByteArray("0") << 1;
        QTest::newRow("negative") << QByteArray("-7") << 1;
        // The lowest 32-bit int has no positive counterpart, so clamping must work by comparing,
        // not by changing the sign.
        QTest::newRow("int min") << QByteArray("-2147483648") << 1;
    }
    void retention_reaching_the_cleanup()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, expected);
        TempEnv env;
        QVERIFY(write_config(env, "{\"data_retention_days\": " + stored + "}"));
        Settings settings(env.config_dir());
        // The fallback of 3 plays no part, since the key is in the file. A result of 1 therefore
        // shows that the clamped number arrived.
        DataManager store(env.path(QStringLiteral("history.db")), settings.get_int("data_retention_days", 3));
        QCOMPARE(store.retention_days(), expected);
    }

    void set_is_not_clamped()
    {
        // Only the file is distrusted; a value set in this run stays as set.
        TempEnv env;
        Settings settings(env.config_dir());
        // 7 is one above the 6 that a file value for this key would be cut to, so clamping in
        // set() would show at once.
        settings.set("grid_rows", 7);
        QCOMPARE(settings.get("grid_rows"), 7);
    }

    void every_default_inside_its_range()
    {
        for (const setting_ranges::Range &range : setting_ranges::all()) {
            // at() throws for a missing key, so this also demands that every key with a range has
            // a default.
            const Json value = Settings::defaults().at(range.key);
            QVERIFY2(setting_ranges::clamped(range.key, value) == value, range.key);
            // The choices on offer are held to the same limits; one outside them would be saved by
            // the user and changed at the next start.
            for (int choice : range.choices)
                QVERIFY2(choice >= range.min && choice <= range.max, range.key);
        }
    }
};

QTEST_GUILESS_MAIN(TestSettingRanges)
#include "tst_setting_ranges.moc"

// The configuration store: defaults, file format, failures, tokens, broker
// parameters and secrets at rest.
#include "core/credential_protection.h"
#include "core/setting_ranges.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "deployment.h"
#include "support/fake_clock.h"
#include "support/file_mode.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Captures what the store prints on standard output.
class StdoutCapture final
{
public:
    // Redirects descriptor 1 itself, so printed text is caught whether it comes through stdio or
    // straight from a write to the descriptor. m_saved keeps a duplicate of the real output for
    // finish() to put back. If the temporary file does not open, m_saved stays -1, nothing is
    // redirected and finish() returns an empty text.
    StdoutCapture()
    {
        // Text still buffered in stdout belongs to the time before the capture. Without this flush
        // it would be written after dup2, land in the temporary file and upset checks such as
        // startsWith.
        std::fflush(stdout);
        if (m_file.open()) {
            m_saved = ::dup(STDOUT_FILENO);
            ::dup2(m_file.handle(), STDOUT_FILENO);
        }
    }
    // A failed QVERIFY or QCOMPARE returns from the test function at once, so the capture may end
    // without a call to finish(). Without this the output of later tests would go on into a file
    // that has been removed.
    ~StdoutCapture() { finish(); }
    Q_DISABLE_COPY_MOVE(StdoutCapture)

    QString finish()
    {
        // The first call restores and reads; it sets m_saved back to -1, so later calls, the
        // destructor's included, just return the kept text and do not close the descriptor twice.
        if (m_saved >= 0) {
            // The order matters: the flush pushes buffered text into the temporary file while
            // descriptor 1 still leads there. After the dup2 below it would reach the real output
            // and be missing from the capture.
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
            // The duplicated descriptor shares its file offset with m_file, so after the captured
            // writes the position is at the end; without the seek readAll would find nothing.
            m_file.seek(0);
            m_text = QString::fromUtf8(m_file.readAll());
        }
        return m_text;
    }

private:
    // Removed from disk together with the capture object, so its text is read in finish() and kept
    // in m_text.
    QTemporaryFile m_file;
    // The duplicate of the real standard output while a capture runs, owned here and closed by
    // finish(); -1 means there is nothing to restore.
    int m_saved = -1;
    QString m_text;
};

// A file that cannot be opened gives the same empty array as a file of no bytes, so a caller that
// must tell them apart has to check that itself.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates first, so a shorter content leaves no tail of a longer one behind. QFile creates the
// file but not its directory, which has to exist already; otherwise the open fails and the result
// is false.
bool write_all(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Parses what is on disk at this moment, past any live Settings object. A change still pending in
// a store is not seen, which is why callers flush or destroy the store first.
Json read_json(const QString &path)
{
    return jsonutil::parse(read_all(path));
}

// Keeps the object's own iteration order. Comparing two of these lists therefore fails when the
// same keys come in a different order, and that is how the tests check the order of the file.
QStringList keys_of(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys << jsonutil::qs(it.key());
    return keys;
}

// The defaults table, written out independently of the store.
Json expected_defaults()
{
    // The values that depend on the deployment are null here to hold their place in the order and
    // are filled in below. window_geometry and window_state stay null, as that is their real
    // default.
    Json d = jsonutil::parse(std::string(R"({
        "server_url": null, "api_timeout": 30, "mqtt_host": null, "mqtt_port": 1883,
        "mqtt_username": "PC_DASHBOARD", "mqtt_password": null, "mqtt_keepalive": 60,
        "theme": "dark", "language": "zh_CN", "window_geometry": null, "window_state": null,
        "alarm_enabled": true, "alarm_type": "soft", "alarm_volume": 0.8, "data_retention_days": 3,
        "chart_update_interval": 1000, "card_update_interval": 500, "grid_rows": 6, "grid_cols": 9,
        "silence_posture_minutes": 2, "silence_breathing_pause_minutes": 2,
        "silence_temperature_minutes": 2, "silence_rapid_breathing_minutes": 20,
        "silence_choking_minutes": 2, "silence_intense_activity_minutes": 2,
        "silence_technical_minutes": 2, "technical_alarm_sound": true,
        "access_token": "", "refresh_token": "", "user_info": {}, "token_expires_at": "",
        "auto_login": false, "remember_password": false, "remember_password_expires_at": "",
        "connection_password_attempts": 5, "connection_password_lockout_until": "",
        "connection_password_lockout_duration": 300, "device_detail_password": null,
        "device_detail_password_attempts": 5, "device_detail_password_show_tip": true,
        "offline_timeout_minutes": 3, "escalation_delay_s": 30, "escalation_message_delay_s": 60,
        "connection_password": null})"));
    // Assigning to a key that is already present keeps its position, so the order of the text
    // above survives. Adding these keys here for the first time would put them at the end and
    // break the comparisons of key order.
    d["server_url"] = deployment::SERVER_URL;
    d["mqtt_host"] = deployment::MQTT_HOST;
    d["mqtt_password"] = deployment::DEFAULT_MQTT_PASSWORD;
    d["device_detail_password"] = deployment::DEFAULT_DETAIL_PIN;
    d["connection_password"] = deployment::DEFAULT_CONNECTION_PASSWORD;
    return d;
}

// Comparisons with plain values skip these keys, since the file holds them sealed. A new secret
// has to be added here too: otherwise verify_no_plain_secrets does not look at it, and tests that
// compare the file with the defaults may meet sealed text.
const QStringList SECRET_KEYS = {QStringLiteral("access_token"), QStringLiteral("refresh_token"),
                                 QStringLiteral("mqtt_password"), QStringLiteral("device_detail_password"),
                                 QStringLiteral("connection_password")};

// Builds a secret in an older stored form: the UTF-8 bytes are xored with the repeating key, then
// written as URL-safe Base64 behind "xor:". With a key of three bytes, the byte at index 4 would
// meet the key byte at index 1. The key must not be empty, as its length is the divisor.
// older_file_migrates uses this to check that such a value can still be read.
QString legacy_xor(const QString &text)
{
    const QByteArray key(deployment::LEGACY_XOR_KEY);
    QByteArray bytes = text.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
    return QStringLiteral("xor:") + QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

// Every secret in the file is protected text: no plain value anywhere, in
// any spelling the writer could use.
void verify_no_plain_secrets(const QString &file_path, const QStringList &plain_values)
{
    // QVERIFY returns from this helper only. After a failure here the calling test carries on,
    // though it is already marked as failed.
    const QByteArray bytes = read_all(file_path);
    // read_all gives an empty array for an absent file, and the searches below would then pass
    // without having looked at anything.
    QVERIFY(!bytes.isEmpty());
    for (const QString &plain : plain_values) {
        QVERIFY2(!bytes.contains(plain.toUtf8()), qPrintable(plain));
        QVERIFY2(!bytes.contains(QByteArray::fromStdString(Json(jsonutil::ss(plain)).dump(-1, ' ', true))),
                 qPrintable(plain));
    }
    const Json file = jsonutil::parse(bytes);
    for (const QString &key : SECRET_KEYS) {
        // at() throws for an absent key, so a secret that was dropped from the file fails the test
        // instead of passing as well hidden.
        const Json &value = file.at(jsonutil::ss(key));
        QVERIFY(value.is_string());
        const std::string text = value.get<std::string>();
        // An empty secret is written as an empty string and not sealed, as access_token and
        // refresh_token are before anybody signs in.
        QVERIFY2(text.empty() || text.starts_with("sbox:"), qPrintable(key));
    }
}

// What the typed read of a table key gives, as JSON: the reading every part
// of the program gets for the key.
Json typed_reading(const Settings &settings, const settings_table::Entry &entry)
{
    using settings_table::Kind;
    // The table knows a key's kind at run time, while the typed reads pick their type at compile
    // time; this switch joins the two. A kind without a case of its own leaves the switch and
    // gives the raw stored value.
    switch (entry.kind) {
    case Kind::Text:
        return jsonutil::ss(settings.value(SettingKey<QString>{entry.key}));
    case Kind::Integer:
        return settings.value(SettingKey<int>{entry.key});
    case Kind::Number:
        return settings.value(SettingKey<double>{entry.key});
    case Kind::Flag:
        return settings.value(SettingKey<bool>{entry.key});
    case Kind::Object:
        return settings.value(SettingKey<Json>{entry.key});
    case Kind::Epoch: {
        const EpochSeconds at = settings.value(SettingKey<EpochSeconds>{entry.key});
        // No expiry comes back as an empty optional and becomes JSON null, which is what the row
        // with an empty expiry text expects.
        return at ? Json(*at) : Json();
    }
    case Kind::ThemeName:
        // Turned back into its name, so a row shows what a stored name was taken for: "blue" in
        // the file comes out as "light".
        return jsonutil::ss(theme_names::name_of(settings.value(SettingKey<Theme>{entry.key})));
    case Kind::SoundName:
        return jsonutil::ss(alarm_sound_names::name_of(settings.value(SettingKey<AlarmSound>{entry.key})));
    case Kind::Reserved:
        break;
    }
    return settings.get(entry.key);
}

} // namespace

// Tests that need a store build their own TempEnv and open Settings on its directory, so they
// share no state and can run alone. set() changes the value in memory at once and leaves the file
// for later; a test that reads the file has to flush, destroy the store or wait in the event loop
// first.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    // Starting alone writes nothing: the file appears with the first save after a change. That
    // save holds the whole set of defaults, not just the changed key, so the test compares all the
    // plain keys and their order.
    void first_start_uses_defaults()
    {
        TempEnv env;
        Settings settings(env.config_dir());
        QCOMPARE(settings.data(), expected_defaults());
        QCOMPARE(settings.get("theme"), "dark");
        QCOMPARE(settings.get("grid_rows"), 6);
        QCOMPARE(settings.get("grid_cols"), 9);
        QCOMPARE(settings.get("offline_timeout_minutes"), 3);
        QVERIFY(!QFile::exists(settings.config_file_path()));

        settings.set("theme", "light");
        settings.flush();
        const Json file = read_json(settings.config_file_path());
        // Compares the order as well as the presence of the keys; the changed one keeps its place
        // among the defaults.
        QCOMPARE(keys_of(file), keys_of(expected_defaults()));
        for (auto it = file.begin(); it != file.end(); ++it) {
            if (SECRET_KEYS.contains(jsonutil::qs(it.key())))
                continue;
            const Json expected = it.key() == "theme" ? Json("light") : expected_defaults()[it.key()];
            QVERIFY2(it.value() == expected, it.key().c_str());
        }
        // Replaced aside and moved in: no temporary left beside it.
        QCOMPARE(QDir(env.config_dir()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("config.json"), QLatin1String(credential_protection::KEY_FILE_NAME)}));
    }

    // The rows fix the text form of the file: two spaces of indent, Chinese text left readable,
    // empty objects and lists on one line, and 36.0 not shortened to 36.
    void serialise_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("chinese and nested")
            << QStringLiteral(R"({"名字": "宝宝", "nested": {"a": [1, 2.5, 36.0], "empty": {}, "list": [],)"
                              R"( "deep": {"房间": "A-101"}}, "none": null, "flag": true})")
            << QStringLiteral("{\n  \"名字\": \"宝宝\",\n  \"nested\": {\n    \"a\": [\n      1,\n      2.5,\n"
                              "      36.0\n    ],\n    \"empty\": {},\n    \"list\": [],\n    \"deep\": {\n"
                              "      \"房间\": \"A-101\"\n    }\n  },\n  \"none\": null,\n  \"flag\": true\n}");
        QTest::newRow("escapes") << QStringLiteral("{\"q\": \"say \\\"hi\\\"\\\\ /path\", \"ctl\": \"a\\tb\\nc\\u0001\\u007f\", \"emoji\": \"😀\"}")
                                 << QStringLiteral("{\n  \"q\": \"say \\\"hi\\\"\\\\ /path\",\n"
                                                   "  \"ctl\": \"a\\tb\\nc\\u0001\x7f\",\n  \"emoji\": \"😀\"\n}");
        // A whole number beyond 32 bits stays whole, a time stamp keeps its milliseconds, and the
        // small value keeps its two-digit exponent.
        QTest::newRow("numbers") << QStringLiteral(R"({"t": 36.0, "v": 0.8, "ts": 1764808205.123, "neg": -0.5,)"
                                                   R"( "small": 1e-07, "big": 12345678901234, "z": 0})")
                                 << QStringLiteral("{\n  \"t\": 36.0,\n  \"v\": 0.8,\n  \"ts\": 1764808205.123,\n"
                                                   "  \"neg\": -0.5,\n  \"small\": 1e-07,\n"
                                                   "  \"big\": 12345678901234,\n  \"z\": 0\n}");
        QTest::newRow("empty object") << QStringLiteral("{}") << QStringLiteral("{}");
    }

    void serialise()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const Json map = jsonutil::parse(jsonutil::ss(input));
        // Tells a row whose input is not valid JSON from a real difference in the output.
        QVERIFY(!map.is_discarded());
        // Compared as bytes, so a line break after the closing brace would count as a difference
        // too.
        QCOMPARE(QByteArray::fromStdString(Settings::serialise(map)), expected.toUtf8());
    }

    // The file is written with the known keys first, in their fixed order, whatever order they
    // were read in: theme moves from between zeta and alpha to its usual place. Keys without a
    // default follow in the order the store met them, zeta and alpha from the file and then
    // new_key.
    void file_bytes_exactly()
    {
        TempEnv env;
        QVERIFY(write_all(env.config_dir() + QStringLiteral("/config.json"),
                          R"({"zeta": 1, "theme": "light", "alpha": {"x": "中"}})"));
        Settings settings(env.config_dir());
        settings.set("new_key", Json::array({1.5, "二"}));
        settings.set_user_info(Json{{"type", "branch"}, {"center_name", "诺维中心"}});
        settings.flush();

        QString text = QString::fromUtf8(read_all(settings.config_file_path()));
        // Sealed text cannot be written out in advance, so it is swapped for a marker. The pattern
        // takes just a quoted "sbox:" value of Base64 characters; a secret in any other form stays
        // as it is and fails the comparison. Three markers are expected, as the two tokens are
        // empty.
        text.replace(QRegularExpression(QStringLiteral("\"sbox:[A-Za-z0-9+/=]+\"")), QStringLiteral("\"<sealed>\""));
        QString expected = QStringLiteral(R"({
  "server_url": @SERVER@,
  "api_timeout": 30,
  "mqtt_host": @HOST@,
  "mqtt_port": 1883,
  "mqtt_username": "PC_DASHBOARD",
  "mqtt_password": "<sealed>",
  "mqtt_keepalive": 60,
  "theme": "light",
  "language": "zh_CN",
  "window_geometry": null,
  "window_state": null,
  "alarm_enabled": true,
  "alarm_type": "soft",
  "alarm_volume": 0.8,
  "data_retention_days": 3,
  "chart_update_interval": 1000,
  "card_update_interval": 500,
  "grid_rows": 6,
  "grid_cols": 9,
  "silence_posture_minutes": 2,
  "silence_breathing_pause_minutes": 2,
  "silence_temperature_minutes": 2,
  "silence_rapid_breathing_minutes": 20,
  "silence_choking_minutes": 2,
  "silence_intense_activity_minutes": 2,
  "silence_technical_minutes": 2,
  "technical_alarm_sound": true,
  "access_token": "",
  "refresh_token": "",
  "user_info": {
    "type": "branch",
    "center_name": "诺维中心"
  },
  "token_expires_at": "",
  "auto_login": false,
  "remember_password": false,
  "remember_password_expires_at": "",
  "connection_password_attempts": 5,
  "connection_password_lockout_until": "",
  "connection_password_lockout_duration": 300,
  "device_detail_password": "<sealed>",
  "device_detail_password_attempts": 5,
  "device_detail_password_show_tip": true,
  "offline_timeout_minutes": 3,
  "escalation_delay_s": 30,
  "escalation_message_delay_s": 60,
  "connection_password": "<sealed>",
  "zeta": 1,
  "alpha": {
    "x": "中"
  },
  "new_key": [
    1.5,
    "二"
  ]
})");
        // Dumped as JSON so that the quotes and any escapes are those of the file; the markers in
        // the expected text have no quotes around them for that reason.
        expected.replace(QStringLiteral("@SERVER@"), jsonutil::qs(Json(deployment::SERVER_URL).dump()));
        expected.replace(QStringLiteral("@HOST@"), jsonutil::qs(Json(deployment::MQTT_HOST).dump()));
        QCOMPARE(text, expected);
    }

    // The overlay works key by key: a file that names three keys changes those three and leaves
    // the other defaults in force.
    void file_overlays_defaults()
    {
        TempEnv env;
        QVERIFY(write_all(env.config_dir() + QStringLiteral("/config.json"),
                          R"({"theme": "light", "grid_rows": null, "user_info": {"type": "branch"}})"));
        Settings settings(env.config_dir());
        QCOMPARE(settings.get("theme"), "light");
        // Null in the file stays null; it is a value, not an absence.
        QCOMPARE(settings.get("grid_rows", 7), Json(nullptr));
        QCOMPARE(settings.get_user_info(), (Json{{"type", "branch"}}));
        const Json defaults = expected_defaults();
        // The keys the file did not name are compared through get(), so a default lost during the
        // overlay is reported by its name.
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            if (it.key() != "theme" && it.key() != "grid_rows" && it.key() != "user_info")
                QVERIFY2(settings.get(it.key()) == it.value(), it.key().c_str());
        }
        settings.set("grid_cols", 4);
        settings.flush();
        const Json file = read_json(settings.config_file_path());
        // The null has to survive the save as well. If the default were filled in on the way out,
        // a change to grid_cols would quietly alter grid_rows for the next start.
        QVERIFY(file.at("grid_rows").is_null());
        QCOMPARE(file.at("theme"), "light");
    }

    // A key with a default answers with its own value, even when that is null, so the fallbacks 42
    // and 1 in the last two rows have no effect. The fallback counts for a key that has neither a
    // default nor a stored value.
    void fallback_only_for_absent_keys_data()
    {
        // Fallback and expected value are held as JSON text, so that null, true, a text and a
        // number fit into the same column; the test parses both.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, const char *key, const char *fallback, const char *expected) {
            QTest::newRow(name) << QString::fromUtf8(key) << QString::fromUtf8(fallback) << QString::fromUtf8(expected);
        };
        row("unset outside table, null fallback", "sound_enabled", "null", "null");
        row("unset outside table, true fallback", "sound_enabled", "true", "true");
        row("unset outside table, text fallback", "saved_username", R"("")", R"("")");
        row("table key ignores fallback", "grid_cols", "42", "9");
        row("table null ignores fallback", "window_state", "1", "null");
    }

    void fallback_only_for_absent_keys()
    {
        QFETCH(QString, key);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);
        TempEnv env;
        Settings settings(env.config_dir());
        QCOMPARE(settings.get(jsonutil::ss(key), jsonutil::parse(jsonutil::ss(fallback))),
                 jsonutil::parse(jsonutil::ss(expected)));
    }

    // Typed reads: the stored JSON (empty: key never set) read as one type.
    void typed_reads_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("fallback");
        QTest::addColumn<QVariant>("expected");
        const auto row = [](const char *name, const char *stored, const char *kind, const QVariant &fallback,
                            const QVariant &expected) {
            QTest::newRow(name) << QString::fromUtf8(stored) << QString::fromUtf8(kind) << fallback << expected;
        };
        row("text", R"("branch_a")", "string", QStringLiteral("x"), QStringLiteral("branch_a"));
        // An empty text is a stored value and wins over the fallback, unlike null and an absent
        // key in the rows below.
        row("text, empty", R"("")", "string", QStringLiteral("x"), QString());
        row("text, absent", "", "string", QStringLiteral("x"), QStringLiteral("x"));
        row("text, null", "null", "string", QStringLiteral("x"), QStringLiteral("x"));
        // A number is not turned into text, although the other way round is accepted further down,
        // where " 12 " reads as 12.
        row("text, from a number", "12", "string", QStringLiteral("x"), QStringLiteral("x"));
        row("text, from an object", R"({"a": 1})", "string", QStringLiteral("x"), QStringLiteral("x"));
        row("bool, true", "true", "bool", false, true);
        row("bool, false", "false", "bool", true, false);
        row("bool, absent", "", "bool", true, true);
        row("bool, null", "null", "bool", true, true);
        // The numbers 0 and 1 are read as flags, but text is not: "false" in the row further down
        // gives the fallback, true.
        row("bool, number 0", "0", "bool", true, false);
        row("bool, number 1", "1", "bool", false, true);
        row("bool, from text", R"("false")", "bool", true, true);
        row("bool, from an array", "[]", "bool", true, true);
        row("int", "6", "int", 3, 6);
        row("int, negative", "-4", "int", 3, -4);
        // A JSON number loses its fraction, 7.9 becoming 7. Text has to be a whole number as it
        // stands, so "1.5" gives the fallback 3 and not 1.
        row("int, number truncated", "7.9", "int", 3, 7);
        row("int, text", R"(" 12 ")", "int", 3, 12);
        row("int, text with a fraction", R"("1.5")", "int", 3, 3);
        // The largest 32-bit int is 2147483647. A number beyond it gives the fallback, not a
        // wrapped value and not the nearest limit.
        row("int, out of range", "3000000000", "int", 3, 3);
        row("int, absent", "", "int", 3, 3);
        row("int, null", "null", "int", 3, 3);
        row("int, bool", "true", "int", 3, 3);
        row("int, garbage text", R"("six")", "int", 3, 3);
        row("double", "0.8", "double", 0.5, 0.8);
        row("double, integer", "20", "double", 0.5, 20.0);
        row("double, text", R"("2.5")", "double", 0.5, 2.5);
        row("double, absent", "", "double", 0.5, 0.5);
        row("double, null", "null", "double", 0.5, 0.5);
        row("double, object", R"({"v": 1})", "double", 0.5, 0.5);
        row("double, garbage text", R"("abc")", "double", 0.5, 0.5);
    }

    void typed_reads()
    {
        QFETCH(QString, stored);
        QFETCH(QString, kind);
        QFETCH(QVariant, fallback);
        QFETCH(QVariant, expected);
        TempEnv env;
        // A key without a default, so the rows with nothing stored get the caller's fallback and
        // no value from the defaults table.
        const std::string key = "typed_probe";
        {
            // No flush is needed in this block: the writer's destructor puts the pending change
            // into the file before the second store opens it. With the block removed, the second
            // store could read the directory too early.
            Settings writer(env.config_dir());
            if (!stored.isEmpty())
                writer.set(key, jsonutil::parse(jsonutil::ss(stored)));
        }
        // Read back from the file, as a later start would.
        Settings settings(env.config_dir());
        // The kind chooses the getter, and both variants are converted to its type. A misspelt
        // kind ends in QFAIL, as the row would otherwise pass without checking anything.
        if (kind == u"string")
            QCOMPARE(settings.get_string(key, fallback.toString()), expected.toString());
        else if (kind == u"bool")
            QCOMPARE(settings.get_bool(key, fallback.toBool()), expected.toBool());
        else if (kind == u"int")
            QCOMPARE(settings.get_int(key, fallback.toInt()), expected.toInt());
        else if (kind == u"double")
            QCOMPARE(settings.get_double(key, fallback.toDouble()), expected.toDouble());
        else
            QFAIL("unknown kind");
    }

    // The fallbacks passed here differ from the defaults, 1 against 9 for grid_cols and false
    // against true for the tip, so a getter that preferred the fallback would show.
    void typed_reads_of_table_keys()
    {
        TempEnv env;
        Settings settings(env.config_dir());
        QCOMPARE(settings.get_int("grid_cols", 1), 9);
        QCOMPARE(settings.get_double("alarm_volume", 0.0), 0.8);
        QCOMPARE(settings.get_bool("device_detail_password_show_tip", false), true);
        QCOMPARE(settings.get_string("alarm_type"), QStringLiteral("soft"));
        // A table key set to null in the file reads as the caller's fallback.
        settings.set("grid_rows", nullptr);
        // The fallback 4 also differs from the default 6, so this shows that the default does not
        // step in for a stored null here. The read through a SettingKey does it the other way:
        // there a null grid_rows gives 6.
        QCOMPARE(settings.get_int("grid_rows", 4), 4);
    }

    // With nothing stored the default, dark, applies. Once something is stored, it has to be
    // exactly "dark" to give the dark theme; the other names, a null and a number all read as
    // light.
    void stored_theme_data()
    {
        QTest::addColumn<QString>("stored"); // empty: the default
        QTest::addColumn<QString>("theme");
        QTest::newRow("default") << QString() << QStringLiteral("dark");
        QTest::newRow("dark") << QStringLiteral(R"("dark")") << QStringLiteral("dark");
        QTest::newRow("light") << QStringLiteral(R"("light")") << QStringLiteral("light");
        QTest::newRow("unknown name") << QStringLiteral(R"("blue")") << QStringLiteral("light");
        QTest::newRow("upper case is not dark") << QStringLiteral(R"("DARK")") << QStringLiteral("light");
        QTest::newRow("null") << QStringLiteral("null") << QStringLiteral("light");
        QTest::newRow("number") << QStringLiteral("1") << QStringLiteral("light");
    }

    void stored_theme()
    {
        QFETCH(QString, stored);
        QFETCH(QString, theme);
        TempEnv env;
        Settings settings(env.config_dir());
        // Left in memory without a flush, as theme() reads the store's current value and the file
        // plays no part.
        if (!stored.isEmpty())
            settings.set("theme", jsonutil::parse(jsonutil::ss(stored)));
        QCOMPARE(theme_names::name_of(settings.theme()), theme);
    }

    // Other users of the station must not read the saved user name or the ward's server.
    void file_is_private_to_its_user()
    {
        TempEnv env;
        const QString dir = env.path(QStringLiteral("fresh/config"));
        Settings settings(dir);
        settings.set("saved_username", "nurse");
        settings.flush();
        // The directory is closed too, and not just the file: without search permission on it
        // other users cannot reach the key file or a damaged copy kept there.
        QCOMPARE(file_mode(dir), 0700);
        QCOMPARE(file_mode(settings.config_file_path()), 0600);
        // A file an older version left readable is tightened at the next save.
        QVERIFY(QFile::setPermissions(settings.config_file_path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                       | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        // A real change is needed here, since a flush with nothing new writes nothing and would
        // leave the loosened mode in place.
        settings.set("grid_rows", 5);
        settings.flush();
        QCOMPARE(file_mode(settings.config_file_path()), 0600);
    }

    // Each row is a content the store must refuse as a whole. Besides broken syntax that covers
    // valid JSON of the wrong shape, bytes that are not UTF-8, and sizes or depths that are too
    // much to parse.
    void corrupt_file_gives_defaults_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{ theme: light");
        QTest::newRow("truncated") << QByteArray("{\n  \"theme\": \"light\",\n  \"grid_");
        // A file of no bytes counts as damaged, unlike a missing file, which is an ordinary first
        // start.
        QTest::newRow("empty file") << QByteArray();
        // Valid JSON, but not an object: there are no keys to lay over the defaults, so it is
        // handled as damage.
        QTest::newRow("array") << QByteArray("[1, 2]");
        QTest::newRow("invalid utf-8") << QByteArray("{\"theme\": \"\xff\xfe\"}");
        // Breaks off in the middle of a password, where a parser's own error text could easily
        // quote the last thing it read. The test looks for "hunter" in the printed message.
        QTest::newRow("broken inside a secret") << QByteArray("{\"theme\": \"light\", \"mqtt_password\": \"hunter-secret-77");
        QTest::newRow("one stray comma") << QByteArray("{\"server_url\": \"http://ward:8001\", \"grid_rows\": 4,}");
        // Used to overflow the stack inside the parser at every start.
        QTest::newRow("nested 100000 levels") << QByteArray(100000, '[') + QByteArray(100000, ']');
        // The filler alone is MAX_FILE_BYTES long; the 13 bytes before it and the 2 after it put
        // the file 15 bytes over the cap. The text is valid JSON, so its size is the one reason to
        // refuse it.
        QTest::newRow("larger than the cap")
            << QByteArray("{\"remarks\": \"") + QByteArray(Settings::MAX_FILE_BYTES, 'x') + QByteArray("\"}");
    }

    void corrupt_file_gives_defaults()
    {
        QFETCH(QByteArray, content);
        TempEnv env;
        const QString path = env.config_dir() + QStringLiteral("/config.json");
        QVERIFY(write_all(path, content));
        // Has to start before the store is built, because the constructor reads the file and
        // prints the failure.
        StdoutCapture capture;
        Settings settings(env.config_dir());
        const QString out = capture.finish();
        QVERIFY2(out.startsWith(QStringLiteral("加载配置文件失败: ")), qPrintable(out));
        QVERIFY(out.endsWith(QLatin1Char('\n')));
        // The message never quotes the file: it may hold secrets.
        QVERIFY(!out.contains(QStringLiteral("hunter")));
        QCOMPARE(settings.data(), expected_defaults());

        // The damaged file is kept aside whole, and the nurse is to be told where.
        const QStringList aside = QDir(env.config_dir()).entryList({QStringLiteral("config.json.broken-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(settings.broken_file_path(), env.config_dir() + QLatin1Char('/') + aside.first());
        // Compared byte by byte, so the rows with invalid UTF-8 and with the oversized text show
        // that the copy is neither re-encoded nor cut.
        QCOMPARE(read_all(settings.broken_file_path()), content);
        QVERIFY2(settings.load_notice().contains(aside.first()), qPrintable(settings.load_notice()));
        // write_all created the file with the process's default mode. The copy may hold passwords
        // in the clear, so it has to be tightened just as config.json is.
        QCOMPARE(file_mode(settings.broken_file_path()), 0600);

        // With the damaged file out of the way the store works as after a first start: the next
        // save writes a complete new file in which just the changed key differs from the defaults.
        settings.set("grid_rows", 4);
        settings.flush();
        const Json file = read_json(path);
        QVERIFY(file.is_object());
        QCOMPARE(file.size(), expected_defaults().size());
        QCOMPARE(file.at("grid_rows"), 4);
        QCOMPARE(file.at("theme"), "dark");
    }

    // A damaged file that cannot be moved aside stays exactly as it is: no
    // save of this run writes defaults over it, even once it could.
    void damaged_file_that_cannot_move_is_kept()
    {
        TempEnv env;
        QVERIFY(QDir().mkpath(env.config_dir()));
        const QString path = env.config_dir() + QStringLiteral("/config.json");
        const QByteArray damaged("{\"server_url\": \"http://ward:8001\", \"grid_rows\": 4,}");
        QVERIFY(write_all(path, damaged));
        // A file mounted over itself cannot be renamed (EBUSY).
        const QByteArray native = QFile::encodeName(path);
        // Reading through the mount still works, so the store finds the damage and fails only at
        // moving the file away. Mounting needs privileges that a test run may not have, so the
        // test is then skipped and not failed.
        if (::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot bind-mount here (%1); needs root or CAP_SYS_ADMIN")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)))));
        // Declared outside the block of the capture because the same store has to live on past the
        // unmount; a new one would read the file again and could move it aside.
        std::unique_ptr<Settings> settings;
        {
            StdoutCapture capture;
            settings = std::make_unique<Settings>(env.config_dir());
            capture.finish();
        }
        ::umount2(native.constData(), MNT_DETACH);
        // An empty path together with a notice is how the store says that the file is damaged but
        // could not be moved; after a successful move the path names the copy.
        QVERIFY(settings->broken_file_path().isEmpty());
        QVERIFY2(settings->load_notice().contains(QStringLiteral("不会保存")), qPrintable(settings->load_notice()));

        // The mount is gone by now, so the failure expected here comes from what the store
        // remembers of its start and not from the file system.
        StdoutCapture capture;
        settings->set("theme", "light");
        settings->flush();
        const QString out = capture.finish();
        QVERIFY2(out.startsWith(QStringLiteral("保存配置文件失败: ")), qPrintable(out));
        // The change still counts for the running program, although it does not reach the file.
        QCOMPARE(settings->get("theme"), "light");
        QCOMPARE(read_all(path), damaged);
    }

    // Both obstacles work for root as well, which a directory closed by its mode would not:
    // nothing can be created below a regular file, and a file cannot take the place of a
    // directory.
    void save_failure_is_reported_data()
    {
        QTest::addColumn<bool>("parent_is_file"); // else config.json is a directory
        QTest::newRow("parent is a regular file") << true;
        QTest::newRow("config.json is a directory") << false;
    }

    void save_failure_is_reported()
    {
        QFETCH(bool, parent_is_file);
        TempEnv env;
        const QString blocker = env.path(QStringLiteral("blocker"));
        const QString dir = parent_is_file ? blocker + QStringLiteral("/config") : env.config_dir();
        if (parent_is_file)
            QVERIFY(write_all(blocker, "a file, not a directory"));
        else
            QVERIFY(QDir().mkpath(dir + QStringLiteral("/config.json")));

        std::unique_ptr<Settings> settings;
        QString out;
        {
            // Covers the construction as well as the save, so a message about loading may come
            // first; the check below therefore uses contains and not startsWith.
            StdoutCapture capture;
            settings = std::make_unique<Settings>(dir);
            settings->set("theme", "light");
            settings->flush();
            out = capture.finish();
        }
        QVERIFY2(out.contains(QStringLiteral("保存配置文件失败: ")), qPrintable(out));
        // A failed save does not undo the change in memory.
        QCOMPARE(settings->get("theme"), "light");

        // Once the way is clear, the next write succeeds with everything set so far.
        if (parent_is_file) {
            QVERIFY(QFile::remove(blocker));
            QVERIFY(QDir().mkpath(dir));
        } else {
            QVERIFY(QDir(dir + QStringLiteral("/config.json")).removeRecursively());
        }
        // Opened after the obstacle is gone: from here on any printed text is a failure, so the
        // capture is expected to stay empty.
        StdoutCapture quiet;
        settings->set("grid_rows", 3);
        settings->flush();
        QCOMPARE(quiet.finish(), QString());
        const Json file = read_json(settings->config_file_path());
        // theme was set before the failed save and not again, so finding it here shows that the
        // failure did not drop the change.
        QCOMPARE(file.at("theme"), "light");
        QCOMPARE(file.at("grid_rows"), 3);
    }

    // A write that stops half-way (here: the file size limit) must leave the
    // previous file whole, never a truncated one.
    void interrupted_write_keeps_previous_file()
    {
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("theme", "light");
        settings.flush();
        const QByteArray before = read_all(settings.config_file_path());
        // The file has to be well over the 512 bytes allowed below; a smaller one might be written
        // whole and the test would not interrupt anything.
        QVERIFY(before.size() > 1024);

        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, and its default action ends the process. With
        // the signal ignored, the write fails with EFBIG and the store gets the chance to report
        // it.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        // Just the soft limit is lowered. A process may raise that again up to the hard limit
        // without privileges, and the restore below depends on it.
        limited.rlim_cur = 512;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        QString out;
        {
            // The limit applies to the whole process, the capture's temporary file included, so
            // the printed message has to stay below 512 bytes to be caught complete.
            StdoutCapture capture;
            settings.set("grid_rows", 2);
            settings.flush();
            out = capture.finish();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // Limit and signal handler are both back before the first check, since a failed check
        // returns from the function and would leave the following tests with a limit of 512 bytes.
        std::signal(SIGXFSZ, old_handler);

        QVERIFY2(out.startsWith(QStringLiteral("保存配置文件失败: ")), qPrintable(out));
        QCOMPARE(read_all(settings.config_file_path()), before);
        // The two files are config.json and the key file. A third would be the half-written
        // temporary left behind; hidden files are counted so that it cannot escape by its name.
        QCOMPARE(QDir(env.config_dir()).entryList(QDir::Files | QDir::Hidden).size(), 2);
        settings.set("grid_cols", 3);
        settings.flush();
        // grid_rows was set while writing was impossible and only grid_cols after that, so the
        // later save has to carry the earlier change along.
        QCOMPARE(read_json(settings.config_file_path()).at("grid_rows"), 2);
    }

    void secrets_never_in_clear_data()
    {
        QTest::addColumn<Json>("secrets"); // key -> plain value set before saving
        // With nothing set the file holds the secrets of the deployment, and those have to be
        // sealed just like a user's own.
        QTest::newRow("factory values") << Json::object();
        // One of the values is Chinese, so the search for the ASCII spelling in
        // verify_no_plain_secrets has something to tell apart from the raw one.
        QTest::newRow("user values") << Json{{"access_token", "eyJhbGciOi.tok-123"},
                                             {"refresh_token", "refresh-456"},
                                             {"mqtt_password", "broker-pass-789"},
                                             {"device_detail_password", "1357"},
                                             {"connection_password", "连接密码abc"}};
    }

    void secrets_never_in_clear()
    {
        QFETCH(Json, secrets);
        TempEnv env;
        // The factory values stay in the list for both rows: where the user has replaced them they
        // must not turn up in the file either.
        QStringList plain = {QString::fromUtf8(deployment::DEFAULT_MQTT_PASSWORD),
                             QString::fromUtf8(deployment::DEFAULT_DETAIL_PIN),
                             QString::fromUtf8(deployment::DEFAULT_CONNECTION_PASSWORD)};
        {
            Settings settings(env.config_dir());
            for (auto it = secrets.begin(); it != secrets.end(); ++it) {
                settings.set(it.key(), it.value());
                plain << jsonutil::qs(it.value().get<std::string>());
            }
            // In the row without secrets this is the change that makes the store write a file at
            // all.
            settings.set("theme", "light");
            settings.flush();
            verify_no_plain_secrets(settings.config_file_path(), plain);
        }
        // A second store has nothing but the directory to go by, so this shows that the sealed
        // values can be opened again after a restart.
        Settings reread(env.config_dir());
        const Json expected = expected_defaults();
        for (const QString &key : SECRET_KEYS) {
            const std::string k = jsonutil::ss(key);
            QCOMPARE(reread.get(k), secrets.contains(k) ? secrets[k] : expected[k]);
        }
    }

    // One file mixes the forms a secret may be found in: plain text, the xor form, protection from
    // elsewhere, and text with the current prefix that does not open. The first two are taken
    // over, the others give way to the defaults, and the file as a whole is not treated as
    // damaged.
    void older_file_migrates()
    {
        TempEnv env;
        const QString path = env.config_dir() + QStringLiteral("/config.json");
        Json old = Json::object();
        old["mqtt_password"] = "old-broker-pw";                    // in the clear
        old["access_token"] = jsonutil::ss(legacy_xor(QStringLiteral("旧令牌-abc")));
        old["device_detail_password"] = "2468";                    // in the clear
        old["connection_password"] = "dpapi:AQAAANCMnd8BFdERjHoA"; // another machine's
        old["refresh_token"] = "sbox:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        QVERIFY(write_all(path, QByteArray::fromStdString(old.dump(2))));

        Settings settings(env.config_dir());
        QCOMPARE(settings.get("mqtt_password"), "old-broker-pw");
        QCOMPARE(settings.get_user_token(), QStringLiteral("旧令牌-abc"));
        QCOMPARE(settings.get("device_detail_password"), "2468");
        // What cannot be turned back falls back to the defaults.
        QCOMPARE(settings.get("connection_password"), deployment::DEFAULT_CONNECTION_PASSWORD);
        QCOMPARE(settings.get("refresh_token"), "");

        // A change to any key rewrites the whole file, so this save of the theme also seals the
        // secrets that were read in the clear or in the xor form.
        settings.set("theme", "light");
        settings.flush();
        verify_no_plain_secrets(path, {QStringLiteral("old-broker-pw"), QStringLiteral("旧令牌-abc"),
                                       QStringLiteral("2468"), QString::fromUtf8(deployment::DEFAULT_CONNECTION_PASSWORD)});
        QVERIFY(!read_all(path).contains("xor:"));
        Settings reread(env.config_dir());
        // Now read from the sealed form, which shows that the conversion kept the values and did
        // not merely hide them.
        QCOMPARE(reread.get("mqtt_password"), "old-broker-pw");
        QCOMPARE(reread.get_user_token(), QStringLiteral("旧令牌-abc"));
    }

    void set_user_token_lifetime_data()
    {
        QTest::addColumn<bool>("pass_expires_in");
        QTest::addColumn<double>("expires_in");
        QTest::addColumn<double>("lifetime");
        // 259200 s is three days, 3 times 86400. It applies when no lifetime is given and also
        // when it is zero; taken literally, a zero would make a token that has expired at once.
        QTest::newRow("absent") << false << 0.0 << 259200.0;
        QTest::newRow("zero") << true << 0.0 << 259200.0;
        QTest::newRow("one hour") << true << 3600.0 << 3600.0;
        QTest::newRow("fractional") << true << 7200.5 << 7200.5;
    }

    void set_user_token_lifetime()
    {
        QFETCH(bool, pass_expires_in);
        QFETCH(double, expires_in);
        QFETCH(double, lifetime);
        TempEnv env;
        // The store takes its time from this clock, so the expiry can be worked out exactly. The
        // quarter second is there to show whether fractions are kept.
        FakeClock clock(1764808205.25);
        Settings settings(env.config_dir());
        if (pass_expires_in)
            settings.set_user_token(QStringLiteral("tok"), expires_in);
        else
            settings.set_user_token(QStringLiteral("tok"));
        QCOMPARE(settings.get_user_token(), QStringLiteral("tok"));
        // QCOMPARE accepts doubles that agree to about one part in 10^12, here roughly 0.002 s, so
        // a lost quarter second would still be noticed.
        QCOMPARE(settings.get("token_expires_at").get<double>(), 1764808205.25 + lifetime);
        // A token stops being valid 300 s before its expiry. The clock goes to 301 s before it and
        // then 2 s further, to 299: for a lifetime of one hour that is 3299 s and 3301 s after the
        // start.
        clock.advance(lifetime - 301);
        QVERIFY(settings.is_token_valid());
        clock.advance(2);
        QVERIFY(!settings.is_token_valid());
        // The expiry survives a restart with its fraction.
        settings.flush();
        QCOMPARE(Settings(env.config_dir()).get("token_expires_at").get<double>(), 1764808205.25 + lifetime);
    }

    void token_validity_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<Json>("expires_at");
        QTest::addColumn<double>("seconds_before_expiry"); // now = 2000000000 - this
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("remaining");
        const Json at(2000000000.0);
        QTest::newRow("301 s left") << QStringLiteral("t") << at << 301.0 << true << qint64(301);
        // Exactly 300 s left is already too little; the margin has to be exceeded, not just
        // reached.
        QTest::newRow("300 s left") << QStringLiteral("t") << at << 300.0 << false << qint64(300);
        QTest::newRow("299 s left") << QStringLiteral("t") << at << 299.0 << false << qint64(299);
        // The remaining time is cut to whole seconds, 1000.9 giving 1000 and 0.5 giving 0; it is
        // not rounded.
        QTest::newRow("fraction truncated") << QStringLiteral("t") << at << 1000.9 << true << qint64(1000);
        QTest::newRow("under a second") << QStringLiteral("t") << at << 0.5 << false << qint64(0);
        // Past the expiry the remaining time is 0 and not -3600.
        QTest::newRow("expired") << QStringLiteral("t") << at << -3600.0 << false << qint64(0);
        QTest::newRow("just expired") << QStringLiteral("t") << at << -0.5 << false << qint64(0);
        // An empty text and a zero both mean that no expiry is known. The token is then not valid,
        // although the clock stands well before 2000000000.
        QTest::newRow("empty expiry") << QStringLiteral("t") << Json("") << 1000.0 << false << qint64(0);
        QTest::newRow("zero expiry") << QStringLiteral("t") << Json(0) << 1000.0 << false << qint64(0);
        // The remaining time looks at the expiry alone and still counts 1000 s without a token;
        // validity needs both.
        QTest::newRow("no token") << QStringLiteral("") << at << 1000.0 << false << qint64(1000);
    }

    void token_validity()
    {
        QFETCH(QString, token);
        QFETCH(Json, expires_at);
        QFETCH(double, seconds_before_expiry);
        QFETCH(bool, valid);
        QFETCH(qint64, remaining);
        TempEnv env;
        // The expiry stays fixed and the clock is placed around it: 301 s left means a clock at
        // 1999999699, and -3600 puts it one hour after the expiry.
        FakeClock clock(2000000000.0 - seconds_before_expiry);
        Settings settings(env.config_dir());
        // Set key by key, because set_user_token works out the expiry from the clock and could not
        // store an empty or a zero one.
        settings.set("access_token", jsonutil::ss(token));
        settings.set("token_expires_at", expires_at);
        QCOMPARE(settings.is_token_valid(), valid);
        QCOMPARE(settings.get_token_remaining_time(), remaining);
    }

    void clear_user_data_keeps_remembered_login()
    {
        TempEnv env;
        FakeClock clock;
        Settings settings(env.config_dir());
        settings.set("saved_username", "branch01");
        settings.set("remember_password", true);
        // Not one of SECRET_KEYS, so the store writes this text as it was given and the checks
        // below can compare it in the file as well.
        settings.set("saved_password_protected", "sbox:remembered");
        settings.set("remember_password_expires_at", clock.now() + 90 * 86400);
        settings.set_user_token(QStringLiteral("tok"), 3600);
        settings.set("refresh_token", "r-tok");
        settings.set_user_info(Json{{"type", "branch"}, {"branch_name", "一店"}});

        settings.clear_user_data();
        settings.flush();
        const Json file = read_json(settings.config_file_path());
        // The sign-out has to show in memory and in the file; with the file left behind, the next
        // start would bring the token back. The tokens can be compared directly in the file
        // because empty secrets are not sealed.
        for (const Json *view : {&settings.data(), &file}) {
            QCOMPARE(view->at("access_token"), "");
            QCOMPARE(view->at("refresh_token"), "");
            QCOMPARE(view->at("user_info"), Json::object());
            QCOMPARE(view->at("token_expires_at"), "");
            QCOMPARE(view->at("saved_username"), "branch01");
            QCOMPARE(view->at("remember_password"), true);
            QCOMPARE(view->at("saved_password_protected"), "sbox:remembered");
            QCOMPARE(view->at("remember_password_expires_at"), clock.now() + 90 * 86400);
        }
        QVERIFY(!settings.is_token_valid());
        QCOMPARE(settings.get_token_remaining_time(), qint64(0));
        QCOMPARE(settings.get_user_info(), Json::object());
    }

    void mqtt_config()
    {
        TempEnv env;
        Settings settings(env.config_dir());
        // The names in the result drop the prefix of the stored keys: "port" is the value of
        // mqtt_port.
        QCOMPARE(settings.get_mqtt_config(), (Json{{"host", deployment::MQTT_HOST},
                                                   {"port", 1883},
                                                   {"username", "PC_DASHBOARD"},
                                                   {"password", deployment::DEFAULT_MQTT_PASSWORD},
                                                   {"keepalive", 60}}));

        // Leaves out keepalive and brings two entries the store has no key for. The one left out
        // keeps its value of 60, and the two unknown ones are dropped.
        settings.set_mqtt_config(Json{{"host", "10.1.2.3"},
                                      {"port", 8883},
                                      {"username", "centre"},
                                      {"password", "新的代理密码"},
                                      {"client_id_prefix", "dash"},
                                      {"qos", 1}});
        QCOMPARE(settings.get_mqtt_config(), (Json{{"host", "10.1.2.3"},
                                                   {"port", 8883},
                                                   {"username", "centre"},
                                                   {"password", "新的代理密码"},
                                                   {"keepalive", 60}}));
        // Neither the prefixed nor the bare name may appear, as keys without a default are written
        // to the file along with the others and would stay there.
        QVERIFY(!settings.data().contains("mqtt_client_id_prefix"));
        QVERIFY(!settings.data().contains("mqtt_qos"));
        QVERIFY(!settings.data().contains("client_id_prefix"));
        settings.flush();
        verify_no_plain_secrets(settings.config_file_path(), {QStringLiteral("新的代理密码")});
        QCOMPARE(Settings(env.config_dir()).get("mqtt_password"), "新的代理密码");
    }

    // Made at the first call and kept: the same after a sign-out and a
    // restart, in the file; another store makes another.
    void station_id_is_made_once_and_kept()
    {
        TempEnv env;
        QString made;
        {
            Settings settings(env.config_dir());
            // Opening the store does not make an id; the first call to station_id() does.
            QVERIFY(!settings.data().contains("station_id"));
            made = settings.station_id();
            QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(made).hasMatch(), qPrintable(made));
            QCOMPARE(settings.station_id(), made);
            settings.clear_user_data();
            QCOMPARE(settings.station_id(), made);
            settings.flush();
            QCOMPARE(read_json(settings.config_file_path()).at("station_id"), made.toStdString());
        }
        // The first store is gone at this point, so the id can come from nowhere but the file.
        Settings restarted(env.config_dir());
        QCOMPARE(restarted.station_id(), made);
        // The id belongs to the configuration directory: the same process with another directory
        // gets a different one.
        Settings other(env.path(QStringLiteral("other-station")));
        QVERIFY(other.station_id() != made);
    }

    void station_id_of_another_form_is_replaced_data()
    {
        // A valid id is a text of exactly twelve lower-case hex digits. Each row misses that form
        // in one way, and the store has to make a new id.
        QTest::addColumn<Json>("stored");
        QTest::newRow("empty") << Json("");
        QTest::newRow("too short") << Json("0123456789a");
        QTest::newRow("upper case") << Json("0123456789AB");
        // In MQTT "#" stands for any number of topic levels, so an id holding it could not be used
        // in the name of a topic.
        QTest::newRow("a topic wildcard") << Json("0123456789a#");
        // Its twelve digits would match the pattern; it is refused for being a JSON number and not
        // a text.
        QTest::newRow("a number") << Json(123456789012);
    }

    void station_id_of_another_form_is_replaced()
    {
        QFETCH(Json, stored);
        TempEnv env;
        QString made;
        {
            Settings settings(env.config_dir());
            settings.set("station_id", stored);
            made = settings.station_id();
        }
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(made).hasMatch(), qPrintable(made));
        // The replacement has to be stored as well. If only the first store had known it, the
        // second would find the bad value again and make another id.
        QCOMPARE(Settings(env.config_dir()).station_id(), made);
    }

    // A config.json as the program has always written it: whole, 2-space
    // indent, the table's keys, plus the values a hand edit leaves. Each row
    // overrides one key; the typed read is what the old reads gave.
    void old_file_reads_as_before_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");   // JSON text; empty: the key left out
        QTest::addColumn<QString>("expected"); // the typed reading as JSON
        const auto row = [](const char *name, const char *key, const char *stored, const char *expected) {
            QTest::newRow(name) << QString::fromUtf8(key) << QString::fromUtf8(stored) << QString::fromUtf8(expected);
        };
        row("theme light", "theme", R"("light")", R"("light")");
        row("theme dark", "theme", R"("dark")", R"("dark")");
        row("theme in capitals is light", "theme", R"("Dark")", R"("light")");
        row("theme unknown name is light", "theme", R"("blue")", R"("light")");
        row("theme null is light", "theme", "null", R"("light")");
        row("theme a number is light", "theme", "1", R"("light")");
        // Left out is not the same as null: an absent key takes the default, dark, while a null is
        // a stored value other than "dark" and reads as light.
        row("theme left out: the default", "theme", "", R"("dark")");
        row("sound strong", "alarm_type", R"("strong")", R"("strong")");
        row("sound unknown is soft", "alarm_type", R"("loud")", R"("soft")");
        row("sound a number is soft", "alarm_type", "2", R"("soft")");
        // A number outside the range goes to the nearest limit, 8 to 6 and in the next row 1 to 3.
        row("rows above the range", "grid_rows", "8", "6");
        row("rows below the range", "grid_rows", "1", "3");
        row("rows as text", "grid_rows", R"("4")", "4");
        row("rows as a fraction", "grid_rows", "4.7", "4");
        // Text that is no number gives the default of the key, and so does null; neither is
        // treated as zero and raised to the lower limit of 3.
        row("rows unreadable text", "grid_rows", R"("six")", "6");
        row("rows null", "grid_rows", "null", "6");
        row("columns of two billion", "grid_cols", "2000000000", "9");
        row("time-out above the range", "api_timeout", "500", "120");
        // A boolean is not a number here: it gives the default 30, whereas the 500 above is a
        // number and goes to the limit 120.
        row("time-out a boolean", "api_timeout", "true", "30");
        row("volume above one", "alarm_volume", "1.5", "1.0");
        row("volume as text", "alarm_volume", R"("0.5")", "0.5");
        row("volume an array", "alarm_volume", "[1]", "0.8");
        row("retention of zero days", "data_retention_days", "0", "1");
        // The key is read as a double, hence the ".0". The JSON comparison takes 15 and 15.0 as
        // equal, so the rows check the value and not the number type.
        row("silence by hand", "silence_rapid_breathing_minutes", "15", "15.0");
        row("silence too long", "silence_posture_minutes", "600", "60.0");
        row("offline time-out by hand", "offline_timeout_minutes", "7", "7.0");
        row("PIN attempts below zero", "device_detail_password_attempts", "-3", "0");
        row("lockout base of zero", "connection_password_lockout_duration", "0", "300");
        row("flag as a number", "technical_alarm_sound", "0", "false");
        row("flag as text: the default", "alarm_enabled", R"("no")", "true");
        // An empty text means no expiry, which typed_reading shows as null. Text that holds a
        // number is accepted two rows further down.
        row("expiry empty", "remember_password_expires_at", R"("")", "null");
        row("expiry number", "remember_password_expires_at", "1764808205.5", "1764808205.5");
        row("expiry as text", "remember_password_expires_at", R"("1764808205")", "1764808205.0");
        row("user information not an object", "user_info", "[]", "{}");
        row("user information", "user_info", R"({"type": "branch"})", R"({"type": "branch"})");
        // The address depends on the deployment, so the row carries a marker that the test
        // replaces with the real value.
        row("server address a number: the default", "server_url", "5", "@SERVER@");
        // saved_username and alarm_blocked_until are in the table but not among the file's
        // defaults, so there is nothing to erase for them; unset, they read as an empty text and
        // as 0.0.
        row("user name left out", "saved_username", "", R"("")");
        row("block end left out", "alarm_blocked_until", "", "0.0");
        row("block end as number", "alarm_blocked_until", "1764808205.0", "1764808205.0");
    }

    void old_file_reads_as_before()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        TempEnv env;
        const std::string k = jsonutil::ss(key);
        // Starts from a complete file, so a row differs from a normal one in a single key and an
        // odd reading can be put down to that key.
        Json old = expected_defaults();
        for (const QString &secret : SECRET_KEYS)
            old.erase(jsonutil::ss(secret)); // an older installation's file may lack them
        if (stored.isEmpty())
            old.erase(k);
        else
            old[k] = jsonutil::parse(jsonutil::ss(stored));
        // Written by the JSON library directly and not through Settings::serialise, so the input
        // does not depend on the code under test.
        const QByteArray bytes = QByteArray::fromStdString(old.dump(2, ' ', false));
        const QString path = env.config_dir() + QStringLiteral("/config.json");
        QVERIFY(write_all(path, bytes));

        // typed_reading takes its kind from this entry, so a row naming a key that the table lacks
        // has to stop here before the pointer is used.
        const settings_table::Entry *entry = settings_table::find(k);
        QVERIFY(entry);
        Settings settings(env.config_dir());
        // An odd value under one key does not make the file damaged: there is no notice, and the
        // other settings stay in force.
        QVERIFY2(settings.load_notice().isEmpty(), qPrintable(settings.load_notice()));
        Json want = expected == u"@SERVER@" ? Json(deployment::SERVER_URL) : jsonutil::parse(jsonutil::ss(expected));
        QCOMPARE(typed_reading(settings, *entry), want);
        // Reading writes nothing: the file stays as the older program left it.
        settings.flush();
        // The count is checked besides the bytes because a rewrite with identical content would
        // leave the bytes equal.
        QCOMPARE(settings.file_writes(), 0);
        QCOMPARE(read_all(path), bytes);
    }

    // After a change the file keeps every other key with its value and type.
    void old_file_written_back_keeps_the_rest()
    {
        TempEnv env;
        Json old = expected_defaults();
        old["theme"] = "light";
        old["grid_rows"] = 4;
        old["alarm_volume"] = 0.57;
        old["offline_timeout_minutes"] = 7;
        old["remember_password_expires_at"] = 1764808205.5;
        old["user_info"] = Json{{"type", "branch"}, {"branch_name", "一店"}};
        old["saved_username"] = "branch_a";
        old["alarm_blocked_until"] = 0.0;
        // Stands for a key the table does not know. It has to pass through with its value and its
        // place, or a save would lose what another program version keeps there.
        old["a_key_of_a_later_version"] = Json::array({1, "二"});
        const QString path = env.config_dir() + QStringLiteral("/config.json");
        const QByteArray bytes = QByteArray::fromStdString(old.dump(2, ' ', false));
        QVERIFY(write_all(path, bytes));
        old = read_json(path); // numbers typed as a reader of the text sees them
        {
            Settings settings(env.config_dir());
            // The end of the block destroys the store, and that writes the change; the file is
            // read only after it.
            settings.set(setting::grid_cols, 5);
        }
        const Json file = read_json(path);
        // The keys without a default, from saved_username on, have to stay behind the others in
        // the order they had.
        QCOMPARE(keys_of(file), keys_of(old));
        for (auto it = old.begin(); it != old.end(); ++it) {
            // The secrets stood in the clear in the input and are sealed now where they are not
            // empty, so they cannot be compared.
            if (SECRET_KEYS.contains(jsonutil::qs(it.key())))
                continue;
            const Json want = it.key() == "grid_cols" ? read_json(path).at("grid_cols") : it.value();
            if (it.key() == "grid_cols")
                QCOMPARE(want, 5);
            QVERIFY2(file.at(it.key()) == want, it.key().c_str());
            // JSON takes 4 and 4.0 as equal, so a whole number rewritten with a fraction would
            // pass the line above; the type has to be compared on its own.
            QVERIFY2(file.at(it.key()).type() == want.type(), it.key().c_str());
        }
    }

    // The table holds each key once, in the file's order, and the file's
    // defaults are exactly the table's.
    void table_holds_each_key_once()
    {
        QStringList keys;
        for (const settings_table::Entry &e : settings_table::all()) {
            QVERIFY2(!keys.contains(QString::fromLatin1(e.key)), e.key);
            keys << QString::fromLatin1(e.key);
            // The table's flag and is_secret_key have to agree, or a key marked as secret in one
            // place would count as plain in the other.
            QCOMPARE(Settings::is_secret_key(e.key), e.secret);
            if (e.ranged()) {
                const Json value = e.value.json();
                // A default outside its own range would be altered by clamping, and a fresh
                // installation would then run with a value other than the table's.
                QVERIFY2(setting_ranges::clamped(e.key, value) == value, e.key);
            }
        }
        // Entries with in_file unset, such as saved_username, can be read through the table but
        // are left out of a new file until they are set.
        QStringList file_keys;
        for (const QString &key : keys) {
            if (settings_table::find(jsonutil::ss(key))->in_file)
                file_keys << key;
        }
        QCOMPARE(file_keys, keys_of(expected_defaults()));
    }

    // One burst of changes, one write, and none before control is back in
    // the event loop.
    void a_burst_writes_the_file_once_data()
    {
        // The number picks the case in the switch of the test, so rows and cases have to be kept
        // in step. A row without a case would set nothing and fail at the check for unsaved
        // changes.
        QTest::addColumn<int>("burst");
        QTest::newRow("the settings dialog's save") << 0;
        QTest::newRow("sign-out") << 1;
        QTest::newRow("token") << 2;
        QTest::newRow("broker parameters") << 3;
    }

    void a_burst_writes_the_file_once()
    {
        QFETCH(int, burst);
        TempEnv env;
        FakeClock clock;
        Settings settings(env.config_dir());
        QCOMPARE(settings.file_writes(), 0);
        Json want;
        switch (burst) {
        case 0:
            settings.set(setting::theme, Theme::Light);
            settings.set(setting::alarm_enabled, false);
            settings.set(setting::technical_alarm_sound, false);
            settings.set(setting::alarm_type, AlarmSound::Strong);
            settings.set(setting::alarm_volume, 0.3);
            settings.set(setting::data_retention_days, 7);
            settings.set(setting::chart_update_interval, 2000);
            settings.set(setting::card_update_interval, 300);
            settings.set(setting::server_url, QStringLiteral("http://127.0.0.1:9"));
            settings.set(setting::api_timeout, 20);
            settings.set(setting::grid_rows, 4);
            settings.set(setting::grid_cols, 5);
            // Lists the values as the file spells them, so the enums appear by name: Theme::Light
            // as "light" and AlarmSound::Strong as "strong".
            want = Json{{"theme", "light"}, {"alarm_enabled", false}, {"technical_alarm_sound", false},
                        {"alarm_type", "strong"}, {"alarm_volume", 0.3}, {"data_retention_days", 7},
                        {"chart_update_interval", 2000}, {"card_update_interval", 300},
                        {"server_url", "http://127.0.0.1:9"}, {"api_timeout", 20}, {"grid_rows", 4},
                        {"grid_cols", 5}};
            break;
        case 1:
            // On a fresh store the sign-out sets values that equal the defaults. It still counts
            // as a change, and a file is expected to be written for it.
            settings.clear_user_data();
            want = Json{{"refresh_token", ""}, {"user_info", Json::object()}, {"token_expires_at", ""}};
            break;
        case 2:
            settings.set_user_token(QStringLiteral("tok"), 3600);
            // The token itself is not listed, since the file holds it sealed; the same goes for
            // the password of the broker case below.
            want = Json{{"token_expires_at", clock.now() + 3600}};
            break;
        case 3:
            settings.set_mqtt_config(Json{{"host", "10.1.2.3"}, {"port", 8883}, {"username", "centre"},
                                          {"password", "p"}, {"keepalive", 30}});
            want = Json{{"mqtt_host", "10.1.2.3"}, {"mqtt_port", 8883}, {"mqtt_username", "centre"},
                        {"mqtt_keepalive", 30}};
            break;
        }
        // The event loop has not run since the changes, so they are pending and the file does not
        // exist yet. A store that wrote inside set() would fail at these checks, with one write
        // for each key.
        QVERIFY(settings.has_unsaved_changes());
        QCOMPARE(settings.file_writes(), 0);
        QVERIFY(!QFile::exists(settings.config_file_path()));
        // QTRY_COMPARE runs the event loop while it waits, for five seconds unless told otherwise,
        // and that is what lets the scheduled write begin.
        QTRY_COMPARE(settings.file_writes(), 1);
        QVERIFY(!settings.has_unsaved_changes());
        // Another turn of the loop, followed by the flush below, would bring out a second write
        // that was still queued; the count has to stay at 1.
        QCoreApplication::processEvents();
        // The write runs on the writer's thread; a flush waits for it and adds none.
        settings.flush();
        QCOMPARE(settings.file_writes(), 1);
        const Json file = read_json(settings.config_file_path());
        for (auto it = want.begin(); it != want.end(); ++it)
            QVERIFY2(file.at(it.key()) == it.value(), it.key().c_str());
    }

    // Nothing set is lost, however the store's life ends.
    void pending_changes_reach_the_file_data()
    {
        QTest::addColumn<bool>("destroyed"); // else flushed while alive
        QTest::newRow("store destroyed") << true;
        QTest::newRow("flushed") << false;
    }

    void pending_changes_reach_the_file()
    {
        QFETCH(bool, destroyed);
        TempEnv env;
        // Held by pointer so that one row can end the store's life at a chosen point with reset().
        auto settings = std::make_unique<Settings>(env.config_dir());
        settings->set(setting::grid_rows, 5);
        settings->set(setting::device_detail_password_attempts, 2);
        settings->set(setting::saved_username, QStringLiteral("护士站一"));
        settings->set(setting::device_detail_password, QStringLiteral("1357"));
        settings->set(setting::theme, Theme::Light);
        if (destroyed) {
            // No event loop has run since the changes, so the scheduled write has had no chance to
            // start. The destructor has to write them itself and finish before it returns, because
            // the file is read right after it.
            settings.reset();
        } else {
            settings->flush();
            QCOMPARE(settings->file_writes(), 1);
            settings->flush(); // nothing new: nothing written
            QCOMPARE(settings->file_writes(), 1);
        }
        // Put together by hand, as in one of the rows there is no store left to ask for its path.
        const QString path = env.config_dir() + QStringLiteral("/config.json");
        const Json file = read_json(path);
        QCOMPARE(file.at("grid_rows"), 5);
        QCOMPARE(file.at("device_detail_password_attempts"), 2);
        QCOMPARE(file.at("saved_username"), "护士站一");
        QCOMPARE(file.at("theme"), "light");
        // The secret keeps its protection on the way out.
        verify_no_plain_secrets(path, {QStringLiteral("1357")});
        // Opened by a new store, which shows that the PIN was not just hidden but can be read
        // back.
        QCOMPARE(Settings(env.config_dir()).value(setting::device_detail_password), QStringLiteral("1357"));
    }

    // Typed writes store what the file has always held for the key.
    void typed_writes_keep_the_file_form()
    {
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set(setting::theme, Theme::Dark);
        settings.set(setting::alarm_type, AlarmSound::Soft);
        // No expiry is stored as an empty text and not as null; the reading side takes that text
        // for no expiry again.
        settings.set(setting::remember_password_expires_at, std::nullopt);
        // Zero is a time of its own and stays the number 0.0. It must not be mixed up with the
        // empty optional above, which is stored as a text.
        settings.set(setting::alarm_blocked_until, EpochSeconds(0.0));
        settings.set(setting::connection_password_lockout_until, QString());
        QCOMPARE(settings.get("theme"), "dark");
        QCOMPARE(settings.get("alarm_type"), "soft");
        QCOMPARE(settings.get("remember_password_expires_at"), "");
        QCOMPARE(settings.get("alarm_blocked_until"), 0.0);
        QCOMPARE(settings.get("connection_password_lockout_until"), "");
        QCOMPARE(settings.theme(), Theme::Dark);
    }
};

// Runs on a QCoreApplication without a display, which still provides the event loop that
// a_burst_writes_the_file_once waits in.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

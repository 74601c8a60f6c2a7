// The update checker's pure rules: version normalisation and comparison, the
// manifest's decoding chain and line rules, UpdateInfo from a map, and which
// addresses update traffic may go to.
#include "core/update_checker.h"

#include <QStringEncoder>
#include <QtTest>

namespace {

// Gives an empty array when Qt has no converter for the named encoding. decode() reads empty bytes
// beside a non-empty expected text as that case and skips the row.
QByteArray encoded(const QString &text, const char *encoding)
{
    QStringEncoder encoder(encoding);
    return encoder.isValid() ? QByteArray(encoder.encode(text)) : QByteArray();
}

} // namespace

// Calls the update checker's static functions and the update_http helpers directly, so no worker
// is started and nothing is fetched. For a slot with a matching _data slot, QtTest runs the _data
// slot first and then the test once per row. QFETCH finds columns by name, so a column's name and
// type must agree in both slots. Rows share no state and can be added or reordered freely.
class TestUpdateManifest : public QObject
{
    Q_OBJECT

private slots:
    // The rows pin down which part of a text counts as the version: the first run of digits and
    // dots. In "1.2 build 345" that run ends at the space, so 345 plays no part.
    void normalize_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "1.0.3" << "1.0.3";
        QTest::newRow("prefix and suffix") << "V1.2.3-beta" << "1.2.3";
        QTest::newRow("chinese words around") << "最新版本2.0正式版" << "2.0";
        QTest::newRow("build number after a space") << "1.2 build 345" << "1.2";
        // A dot belongs to the version only when a digit follows it.
        QTest::newRow("trailing dot not taken") << "1.2." << "1.2";
        QTest::newRow("empty stays empty") << "" << "";
        QTest::newRow("no digit unchanged") << "beta" << "beta";
    }
    void normalize()
    {
        QFETCH(QString, version);
        QFETCH(QString, expected);
        QCOMPARE(UpdateCheckWorker::_normalize_version(version), expected);
    }

    // Expected is the sign of a against b. One order per row is enough, because compare() also
    // tries the swapped pair.
    void compare_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        // Parts compare as numbers: 1 = 1, 0 = 0, then 10 > 9. As text "10" would sort below "9".
        QTest::newRow("10 beats 9 numerically") << "V1.0.10" << "1.0.9" << 1;
        // The first three parts are equal and the extra one decides, even though it is 0. Trailing
        // zeros are not dropped before comparing.
        QTest::newRow("longer is greater") << "1.0.2.0" << "1.0.2" << 1;
        QTest::newRow("leading zeros ignored") << "1.00.2" << "1.0.2" << 0;
        QTest::newRow("1.02 equals 1.2") << "1.02" << "1.2" << 0;
        QTest::newRow("lower") << "1.0.2" << "1.0.3" << -1;
        QTest::newRow("prefix is smaller") << "1.2" << "1.2.0" << -1;
        QTest::newRow("empty below any") << "" << "0" << -1;
        // Neither side holds a number, so there is nothing to order by; comparing the words would
        // put "beta" above "alpha".
        QTest::newRow("no digits equal") << "beta" << "alpha" << 0;
        QTest::newRow("equal") << "1.0.2" << "1.0.2" << 0;
        // Beyond 64 bits the text decides: "9" > "1".
        QTest::newRow("overflow falls back to text") << "99999999999999999999999" << "100" << 1;
        // The first parts, 1 and 2, already differ, so numbers and text agree here. The row fixes
        // the result, not which of the two ways produced it.
        QTest::newRow("overflow text lower") << "1.99999999999999999999999" << "2" << -1;
    }
    void compare()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(UpdateCheckWorker::_version_compare(a, b), expected);
        // Swapping the operands must flip the sign: "V1.0.10" against "1.0.9" gives 1, so the
        // reverse must give -1. A row expecting 0 must give 0 both ways.
        QCOMPARE(UpdateCheckWorker::_version_compare(b, a), a.isEmpty() && b.isEmpty() ? 0 : -expected);
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        const QString chinese = QStringLiteral("1.0.3\n修复了体温报警问题");
        QTest::newRow("utf-8") << chinese.toUtf8() << chinese;
        // The literal is split because a hex escape takes in every hex digit after it; joined up,
        // \xBF would swallow the 1 of "1.0.3". The mark itself must not end up in the text, or the
        // version would not start with its digit.
        QTest::newRow("utf-8 with bom") << QByteArray("\xEF\xBB\xBF" "1.0.3") << QStringLiteral("1.0.3");
        // The decoder gets bytes alone, with no encoding named, so it has to find out by itself
        // that these are not UTF-8.
        QTest::newRow("gbk") << encoded(chinese, "GBK") << chinese;
        // Long enough for the character-set guess to name Big5 before GBK is tried.
        const QString traditional = QStringLiteral("1.0.3\n修復了體溫報警在夜間誤報的問題，改進了呼吸監測的準確度，"
                                                   "並且優化了設備連線的穩定性。新增夜間模式與護理記錄匯出功能。");
        // Many Big5 byte pairs are also valid GBK, so a wrong choice gives other characters rather
        // than an error. Comparing the whole text catches that.
        QTest::newRow("big5") << encoded(traditional, "Big5") << traditional;
        QTest::newRow("trimmed") << QByteArray("  \r\n1.0.3 \n\n") << QStringLiteral("1.0.3");
        // Bytes and expected text are both empty, so the skip in decode() does not apply and the
        // row really runs.
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        // Must come before the comparison: a missing converter would otherwise show up as a
        // decoding failure.
        if (bytes.isEmpty() && !expected.isEmpty())
            QSKIP("this Qt has no converter for the encoding");
        QCOMPARE(UpdateCheckWorker::_decode_manifest(bytes), expected);
    }

    void undecodable_bytes_are_dropped()
    {
        // Invalid in UTF-8 and in every fallback: a lone lead byte at the end.
        const QString text = UpdateCheckWorker::_decode_manifest(QByteArray("1.0.3\xFF"));
        // Only the start is compared, which leaves open what a fallback makes of the last byte.
        QVERIFY2(text.startsWith(QStringLiteral("1.0.3")), qPrintable(text));
        QVERIFY(!text.contains(QChar::ReplacementCharacter));
    }

    // Rows differ mainly in how many non-blank lines the manifest has. A single line is split at
    // spaces into version and address; from four lines on, the third is the force flag and the
    // rest is the description. lines() supplies 1.0.2 as the installed version.
    void lines_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("url");
        // Stands in as the description whenever the manifest has too few lines to carry one, also
        // when no update is offered.
        const QString standard = QStringLiteral("PC客户端版本更新");
        QTest::newRow("one line") << "1.0.3" << "1.0.3" << true << false << standard << "";
        QTest::newRow("one line with address, third piece ignored")
            << "1.0.3 https://x.example/a.deb extra" << "1.0.3" << true << false << standard << "https://x.example/a.deb";
        // With three lines the "true" is ignored: force stays false and the standard description
        // is used. The flag counts only once a description line follows it.
        QTest::newRow("three lines: force flag not read")
            << "1.0.3\nhttps://x.example/a.deb\ntrue" << "1.0.3" << true << false << standard << "https://x.example/a.deb";
        // The v is stripped and YES is accepted in capitals. Of the three lines after it, the
        // blank one is dropped and the other two are trimmed and joined by a single line break.
        QTest::newRow("four lines with description")
            << "v1.0.3\nhttps://x.example/a.deb\nYES\n 修复问题 \n\n  新增功能" << "1.0.3" << true << true
            << "修复问题\n新增功能" << "https://x.example/a.deb";
        // Blank lines go before the counting: the text has four lines left, version, address, flag
        // and notes, so the four-line rule applies.
        QTest::newRow("blank lines and crlf")
            << "\r\n1.0.3\r\n\r\nhttps://x.example/a.deb\r\nno\r\nnotes\r\n" << "1.0.3" << true << false << "notes"
            << "https://x.example/a.deb";
        QTest::newRow("force as 1") << "1.0.3\nu\n1\nd" << "1.0.3" << true << true << "d" << "u";
        QTest::newRow("force as y") << "1.0.3\nu\ny\nd" << "1.0.3" << true << true << "d" << "u";
        QTest::newRow("force anything else") << "1.0.3\nu\nforce\nd" << "1.0.3" << true << false << "d" << "u";
        QTest::newRow("empty") << "" << "" << false << false << standard << "";
        QTest::newRow("equal version") << "1.0.2" << "1.0.2" << false << false << standard << "";
        // The address is still reported when the version is lower than the installed one; only the
        // update flag says whether to offer it.
        QTest::newRow("lower version") << "1.0.1 u" << "1.0.1" << false << false << standard << "u";
        // Without a digit the word is kept as the version, and it ranks below 1.0.2, so no update
        // is offered.
        QTest::newRow("no digits keeps raw") << "latest" << "latest" << false << false << standard << "";
    }
    void lines()
    {
        QFETCH(QString, manifest);
        QFETCH(QString, latest);
        QFETCH(bool, update);
        QFETCH(bool, force);
        QFETCH(QString, description);
        QFETCH(QString, url);
        const Json map = UpdateCheckWorker::_parse_manifest(manifest, QStringLiteral("1.0.2"));
        // Each default differs from the expected value, "?" for texts and the negation for flags,
        // so a key missing from the map fails instead of passing by luck.
        QCOMPARE(jsonutil::qs(map.value("latest", "?")), latest);
        QCOMPARE(map.value("update", !update), update);
        QCOMPARE(map.value("forceUpdate", !force), force);
        QCOMPARE(jsonutil::qs(map.value("description", "?")), description);
        QCOMPARE(jsonutil::qs(map.value("downloadUrl", "?")), url);
    }

    // The member column holds JSON source text, so "\"false\"" is a string and "false" a boolean.
    // Strings, arrays and objects count as true when non-empty, numbers when not zero.
    void truthiness_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("false") << "false" << false;
        QTest::newRow("the string false") << "\"false\"" << true;
        QTest::newRow("empty string") << "\"\"" << false;
        QTest::newRow("zero") << "0" << false;
        QTest::newRow("zero float") << "0.0" << false;
        QTest::newRow("two") << "2" << true;
        QTest::newRow("null") << "null" << false;
        QTest::newRow("empty array") << "[]" << false;
        // The array counts by its length of one, not by the zero inside it.
        QTest::newRow("array") << "[0]" << true;
        QTest::newRow("empty object") << "{}" << false;
        QTest::newRow("object") << "{\"a\":1}" << true;
    }
    void truthiness()
    {
        QFETCH(QString, member);
        QFETCH(bool, expected);
        const Json value = Json::parse(member.toStdString());
        // Each map holds one key only, so the two flags are shown to follow the same rule
        // independently of each other.
        QCOMPARE(UpdateInfo::from_map(Json{{"update", value}}).has_update, expected);
        QCOMPARE(UpdateInfo::from_map(Json{{"forceUpdate", value}}).is_force_update, expected);
    }

    void from_map_defaults()
    {
        const UpdateInfo info = UpdateInfo::from_map(Json::object());
        QCOMPARE(info.latest_version, QString());
        QVERIFY(!info.has_update);
        QVERIFY(!info.is_force_update);
        // A missing version counts as text, just like null in latest_types_data(); only a present
        // value of another type clears the flag.
        QVERIFY(info.latest_is_text);
        QCOMPARE(info.get_download_url(), QString());
    }

    void latest_types_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("is_text");
        QTest::newRow("text") << "\"1.0.3\"" << "1.0.3" << true;
        QTest::newRow("null is empty") << "null" << "" << true;
        QTest::newRow("number") << "103" << "103" << false;
        QTest::newRow("boolean") << "true" << "true" << false;
    }
    void latest_types()
    {
        QFETCH(QString, latest);
        QFETCH(QString, version);
        QFETCH(bool, is_text);
        const UpdateInfo info = UpdateInfo::from_map(Json{{"latest", Json::parse(latest.toStdString())}});
        QCOMPARE(info.latest_version, version);
        QCOMPARE(info.latest_is_text, is_text);
    }

    // The rows blank the addresses one after another from the front, so each row shows which one
    // is next in line.
    void download_url_order_data()
    {
        QTest::addColumn<QString>("vendor");
        QTest::addColumn<QString>("download");
        QTest::addColumn<QString>("store");
        QTest::addColumn<QString>("android");
        QTest::addColumn<QString>("expected");
        QTest::newRow("vendor first") << "v" << "d" << "s" << "a" << "v";
        QTest::newRow("then download") << "" << "d" << "s" << "a" << "d";
        QTest::newRow("then app store") << "" << "" << "s" << "a" << "s";
        QTest::newRow("then android") << "" << "" << "" << "a" << "a";
        QTest::newRow("none") << "" << "" << "" << "" << "";
    }
    void download_url_order()
    {
        QFETCH(QString, vendor);
        QFETCH(QString, download);
        QFETCH(QString, store);
        QFETCH(QString, android);
        QFETCH(QString, expected);
        // All four keys are present even when their text is empty, so the choice has to skip empty
        // values and not just missing keys.
        const UpdateInfo info = UpdateInfo::from_map(Json{{"vendorStoreUrl", vendor.toStdString()},
                                                          {"downloadUrl", download.toStdString()},
                                                          {"appStore", store.toStdString()},
                                                          {"androidDownloadUrl", android.toStdString()}});
        QCOMPARE(info.get_download_url(), expected);
    }

    void user_agent_names_version_and_system()
    {
        const QString ua = UpdateCheckWorker::user_agent(QStringLiteral("1.0.2"));
        QVERIFY2(ua.startsWith(QStringLiteral("NuveaDashBoard/1.0.2 (")), qPrintable(ua));
#ifdef Q_OS_LINUX
        QCOMPARE(ua, QStringLiteral("NuveaDashBoard/1.0.2 (Linux)"));
#endif
    }

    // The delay is 500 ms times 2 to the power of (attempt - 1), with attempts counted from 1:
    // 500, 1000, 2000. Three retries therefore wait 3.5 s in total.
    void backoff_doubles_from_half_a_second()
    {
        const update_http::RetryPolicy policy;
        QCOMPARE(policy.retries, 3);
        QCOMPARE(update_http::backoff_delay(policy, 1).count(), 500);
        QCOMPARE(update_http::backoff_delay(policy, 2).count(), 1000);
        QCOMPARE(update_http::backoff_delay(policy, 3).count(), 2000);
    }

    // https may go anywhere and plain http only to this machine, unless allow_plain lifts that
    // limit. Other schemes are refused either way.
    void address_policy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allow_plain");
        QTest::addColumn<bool>("refused");
        QTest::newRow("https elsewhere") << "https://dl.example/PC_DASHBOARD_UPDATE.txt" << false << false;
        QTest::newRow("HTTPS in capitals") << "HTTPS://dl.example/a.deb" << false << false;
        QTest::newRow("http to 127.0.0.1") << "http://127.0.0.1:8001/updates/a.txt" << false << false;
        QTest::newRow("http anywhere in 127/8") << "http://127.8.9.10/a.txt" << false << false;
        QTest::newRow("http to localhost") << "http://localhost:8001/a.txt" << false << false;
        QTest::newRow("http to LOCALHOST") << "http://LOCALHOST/a.txt" << false << false;
        QTest::newRow("http to ::1") << "http://[::1]:8001/a.txt" << false << false;
        QTest::newRow("http to mapped 127.0.0.1") << "http://[::ffff:127.0.0.1]/a.txt" << false << false;
        QTest::newRow("http to loopback as one number") << "http://2130706433/a.txt" << false << false;
        QTest::newRow("http elsewhere") << "http://192.0.2.1/a.txt" << false << true;
        QTest::newRow("http to a name") << "http://dl.example/a.txt" << false << true;
        // This is an ordinary host name under dl.example. A check on how the host begins would
        // take it for loopback.
        QTest::newRow("loopback numbers in a name") << "http://127.0.0.1.dl.example/a.txt" << false << true;
        QTest::newRow("localhost as a subdomain") << "http://localhost.dl.example/a.txt" << false << true;
        // What stands before the @ is a user name; the host contacted is 192.0.2.1.
        QTest::newRow("loopback only in user info") << "http://127.0.0.1@192.0.2.1/a.txt" << false << true;
        QTest::newRow("mapped elsewhere") << "http://[::ffff:192.0.2.1]/a.txt" << false << true;
        QTest::newRow("another v6 address") << "http://[2001:db8::1]/a.txt" << false << true;
        QTest::newRow("ftp") << "ftp://127.0.0.1/a.txt" << false << true;
        QTest::newRow("file") << "file:///etc/passwd" << false << true;
        QTest::newRow("no scheme") << "127.0.0.1/a.txt" << false << true;
        QTest::newRow("not an address") << "" << false << true;
        QTest::newRow("http elsewhere, allowed by the deployment") << "http://192.0.2.1/a.txt" << true << false;
        QTest::newRow("ftp, even allowed plain") << "ftp://dl.example/a.txt" << true << true;
    }
    void address_policy()
    {
        QFETCH(QString, url);
        QFETCH(bool, allow_plain);
        QFETCH(bool, refused);
        const QString why = update_http::address_refusal(url.toStdString(), allow_plain);
        // An empty reason means the address is allowed, so emptiness and refused must be opposites
        // in each row.
        QVERIFY2(why.isEmpty() != refused, qPrintable(why));
        // A refused http address must be told about https, the way out. The ftp, file and
        // scheme-less rows owe only some reason.
        if (refused && url.startsWith(QStringLiteral("http://")))
            QVERIFY2(why.contains(QStringLiteral("https")), qPrintable(why));
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestUpdateManifest)
#include "tst_update_manifest.moc"

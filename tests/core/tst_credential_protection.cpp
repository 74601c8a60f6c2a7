// Protected forms of stored secrets: round trips, the older forms, damage.
#include "core/credential_protection.h"
#include "deployment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <thread>
#include <vector>

namespace cp = credential_protection;

namespace {

// The older forms, built here from their description: UTF-8 bytes combined
// with the repeating deployment key, URL-safe Base64 with padding.
QString legacy_encode(const QByteArray &bytes)
{
    // XOR with the same repeating key undoes itself, so this one loop describes both directions of
    // the older form. The index modulo the key length starts the key again for longer secrets.
    const QByteArray key(deployment::LEGACY_XOR_KEY);
    QByteArray mixed = bytes;
    for (qsizetype i = 0; i < mixed.size(); ++i)
        mixed[i] = static_cast<char>(mixed[i] ^ key[i % key.size()]);
    return QString::fromLatin1(mixed.toBase64(QByteArray::Base64UrlEncoding));
}

QString key_file(const QString &dir)
{
    return dir + QLatin1Char('/') + QLatin1String(cp::KEY_FILE_NAME);
}

// A file that can't be opened reads as empty, so a missing key file fails the size checks instead
// of passing unnoticed.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Only wraps raw bytes in the stored text form, with no encryption, which lets tests hand
// _unprotect() boxes that are damaged or made up.
QString reseal(const QByteArray &box)
{
    return QStringLiteral("sbox:") + QString::fromLatin1(box.toBase64());
}

} // namespace

// Each test works in temporary directories of its own, and since the key lives in a file there,
// each directory stands for a separate installation. _protect() creates the key when needed and
// _unprotect() only reads it. Anything that can't be turned back comes out as an empty string, so
// the failure tests compare with QString().
class TestCredentialProtection : public QObject
{
    Q_OBJECT

private slots:
    // An empty secret passes through both directions unchanged and must not cause a key to be
    // created.
    void empty_stays_empty()
    {
        QTemporaryDir dir;
        QCOMPARE(cp::_protect(QString(), dir.path()), QString());
        QCOMPARE(cp::_unprotect(QString(), dir.path()), QString());
        QVERIFY(!QFile::exists(key_file(dir.path())));
    }

    void round_trip_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::newRow("ascii") << QStringLiteral("tamor-Pass_123!");
        QTest::newRow("chinese") << QStringLiteral("婴儿监护密码");
        QTest::newRow("mixed with emoji") << QStringLiteral("pw 密码 😀 \"quoted\" \\ /");
        QTest::newRow("single char") << QStringLiteral("宝");
        QTest::newRow("long") << QString(2000, QLatin1Char('k'));
        // A leading U+FEFF is part of the secret, not a byte-order mark to drop.
        QTest::newRow("leading feff") << (QChar(0xfeff) + QStringLiteral("pw"));
    }

    void round_trip()
    {
        QFETCH(QString, secret);
        QTemporaryDir dir;
        const QString sealed = cp::_protect(secret, dir.path());
        QVERIFY(sealed.startsWith(QStringLiteral("sbox:")));
        QVERIFY(!sealed.contains(secret));
        // Standard Base64 of nonce + tag + UTF-8 bytes.
        const auto box = QByteArray::fromBase64Encoding(sealed.mid(5).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(box);
        // The box is a 24-byte nonce, a 16-byte tag and one byte for each byte of UTF-8. The
        // single character row takes 3 bytes in UTF-8, so its box has 43.
        QCOMPARE(box.decoded.size(), 24 + 16 + secret.toUtf8().size());
        QCOMPARE(cp::_unprotect(sealed, dir.path()), secret);
        // A fresh nonce each time, the same key.
        const QString again = cp::_protect(secret, dir.path());
        QVERIFY(again != sealed);
        QCOMPARE(cp::_unprotect(again, dir.path()), secret);
    }

    void key_file_is_private_and_kept()
    {
        QTemporaryDir root;
        // None of these directories exist yet, so _protect() has to create the whole path before
        // it can write the key.
        const QString dir = root.path() + QStringLiteral("/not/yet/there");
        QVERIFY(!QFile::exists(key_file(dir)));
        const QString first = cp::_protect(QStringLiteral("one"), dir);
        QVERIFY(!first.isEmpty());

        // stat() gives the raw mode bits; the mask then drops the file type and leaves the
        // permissions, which must be read and write for the owner alone.
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(key_file(dir)).constData(), &info), 0);
        QVERIFY(S_ISREG(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0600u);
        const QByteArray key = read_all(key_file(dir));
        QCOMPARE(key.size(), 32);

        QVERIFY(!cp::_protect(QStringLiteral("two"), dir).isEmpty());
        // The second call has to reuse the key byte for byte. A new key would make the first
        // secret unreadable, which the last check of this test would show.
        QCOMPARE(read_all(key_file(dir)), key);
        // Written aside and moved into place: nothing else is left behind.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{QLatin1String(cp::KEY_FILE_NAME)});
        QCOMPARE(cp::_unprotect(first, dir), QStringLiteral("one"));
    }

    void damaged_key_file_is_replaced()
    {
        QTemporaryDir dir;
        {
            QFile file(key_file(dir.path()));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("short");
        }
        // 64 bytes are more than the 40 of nonce and tag, so the box is not turned away for its
        // length. With a five-byte key file the result is still empty.
        QCOMPARE(cp::_unprotect(reseal(QByteArray(64, 'a')), dir.path()), QString());
        const QString sealed = cp::_protect(QStringLiteral("after repair"), dir.path());
        QVERIFY(sealed.startsWith(QStringLiteral("sbox:")));
        QCOMPARE(read_all(key_file(dir.path())).size(), 32);
        // Qt reports the owner's rights and those of the current user separately. For a 0600 file
        // owned by the running user that makes four flags, not two.
        QCOMPARE(QFile::permissions(key_file(dir.path())),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        QCOMPARE(cp::_unprotect(sealed, dir.path()), QStringLiteral("after repair"));
    }

    void legacy_forms_read_back_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("secret");
        const QString ascii = QStringLiteral("oldPassword2024");
        const QString chinese = QStringLiteral("旧密码-测试");
        // The same secrets appear with the "xor:" prefix and bare, because _unprotect() must also
        // take text without any prefix as the older form.
        QTest::newRow("xor ascii") << QStringLiteral("xor:") + legacy_encode(ascii.toUtf8()) << ascii;
        QTest::newRow("xor chinese") << QStringLiteral("xor:") + legacy_encode(chinese.toUtf8()) << chinese;
        QTest::newRow("bare ascii") << legacy_encode(ascii.toUtf8()) << ascii;
        QTest::newRow("bare chinese") << legacy_encode(chinese.toUtf8()) << chinese;
        // One text whose encoding uses the URL-safe letters, so the alphabet matters.
        QString url_safe;
        // Tries up to 1000 different texts until one encodes to a '-' or '_', the two letters in
        // which URL-safe Base64 differs from the standard alphabet. Searching keeps the row
        // independent of the key's value.
        for (int i = 0; i < 1000 && url_safe.isEmpty(); ++i) {
            const QString candidate = QChar(0x4e00 + i * 7) + QStringLiteral("宝%1").arg(i);
            const QString encoded = legacy_encode(candidate.toUtf8());
            if (encoded.contains(QLatin1Char('-')) || encoded.contains(QLatin1Char('_')))
                url_safe = candidate;
        }
        // Without this check a fruitless search would add a row with an empty secret that tests
        // nothing about the alphabet.
        QVERIFY(!url_safe.isEmpty());
        QTest::newRow("url-safe letters") << QStringLiteral("xor:") + legacy_encode(url_safe.toUtf8()) << url_safe;
    }

    void legacy_forms_read_back()
    {
        QFETCH(QString, stored);
        QFETCH(QString, secret);
        QTemporaryDir dir;
        QCOMPARE(cp::_unprotect(stored, dir.path()), secret);
        // Read, never written: protecting it again gives the current form.
        QVERIFY(cp::_protect(secret, dir.path()).startsWith(QStringLiteral("sbox:")));
    }

    void cannot_turn_back_data()
    {
        QTest::addColumn<QString>("stored");
        // The length is given explicitly. 0xff and 0xfe never occur in UTF-8 and 0xc3 lacks its
        // second byte, so the XOR step succeeds and only the final text decoding can fail.
        const QByteArray bad_utf8("\xff\xfe\xc3", 3);
        QTest::newRow("dpapi on this platform") << QStringLiteral("dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA");
        QTest::newRow("xor bad base64") << QStringLiteral("xor:***not base64***");
        QTest::newRow("xor invalid utf-8") << QStringLiteral("xor:") + legacy_encode(bad_utf8);
        QTest::newRow("bare invalid utf-8") << legacy_encode(bad_utf8);
        QTest::newRow("bare non-ascii") << QStringLiteral("明文");
        QTest::newRow("sbox empty") << QStringLiteral("sbox:");
        QTest::newRow("sbox bad base64") << QStringLiteral("sbox:@@@@");
        // 39 bytes are one short of nonce plus tag (24 + 16 = 40). The next row is long enough to
        // be opened and fails because its tag does not match.
        QTest::newRow("sbox too short") << reseal(QByteArray(39, 'x'));
        QTest::newRow("sbox random bytes") << reseal(QByteArray(80, 'x'));
    }

    void cannot_turn_back()
    {
        QFETCH(QString, stored);
#ifdef Q_OS_WIN
        if (stored.startsWith(QStringLiteral("dpapi:")))
            QSKIP("the data-protection service exists here");
#endif
        QTemporaryDir dir;
        // A key must exist first, or the sbox rows would come out empty for lack of a key and not
        // because of their content.
        QVERIFY(!cp::_protect(QStringLiteral("make a key"), dir.path()).isEmpty());
        QCOMPARE(cp::_unprotect(stored, dir.path()), QString());
    }

    void tampered_sbox_gives_empty_data()
    {
        // In the box, bytes 0 to 23 are the nonce, 24 to 39 the tag and the rest ciphertext, so 3,
        // 30 and the last byte hit one part each.
        QTest::addColumn<int>("position"); // byte to flip; negative counts from the end
        QTest::newRow("nonce") << 3;
        QTest::newRow("tag") << 30;
        QTest::newRow("ciphertext") << -1;
    }

    void tampered_sbox_gives_empty()
    {
        QFETCH(int, position);
        QTemporaryDir dir;
        const QString sealed = cp::_protect(QStringLiteral("do-not-touch"), dir.path());
        QByteArray box = QByteArray::fromBase64(sealed.mid(5).toLatin1());
        // The 12-byte secret gives a box of 52 bytes, so -1 becomes index 51, the last byte of the
        // ciphertext.
        const qsizetype at = position >= 0 ? position : box.size() + position;
        box[at] = static_cast<char>(box[at] ^ 0x01);
        QCOMPARE(cp::_unprotect(reseal(box), dir.path()), QString());
        QCOMPARE(cp::_unprotect(reseal(box.left(box.size() - 1)), dir.path()), QString());
        // The untouched text still opens, so the empty results above come from the damage and not
        // from the key.
        QCOMPARE(cp::_unprotect(sealed, dir.path()), QStringLiteral("do-not-touch"));
    }

    void foreign_sbox_gives_empty()
    {
        QTemporaryDir mine;
        QTemporaryDir other;
        QTemporaryDir keyless;
        const QString sealed = cp::_protect(QStringLiteral("mine only"), mine.path());
        // Gives the other directory a key of its own, so the first failure is a wrong key and the
        // second, in the keyless directory, a missing one.
        QVERIFY(!cp::_protect(QStringLiteral("their key"), other.path()).isEmpty());
        QCOMPARE(cp::_unprotect(sealed, other.path()), QString());
        QCOMPARE(cp::_unprotect(sealed, keyless.path()), QString());
        // Reading never creates a key.
        QVERIFY(!QFile::exists(key_file(keyless.path())));
    }

    void concurrent_first_use_agrees_on_one_key()
    {
        QTemporaryDir dir;
        constexpr int count = 8;
        // Sized before the threads start, so each thread writes its own element and the vector
        // never reallocates; no lock is needed.
        std::vector<QString> sealed(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&sealed, &dir, i] { sealed[static_cast<size_t>(i)] = cp::_protect(QStringLiteral("secret %1").arg(i), dir.path()); });
        for (auto &thread : threads)
            thread.join();
        // If two threads had ended up with different keys, the texts sealed under the one that was
        // not kept would fail to open here.
        for (int i = 0; i < count; ++i)
            QCOMPARE(cp::_unprotect(sealed[static_cast<size_t>(i)], dir.path()), QStringLiteral("secret %1").arg(i));
    }

    void one_argument_forms_use_the_key_dir()
    {
        QTemporaryDir dir;
        // The key directory is shared by the whole process, so the old value is kept and put back.
        const QString previous = cp::key_dir();
        cp::set_key_dir(dir.path());
        const QString sealed = cp::_protect(QStringLiteral("via default dir"));
        // Restored before the checks, because a failing check returns from the function and would
        // leave later tests pointing at a deleted directory.
        cp::set_key_dir(previous);
        QVERIFY(QFile::exists(key_file(dir.path())));
        QCOMPARE(cp::_unprotect(sealed, dir.path()), QStringLiteral("via default dir"));
    }
};

QTEST_GUILESS_MAIN(TestCredentialProtection)
#include "tst_credential_protection.moc"

/*
 * Seals short secrets into prefixed text and opens them again. Sealing tries Windows data
 * protection where it is built in and otherwise uses a libsodium secretbox under a key file in the
 * given directory; opening picks its routine from the prefix, and text without a known prefix is
 * read as the legacy XOR form. The key file is created by the first secretbox seal, never by
 * opening. One mutex guards the configured directory and another the key file, and they are not
 * held together. A failed step ends in empty text.
 */
#include "credential_protection.h"

#include "deployment.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <QStringDecoder>

#include <sodium.h>

#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#ifdef _MSC_VER
#pragma comment(lib, "crypt32")
#endif
#else
#include <unistd.h>
#endif

namespace credential_protection {

namespace {

constexpr qsizetype KEY_BYTES = crypto_secretbox_KEYBYTES;
constexpr qsizetype NONCE_BYTES = crypto_secretbox_NONCEBYTES;
constexpr qsizetype MAC_BYTES = crypto_secretbox_MACBYTES;
// The key file holds exactly this many raw bytes. With another size read_key would call existing
// files damaged, and load_or_create_key would delete them along with the means to open what they
// sealed.
static_assert(KEY_BYTES == 32);

// These prefixes are part of the stored text. After a change to one of them, values saved earlier
// would fall through to the prefix-less XOR branch, where the colon is not valid Base64, and come
// back empty.
const QString DPAPI_PREFIX = QStringLiteral("dpapi:");
const QString SBOX_PREFIX = QStringLiteral("sbox:");
const QString XOR_PREFIX = QStringLiteral("xor:");

QMutex g_dir_mutex;
QString g_key_dir;

// Serialises key creation inside the process; other processes are kept
// apart by the no-overwrite rename below.
QMutex g_key_mutex;

bool sodium_ready()
{
    // The static runs sodium_init once, even with several threads arriving together. It returns 0
    // on success, 1 when already initialised and -1 on failure, hence the test for not negative; a
    // failure is remembered until the process ends.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Wipes its bytes when it goes, so keys and plain secrets do not linger.
class SecureBytes final
{
public:
    explicit SecureBytes(qsizetype size)
        : m_bytes(size, '\0')
    {
    }
    explicit SecureBytes(QByteArray bytes)
        : m_bytes(std::move(bytes))
    {
    }
    // sodium_memzero is not optimised away as a plain memset before destruction may be. Hand bytes
    // over as their sole owner: data() detaches a shared buffer, and the wipe then reaches only
    // this object's copy.
    ~SecureBytes() { sodium_memzero(m_bytes.data(), static_cast<size_t>(m_bytes.size())); }
    Q_DISABLE_COPY_MOVE(SecureBytes)

    unsigned char *data() { return reinterpret_cast<unsigned char *>(m_bytes.data()); }
    const unsigned char *cdata() const { return reinterpret_cast<const unsigned char *>(m_bytes.constData()); }
    qsizetype size() const { return m_bytes.size(); }
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Strict UTF-8: a damaged byte sequence is a failure, not a replacement char.
std::optional<QString> decode_utf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call. ConvertInitialBom keeps a leading U+FEFF as a character, so text that starts with one
    // comes back unchanged.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() is lazy and the conversion happens on assignment to the QString, so hasError()
    // tells something only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString key_path(const QString &dir)
{
    return dir + QLatin1Char('/') + QLatin1String(KEY_FILE_NAME);
}

// The states decide what load_or_create_key may do: missing and damaged lead to a new key, while
// unreadable must not, since that file may still hold the key that opens the stored secrets.
enum class KeyRead { ok, missing, damaged, unreadable };

KeyRead read_key(const QString &path, SecureBytes &key)
{
    QFile file(path);
    if (!file.exists())
        return KeyRead::missing;
    if (!file.open(QIODevice::ReadOnly))
        return KeyRead::unreadable;
    // One byte more than a key is asked for, so a file that is too long shows itself: 33 bytes
    // come back and count as damaged, where a read of 32 would pass its first part off as a key.
    SecureBytes data(file.read(KEY_BYTES + 1));
    if (data.size() != KEY_BYTES)
        return KeyRead::damaged;
    std::memcpy(key.data(), data.cdata(), static_cast<size_t>(KEY_BYTES));
    return KeyRead::ok;
}

// Writes a fresh key aside with owner-only rights, then moves it into place
// without overwriting, so a reader never sees half a key and two processes
// creating it at once agree on one.
bool write_new_key(const QString &dir, const QString &path, SecureBytes &key)
{
    SecureBytes fresh(KEY_BYTES);
    randombytes_buf(fresh.data(), static_cast<size_t>(KEY_BYTES));

    // Eight random bytes give 16 hex digits, so creators running at once use different names. The
    // file lies in the key's own directory, which keeps the later rename within one file system.
    unsigned char suffix[8];
    randombytes_buf(suffix, sizeof suffix);
    const QString temp_path = dir + QStringLiteral("/.") + QLatin1String(KEY_FILE_NAME) + QLatin1Char('.')
                              + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(suffix), sizeof suffix).toHex());
    QFile temp(temp_path);
    // NewOnly fails if the name exists, and the rights are given at creation, so there is no
    // moment with wider ones. Unbuffered sends the bytes straight to the descriptor, which the
    // fsync below depends on.
    if (!temp.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    bool written = temp.write(fresh.bytes()) == KEY_BYTES;
#ifndef Q_OS_WIN
    // The bytes must reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    written = written && ::fsync(temp.handle()) == 0;
#endif
    temp.close();
    // QFile::rename refuses an existing target, so the first key in place wins. On failure the
    // caller's key stays untouched and the temporary file goes.
    if (!written || !QFile::rename(temp_path, path)) {
        QFile::remove(temp_path);
        return false;
    }
    std::memcpy(key.data(), fresh.cdata(), static_cast<size_t>(KEY_BYTES));
    return true;
}

bool load_or_create_key(const QString &dir, SecureBytes &key)
{
    if (dir.isEmpty())
        return false;
    const QString path = key_path(dir);
    // Held from the first read to the last, so a second thread finds the finished key instead of
    // creating its own.
    QMutexLocker lock(&g_key_mutex);
    switch (read_key(path, key)) {
    case KeyRead::ok:
        return true;
    case KeyRead::unreadable:
        return false;
    case KeyRead::damaged:
        // A key of the wrong size opens nothing; replace it so saving works again.
        if (!QFile::remove(path))
            return false;
        break;
    case KeyRead::missing:
        if (!QDir().mkpath(dir))
            return false;
        break;
    }
    if (write_new_key(dir, path, key))
        return true;
    // Another process may have won the race to create it.
    return read_key(path, key) == KeyRead::ok;
}

QString sbox_protect(const QByteArray &plain, const QString &dir)
{
    if (!sodium_ready())
        return QString();
    SecureBytes key(KEY_BYTES);
    if (!load_or_create_key(dir, key))
        return QString();
    // The box is the nonce, then the MAC and ciphertext in one run. With libsodium's 24-byte nonce
    // and 16-byte MAC, a 10-byte secret makes 50 bytes, or 68 Base64 characters after the prefix.
    QByteArray box(NONCE_BYTES + MAC_BYTES + plain.size(), '\0');
    auto *out = reinterpret_cast<unsigned char *>(box.data());
    // Each call draws a new nonce, so equal secrets give different text; a nonce must not repeat
    // under one key.
    randombytes_buf(out, static_cast<size_t>(NONCE_BYTES));
    if (crypto_secretbox_easy(out + NONCE_BYTES, reinterpret_cast<const unsigned char *>(plain.constData()),
                              static_cast<unsigned long long>(plain.size()), out, key.cdata())
        != 0)
        return QString();
    return SBOX_PREFIX + QString::fromLatin1(box.toBase64());
}

std::optional<QByteArray> from_base64(const QString &text, QByteArray::Base64Options alphabet)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                 alphabet | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}

QString sbox_unprotect(const QString &rest, const QString &dir)
{
    if (!sodium_ready() || dir.isEmpty())
        return QString();
    const auto box = from_base64(rest, QByteArray::Base64Encoding);
    // Anything shorter than nonce and MAC cannot be a box, and the check keeps the plain size
    // computed below from going negative.
    if (!box || box->size() < NONCE_BYTES + MAC_BYTES)
        return QString();
    SecureBytes key(KEY_BYTES);
    {
        // The lock covers only the read, not the decryption. A missing key is not created here,
        // since a new one could not open an existing box.
        QMutexLocker lock(&g_key_mutex);
        if (read_key(key_path(dir), key) != KeyRead::ok)
            return QString();
    }
    const auto *in = reinterpret_cast<const unsigned char *>(box->constData());
    SecureBytes plain(box->size() - NONCE_BYTES - MAC_BYTES);
    if (crypto_secretbox_open_easy(plain.data(), in + NONCE_BYTES,
                                   static_cast<unsigned long long>(box->size() - NONCE_BYTES), in, key.cdata())
        != 0)
        return QString();
    return decode_utf8(plain.bytes()).value_or(QString());
}

// The older forms: bytes combined with the repeating deployment key.
QString xor_unprotect(const QString &encoded)
{
    // An empty key ends here, because the modulo in the loop below would divide by zero.
    const QByteArray key(deployment::LEGACY_XOR_KEY);
    if (key.isEmpty())
        return QString();
    const auto bytes = from_base64(encoded, QByteArray::Base64UrlEncoding);
    if (!bytes)
        return QString();
    SecureBytes plain(*bytes);
    for (qsizetype i = 0; i < plain.size(); ++i)
        plain.data()[i] ^= static_cast<unsigned char>(key[i % key.size()]);
    return decode_utf8(plain.bytes()).value_or(QString());
}

#ifdef Q_OS_WIN
// CryptProtectData / CryptUnprotectData for the current user: no description,
// no extra entropy, flags 0.
std::optional<QByteArray> dpapi_transform(const QByteArray &input, bool protect)
{
    DATA_BLOB in;
    in.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(input.constData()));
    in.cbData = static_cast<DWORD>(input.size());
    DATA_BLOB out;
    out.pbData = nullptr;
    out.cbData = 0;
    const BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)
                            : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
    if (!ok)
        return std::nullopt;
    QByteArray result(reinterpret_cast<const char *>(out.pbData), static_cast<qsizetype>(out.cbData));
    if (out.pbData) {
        // Windows allocates the output, so it is released with LocalFree. It is wiped first
        // because it holds the plain secret when unprotecting.
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
    }
    return result;
}
#endif

} // namespace

void set_key_dir(const QString &dir)
{
    QMutexLocker lock(&g_dir_mutex);
    g_key_dir = dir;
}

QString key_dir()
{
    QMutexLocker lock(&g_dir_mutex);
    // An empty directory stands for the default, so set_key_dir with empty text restores it.
    if (g_key_dir.isEmpty())
        return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    return g_key_dir;
}

QString _protect(const QString &text)
{
    return _protect(text, key_dir());
}

QString _protect(const QString &text, const QString &dir)
{
    if (text.isEmpty())
        return QString();
    try {
        SecureBytes plain(text.toUtf8());
#ifdef Q_OS_WIN
        // When data protection fails the secret goes to the secretbox instead, so a Windows
        // installation may hold both forms and opening has to accept either.
        if (const auto sealed = dpapi_transform(plain.bytes(), true))
            return DPAPI_PREFIX + QString::fromLatin1(sealed->toBase64());
#endif
        return sbox_protect(plain.bytes(), dir);
    } catch (const std::exception &) {
        return QString();
    }
}

QString _unprotect(const QString &protected_text)
{
    return _unprotect(protected_text, key_dir());
}

QString _unprotect(const QString &protected_text, const QString &dir)
{
    if (protected_text.isEmpty())
        return QString();
    try {
        // Elsewhere than on Windows this form ends as empty text inside the branch, rather than
        // falling through to the XOR reading.
        if (protected_text.startsWith(DPAPI_PREFIX)) {
#ifdef Q_OS_WIN
            const auto sealed = from_base64(protected_text.mid(DPAPI_PREFIX.size()), QByteArray::Base64Encoding);
            if (!sealed)
                return QString();
            auto plain = dpapi_transform(*sealed, false);
            if (!plain)
                return QString();
            SecureBytes wiped(std::move(*plain));
            return decode_utf8(wiped.bytes()).value_or(QString());
#else
            return QString();
#endif
        }
        if (protected_text.startsWith(SBOX_PREFIX))
            return sbox_unprotect(protected_text.mid(SBOX_PREFIX.size()), dir);
        if (protected_text.startsWith(XOR_PREFIX))
            return xor_unprotect(protected_text.mid(XOR_PREFIX.size()));
        return xor_unprotect(protected_text);
    } catch (const std::exception &) {
        return QString();
    }
}

} // namespace credential_protection

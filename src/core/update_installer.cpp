/*
 * Checks a downloaded installer against its detached signature and starts it with the command that
 * fits the platform. install_update drives the sequence: the file must exist, verify_signature
 * must accept it, command_for must know its type, and only then is it made executable if needed
 * and launched. A failure at one of these steps ends the attempt with false, and most of them
 * write a diagnostic line. Nothing is kept between calls; the signature is read anew from the file
 * beside the installer each time.
 */
#include "update_installer.h"

#include "deployment.h"
#include "utils/logging.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <exception>

#ifdef Q_OS_WIN
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr qint64 MAX_SIGNATURE_FILE = 1024;

// Returns exactly crypto_sign_BYTES (64) bytes, or an empty array for a missing, oversized or
// malformed file; the caller needs to test only the size.
QByteArray read_signature(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_SIGNATURE_FILE)
        return QByteArray();
    const QByteArray raw = file.readAll();
    // The raw form is tested before trimming, since a binary signature may begin or end with a
    // byte that looks like white space.
    if (raw.size() == crypto_sign_BYTES)
        return raw;
    const QByteArray text = raw.trimmed();
    // 128 hex digits, with a trailing newline allowed. The digits are checked one by one because
    // fromHex skips invalid characters instead of failing.
    if (text.size() == 2 * crypto_sign_BYTES && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        }))
        return QByteArray::fromHex(text);
    return QByteArray();
}

#ifdef Q_OS_WIN
// Authenticode: the file's embedded signature must chain to a trusted root.
bool authenticode_valid(const QString &path)
{
    // file_info keeps only a pointer to the text, so this string must live until the second
    // WinVerifyTrust call.
    const std::wstring wide = path.toStdWString();
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = wide.c_str();
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // No window and no UI: the outcome comes back only through the status.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call leaves state data open in the structure; this second call releases it. Its
    // own result is ignored, so the status of the first one decides.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status == ERROR_SUCCESS;
}
#endif

} // namespace

QString UpdateInstaller::publisher_key() { return QString::fromLatin1(deployment::PUBLISHER_KEY); }

bool UpdateInstaller::verify_signature(const QString &installer_path, const QString &publisher_key_hex)
{
    // Returns 1 when the library is already initialised, so only a negative value is a failure and
    // repeated calls are fine.
    if (sodium_init() < 0) {
        logging::diag(QStringLiteral("libsodium 初始化失败，无法验证安装程序"));
        return false;
    }
    const QByteArray key_text = publisher_key_hex.trimmed().toLatin1();
    const QByteArray key = QByteArray::fromHex(key_text);
    // Both lengths matter because fromHex drops characters that aren't hex. 64 characters with one
    // "zz" decode to 31 bytes, and 64 digits with a colon among them decode to 32 bytes but have
    // 65 characters; both are refused.
    if (key.size() != crypto_sign_PUBLICKEYBYTES || key_text.size() != 2 * crypto_sign_PUBLICKEYBYTES) {
        logging::diag(QStringLiteral("未配置有效的发布者公钥，不启动任何安装程序"));
        return false;
    }
    const QByteArray signature = read_signature(installer_path + QStringLiteral(".sig"));
    if (signature.size() != crypto_sign_BYTES) {
        logging::diag(QStringLiteral("安装程序缺少签名: ") + installer_path);
        return false;
    }
    QFile file(installer_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Mapped, not read: an installer of hundreds of megabytes stays on disk.
    const qint64 size = file.size();
    // A file of zero bytes can't be mapped, so null is an error only when size is above 0.
    const uchar *data = size > 0 ? file.map(0, size) : nullptr;
    if (size > 0 && !data) {
        logging::diag(QStringLiteral("无法读取安装程序: ") + file.errorString());
        return false;
    }
    // Gives the verifier a valid address to go with length 0 when the installer is empty.
    static const unsigned char empty = 0;
    const int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                               data ? data : &empty, static_cast<unsigned long long>(size),
                                               reinterpret_cast<const unsigned char *>(key.constData()));
    // Unmapped before the result is examined, so both outcomes release the mapping.
    if (data)
        file.unmap(const_cast<uchar *>(data));
    if (rc != 0) {
        logging::diag(QStringLiteral("安装程序签名无效: ") + installer_path);
        return false;
    }
#ifdef Q_OS_WIN
    // Comes on top of the publisher's signature, not in place of it: on Windows both must hold.
    if (!authenticode_valid(installer_path)) {
        logging::diag(QStringLiteral("安装程序的 Authenticode 签名无效: ") + installer_path);
        return false;
    }
#endif
    return true;
}

// Only picks the command and runs nothing. suffix() is the part after the last dot, so
// "app-1.2.DEB" gives "deb". Paths are passed as separate arguments, so spaces in them need no
// quoting.
std::optional<UpdateInstaller::Command> UpdateInstaller::command_for(const QString &installer_path, bool as_root)
{
    const QString ext = QFileInfo(installer_path).suffix().toLower();
#if defined(Q_OS_WIN)
    Q_UNUSED(as_root);
    if (ext == u"exe")
        return Command{installer_path, {QStringLiteral("/S")}, false};
    logging::diag(QStringLiteral("Windows 平台需要 .exe 安装程序: ") + installer_path);
    return std::nullopt;
#elif defined(Q_OS_MACOS)
    Q_UNUSED(as_root);
    // "open" hands the package to the application registered for it, so the user completes the
    // installation there.
    if (ext == u"dmg" || ext == u"pkg")
        return Command{QStringLiteral("open"), {installer_path}, false};
    logging::diag(QStringLiteral("macOS 平台需要 .dmg 或 .pkg 安装包: ") + installer_path);
    return std::nullopt;
#elif defined(Q_OS_LINUX)
    if (ext == u"deb") {
        // dpkg needs root; for a normal user the system asks for an administrator.
        if (as_root)
            return Command{QStringLiteral("dpkg"), {QStringLiteral("-i"), installer_path}, false};
        return Command{QStringLiteral("pkexec"), {QStringLiteral("dpkg"), QStringLiteral("-i"), installer_path}, false};
    }
    if (ext == u"rpm")
        return Command{QStringLiteral("rpm"), {QStringLiteral("-i"), installer_path}, false};
    // An AppImage is itself the program, hence no arguments and the request for execute
    // permission.
    if (ext == u"appimage")
        return Command{installer_path, {}, true};
    logging::diag(QStringLiteral("Linux 平台需要 .deb、.rpm 或 .AppImage 安装包: ") + installer_path);
    return std::nullopt;
#else
    Q_UNUSED(installer_path);
    Q_UNUSED(as_root);
    Q_UNUSED(ext);
    logging::diag(QStringLiteral("不支持的平台: ") + QSysInfo::productType());
    return std::nullopt;
#endif
}

bool UpdateInstaller::install_update(const QString &installer_path, const QString &publisher_key_hex)
{
    try {
        if (!QFileInfo(installer_path).isFile())
            return false;
        // Must stay ahead of the permission change and the launch, so that an unverified file is
        // neither made executable nor run.
        if (!verify_signature(installer_path, publisher_key_hex.isEmpty() ? publisher_key() : publisher_key_hex))
            return false;
#ifdef Q_OS_WIN
        const bool as_root = false;
#else
        // The effective user decides, as that is whose rights the child process gets; command_for
        // uses it to choose between dpkg and pkexec.
        const bool as_root = ::geteuid() == 0;
#endif
        const std::optional<Command> command = command_for(installer_path, as_root);
        if (!command)
            return false;
        if (command->make_executable
            && !QFile::setPermissions(installer_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                          | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                          | QFileDevice::ExeOther)) {
            logging::diag(QStringLiteral("无法设置安装程序的执行权限: ") + installer_path);
            return false;
        }
        // True means only that the process was started. It runs on independently, so its exit code
        // and the success of the installation aren't known here.
        if (!QProcess::startDetached(command->program, command->arguments)) {
            logging::diag(QStringLiteral("启动安装程序失败: ") + command->program);
            return false;
        }
        logging::diag(QStringLiteral("安装程序已启动: ") + command->program + QLatin1Char(' ')
                      + command->arguments.join(QLatin1Char(' ')));
        return true;
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("启动安装程序出错: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

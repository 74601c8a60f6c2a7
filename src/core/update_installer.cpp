/*
 * Takes a signed installer from file to running process. install_update drives the chain: it reads
 * the detached signature, checks the download through its open descriptor, copies it under a
 * random name, checks the copy the same way and starts the command that command_for chose. A stage
 * that fails ends the chain with false, so later stages rely on the earlier ones having passed.
 * Descriptors carry the file from check to check; the path is used again at the end, because a
 * process can be started only by name.
 */
#include "update_installer.h"

#include "deployment.h"
#include "utils/logging.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSysInfo>

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
#endif
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds either form of signature, 64 raw bytes or 128 hex digits, with room for whitespace around
// the text.
constexpr std::size_t MAX_SIGNATURE_FILE = 1024;

// Gives exactly crypto_sign_BYTES bytes or an empty array, so the caller needs to test nothing but
// the size.
QByteArray read_signature(int fd)
{
    QByteArray raw(static_cast<qsizetype>(MAX_SIGNATURE_FILE), '\0');
    qsizetype got = 0;
    // read may deliver less than asked for, so the loop goes on until end of file or a full
    // buffer.
    while (got < raw.size()) {
        const ssize_t n = ::read(fd, raw.data() + got, static_cast<std::size_t>(raw.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    raw.truncate(got);
    // Tested before trimming: a raw signature may begin or end with a byte that happens to be
    // whitespace, and trimming would shorten it.
    if (raw.size() == crypto_sign_BYTES)
        return raw;
    const QByteArray text = raw.trimmed();
    // fromHex skips characters that are not hex digits instead of failing, so they are ruled out
    // first. The cast matters because isxdigit is undefined for negative char values.
    if (text.size() == 2 * crypto_sign_BYTES && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        }))
        return QByteArray::fromHex(text);
    return QByteArray();
}

// The whole file of a descriptor, mapped: an installer of hundreds of
// megabytes stays on disk.
class Mapping final
{
public:
    // Failure shows through ok() and not by an exception; data() and size() describe the file only
    // once ok() is true.
    explicit Mapping(int fd)
    {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_size < 0)
            return;
        m_size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty file counts as a success with nothing mapped.
        if (m_size > 0) {
            void *p = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED)
                return;
            m_data = p;
        }
        m_ok = true;
    }
    ~Mapping()
    {
        if (m_data)
            ::munmap(m_data, m_size);
    }
    // A second owner of the same pointer would unmap it twice.
    Q_DISABLE_COPY_MOVE(Mapping)

    bool ok() const { return m_ok; }
    const unsigned char *data() const
    {
        // An empty file still gets a pointer to a real byte, to be passed on with size 0 in place
        // of a null pointer.
        static const unsigned char empty = 0;
        return m_data ? static_cast<const unsigned char *>(m_data) : &empty;
    }
    std::size_t size() const { return m_size; }

private:
    void *m_data = nullptr;
    std::size_t m_size = 0;
    bool m_ok = false;
};

// Copies from the start of one file to the current position of the other; true means that fsync
// succeeded as well.
bool copy_all(int from, int to)
{
    std::vector<char> buffer(256 * 1024);
    // The source is rewound because its offset may have moved since it was opened.
    if (::lseek(from, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A delayed write error may surface only at fsync, so its result decides the outcome.
        if (n == 0)
            return ::fsync(to) == 0;
        // write may take part of a block: if 262144 bytes were read and 100000 written, the next
        // call starts at offset 100000 with 162144 left.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

QByteArray parsed_key(const QString &hex)
{
    const QByteArray text = hex.trimmed().toLatin1();
    const QByteArray key = QByteArray::fromHex(text);
    // Both lengths count. 32 bytes written as pairs with colons decode to the right size, because
    // fromHex skips the colons, but that text has 95 characters instead of 64 and is refused.
    if (key.size() != crypto_sign_PUBLICKEYBYTES || text.size() != 2 * crypto_sign_PUBLICKEYBYTES)
        return QByteArray();
    return key;
}

#ifdef Q_OS_WIN
// Authenticode: the file's embedded signature must chain to a trusted root.
bool authenticode_valid(const QString &path)
{
    // file_info keeps a bare pointer into this string, so it must live until the second
    // WinVerifyTrust call is done.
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
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify action leaves state allocated that has to be released by a second call with the
    // close action, whatever the verdict was. The verdict is therefore kept in status beforehand.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status == ERROR_SUCCESS;
}
#endif

} // namespace

QString UpdateInstaller::publisher_key() { return QString::fromLatin1(deployment::PUBLISHER_KEY); }

// Signature and checksum are taken over one mapping of the file. digest must not be null and is
// left untouched unless the signature holds.
bool UpdateInstaller::verify_descriptor(int fd, const QByteArray &signature, const QByteArray &key, QByteArray *digest)
{
    // libsodium reads fixed lengths from the bare pointers, so shorter arrays would be read past
    // their end. sodium_init may be called repeatedly; it returns 1 when already done, hence the
    // test for a negative value.
    if (sodium_init() < 0 || signature.size() != crypto_sign_BYTES || key.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    // A mapping ignores the descriptor's offset, so this works on a copy whose offset copy_all
    // left at the end.
    const Mapping bytes(fd);
    if (!bytes.ok())
        return false;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()), bytes.data(),
                                    static_cast<unsigned long long>(bytes.size()),
                                    reinterpret_cast<const unsigned char *>(key.constData()))
        != 0)
        return false;
    // BLAKE2b: it only has to tell the copy from the download, and it is the
    // fastest of libsodium's hashes on the GUI thread.
    digest->resize(crypto_generichash_BYTES);
    return crypto_generichash(reinterpret_cast<unsigned char *>(digest->data()), crypto_generichash_BYTES,
                              bytes.data(), static_cast<unsigned long long>(bytes.size()), nullptr, 0)
        == 0;
}

// Looks at the name alone and never opens the file, so install_update can call it before the copy
// exists. "tool-1.2.DEB" has the suffix "deb".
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
    if (ext == u"dmg" || ext == u"pkg")
        return Command{QStringLiteral("open"), {installer_path}, false};
    logging::diag(QStringLiteral("macOS 平台需要 .dmg 或 .pkg 安装包: ") + installer_path);
    return std::nullopt;
#elif defined(Q_OS_LINUX)
    // The path is a list element of its own, so spaces in it do not split the argument.
    if (ext == u"deb") {
        // dpkg needs root; for a normal user the system asks for an administrator.
        if (as_root)
            return Command{QStringLiteral("dpkg"), {QStringLiteral("-i"), installer_path}, false};
        return Command{QStringLiteral("pkexec"), {QStringLiteral("dpkg"), QStringLiteral("-i"), installer_path}, false};
    }
    if (ext == u"rpm")
        return Command{QStringLiteral("rpm"), {QStringLiteral("-i"), installer_path}, false};
    // Here the file is itself the program, so it is the one case that asks for the execute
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

// True means that the process started, not that the installation succeeded. A std::exception on
// the way is logged and ends in false too.
bool UpdateInstaller::install_update(const update_folder::Folder &folder, const QString &name,
                                     const QString &publisher_key_hex)
{
    try {
        if (sodium_init() < 0) {
            qCWarning(lcMain).noquote() << QStringLiteral("libsodium 初始化失败，无法验证安装程序");
            return false;
        }
        // The deployment key stands in for an empty argument only; a malformed key is refused and
        // does not fall back to it.
        const QByteArray key = parsed_key(publisher_key_hex.isEmpty() ? publisher_key() : publisher_key_hex);
        if (key.isEmpty()) {
            qCWarning(lcMain).noquote() << QStringLiteral("未配置有效的发布者公钥，不启动任何安装程序");
            return false;
        }
        QString error;
        const update_folder::Fd signature_file =
            update_folder::open_own_file(folder.fd, name + QStringLiteral(".sig"), MAX_SIGNATURE_FILE, &error);
        // A signature file that cannot be opened and one of the wrong form both end up empty and
        // share the message below.
        const QByteArray signature = signature_file.valid() ? read_signature(signature_file.get()) : QByteArray();
        if (signature.size() != crypto_sign_BYTES) {
            qCWarning(lcMain).noquote() << QStringLiteral("安装程序缺少签名: ") + name;
            return false;
        }
        const update_folder::Fd download = update_folder::open_own_file(folder.fd, name, 0, &error);
        if (!download.valid()) {
            qCWarning(lcMain).noquote() << QStringLiteral("无法读取安装程序: ") + error;
            return false;
        }
        QByteArray digest;
        if (!verify_descriptor(download.get(), signature, key, &digest)) {
            qCWarning(lcMain).noquote() << QStringLiteral("安装程序签名无效: ") + name;
            return false;
        }

#ifdef Q_OS_WIN
        const bool as_root = false;
#else
        const bool as_root = ::geteuid() == 0;
#endif
        // The number is padded to 16 hex digits, so 255 gives "installing-00000000000000ff-" and
        // then the name. The name comes last to keep its extension, which command_for goes by.
        const QString copy_name = QString::fromLatin1(COPY_PREFIX)
            + QStringLiteral("%1-").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')) + name;
        const QString copy_path = folder.path + QLatin1Char('/') + copy_name;
        // Settled before anything is written, so a type that cannot be installed leaves no copy
        // behind.
        const std::optional<Command> command = command_for(copy_path, as_root);
        if (!command)
            return false;
        // Opened for reading as well as writing, because the copy is mapped through this same
        // descriptor for its check.
        update_folder::Fd copy = update_folder::create_file(folder.fd, copy_name, O_RDWR, &error);
        if (!copy.valid()) {
            qCWarning(lcMain).noquote() << QStringLiteral("无法创建安装程序副本: ") + error;
            return false;
        }
        bool started = false;
        // Removes the copy on each early return and on an exception. It is set up after the
        // creation succeeded, so a failed creation deletes nothing.
        const auto discard = qScopeGuard([&] {
            if (!started)
                update_folder::remove_file(folder.fd, copy_name);
        });
        QByteArray copy_digest;
        // The order matters: the copy is verified after it is completely written. A download
        // changed since its first check shows up here, because the copy's own bytes must pass.
        if (!copy_all(download.get(), copy.get()) || !verify_descriptor(copy.get(), signature, key, &copy_digest)
            || copy_digest != digest) {
            qCWarning(lcMain).noquote() << QStringLiteral("安装程序副本校验失败: ") + copy_name;
            return false;
        }
        // Changed through the descriptor, so the permission goes to the file just verified, and
        // before that descriptor is closed.
        if (command->make_executable && ::fchmod(copy.get(), 0700) != 0) {
            qCWarning(lcMain).noquote() << QStringLiteral("无法设置安装程序的执行权限: ") + copy_name;
            return false;
        }
        // Device and inode number identify the verified file once its descriptor is gone.
        struct stat made {};
        if (::fstat(copy.get(), &made) != 0)
            return false;
        copy.reset(); // a file still open for writing cannot be executed (ETXTBSY)
        struct stat at {};
        // lstat does not follow links: a symbolic link at this path reports its own inode and
        // fails the comparison even if it points to the copy.
        if (::lstat(QFile::encodeName(copy_path).constData(), &at) != 0 || at.st_dev != made.st_dev
            || at.st_ino != made.st_ino) {
            qCWarning(lcMain).noquote() << QStringLiteral("安装程序副本的路径不再指向它: ") + copy_path;
            return false;
        }
#ifdef Q_OS_WIN
        if (!authenticode_valid(copy_path)) {
            qCWarning(lcMain).noquote() << QStringLiteral("安装程序的 Authenticode 签名无效: ") + copy_path;
            return false;
        }
#endif
        if (!QProcess::startDetached(command->program, command->arguments)) {
            qCWarning(lcMain).noquote() << QStringLiteral("启动安装程序失败: ") + command->program;
            return false;
        }
        // From here on the copy has to stay, as the detached process runs from it or reads it.
        started = true;
        qCInfo(lcMain).noquote() << QStringLiteral("安装程序已启动: ") + command->program + QLatin1Char(' ')
                + command->arguments.join(QLatin1Char(' '));
        return true;
    } catch (const std::exception &e) {
        qCWarning(lcMain).noquote() << QStringLiteral("启动安装程序出错: ") + QString::fromUtf8(e.what());
        return false;
    }
}

/*
 * Finds or makes the per-user folder for update files and opens files in it, keeping other users
 * from swapping or altering them. open_private resolves the cache location, has unsafe_ancestor
 * judge every directory on the way, then makes or opens the folder relative to its parent's
 * descriptor and has not_private judge what was opened. create_file, open_own_file and remove_file
 * work from the descriptor it returns, so the folder must be had first. The opening functions
 * report failure as an invalid descriptor plus a text.
 */
#include "update_folder.h"

#include "utils/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update_folder {

namespace {

QString system_error(int code) { return qt_error_string(code); }

// The first of path and its parents that another user could rename or
// replace, with why; empty when there is none.
QString unsafe_ancestor(const QString &canonical)
{
    // The root is judged first and the path itself last: for /home/u/.cache the loop looks at /,
    // /home, /home/u and /home/u/.cache, and ends once i reaches 3. stat follows symlinks, so the
    // caller must pass a path already resolved by realpath.
    const QStringList parts = canonical.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString at = QStringLiteral("/");
    for (qsizetype i = 0;; ++i) {
        struct stat info {};
        if (::stat(QFile::encodeName(at).constData(), &info) != 0)
            return at + QStringLiteral(": ") + system_error(errno);
        // A directory's owner can change its mode and move its entries at will, so the owner
        // counts even where the mode bits look strict.
        if (info.st_uid != 0 && info.st_uid != ::geteuid())
            return at + QStringLiteral(" 属于其他用户");
        // In a sticky directory others may add entries but not move ours.
        if (!(info.st_mode & S_ISVTX) && (info.st_mode & (S_IWGRP | S_IWOTH)))
            return at + QStringLiteral(" 可被其他用户写入");
        if (i == parts.size())
            return QString();
        at = (at == u"/" ? at : at + QLatin1Char('/')) + parts[i];
    }
}

// Why the opened folder is not private, empty when it is.
QString not_private(int fd)
{
    struct stat info {};
    // Asked of the descriptor, not of a path, so the directory judged is the very one used
    // afterwards.
    if (::fstat(fd, &info) != 0)
        return system_error(errno);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("不是目录");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("属于其他用户 (uid %1)").arg(info.st_uid);
    // Any bit for group or others counts, reading included: 0755 leaves 0055 and is reported as
    // 0755, while 0700 leaves 0.
    if (info.st_mode & 077)
        return QStringLiteral("权限为 %1").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

} // namespace

// Takes ownership of fd and closes the one held before; fd must not be the number already held,
// which would be closed and kept.
void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

// The copy is closed separately from this one. F_DUPFD_CLOEXEC keeps it from leaking into started
// programs, which a plain dup would allow; an invalid Fd gives an invalid copy.
Fd Fd::duplicate() const { return Fd(m_fd >= 0 ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1); }

QString path()
{
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/')
                           + QLatin1String(NAME));
}

// error must point to a string, as it is written without a check.
Folder open_private(QString *error)
{
    const QString base = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    if (base.isEmpty() || !QDir().mkpath(base)) {
        *error = QStringLiteral("无法创建缓存目录 ") + base;
        return {};
    }
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(base).constData(), resolved)) {
        *error = base + QStringLiteral(": ") + system_error(errno);
        return {};
    }
    const QString canonical = QFile::decodeName(resolved);
    if (const QString unsafe = unsafe_ancestor(canonical); !unsafe.isEmpty()) {
        *error = QStringLiteral("下载目录的上级目录不安全: ") + unsafe;
        qCWarning(lcMain).noquote() << *error;
        return {};
    }
    // Making, opening and renaming below all go through this one descriptor, so they act in the
    // same directory even if the path to it changes meanwhile.
    const Fd parent(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
        *error = canonical + QStringLiteral(": ") + system_error(errno);
        return {};
    }
    const QByteArray name(NAME);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // EEXIST is no failure here: an entry that was already there is opened and judged just
        // like a new one.
        if (::mkdirat(parent.get(), name.constData(), 0700) != 0 && errno != EEXIST) {
            *error = QStringLiteral("无法创建下载目录 %1: %2").arg(path(), system_error(errno));
            return {};
        }
        // O_NOFOLLOW: a symlink in its place is never entered.
        Fd folder(::openat(parent.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Saved at once, because the calls that work out the reason below set errno themselves.
        const int open_errno = errno;
        if (!folder.valid() && open_errno == ENOENT)
            continue; // removed in between: make it again
        QString why;
        if (folder.valid()) {
            why = not_private(folder.get());
        } else {
            struct stat info {};
            // The open error alone cannot tell a symlink from a plain file, since both may give
            // ENOTDIR; the entry itself is looked at without following it.
            const bool link = ::fstatat(parent.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISLNK(info.st_mode);
            why = link ? QStringLiteral("是符号链接")
                : open_errno == ENOTDIR ? QStringLiteral("不是目录")
                                        : system_error(open_errno);
        }
        if (why.isEmpty()) {
            ::fchmod(folder.get(), 0700); // a umask may have taken the owner's bits
            return Folder{std::move(folder), canonical + QLatin1Char('/') + QLatin1String(NAME)};
        }
        // Whatever it holds may have been put or changed by somebody else:
        // kept for a look, but never used again.
        const QByteArray aside = name + ".untrusted-"
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1() + '-'
            + QByteArray::number(QRandomGenerator::system()->generate(), 16);
        // A rename moves a symlink itself, not its target. The time and random number in the new
        // name keep it from landing on an earlier folder set aside. On success the next round
        // makes a fresh folder, within the three attempts.
        if (::renameat(parent.get(), name.constData(), parent.get(), aside.constData()) != 0) {
            *error = QStringLiteral("下载目录不安全（%1），且无法移开: %2").arg(why, system_error(errno));
            qCWarning(lcMain).noquote() << *error;
            return {};
        }
        qCWarning(lcMain).noquote() << QStringLiteral("下载目录不安全（%1），已移到 %2 并新建")
                                           .arg(why, QFile::decodeName(aside));
    }
    *error = QStringLiteral("无法得到私有的下载目录 ") + path();
    return {};
}

Fd create_file(const Fd &folder, const QString &name, int flags, QString *error)
{
    const QByteArray encoded = QFile::encodeName(name);
    // Without AT_REMOVEDIR a directory of that name is not removed and ends the call with an
    // error.
    if (::unlinkat(folder.get(), encoded.constData(), 0) != 0 && errno != ENOENT) {
        const int code = errno;
        *error = name + QStringLiteral(": ") + system_error(code);
        errno = code;
        return Fd();
    }
    // O_EXCL makes the open fail with EEXIST if an entry turns up after the removal, instead of
    // writing into it.
    Fd file(::openat(folder.get(), encoded.constData(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        // Building the text may change errno, which callers are promised, so it is put back
        // afterwards.
        const int code = errno;
        *error = name + QStringLiteral(": ") + system_error(code);
        errno = code;
    }
    return file;
}

// Opens first and checks the descriptor after, so the file cannot be exchanged between check and
// use.
Fd open_own_file(const Fd &folder, const QString &name, std::size_t max_size, QString *error)
{
    Fd file(::openat(folder.get(), QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        *error = name + QStringLiteral(": ") + system_error(errno);
        return file;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        *error = name + QStringLiteral(": ") + system_error(errno);
        return Fd();
    }
    // Only foreign write bits matter here, unlike for the folder: 0644 passes, 0664 does not.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022)) {
        *error = name + QStringLiteral(" 不是本用户独有的文件");
        return Fd();
    }
    // The limit itself is allowed: with 1024, a file of 1024 bytes passes and one of 1025 is
    // refused.
    if (max_size > 0 && static_cast<unsigned long long>(info.st_size) > max_size) {
        *error = name + QStringLiteral(" 过大");
        return Fd();
    }
    return file;
}

// A file that is already gone counts as removed, so calling this twice is fine.
bool remove_file(const Fd &folder, const QString &name)
{
    return ::unlinkat(folder.get(), QFile::encodeName(name).constData(), 0) == 0 || errno == ENOENT;
}

} // namespace update_folder

/*
 * Mounts a tmpfs of a fixed size over a directory, so that writes into it really run out of space.
 * The constructor either mounts or leaves a reason and no mount; the destructor detaches only
 * after a successful mount. Filling and freeing share one file path, so a test can go from full to
 * roomy without losing its own files.
 */
#include "small_fs.h"

#include <QDir>
#include <QFile>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QString errno_text() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString filler_path(const QString &dir) { return dir + QStringLiteral("/filler"); }

} // namespace

SmallFs::SmallFs(const QString &dir, qint64 bytes)
    : m_dir(dir)
    , m_bytes(bytes)
{
    if (!QDir().mkpath(dir)) {
        m_reason = QStringLiteral("cannot create ") + dir;
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("dashboard-test", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData())
        != 0) {
        m_reason = QStringLiteral("cannot mount a tmpfs here (%1); needs root or CAP_SYS_ADMIN").arg(errno_text());
        return;
    }
    m_mounted = true;
}

SmallFs::~SmallFs()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir).constData(), MNT_DETACH);
}

// Call only when mounted() is true: the loop has no limit besides the size of the file system
// under the directory.
qint64 SmallFs::fill()
{
    QFile filler(filler_path(m_dir));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return 0;
    const QByteArray block(4096, 'f');
    // Unbuffered, so a lack of space shows up in write() itself: a short count or -1 differs from
    // 4096 and ends the loop.
    while (filler.write(block) == block.size()) {
    }
    filler.close();
    return QFile(filler_path(m_dir)).size();
}

bool SmallFs::free_filler()
{
    return QFile::remove(filler_path(m_dir));
}

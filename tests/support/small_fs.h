#pragma once

#include <QString>

// A tmpfs of a few megabytes mounted on an empty directory for one test, to
// show what a full disk does. Mounting needs the right to mount
// (root, or CAP_SYS_ADMIN); where it is missing, mounted() is false and
// reason() says why, for the test to skip with.
class SmallFs final
{
public:
    SmallFs(const QString &dir, qint64 bytes);
    ~SmallFs();
    Q_DISABLE_COPY_MOVE(SmallFs)

    bool mounted() const { return m_mounted; }
    QString reason() const { return m_reason; }
    QString dir() const { return m_dir; }

    // Writes a filler file until the file system is full; its size.
    qint64 fill();
    // Removes the filler: space returns.
    bool free_filler();

private:
    QString m_dir;
    qint64 m_bytes = 0;
    bool m_mounted = false;
    QString m_reason;
};

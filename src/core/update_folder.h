#pragma once

#include <QString>

#include <cstddef>

// The private folder of downloaded installers and their copies being started:
// "updates" in the user's cache location. Everything in it is reached through
// a descriptor of the folder, never by a path that could lead elsewhere.
namespace update_folder {

inline constexpr const char *NAME = "updates";

// A descriptor closed with its owner.
class Fd final
{
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept
        : m_fd(other.release())
    {
    }
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);
    Fd duplicate() const;

private:
    int m_fd = -1;
};

// Where the folder is (nothing is made).
QString path();

struct Folder
{
    Fd fd;
    QString path; // with every symlink resolved: the path to give a started installer
};

// The folder, made 0700 when missing. One found otherwise (not a directory,
// a symlink, another owner, open to the group or others) may hold files
// somebody else put or can change: it is moved aside, logged, and a fresh one
// made. Its parents must be ones no other user can rename or replace (owned
// by root or this user, writable by nobody else unless sticky), or the path
// a started installer is given could be made to lead elsewhere. An invalid
// fd and *error when it cannot be had.
Folder open_private(QString *error);

// name in folder, made anew (an older file of that name removed first):
// O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600. Invalid Fd and *error on failure,
// errno kept (EISDIR, EPERM ... when the old one would not go).
Fd create_file(const Fd &folder, const QString &name, int flags, QString *error);

// name in folder opened for reading when it is a regular file of this user
// that nobody else may write, not a symlink, of at most max_size bytes
// (0: any size).
Fd open_own_file(const Fd &folder, const QString &name, std::size_t max_size, QString *error);

bool remove_file(const Fd &folder, const QString &name);

} // namespace update_folder

#pragma once

#include "core/update_folder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Starts a downloaded installer, but only one that carries a valid Ed25519
// detached signature of the publisher in "<installer>.sig" beside it (64 raw
// bytes or their hex text), checked with libsodium against the publisher's
// public key; on Windows its Authenticode signature must verify as well.
//
// What runs is never the downloaded file itself but a copy made for the
// start: the download is verified from its descriptor (signature, checksum),
// its verified bytes written to a fresh file of the private folder (O_EXCL |
// O_NOFOLLOW, 0600; 0700 when it runs itself), that file verified again
// from its own descriptor, closed, and started by its path once the path is
// seen to lead to that very file. Only this user can change anything in the
// folder, and its parents are ones nobody else can replace (update_folder),
// so the bytes checked are the bytes started. The process is started
// detached, without a shell.
class UpdateInstaller final
{
public:
    // Names of the copies made to be started.
    static constexpr const char *COPY_PREFIX = "installing-";

    struct Command
    {
        QString program;
        QStringList arguments;
        bool make_executable = false; // the copy made 0700 (AppImage)
    };

    // name: the downloaded installer in folder. publisher_key_hex: 64 hex
    // digits; empty means the deployment value. True when the installer
    // process was started.
    static bool install_update(const update_folder::Folder &folder, const QString &name,
                               const QString &publisher_key_hex = QString());

    // Whether the bytes of fd carry signature under key; *digest gets their
    // BLAKE2b checksum, which tells a copy from its original.
    static bool verify_descriptor(int fd, const QByteArray &signature, const QByteArray &key, QByteArray *digest);
    // The platform's command for the file, chosen by its extension (any
    // case); none for a type this platform does not install.
    static std::optional<Command> command_for(const QString &installer_path, bool as_root);
    static QString publisher_key();

private:
    UpdateInstaller() = delete;
};

#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Starts a downloaded installer, but only one that carries a valid Ed25519
// detached signature of the publisher in "<installer>.sig" beside it (64 raw
// bytes or their hex text), checked with libsodium against the publisher's
// public key; on Windows its Authenticode signature must verify as well.
// The process is started detached, without a shell.
class UpdateInstaller final
{
public:
    struct Command
    {
        QString program;
        QStringList arguments;
        bool make_executable = false; // chmod 755 first (AppImage)
    };

    // publisher_key_hex: 64 hex digits; empty means the deployment value.
    // True when the installer process was started.
    static bool install_update(const QString &installer_path, const QString &publisher_key_hex = QString());

    static bool verify_signature(const QString &installer_path, const QString &publisher_key_hex);
    // The platform's command for the file, chosen by its extension (any
    // case); none for a type this platform does not install.
    static std::optional<Command> command_for(const QString &installer_path, bool as_root);
    static QString publisher_key();

private:
    UpdateInstaller() = delete;
};

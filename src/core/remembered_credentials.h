#pragma once

#include <QString>

class Settings;

// The remembered branch password: stored protected for 90 days from the
// last save, restored when the login window is built. GUI thread only; every
// decision by "now" reads clock_source.
class RememberedCredentials final
{
public:
    static constexpr double REMEMBER_PERIOD_SECONDS = 7776000.0; // 90 days

    explicit RememberedCredentials(Settings &settings);
    Q_DISABLE_COPY_MOVE(RememberedCredentials)

    struct Loaded
    {
        QString username;
        bool remember = false;
        QString password; // empty when none is stored or it cannot be turned back
        bool expired = false; // the stored password lapsed and was cleared now
    };

    // Reads the stored state; a lapsed password is cleared from the store first.
    Loaded load();

    // Protects and stores the password; false (and nothing stored) when
    // protection gives nothing.
    bool save_password_protected(const QString &password);

    enum class SwitchOn { NeedsPassword, Saved, SaveFailed };
    // The user switched remembering on with this (trimmed) password edit text.
    SwitchOn switch_on(const QString &password);
    // The user switched remembering off: the stored password goes.
    void switch_off();

    // After a successful password sign-in: the user name always, the
    // password only while remembering is on (renewing its 90 days).
    void after_sign_in(const QString &username, const QString &password, bool remember);

    // The hint line for the stored expiry, empty when none is stored.
    QString expiry_hint() const;

private:
    void _drop_password();
    void _set_expiry_from_now();
    bool _has_expiry(double *expires_at) const;

    Settings &m_settings;
};

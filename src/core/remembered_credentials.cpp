#include "remembered_credentials.h"

#include "core/credential_protection.h"
#include "core/settings.h"
#include "utils/clock.h"
#include "utils/json.h"

#include <cmath>
#include <limits>

RememberedCredentials::RememberedCredentials(Settings &settings)
    : m_settings(settings)
{
}

bool RememberedCredentials::_has_expiry(double *expires_at) const
{
    // Empty text means none; a hand-edited file may hold the number as text.
    const EpochSeconds at = m_settings.value(setting::remember_password_expires_at);
    if (!at || !std::isfinite(*at))
        return false;
    if (expires_at)
        *expires_at = *at;
    return true;
}

RememberedCredentials::Loaded RememberedCredentials::load()
{
    Loaded loaded;
    loaded.username = m_settings.value(setting::saved_username);

    double expires_at = 0;
    if (_has_expiry(&expires_at) && clock_source::now() >= expires_at) {
        m_settings.set(setting::remember_password, false);
        _drop_password();
        loaded.expired = true;
    }

    loaded.remember = m_settings.value(setting::remember_password);
    if (loaded.remember) {
        QString stored = m_settings.value(setting::saved_password_protected);
        if (stored.isEmpty())
            stored = m_settings.value(setting::saved_password_enc);
        if (!stored.isEmpty())
            loaded.password = credential_protection::_unprotect(stored);
    }
    return loaded;
}

bool RememberedCredentials::save_password_protected(const QString &password)
{
    const QString protected_text = credential_protection::_protect(password);
    if (protected_text.isEmpty())
        return false;
    m_settings.set(setting::saved_password_protected, protected_text);
    m_settings.set(setting::saved_password_enc, QString());
    return true;
}

RememberedCredentials::SwitchOn RememberedCredentials::switch_on(const QString &password)
{
    m_settings.set(setting::remember_password, true);
    if (password.isEmpty())
        return SwitchOn::NeedsPassword;
    if (!save_password_protected(password))
        // No new expiry for a password that was not stored: the hint would
        // otherwise claim 90 days for nothing. The next sign-in tries again.
        return SwitchOn::SaveFailed;
    _set_expiry_from_now();
    return SwitchOn::Saved;
}

void RememberedCredentials::switch_off()
{
    m_settings.set(setting::remember_password, false);
    _drop_password();
    m_settings.set(setting::auto_login, false);
}

void RememberedCredentials::after_sign_in(const QString &username, const QString &password, bool remember)
{
    m_settings.set(setting::saved_username, username);
    if (remember) {
        if (save_password_protected(password))
            _set_expiry_from_now();
    } else {
        _drop_password();
    }
}

QString RememberedCredentials::expiry_hint() const
{
    double expires_at = 0;
    if (!_has_expiry(&expires_at))
        return QString();
    const double remaining = expires_at - clock_source::now();
    // Zero counts as expired, matching the >= in load().
    if (remaining <= 0)
        return QStringLiteral("密码已过期，请重新输入并保存");
    // Rounded down, largest unit first: 100000 s gives 1 day, 5000 s gives 1 hour, and 1800 s
    // falls through to the last text.
    const auto days = static_cast<qint64>(std::floor(remaining / 86400.0));
    if (days > 0)
        return QStringLiteral("密码已保存，剩余有效期 %1 天").arg(days);
    const auto hours = static_cast<qint64>(std::floor(remaining / 3600.0));
    if (hours > 0)
        return QStringLiteral("密码已保存，剩余有效期 %1 小时").arg(hours);
    return QStringLiteral("密码即将过期，请重新保存");
}

void RememberedCredentials::_drop_password()
{
    m_settings.set(setting::saved_password_protected, QString());
    m_settings.set(setting::saved_password_enc, QString());
    m_settings.set(setting::remember_password_expires_at, std::nullopt);
}

void RememberedCredentials::_set_expiry_from_now()
{
    m_settings.set(setting::remember_password_expires_at, clock_source::now() + REMEMBER_PERIOD_SECONDS);
}

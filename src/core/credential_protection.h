#pragma once

#include <QString>

// Turns secrets into storable text and back. Written forms:
//   "dpapi:" + Base64   Windows data protection for the current user
//   "sbox:"  + Base64   libsodium secretbox (nonce + ciphertext) under a
//                       random per-user key kept in KEY_FILE_NAME (mode 0600)
// Still read, never written: "xor:" + URL-safe Base64 and the prefix-less
// form of older installations (legacy deployment key).
// Anything that cannot be turned back gives empty text. Never throws; safe
// from any thread.
namespace credential_protection {

inline constexpr const char *KEY_FILE_NAME = "credential.key";

// Directory of the key file used by the one-argument forms. The settings
// store sets it to its own configuration directory; until then it is Qt's
// AppConfigLocation.
void set_key_dir(const QString &dir);
QString key_dir();

// Empty input gives empty text; an empty result for a non-empty input means
// the secret could not be protected (treat as a failed save).
QString _protect(const QString &text);
QString _protect(const QString &text, const QString &key_dir);

QString _unprotect(const QString &protected_text);
QString _unprotect(const QString &protected_text, const QString &key_dir);

} // namespace credential_protection

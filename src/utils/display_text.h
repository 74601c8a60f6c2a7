#pragma once

#include <QString>

// Text from the centre's server (room number, baby name, remarks, branch
// names) made safe to show and log: a control character could ring, break
// a card's line or forge a log line, a bidi override could show "18" for
// "81". Line breaks and tabs become a space, every other C0/C1 control,
// DEL and bidi embedding, override or isolate becomes U+FFFD.
namespace display_text {

inline constexpr char16_t REPLACEMENT = u'\uFFFD';

// True for the characters cleaned() replaces.
bool is_hidden_control(char16_t unit);

QString cleaned(const QString &text);

} // namespace display_text

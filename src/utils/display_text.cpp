/*
 * Replaces control characters one for one, so cleaned text keeps its length.
 */
#include "display_text.h"

#include <algorithm>

namespace display_text {

namespace {

bool is_break(char16_t u)
{
    // Each of these also passes is_hidden_control(), which cleaned() asks first; a break missing
    // there would stay in the text.
    return (u >= 0x09 && u <= 0x0d) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

} // namespace

bool is_hidden_control(char16_t u)
{
    return u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e)
           || (u >= 0x2066 && u <= 0x2069);
}

QString cleaned(const QString &text)
{
    // Clean text goes back as it came.
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return is_hidden_control(c.unicode()); }))
        return text;
    QString out = text;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if (is_hidden_control(u))
            c = is_break(u) ? QChar(u' ') : QChar(REPLACEMENT);
    }
    return out;
}

} // namespace display_text

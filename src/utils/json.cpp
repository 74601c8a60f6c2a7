/*
 * Wraps the JSON library with a fixed text layout for writing and a cheap scan before parsing.
 * Each parse overload first runs within_limits over the raw text, and only text that passes
 * reaches the library. Refused and malformed input both come back as a discarded value, for which
 * get_string returns its fallback.
 */
#include "json.h"

#include <QByteArray>

#include <limits>

namespace jsonutil {

namespace {

// Walks the containers itself because the library's compact dump puts no space after commas and
// colons: {"a":[1,2]} becomes {"a": [1, 2]}. Keys and scalars go through the library for escaping,
// with invalid UTF-8 replaced instead of throwing.
void dump_into(const Json &value, std::string &out)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
            out += ": ";
            dump_into(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto &item : value) {
            if (!first)
                out += ", ";
            first = false;
            dump_into(item, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

// Deeply nested input overflows the stack in the parser and in every later
// copy of the value; nothing this program receives nests more than a few levels.
constexpr int MAX_DEPTH = 128;

// Counts brackets and colons outside strings without building any value. An escaped quote does not
// end a string, so in "a\"[" the bracket is still text. Whether closers match their openers is
// left to the parser.
template <class It>
bool within_limits(It begin, It end, std::size_t max_members = std::numeric_limits<std::size_t>::max())
{
    std::size_t members = 0;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (It it = begin; it != end; ++it) {
        const char c = *it;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ':') {
            // In valid JSON a colon outside a string marks one member, at whatever level: with a
            // limit of 2, {"a":1,"b":{"c":2}} fails at the third colon.
            if (++members > max_members)
                return false;
        }
    }
    return true;
}

} // namespace

std::string dumps(const Json &value)
{
    std::string out;
    dump_into(value, out);
    return out;
}

Json parse(const std::string &text)
{
    if (!within_limits(text.begin(), text.end()))
        return Json(Json::value_t::discarded);
    // No callback, and false turns exceptions off, so a syntax error gives a discarded value.
    return Json::parse(text, nullptr, false);
}

Json parse(const QByteArray &text)
{
    if (!within_limits(text.constBegin(), text.constEnd()))
        return Json(Json::value_t::discarded);
    return Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
}

Json parse(const QByteArray &text, std::size_t max_members)
{
    if (!within_limits(text.constBegin(), text.constEnd(), max_members))
        return Json(Json::value_t::discarded);
    return Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
}

bool nesting_within_limit(const QByteArray &text)
{
    return within_limits(text.constBegin(), text.constEnd());
}

QString get_string(const Json &object, const char *key, const QString &fallback)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return fallback;
    return qs(it->get<std::string>());
}

void register_metatype()
{
    // Queued signal connections need the type registered to carry a Json argument.
    qRegisterMetaType<Json>("Json");
}

} // namespace jsonutil

/*
 * Turns a JSON value of whatever type into a number, a truth value or display text without
 * throwing. The conversions switch on the stored type and answer nullopt where nothing fits, so
 * callers can tell "no value" from zero. Text takes one path for both number readers: trim the
 * blanks, drop a plus sign, then parse to the very end. to_flag puts two textual exceptions in
 * front of truthy, and plain_text measures the nesting before it lets the serializer recurse.
 */
#include "json_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace json_value {

namespace {

std::string_view trim_ascii(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    // Without this exit, text made of blanks alone would pass npos to substr, which throws.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// from_chars takes a leading '-' but no '+'; one sign of either kind is allowed.
bool strip_plus(std::string_view &text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // With its plus removed, "+-5" would parse as -5, so a second sign is refused here.
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return false;
    }
    return !text.empty();
}

std::optional<int> int_from_double(double v)
{
    // NaN compares false with both limits below and would slip through to the cast.
    if (!std::isfinite(v))
        return std::nullopt;
    const double truncated = std::trunc(v);
    // Converting a double outside the int range is undefined behaviour, so the check precedes the
    // cast. Truncation comes first: 2147483647.9 still fits, 2147483648.0 does not, and -2.9 gives
    // -2.
    if (truncated < static_cast<double>(std::numeric_limits<int>::min())
        || truncated > static_cast<double>(std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(truncated);
}

} // namespace

std::optional<double> to_double(const Json &value)
{
    // The library parses non-negative integers as unsigned and negative ones as signed, so both
    // cases are needed. Integers beyond 2^53 are rounded to a nearby double.
    switch (value.type()) {
    case Json::value_t::number_integer:
        return static_cast<double>(value.get_ref<const Json::number_integer_t &>());
    case Json::value_t::number_unsigned:
        return static_cast<double>(value.get_ref<const Json::number_unsigned_t &>());
    case Json::value_t::number_float: {
        const double v = value.get_ref<const Json::number_float_t &>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    case Json::value_t::string: {
        std::string_view text = trim_ascii(value.get_ref<const std::string &>());
        if (!strip_plus(text))
            return std::nullopt;
        double v = 0.0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // from_chars stops at the first character it cannot use, so "12abc" succeeds with the end
        // short of the text; only a complete parse counts. It also reads "inf" and "nan", hence
        // the finite test.
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
            return std::nullopt;
        return v;
    }
    default:
        return std::nullopt;
    }
}

std::optional<int> to_int(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::number_integer: {
        const auto v = value.get_ref<const Json::number_integer_t &>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(v);
    }
    case Json::value_t::number_unsigned: {
        const auto v = value.get_ref<const Json::number_unsigned_t &>();
        // The limit is cast to the unsigned type so that both sides compare with the same
        // signedness.
        if (v > static_cast<Json::number_unsigned_t>(std::numeric_limits<int>::max()))
            return std::nullopt;
        return static_cast<int>(v);
    }
    case Json::value_t::number_float:
        return int_from_double(value.get_ref<const Json::number_float_t &>());
    case Json::value_t::string: {
        std::string_view text = trim_ascii(value.get_ref<const std::string &>());
        if (!strip_plus(text))
            return std::nullopt;
        int v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Text is stricter than a number here: "3.7" stops at the point and is refused, while the
        // JSON number 3.7 becomes 3.
        if (ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return v;
    }
    default:
        return std::nullopt;
    }
}

bool truthy(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
        return value.get_ref<const Json::boolean_t &>();
    case Json::value_t::number_integer:
        return value.get_ref<const Json::number_integer_t &>() != 0;
    case Json::value_t::number_unsigned:
        return value.get_ref<const Json::number_unsigned_t &>() != 0;
    case Json::value_t::number_float:
        return value.get_ref<const Json::number_float_t &>() != 0.0;
    case Json::value_t::string:
        return !value.get_ref<const std::string &>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        return !value.empty();
    }
    return false;
}

bool to_flag(const Json &value)
{
    if (value.is_string()) {
        // " FALSE " and "0" end here as false; other texts fall through to truthy, so "no" counts
        // as true.
        const QString text = QString::fromStdString(value.get_ref<const std::string &>()).trimmed();
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0"))
            return false;
    }
    return truthy(value);
}

bool nested_deeper_than(const Json &value, std::size_t limit)
{
    // Iterative: the point is to look at hostile nesting without recursing.
    std::vector<std::pair<const Json *, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        // The value itself has depth 0. With limit 1, [1] passes but [[]] does not, because an
        // empty container still counts as a level.
        if (depth >= limit)
            return true;
        for (const Json &child : *node)
            pending.emplace_back(&child, depth + 1);
    }
    return false;
}

QString plain_text(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    if (value.is_discarded())
        return QString();
    // The serializer recurses per level; a hostile payload must not exhaust the stack.
    if (nested_deeper_than(value, MAX_TEXT_NESTING))
        return value.is_array() ? QStringLiteral("[...]") : QStringLiteral("{...}");
    // The replace handler substitutes invalid UTF-8 where the default one would throw; non-ASCII
    // characters are kept unescaped.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace json_value

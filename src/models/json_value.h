#pragma once

#include "utils/json.h"

#include <QString>

#include <cstddef>
#include <optional>

// Lenient readings of one JSON value as the devices and the server send them.
// None of these throws, whatever the value's type.
namespace json_value {

// A JSON number, or text holding one (blanks around it allowed). Booleans,
// null, containers and non-finite values do not convert.
std::optional<double> to_double(const Json &value);

// A JSON integer, a JSON number truncated toward zero, or text holding an
// integer (blanks and a sign allowed, no fraction). Values outside the int
// range do not convert.
std::optional<int> to_int(const Json &value);

// Truth value: null, false, 0, "" and empty containers are false.
bool truthy(const Json &value);

// A device's yes/no member: like truthy, except that the texts "false" and
// "0" (any case, blanks around them allowed) are false, as devices send them.
bool to_flag(const Json &value);

// Containers nested deeper than this are not written out as text.
inline constexpr std::size_t MAX_TEXT_NESTING = 64;

// Whether arrays or objects nest more than `limit` levels below value.
bool nested_deeper_than(const Json &value, std::size_t limit);

// A value as plain text: text as it is, anything else in its JSON form
// ("[...]" or "{...}" past MAX_TEXT_NESTING levels).
QString plain_text(const Json &value);

} // namespace json_value

#pragma once

#include "utils/json.h"

#include <QString>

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

// A value as plain text: text as it is, anything else in its JSON form.
QString plain_text(const Json &value);

} // namespace json_value

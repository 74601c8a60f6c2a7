#pragma once

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QString>

#include <string>

// Ordered so config.json and stored JSON texts keep their member order.
using Json = nlohmann::ordered_json;
Q_DECLARE_METATYPE(Json)

namespace jsonutil {

inline QString qs(const std::string &s) { return QString::fromStdString(s); }
// UTF-8 text from a library (an exception's what(), a column's text).
inline QString qs(const char *s) { return QString::fromUtf8(s); }
inline std::string ss(const QString &s) { return s.toStdString(); }

// Compact text the way the database stores JSON: ", " and ": " between
// members, non-ASCII escaped as \uXXXX.
std::string dumps(const Json &value);

// Parses text; a discarded value (is_discarded()) when it is not JSON.
Json parse(const std::string &text);
Json parse(const QByteArray &text);
// Also discarded when its objects hold more than max_members members in all:
// ordered objects insert in linear time, so a huge one costs seconds.
Json parse(const QByteArray &text, std::size_t max_members);

// Whether the text nests no deeper than the parsers above accept.
bool nesting_within_limit(const QByteArray &text);

// Member as text, or the fallback when absent or not a string.
QString get_string(const Json &object, const char *key, const QString &fallback = QString());

void register_metatype();

} // namespace jsonutil

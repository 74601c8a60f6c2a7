#include "json.h"

#include <QByteArray>

namespace jsonutil {

namespace {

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

} // namespace

std::string dumps(const Json &value)
{
    std::string out;
    dump_into(value, out);
    return out;
}

Json parse(const std::string &text)
{
    return Json::parse(text, nullptr, false);
}

Json parse(const QByteArray &text)
{
    return Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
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
    qRegisterMetaType<Json>("Json");
}

} // namespace jsonutil

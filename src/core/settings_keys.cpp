/*
 * Converts theme and sound names to enum values and back, and reads the constant settings table:
 * rows are found by key, and their defaults become JSON on demand.
 */
#include "settings_keys.h"

namespace theme_names {

Theme parse(QStringView name)
{
    return name == u"dark" ? Theme::Dark : Theme::Light;
}

QString name_of(Theme theme)
{
    return theme == Theme::Dark ? QStringLiteral("dark") : QStringLiteral("light");
}

} // namespace theme_names

namespace alarm_sound_names {

AlarmSound parse(QStringView name)
{
    return name == u"strong" ? AlarmSound::Strong : AlarmSound::Soft;
}

QString name_of(AlarmSound sound)
{
    // An unknown name does not survive parse and name_of: "loud" comes back as "soft".
    return sound == AlarmSound::Strong ? QStringLiteral("strong") : QStringLiteral("soft");
}

} // namespace alarm_sound_names

namespace settings_table {

Json Default::json() const
{
    switch (is) {
    case Is::Text:
        return Json(text);
    case Is::Integer:
        // The default is held as a double; the cast makes 30.0 a JSON integer, 30.
        return Json(static_cast<int>(number));
    case Is::Number:
        return Json(number);
    case Is::Flag:
        return Json(number != 0);
    case Is::EmptyObject:
        return Json::object();
    case Is::Null:
        break;
    }
    return Json();
}

std::span<const Entry> all()
{
    return TABLE;
}

const Entry *find(std::string_view key)
{
    for (const Entry &e : TABLE) {
        // Compares characters, not pointers, and case counts.
        if (key == e.key)
            return &e;
    }
    return nullptr;
}

} // namespace settings_table

#include "setting_ranges.h"

#include "models/json_value.h"

#include <QStringList>

#include <vector>

namespace setting_ranges {

namespace {

std::vector<Range> ranged_entries()
{
    std::vector<Range> out;
    for (const Range &e : settings_table::all()) {
        if (e.ranged())
            out.push_back(e);
    }
    return out;
}

} // namespace

std::span<const Range> all()
{
    static const std::vector<Range> ranges = ranged_entries();
    return ranges;
}

const Range *find(std::string_view key)
{
    const Range *entry = settings_table::find(key);
    return entry && entry->ranged() ? entry : nullptr;
}

// Gives an empty list for a range without choices.
QStringList choice_texts(const Range &range)
{
    QStringList texts;
    for (int choice : range.choices)
        texts << QString::number(choice) + QString::fromUtf8(range.unit);
    return texts;
}

// Returns the value unchanged when the key has no range, when it does not convert to a number, or
// when it lies on or within the bounds. Example: data_retention_days 10 becomes 7, and
// alarm_volume 1.5 becomes 1.0.
Json clamped(std::string_view key, const Json &value)
{
    const Range *range = find(key);
    if (!range)
        return value;
    const std::optional<double> number = json_value::to_double(value);
    if (!number || (*number >= range->min && *number <= range->max))
        return value;
    const double bound = *number < range->min ? range->min : range->max;
    // bound is a double; the cast keeps a whole-number setting a JSON integer, 7 and not 7.0.
    if (range->integer)
        return Json(static_cast<int>(bound));
    return Json(bound);
}

void clamp_all(Json &map)
{
    if (!map.is_object())
        return;
    for (const Range &r : all()) {
        const auto it = map.find(r.key);
        if (it != map.end())
            *it = clamped(r.key, *it);
    }
}

} // namespace setting_ranges

#pragma once

#include "core/settings_keys.h"
#include "utils/json.h"

#include <QString>

#include <span>
#include <string_view>

// The values each numeric setting may take, as the settings table gives
// them: the settings dialog offers its choices (or a spin box over
// min..max), and loading config.json pulls a hand-edited value back into
// min..max, so a grid of two billion rows or a retention of zero days never
// reaches the grid or the daily cleanup.
namespace setting_ranges {

using Range = settings_table::Entry;

// Every ranged key of the table, once, in file order.
std::span<const Range> all();
// Null when the key has no range.
const Range *find(std::string_view key);

// The key's combo item texts: each choice followed by its unit ("3天").
QStringList choice_texts(const Range &range);

// A value inside the key's range, as it stands; an out-of-range number (or
// text holding one) becomes the nearer bound. Anything not read as a number, and unranged keys, stay.
Json clamped(std::string_view key, const Json &value);
// Applies clamped() to every ranged key of the map.
void clamp_all(Json &map);

} // namespace setting_ranges

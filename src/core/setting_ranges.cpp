#include "setting_ranges.h"

#include "models/json_value.h"

#include <QStringList>

#include <array>

namespace setting_ranges {

namespace {

constexpr std::array<int, 4> RETENTION_DAYS = {1, 3, 5, 7};
constexpr std::array<int, 5> CHART_INTERVALS = {500, 1000, 2000, 3000, 5000};
constexpr std::array<int, 4> CARD_INTERVALS = {300, 500, 1000, 2000};
constexpr std::array<int, 4> GRID_ROWS = {3, 4, 5, 6};
constexpr std::array<int, 7> GRID_COLS = {3, 4, 5, 6, 7, 8, 9};
constexpr std::array<int, 6> MINUTES = {2, 5, 10, 20, 30, 60};
// The store's default of 3 among them: what is in force is what is shown.
constexpr std::array<int, 8> OFFLINE_MINUTES = {1, 2, 3, 5, 10, 20, 30, 60};

// Minute bounds follow the combo.
constexpr std::array<Range, 20> RANGES = {{
    {"api_timeout", 5, 120, true, {}, ""},
    {"alarm_volume", 0.0, 1.0, false, {}, ""},
    {"data_retention_days", 1, 7, true, RETENTION_DAYS, "天"},
    {"chart_update_interval", 500, 5000, true, CHART_INTERVALS, "毫秒"},
    {"card_update_interval", 300, 2000, true, CARD_INTERVALS, "毫秒"},
    {"grid_rows", 3, 6, true, GRID_ROWS, "行"},
    {"grid_cols", 3, 9, true, GRID_COLS, "列"},
    {"silence_posture_minutes", 2, 60, true, MINUTES, "分钟"},
    {"silence_breathing_pause_minutes", 2, 60, true, MINUTES, "分钟"},
    {"silence_temperature_minutes", 2, 60, true, MINUTES, "分钟"},
    {"silence_rapid_breathing_minutes", 2, 60, true, MINUTES, "分钟"},
    {"silence_choking_minutes", 2, 60, true, MINUTES, "分钟"},
    {"silence_intense_activity_minutes", 2, 60, true, MINUTES, "分钟"},
    {"silence_technical_minutes", 2, 60, true, MINUTES, "分钟"},
    {"offline_timeout_minutes", 1, 60, true, OFFLINE_MINUTES, "分钟"},
    // An unanswered high alarm: the strip and louder sound, then the message
    // to the branch (always later than the first step).
    {"escalation_delay_s", 10, 120, true, {}, ""},
    {"escalation_message_delay_s", 20, 300, true, {}, ""},
    // A lockout base of zero would never lock anyone out.
    {"connection_password_lockout_duration", 300, 86400, true, {}, ""},
    {"connection_password_attempts", 0, 5, true, {}, ""},
    {"device_detail_password_attempts", 0, 5, true, {}, ""},
}};

} // namespace

std::span<const Range> all()
{
    return RANGES;
}

const Range *find(std::string_view key)
{
    for (const Range &r : RANGES) {
        if (key == r.key)
            return &r;
    }
    return nullptr;
}

QStringList choice_texts(const Range &range)
{
    QStringList texts;
    for (int choice : range.choices)
        texts << QString::number(choice) + QString::fromUtf8(range.unit);
    return texts;
}

Json clamped(std::string_view key, const Json &value)
{
    const Range *range = find(key);
    if (!range)
        return value;
    const std::optional<double> number = json_value::to_double(value);
    if (!number || (*number >= range->min && *number <= range->max))
        return value;
    const double bound = *number < range->min ? range->min : range->max;
    if (range->integer)
        return Json(static_cast<int>(bound));
    return Json(bound);
}

void clamp_all(Json &map)
{
    if (!map.is_object())
        return;
    for (const Range &r : RANGES) {
        const auto it = map.find(r.key);
        if (it != map.end())
            *it = clamped(r.key, *it);
    }
}

} // namespace setting_ranges

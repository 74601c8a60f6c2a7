#pragma once

#include "deployment.h"
#include "utils/json.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <span>
#include <string_view>

// The colour theme. Inside the program it travels as this value; its names
// "light" and "dark" exist only in config.json, in file names and in labels.
enum class Theme { Light, Dark };
// Which family of alarm sounds plays.
enum class AlarmSound { Soft, Strong };
// Seconds since the Unix epoch; none where the file holds empty text.
using EpochSeconds = std::optional<double>;

namespace theme_names {
// "dark" is the dark theme; any other text (a hand-edited "Dark", "blue", a
// number) is the light one, the same reading wherever a name comes in.
Theme parse(QStringView name);
QString name_of(Theme theme);
} // namespace theme_names

namespace alarm_sound_names {
// "strong" is the strong family; anything else plays the soft one.
AlarmSound parse(QStringView name);
QString name_of(AlarmSound sound);
} // namespace alarm_sound_names

namespace settings_table {

// What a key holds inside the program; a stored value that cannot be read as
// it gives the entry's default. Text: a JSON string only. Integer: a number
// truncated toward zero or text holding an integer, within the int range.
// Number: a number or text holding one. Flag: a boolean, or a number
// (non-zero is true). Object: a JSON object. Epoch: a number or text holding
// one, empty text for none. ThemeName: text, only "dark" is the dark theme,
// anything else (another type too) the light one. SoundName: text, only
// "strong" is the strong family. Reserved: kept, never read.
enum class Kind { Text, Integer, Number, Flag, Object, Epoch, ThemeName, SoundName, Reserved };

// A default as a constant: the JSON value is built from it when needed.
struct Default
{
    enum class Is { Null, Text, Integer, Number, Flag, EmptyObject };
    Is is = Is::Null;
    const char *text = "";
    double number = 0;

    Json json() const;
};

constexpr Default text(const char *value) { return {Default::Is::Text, value, 0}; }
constexpr Default integer(int value) { return {Default::Is::Integer, "", static_cast<double>(value)}; }
constexpr Default number(double value) { return {Default::Is::Number, "", value}; }
constexpr Default flag(bool value) { return {Default::Is::Flag, "", value ? 1.0 : 0.0}; }
constexpr Default empty_object() { return {Default::Is::EmptyObject, "", 0}; }
constexpr Default null() { return {}; }

struct Entry
{
    const char *key;
    Kind kind;
    // Written to every file; otherwise absent until first set, and `value`
    // only stands in for it when read.
    bool in_file;
    // Plain in memory, protected in the file.
    bool secret;
    Default value;
    // Loading pulls a number outside min..max to the nearer bound; none when
    // both are equal.
    double min = 0;
    double max = 0;
    bool integer = true; // a bound is stored as a whole number
    // The settings dialog's combo items, as numbers before `unit`; empty for
    // a spin box or a slider.
    std::span<const int> choices = {};
    const char *unit = "";

    constexpr bool ranged() const { return min < max; }
};

inline constexpr int RETENTION_DAYS[] = {1, 3, 5, 7};
inline constexpr int CHART_INTERVALS[] = {500, 1000, 2000, 3000, 5000};
inline constexpr int CARD_INTERVALS[] = {300, 500, 1000, 2000};
inline constexpr int GRID_ROWS[] = {3, 4, 5, 6};
inline constexpr int GRID_COLS[] = {3, 4, 5, 6, 7, 8, 9};
inline constexpr int MINUTES[] = {2, 5, 10, 20, 30, 60};
// The store's default of 3 among them: what is in force is what is shown.
inline constexpr int OFFLINE_MINUTES[] = {1, 2, 3, 5, 10, 20, 30, 60};

constexpr Entry file_key(const char *key, Kind kind, Default value) { return {key, kind, true, false, value}; }
constexpr Entry secret_key(const char *key, Default value) { return {key, Kind::Text, true, true, value}; }
// Absent from config.json until first set.
constexpr Entry later_key(const char *key, Kind kind, Default value) { return {key, kind, false, false, value}; }
constexpr Entry ranged(Entry e, double min, double max, std::span<const int> choices = {}, const char *unit = "")
{
    e.min = min;
    e.max = max;
    e.choices = choices;
    e.unit = unit;
    return e;
}
// Minute bounds follow the combo.
constexpr Entry minutes(const char *key, int value)
{
    return ranged(file_key(key, Kind::Number, integer(value)), 2, 60, MINUTES, "分钟");
}

using K = Kind;

// Every key the program reads or writes, once, in the order of config.json.
inline constexpr Entry TABLE[] = {
    file_key("server_url", K::Text, text(deployment::SERVER_URL)),
    ranged(file_key("api_timeout", K::Integer, integer(30)), 5, 120),
    file_key("mqtt_host", K::Text, text(deployment::MQTT_HOST)),
    file_key("mqtt_port", K::Integer, integer(1883)),
    file_key("mqtt_username", K::Text, text("PC_DASHBOARD")),
    secret_key("mqtt_password", text(deployment::DEFAULT_MQTT_PASSWORD)),
    file_key("mqtt_keepalive", K::Integer, integer(60)),
    file_key("theme", K::ThemeName, text("dark")),
    file_key("language", K::Text, text("zh_CN")),
    file_key("window_geometry", K::Reserved, null()),
    file_key("window_state", K::Reserved, null()),
    file_key("alarm_enabled", K::Flag, flag(true)),
    file_key("alarm_type", K::SoundName, text("soft")),
    [] {
        Entry e = ranged(file_key("alarm_volume", K::Number, number(0.8)), 0.0, 1.0);
        e.integer = false;
        return e;
    }(),
    ranged(file_key("data_retention_days", K::Integer, integer(3)), 1, 7, RETENTION_DAYS, "天"),
    ranged(file_key("chart_update_interval", K::Integer, integer(1000)), 500, 5000, CHART_INTERVALS, "毫秒"),
    ranged(file_key("card_update_interval", K::Integer, integer(500)), 300, 2000, CARD_INTERVALS, "毫秒"),
    ranged(file_key("grid_rows", K::Integer, integer(6)), 3, 6, GRID_ROWS, "行"),
    ranged(file_key("grid_cols", K::Integer, integer(9)), 3, 9, GRID_COLS, "列"),
    minutes("silence_posture_minutes", 2),
    minutes("silence_breathing_pause_minutes", 2),
    minutes("silence_temperature_minutes", 2),
    minutes("silence_rapid_breathing_minutes", 20),
    minutes("silence_choking_minutes", 2),
    minutes("silence_intense_activity_minutes", 2),
    minutes("silence_technical_minutes", 2),
    file_key("technical_alarm_sound", K::Flag, flag(true)),
    secret_key("access_token", text("")),
    secret_key("refresh_token", text("")),
    file_key("user_info", K::Object, empty_object()),
    file_key("token_expires_at", K::Epoch, text("")),
    file_key("auto_login", K::Flag, flag(false)),
    file_key("remember_password", K::Flag, flag(false)),
    file_key("remember_password_expires_at", K::Epoch, text("")),
    ranged(file_key("connection_password_attempts", K::Integer, integer(5)), 0, 5),
    // Local date-time text in ISO form, or empty.
    file_key("connection_password_lockout_until", K::Text, text("")),
    // A lockout base of zero would never lock anyone out.
    ranged(file_key("connection_password_lockout_duration", K::Integer, integer(300)), 300, 86400),
    secret_key("device_detail_password", text(deployment::DEFAULT_DETAIL_PIN)),
    ranged(file_key("device_detail_password_attempts", K::Integer, integer(5)), 0, 5),
    file_key("device_detail_password_show_tip", K::Flag, flag(true)),
    ranged(file_key("offline_timeout_minutes", K::Number, integer(3)), 1, 60, OFFLINE_MINUTES, "分钟"),
    // An unanswered high alarm: the strip and louder sound, then the message
    // to the branch (always later than the first step).
    ranged(file_key("escalation_delay_s", K::Integer, integer(30)), 10, 120),
    ranged(file_key("escalation_message_delay_s", K::Integer, integer(60)), 20, 300),
    secret_key("connection_password", text(deployment::DEFAULT_CONNECTION_PASSWORD)),

    // A block or mute outlives a restart only until its end; 0 for none.
    later_key("alarm_blocked_until", K::Epoch, number(0)),
    later_key("sound_muted_until", K::Epoch, number(0)),
    later_key("saved_username", K::Text, text("")),
    later_key("saved_password_protected", K::Text, text("")),
    later_key("saved_password_enc", K::Text, text("")),
    // Local date-time text in ISO form.
    later_key("last_update_check", K::Text, text("")),
    later_key("station_id", K::Text, text("")),
    later_key("station_name", K::Text, text("")),
    later_key("ward_branch", K::Text, text("")),
};

std::span<const Entry> all();
// Null for a key outside the table.
const Entry *find(std::string_view key);

template <typename T>
constexpr Kind kind_of();
template <> constexpr Kind kind_of<QString>() { return Kind::Text; }
template <> constexpr Kind kind_of<int>() { return Kind::Integer; }
template <> constexpr Kind kind_of<double>() { return Kind::Number; }
template <> constexpr Kind kind_of<bool>() { return Kind::Flag; }
template <> constexpr Kind kind_of<Json>() { return Kind::Object; }
template <> constexpr Kind kind_of<EpochSeconds>() { return Kind::Epoch; }
template <> constexpr Kind kind_of<Theme>() { return Kind::ThemeName; }
template <> constexpr Kind kind_of<AlarmSound>() { return Kind::SoundName; }

} // namespace settings_table

// One key of config.json with the type its typed reads and writes use.
template <typename T>
struct SettingKey
{
    const char *name;
};

// The typed key of a table row. A name missing from the table, or a type
// other than the row's, does not compile.
template <typename T>
consteval SettingKey<T> setting_key(std::string_view name)
{
    for (const settings_table::Entry &e : settings_table::TABLE) {
        if (name == e.key) {
            if (e.kind != settings_table::kind_of<T>())
                throw "the key's type is not the one in the settings table";
            return SettingKey<T>{e.key};
        }
    }
    throw "no such key in the settings table";
}

namespace setting {
inline constexpr auto server_url = setting_key<QString>("server_url");
inline constexpr auto api_timeout = setting_key<int>("api_timeout");
inline constexpr auto mqtt_host = setting_key<QString>("mqtt_host");
inline constexpr auto mqtt_port = setting_key<int>("mqtt_port");
inline constexpr auto mqtt_username = setting_key<QString>("mqtt_username");
inline constexpr auto mqtt_password = setting_key<QString>("mqtt_password");
inline constexpr auto mqtt_keepalive = setting_key<int>("mqtt_keepalive");
inline constexpr auto theme = setting_key<Theme>("theme");
inline constexpr auto language = setting_key<QString>("language");
inline constexpr auto alarm_enabled = setting_key<bool>("alarm_enabled");
inline constexpr auto alarm_type = setting_key<AlarmSound>("alarm_type");
inline constexpr auto alarm_volume = setting_key<double>("alarm_volume");
inline constexpr auto data_retention_days = setting_key<int>("data_retention_days");
inline constexpr auto chart_update_interval = setting_key<int>("chart_update_interval");
inline constexpr auto card_update_interval = setting_key<int>("card_update_interval");
inline constexpr auto grid_rows = setting_key<int>("grid_rows");
inline constexpr auto grid_cols = setting_key<int>("grid_cols");
inline constexpr auto silence_posture_minutes = setting_key<double>("silence_posture_minutes");
inline constexpr auto silence_breathing_pause_minutes = setting_key<double>("silence_breathing_pause_minutes");
inline constexpr auto silence_temperature_minutes = setting_key<double>("silence_temperature_minutes");
inline constexpr auto silence_rapid_breathing_minutes = setting_key<double>("silence_rapid_breathing_minutes");
inline constexpr auto silence_choking_minutes = setting_key<double>("silence_choking_minutes");
inline constexpr auto silence_intense_activity_minutes = setting_key<double>("silence_intense_activity_minutes");
inline constexpr auto silence_technical_minutes = setting_key<double>("silence_technical_minutes");
inline constexpr auto technical_alarm_sound = setting_key<bool>("technical_alarm_sound");
inline constexpr auto access_token = setting_key<QString>("access_token");
inline constexpr auto refresh_token = setting_key<QString>("refresh_token");
inline constexpr auto user_info = setting_key<Json>("user_info");
inline constexpr auto token_expires_at = setting_key<EpochSeconds>("token_expires_at");
inline constexpr auto auto_login = setting_key<bool>("auto_login");
inline constexpr auto remember_password = setting_key<bool>("remember_password");
inline constexpr auto remember_password_expires_at = setting_key<EpochSeconds>("remember_password_expires_at");
inline constexpr auto connection_password_attempts = setting_key<int>("connection_password_attempts");
inline constexpr auto connection_password_lockout_until = setting_key<QString>("connection_password_lockout_until");
inline constexpr auto connection_password_lockout_duration = setting_key<int>("connection_password_lockout_duration");
inline constexpr auto device_detail_password = setting_key<QString>("device_detail_password");
inline constexpr auto device_detail_password_attempts = setting_key<int>("device_detail_password_attempts");
inline constexpr auto device_detail_password_show_tip = setting_key<bool>("device_detail_password_show_tip");
inline constexpr auto offline_timeout_minutes = setting_key<double>("offline_timeout_minutes");
inline constexpr auto escalation_delay_s = setting_key<int>("escalation_delay_s");
inline constexpr auto escalation_message_delay_s = setting_key<int>("escalation_message_delay_s");
inline constexpr auto connection_password = setting_key<QString>("connection_password");
inline constexpr auto alarm_blocked_until = setting_key<EpochSeconds>("alarm_blocked_until");
inline constexpr auto sound_muted_until = setting_key<EpochSeconds>("sound_muted_until");
inline constexpr auto saved_username = setting_key<QString>("saved_username");
inline constexpr auto saved_password_protected = setting_key<QString>("saved_password_protected");
inline constexpr auto saved_password_enc = setting_key<QString>("saved_password_enc");
inline constexpr auto last_update_check = setting_key<QString>("last_update_check");
inline constexpr auto station_id = setting_key<QString>("station_id");
inline constexpr auto station_name = setting_key<QString>("station_name");
inline constexpr auto ward_branch = setting_key<QString>("ward_branch");
} // namespace setting

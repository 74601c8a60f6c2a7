#pragma once

#include "models/silence_settings.h"
#include "utils/json.h"

#include <QString>

// The one configuration store: built-in defaults overlaid by config.json and
// written back whole on every change. Secret keys hold plain values in memory
// and protected text in the file. GUI thread only.
class Settings final : public SilenceSettings
{
public:
    // config_dir: where config.json lives; empty means Qt's AppConfigLocation.
    explicit Settings(const QString &config_dir = QString());
    ~Settings() override;
    Q_DISABLE_COPY_MOVE(Settings)

    Json get(const std::string &key, const Json &fallback = nullptr) const;
    void set(const std::string &key, const Json &value);

    // Typed reads that never throw. The fallback stands in when the key is
    // absent or its value is null or cannot be read as the type: text only
    // from a JSON string; a bool from a boolean or a number (non-zero is
    // true); an int from a number truncated toward zero or text holding an
    // integer, within the int range; a double from a number or text holding one.
    QString get_string(const std::string &key, const QString &fallback = QString()) const;
    bool get_bool(const std::string &key, bool fallback) const;
    int get_int(const std::string &key, int fallback) const;
    double get_double(const std::string &key, double fallback) const;

    // The stored colour theme: "dark" when `theme` says so, else "light".
    QString get_theme() const;

    // The category's silence_*_minutes as a number, when one is stored.
    std::optional<double> silence_minutes(AlarmCategory category) const override;

    QString get_user_token() const;
    void set_user_token(const QString &token, double expires_in = 0);
    Json get_user_info() const;
    void set_user_info(const Json &info);
    bool is_token_valid() const;
    qint64 get_token_remaining_time() const;
    void clear_user_data();

    // This station's own random id, 12 lowercase hex digits: made and stored
    // at the first call, the same after every restart and sign-out. A stored
    // value of another form is replaced.
    QString station_id();
    static constexpr int STATION_ID_CHARS = 12;
    // The name this station shows on what it does for the branch's other
    // stations ("station_name"; empty or unusable: the host name).
    QString station_name() const;

    Json get_mqtt_config() const;
    void set_mqtt_config(const Json &config);

    QString config_dir() const;
    QString config_file_path() const;

    // config.json is read at most this large; a bigger one counts as damaged.
    static constexpr qint64 MAX_FILE_BYTES = 1024 * 1024;
    // What the nurse is to be told at start-up about the file (it could not
    // be read and was set aside, or could not even be set aside); empty when
    // it loaded.
    QString load_notice() const { return m_load_notice; }
    // Where a damaged config.json was moved, or empty.
    QString broken_file_path() const { return m_broken_path; }
    const Json &data() const { return m_data; }

    // The built-in defaults, in file order.
    static const Json &defaults();
    static bool is_secret_key(const std::string &key);
    // The file text of a map: 2-space indent, non-ASCII as is, map order.
    static std::string serialise(const Json &map);

private:
    void _load();
    void _save();
    // Moves the unreadable file aside so no save overwrites it.
    void _set_aside(const QString &reason);

    QString m_dir;
    Json m_data;
    QString m_load_notice;
    QString m_broken_path;
    // Set when a damaged file could not be moved aside: saving would destroy it.
    bool m_save_blocked = false;
};

#pragma once

#include "core/settings_keys.h"
#include "models/silence_settings.h"
#include "utils/json.h"

#include <QString>
#include <QTimer>

#include <memory>

// The one configuration store: the settings table's defaults overlaid by
// config.json and written back whole after each burst of changes. Secret keys
// hold plain values in memory and protected text in the file. GUI thread only.
//
// A change is in memory at once; the file follows when control is back in
// the event loop, so the changes of one slot (the settings dialog's save, a
// sign-in) cost one write, and QSaveFile's sync runs once for them. flush()
// writes at once; it runs when the application is about to quit, at
// destruction and, from main, on a termination signal. Without an event loop
// every change is written at once.
class Settings final : public SilenceSettings
{
public:
    // config_dir: where config.json lives; empty means Qt's AppConfigLocation.
    explicit Settings(const QString &config_dir = QString());
    ~Settings() override;
    Q_DISABLE_COPY_MOVE(Settings)

    // Typed reads and writes by the keys of settings_keys.h. A read never
    // throws: a value that cannot be read as the key's type (see
    // settings_table::Kind) gives the table's default.
    QString value(SettingKey<QString> key) const;
    int value(SettingKey<int> key) const;
    double value(SettingKey<double> key) const;
    bool value(SettingKey<bool> key) const;
    Theme value(SettingKey<Theme> key) const;
    AlarmSound value(SettingKey<AlarmSound> key) const;
    EpochSeconds value(SettingKey<EpochSeconds> key) const;
    Json value(SettingKey<Json> key) const;
    // The stored value as it stands, whatever its type.
    template <typename T>
    Json raw(SettingKey<T> key) const
    {
        return get(key.name, table_value(key.name));
    }

    void set(SettingKey<QString> key, const QString &value);
    void set(SettingKey<int> key, int value);
    void set(SettingKey<double> key, double value);
    void set(SettingKey<bool> key, bool value);
    void set(SettingKey<Theme> key, Theme value);
    void set(SettingKey<AlarmSound> key, AlarmSound value);
    // None is stored as empty text.
    void set(SettingKey<EpochSeconds> key, EpochSeconds value);
    void set(SettingKey<Json> key, const Json &value);

    // The stored colour theme.
    Theme theme() const { return value(setting::theme); }

    Json get(const std::string &key, const Json &fallback = nullptr) const;
    void set(const std::string &key, const Json &value);

    // Writes pending changes now; nothing when there are none.
    void flush();
    bool has_unsaved_changes() const { return m_dirty; }
    // How many times config.json has been written by this store.
    int file_writes() const { return m_file_writes; }

    // Typed reads that never throw. The fallback stands in when the key is
    // absent or its value is null or cannot be read as the type: text only
    // from a JSON string; a bool from a boolean or a number (non-zero is
    // true); an int from a number truncated toward zero or text holding an
    // integer, within the int range; a double from a number or text holding one.
    QString get_string(const std::string &key, const QString &fallback = QString()) const;
    bool get_bool(const std::string &key, bool fallback) const;
    int get_int(const std::string &key, int fallback) const;
    double get_double(const std::string &key, double fallback) const;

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
    // The table's value for a key, null for keys outside it.
    static Json table_value(const char *key);
    void _changed();
    void _load();
    // Seals the secrets and hands the file to the writer; `wait`: until it is on disk.
    void _save(bool wait);
    class FileWriter;
    // Moves the unreadable file aside so no save overwrites it.
    void _set_aside(const QString &reason);

    QString m_dir;
    Json m_data;
    QString m_load_notice;
    QString m_broken_path;
    // Set when a damaged file could not be moved aside: saving would destroy it.
    bool m_save_blocked = false;
    bool m_dirty = false;
    int m_file_writes = 0;
    QTimer m_save_timer;
    std::unique_ptr<FileWriter> m_writer; // made at the first save
};

#include "settings.h"

#include "core/credential_protection.h"
#include "core/setting_ranges.h"
#include "deployment.h"
#include "models/json_value.h"
#include "utils/clock.h"
#include "utils/display_text.h"
#include "utils/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>
#include <QStandardPaths>

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

namespace {

constexpr double DEFAULT_TOKEN_LIFETIME = 259200.0; // three days
constexpr double TOKEN_EXPIRY_MARGIN = 300.0;

constexpr std::array<const char *, 5> SECRET_KEYS = {
    "access_token", "refresh_token", "mqtt_password", "device_detail_password", "connection_password",
};

constexpr std::array<const char *, 5> MQTT_FIELDS = {"host", "port", "username", "password", "keepalive"};

Json build_defaults()
{
    Json d = Json::object();
    d["server_url"] = deployment::SERVER_URL;
    d["api_timeout"] = 30;
    d["mqtt_host"] = deployment::MQTT_HOST;
    d["mqtt_port"] = 1883;
    d["mqtt_username"] = "PC_DASHBOARD";
    d["mqtt_password"] = deployment::DEFAULT_MQTT_PASSWORD;
    d["mqtt_keepalive"] = 60;
    d["theme"] = "dark";
    d["language"] = "zh_CN";
    d["window_geometry"] = nullptr;
    d["window_state"] = nullptr;
    d["alarm_enabled"] = true;
    d["alarm_type"] = "soft";
    d["alarm_volume"] = 0.8;
    d["data_retention_days"] = 3;
    d["chart_update_interval"] = 1000;
    d["card_update_interval"] = 500;
    d["grid_rows"] = 6;
    d["grid_cols"] = 9;
    d["silence_posture_minutes"] = 2;
    d["silence_breathing_pause_minutes"] = 2;
    d["silence_temperature_minutes"] = 2;
    d["silence_rapid_breathing_minutes"] = 20;
    d["silence_choking_minutes"] = 2;
    d["silence_intense_activity_minutes"] = 2;
    d["silence_technical_minutes"] = 2;
    d["technical_alarm_sound"] = true;
    d["access_token"] = "";
    d["refresh_token"] = "";
    d["user_info"] = Json::object();
    d["token_expires_at"] = "";
    d["auto_login"] = false;
    d["remember_password"] = false;
    d["remember_password_expires_at"] = "";
    d["connection_password_attempts"] = 5;
    d["connection_password_lockout_until"] = "";
    d["connection_password_lockout_duration"] = 300;
    d["device_detail_password"] = deployment::DEFAULT_DETAIL_PIN;
    d["device_detail_password_attempts"] = 5;
    d["device_detail_password_show_tip"] = true;
    d["offline_timeout_minutes"] = 3;
    d["escalation_delay_s"] = 30;
    d["escalation_message_delay_s"] = 60;
    d["connection_password"] = deployment::DEFAULT_CONNECTION_PASSWORD;
    return d;
}

bool has_stored_prefix(const std::string &value)
{
    return value.starts_with("dpapi:") || value.starts_with("xor:") || value.starts_with("sbox:");
}

// Where a parse failed, without quoting the text: the file holds secrets.
QString describe_parse_error(const QByteArray &bytes, std::size_t byte)
{
    const qsizetype end = std::min<qsizetype>(bytes.size(), static_cast<qsizetype>(byte > 0 ? byte - 1 : 0));
    qsizetype line = 1;
    qsizetype column = 1;
    for (qsizetype i = 0; i < end; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("invalid JSON at line %1 column %2 (byte %3)").arg(line).arg(column).arg(end);
}

// token_expires_at is a number, or empty text when signed out.
std::optional<double> expiry_of(const Json &value)
{
    if (!value.is_number())
        return std::nullopt;
    const double expires = value.get<double>();
    if (expires == 0 || std::isnan(expires))
        return std::nullopt;
    return expires;
}

void report_load_failure(const QString &reason)
{
    logging::diag(QStringLiteral("加载配置文件失败: ") + reason);
}

void report_save_failure(const QString &reason)
{
    logging::diag(QStringLiteral("保存配置文件失败: ") + reason);
}

constexpr QFileDevice::Permissions OWNER_RW = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions OWNER_RWX = OWNER_RW | QFileDevice::ExeOwner;

} // namespace

Settings::Settings(const QString &config_dir)
    : m_dir(config_dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) : config_dir)
    , m_data(defaults())
{
    QDir().mkpath(m_dir);
    // The file holds the saved user name and the ward's server: not for other users.
    QFile::setPermissions(m_dir, OWNER_RWX);
    credential_protection::set_key_dir(m_dir);
    _load();
}

Settings::~Settings() = default;

const Json &Settings::defaults()
{
    static const Json table = build_defaults();
    return table;
}

bool Settings::is_secret_key(const std::string &key)
{
    for (const char *secret : SECRET_KEYS) {
        if (key == secret)
            return true;
    }
    return false;
}

std::string Settings::serialise(const Json &map)
{
    return map.dump(2, ' ', false, Json::error_handler_t::replace);
}

QString Settings::config_dir() const
{
    return m_dir;
}

QString Settings::config_file_path() const
{
    return m_dir + QStringLiteral("/config.json");
}

Json Settings::get(const std::string &key, const Json &fallback) const
{
    const auto it = m_data.find(key);
    return it == m_data.end() ? fallback : *it;
}

QString Settings::get_string(const std::string &key, const QString &fallback) const
{
    const auto it = m_data.find(key);
    if (it == m_data.end() || !it->is_string())
        return fallback;
    return jsonutil::qs(it->get_ref<const std::string &>());
}

bool Settings::get_bool(const std::string &key, bool fallback) const
{
    const auto it = m_data.find(key);
    if (it == m_data.end())
        return fallback;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0.0;
    return fallback;
}

int Settings::get_int(const std::string &key, int fallback) const
{
    const auto it = m_data.find(key);
    return it == m_data.end() ? fallback : json_value::to_int(*it).value_or(fallback);
}

double Settings::get_double(const std::string &key, double fallback) const
{
    const auto it = m_data.find(key);
    return it == m_data.end() ? fallback : json_value::to_double(*it).value_or(fallback);
}

QString Settings::get_theme() const
{
    return get_string("theme") == u"dark" ? QStringLiteral("dark") : QStringLiteral("light");
}

std::optional<double> Settings::silence_minutes(AlarmCategory category) const
{
    const auto it = m_data.find(info_of(category).silence_setting);
    return it == m_data.end() ? std::nullopt : json_value::to_double(*it);
}

void Settings::set(const std::string &key, const Json &value)
{
    try {
        m_data[key] = value;
    } catch (const std::exception &) {
        return;
    }
    _save();
}

void Settings::_load()
{
    try {
        const QString path = config_file_path();
        if (!QFileInfo::exists(path))
            return;
        if (!QFileInfo(path).isFile()) {
            // Not a file the program wrote: nothing to move aside, saving fails on its own.
            report_load_failure(QStringLiteral("not a regular file"));
            return;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            _set_aside(file.errorString());
            return;
        }
        if (file.size() > MAX_FILE_BYTES) {
            _set_aside(QStringLiteral("file of %1 bytes is larger than %2").arg(file.size()).arg(MAX_FILE_BYTES));
            return;
        }
        const QByteArray bytes = file.read(MAX_FILE_BYTES + 1);
        if (file.error() != QFileDevice::NoError) {
            _set_aside(file.errorString());
            return;
        }
        file.close();
        // Deep nesting would overflow the stack inside the parser: every start would crash.
        if (!jsonutil::nesting_within_limit(bytes)) {
            _set_aside(QStringLiteral("JSON nested too deeply"));
            return;
        }
        Json parsed;
        try {
            parsed = Json::parse(bytes.constBegin(), bytes.constEnd());
        } catch (const Json::parse_error &e) {
            _set_aside(describe_parse_error(bytes, e.byte));
            return;
        }
        if (!parsed.is_object()) {
            _set_aside(QStringLiteral("top-level value is not a JSON object"));
            return;
        }

        Json loaded = defaults();
        for (auto it = parsed.begin(); it != parsed.end(); ++it)
            loaded[it.key()] = it.value();

        for (const char *key : SECRET_KEYS) {
            Json &value = loaded[key];
            if (!value.is_string())
                continue;
            const std::string stored = value.get<std::string>();
            if (!has_stored_prefix(stored))
                continue; // an older file kept it in the clear
            const QString plain = credential_protection::_unprotect(jsonutil::qs(stored), m_dir);
            value = plain.isEmpty() ? defaults()[key] : Json(jsonutil::ss(plain));
        }
        setting_ranges::clamp_all(loaded);
        m_data = std::move(loaded);
    } catch (const std::exception &e) {
        m_data = defaults();
        _set_aside(QString::fromUtf8(e.what()));
    }
}

void Settings::_set_aside(const QString &reason)
{
    report_load_failure(reason);
    m_data = defaults();
    const QString path = config_file_path();
    const QString stamp = clock_source::now_datetime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".broken-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".broken-") + stamp + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(path, target)) {
        QFile::setPermissions(target, OWNER_RW);
        m_broken_path = target;
        logging::diag(QStringLiteral("损坏的配置文件已另存为: ") + target);
        m_load_notice = QStringLiteral("配置文件无法读取，已另存为 %1，本次使用默认设置。")
                            .arg(QFileInfo(target).fileName());
        return;
    }
    // Left where it is, it must not be overwritten with defaults.
    m_save_blocked = true;
    logging::diag(QStringLiteral("无法移走损坏的配置文件，本次不保存设置: ") + path);
    m_load_notice = QStringLiteral("配置文件无法读取，本次使用默认设置，修改的设置不会保存。");
}

void Settings::_save()
{
    if (m_save_blocked) {
        report_save_failure(QStringLiteral("the damaged config.json is kept as it is"));
        return;
    }
    try {
        Json out = m_data;
        for (const char *key : SECRET_KEYS) {
            const auto it = out.find(key);
            if (it == out.end() || it->is_null())
                continue;
            const std::string plain = it->is_string() ? it->get<std::string>() : it->dump();
            if (plain.empty())
                continue;
            const QString sealed = credential_protection::_protect(jsonutil::qs(plain), m_dir);
            if (sealed.isEmpty()) {
                // Never fall back to writing the secret in the clear.
                report_save_failure(QStringLiteral("cannot protect %1").arg(QLatin1String(key)));
                return;
            }
            *it = jsonutil::ss(sealed);
        }
        const std::string text = serialise(out);

        // Unbuffered, so a short write (disk full) shows in write()'s count;
        // a buffered flush can drop the rest and commit() would still succeed.
        QSaveFile file(config_file_path());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            report_save_failure(file.errorString());
            return;
        }
        const auto size = static_cast<qint64>(text.size());
        const qint64 written = file.write(text.data(), size);
        if (written != size) {
            const QString reason = file.error() != QFileDevice::NoError
                                       ? file.errorString()
                                       : QStringLiteral("wrote %1 of %2 bytes").arg(written).arg(size);
            file.cancelWriting();
            report_save_failure(reason);
            return;
        }
        file.setPermissions(OWNER_RW);
        if (!file.commit())
            report_save_failure(file.errorString());
        else
            QFile::setPermissions(config_file_path(), OWNER_RW);
    } catch (const std::exception &e) {
        report_save_failure(QString::fromUtf8(e.what()));
    }
}

QString Settings::get_user_token() const
{
    const Json token = get("access_token", "");
    return token.is_string() ? jsonutil::qs(token.get<std::string>()) : QString();
}

void Settings::set_user_token(const QString &token, double expires_in)
{
    set("access_token", jsonutil::ss(token));
    const double lifetime = expires_in != 0 ? expires_in : DEFAULT_TOKEN_LIFETIME;
    set("token_expires_at", clock_source::now() + lifetime);
}

Json Settings::get_user_info() const
{
    const Json info = get("user_info", Json::object());
    return info.is_object() ? info : Json::object();
}

void Settings::set_user_info(const Json &info)
{
    set("user_info", info);
}

bool Settings::is_token_valid() const
{
    if (get_user_token().isEmpty())
        return false;
    const auto expires = expiry_of(get("token_expires_at", ""));
    if (!expires)
        return false;
    return clock_source::now() < *expires - TOKEN_EXPIRY_MARGIN;
}

qint64 Settings::get_token_remaining_time() const
{
    const auto expires = expiry_of(get("token_expires_at", ""));
    if (!expires)
        return 0;
    const double remaining = std::trunc(*expires - clock_source::now());
    if (!(remaining > 0))
        return 0;
    if (remaining >= static_cast<double>(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(remaining);
}

void Settings::clear_user_data()
{
    set("access_token", "");
    set("refresh_token", "");
    set("user_info", Json::object());
    set("token_expires_at", "");
}

QString Settings::station_name() const
{
    const auto usable = [](const QString &name) {
        return !name.isEmpty() && name.size() <= 32 && display_text::cleaned(name) == name;
    };
    const QString stored = get_string("station_name").trimmed();
    if (usable(stored))
        return stored;
    const QString host = QSysInfo::machineHostName().left(32);
    return usable(host) ? host : QStringLiteral("工作站");
}

QString Settings::station_id()
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{%1}$").arg(STATION_ID_CHARS));
    const QString stored = get_string("station_id");
    if (form.match(stored).hasMatch())
        return stored;
    const quint64 bits = QRandomGenerator::system()->generate64() & ((quint64(1) << (4 * STATION_ID_CHARS)) - 1);
    const QString made = QStringLiteral("%1").arg(bits, STATION_ID_CHARS, 16, QLatin1Char('0'));
    set("station_id", jsonutil::ss(made));
    return made;
}

Json Settings::get_mqtt_config() const
{
    Json config = Json::object();
    for (const char *field : MQTT_FIELDS)
        config[field] = get(std::string("mqtt_") + field);
    return config;
}

void Settings::set_mqtt_config(const Json &config)
{
    if (!config.is_object())
        return;
    for (auto it = config.begin(); it != config.end(); ++it) {
        for (const char *field : MQTT_FIELDS) {
            if (it.key() == field) {
                set(std::string("mqtt_") + field, it.value());
                break;
            }
        }
    }
}

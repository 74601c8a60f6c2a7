#include "settings.h"

#include "core/credential_protection.h"
#include "core/setting_ranges.h"
#include "core/settings_keys.h"
#include "deployment.h"
#include "models/json_value.h"
#include "utils/clock.h"
#include "utils/display_text.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>
#include <QThread>
#include <QStandardPaths>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

namespace {

constexpr double DEFAULT_TOKEN_LIFETIME = 259200.0; // three days
// Seconds before the stored expiry at which is_token_valid() already answers false: an expiry of
// 10000 is refused from 9700 on.
constexpr double TOKEN_EXPIRY_MARGIN = 300.0;

// The stored keys carry an "mqtt_" prefix: "port" here is mqtt_port in the map. Reading and
// writing the MQTT config share this list, so a field left out is neither returned nor accepted.
constexpr std::array<const char *, 5> MQTT_FIELDS = {"host", "port", "username", "password", "keepalive"};

Json build_defaults()
{
    Json d = Json::object();
    for (const settings_table::Entry &e : settings_table::all()) {
        if (e.in_file)
            d[e.key] = e.value.json();
    }
    return d;
}

// Protected text is recognised by its prefix alone; _load() keeps a secret without one of these as
// it stands.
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
    // Zero and NaN count as no expiry at all, so the callers never do arithmetic with them.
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
// A directory needs the execute bit as well; without it even the owner could not open the files
// inside.
constexpr QFileDevice::Permissions OWNER_RWX = OWNER_RW | QFileDevice::ExeOwner;

// One write of config.json: whole or not at all.
void write_config(const QString &path, const std::string &text)
{
    // Unbuffered, so a short write (disk full) shows in write()'s count;
    // a buffered flush can drop the rest and commit() would still succeed.
    QSaveFile file(path);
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
        QFile::setPermissions(path, OWNER_RW);
}

} // namespace

// Writes config.json on a thread of its own: the file's sync on a busy disk
// can take a second, and the screen must not wait for it. The latest text
// wins; wait() returns once everything handed over is on disk (or failed).
class Settings::FileWriter final
{
public:
    explicit FileWriter(QString path)
        : m_path(std::move(path))
        , m_thread([this] { _run(); })
    {
    }
    ~FileWriter()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join(); // what is pending is written first
    }
    Q_DISABLE_COPY_MOVE(FileWriter)

    void submit(std::string text)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_pending = std::move(text);
            m_has_pending = true;
        }
        m_wake.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_has_pending && !m_busy; });
    }

private:
    void _run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || m_has_pending; });
            if (!m_has_pending)
                return; // stopped with nothing left
            const std::string text = std::exchange(m_pending, {});
            m_has_pending = false;
            m_busy = true;
            lock.unlock();
            write_config(m_path, text);
            lock.lock();
            m_busy = false;
            m_idle.notify_all();
        }
    }

    const QString m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::string m_pending;
    bool m_has_pending = false;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread; // last: started once the members above exist
};

Settings::Settings(const QString &config_dir)
    : m_dir(config_dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) : config_dir)
    , m_data(defaults())
{
    QDir().mkpath(m_dir);
    // The file holds the saved user name and the ward's server: not for other users.
    QFile::setPermissions(m_dir, OWNER_RWX);
    credential_protection::set_key_dir(m_dir);
    _load();
    m_save_timer.setSingleShot(true);
    m_save_timer.setInterval(0);
    m_save_timer.callOnTimeout([this] {
        if (!m_dirty)
            return;
        m_dirty = false;
        _save(false);
    });
    if (const QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, &m_save_timer, [this] { flush(); });
}

Settings::~Settings()
{
    flush();
}

// Built once on first use and constant afterwards, so the reference stays valid; callers copy the
// map before changing it.
const Json &Settings::defaults()
{
    static const Json table = build_defaults();
    return table;
}

bool Settings::is_secret_key(const std::string &key)
{
    const settings_table::Entry *entry = settings_table::find(key);
    return entry && entry->secret;
}

std::string Settings::serialise(const Json &map)
{
    // The replace handler turns invalid UTF-8 into U+FFFD. The library's strict default would
    // throw instead, and one bad string would keep the whole map from being saved.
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
    // Only an absent key gets the fallback; a key stored as null returns that null.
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

Json Settings::table_value(const char *key)
{
    const settings_table::Entry *entry = settings_table::find(key);
    return entry ? entry->value.json() : Json();
}

QString Settings::value(SettingKey<QString> key) const
{
    const Json fallback = table_value(key.name);
    return get_string(key.name, fallback.is_string() ? jsonutil::qs(fallback.get<std::string>()) : QString());
}

int Settings::value(SettingKey<int> key) const
{
    return get_int(key.name, json_value::to_int(table_value(key.name)).value_or(0));
}

double Settings::value(SettingKey<double> key) const
{
    return get_double(key.name, json_value::to_double(table_value(key.name)).value_or(0.0));
}

bool Settings::value(SettingKey<bool> key) const
{
    return get_bool(key.name, json_value::truthy(table_value(key.name)));
}

Theme Settings::value(SettingKey<Theme> key) const
{
    // Not the table's "dark" for a value of another type: only "dark" is dark.
    return theme_names::parse(get_string(key.name));
}

AlarmSound Settings::value(SettingKey<AlarmSound> key) const
{
    return alarm_sound_names::parse(get_string(key.name));
}

EpochSeconds Settings::value(SettingKey<EpochSeconds> key) const
{
    const auto it = m_data.find(key.name);
    if (it == m_data.end())
        return json_value::to_double(table_value(key.name));
    return json_value::to_double(*it);
}

Json Settings::value(SettingKey<Json> key) const
{
    const Json fallback = table_value(key.name);
    const Json stored = get(key.name, fallback);
    return stored.type() == fallback.type() ? stored : fallback;
}

void Settings::set(SettingKey<QString> key, const QString &value)
{
    set(key.name, Json(jsonutil::ss(value)));
}

void Settings::set(SettingKey<int> key, int value)
{
    set(key.name, Json(value));
}

void Settings::set(SettingKey<double> key, double value)
{
    set(key.name, Json(value));
}

void Settings::set(SettingKey<bool> key, bool value)
{
    set(key.name, Json(value));
}

void Settings::set(SettingKey<Theme> key, Theme value)
{
    set(key.name, Json(jsonutil::ss(theme_names::name_of(value))));
}

void Settings::set(SettingKey<AlarmSound> key, AlarmSound value)
{
    set(key.name, Json(jsonutil::ss(alarm_sound_names::name_of(value))));
}

void Settings::set(SettingKey<EpochSeconds> key, EpochSeconds value)
{
    set(key.name, value ? Json(*value) : Json(""));
}

void Settings::set(SettingKey<Json> key, const Json &value)
{
    set(std::string(key.name), value);
}

std::optional<double> Settings::silence_minutes(AlarmCategory category) const
{
    const auto it = m_data.find(info_of(category).silence_setting);
    // An absent key and an unreadable value both give null, not the built-in default, so the
    // caller has to decide what applies.
    return it == m_data.end() ? std::nullopt : json_value::to_double(*it);
}

void Settings::set(const std::string &key, const Json &value)
{
    try {
        m_data[key] = value;
    } catch (const std::exception &) {
        return;
    }
    _changed();
}

void Settings::_changed()
{
    m_dirty = true;
    // Without an event loop to come back to, nothing would ever write it.
    if (!QCoreApplication::instance() || m_save_timer.thread() != QThread::currentThread()) {
        flush();
        return;
    }
    if (!m_save_timer.isActive())
        m_save_timer.start();
}

void Settings::flush()
{
    m_save_timer.stop();
    if (m_dirty) {
        m_dirty = false;
        _save(true);
    } else if (m_writer) {
        m_writer->wait(); // a save already handed over
    }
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

        for (const settings_table::Entry &entry : settings_table::all()) {
            if (!entry.secret)
                continue;
            const char *key = entry.key;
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

// After a successful rename the path is free, and the next save creates a new config.json from the
// defaults plus the change. Either outcome leaves a text in m_load_notice.
void Settings::_set_aside(const QString &reason)
{
    report_load_failure(reason);
    m_data = defaults();
    const QString path = config_file_path();
    const QString stamp = clock_source::now_datetime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".broken-") + stamp;
    // A second file set aside within the same second gets the ending "-2", the next "-3".
    // QFile::rename refuses an existing target, and that refusal would block saving below.
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".broken-") + stamp + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(path, target)) {
        // The damaged copy can still hold secrets, so it gets the same owner-only access as the
        // live file.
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

void Settings::_save(bool wait)
{
    if (m_save_blocked) {
        report_save_failure(QStringLiteral("the damaged config.json is kept as it is"));
        return;
    }
    try {
        Json out = m_data;
        for (const settings_table::Entry &entry : settings_table::all()) {
            if (!entry.secret)
                continue;
            const char *key = entry.key;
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
        std::string text = serialise(out);
        ++m_file_writes;
        if (!m_writer)
            m_writer = std::make_unique<FileWriter>(config_file_path());
        m_writer->submit(std::move(text));
        if (wait)
            m_writer->wait();
    } catch (const std::exception &e) {
        report_save_failure(QString::fromUtf8(e.what()));
    }
}

QString Settings::get_user_token() const
{
    return value(setting::access_token);
}

void Settings::set_user_token(const QString &token, double expires_in)
{
    set(setting::access_token, token);
    const double lifetime = expires_in != 0 ? expires_in : DEFAULT_TOKEN_LIFETIME;
    set(setting::token_expires_at, clock_source::now() + lifetime);
}

Json Settings::get_user_info() const
{
    return value(setting::user_info);
}

void Settings::set_user_info(const Json &info)
{
    set(setting::user_info, info);
}

bool Settings::is_token_valid() const
{
    if (get_user_token().isEmpty())
        return false;
    const auto expires = expiry_of(raw(setting::token_expires_at));
    if (!expires)
        return false;
    return clock_source::now() < *expires - TOKEN_EXPIRY_MARGIN;
}

qint64 Settings::get_token_remaining_time() const
{
    const auto expires = expiry_of(raw(setting::token_expires_at));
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
    set(setting::access_token, QString());
    set(setting::refresh_token, QString());
    set(setting::user_info, Json::object());
    set(setting::token_expires_at, std::nullopt);
}

QString Settings::station_name() const
{
    const auto usable = [](const QString &name) {
        return !name.isEmpty() && name.size() <= 32 && display_text::cleaned(name) == name;
    };
    const QString stored = value(setting::station_name).trimmed();
    if (usable(stored))
        return stored;
    const QString host = QSysInfo::machineHostName().left(32);
    return usable(host) ? host : QStringLiteral("工作站");
}

QString Settings::station_id()
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{%1}$").arg(STATION_ID_CHARS));
    const QString stored = value(setting::station_id);
    if (form.match(stored).hasMatch())
        return stored;
    const quint64 bits = QRandomGenerator::system()->generate64() & ((quint64(1) << (4 * STATION_ID_CHARS)) - 1);
    const QString made = QStringLiteral("%1").arg(bits, STATION_ID_CHARS, 16, QLatin1Char('0'));
    set(setting::station_id, made);
    return made;
}

// The keys come back without their prefix, the password in plain form, and a field missing from
// the map as null.
Json Settings::get_mqtt_config() const
{
    Json config = Json::object();
    for (const char *field : MQTT_FIELDS)
        config[field] = get(std::string("mqtt_") + field);
    return config;
}

// A partial object is fine: fields not named keep their value, and names outside the list are
// ignored. Each accepted field is one set(), hence one file write.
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

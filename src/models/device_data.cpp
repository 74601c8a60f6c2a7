/*
 * Turns the JSON messages of one device into its in-memory record and answers queries about it.
 * Status messages and data messages enter by separate methods; each reads the members it knows,
 * stores the values, runs the matching alarm checks, and then stamps the contact time and emits a
 * signal. Values are stored before their checks because most checks take no reading as an
 * argument. Alarm settings are held twice, as raw JSON and as typed rules, and the typed copy must
 * be rebuilt after every change to the raw one. Input that cannot be used is ignored or logged,
 * and the message handlers let no standard exception out.
 */
#include "device_data.h"

#include "models/json_value.h"
#include "utils/clock.h"
#include "utils/display_text.h"
#include "utils/logging.h"

#include <QDate>
#include <QDateTime>

#include <cmath>
#include <stdexcept>
#include <string_view>

namespace {

// Seeds the settings of a new record. Later updates overwrite key by key, so a key the server does
// not send keeps the value given here.
Json default_alarm_settings()
{
    return Json{
        {"high_temp_alarm_enabled", true},
        {"high_temp_threshold", 38.0},
        {"low_temp_alarm_enabled", false},
        {"low_temp_threshold", 32.5},
        {"choking_alarm_enabled", false},
        {"prone_sleep_alarm", false},
        {"left_side_alarm", false},
        {"right_side_alarm", false},
        {"standing_alarm", false},
        {"walking_alarm", false},
        {"crawling_alarm", false},
        {"handstand_alarm", false},
        {"breathing_pause_alarm_enabled", true},
        {"breathing_pause_seconds", 15},
        {"rapid_breathing_alarm_enabled", false},
        {"rapid_breathing_threshold", 60},
        {"intense_activity_alarm_enabled", false},
    };
}

// A value quoted in a diagnostic line, cut short so a flood of junk stays readable.
QString quoted(const Json &value)
{
    QString text = json_value::plain_text(value);
    // A text of 130 characters comes out as its first 120 plus three dots; one of exactly 120
    // stays whole.
    if (text.size() > 120)
        text = text.left(120) + QStringLiteral("...");
    return text;
}

constexpr std::string_view BLANKS = " \t\n\r\f\v";

bool is_ascii(std::string_view text)
{
    for (const char c : text) {
        // Plain char may be signed, and then a byte such as 0xE4 is negative and would pass as
        // below 0x80; the cast prevents that.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The result is a view into the caller's text and is valid only while that text lives.
std::string_view trim_ascii(std::string_view text)
{
    const auto first = text.find_first_not_of(BLANKS);
    // Covers empty and all-blank text; substr with npos as its start would throw.
    if (first == std::string_view::npos)
        return {};
    // For "  ab " the first non-blank is at 2 and the last at 3, so the length is 3 - 2 + 1 = 2.
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Trims and case-folds a device text before the lookup. The ASCII path keeps
// the common case free of allocations; other text goes through Qt's Unicode rules.
template <typename E, typename FromLatin1, typename FromUnicode>
std::optional<E> parse_device_text(const std::string &raw, bool upper, FromLatin1 from_latin1,
                                   FromUnicode from_unicode)
{
    // Only ASCII blanks go here. A text padded with, say, a no-break space fails the ASCII test
    // below and is trimmed by Qt instead.
    const std::string_view text = trim_ascii(raw);
    if (is_ascii(text)) {
        char buffer[24];
        // Keeps the loop below inside the buffer. Exactly 24 characters still fit, since the view
        // made from the buffer carries its length and needs no terminator; longer ASCII text is
        // rejected without a lookup.
        if (text.size() > sizeof buffer)
            return std::nullopt;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // Folding by character range keeps the result independent of the C locale, which
            // toupper and tolower follow. Digits and punctuation pass through as they are.
            if (upper)
                buffer[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            else
                buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        // The view points into the local buffer, so the lookup has to finish with it before
        // returning.
        return from_latin1(QLatin1String(buffer, static_cast<qsizetype>(text.size())));
    }
    // Starts again from raw, because trimmed() removes both ASCII and Unicode blanks.
    const QString trimmed = QString::fromStdString(raw).trimmed();
    return from_unicode(upper ? trimmed.toUpper() : trimmed.toLower());
}

// Postures are looked up in upper case and sleep states in lower case, so " prone " reaches the
// lookup as "PRONE".
std::optional<PostureType> parse_posture(const std::string &raw)
{
    return parse_device_text<PostureType>(
        raw, true, [](QLatin1String t) { return posture_from_value(t); },
        [](const QString &t) { return posture_from_value(QStringView(t)); });
}

std::optional<SleepStatus> parse_sleep(const std::string &raw)
{
    return parse_device_text<SleepStatus>(
        raw, false, [](QLatin1String t) { return sleep_status_from_value(t); },
        [](const QString &t) { return sleep_status_from_value(QStringView(t)); });
}

// Text members of the device information: numbers (a room number sent as
// 101) become their text, null and containers become empty.
QString info_text(const Json &value)
{
    // The type is tested first because get_ref throws when the value is not a string.
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    if (value.is_number() || value.is_boolean())
        return json_value::plain_text(value);
    return QString();
}

// Accepts year-month-day with or without leading zeros: "2024-3-5" and "2024-03-05" give the same
// date. A text with a time attached fails, because its third part is longer than two characters.
std::optional<QDate> parse_birthday(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('-'));
    if (parts.size() != 3)
        return std::nullopt;
    int numbers[3] = {0, 0, 0};
    const int widths[3] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        const QString &part = parts[i];
        if (part.isEmpty() || part.size() > widths[i])
            return std::nullopt;
        // toInt alone would also accept a sign such as "+5". With only ASCII digits and at most
        // four of them, the conversion below can neither fail nor overflow.
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        }
        numbers[i] = part.toInt();
    }
    // The digit checks let impossible dates such as 2023-02-30 through; QDate marks them invalid.
    const QDate date(numbers[0], numbers[1], numbers[2]);
    if (!date.isValid() || numbers[0] < 1)
        return std::nullopt;
    return date;
}

} // namespace

int AlarmSet::size() const
{
    int count = 0;
    // Each step clears the lowest set bit, so the loop runs once per alarm in the set: binary 1010
    // becomes 1000, then 0, and the count is 2.
    for (unsigned bits = m_bits; bits != 0; bits &= bits - 1)
        ++count;
    return count;
}

std::vector<AlarmType> AlarmSet::types() const
{
    std::vector<AlarmType> out;
    // Relies on the AlarmType values running from 0 to ALARM_TYPE_COUNT - 1 without gaps; the
    // order of the result is the order of the enum.
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        if (contains(static_cast<AlarmType>(i)))
            out.push_back(static_cast<AlarmType>(i));
    }
    return out;
}

QStringList AlarmSet::values() const
{
    QStringList out;
    for (const AlarmType type : types())
        out.append(value_of(type));
    return out;
}

// The address is lower-cased once here, and every signal carries that form. The silence pointer is
// kept as given and not deleted by this class, so its owner must keep it valid for as long as the
// record uses it.
DeviceData::DeviceData(const QString &mac, const Json &device_info, const SilenceSettings *silence,
                       QObject *parent)
    : QObject(parent)
    , mac_address(mac.toLower())
    , m_silence(silence)
    , m_alarm_settings(default_alarm_settings())
{
    if (device_info.is_object()) {
        // The id is read only at construction; update_device_info leaves it alone. A value that is
        // no integer gives 0.
        if (const auto it = device_info.find("id"); it != device_info.end())
            device_id = json_value::to_int(*it).value_or(0);
        // Called directly rather than through update_device_info, so construction emits no signal.
        _apply_info(device_info);
    }
    // Needed even without device information, so that the typed rules match the default settings
    // from the start.
    _rebuild_rule_settings();
}

DeviceData::~DeviceData() = default;

// Writes only the members that are present: an absent key keeps the old value, while a null clears
// a text to empty.
bool DeviceData::_apply_info(const Json &info)
{
    // Pairs each JSON key with the field it fills; a further text member needs only a row here.
    const std::pair<const char *, QString *> texts[] = {
        {"baby_name", &baby_name},
        {"baby_birthday", &baby_birthday},
        {"room_number", &room_number},
        {"remarks", &remarks},
    };
    bool present = false;
    for (const auto &[key, field] : texts) {
        if (const auto it = info.find(key); it != info.end()) {
            // Cleaned once here: no card, dialog or log line meets the server's controls.
            *field = display_text::cleaned(info_text(*it));
            present = true;
        }
    }
    if (const auto it = info.find("is_special_care"); it != info.end()) {
        is_special_care = json_value::to_flag(*it);
        present = true;
    }
    return present;
}

void DeviceData::update_device_info(const Json &info)
{
    // Copied even when unchanged; any member present refreshes the card.
    if (info.is_object() && _apply_info(info))
        emit status_updated(mac_address, value_of(status));
}

void DeviceData::update_alarm_settings(const Json &settings)
{
    // Merges instead of replacing: a message with only high_temp_threshold changes that one key.
    // The rebuild has to follow the merge, or the rules would go on using the old values.
    if (settings.is_object()) {
        for (auto it = settings.begin(); it != settings.end(); ++it)
            m_alarm_settings[it.key()] = it.value();
    }
    // Choking and intense activity have no rule behind them: always off.
    m_alarm_settings["choking_alarm_enabled"] = false;
    m_alarm_settings["intense_activity_alarm_enabled"] = false;
    _rebuild_rule_settings();
}

// Derives the typed rules from the raw JSON. A key missing there falls back to the default of
// AlarmRuleSettings.
void DeviceData::_rebuild_rule_settings()
{
    const AlarmRuleSettings defaults;
    const auto flag = [this](const char *key, bool fallback) {
        const auto it = m_alarm_settings.find(key);
        return it == m_alarm_settings.end() ? fallback : json_value::to_flag(*it);
    };
    // A threshold that is not a number keeps the built-in one rather than
    // silently disabling the comparison.
    const auto number = [this](const char *key, double fallback) {
        const auto it = m_alarm_settings.find(key);
        return it == m_alarm_settings.end() ? fallback : json_value::to_double(*it).value_or(fallback);
    };
    // Filled as a local and assigned in one step at the end, so an exception on the way leaves the
    // previous rules whole.
    AlarmRuleSettings r;
    r.high_temp_alarm_enabled = flag("high_temp_alarm_enabled", defaults.high_temp_alarm_enabled);
    r.high_temp_threshold = number("high_temp_threshold", defaults.high_temp_threshold);
    r.low_temp_alarm_enabled = flag("low_temp_alarm_enabled", defaults.low_temp_alarm_enabled);
    r.low_temp_threshold = number("low_temp_threshold", defaults.low_temp_threshold);
    r.prone_sleep_alarm = flag("prone_sleep_alarm", false);
    r.left_side_alarm = flag("left_side_alarm", false);
    r.right_side_alarm = flag("right_side_alarm", false);
    r.standing_alarm = flag("standing_alarm", false);
    r.walking_alarm = flag("walking_alarm", false);
    r.crawling_alarm = flag("crawling_alarm", false);
    r.handstand_alarm = flag("handstand_alarm", false);
    r.breathing_pause_alarm_enabled = flag("breathing_pause_alarm_enabled", defaults.breathing_pause_alarm_enabled);
    r.breathing_pause_seconds = number("breathing_pause_seconds", defaults.breathing_pause_seconds);
    r.rapid_breathing_alarm_enabled = flag("rapid_breathing_alarm_enabled", defaults.rapid_breathing_alarm_enabled);
    r.rapid_breathing_threshold = number("rapid_breathing_threshold", defaults.rapid_breathing_threshold);
    m_rules = r;
}

// ---------------------------------------------------------------- status

void DeviceData::process_status_message(const Json &message)
{
    try {
        // Thrown rather than returned so that this case ends in the same log line as other bad
        // input.
        if (!message.is_object())
            throw std::invalid_argument("状态消息不是 JSON 对象");
        // A failure here skips the time stamps below: a malformed message does not count as
        // contact. An object with an unknown event, or none, does count.
        _apply_status_event(message);
        _clear_technical_on_contact();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("处理状态消息失败: ") + QString::fromUtf8(e.what()));
        return;
    }
    try {
        last_seen = clock_source::now();
        // offline_since takes this same steady value, but only while it is empty, so repeated
        // disconnect messages keep the time of the first one.
        last_seen_steady = clock_source::steady();
        // A sensor its gateway reports disconnected is unwatched from now on.
        if (status != DeviceStatus::ONLINE && !offline_since)
            offline_since = last_seen_steady;
        else if (status == DeviceStatus::ONLINE)
            offline_since.reset();
        // Emitted for every accepted status message, even when no field changed.
        emit status_updated(mac_address, value_of(status));
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("处理状态消息失败: ") + QString::fromUtf8(e.what()));
    }
}

void DeviceData::_apply_status_event(const Json &message)
{
    const auto event_it = message.find("event");
    if (event_it == message.end() || !event_it->is_string())
        return;
    const std::string &event = event_it->get_ref<const std::string &>();
    // Gives the reference below something to bind to, so a message without "value" is treated just
    // like one with a null value, and nothing is copied.
    static const Json null_value;
    const auto value_it = message.find("value");
    const Json &value = value_it == message.end() ? null_value : *value_it;

    // For events whose whole content is one number. The exception is caught in
    // process_status_message, and because it is thrown before the assignment the old value stays.
    const auto integer_or_throw = [&value](const char *what) {
        const auto converted = json_value::to_int(value);
        if (!converted)
            throw std::invalid_argument(std::string(what) + " 的值不是整数: " + quoted(value).toStdString());
        return *converted;
    };

    // The combined form carries several members at once. One that is absent, null or not an
    // integer is skipped and the others still apply, unlike the single-value events below, which
    // throw.
    if (event == "device_status") {
        if (const auto it = message.find("rssi"); it != message.end() && !it->is_null()) {
            if (const auto v = json_value::to_int(*it))
                rssi = *v;
        }
        if (const auto it = message.find("battery"); it != message.end() && !it->is_null()) {
            if (const auto v = json_value::to_int(*it)) {
                // Stored first because the battery check takes no argument and must find the new
                // level in the field.
                battery_level = *v;
                _check_battery_alarm();
            }
        }
        if (const auto it = message.find("connected"); it != message.end()) {
            bluetooth_connected = json_value::to_flag(*it);
            status = bluetooth_connected ? DeviceStatus::ONLINE : DeviceStatus::OFFLINE;
        }
        m_status_payload_received = true;
    } else if (event == "rssi") {
        // A null returns rssi to its initial -100, which get_signal_strength_level shows as level
        // 0.
        rssi = value.is_null() ? -100 : integer_or_throw("rssi");
        m_status_payload_received = true;
    } else if (event == "battery") {
        // A null stands for no known level; it shows as 0 but is kept from the battery check so
        // that it is not judged as a real reading.
        battery_level = value.is_null() ? 0 : integer_or_throw("battery");
        if (!value.is_null())
            _check_battery_alarm();
        m_status_payload_received = true;
    } else if (event == "connected") {
        bluetooth_connected = true;
        status = DeviceStatus::ONLINE;
        m_status_payload_received = true;
    } else if (event == "disconnect") {
        bluetooth_connected = false;
        status = DeviceStatus::OFFLINE;
        m_status_payload_received = true;
    } else if (event == "birthday") {
        // The record is not overwritten, a difference is only logged. The comparison is of texts,
        // so "2024-3-5" against "2024-03-05" is reported too.
        const QString on_device = json_value::plain_text(value);
        if (on_device != baby_birthday)
            logging::diag(QStringLiteral("设备 %1 的生日 %2 与记录 %3 不一致")
                              .arg(mac_address, quoted(value), baby_birthday));
    }
}

// ---------------------------------------------------------------- data

void DeviceData::process_data_message(const Json &message)
{
    if (!message.is_object()) {
        logging::diag(QStringLiteral("处理数据消息失败: 消息不是 JSON 对象"));
        return;
    }
    // Both clocks are read once, so the history entries and last_seen of one message carry the
    // same wall time.
    const double now = clock_source::now();
    const double steady = clock_source::steady();
    bool changed = false;
    try {
        // Fixed order, whatever the order in the text: later members see the
        // effects of earlier ones (the rules rely on it).
        if (const auto it = message.find("pos"); it != message.end())
            _take_posture(*it, now, changed);
        if (const auto it = message.find("temp"); it != message.end())
            _take_temperature(*it, now, steady, changed);
        // Temperature has been taken by now, so the wave below is tested for the cold-sensor block
        // against this message's temperature, not the previous one.
        if (const auto it = message.find("rr"); it != message.end())
            _take_breathing_rate(*it, now, steady, changed);
        if (const auto it = message.find("wave"); it != message.end())
            _take_breathing_wave(*it, now, steady, changed);
        if (const auto it = message.find("warning"); it != message.end())
            _take_warning(*it, changed);
        if (const auto it = message.find("sleep"); it != message.end())
            _take_sleep(*it, now, changed);
        // A message holding nothing but a repeated posture leaves changed false: no contact time
        // is stamped and no signal goes out.
        if (changed) {
            last_seen = now;
            last_seen_steady = steady;
            // A reading proves the link, so the device turns online even without a "connected"
            // event; bluetooth_connected is left to the status messages.
            status = DeviceStatus::ONLINE;
            offline_since.reset();
            _clear_technical_on_contact();
            // Emitted last, so that connected slots find the whole record already updated.
            emit data_updated(mac_address, message);
        }
    } catch (const std::exception &e) {
        // Members taken before the exception keep their new values, but data_updated is not
        // emitted.
        logging::diag(QStringLiteral("处理数据消息失败: ") + QString::fromUtf8(e.what()));
    }
}

void DeviceData::_take_posture(const Json &value, double now, bool &changed)
{
    if (!value.is_string())
        return;
    const auto posture = parse_posture(value.get_ref<const std::string &>());
    if (!posture)
        return;
    data_received_flags.posture = true;
    // The history holds changes of posture only, whereas temperature and breathing rate add an
    // entry for each reading.
    if (*posture != current_posture) {
        current_posture = *posture;
        posture_history.push_back({now, *posture});
        changed = true;
    }
    // A repeated posture still counts toward the streak.
    _check_posture_alarm();
}

void DeviceData::_take_temperature(const Json &value, double now, double steady, bool &changed)
{
    const auto reading = json_value::to_double(value);
    if (!reading)
        return;
    // Must precede the calls below: neither the temperature check nor the block test is handed the
    // reading.
    temperature = *reading;
    data_received_flags.temperature = true;
    temperature_history.push_back({now, *reading});
    changed = true;
    _check_temperature_alarm(steady);
    // One of the two runs on every reading, so both have to tolerate being called again in the
    // state they lead to.
    if (_temperature_block_applies())
        _enter_temperature_block();
    else
        _leave_temperature_block();
    _update_not_worn(steady);
}

void DeviceData::_take_breathing_rate(const Json &value, double now, double steady, bool &changed)
{
    const auto reading = json_value::to_int(value);
    if (!reading)
        return;
    breathing_rate = *reading;
    data_received_flags.breathing_rate = true;
    breathing_rate_history.push_back({now, *reading});
    changed = true;
    _check_rapid_breathing_alarm(steady);
}

void DeviceData::_take_breathing_wave(const Json &value, double now, double steady, bool &changed)
{
    const auto reading = json_value::to_double(value);
    if (!reading)
        return;
    // A cold sensor is not worn: its wave says nothing about breathing.
    if (_temperature_block_applies()) {
        // Returns before anything is stored: breathing_wave keeps its last value, the history gets
        // no entry and the pause rule does not see the reading.
        _enter_temperature_block();
        return;
    }
    _leave_temperature_block();
    breathing_wave = *reading;
    data_received_flags.breathing_wave = true;
    breathing_wave_history.push_back({now, *reading});
    changed = true;
    _check_breathing_pause_alarm(*reading, steady);
}

void DeviceData::_take_warning(const Json &value, bool &changed)
{
    // The two texts are compared exactly, without the trimming and case folding used for posture
    // and sleep. Any other text leaves warning_event as it was.
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        if (text == "choking")
            warning_event = WarningType::CHOKING;
        else if (text == "hiact")
            warning_event = WarningType::HIGH_ACTIVITY;
    }
    // Set for any value, so the mere presence of the member counts as contact.
    changed = true;
}

void DeviceData::_take_sleep(const Json &value, double now, bool &changed)
{
    if (!value.is_string()) {
        logging::diag(QStringLiteral("睡眠状态不是文本, 已忽略: ") + quoted(value));
        return;
    }
    const auto sleep = parse_sleep(value.get_ref<const std::string &>());
    if (sleep) {
        data_received_flags.sleep = true;
        if (*sleep != sleep_status) {
            sleep_status = *sleep;
            sleep_history.push_back({now, *sleep});
            changed = true;
        }
        // Runs for a repeated status as well, not just on a change. The steady clock is read here
        // because only the wall time is passed in.
        _update_not_worn(clock_source::steady());
    } else if (sleep_status != SleepStatus::UNKNOWN) {
        // Text that matches no status must not leave the last known one standing as current. No
        // history entry is written for it.
        sleep_status = SleepStatus::UNKNOWN;
        data_received_flags.sleep = true;
    }
}

// ---------------------------------------------------------------- queries

int DeviceData::get_baby_age_days() const
{
    // A missing or unreadable birthday gives 0, the same as a birth today, so callers cannot tell
    // the two apart by the number.
    const auto birthday = parse_birthday(baby_birthday);
    if (!birthday)
        return 0;
    // Counts calendar days: from 2024-03-01 to 2024-03-11 it gives 10. A birthday in the future
    // gives a negative number.
    return static_cast<int>(birthday->daysTo(clock_source::now_datetime().date()));
}

QString DeviceData::get_connection_status_text() const
{
    // Without a default label the compiler can warn when a new status has no text here.
    switch (status) {
    case DeviceStatus::ONLINE:
        return QStringLiteral("在线");
    case DeviceStatus::OFFLINE:
        return QStringLiteral("离线");
    case DeviceStatus::CONNECTING:
        return QStringLiteral("连接中");
    case DeviceStatus::ERROR:
        return QStringLiteral("错误");
    }
    return QString();
}

int DeviceData::get_signal_strength_level() const
{
    // The limits must be tested from strongest to weakest, since each test relies on the ones
    // before it having failed: -65 misses -50 and -60, meets -70 and gives 2.
    if (rssi >= -50)
        return 4;
    if (rssi >= -60)
        return 3;
    if (rssi >= -70)
        return 2;
    if (rssi >= -80)
        return 1;
    return 0;
}

int DeviceData::get_signal_percent() const
{
    const int r = rssi;
    // The percentage runs in a straight line from 1 at -96 to 100 at -10; values beyond either end
    // are held there.
    if (r >= -10)
        return 100;
    if (r <= -96)
        return 1;
    // Same operation order as the published formula; rint rounds ties to even.
    const double percent = 1.0 + ((r + 96) / 86.0) * 99.0;
    // At -53 the formula gives 1 + (43 / 86) * 99 = 50.5, which becomes 50, where rounding half up
    // would give 51.
    const int rounded = static_cast<int>(std::nearbyint(percent));
    return std::clamp(rounded, 1, 100);
}

bool DeviceData::has_received_data(const QString &kind) const
{
    if (kind == u"posture")
        return data_received_flags.posture;
    if (kind == u"temperature")
        return data_received_flags.temperature;
    if (kind == u"breathing_rate")
        return data_received_flags.breathing_rate;
    if (kind == u"breathing_wave")
        return data_received_flags.breathing_wave;
    if (kind == u"sleep")
        return data_received_flags.sleep;
    // An unknown or misspelt kind reads as not received, with no error.
    return false;
}

// Whether the condition holds now: a latched alarm is shown on its line, but
// the value that ended it is no longer an alarming value.
bool DeviceData::is_posture_alarm_active() const { return alarm_condition(AlarmType::POSTURE_ABNORMAL).active; }

bool DeviceData::is_temperature_alarm_active() const
{
    return alarm_condition(AlarmType::HIGH_TEMP).active || alarm_condition(AlarmType::LOW_TEMP).active;
}

bool DeviceData::is_breathing_pause_alarm_active() const { return alarm_condition(AlarmType::BREATHING_WEAK).active; }

bool DeviceData::is_rapid_breathing_alarm_active() const { return alarm_condition(AlarmType::BREATHING_RAPID).active; }

QDateTime DeviceData::last_seen_datetime() const
{
    if (!last_seen)
        return QDateTime();
    // Rounded, not cut off: a time such as 1700000000.123 has no exact double, and truncating
    // could lose a millisecond.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(*last_seen * 1000.0)));
}

Json DeviceData::get_breathing_pause_alarm_debug_info() const
{
    const double now = clock_source::steady();
    double actual = 0.0;
    // The start time is on the steady clock, so it may only be subtracted from a steady time. The
    // result is rounded to tenths: 7.26 seconds shows as 7.3.
    if (m_rule_state.is_breathing_pause_timing && m_rule_state.breathing_pause_start_time)
        actual = std::round((now - *m_rule_state.breathing_pause_start_time) * 10.0) / 10.0;
    Json alarms = Json::array();
    for (const QString &type : current_alarms.values())
        alarms.push_back(type.toStdString());
    // threshold_seconds shows the stored setting as it is, even one the rules could not read as a
    // number and replaced by the default. The contains test is needed because operator[] on a
    // const Json must not be given a missing key.
    return Json{
        {"breathing_wave", breathing_wave},
        {"is_timing", m_rule_state.is_breathing_pause_timing},
        {"actual_pause_duration", actual},
        {"display_seconds", get_breathing_pause_seconds()},
        {"threshold_seconds", m_alarm_settings.contains("breathing_pause_seconds")
                                  ? m_alarm_settings["breathing_pause_seconds"]
                                  : Json(m_rules.breathing_pause_seconds)},
        {"alarm_enabled", m_rules.breathing_pause_alarm_enabled},
        {"alarm_silenced", is_alarm_silenced(AlarmCategory::BREATHING_PAUSE)},
        {"current_temperature", temperature},
        {"temperature_threshold", 34.0},
        {"temp_blocks_alarm", _temperature_block_applies()},
        {"current_alarms", alarms},
        {"alarm_active", is_breathing_pause_alarm_active()},
    };
}

// A snapshot of identity, link, latest readings and alarms. Histories, settings and contact times
// are left out, and enums are written as their value texts.
Json DeviceData::to_dict() const
{
    Json alarms = Json::array();
    for (const QString &type : current_alarms.values())
        alarms.push_back(type.toStdString());
    return Json{
        {"mac_address", mac_address.toStdString()},
        {"device_id", device_id},
        {"baby_name", baby_name.toStdString()},
        {"baby_birthday", baby_birthday.toStdString()},
        {"room_number", room_number.toStdString()},
        {"is_special_care", is_special_care},
        {"remarks", remarks.toStdString()},
        {"status", value_of(status).toStdString()},
        {"rssi", rssi},
        {"battery_level", battery_level},
        {"bluetooth_connected", bluetooth_connected},
        {"current_posture", value_of(current_posture).toStdString()},
        {"temperature", temperature},
        {"breathing_rate", breathing_rate},
        {"breathing_wave", breathing_wave},
        {"sleep_status", value_of(sleep_status).toStdString()},
        {"current_alarms", alarms},
        {"alarm_message", alarm_message.toStdString()},
    };
}

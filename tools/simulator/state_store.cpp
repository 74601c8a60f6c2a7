/*
 * Implements the simulator's REST operations on one in-memory JSON document, from login to device
 * and alarm-setting edits. A request body is checked for types first, without the lock; then
 * `m_mutex` is taken, `m_state` is read or changed, and a change is written out through
 * `save_locked` before the lock is released. Helpers with `_locked` in their name, and
 * `save_or_warn`, expect the caller to hold that mutex, which is not recursive. The constructor
 * fills in the default keys, and `load` lays a stored file over them, so it belongs before any
 * operation that saves. The slow password hashing runs between two short locked sections.
 */
#include "state_store.h"

#include <sodium.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace sim {

namespace {

// The members a client may set. `id` and `mac_address` are absent, so `update_device` ignores them
// in a body and a device keeps its identity.
const char *const INFO_KEYS[] = {"baby_name", "baby_birthday", "room_number", "is_special_care", "remarks"};

// These two lists drive the type checks in `update_alarm_settings`. A key added to
// `default_alarm_settings` must be added to one of them too, or a value of any JSON type would be
// stored for it.
const char *const BOOL_SETTINGS[] = {
    "high_temp_alarm_enabled", "low_temp_alarm_enabled", "choking_alarm_enabled", "prone_sleep_alarm",
    "left_side_alarm", "right_side_alarm", "standing_alarm", "walking_alarm", "crawling_alarm",
    "handstand_alarm", "breathing_pause_alarm_enabled", "rapid_breathing_alarm_enabled",
    "intense_activity_alarm_enabled"};
const char *const NUMBER_SETTINGS[] = {
    "high_temp_threshold", "low_temp_threshold", "breathing_pause_seconds", "rapid_breathing_threshold"};

const char *const SURNAMES[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周",
                                "徐", "孙", "马", "朱", "胡", "郭", "何", "林", "高", "罗"};

// Wall-clock time rather than a steady clock, because token expiry times are saved to the file and
// must still mean the same after a restart.
double now_epoch()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The same text always gives the same digest, so `check_token` can find a token by comparing
// strings. Password hashes carry a random salt and have to go through `crypto_pwhash_str_verify`
// instead.
std::string sha256_hex(const std::string &text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    // Two hex digits per byte plus the terminating NUL that `sodium_bin2hex` writes: 32 bytes need
    // 65 characters.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// 32 random bytes become a token of 64 hex characters.
std::string random_token()
{
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

std::string local_date_days_ago(int days)
{
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    // `localtime_r` fills the caller's own struct; plain `localtime` would share one static buffer
    // between threads.
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Twelve hex digits once the separators are gone; the stored form keeps the
// caller's separators, lower-cased, because the dashboard keys topics by it.
std::optional<std::string> mac_digits(const std::string &mac)
{
    // This form is only for comparing: `A4-C1-38-00-00-01` and `a4:c1:38:00:00:01` both give
    // `a4c138000001`. Separators are skipped wherever they stand; only the digits are counted.
    std::string digits;
    for (char c : mac) {
        if (c == ':' || c == '-')
            continue;
        // The cast matters because `isxdigit` and `tolower` are undefined for negative values,
        // which a plain `char` can hold for non-ASCII bytes.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (digits.size() != 12)
        return std::nullopt;
    return digits;
}

bool is_date_text(const std::string &s)
{
    // Empty text is accepted, so a birthday may be left out or cleared.
    if (s.empty())
        return true;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// Checks the type of each device information member present in `body`.
std::optional<std::string> check_info_types(const Json &body)
{
    for (const char *key : INFO_KEYS) {
        // Looking up a missing key with `[]` on a const object is undefined, so absence is tested
        // first. An absent member passes; one present as null fails the type check below.
        if (!body.contains(key))
            continue;
        const Json &v = body[key];
        const bool ok = std::string(key) == "is_special_care" ? v.is_boolean() : v.is_string();
        if (!ok)
            return std::string("字段类型无效: ") + key;
        // `get<std::string>` cannot throw here, since the type check above has already returned
        // for anything but a string.
        if (std::string(key) == "baby_birthday" && !is_date_text(v.get<std::string>()))
            return "出生日期格式无效，应为 YYYY-MM-DD";
    }
    return std::nullopt;
}

// The defaults overlaid by what was stored, so an old state file gains new keys.
Json stored_alarm_settings(const Json &device)
{
    // A device with no `alarm_settings` object simply gets the defaults. The result is a copy; the
    // device itself changes only when `update_alarm_settings` stores it back.
    Json settings = StateStore::default_alarm_settings();
    const auto it = device.find("alarm_settings");
    if (it != device.end() && it->is_object())
        for (const auto &[key, value] : it->items())
            settings[key] = value;
    return settings;
}

} // namespace

ApiResult error_result(int status, const std::string &detail)
{
    return {status, Json{{"detail", detail}}};
}

StateStore::StateStore(std::string path, double token_ttl_s)
    : m_path(std::move(path))
    , m_token_ttl_s(token_ttl_s)
{
    // The const methods read these keys with `[]`, which needs them to exist, so each key used at
    // the top level must get a default here.
    m_state = Json{{"center_name", "示范月子中心"},
                   {"branch_name", "一号分店"},
                   {"accounts", Json::array()},
                   {"tokens", Json::array()},
                   {"next_id", 1},
                   {"devices", Json::array()}};
}

bool StateStore::load(std::string &error)
{
    std::lock_guard lock(m_mutex);
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
        // Opening fails both for a missing file and for one that cannot be read. Only the first is
        // a new state; treating the second as new would let the next save replace existing data.
        if (std::filesystem::exists(m_path)) {
            error = "cannot read state file " + m_path;
            return false;
        }
        m_new = true;
        return true;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
    Json loaded = Json::parse(text.str(), nullptr, false);
    // The order counts: `value()` throws on anything but an object, so that test comes first.
    // `next_id` must be an integer because new devices take their id from it.
    if (loaded.is_discarded() || !loaded.is_object() || !loaded.value("devices", Json()).is_array()
        || !loaded.value("next_id", Json()).is_number_integer()) {
        error = "state file " + m_path + " is not a simulator state";
        return false;
    }
    // Copying key by key leaves the constructor's default in place for a key the file lacks.
    // Nothing has been copied if a check above failed.
    for (auto &[key, value] : loaded.items())
        m_state[key] = value;
    m_new = false;
    return true;
}

void StateStore::set_branch(const std::string &center_name, const std::string &branch_name)
{
    // An empty name means "leave as it is", so either name can be changed alone.
    std::lock_guard lock(m_mutex);
    if (!center_name.empty())
        m_state["center_name"] = center_name;
    if (!branch_name.empty())
        m_state["branch_name"] = branch_name;
    save_or_warn();
}

std::string StateStore::generated_mac(int index)
{
    // 17 characters and a NUL. The index fills the last three bytes: 300 is 0x12c and gives
    // `a4:c1:38:00:01:2c`. Indexes from 0 to 0xffffff give distinct addresses.
    char buf[18];
    std::snprintf(buf, sizeof buf, "a4:c1:38:%02x:%02x:%02x", (index >> 16) & 0xff, (index >> 8) & 0xff,
                  index & 0xff);
    return buf;
}

Json StateStore::default_alarm_settings()
{
    // Besides the values, this fixes which keys exist: `update_alarm_settings` takes a key from a
    // request only if it is in the merged settings.
    return Json{{"high_temp_alarm_enabled", true},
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
                {"intense_activity_alarm_enabled", false}};
}

void StateStore::seed_devices(int count)
{
    std::lock_guard lock(m_mutex);
    // Numbering starts at 1 on each call, so a second call would repeat the same MACs, names and
    // rooms under new ids.
    for (int i = 1; i <= count; ++i) {
        const long long id = m_state["next_id"].get<long long>();
        m_state["next_id"] = id + 1;
        // Devices 7, 14, 21 and so on are marked for special care and get the matching remark.
        const bool special = i % 7 == 0;
        // The 20 surnames repeat, and a number keeps later names apart: device 1 is 王宝宝, device 21
        // is 王宝宝2 and device 41 is 王宝宝3.
        std::string name = std::string(SURNAMES[(i - 1) % 20]) + "宝宝";
        if (i > 20)
            name += std::to_string((i - 1) / 20 + 1);
        // Birthdays fall 1 to 40 days back: device 1 gives 1 + 3 = 4 days, device 13 gives 1 + 39
        // = 40, device 40 gives 1 + 0 = 1.
        m_state["devices"].push_back(Json{{"id", id},
                                          {"mac_address", generated_mac(i)},
                                          {"baby_name", name},
                                          {"baby_birthday", local_date_days_ago(1 + (i * 3) % 40)},
                                          {"room_number", std::to_string(8100 + i)},
                                          {"is_special_care", special},
                                          {"remarks", special ? "早产儿，注意保暖" : ""},
                                          {"alarm_settings", default_alarm_settings()}});
    }
    // One save after the loop, not one per device, since each save rewrites the whole file.
    save_or_warn();
}

bool StateStore::set_account_password(const std::string &username, const std::string &password,
                                      std::string &error)
{
    std::string stored;
    {
        // The lock covers only the copy of the stored hash; verifying and hashing would otherwise
        // hold up the other operations.
        std::lock_guard lock(m_mutex);
        for (const Json &a : m_state["accounts"])
            if (a.value("username", "") == username)
                stored = a.value("password_hash", "");
    }
    // Zero means the password matches. The stored hash then stays and the file is not rewritten.
    if (!stored.empty() && crypto_pwhash_str_verify(stored.c_str(), password.c_str(), password.size()) == 0)
        return true;

    char hash[crypto_pwhash_STRBYTES];
    // The hash text includes its salt and cost limits, so it is all that later verification needs.
    // The call fails when the memory it asks for is not available.
    if (crypto_pwhash_str(hash, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0) {
        error = "out of memory while hashing the password";
        return false;
    }
    std::lock_guard lock(m_mutex);
    Json &accounts = m_state["accounts"];
    for (auto it = accounts.begin(); it != accounts.end(); ++it)
        if (it->value("username", "") == username) {
            // Erasing invalidates the iterator, so the loop must stop here. Removing the old entry
            // first keeps a single one for this user name.
            accounts.erase(it);
            break;
        }
    accounts.push_back(Json{{"username", username}, {"password_hash", hash}});
    // Unlike the operations that call `save_or_warn`, this one reports a failed save to its
    // caller. The new hash stays in effect in memory even then.
    return save_locked(error);
}

bool StateStore::has_account(const std::string &username) const
{
    std::lock_guard lock(m_mutex);
    for (const Json &a : m_state["accounts"])
        if (a.value("username", "") == username)
            return true;
    return false;
}

bool StateStore::has_any_account() const
{
    std::lock_guard lock(m_mutex);
    return !m_state["accounts"].empty();
}

ApiResult StateStore::login(const Json &body)
{
    // `value()` throws on a non-object, so `is_object()` has to be tested first. A missing member
    // becomes null and fails `is_string()`.
    if (!body.is_object() || !body.value("username", Json()).is_string()
        || !body.value("password", Json()).is_string())
        return error_result(422, "请求参数无效: 需要 username 和 password");
    const std::string username = body["username"].get<std::string>();
    const std::string password = body["password"].get<std::string>();

    // Stays empty for an unknown user, which below gives the same 401 as a wrong password.
    std::string stored;
    Json user_info;
    {
        std::lock_guard lock(m_mutex);
        for (const Json &a : m_state["accounts"])
            if (a.value("username", "") == username)
                stored = a.value("password_hash", "");
        const std::string center = m_state["center_name"].get<std::string>();
        const std::string branch = m_state["branch_name"].get<std::string>();
        user_info = Json{{"type", "branch"},
                         {"username", username},
                         {"center_name", center},
                         {"branch_name", branch},
                         {"work_unit", center + " - " + branch}};
    }
    // The hash check is slow by design: keep it outside the lock.
    if (stored.empty() || crypto_pwhash_str_verify(stored.c_str(), password.c_str(), password.size()) != 0)
        return error_result(401, "用户名或密码错误");

    // The plain token exists only in this reply; the state keeps its digest, so it cannot be read
    // back later.
    const std::string token = random_token();
    const double now = now_epoch();
    {
        std::lock_guard lock(m_mutex);
        Json kept = Json::array();
        // Each login drops the tokens that have expired, which keeps the list from growing without
        // end. Live tokens stay, so a user can hold several sessions at once.
        for (const Json &t : m_state["tokens"])
            if (t.value("expires_at", 0.0) > now)
                kept.push_back(t);
        kept.push_back(Json{{"token_sha256", sha256_hex(token)},
                            {"username", username},
                            {"expires_at", now + m_token_ttl_s}});
        m_state["tokens"] = std::move(kept);
        save_or_warn();
    }
    return {200, Json{{"access_token", token},
                      {"token_type", "bearer"},
                      {"expires_in", static_cast<long long>(m_token_ttl_s)},
                      {"user_info", user_info}}};
}

std::optional<std::string> StateStore::check_token(const std::string &token)
{
    if (token.empty())
        return std::nullopt;
    const std::string digest = sha256_hex(token);
    const double now = now_epoch();
    std::lock_guard lock(m_mutex);
    for (const Json &t : m_state["tokens"]) {
        if (t.value("token_sha256", "") != digest)
            continue;
        // A token is already invalid at the exact second it expires, matching the `> now` test in
        // `login`. The stale entry is left for the next login to remove.
        if (t.value("expires_at", 0.0) <= now)
            return std::nullopt;
        return t.value("username", "");
    }
    return std::nullopt;
}

void StateStore::expire_all_tokens()
{
    std::lock_guard lock(m_mutex);
    m_state["tokens"] = Json::array();
    // Saved at once, so that a restart does not bring the old sessions back.
    save_or_warn();
}

ApiResult StateStore::branch_info() const
{
    std::lock_guard lock(m_mutex);
    return {200, Json{{"center_name", m_state["center_name"]},
                      {"branch_name", m_state["branch_name"]},
                      {"device_count", m_state["devices"].size()}}};
}

Json StateStore::device_info(const Json &device)
{
    Json info;
    // Alarm settings are left out because they have their own operation. A member missing from the
    // stored device comes out as null, so replies have the same keys in the same order.
    for (const char *key : {"id", "mac_address", "baby_name", "baby_birthday", "room_number", "is_special_care",
                            "remarks"})
        info[key] = device.value(key, Json());
    return info;
}

// The pointer leads into the `devices` array. Use it only while the mutex is held and before
// devices are added or removed, which can move the elements.
Json *StateStore::find_device_locked(long long id)
{
    for (Json &d : m_state["devices"])
        if (d.value("id", -1LL) == id)
            return &d;
    return nullptr;
}

const Json *StateStore::find_device_locked(long long id) const
{
    for (const Json &d : m_state["devices"])
        if (d.value("id", -1LL) == id)
            return &d;
    return nullptr;
}

ApiResult StateStore::list_devices() const
{
    std::lock_guard lock(m_mutex);
    Json list = Json::array();
    for (const Json &d : m_state["devices"])
        list.push_back(device_info(d));
    return {200, list};
}

ApiResult StateStore::create_device(const Json &body, std::string &created_mac)
{
    if (!body.is_object())
        return error_result(422, "请求体必须是JSON对象");
    if (!body.value("mac_address", Json()).is_string())
        return error_result(422, "缺少字段: mac_address");
    std::string mac = body["mac_address"].get<std::string>();
    // Only the case is changed; `mac` keeps its separators and is what gets stored, while `digits`
    // serves for validation and the duplicate test.
    for (char &c : mac)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto digits = mac_digits(mac);
    if (!digits)
        return error_result(422, "MAC地址格式无效");
    // Has to precede the `body.value(...)` calls below, which throw when a member has the wrong
    // type.
    if (auto bad = check_info_types(body))
        return error_result(422, *bad);

    // Held from the duplicate test to the insertion, so two requests for the same MAC cannot both
    // pass.
    std::lock_guard lock(m_mutex);
    for (const Json &d : m_state["devices"])
        if (mac_digits(d.value("mac_address", "")) == digits)
            return error_result(400, "设备已存在");
    const long long id = m_state["next_id"].get<long long>();
    // The counter only goes up, so the id of a deleted device is not given to a new one.
    m_state["next_id"] = id + 1;
    Json device{{"id", id},
                {"mac_address", mac},
                {"baby_name", body.value("baby_name", "")},
                {"baby_birthday", body.value("baby_birthday", "")},
                {"room_number", body.value("room_number", "")},
                {"is_special_care", body.value("is_special_care", false)},
                {"remarks", body.value("remarks", "")},
                {"alarm_settings", default_alarm_settings()}};
    m_state["devices"].push_back(device);
    save_or_warn();
    // Set only on success; the error returns leave the caller's string untouched.
    created_mac = mac;
    return {200, Json{{"message", "设备创建成功"}, {"data", device_info(device)}}};
}

ApiResult StateStore::get_device(long long id) const
{
    std::lock_guard lock(m_mutex);
    const Json *d = find_device_locked(id);
    if (!d)
        return error_result(404, "设备不存在");
    return {200, device_info(*d)};
}

ApiResult StateStore::update_device(long long id, const Json &body)
{
    if (!body.is_object())
        return error_result(422, "请求体必须是JSON对象");
    if (auto bad = check_info_types(body))
        return error_result(422, *bad);
    std::lock_guard lock(m_mutex);
    Json *d = find_device_locked(id);
    if (!d)
        return error_result(404, "设备不存在");
    // A partial update: members missing from the body keep their stored values.
    for (const char *key : INFO_KEYS)
        if (body.contains(key))
            (*d)[key] = body[key];
    save_or_warn();
    return {200, Json{{"message", "设备更新成功"}, {"data", device_info(*d)}}};
}

ApiResult StateStore::delete_device(long long id, std::string &deleted_mac)
{
    std::lock_guard lock(m_mutex);
    Json &devices = m_state["devices"];
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (it->value("id", -1LL) != id)
            continue;
        // Copied before the erase, which destroys the element. The function returns straight after
        // it because `it` is no longer valid.
        deleted_mac = it->value("mac_address", "");
        devices.erase(it);
        save_or_warn();
        return {200, Json{{"message", "设备删除成功"}, {"id", id}}};
    }
    return error_result(404, "设备不存在");
}

ApiResult StateStore::get_alarm_settings(long long id) const
{
    std::lock_guard lock(m_mutex);
    const Json *d = find_device_locked(id);
    if (!d)
        return error_result(404, "设备不存在");
    Json settings = stored_alarm_settings(*d);
    return {200, settings};
}

ApiResult StateStore::update_alarm_settings(long long id, const Json &body)
{
    if (!body.is_object())
        return error_result(422, "请求体必须是JSON对象");
    // All types are checked before anything is changed, so a body with one bad value changes
    // nothing.
    for (const char *key : BOOL_SETTINGS)
        if (body.contains(key) && !body[key].is_boolean())
            return error_result(422, std::string("字段类型无效: ") + key);
    for (const char *key : NUMBER_SETTINGS)
        if (body.contains(key) && !body[key].is_number())
            return error_result(422, std::string("字段类型无效: ") + key);

    std::lock_guard lock(m_mutex);
    Json *d = find_device_locked(id);
    if (!d)
        return error_result(404, "设备不存在");
    // Working on the merged set means a device stored with fewer keys gets the complete set
    // written back. With a body of `high_temp_threshold` 37.5 and an unknown key, only the
    // threshold changes.
    Json settings = stored_alarm_settings(*d);
    // Only the known keys are kept; anything else in the body is ignored.
    for (auto &[key, value] : settings.items())
        if (body.contains(key))
            value = body[key];
    (*d)["alarm_settings"] = settings;
    save_or_warn();
    return {200, Json{{"message", "报警设置更新成功"}, {"data", settings}}};
}

std::vector<std::string> StateStore::device_macs() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const Json &d : m_state["devices"])
        out.push_back(d.value("mac_address", ""));
    return out;
}

bool StateStore::save_locked(std::string &error) const
{
    namespace fs = std::filesystem;
    // The temporary file sits beside the target, so both are on the same file system and the
    // rename can replace the old file in one step. A failed write leaves the old file as it was.
    const std::string tmp = m_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = "cannot write " + tmp;
            return false;
        }
        out << m_state.dump(2) << '\n';
        // Flushing pushes buffered data out now, so that a full disk shows in the stream state
        // tested next. The enclosing block then closes the file before it is renamed.
        out.flush();
        if (!out) {
            error = "cannot write " + tmp;
            return false;
        }
    }
    std::error_code ec;
    // It holds password and token hashes: keep it private to the user.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    fs::rename(tmp, m_path, ec);
    if (ec) {
        error = "cannot replace " + m_path + ": " + ec.message();
        return false;
    }
    return true;
}

void StateStore::save_or_warn() const
{
    // A failed save does not undo the change or fail the request. As each save writes the whole
    // state, the next one that succeeds includes it.
    std::string error;
    if (!save_locked(error))
        std::cerr << "nursery-sim: " << error << std::endl;
}

} // namespace sim

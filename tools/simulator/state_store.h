#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Json = nlohmann::ordered_json;

// The answer of one REST operation: status code and JSON body.
struct ApiResult {
    int status = 200;
    Json body;
};

ApiResult error_result(int status, const std::string &detail);

// The simulated server's data: the branch, its accounts, the issued tokens and
// the device list with each device's alarm settings. Everything is kept in one
// JSON file, rewritten whole (and atomically) after every change, so a
// restarted simulator serves the same ids, devices and sessions.
// Passwords and tokens are stored only as hashes.
class StateStore
{
public:
    StateStore(std::string path, double token_ttl_s);
    StateStore(const StateStore &) = delete;
    StateStore &operator=(const StateStore &) = delete;

    // Reads the file; a missing file is a new state. False with `error` on
    // an unreadable or malformed file (it is never overwritten then).
    bool load(std::string &error);
    bool is_new() const { return m_new; }

    void set_branch(const std::string &center_name, const std::string &branch_name);
    // Adds `count` generated devices (MAC, room, baby, birthday, default alarm settings).
    void seed_devices(int count);
    // Stores a password hash for the account unless the stored one already matches.
    bool set_account_password(const std::string &username, const std::string &password, std::string &error);
    bool has_account(const std::string &username) const;
    bool has_any_account() const;

    ApiResult login(const Json &body);
    // The user name of a valid bearer token, or nothing.
    std::optional<std::string> check_token(const std::string &token);
    void expire_all_tokens();

    ApiResult branch_info() const;
    ApiResult list_devices() const;
    ApiResult create_device(const Json &body, std::string &created_mac);
    ApiResult get_device(long long id) const;
    ApiResult update_device(long long id, const Json &body);
    ApiResult delete_device(long long id, std::string &deleted_mac);
    ApiResult get_alarm_settings(long long id) const;
    ApiResult update_alarm_settings(long long id, const Json &body);

    std::vector<std::string> device_macs() const;

    static Json default_alarm_settings();
    static std::string generated_mac(int index);

private:
    bool save_locked(std::string &error) const;
    void save_or_warn() const;
    Json *find_device_locked(long long id);
    const Json *find_device_locked(long long id) const;
    static Json device_info(const Json &device);

    std::string m_path;
    double m_token_ttl_s;
    bool m_new = true;
    mutable std::mutex m_mutex;
    Json m_state;
};

} // namespace sim

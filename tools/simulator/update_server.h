#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace sim {

// The maker's update site: a text manifest, a JSON update service and
// installer files (with their ".sig" files beside them). Tests publish what
// they need over control paths; every file can be made to misbehave (no
// Content-Length, a slow body, a connection dropped midway, a flipped byte).
// Thread-safe: httplib runs handlers on a pool.
class UpdateServer
{
public:
    // What the REST server lends: its faults, its request log, and the mark
    // that keeps its error handler off answers a route gave itself.
    struct Hooks {
        std::function<bool(const httplib::Request &, httplib::Response &)> fault; // true: a fault answered
        std::function<void(const httplib::Request &, int)> record;
        std::function<void()> routed;
    };

    UpdateServer() = default;
    UpdateServer(const UpdateServer &) = delete;
    UpdateServer &operator=(const UpdateServer &) = delete;

    void add_routes(httplib::Server &server, Hooks hooks);
    // Wakes slow bodies so the server can shut down.
    void stop();

private:
    using Json = nlohmann::ordered_json;
    struct File {
        std::shared_ptr<const std::string> content; // null: generated pattern of `size` bytes
        std::size_t size = 0;
        bool no_length = false;     // chunked transfer, no Content-Length
        int chunk_size = 64 * 1024;
        int chunk_delay_ms = 0;     // pause before every chunk
        long long abort_after = -1; // drop the connection after this many body bytes
        bool corrupt = false;       // serve with the first byte flipped
    };

    void serve_file(const std::string &name, httplib::Response &res);
    Json set_options(const std::string &name, const Json &body, int &status);
    bool pause(int ms);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::optional<std::string> m_manifest;
    std::optional<Json> m_service_answer;
    Json m_last_service_request;
    std::map<std::string, File> m_files;
};

} // namespace sim

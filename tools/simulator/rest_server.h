#pragma once

#include "device_publisher.h"
#include "options.h"
#include "state_store.h"
#include "update_server.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace sim {

// A test-only misbehaviour of one path: wait, then answer with a given
// status and body, or drop the connection without any answer.
struct Fault {
    std::string method; // empty: every method
    int delay_ms = 0;
    int status = 0;     // 0: answer normally after the delay
    std::string body;
    std::string content_type;
    bool close = false;
    int times = -1;     // applications left; -1 until cleared
};

// The centre's REST server, plus control paths under /_sim/ that tests and
// demonstrations use to switch scenarios, inject faults and read counters.
class RestServer
{
public:
    RestServer(const Options &options, StateStore &state, DevicePublisher &publisher);
    ~RestServer();
    RestServer(const RestServer &) = delete;
    RestServer &operator=(const RestServer &) = delete;

    // Binds the listening socket; returns the port or -1.
    int bind(const std::string &host, int port);
    // Serves until stop(); runs on the caller's thread.
    bool listen();
    void stop();

private:
    using Operation = std::function<ApiResult(const httplib::Request &)>;

    void add_routes();
    void handle(const httplib::Request &req, httplib::Response &res, const Operation &op);
    // True when a fault answered (or dropped) the request.
    bool apply_fault(const httplib::Request &req, httplib::Response &res);
    // Empty when the bearer token is valid; otherwise the 401 answer.
    std::optional<ApiResult> check_auth(const httplib::Request &req) const;
    void record(const httplib::Request &req, int status);
    Json control_fault(const Json &body, int &status);

    const Options &m_options;
    StateStore &m_state;
    DevicePublisher &m_publisher;
    std::unique_ptr<httplib::Server> m_server;
    UpdateServer m_updates;

    std::mutex m_mutex;
    std::condition_variable m_stop_wake;
    bool m_stopping = false;
    std::map<std::string, Fault> m_faults; // by method + " " + path
    std::deque<Json> m_requests;
};

} // namespace sim

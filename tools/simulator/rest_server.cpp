/*
 * Serves the device API over HTTP, along with control paths that steer the simulation. An API
 * request runs through handle: a matching fault may answer first, then the operation runs behind
 * its token and body checks, and the answer is sent and logged. Control requests skip the faults
 * and the log. Data lives in the state store, and the publisher is told of a new or deleted device
 * only after the store has accepted the change. Worker threads share the fault table, the request
 * log and the stop flag under m_mutex. Call bind before listen, and stop from another thread.
 */
#include "rest_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace sim {

namespace {

// Bounds the memory used by the request log: entry 1001 pushes out the oldest.
constexpr std::size_t MAX_RECORDED_REQUESTS = 1000;

// Set by every route on the worker thread that runs it, so that the error
// handler can tell an unknown path from a route's own error answer.
thread_local bool t_routed = false;

// The replace handler swaps invalid UTF-8 for a replacement character. With the default handler
// dump would throw, and handle calls this outside its try block.
void send(httplib::Response &res, const ApiResult &r)
{
    res.status = r.status;
    res.set_content(r.body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Parsing runs without exceptions, so broken or empty text gives nullopt. The text "null" is valid
// JSON and comes back as a null value, so callers still have to check the type.
std::optional<Json> json_body(const httplib::Request &req)
{
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        return std::nullopt;
    return body;
}

// Ports are stored in network byte order, hence ntohs. The -1 for other address families, such as
// Unix sockets, matches no real port.
int port_of(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
    return -1;
}

// The library gives a handler no hold on its socket; find it by the peer's
// port and shut it down, so that the client sees the connection end without
// a single byte of answer. The library closes the descriptor afterwards.
bool drop_connection(const httplib::Request &req)
{
    // This directory lists one entry per open descriptor of the process, named by its number.
    // Without a mounted /proc the search fails and the caller falls back to an ordinary answer.
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool found = false;
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", from which strtol reads no digits.
        if (end == entry->d_name || *end != '\0')
            continue;
        sockaddr_storage peer{};
        sockaddr_storage local{};
        socklen_t len = sizeof peer;
        // Fails for descriptors that are not connected sockets, such as files, the listening
        // socket and the directory being read, which filters them out.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &len) != 0)
            continue;
        // The call above overwrote len with the size of the peer address, so it is set back to the
        // full buffer.
        len = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &len) != 0)
            continue;
        // The remote port alone could also fit some other connection of this process; the local
        // port ties the match to the one this request came in on.
        if (port_of(peer) == req.remote_port && port_of(local) == req.local_port) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The cast to unsigned char matters: tolower is undefined for negative values, which char can hold
// for non-ASCII bytes.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Options, state and publisher are kept as references, so all three have to outlive the server.
RestServer::RestServer(const Options &options, StateStore &state, DevicePublisher &publisher)
    : m_options(options)
    , m_state(state)
    , m_publisher(publisher)
    , m_server(std::make_unique<httplib::Server>())
{
    // Idle persistent connections each hold a worker, and a delayed answer
    // holds one for the whole delay: keep plenty.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The high count lets a client send a long run of requests over one connection; a connection
    // left idle is closed after five seconds.
    m_server->set_keep_alive_max_count(100000);
    m_server->set_keep_alive_timeout(5);
    m_server->set_tcp_nodelay(true);
    add_routes();
}

// Defined here, not in the header, because destroying the unique_ptr needs the full
// httplib::Server type and the header only declares it.
RestServer::~RestServer() = default;

// With port 0 the system picks the port and its number is returned, so the caller can learn where
// the server listens.
int RestServer::bind(const std::string &host, int port)
{
    if (port == 0)
        return m_server->bind_to_any_port(host);
    return m_server->bind_to_port(host, port) ? port : -1;
}

bool RestServer::listen() { return m_server->listen_after_bind(); }

// Delayed requests are woken before the server is stopped. Otherwise a fault with a delay of 60000
// ms would keep its worker, and with it the shutdown, waiting for up to a minute.
void RestServer::stop()
{
    {
        // Setting the flag under the lock means that a waiter in apply_fault either sees it in its
        // test or is already asleep when the notification comes. Without the lock the wake-up
        // could fall between the two and be lost.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stop_wake.notify_all();
    m_updates.stop();
    m_server->stop();
}

// A status of 0 marks a connection dropped without an answer. The function locks m_mutex, which is
// not recursive, so callers must not hold it.
void RestServer::record(const httplib::Request &req, int status)
{
    // Enough to check what a client sent (path, headers, connection reuse)
    // without keeping any secret: the token is reduced to its verdict.
    std::string auth = "none";
    // check_auth returns a value when it refuses, so a result means "invalid". A header that is
    // present but empty counts as invalid, not as "none".
    if (req.has_header("Authorization"))
        auth = check_auth(req) ? "invalid" : "valid";
    Json entry{{"method", req.method},
               {"path", req.path},
               {"status", status},
               {"user_agent", req.get_header_value("User-Agent")},
               {"content_type", req.get_header_value("Content-Type")},
               {"authorization", auth},
               {"remote_port", req.remote_port}};
    if (m_options.verbose)
        std::cerr << "nursery-sim: " << req.method << ' ' << req.path << " -> " << status << std::endl;
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(entry));
    while (m_requests.size() > MAX_RECORDED_REQUESTS)
        m_requests.pop_front();
}

std::optional<ApiResult> RestServer::check_auth(const httplib::Request &req) const
{
    const std::string header = req.get_header_value("Authorization");
    if (header.empty())
        return error_result(401, "Not authenticated");
    const std::string scheme = "bearer ";
    // The length test comes first, so that a bare "Bearer " without a token is refused. The scheme
    // is compared without regard to case: for "Bearer abc" the first seven characters match and
    // "abc" is checked against the store.
    if (header.size() <= scheme.size() || lower(header.substr(0, scheme.size())) != scheme
        || !m_state.check_token(header.substr(scheme.size())))
        return error_result(401, "认证失败: Token无效或已过期");
    return std::nullopt;
}

// Works on a copy of the fault, so neither the delay nor the answer depends on the table entry,
// which may be replaced or cleared meanwhile.
bool RestServer::apply_fault(const httplib::Request &req, httplib::Response &res)
{
    Fault fault;
    {
        std::lock_guard lock(m_mutex);
        // The exact method wins over a fault for every method: a GET looks up "GET /api/devices/"
        // first, then " /api/devices/" with the empty method.
        auto it = m_faults.find(req.method + " " + req.path);
        if (it == m_faults.end())
            it = m_faults.find(" " + req.path);
        if (it == m_faults.end())
            return false;
        fault = it->second;
        // The use is counted at lookup, before the delay, so with times 1 a second request
        // arriving during the delay is no longer affected. With times 2 the entry goes 2, 1, 0 and
        // is erased on the second use; negative values are not counted.
        if (it->second.times > 0 && --it->second.times == 0)
            m_faults.erase(it);
    }
    if (fault.delay_ms > 0) {
        // The wait releases the mutex while it sleeps, so other requests go on, and it ends early
        // once m_stopping is set.
        std::unique_lock lock(m_mutex);
        m_stop_wake.wait_for(lock, std::chrono::milliseconds(fault.delay_ms), [this] { return m_stopping; });
    }
    if (fault.close) {
        // Logged before the drop, so the entry is already there when the client notices the end of
        // the connection.
        record(req, 0);
        if (!drop_connection(req))
            std::cerr << "nursery-sim: could not find the connection to drop" << std::endl;
        // Reaches the client only if the connection was not found; after a shutdown nothing more
        // can be sent on it.
        res.status = 500;
        return true;
    }
    if (fault.status > 0) {
        res.status = fault.status;
        res.set_content(fault.body, fault.content_type.c_str());
        record(req, fault.status);
        return true;
    }
    // A fault with only a delay ends up here: the request has waited and now gets its normal
    // answer.
    return false;
}

// Faults come before the token check inside op, so a faulted path can answer a client that is not
// signed in. apply_fault does its own logging, hence the early return without record.
void RestServer::handle(const httplib::Request &req, httplib::Response &res, const Operation &op)
{
    t_routed = true;
    if (apply_fault(req, res))
        return;
    ApiResult r;
    try {
        r = op(req);
    } catch (const std::exception &e) {
        // Keeps an exception inside the API's own JSON format and lets the request reach the log
        // like any other.
        r = error_result(500, std::string("内部错误: ") + e.what());
    }
    send(res, r);
    record(req, r.status);
}

// The status starts at 400 and becomes 200 only after the fault is stored, so every early return
// carries the error code without setting it.
Json RestServer::control_fault(const Json &body, int &status)
{
    status = 400;
    // The null default makes a missing path fail the same test as one of the wrong type. The rfind
    // from position 0 is a "starts with" check.
    if (!body.is_object() || !body.value("path", Json()).is_string()
        || body["path"].get<std::string>().rfind('/', 0) != 0)
        return Json{{"detail", "path (starting with /) is required"}};
    Fault f;
    try {
        // An absent key takes the default given here, while a present value of an incompatible
        // type, such as delay_ms "fast", throws and gives the answer below.
        f.method = body.value("method", "");
        f.delay_ms = body.value("delay_ms", 0);
        f.status = body.value("status", 0);
        f.close = body.value("close", false);
        f.times = body.value("times", -1);
    } catch (const Json::exception &) {
        return Json{{"detail", "method is text, delay_ms/status/times are integers, close is a boolean"}};
    }
    // Zero is refused for times because apply_fault counts down only positive values, so a 0 would
    // never run out.
    if (f.delay_ms < 0 || f.status < 0 || f.status > 999 || f.times == 0)
        return Json{{"detail", "delay_ms >= 0, 0 <= status <= 999, times != 0"}};
    // A text body is sent as it stands (it may be deliberately broken JSON),
    // anything else as its JSON text.
    const Json b = body.value("body", Json());
    if (b.is_string())
        f.body = b.get<std::string>();
    else if (!b.is_null())
        f.body = b.dump();
    f.content_type = body.value("content_type", "");
    // Without an explicit type the body decides: {"a":1} is sent as application/json, a cut-off
    // {"a": as text/plain. An empty body does not parse either and becomes text/plain.
    if (f.content_type.empty())
        f.content_type = Json::parse(f.body, nullptr, false).is_discarded() ? "text/plain" : "application/json";
    // The lookup key uses the request's method, which is in capitals, so "get" has to be stored as
    // "GET".
    for (char &c : f.method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::lock_guard lock(m_mutex);
    // A second fault for the same method and path replaces the first, including its remaining
    // count.
    m_faults[f.method + " " + body["path"].get<std::string>()] = f;
    status = 200;
    return Json{{"faults", m_faults.size()}};
}

// Handlers are built in layers: route adds the fault, error and logging steps of handle, and
// authed adds the token check and, on request, body parsing. The innermost function then only has
// to call the store.
void RestServer::add_routes()
{
    httplib::Server &s = *m_server;
    auto route = [this](Operation op) {
        return [this, op = std::move(op)](const httplib::Request &req, httplib::Response &res) {
            handle(req, res, op);
        };
    };
    auto authed = [this](std::function<ApiResult(const httplib::Request &, const Json &)> op, bool with_body) {
        return [this, op = std::move(op), with_body](const httplib::Request &req) -> ApiResult {
            // The token is checked before the body, so a client without one gets 401 even if its
            // JSON is broken too.
            if (auto denied = check_auth(req))
                return *denied;
            Json body;
            if (with_body) {
                auto parsed = json_body(req);
                if (!parsed)
                    return error_result(422, "请求体不是有效的JSON");
                body = std::move(*parsed);
            }
            return op(req, body);
        };
    };
    auto id_of = [](const httplib::Request &req) -> long long {
        try {
            // The pattern lets any number of digits through, so 99999999999999999999 gets here and
            // makes stoll throw.
            return std::stoll(req.matches[1].str());
        } catch (const std::exception &) {
            return -1; // too long for an id: no such device
        }
    };

    // Not wrapped in authed, since a client has no token before it signs in.
    s.Post("/api/auth/branch/login", route([this](const httplib::Request &req) {
        auto body = json_body(req);
        if (!body)
            return error_result(422, "请求体不是有效的JSON");
        return m_state.login(*body);
    }));
    s.Get("/api/auth/branch-info",
          route(authed([this](const httplib::Request &, const Json &) { return m_state.branch_info(); }, false)));
    // Hands out the advertised parameters, which can differ from m_options.broker, the connection
    // the devices publish through.
    s.Get("/api/auth/mqtt-config", route(authed(
                                          [this](const httplib::Request &, const Json &) {
                                              const AdvertisedBroker &a = m_options.advertised;
                                              return ApiResult{200, Json{{"host", a.host},
                                                                         {"port", a.port},
                                                                         {"username", a.username},
                                                                         {"password", a.password},
                                                                         {"keepalive", a.keepalive},
                                                                         {"client_id_prefix", a.client_id_prefix}}};
                                          },
                                          false)));
    s.Get("/api/devices/",
          route(authed([this](const httplib::Request &, const Json &) { return m_state.list_devices(); }, false)));
    s.Post("/api/devices/", route(authed(
                                 [this](const httplib::Request &, const Json &body) {
                                     std::string mac;
                                     ApiResult r = m_state.create_device(body, mac);
                                     // Only a device the store has accepted starts publishing. It
                                     // gets the default scenario; the --scenario entries are not
                                     // consulted here.
                                     if (r.status == 200)
                                         m_publisher.add_device(mac, m_options.default_scenario);
                                     return r;
                                 },
                                 true)));
    // The pattern has to match the whole path, so "/api/devices/7" lands here with "7" as
    // matches[1], while the longer alarm-settings path does not.
    s.Get(R"(/api/devices/(\d+))", route(authed(
                                       [this, id_of](const httplib::Request &req, const Json &) {
                                           return m_state.get_device(id_of(req));
                                       },
                                       false)));
    s.Put(R"(/api/devices/(\d+))", route(authed(
                                       [this, id_of](const httplib::Request &req, const Json &body) {
                                           return m_state.update_device(id_of(req), body);
                                       },
                                       true)));
    s.Delete(R"(/api/devices/(\d+))", route(authed(
                                          [this, id_of](const httplib::Request &req, const Json &) {
                                              std::string mac;
                                              ApiResult r = m_state.delete_device(id_of(req), mac);
                                              // The publisher knows devices by MAC, not by id, so
                                              // the store reports the MAC of the device it
                                              // removed.
                                              if (r.status == 200)
                                                  m_publisher.remove_device(mac);
                                              return r;
                                          },
                                          false)));
    s.Get(R"(/api/devices/(\d+)/alarm-settings)", route(authed(
                                                      [this, id_of](const httplib::Request &req, const Json &) {
                                                          return m_state.get_alarm_settings(id_of(req));
                                                      },
                                                      false)));
    s.Put(R"(/api/devices/(\d+)/alarm-settings)",
          route(authed(
              [this, id_of](const httplib::Request &req, const Json &body) {
                  return m_state.update_alarm_settings(id_of(req), body);
              },
              true)));

    // Control paths: no token, never faulted, loopback use only.
    auto control = [](std::function<ApiResult(const httplib::Request &)> op) {
        // Does not go through handle, so control calls leave no trace in the request log they are
        // used to read. Exceptions give 400 instead of 500, for instance when qos in a burst body
        // is text.
        return [op = std::move(op)](const httplib::Request &req, httplib::Response &res) {
            t_routed = true;
            ApiResult r;
            try {
                r = op(req);
            } catch (const std::exception &e) {
                r = error_result(400, e.what());
            }
            send(res, r);
        };
    };
    s.Post("/_sim/scenario", control([this](const httplib::Request &req) {
        auto body = json_body(req);
        // Checking both members here means that the get calls below cannot throw.
        if (!body || !body->is_object() || !body->value("mac", Json()).is_string()
            || !body->value("scenario", Json()).is_string())
            return error_result(400, "body {\"mac\": text, \"scenario\": text} required");
        const auto scenario = scenario_from_name((*body)["scenario"].get<std::string>());
        if (!scenario)
            return error_result(400, "unknown scenario");
        const std::string mac = lower((*body)["mac"].get<std::string>());
        if (!m_publisher.set_scenario(mac, *scenario))
            return error_result(404, "no such device");
        return ApiResult{200, Json{{"mac", mac}, {"scenario", scenario_name(*scenario)}}};
    }));
    s.Post("/_sim/fault", control([this](const httplib::Request &req) {
        auto body = json_body(req);
        int status = 400;
        Json answer = body ? control_fault(*body, status) : Json{{"detail", "body is not JSON"}};
        return ApiResult{status, answer};
    }));
    s.Delete("/_sim/faults", control([this](const httplib::Request &) {
        // Requests already waiting in a delay are not affected, because they hold their own copy
        // of the fault.
        std::lock_guard lock(m_mutex);
        m_faults.clear();
        return ApiResult{200, Json{{"faults", 0}}};
    }));
    s.Post("/_sim/tokens/expire", control([this](const httplib::Request &) {
        m_state.expire_all_tokens();
        return ApiResult{200, Json{{"expired", true}}};
    }));
    s.Get("/_sim/stats", control([this](const httplib::Request &) { return ApiResult{200, m_publisher.stats()}; }));
    s.Get("/_sim/requests", control([this](const httplib::Request &) {
        std::lock_guard lock(m_mutex);
        Json list = Json::array();
        for (const Json &r : m_requests)
            list.push_back(r);
        return ApiResult{200, Json{{"requests", list}}};
    }));
    s.Delete("/_sim/requests", control([this](const httplib::Request &) {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
        return ApiResult{200, Json{{"requests", Json::array()}}};
    }));
    s.Post("/_sim/burst", control([this](const httplib::Request &req) {
        auto body = json_body(req);
        // The count has to be a JSON integer, so 5.0 is refused as well as 0 and negative values.
        if (!body || !body->is_object() || !body->value("count", Json()).is_number_integer()
            || (*body)["count"].get<long long>() <= 0)
            return error_result(400, "body {\"count\": positive integer, \"qos\": 0|1} required");
        const int qos = body->value("qos", 0);
        if (qos < 0 || qos > 1)
            return error_result(400, "qos is 0 or 1");
        const long long count = (*body)["count"].get<long long>();
        if (!m_publisher.start_burst(count, qos))
            return error_result(409, "a burst is running, no device, or no broker connection");
        return ApiResult{200, Json{{"count", count}, {"qos", qos}}};
    }));

    // Gives the update routes the same fault table, request log and routed mark as the API routes.
    m_updates.add_routes(s, UpdateServer::Hooks{[this](const httplib::Request &req, httplib::Response &res) {
                                                   return apply_fault(req, res);
                                               },
                                               [this](const httplib::Request &req, int status) { record(req, status); },
                                               [] { t_routed = true; }});

    // Workers are reused, and one thread can serve many requests, so the mark has to be cleared
    // each time. A leftover true would make an unknown path look like a route's own error.
    // Unhandled lets normal routing go on.
    s.set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
        t_routed = false;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The library calls this for error statuses in general, including those set by routes. Their
    // bodies stay as they are; only requests that reached no route get a JSON body and a log entry
    // here.
    s.set_error_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!t_routed) {
            send(res, error_result(res.status, res.status == 404 ? "Not Found" : "Bad Request"));
            record(req, res.status);
        }
    });
}

} // namespace sim

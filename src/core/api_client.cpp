/*
 * Turns each REST operation into one blocking libcurl transfer and folds whatever happens into a
 * JSON value. An operation passes its method, path and body to _call, mostly through _simple;
 * _call lets _request do the transfer and then parses the body, while verify_token uses _request
 * directly to judge the status itself. The access token lives in the header list, which is rebuilt
 * at each token change and handed to libcurl again at each request. Process-wide state, an abort
 * flag and a locked set of open sockets, lets abort_api_requests on one thread end transfers
 * running on others.
 */
#include "api_client.h"

#include "core/api_call.h"
#include "core/settings.h"
#include "deployment.h"
#include "utils/logging.h"

#include <QUrl>

#include <curl/curl.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <set>

namespace {

// Clients are created on several threads, and global initialisation is not thread-safe in every
// libcurl. The first caller does it while the others wait.
void init_library_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shut-down: every socket of a request under way, so a request stuck in a
// read or a connect ends at once when the program ends (the progress check
// alone comes only about once a second).
std::atomic<bool> g_aborted{false};
// Also held while abort_api_requests goes through the set, so no descriptor in it can be closed,
// and its number reused, during that loop.
std::mutex g_sockets_mutex;
std::set<curl_socket_t> g_sockets; // under g_sockets_mutex

#ifndef _WIN32
// libcurl calls this in place of its own socket() for each new connection, which is how the
// descriptor gets into g_sockets.
curl_socket_t open_request_socket(void *, curlsocktype, struct curl_sockaddr *address)
{
    // A bad socket makes the connection attempt fail, so nothing new goes out after an abort.
    if (g_aborted.load())
        return CURL_SOCKET_BAD;
    // SOCK_CLOEXEC keeps child processes from inheriting the connection.
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD)
        return fd;
    std::lock_guard<std::mutex> lock(g_sockets_mutex);
    // The abort stores its flag before it takes the mutex. So either its loop finds this
    // descriptor, or the check below sees the flag; no order of the two threads misses both.
    g_sockets.insert(fd);
    // An abort that went through the list just before this one was in.
    if (g_aborted.load())
        ::shutdown(fd, SHUT_RDWR);
    return fd;
}

int close_request_socket(void *, curl_socket_t fd)
{
    {
        std::lock_guard<std::mutex> lock(g_sockets_mutex);
        // Must come before the close: once closed, the number may belong to an unrelated file or
        // socket, which an abort would then shut down.
        g_sockets.erase(fd);
    }
    return ::close(fd);
}
#endif

struct BodySink
{
    // Not owned; points at the body of the Reply being filled.
    std::string *body = nullptr;
    // Tells _request that the write error was the size limit, which the libcurl code alone does
    // not say.
    bool too_large = false;
};

// Returning less than was given makes libcurl abandon the transfer.
size_t collect_body(char *data, size_t size, size_t count, void *target)
{
    auto *sink = static_cast<BodySink *>(target);
    const size_t bytes = size * count;
    // Checked before appending, so the body never exceeds the limit. With 16777000 bytes held, a
    // chunk of 216 reaches exactly 16777216 and is kept; one of 217 ends the transfer.
    if (sink->body->size() + bytes > APIClient::MAX_ANSWER_BYTES) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, bytes);
    return bytes;
}

// The read time-out: once connected, the transfer is abandoned when no byte
// has moved in either direction for `timeout` seconds.
struct ReadWatch
{
    CURL *curl = nullptr;
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point last;
    // No real byte count is negative, so the first comparison after connecting always counts as
    // movement and sets the baseline.
    curl_off_t down = -1;
    curl_off_t up = -1;
    bool connected = false;
    bool timed_out = false;
};

// libcurl calls this repeatedly during a transfer, also while nothing arrives; any return other
// than 0 abandons the transfer.
int watch_progress(void *target, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
{
    if (g_aborted.load())
        return 1;
    auto *watch = static_cast<ReadWatch *>(target);
    const auto now = std::chrono::steady_clock::now();
    if (!watch->connected) {
        curl_off_t connect_us = 0;
        long request_size = 0;
        curl_easy_getinfo(watch->curl, CURLINFO_CONNECT_TIME_T, &connect_us);
        curl_easy_getinfo(watch->curl, CURLINFO_REQUEST_SIZE, &request_size);
        // Either a recorded connect time or request bytes already sent proves that the connection
        // stands.
        if (connect_us <= 0 && request_size <= 0)
            return 0; // still connecting: the connect time-out applies
        watch->connected = true;
        // The clock starts here, so time spent connecting is not counted as waiting for data.
        watch->last = now;
    }
    if (down != watch->down || up != watch->up) {
        watch->down = down;
        watch->up = up;
        watch->last = now;
        return 0;
    }
    if (now - watch->last >= watch->limit) {
        // Lets _request report a read time-out instead of libcurl's general "aborted by callback".
        watch->timed_out = true;
        return 1;
    }
    return 0;
}

// The paths all begin with "/", so the base must end without one: "host//" becomes "host", and
// joining gives a single slash.
QString strip_trailing_slashes(QString url)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

// Fractions are cut: 2.7 gives 2, while 0.5, 90000 or the text "20" give the default of 30.
// Testing the range before the cast keeps the conversion to int defined.
int usable_timeout(const Json &value)
{
    if (value.is_number()) {
        const double seconds = value.get<double>();
        if (seconds >= 1 && seconds <= 86400)
            return static_cast<int>(seconds);
    }
    return APIClient::DEFAULT_TIMEOUT;
}

// Takes any JSON value, so a structured detail from the server reaches the caller with its
// structure intact.
Json error_value(const Json &text)
{
    Json out = Json::object();
    out["error"] = text;
    return out;
}

// A string comes out without its JSON quotes; any other value is shown as compact JSON.
QString as_text(const Json &value)
{
    return value.is_string() ? jsonutil::qs(value.get<std::string>()) : jsonutil::qs(value.dump());
}

// Turns the parser's discarded value into an exception, so _call and verify_token handle a
// malformed answer in their catch blocks.
Json parse_or_throw(const std::string &body)
{
    Json parsed = jsonutil::parse(body);
    if (parsed.is_discarded())
        throw std::runtime_error("invalid JSON in the answer");
    return parsed;
}

} // namespace

APIClient::APIClient(const QString &base_url, int timeout, QObject *parent)
    : QObject(parent)
    , m_base_url(strip_trailing_slashes(base_url))
    , m_timeout(timeout >= 1 ? timeout : DEFAULT_TIMEOUT)
{
    // Must precede curl_easy_init, which would otherwise run the global initialisation itself,
    // outside the once-guard.
    init_library_once();
    // May be null; the client is still usable as an object, and each request then fails with
    // "libcurl unavailable".
    m_curl = curl_easy_init();
    _rebuild_headers();
}

namespace {

// An empty setting falls back to the address built into the deployment.
QString settings_url(const Settings &settings)
{
    const QString url = settings.value(setting::server_url);
    return url.isEmpty() ? QString::fromUtf8(deployment::SERVER_URL) : url;
}

int settings_timeout(const Settings &settings)
{
    // A JSON number of 1 to 86400 seconds; anything else gives the default.
    return usable_timeout(settings.raw(setting::api_timeout));
}

} // namespace

// Delegates, so settings pass through the same slash removal and time-out check as direct
// arguments.
APIClient::APIClient(const Settings &settings, QObject *parent)
    : APIClient(settings_url(settings), settings_timeout(settings), parent)
{
}

APIClient::~APIClient()
{
    if (m_headers)
        curl_slist_free_all(static_cast<curl_slist *>(m_headers));
    // Also closes the connection kept open between requests, which takes its socket out of
    // g_sockets where the socket callbacks are in use.
    if (m_curl)
        curl_easy_cleanup(static_cast<CURL *>(m_curl));
}

void APIClient::set_access_token(const QString &token)
{
    m_access_token = token;
    // The token is sent only as part of the header list, so without this the next request would
    // still carry the old one.
    _rebuild_headers();
}

// libcurl keeps a pointer to the list, not a copy. After this the handle may still refer to the
// freed list, so _request has to set CURLOPT_HTTPHEADER before each transfer. The header strings
// themselves are copied by curl_slist_append, so the temporary is fine.
void APIClient::_rebuild_headers()
{
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // No "100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    if (!m_access_token.isEmpty())
        headers = curl_slist_append(headers, ("Authorization: Bearer " + m_access_token.toStdString()).c_str());
    if (m_headers)
        curl_slist_free_all(static_cast<curl_slist *>(m_headers));
    m_headers = headers;
}

// Does one transfer without judging the answer: any HTTP status counts as received, and failure is
// filled only when no complete response came. A 401 emits token_expired whichever operation asked,
// login and verify_token included. Transport failures emit network_error, except those caused by
// the shut-down.
APIClient::Reply APIClient::_request(const char *method, const QString &path, const Json *body)
{
    Reply reply;
    auto *curl = static_cast<CURL *>(m_curl);
    if (!curl) {
        reply.failure = QStringLiteral("libcurl unavailable");
        emit network_error(QStringLiteral("网络请求错误: ") + reply.failure);
        return reply;
    }
    const std::string url = QString(m_base_url + path).toStdString();
    // Invalid UTF-8 in the body is replaced by the substitution character; the default handler
    // would throw here.
    const std::string payload = body ? body->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
    // Zeroed so that an empty buffer can be recognised below, where libcurl's general text for the
    // code takes its place.
    char error_buffer[CURL_ERROR_SIZE] = {0};

    // The handle is reused and several options point at locals of this call, so they are all set
    // anew each time.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(m_headers));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    // Keeps libcurl from using signals for time-outs, which is not workable with requests on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
    BodySink sink{&reply.body};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_timeout));
    // The read time-out restarts at every byte; a trickling server is bounded
    // only by a deadline for the whole call.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout) * 1000L);
    ReadWatch watch;
    watch.curl = curl;
    watch.limit = std::chrono::seconds(m_timeout);
    // Progress reporting is off by default, and watch_progress would then not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &watch_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
#ifndef _WIN32
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_request_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &close_request_socket);
#endif
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); // resets the method of the last request
    // CURLOPT_HTTPGET leaves a custom verb in place; without this a GET following a DELETE would
    // go out as DELETE.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    const std::string verb(method);
    if (verb == "POST" || verb == "PUT") {
        // Has to be set before the copy below, because libcurl uses it to know how many bytes to
        // copy.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, payload.c_str());
        // Setting the post fields already made this a POST with a body; for PUT only the verb is
        // replaced.
        if (verb == "PUT")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (verb != "GET") {
        // Only the verb changes, so DELETE goes out without a body even if one was passed.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    }

    // A kept-open connection needs no new socket, so the check in open_request_socket would not be
    // reached.
    if (g_aborted.load()) {
        reply.failure = QStringLiteral("程序正在退出");
        return reply;
    }
    const CURLcode rc = curl_easy_perform(curl);
    // The buffer ends with this call while the handle lives on.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // Tested before the result code, so even an answer that arrived complete is dropped once the
    // shut-down has begun.
    if (g_aborted.load()) {
        // Ended by the shut-down: no server fault to report.
        reply.failure = QStringLiteral("程序正在退出");
        return reply;
    }
    if (rc == CURLE_OK) {
        reply.received = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        if (reply.status == 401)
            emit token_expired();
        return reply;
    }

    // Both flags come first because they know the cause; libcurl reports only a write error or an
    // abort by callback for them.
    if (sink.too_large)
        reply.failure = QStringLiteral("答复超过%1 MB，已中止").arg(MAX_ANSWER_BYTES / (1024 * 1024));
    else if (watch.timed_out)
        reply.failure = QStringLiteral("Read timed out. (read timeout=%1)").arg(m_timeout);
    else
        reply.failure = QString::fromUtf8(error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
    // Nothing sent yet means the time ran out while connecting.
    long request_size = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
    QString message;
    // The same code also reports the deadline of the whole call. When the request had already been
    // sent, it falls to the last branch with libcurl's own text.
    if (rc == CURLE_OPERATION_TIMEDOUT && request_size <= 0) {
        message = QStringLiteral("连接服务器超时");
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
        message = QStringLiteral("无法连接到服务器");
    } else {
        message = QStringLiteral("网络请求错误: ") + reply.failure;
    }
    const QString where = QStringLiteral("%1 %2").arg(QString::fromLatin1(method), path);
    // The general message already contains the failure text; the two connection messages do not,
    // so for them it is added to the log line.
    if (message.contains(reply.failure))
        qCCritical(lcApi).noquote() << message << QStringLiteral("(%1)").arg(where);
    else
        qCCritical(lcApi).noquote() << message << QStringLiteral("(%1: %2)").arg(where, reply.failure);
    emit network_error(message);
    return reply;
}

// Only status 200 is a success. A 404 with {"detail": "x"} gives the error "x", without a usable
// detail it gives default_error, and a 500 with an HTML page fails to parse and gives
// failure_prefix plus the parser's message.
APIClient::Outcome APIClient::_call(const char *method, const QString &path, const Json *body,
                                    const QString &default_error, const QString &failure_prefix)
{
    Outcome outcome;
    try {
        const Reply reply = _request(method, path, body);
        if (!reply.received) {
            outcome.error = jsonutil::ss(failure_prefix + QStringLiteral(": ") + reply.failure);
            return outcome;
        }
        if (reply.status == 200) {
            outcome.value = parse_or_throw(reply.body);
            outcome.ok = true;
            return outcome;
        }
        const Json answer = parse_or_throw(reply.body);
        // Kept as JSON, since the detail may be a list or an object as well as text.
        if (answer.is_object() && answer.contains("detail") && !answer["detail"].is_null())
            outcome.error = answer["detail"];
        else
            outcome.error = jsonutil::ss(default_error);
    } catch (const std::exception &e) {
        outcome.ok = false;
        outcome.error = jsonutil::ss(failure_prefix + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
    return outcome;
}

// The common form of an operation whose answer needs no checking: the parsed answer is returned as
// it came, whatever its shape.
Json APIClient::_simple(const char *method, const QString &path, const Json *body, const QString &default_error,
                        const QString &failure_prefix, const QString &success_log)
{
    const Outcome outcome = _call(method, path, body, default_error, failure_prefix);
    if (outcome.ok) {
        qCInfo(lcApi).noquote() << success_log;
        return outcome.value;
    }
    qCCritical(lcApi).noquote() << as_text(outcome.error);
    return error_value(outcome.error);
}

// The number 42 with "/alarm-settings" gives /api/devices/42/alarm-settings, and the text "a/b"
// gives /api/devices/a%2Fb. The suffix is appended unencoded because its slash is part of the
// route.
QString APIClient::_device_path(const Json &device_id, const char *suffix) const
{
    QString id;
    if (device_id.is_string()) {
        // Percent-encoded, so an identifier cannot step into another path.
        id = QString::fromLatin1(QUrl::toPercentEncoding(jsonutil::qs(device_id.get<std::string>())));
    } else if (device_id.is_number_integer()) {
        id = QString::number(device_id.get<qint64>());
    } else {
        id = QString::fromLatin1(QUrl::toPercentEncoding(as_text(device_id)));
    }
    return QStringLiteral("/api/devices/") + id + QString::fromLatin1(suffix);
}

Json APIClient::login(const QString &username, const QString &password)
{
    Json body = Json::object();
    body["username"] = jsonutil::ss(username);
    body["password"] = jsonutil::ss(password);
    Outcome outcome = _call("POST", QStringLiteral("/api/auth/branch/login"), &body, QStringLiteral("登录失败"),
                            QStringLiteral("登录请求失败"));
    if (outcome.ok) {
        const Json &answer = outcome.value;
        // A 200 without a text token is treated as a failed login, and the token held before stays
        // in use.
        if (answer.is_object() && answer.contains("access_token") && answer["access_token"].is_string()) {
            // Set before login_success is emitted, so a directly connected slot can already make
            // requests with it.
            set_access_token(jsonutil::qs(answer["access_token"].get<std::string>()));
            emit login_success(answer);
            qCInfo(lcApi).noquote() << QStringLiteral("分店账号 %1 登录成功").arg(username);
            return answer;
        }
        outcome.error = "登录请求失败: missing member access_token";
    }
    const QString text = as_text(outcome.error);
    emit login_failed(text);
    qCWarning(lcApi).noquote() << QStringLiteral("分店账号 %1 登录失败: %2").arg(username, text);
    return error_value(outcome.error);
}

// The token under test has to be installed, as _request sends only the current one. It stays only
// after a 200 whose body parses; every failure path puts the previous one back. On a 401,
// token_expired is emitted while the tested token is still installed.
Json APIClient::verify_token(const QString &token)
{
    const QString previous = m_access_token;
    set_access_token(token);
    Json result = Json::object();
    try {
        const Reply reply = _request("GET", QStringLiteral("/api/auth/branch-info"));
        if (!reply.received) {
            set_access_token(previous);
            result["valid"] = false;
            result["error"] = jsonutil::ss(QStringLiteral("Token验证失败: ") + reply.failure);
        } else if (reply.status != 200) {
            set_access_token(previous);
            result["valid"] = false;
            // Only a refusal speaks about the token; a server fault or a
            // redirect says nothing about it.
            if (reply.status == 401 || reply.status == 403)
                result["error"] = "Token无效或已过期";
            else
                result["error"] = jsonutil::ss(QStringLiteral("服务器暂时无法访问（状态码 %1）").arg(reply.status));
        } else {
            const Json answer = parse_or_throw(reply.body);
            const QString center = jsonutil::get_string(answer, "center_name");
            const QString branch = jsonutil::get_string(answer, "branch_name");
            Json info = Json::object();
            info["type"] = "branch";
            info["center_name"] = jsonutil::ss(center);
            info["branch_name"] = jsonutil::ss(branch);
            info["work_unit"] = jsonutil::ss(center + QStringLiteral(" - ") + branch);
            result["valid"] = true;
            result["user_info"] = info;
            qCInfo(lcApi).noquote() << QStringLiteral("Token验证成功");
            return result;
        }
    } catch (const std::exception &e) {
        set_access_token(previous);
        // Starts afresh, so no member set before the exception stays beside the error.
        result = Json::object();
        result["valid"] = false;
        result["error"] = jsonutil::ss(QStringLiteral("Token验证失败: ") + QString::fromUtf8(e.what()));
    }
    // Only failures get here; the success branch has returned.
    qCCritical(lcApi).noquote() << as_text(result["error"]);
    return result;
}

// Default error and prefix are the same text here and in the operations below. A refusal without
// detail gives the bare text, while a transport or parse failure adds a colon and its reason.
Json APIClient::get_branch_info()
{
    return _simple("GET", QStringLiteral("/api/auth/branch-info"), nullptr, QStringLiteral("获取分店信息失败"),
                   QStringLiteral("获取分店信息失败"), QStringLiteral("获取分店信息成功"));
}

Json APIClient::get_mqtt_config()
{
    return _simple("GET", QStringLiteral("/api/auth/mqtt-config"), nullptr, QStringLiteral("获取MQTT配置失败"),
                   QStringLiteral("获取MQTT配置失败"), QStringLiteral("获取MQTT配置成功"));
}

// Relies on fetch_devices returning an object in both outcomes. The total and the error text are
// lost here.
Json APIClient::get_devices()
{
    Json answer = fetch_devices();
    if (answer.contains("devices"))
        return std::move(answer["devices"]);
    return Json::array();
}

// Uses _call rather than _simple because a 200 must still be checked for being a list before it
// counts as success.
Json APIClient::fetch_devices()
{
    Outcome outcome = _call("GET", QStringLiteral("/api/devices/"), nullptr, QStringLiteral("获取设备列表失败"),
                            QStringLiteral("获取设备列表失败"));
    if (outcome.ok && outcome.value.is_array()) {
        // Taken before the cut, so the caller can tell that devices are missing: 1200 listed gives
        // 1000 entries in "devices" and a "total" of 1200.
        const std::size_t total = outcome.value.size();
        qCInfo(lcApi).noquote() << QStringLiteral("获取设备列表成功，共 %1 个设备").arg(total);
        Json &list = outcome.value;
        if (total > MAX_DEVICES) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(MAX_DEVICES), list.end());
            qCWarning(lcApi).noquote()
                << QStringLiteral("设备列表共 %1 个设备，超过上限 %2，只取前 %2 个").arg(total).arg(MAX_DEVICES);
        }
        Json answer = Json::object();
        answer["devices"] = std::move(list);
        answer["total"] = total;
        return answer;
    }
    // A 200 that is not a list has no error text of its own, so one is supplied here.
    const Json error = outcome.ok ? Json("获取设备列表失败: 答复不是列表") : outcome.error;
    qCCritical(lcApi).noquote() << as_text(error);
    return error_value(error);
}

Json APIClient::create_device(const Json &device_info)
{
    return _simple("POST", QStringLiteral("/api/devices/"), &device_info, QStringLiteral("创建设备失败"),
                   QStringLiteral("创建设备失败"), QStringLiteral("创建设备成功"));
}

// Forwards to the form above, so both send the same request.
Json APIClient::create_device(const QString &, const Json &device_info)
{
    return create_device(device_info);
}

Json APIClient::get_device(const Json &device_id)
{
    return _simple("GET", _device_path(device_id), nullptr, QStringLiteral("获取设备详情失败"),
                   QStringLiteral("获取设备详情失败"), QStringLiteral("获取设备详情成功"));
}

// device_info is sent as given; the identifier in the path comes from device_id alone.
Json APIClient::update_device(const Json &device_id, const Json &device_info)
{
    return _simple("PUT", _device_path(device_id), &device_info, QStringLiteral("更新设备失败"),
                   QStringLiteral("更新设备失败"), QStringLiteral("更新设备成功"));
}

Json APIClient::delete_device(const Json &device_id)
{
    return _simple("DELETE", _device_path(device_id), nullptr, QStringLiteral("删除设备失败"),
                   QStringLiteral("删除设备失败"), QStringLiteral("删除设备成功"));
}

Json APIClient::get_device_alarm_settings(const Json &device_id)
{
    return _simple("GET", _device_path(device_id, "/alarm-settings"), nullptr, QStringLiteral("获取报警设置失败"),
                   QStringLiteral("获取报警设置失败"), QStringLiteral("获取报警设置成功"));
}

// The settings travel as the whole request body, to the same path that get_device_alarm_settings
// reads.
Json APIClient::update_device_alarm_settings(const Json &device_id, const Json &alarm_settings)
{
    return _simple("PUT", _device_path(device_id, "/alarm-settings"), &alarm_settings,
                   QStringLiteral("更新报警设置失败"), QStringLiteral("更新报警设置失败"),
                   QStringLiteral("更新报警设置成功"));
}

void abort_api_requests()
{
    // Must be stored before the mutex is taken; open_request_socket depends on this order. Where
    // the socket callbacks are not compiled in, this flag alone ends running requests, at their
    // next progress check.
    g_aborted.store(true);
#ifndef _WIN32
    // Held for the whole loop, so close_request_socket waits and each descriptor shut down here is
    // still the request's own.
    std::lock_guard<std::mutex> lock(g_sockets_mutex);
    // Wakes a poll or connect under way on another thread; the socket is
    // closed by its own request.
    for (curl_socket_t fd : g_sockets)
        ::shutdown(fd, SHUT_RDWR);
#endif
}

// Once true it stays true, as nothing stores false again.
bool api_requests_aborted()
{
    return g_aborted.load();
}

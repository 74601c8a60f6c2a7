#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The HTTP calls of the update checker and downloader over one reused libcurl
// handle: connect and read time-outs, an abort flag another thread may set,
// streamed bodies, a cap on a body's size, https unless loopback, and the
// checker's retry policy. Used by one thread at a time.
namespace update_http {

// The manifest and the service's answer are read whole: a few KiB in practice.
inline constexpr std::size_t MAX_ANSWER_BYTES = 256 * 1024;

// The deployment value DASHBOARD_UPDATE_ALLOW_HTTP.
bool plain_http_allowed_by_deployment();

// Empty when the address may be fetched: https, or http to loopback
// (127.0.0.0/8, ::1, localhost), or http anywhere when allow_plain_http.
// Otherwise why not, naming only the scheme and host (a query may carry a
// token). libcurl's own parser reads the address, so the host judged is the
// host it would connect to.
QString address_refusal(const std::string &url, bool allow_plain_http);

struct Request
{
    std::string method = "GET"; // GET, POST or HEAD
    std::string url;
    std::vector<std::string> headers;
    std::string user_agent;
    std::string body;                 // POST only
    long connect_timeout_s = 20;
    long read_timeout_s = 20;         // no byte moved for this long ends the transfer
    bool follow_redirects = true;
    // A status of 400 or above fails the transfer before any body is handed on.
    bool fail_on_http_error = false;
    // 0: no cap. A Content-Length above it is refused before any body byte
    // is read; a body without one is cut the moment it grows past it.
    std::size_t max_body_bytes = 0;
    bool allow_plain_http = plain_http_allowed_by_deployment();
    // Streams the body instead of collecting it; false stops the transfer.
    std::function<bool(const char *data, std::size_t size)> on_data;
    const std::atomic_bool *abort = nullptr;
};

struct Response
{
    bool received = false;           // a complete answer with a status arrived
    long status = 0;
    std::string body;                // collected when there is no on_data
    bool has_content_length = false; // the raw header, unparsed: the caller judges it
    std::string content_length;
    bool connection_failed = false;  // nothing reached the server: worth a retry
    bool aborted = false;            // the abort flag ended it
    bool stopped_by_receiver = false;
    bool too_large = false;          // past max_body_bytes: refused or cut
    bool refused_address = false;    // see address_refusal: nothing was sent
    QString error;                   // the failure's own text
};

class Session final
{
public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Response perform(const Request &request);

private:
    void *m_curl = nullptr; // CURL *
};

struct RetryPolicy
{
    int retries = 3;
    std::chrono::milliseconds backoff_factor{500};
    // Waits between attempts; returns false when cut short. Empty: a real
    // wait that the request's abort flag ends early.
    std::function<bool(std::chrono::milliseconds)> wait;
};

// factor x 2^(retry - 1): 0.5 s, 1 s, 2 s with the defaults; retry is 1-based.
std::chrono::milliseconds backoff_delay(const RetryPolicy &policy, int retry);
bool is_retry_status(long status);

// At most 1 + retries attempts; retries after connection failures and 500,
// 502, 503, 504. When they are used up the result is a failure (received
// false) whose error says why.
Response perform_with_retries(Session &session, const Request &request, const RetryPolicy &policy);

} // namespace update_http

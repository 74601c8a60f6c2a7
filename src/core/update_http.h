#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The HTTP calls of the update checker and downloader over one reused libcurl
// handle: connect and read time-outs, an abort flag another thread may set,
// streamed bodies, and the checker's retry policy. Used by one thread at a time.
namespace update_http {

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

/*
 * Runs single HTTP requests over a reused libcurl handle and repeats them after passing failures.
 * Session::perform has address_refusal judge the address, sets the options and blocks in libcurl,
 * which calls on_header, on_body and on_progress on the same thread. These share one Transfer:
 * they enforce the size cap, the abort flag and the read time-out by ending the transfer, and
 * leave flags from which perform works out the result. perform_with_retries wraps this and decides
 * from the Response whether to wait and try again.
 */
#include "update_http.h"

#include "deployment.h"
#include "utils/logging.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>
#include <thread>

#ifdef Q_OS_WIN
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace update_http {

namespace {

// Sessions may be made on several threads at once; call_once lets one of them set libcurl up while
// the others wait.
void init_library_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one perform call, living on its stack; the callbacks get its address as their last or
// first argument.
struct Transfer
{
    const Request *request = nullptr;
    Response *response = nullptr;
    CURL *curl = nullptr;
    std::chrono::steady_clock::time_point last;
    // No real count is -1, so the first comparison in on_progress always sees movement and starts
    // the clock.
    curl_off_t down = -1;
    curl_off_t up = -1;
    bool connected = false;
    // Set by on_progress, because libcurl reports its own stop only as an abort by callback.
    bool timed_out = false;
    long header_status = 0;     // of the answer whose headers are arriving
    std::size_t body_bytes = 0; // handed on so far
};

// Takes one piece of the body, either handing it to on_data or collecting it, after checking it
// against the cap.
size_t on_body(char *data, size_t size, size_t count, void *target)
{
    auto *t = static_cast<Transfer *>(target);
    const size_t n = size * count;
    const std::size_t cap = t->request->max_body_bytes;
    // Subtracting cannot wrap, since body_bytes never passes cap. With a cap of 1000 and 900 bytes
    // taken, a piece of 100 is accepted and one of 101 ends the transfer with none of it handed
    // on.
    if (cap > 0 && n > cap - t->body_bytes) {
        t->response->too_large = true;
        return 0;
    }
    t->body_bytes += n;
    if (t->request->on_data) {
        if (!t->request->on_data(data, n)) {
            t->response->stopped_by_receiver = true;
            return 0; // any count other than n ends the transfer
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

// Called once per header line, status lines included, for every answer in a chain of redirects.
size_t on_header(char *data, size_t size, size_t count, void *target)
{
    auto *t = static_cast<Transfer *>(target);
    const size_t n = size * count;
    std::string line(data, n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, and HTTP/2 sends them in lower case.
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") {
            std::string value = line.substr(colon + 1);
            // Cuts blanks and the line end: " 1024\r\n" gives first 1 and last 4, so "1024". A
            // value of blanks alone becomes an empty string with has_content_length still true.
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            t->response->has_content_length = true;
            t->response->content_length = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
            // Refused on the announced length, before a byte of the body is
            // read; a redirect's own body is never read, whatever it announces.
            const std::size_t cap = t->request->max_body_bytes;
            const bool redirect = t->header_status >= 300 && t->header_status < 400;
            const std::string &digits = t->response->content_length;
            // A value that is not all digits is not judged here; on_body still holds the body to
            // the cap.
            if (cap > 0 && !redirect && !digits.empty()
                && digits.find_first_not_of("0123456789") == std::string::npos) {
                unsigned long long announced = 0;
                const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), announced);
                // A number too big for 64 bits is certainly above the cap, so overflow is refused
                // too. With a cap of 262144, an announced 262145 is refused and 262144 goes on.
                if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > cap)) {
                    t->response->too_large = true;
                    return 0; // any count other than n ends the transfer
                }
            }
        }
    } else if (line.rfind("HTTP/", 0) == 0) {
        // A new answer after a redirect: forget the headers of the last one.
        t->response->has_content_length = false;
        t->response->content_length.clear();
        const auto space = line.find(' ');
        // The status is the number after the first space: "HTTP/1.1 302 Found" gives 302. It must
        // be known before Content-Length arrives, for the redirect test above.
        t->header_status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    }
    return n;
}

// Judges the text only and looks nothing up, so a name other than localhost is not loopback even
// if it resolves there.
bool is_loopback_host(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true; // libcurl resolves it to loopback itself, without asking DNS
    // IPv6 hosts come in brackets in a URL, which inet_pton does not accept.
    QByteArray text = host.toLatin1();
    if (text.startsWith('[') && text.endsWith(']'))
        text = text.mid(1, text.size() - 2);
    unsigned char v4[4];
    if (::inet_pton(AF_INET, text.constData(), v4) == 1)
        return v4[0] == 127;
    unsigned char v6[16];
    if (::inet_pton(AF_INET6, text.constData(), v6) != 1)
        return false;
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(v6, v6 + 16, loopback) || (std::equal(v6, v6 + 12, mapped) && v6[12] == 127);
}

// Abort flag and read time-out: libcurl calls this often, also while idle.
int on_progress(void *target, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
{
    auto *t = static_cast<Transfer *>(target);
    // Checked before everything else, so a cancel also works while still connecting. A return
    // value other than 0 ends the transfer.
    if (t->request->abort && t->request->abort->load()) {
        t->response->aborted = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    // The read time-out starts only once a connection stands; time spent connecting must not count
    // towards it.
    if (!t->connected) {
        curl_off_t connect_us = 0;
        curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connect_us);
        if (connect_us <= 0)
            return 0; // the connect time-out applies
        t->connected = true;
        t->last = now;
    }
    if (down != t->down || up != t->up) {
        t->down = down;
        t->up = up;
        t->last = now;
        return 0;
    }
    // Measures silence, not total time: with 20 s and the last byte at second 5, the first call at
    // or after second 25 ends the transfer, while a slow but steady body goes on.
    if (now - t->last >= std::chrono::seconds(t->request->read_timeout_s)) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

} // namespace

bool plain_http_allowed_by_deployment() { return deployment::UPDATE_ALLOW_HTTP; }

QString address_refusal(const std::string &url, bool allow_plain_http)
{
    CURLU *parsed = curl_url();
    if (!parsed)
        return QStringLiteral("libcurl unavailable");
    char *scheme = nullptr;
    char *host = nullptr;
    QString refusal;
    // With no flags libcurl guesses no scheme, so an address such as example.com/a is refused as
    // invalid.
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK
        || curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK
        || curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        refusal = QStringLiteral("不是有效的网址");
    } else {
        const QString scheme_text = QString::fromUtf8(scheme).toLower();
        const QString host_text = QString::fromUtf8(host);
        if (scheme_text == u"http") {
            // logging::foreign is applied because host and scheme come from outside and end up in
            // the log.
            if (!allow_plain_http && !is_loopback_host(host_text))
                refusal = QStringLiteral("只允许 https（本机地址除外）: http://%1").arg(logging::foreign(host_text));
        } else if (scheme_text != u"https") {
            refusal = QStringLiteral("只允许 https: %1").arg(logging::foreign(scheme_text));
        }
    }
    // Either string may still be null after a failed parse, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    return refusal;
}

Session::Session()
{
    init_library_once();
    // May give null; perform then reports an error instead of using it.
    m_curl = curl_easy_init();
}

Session::~Session()
{
    if (m_curl)
        curl_easy_cleanup(static_cast<CURL *>(m_curl));
}

// Blocks until the transfer ends. The request must stay alive and unchanged meanwhile, since the
// callbacks read it through a pointer; the handle keeps its options between calls, so each one
// that varies is set anew.
Response Session::perform(const Request &request)
{
    Response response;
    auto *curl = static_cast<CURL *>(m_curl);
    if (!curl) {
        response.error = QStringLiteral("libcurl unavailable");
        return response;
    }
    // Judged before anything is resolved or connected.
    const QString refusal = address_refusal(request.url, request.allow_plain_http);
    if (!refusal.isEmpty()) {
        qCWarning(lcApi).noquote() << QStringLiteral("更新地址被拒绝: ") + refusal;
        response.refused_address = true;
        response.error = refusal;
        return response;
    }
    Transfer t;
    t.request = &request;
    t.response = &response;
    t.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_slist *headers = nullptr;
    for (const std::string &h : request.headers)
        headers = curl_slist_append(headers, h.c_str());
    // A name with nothing after the colon drops the header, so a larger POST does not wait for the
    // server's 100 Continue.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    // Keeps libcurl from using signals for time-outs, which do not work well in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // A redirect cannot be judged by address_refusal: unless the deployment
    // allows plain http, it may only lead to https, even from loopback.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
    // Limits only the connecting phase; on_progress watches the rest.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
    // Streamed bodies: fewer, larger socket reads (the receiver still cuts them up).
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, request.on_data ? 128L * 1024 : 16L * 1024);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    // Progress calls are off by default, and without them neither the abort flag nor the read
    // time-out would work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); // resets the method of the last request
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, request.fail_on_http_error ? 1L : 0L);
    if (request.method == "POST") {
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise it
        // would stop at the first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    // The buffer and the header list end with this call, so the reused handle must let go of them
    // before the list is freed.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc == CURLE_OK) {
        response.received = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }
    // For example, a 503 announcing 300000 bytes against a cap of 262144 ends here as a received
    // 503 with an empty body.
    if (response.too_large && t.header_status >= 400) {
        // An error answer's body is never used: its status is the answer, and
        // a 503 stays worth a retry however long its page.
        response.too_large = false;
        response.received = true;
        response.status = t.header_status;
        response.body.clear();
        return response;
    }
    // The flags are asked before libcurl's own text, which for a transfer ended by a callback
    // would name only the callback.
    if (response.too_large) {
        response.error = QStringLiteral("answer larger than %1 bytes").arg(request.max_body_bytes);
        qCWarning(lcApi).noquote() << QStringLiteral("更新服务器的回答超过 %1 字节，已停止接收").arg(request.max_body_bytes);
    } else if (response.aborted) {
        response.error = QStringLiteral("aborted");
    } else if (t.timed_out) {
        response.error = QStringLiteral("Read timed out. (read timeout=%1)").arg(request.read_timeout_s);
    } else {
        response.error = QString::fromUtf8(error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
    }
    // A time-out counts only if no connection stood yet; after that the server may already have
    // acted on the request. A cancelled transfer is never marked for a retry.
    response.connection_failed = !response.aborted
        && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY
            || (rc == CURLE_OPERATION_TIMEDOUT && !t.connected));
    return response;
}

std::chrono::milliseconds backoff_delay(const RetryPolicy &policy, int retry)
{
    // max keeps the shift from going negative: a retry of 0 waits as long as the first.
    return policy.backoff_factor * (1LL << std::max(0, retry - 1));
}

bool is_retry_status(long status) { return status == 500 || status == 502 || status == 503 || status == 504; }

namespace {

// Returns false once the abort flag is set, including when it is set during the last sleep.
bool real_wait(std::chrono::milliseconds delay, const std::atomic_bool *abort)
{
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        if (abort && abort->load())
            return false;
        // Sleeps in slices of at most 20 ms so a cancel is noticed soon; the last slice is cut to
        // the time left.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
    return !(abort && abort->load());
}

} // namespace

// Returns the first answer that is not worth a retry, which may itself be a failure such as a
// refused address, an oversized body or a read time-out.
Response perform_with_retries(Session &session, const Request &request, const RetryPolicy &policy)
{
    for (int attempt = 0;; ++attempt) {
        Response response = session.perform(request);
        const bool retryable = response.received ? is_retry_status(response.status) : response.connection_failed;
        if (!retryable)
            return response;
        const QString cause = response.received ? QStringLiteral("too many %1 error responses").arg(response.status)
                                                : response.error;
        // attempt counts from 0, so 3 retries mean four requests, the last with attempt 3. The
        // fresh Response drops the last status and body, leaving only the text in error.
        if (attempt >= policy.retries) {
            Response failed;
            failed.error = QStringLiteral("Max retries exceeded with url: %1 (%2)")
                               .arg(QString::fromStdString(request.url), cause);
            return failed;
        }
        const auto delay = backoff_delay(policy, attempt + 1);
        // policy.wait replaces the real wait, so the abort flag is checked again below in case it
        // does not look at the flag.
        const bool waited = policy.wait ? policy.wait(delay) : real_wait(delay, request.abort);
        if (!waited || (request.abort && request.abort->load())) {
            Response aborted;
            aborted.aborted = true;
            aborted.error = QStringLiteral("aborted");
            return aborted;
        }
    }
}

} // namespace update_http

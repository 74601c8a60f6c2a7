/*
 * Serves a manifest, a check service and installer downloads to the dashboard under `/updates`,
 * and lets tests set them up through `/_sim/update`. Control requests change the manifest, the
 * service answer and the file table under `m_mutex`; published requests copy what they need under
 * the same lock and then answer without it. Downloads are produced piece by piece after the
 * handler has returned, with options that slow, cut short or alter them. `stop()` wakes downloads
 * waiting in `pause`, which then end early. The object must outlive the server's running
 * responses, since handlers and producers hold `this`.
 */
#include "update_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

namespace sim {

namespace {

constexpr const char *MANIFEST_PATH = "/updates/PC_DASHBOARD_UPDATE.txt";
constexpr const char *SERVICE_PATH = "/updates/check";
// 2^31 bytes; the generate route rejects sizes from this value up, so the largest is 2147483647.
constexpr std::size_t MAX_GENERATED = std::size_t(1) << 31; // progress is 32-bit in the dashboard

void answer(httplib::Response &res, int status, const nlohmann::ordered_json &body)
{
    res.status = status;
    // The `replace` handler swaps invalid UTF-8 for a substitute character. Without it `dump`
    // would throw, for instance when the last service request was kept as raw text with arbitrary
    // bytes.
    res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
}

// Deterministic bytes for large generated installers: nothing is held in memory.
void fill_pattern(char *out, std::size_t offset, std::size_t n)
{
    // Each byte depends only on its absolute position, so the content is the same however the
    // download is split. The shifted term varies the 256-byte pattern: position 0 gives 0,
    // position 4096 gives (28672 + 1) & 0xff = 1.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = offset + i;
        out[i] = static_cast<char>((at * 7 + (at >> 12)) & 0xff);
    }
}

} // namespace

// Returns true when the full delay has passed and false as soon as the server is stopping. The
// predicate also covers a stop that came before the wait and wake-ups without cause.
bool UpdateServer::pause(int ms)
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

void UpdateServer::stop()
{
    {
        // The flag is set under the mutex so that a thread between testing it and going to sleep
        // cannot miss the notification.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
}

void UpdateServer::serve_file(const std::string &name, httplib::Response &res)
{
    File file;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_files.find(name);
        if (it == m_files.end()) {
            answer(res, 404, Json{{"detail", "Not Found"}});
            return;
        }
        // A copy, so the lock is not held during the transfer. The shared pointer keeps the
        // content alive if the file is replaced or deleted meanwhile, and a running download keeps
        // the options it began with.
        file = it->second;
    }
    // Uploaded files have content and use its length; generated ones have a null pointer and only
    // a size.
    const std::size_t total = file.content ? file.content->size() : file.size;
    // Sends at most one piece per call; the library calls again for the next. Returning false ends
    // the transfer with the connection dropped.
    auto produce = [this, file, total](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
        if (offset >= total) {
            sink.done();
            return true;
        }
        if (file.abort_after >= 0 && offset >= static_cast<std::size_t>(file.abort_after))
            return false; // the library drops the connection
        // The delay comes before each piece, the first included, and doubles as the point where
        // `stop()` ends a slow download.
        if (file.chunk_delay_ms > 0 && !pause(file.chunk_delay_ms))
            return false;
        // The smallest limit wins. With 1000 bytes, `chunk_size` 400 and `abort_after` 500, the
        // pieces are 400 and 100 bytes, and the third call hits the abort test above. A negative
        // `abort_after` means no cut.
        std::size_t n = std::min({length, total - offset, static_cast<std::size_t>(file.chunk_size)});
        if (file.abort_after >= 0)
            n = std::min(n, static_cast<std::size_t>(file.abort_after) - offset);
        std::string chunk(n, '\0');
        if (file.content)
            chunk.assign(*file.content, offset, n);
        else
            fill_pattern(chunk.data(), offset, n);
        // Flips the lowest bit of the first byte only: the length stays right, but a checksum over
        // the file no longer matches.
        if (file.corrupt && offset == 0 && n > 0)
            chunk[0] = static_cast<char>(chunk[0] ^ 0x01);
        return sink.write(chunk.data(), chunk.size());
    };
    res.status = 200;
    if (file.no_length) {
        // Shared because the library stores and copies the provider, and each copy must go on from
        // the same position.
        auto offset = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/octet-stream",
                                         [produce, offset, total](std::size_t, httplib::DataSink &sink) {
                                             const std::size_t before = *offset;
                                             // The sink cannot report what it took; count what we asked for.
                                             httplib::DataSink counting;
                                             // Wraps the real sink so the position moves on with
                                             // each write. `produce` can then serve both modes
                                             // unchanged.
                                             counting.write = [&](const char *d, std::size_t n) {
                                                 *offset += n;
                                                 return sink.write(d, n);
                                             };
                                             counting.done = [&] { sink.done(); };
                                             counting.is_writable = sink.is_writable;
                                             // Passes `total` as the length, since the size is not
                                             // announced in this mode; the piece is then bounded
                                             // by the chunk size and the bytes left.
                                             return produce(before, total, counting);
                                         });
    } else {
        // The total is given up front, so the client receives a Content-Length, even when
        // `abort_after` will end the transfer before it.
        res.set_content_provider(total, "application/octet-stream",
                                 [produce](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                     return produce(offset, length, sink);
                                 });
    }
}

UpdateServer::Json UpdateServer::set_options(const std::string &name, const Json &body, int &status)
{
    status = 400;
    if (!body.is_object())
        return Json{{"detail", "body must be a JSON object"}};
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(name);
    if (it == m_files.end()) {
        status = 404;
        return Json{{"detail", "no such file"}};
    }
    // Changes go into a copy, stored only after every check has passed, so a rejected request
    // leaves the file's options as they were.
    File changed = it->second;
    try {
        // The current value is the default, so options missing from the body stay unchanged. A
        // value that cannot be converted throws and ends in the 400 below.
        changed.no_length = body.value("no_length", changed.no_length);
        changed.chunk_size = body.value("chunk_size", changed.chunk_size);
        changed.chunk_delay_ms = body.value("chunk_delay_ms", changed.chunk_delay_ms);
        changed.abort_after = body.value("abort_after", changed.abort_after);
        changed.corrupt = body.value("corrupt", changed.corrupt);
    } catch (const Json::exception &) {
        return Json{{"detail", "no_length/corrupt are booleans, chunk_size/chunk_delay_ms/abort_after integers"}};
    }
    if (changed.chunk_size < 1 || changed.chunk_delay_ms < 0)
        return Json{{"detail", "chunk_size >= 1, chunk_delay_ms >= 0"}};
    it->second = changed;
    status = 200;
    return Json{{"name", name},
                {"no_length", changed.no_length},
                {"chunk_size", changed.chunk_size},
                {"chunk_delay_ms", changed.chunk_delay_ms},
                {"abort_after", changed.abort_after},
                {"corrupt", changed.corrupt}};
}

void UpdateServer::add_routes(httplib::Server &s, Hooks hooks)
{
    auto published = [hooks](std::function<void(const httplib::Request &, httplib::Response &)> serve) {
        // Hooks and handler are captured by value because the routes run long after `add_routes`
        // has returned.
        return [hooks, serve = std::move(serve)](const httplib::Request &req, httplib::Response &res) {
            hooks.routed();
            // When the fault hook returns true it has taken over the response: the handler is
            // skipped and `record` is not called here.
            if (hooks.fault(req, res))
                return;
            serve(req, res);
            // For downloads this runs before the body is sent, so the status recorded is the one
            // set by the handler, whatever happens during the transfer.
            hooks.record(req, res.status);
        };
    };
    auto control = [hooks](std::function<void(const httplib::Request &, httplib::Response &)> serve) {
        return [hooks, serve = std::move(serve)](const httplib::Request &req, httplib::Response &res) {
            hooks.routed();
            serve(req, res);
        };
    };

    // Published paths: faults apply and requests are recorded like the REST paths.
    s.Get(MANIFEST_PATH, published([this](const httplib::Request &, httplib::Response &res) {
        std::optional<std::string> text;
        {
            std::lock_guard lock(m_mutex);
            text = m_manifest;
        }
        if (text) {
            res.status = 200;
            res.set_content(*text, "text/plain");
        } else {
            answer(res, 404, Json{{"detail", "Not Found"}});
        }
    }));
    s.Post(SERVICE_PATH, published([this](const httplib::Request &req, httplib::Response &res) {
        std::optional<Json> reply;
        {
            std::lock_guard lock(m_mutex);
            m_last_service_request = Json::parse(req.body, nullptr, false);
            // Text that is not JSON is kept as a string, so the last-request route can still show
            // what arrived.
            if (m_last_service_request.is_discarded())
                m_last_service_request = req.body;
            reply = m_service_answer;
        }
        if (reply) {
            res.status = 200;
            // A text answer goes out as it stands (it may be broken JSON on purpose).
            if (reply->is_string())
                res.set_content(reply->get<std::string>(), "application/json");
            else
                res.set_content(reply->dump(), "application/json");
        } else {
            answer(res, 404, Json{{"detail", "Not Found"}});
        }
    }));
    s.Get(R"(/updates/files/([^/]+))", published([this](const httplib::Request &req, httplib::Response &res) {
        serve_file(req.matches[1].str(), res);
    }));

    // Control paths.
    s.Put("/_sim/update/manifest", control([this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(m_mutex);
        m_manifest = req.body;
        answer(res, 200, Json{{"bytes", req.body.size()}});
    }));
    s.Put("/_sim/update/service", control([this](const httplib::Request &req, httplib::Response &res) {
        Json body = Json::parse(req.body, nullptr, false);
        // A null `answer` is accepted, because only the key's presence is tested; the service then
        // replies with JSON null rather than 404.
        if (body.is_discarded() || !body.is_object() || !body.contains("answer")) {
            answer(res, 400, Json{{"detail", "body {\"answer\": JSON or text} required"}});
            return;
        }
        std::lock_guard lock(m_mutex);
        m_service_answer = body["answer"];
        answer(res, 200, Json{{"answer", body["answer"]}});
    }));
    s.Get("/_sim/update/service/last-request", control([this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(m_mutex);
        answer(res, 200, Json{{"request", m_last_service_request}});
    }));
    s.Put(R"(/_sim/update/files/([^/]+))", control([this](const httplib::Request &req, httplib::Response &res) {
        File file;
        file.content = std::make_shared<const std::string>(req.body);
        std::lock_guard lock(m_mutex);
        // Replaces the whole entry, so options set earlier for this name return to their defaults.
        // Set options after uploading or generating.
        m_files[req.matches[1].str()] = file;
        answer(res, 200, Json{{"name", req.matches[1].str()}, {"bytes", req.body.size()}});
    }));
    s.Post(R"(/_sim/update/files/([^/]+)/generate)", control([this](const httplib::Request &req, httplib::Response &res) {
        const Json body = Json::parse(req.body, nullptr, false);
        // The type is tested before `get`. Negative and fractional sizes fail
        // `is_number_unsigned()`, while 0 is allowed.
        if (body.is_discarded() || !body.is_object() || !body.value("size", Json()).is_number_unsigned()
            || body["size"].get<std::size_t>() >= MAX_GENERATED) {
            answer(res, 400, Json{{"detail", "body {\"size\": bytes below 2 GiB} required"}});
            return;
        }
        // `content` stays null, which makes `serve_file` generate the bytes from the size.
        File file;
        file.size = body["size"].get<std::size_t>();
        std::lock_guard lock(m_mutex);
        m_files[req.matches[1].str()] = file;
        answer(res, 200, Json{{"name", req.matches[1].str()}, {"bytes", file.size}});
    }));
    s.Post(R"(/_sim/update/files/([^/]+)/options)", control([this](const httplib::Request &req, httplib::Response &res) {
        int status = 400;
        const Json body = Json::parse(req.body, nullptr, false);
        // A body that does not parse is passed on as null, which `set_options` rejects as not
        // being an object.
        const Json reply = set_options(req.matches[1].str(), body.is_discarded() ? Json() : body, status);
        answer(res, status, reply);
    }));
    // Back to the state where the published paths answer 404. Downloads already running finish
    // from their own copies.
    s.Delete("/_sim/update", control([this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(m_mutex);
        m_manifest.reset();
        m_service_answer.reset();
        m_last_service_request = Json();
        m_files.clear();
        answer(res, 200, Json{{"cleared", true}});
    }));
}

} // namespace sim

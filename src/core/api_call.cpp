#include "api_call.h"

#include "core/api_client.h"
#include "utils/logging.h"

#include <QThread>

#include <atomic>
#include <exception>

namespace {

std::atomic<int> g_running{0};

// Self-deleting like the sign-in threads: the object lives on the GUI thread,
// its run() on its own, and it is deleted only after the thread has finished.
class ApiCallThread final : public QThread
{
    Q_OBJECT

public:
    ApiCallThread(ApiEndpoint endpoint, std::function<Json(APIClient &)> call)
        : m_endpoint(std::move(endpoint))
        , m_call(std::move(call))
    {
    }

    ~ApiCallThread() override { wait(); }

signals:
    void call_done(const ApiCallResult &result);

protected:
    void run() override
    {
        ApiCallResult result;
        try {
            APIClient client(m_endpoint.base_url, m_endpoint.timeout_seconds);
            client.set_access_token(m_endpoint.access_token);
            // Direct: the client lives and signals on this thread.
            QObject::connect(&client, &APIClient::token_expired, &client, [&result] { result.token_expired = true; },
                             Qt::DirectConnection);
            QObject::connect(
                &client, &APIClient::network_error, &client,
                [&result](const QString &message) { result.network_error = message; }, Qt::DirectConnection);
            result.value = m_call(client);
        } catch (const std::exception &e) {
            result.value = Json{{"error", std::string(e.what())}};
        } catch (...) {
            result.value = Json{{"error", "unknown failure"}};
        }
        m_endpoint.access_token.clear();
        emit call_done(result);
    }

private:
    ApiEndpoint m_endpoint;
    std::function<Json(APIClient &)> m_call;
};

} // namespace

ApiEndpoint endpoint_of(const APIClient &client)
{
    return ApiEndpoint{client.base_url(), client.timeout(), client.get_access_token()};
}

void run_api_call(const ApiEndpoint &endpoint, QObject *context, std::function<Json(APIClient &)> call,
                  std::function<void(const ApiCallResult &)> done)
{
    Q_ASSERT(context);
    auto *thread = new ApiCallThread(endpoint, std::move(call));
    ++g_running;
    // Queued onto the context's thread; dropped with the connection if the
    // context is destroyed first.
    QObject::connect(thread, &ApiCallThread::call_done, context, [done = std::move(done)](const ApiCallResult &r) {
        try {
            done(r);
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("REST结果处理失败: ") + QString::fromUtf8(e.what()));
        }
    });
    QObject::connect(thread, &QThread::finished, thread, [thread] {
        thread->wait();
        --g_running;
        thread->deleteLater();
    });
    thread->start();
}

int api_calls_running()
{
    return g_running.load();
}

#include "api_call.moc"

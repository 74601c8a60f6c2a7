/*
 * Runs one sign-in on a worker thread, with a user name and password or with a token, and reports
 * the outcome by signal. start_detached() starts the run and arranges for the object to delete
 * itself afterwards, and each run() builds its own APIClient on the worker. The password sign-in
 * ends in login_success or login_failed; the token sign-in adds login_unverified for a check that
 * failed without the token being refused.
 */
#include "login_thread.h"

#include "core/api_client.h"

#include <exception>

SignInThread::SignInThread(const QString &base_url, int timeout_seconds)
    : m_base_url(base_url)
    , m_timeout_seconds(timeout_seconds)
{
}

SignInThread::~SignInThread()
{
    // Only reached after finished; the wait makes that certain.
    wait();
}

void SignInThread::start_detached()
{
    // The object deletes itself, so it must have no parent that could delete it while run() is
    // still going.
    Q_ASSERT(!parent());
    // finished is emitted on the worker thread; the queued call runs on the
    // GUI thread once the run is over.
    connect(this, &QThread::finished, this, [this] {
        // finished is emitted shortly before the thread has really ended; waiting here keeps
        // deleteLater() from destroying a QThread that still runs.
        wait();
        deleteLater();
    });
    start();
}

LoginThread::LoginThread(const QString &base_url, int timeout_seconds, const QString &username,
                         const QString &password)
    : SignInThread(base_url, timeout_seconds)
    , m_username(username)
    , m_password(password)
{
}

LoginThread::~LoginThread() = default;

void LoginThread::run()
{
    try {
        APIClient client(m_base_url, m_timeout_seconds);
        const Json answer = client.login(m_username, m_password);
        m_password.clear();
        if (answer.is_object() && answer.contains("error")) {
            const Json &error = answer["error"];
            emit login_failed(error.is_string() ? jsonutil::qs(error.get<std::string>())
                                                : jsonutil::qs(error.dump()));
        } else {
            emit login_success(answer);
        }
    } catch (const std::exception &e) {
        // An exception leaving run() would end the whole program, so it is reported as a failed
        // sign-in.
        emit login_failed(QString::fromUtf8(e.what()));
    }
}

TokenLoginThread::TokenLoginThread(const QString &base_url, int timeout_seconds, const QString &token)
    : SignInThread(base_url, timeout_seconds)
    , m_token(token)
{
}

TokenLoginThread::~TokenLoginThread() = default;

void TokenLoginThread::run()
{
    try {
        APIClient client(m_base_url, m_timeout_seconds);
        bool refused = false;
        // Direct: the client lives and signals on this thread.
        QObject::connect(&client, &APIClient::token_expired, &client, [&refused] { refused = true; },
                         Qt::DirectConnection);
        const Json answer = client.verify_token(m_token);
        // A missing "valid" counts as false; one that is no boolean makes value() throw, which
        // ends in login_unverified.
        if (answer.is_object() && answer.value("valid", false) == true) {
            Json result = Json::object();
            result["access_token"] = jsonutil::ss(m_token);
            result["token_type"] = "bearer";
            // Without user information an empty object is put in, so the key is present after
            // every token sign-in that succeeds.
            result["user_info"] = answer.contains("user_info") ? answer["user_info"] : Json::object();
            emit login_success(result);
        } else {
            QString message = QStringLiteral("Token无效");
            if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
                message = jsonutil::qs(answer["error"].get<std::string>());
            // Separates a token the server refused from one that could not be confirmed, for
            // instance because the network failed.
            if (refused)
                emit login_failed(message);
            else
                emit login_unverified(message);
        }
    } catch (const std::exception &e) {
        emit login_unverified(QStringLiteral("Token验证失败: ") + QString::fromUtf8(e.what()));
    }
    // Placed after the catch block so that a caught exception clears the token too; the code above
    // still reads it for the result.
    m_token.clear();
}

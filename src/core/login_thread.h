#pragma once

#include "utils/json.h"

#include <QString>
#include <QThread>

// One sign-in call on a thread of its own, with a REST client of its own (an
// abandoned attempt may still be running while the next one starts, and a
// client is never shared between threads). Results reach the GUI thread
// through queued signals; then the thread finishes.
//
// Ownership: start() through start_detached(), which makes the object delete
// itself once its thread has finished, so it is never destroyed while it runs.
class SignInThread : public QThread
{
    Q_OBJECT

public:
    ~SignInThread() override;
    Q_DISABLE_COPY_MOVE(SignInThread)

    // Starts the thread; the object deletes itself on the GUI thread after
    // the thread has finished. No parent may be set.
    void start_detached();

signals:
    void login_success(const Json &result);
    void login_failed(const QString &message);
    // The token check got no verdict (no answer, time-out, a server fault):
    // only a refusal (401) comes as login_failed, so a slow server never
    // signs the user out.
    void login_unverified(const QString &message);

protected:
    SignInThread(const QString &base_url, int timeout_seconds);

    const QString m_base_url;
    const int m_timeout_seconds;
};

// Password sign-in: login(username, password).
class LoginThread final : public SignInThread
{
    Q_OBJECT

public:
    LoginThread(const QString &base_url, int timeout_seconds, const QString &username, const QString &password);
    ~LoginThread() override;

protected:
    void run() override;

private:
    const QString m_username;
    QString m_password;
};

// Stored-token sign-in: verify_token(token), answered as a login result.
class TokenLoginThread final : public SignInThread
{
    Q_OBJECT

public:
    TokenLoginThread(const QString &base_url, int timeout_seconds, const QString &token);
    ~TokenLoginThread() override;

protected:
    void run() override;

private:
    QString m_token;
};

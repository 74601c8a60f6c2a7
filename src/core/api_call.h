#pragma once

#include "utils/json.h"

#include <QObject>
#include <QString>

#include <functional>

class APIClient;

// Where and as whom a REST call is made; each call copies it into a client of
// its own (a client is never shared between threads).
struct ApiEndpoint
{
    QString base_url;
    int timeout_seconds = 30;
    QString access_token;
};

ApiEndpoint endpoint_of(const APIClient &client);

struct ApiCallResult
{
    Json value;                 // the operation's answer; {"error": ...} on failure
    bool token_expired = false; // the server refused the token (401)
    QString network_error;      // the last transport failure the client reported
};

// Runs `call` on a thread of its own with a REST client of its own, so a slow
// or hostile server never holds the GUI thread. `done` runs on `context`'s
// thread once the call is over, unless `context` was destroyed meanwhile.
// Nothing thrown inside `call` escapes: it arrives as {"error": text}.
void run_api_call(const ApiEndpoint &endpoint, QObject *context, std::function<Json(APIClient &)> call,
                  std::function<void(const ApiCallResult &)> done);

// Calls whose thread has not finished yet (for orderly shut-down and tests).
int api_calls_running();

// Process shut-down: every REST request under way (sign-in checks included)
// ends at once with a failure, and no new one goes out. Cannot be undone.
void abort_api_requests();
bool api_requests_aborted();

#pragma once

#include "utils/json.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <string>

class Settings;

// The dashboard's way to the centre's REST server. Every operation is a
// synchronous JSON request on one reused libcurl handle (so one persistent
// connection), blocks its caller for at most the time-out per wait, and
// never throws: failures come back as {"error": text}, or as an empty list
// from get_devices. Used by one thread at a time.
class APIClient final : public QObject
{
    Q_OBJECT

public:
    static constexpr int DEFAULT_TIMEOUT = 30;
    static constexpr const char *USER_AGENT = "NestHarbor-Dashboard/1.0";
    // Larger answers are abandoned while they arrive: no server answer of
    // this system comes near it, and a hostile one must not fill the memory.
    static constexpr std::size_t MAX_ANSWER_BYTES = 16u * 1024u * 1024u;
    // More devices than any ward has; a longer list is cut to this length.
    static constexpr std::size_t MAX_DEVICES = 1000;

    // base_url: a trailing "/" is removed. timeout: seconds for connecting,
    // for each wait for response data, and for the whole call.
    explicit APIClient(const QString &base_url, int timeout = DEFAULT_TIMEOUT, QObject *parent = nullptr);
    // From the settings server_url and api_timeout.
    explicit APIClient(const Settings &settings, QObject *parent = nullptr);
    ~APIClient() override;
    Q_DISABLE_COPY_MOVE(APIClient)

    Json login(const QString &username, const QString &password);
    // {"valid": true, "user_info": {...}} or {"valid": false, "error": text};
    // a failure leaves the previous token in place.
    Json verify_token(const QString &token);
    Json get_branch_info();
    Json get_mqtt_config();
    Json get_devices(); // array; empty on any failure
    // The device list that tells a failure from an empty ward:
    // {"devices": [...], "total": n} with at most MAX_DEVICES entries of the n
    // listed, or {"error": text}.
    Json fetch_devices();
    Json create_device(const Json &device_info);
    // The older form with a zone identifier first; the zone is ignored.
    Json create_device(const QString &zone_id, const Json &device_info);
    // device_id: the device information's `id` (integer, or text).
    Json get_device(const Json &device_id);
    Json update_device(const Json &device_id, const Json &device_info);
    Json delete_device(const Json &device_id);
    Json get_device_alarm_settings(const Json &device_id);
    Json update_device_alarm_settings(const Json &device_id, const Json &alarm_settings);

    QString get_access_token() const { return m_access_token; }
    // An empty token removes the Authorization header.
    void set_access_token(const QString &token);

    QString base_url() const { return m_base_url; }
    int timeout() const { return m_timeout; }

signals:
    void token_expired();
    void network_error(const QString &message);
    void login_success(const Json &answer);
    void login_failed(const QString &message);

private:
    struct Reply
    {
        bool received = false; // a response with a status arrived
        long status = 0;
        std::string body;
        QString failure; // the failure's own text when nothing arrived
    };

    // One operation's outcome: the parsed answer on 200, else its error value.
    struct Outcome
    {
        bool ok = false;
        Json value;  // the answer on success
        Json error;  // the error text (or the server's detail as sent)
    };

    Reply _request(const char *method, const QString &path, const Json *body = nullptr);
    Outcome _call(const char *method, const QString &path, const Json *body, const QString &default_error,
                  const QString &failure_prefix);
    Json _simple(const char *method, const QString &path, const Json *body, const QString &default_error,
                 const QString &failure_prefix, const QString &success_log);
    QString _device_path(const Json &device_id, const char *suffix = "") const;
    void _rebuild_headers();

    QString m_base_url;
    int m_timeout = DEFAULT_TIMEOUT;
    QString m_access_token;
    void *m_curl = nullptr;    // CURL *
    void *m_headers = nullptr; // curl_slist *
};

#pragma once

#include "utils/json.h"

#include <QObject>
#include <QString>

class APIClient;
class QTimer;
struct ApiCallResult;

// Loads the branch information and the device list off the GUI thread (each
// call on a thread of its own, results on this object's thread) and keeps
// trying while the list fails: a failed list is never taken for an empty
// ward. The window keeps what it shows and reads the last known list from the
// history store when it has none.
//
// A refused token (401) is not retried: the list can only come after a new
// sign-in. Retries are due RETRY_SECONDS after any other failure on the steady clock face and
// are checked every RETRY_TICK_MS, so a test moves the fake clock instead of
// waiting. A load asked for while one runs is run once after it.
class DeviceListLoader final : public QObject
{
    Q_OBJECT

public:
    static constexpr int RETRY_SECONDS = 30;
    static constexpr int RETRY_TICK_MS = 1000;

    // client: address, time-out and token of every call, read at its start;
    // it outlives the loader.
    explicit DeviceListLoader(const APIClient &client, QObject *parent = nullptr);
    ~DeviceListLoader() override;
    Q_DISABLE_COPY_MOVE(DeviceListLoader)

    void load();
    // No more calls or retries; answers still under way are dropped.
    void stop();
    bool is_loading() const { return m_loading; }
    bool retry_pending() const { return m_retry_due >= 0; }
    // Seconds until the next retry on the steady face; negative when none.
    double retry_due_in() const;
    // Whether the last list that came back was a failure.
    bool has_failed() const { return m_failed; }
    QString last_failure() const { return m_last_failure; }

signals:
    void branch_info_loaded(const Json &info);
    // devices: at most APIClient::MAX_DEVICES entries; notice: why the list
    // was cut, else empty.
    void devices_loaded(const Json &devices, const QString &notice);
    void devices_failed(const QString &message);
    // At every device list result.
    void rest_reachability_changed(bool reachable, const QString &what);
    void token_expired();
    void network_error(const QString &message);

private:
    void _relay(const ApiCallResult &result);
    void _on_branch_info(const ApiCallResult &result);
    void _on_devices(const ApiCallResult &result);
    void _check_retry();

    const APIClient &m_client;
    QTimer *m_retry_tick = nullptr;
    double m_retry_due = -1; // steady seconds; -1: none
    bool m_loading = false;
    bool m_reload_wanted = false;
    bool m_failed = false;
    bool m_stopped = false;
    QString m_last_failure;
};

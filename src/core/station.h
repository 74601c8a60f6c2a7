#pragma once

#include "utils/json.h"

#include <QObject>
#include <QString>

#include <functional>

class APIClient;
class DataManager;
class DeviceHub;
class DeviceListLoader;
class MQTTClient;
class QTimer;
class Settings;
class StationAlarms;
class WardSync;
struct ApiCallResult;

// The signed-in station: the services of one sign-in (REST client, broker
// connection, history store, the ward, the station's technical alarms, the
// device-list loader) and its start-up. It exists before the main window,
// which only shows what it says and forwards the nurse's actions; a logout
// ends it.
//
// Start-up never waits for the centre's server when it need not: with a
// stored token that has not expired and a ward known from an earlier run,
// the known devices are watched on the stored broker parameters at once,
// while the token check, the broker parameters and the device list are asked
// for in the background. A slow or failing server is the banner's
// centre-server condition; only a refused token (401) ends the sign-in, and
// then the ward is still watched under a banner asking for a new sign-in.
//
// Nor does it wait for the broker: once the devices are shown, the ward
// opens when the broker is connected, or when it has refused or stayed
// silent for BROKER_WAIT_MS. A broker not reached is the banner's broker
// condition after its usual grace, counted from the first connect; the
// client keeps trying, and the cards go live when it answers.
//
// Stages (startup_progress) keep the order 10, 20, 40, 60, 80, 90, 100;
// startup_completed comes once, when the ward opens. GUI thread only; REST
// calls run on threads of their own.
class Station final : public QObject
{
    Q_OBJECT

public:
    // Shows a list of new device records (already in the ward) and runs
    // `done` once they are shown; the window adds cards in batches. Without
    // one, `done` runs at once.
    using DeviceAdder = std::function<void(const Json &devices, std::function<void()> done)>;

    // A token check without an answer this long shows as the server's
    // condition; a check without a verdict is tried again after RETRY.
    static constexpr int TOKEN_CHECK_PATIENCE_MS = 10000;
    // The same for a device-list load (its own time-out is much longer).
    static constexpr int DEVICE_LIST_PATIENCE_MS = 10000;
    static constexpr int TOKEN_CHECK_RETRY_MS = 30000;
    // How long a shown ward waits for a first broker answer before it opens
    // without one (a refusal opens it at once).
    static constexpr int BROKER_WAIT_MS = 1000;

    // settings: the process's one store; it must outlive the station.
    explicit Station(Settings &settings, QObject *parent = nullptr);
    ~Station() override;
    Q_DISABLE_COPY_MOVE(Station)

    // Whether a stored sign-in lets the ward be watched before the server
    // confirms it: an unexpired token and a known device list in db_path
    // (empty: the program's history file).
    static bool can_watch_at_once(const Settings &settings, const QString &db_path = QString());

    // Null when its creation failed (broker client and store come together).
    APIClient *api_client() const { return m_api_client; }
    MQTTClient *mqtt_client() const { return m_mqtt_client; }
    DataManager *data_manager() const { return m_data_manager; }
    DeviceHub *device_hub() const { return m_hub; }
    StationAlarms *station_alarms() const { return m_station_alarms; }
    DeviceListLoader *device_list_loader() const { return m_device_loader; }
    // The alarms shared with the branch's other stations; null without a broker client.
    WardSync *ward_sync() const { return m_ward_sync; }

    void set_device_adder(DeviceAdder adder) { m_adder = std::move(adder); }

    // False when the sign-in was taken from the stored token without asking
    // the server: start() then checks it in the background.
    void set_token_verified(bool verified) { m_token_verified = verified; }
    bool is_token_verified() const { return m_token_verified; }
    // The start-up: token, user information, broker, devices.
    void start();
    void init_mqtt_connection();
    void load_devices();
    // No more calls, retries or broker link; the history is written.
    void stop();

    bool is_mqtt_connected() const { return m_mqtt_connected; }
    bool is_startup_waiting() const { return m_startup_waiting; }
    bool is_startup_done() const { return m_startup_done; }
    // The ward is watched: its devices are shown, on the broker if it answered.
    bool is_ward_ready() const { return m_ward_ready; }
    bool is_sign_in_expired() const { return m_sign_in_expired; }
    bool is_stopped() const { return m_stopped; }

signals:
    void startup_progress(const QString &stage, int percent);
    void startup_completed();
    void startup_failed(const QString &message);
    // Monitoring runs: the devices are in the ward, live once the broker is up.
    void ward_ready();
    void branch_name_changed(const QString &name);
    // The server refused the sign-in (401): the ward goes on being watched.
    void sign_in_expired();
    void network_error(const QString &message);
    // A device list arrived and its new devices are shown; notice: why it
    // was cut, else empty.
    void devices_loaded(const Json &devices, const QString &notice);
    // The list failed; the ward on screen (or the known one) stays.
    void devices_failed(const QString &message);

private:
    void _make_connections();
    void _relay_call_flags(const ApiCallResult &result);
    void _on_sign_in_refused();
    void _check_token();
    void _on_token_checked(const ApiCallResult &result);
    // The centre-server condition: the device list or the token check fails.
    void _update_server_condition();
    // Once a second: a device-list load under way past its patience.
    void _watch_list_load();
    void _after_mqtt_parameters();
    void _connect_broker(const Json &config);
    void _on_server_mqtt_config(const Json &config);
    void _on_mqtt_connected();
    void _on_mqtt_lost();
    void _on_devices_loaded(const Json &devices, const QString &notice);
    void _on_devices_failed(const QString &message);
    void _show_devices(const Json &devices, std::function<void()> done);
    void _device_list_settled();
    void _check_startup_ready();
    void _make_ward_sync();

    Settings &m_settings;
    APIClient *m_api_client = nullptr;
    DeviceListLoader *m_device_loader = nullptr;
    MQTTClient *m_mqtt_client = nullptr;
    DataManager *m_data_manager = nullptr;
    DeviceHub *m_hub = nullptr;
    StationAlarms *m_station_alarms = nullptr;
    WardSync *m_ward_sync = nullptr;
    DeviceAdder m_adder;

    Json m_broker_config;           // what the broker client was configured with
    bool m_watching_at_once = false; // the known ward before the server's answers
    bool m_mqtt_connected = false;
    bool m_broker_wait_over = false;   // the ward opens without the broker
    bool m_startup_waiting = false;
    bool m_device_loaded = false;
    bool m_mqtt_ready = false;
    bool m_startup_done = false;
    bool m_ward_ready = false;
    bool m_mqtt_parameters_pending = false;
    bool m_mqtt_stage_deferred = false; // connected before the devices were in
    bool m_sign_in_expired = false;
    bool m_stopped = false;
    bool m_token_verified = true;
    bool m_token_checking = false;
    bool m_token_check_failing = false;
    bool m_list_reachable = true;
    bool m_list_slow = false;
    double m_list_loading_since = -1; // steady seconds; -1: not loading
    QTimer *m_list_watch = nullptr;
    QTimer *m_token_patience = nullptr;
    QTimer *m_token_retry = nullptr;
    QTimer *m_broker_wait = nullptr;
};

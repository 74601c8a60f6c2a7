#pragma once

#include "scenarios.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;

namespace sim {

struct BrokerOptions {
    bool enabled = true;
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string username;
    std::string password;
    std::string client_id;
    int qos = 0;
};

// The gateways of all simulated devices: one broker connection, one thread
// that publishes a data message per device every 1/rate seconds and a status
// message every status interval. The library reconnects by itself when the
// broker goes away, so the stream resumes after a broker restart.
class DevicePublisher
{
public:
    DevicePublisher(BrokerOptions broker, double rate_hz, double status_interval_s);
    ~DevicePublisher();
    DevicePublisher(const DevicePublisher &) = delete;
    DevicePublisher &operator=(const DevicePublisher &) = delete;

    bool start(std::string &error);
    void stop();

    void add_device(const std::string &mac, Scenario scenario);
    void remove_device(const std::string &mac);
    // False for a device that is not simulated.
    bool set_scenario(const std::string &mac, Scenario scenario);

    // Publishes `count` data messages round-robin over the devices as fast as
    // the library takes them, on a thread of its own. False while one runs.
    bool start_burst(long long count, int qos);

    Json stats() const;

    // From the library's network thread: the link came up or went away.
    void _set_connected(bool connected);

    static std::string data_topic(const std::string &mac) { return "nuvea/index/10000/" + mac; }
    static std::string status_topic(const std::string &mac) { return "nuvea/status/10000/" + mac; }

private:
    struct Device {
        std::unique_ptr<DeviceModel> model;
        long long data_sent = 0;
        long long status_sent = 0;
        bool status_due = true;
    };

    void run();
    void run_burst(long long count, int qos);
    bool publish(const std::string &topic, const Json &payload, int qos);
    void publish_status_locked(Device &d, double elapsed_s);

    BrokerOptions m_broker;
    double m_period_s;
    double m_status_interval_s;
    mosquitto *m_mosq = nullptr;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stopping{false};
    bool m_status_kick = false; // guarded by m_mutex
    std::atomic<bool> m_burst_running{false};
    std::atomic<long long> m_burst_sent{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::string, Device> m_devices;
    unsigned m_seed = 1;
    std::thread m_thread;
    std::thread m_burst_thread;
};

} // namespace sim

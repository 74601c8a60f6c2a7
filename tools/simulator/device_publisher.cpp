/*
 * Simulates the sensors' gateways over one MQTT connection: a worker thread asks each device's
 * model for data and status messages and hands them to libmosquitto, whose own network thread
 * reports the link through callbacks. One mutex guards the device map and the status kick, and a
 * condition variable wakes the worker early for a new connection, a changed scenario or shutdown.
 * An optional burst thread publishes from models of its own. Publishing threads must be joined
 * before the client is destroyed, which is the order stop() keeps.
 */
#include "device_publisher.h"

#include <mosquitto.h>

#include <chrono>
#include <iostream>
#include <vector>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the whole process and raised for data, status and burst messages alike. At QoS 0 the
// library calls back once the message is sent, so there the count is not proof of receipt. Relaxed
// order is enough because no other data depends on it.
std::atomic<long long> g_acked{0};

void on_connect(mosquitto *, void *obj, int rc)
{
    if (rc == 0) {
        static_cast<DevicePublisher *>(obj)->_set_connected(true);
        std::cerr << "nursery-sim: connected to the broker" << std::endl;
    } else {
        std::cerr << "nursery-sim: broker refused the connection: " << mosquitto_connack_string(rc) << std::endl;
    }
}

void on_disconnect(mosquitto *, void *obj, int rc)
{
    static_cast<DevicePublisher *>(obj)->_set_connected(false);
    // Zero means the client itself asked to disconnect, as stop() does, so only other codes are
    // reported.
    if (rc != 0)
        std::cerr << "nursery-sim: lost the broker, reconnecting" << std::endl;
}

void on_publish(mosquitto *, void *, int) { g_acked.fetch_add(1, std::memory_order_relaxed); }

} // namespace

// The rate must be above zero, since its inverse is the period: 4 Hz gives 0.25 s between data
// rounds.
DevicePublisher::DevicePublisher(BrokerOptions broker, double rate_hz, double status_interval_s)
    : m_broker(std::move(broker))
    , m_period_s(1.0 / rate_hz)
    , m_status_interval_s(status_interval_s)
{
}

DevicePublisher::~DevicePublisher() { stop(); }

// Sets options and callbacks before connecting, so the first connect is already reported. With the
// broker disabled the worker still runs, but publish() refuses each message. After an error the
// client stays in m_mosq until stop(), which the destructor also calls.
bool DevicePublisher::start(std::string &error)
{
    if (m_broker.enabled) {
        m_mosq = mosquitto_new(m_broker.client_id.c_str(), true, this);
        if (!m_mosq) {
            error = "cannot create the MQTT client";
            return false;
        }
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(m_mosq, on_connect);
        mosquitto_disconnect_callback_set(m_mosq, on_disconnect);
        mosquitto_publish_callback_set(m_mosq, on_publish);
        if (!m_broker.username.empty())
            mosquitto_username_pw_set(m_mosq, m_broker.username.c_str(),
                                      m_broker.password.empty() ? nullptr : m_broker.password.c_str());
        // Short fixed delay: after a broker restart the stream has to be back within seconds.
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        // The keep-alive is 30 seconds. A failure here is logged but does not fail the start.
        const int rc = mosquitto_connect_async(m_mosq, m_broker.host.c_str(), m_broker.port, 30);
        if (rc != MOSQ_ERR_SUCCESS)
            std::cerr << "nursery-sim: broker not reachable yet (" << mosquitto_strerror(rc) << "), retrying"
                      << std::endl;
        const int lrc = mosquitto_loop_start(m_mosq);
        if (lrc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot start the MQTT thread: ") + mosquitto_strerror(lrc);
            return false;
        }
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

// Can be called again: joined threads are no longer joinable and the client pointer is null.
void DevicePublisher::stop()
{
    {
        // Under the lock, or the wake can fall between the loop's check and its wait.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_burst_thread.joinable())
        m_burst_thread.join();
    if (m_mosq) {
        // The disconnect has to come first: without force, mosquitto_loop_stop waits for the
        // network thread to end by itself.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
}

// Each call takes the next seed, so devices do not share one random sequence. Adding a known MAC
// replaces its model and sets its counters back to zero.
void DevicePublisher::add_device(const std::string &mac, Scenario scenario)
{
    std::lock_guard lock(m_mutex);
    Device d;
    d.model = std::make_unique<DeviceModel>(mac, scenario, m_seed++);
    m_devices[mac] = std::move(d);
}

void DevicePublisher::remove_device(const std::string &mac)
{
    std::lock_guard lock(m_mutex);
    m_devices.erase(mac);
}

bool DevicePublisher::set_scenario(const std::string &mac, Scenario scenario)
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(mac);
    if (it == m_devices.end())
        return false;
    it->second.model->set_scenario(scenario);
    // The new link state goes out with the next tick, not after a full status interval.
    it->second.status_due = true;
    m_status_kick = true;
    m_wake.notify_all();
    return true;
}

// True means the library accepted the message, not that the broker has it.
bool DevicePublisher::publish(const std::string &topic, const Json &payload, int qos)
{
    // Nothing is queued while the broker is away: stale readings would
    // arrive in a flood after the reconnect.
    if (!m_mosq || !m_connected.load())
        return false;
    const std::string text = payload.dump();
    return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), qos,
                             false)
        == MOSQ_ERR_SUCCESS;
}

// The caller holds m_mutex. A refused publish leaves status_due set, so the status is tried again
// on a later pass.
void DevicePublisher::publish_status_locked(Device &d, double elapsed_s)
{
    const std::optional<Json> status = d.model->next_status(elapsed_s);
    if (!status) {
        d.status_due = false; // a silent gateway sends nothing
        return;
    }
    if (publish(status_topic(d.model->mac()), *status, m_broker.qos)) {
        ++d.status_sent;
        d.status_due = false;
    }
}

void DevicePublisher::_set_connected(bool connected)
{
    // Stored before the kick is set, so the worker that answers the kick reads the new link state.
    m_connected = connected;
    if (!connected)
        return;
    // Status goes out right after a connect, not at the next data round.
    std::lock_guard lock(m_mutex);
    m_status_kick = true;
    m_wake.notify_all();
}

void DevicePublisher::run()
{
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_period_s));
    const auto status_period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_status_interval_s));
    auto next_data = Clock::now();
    auto last_status = Clock::now();
    bool was_connected = false;

    // Held for a whole round and released only in the wait below, so calls that change devices or
    // read the counters wait for the round to finish.
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const auto now = Clock::now();
        m_status_kick = false;
        const bool connected = m_connected.load();
        // Only the change from away to connected marks all devices due; a kick for one scenario
        // leaves the others alone.
        if (connected && !was_connected)
            for (auto &[mac, d] : m_devices)
                d.status_due = true;
        was_connected = connected;

        const bool status_tick = now - last_status >= status_period;
        const double elapsed = std::chrono::duration<double>(now - last_status).count();
        if (status_tick)
            last_status = now;
        // Data keeps its own schedule: a wake for a due status message publishes status only.
        const bool data_round = now >= next_data;
        for (auto &[mac, d] : m_devices) {
            // Elapsed time is passed on full ticks only, or it would be counted twice. With a 30 s
            // interval, a kick at 12 s passes 0 and the tick at 30 s passes the full 30.
            if (status_tick || d.status_due)
                publish_status_locked(d, status_tick ? elapsed : 0.0);
            if (!data_round)
                continue;
            if (auto data = d.model->next_data(); data && publish(data_topic(mac), *data, m_broker.qos))
                ++d.data_sent;
        }
        if (data_round) {
            // Adding the period to the planned time keeps the rate from drifting. With a 0.5 s
            // period, a round planned for 10.0 and run at 10.1 is followed by one at 10.5; run at
            // 14.0, the next is at 14.5.
            next_data += period;
            if (next_data < now)
                next_data = now + period; // fell behind (suspended machine): no catch-up burst
        }
        // A status that could not be sent waits for the next kick or tick instead of spinning.
        m_wake.wait_until(lock, std::min(next_data, last_status + status_period),
                          [this] { return m_stopping.load() || m_status_kick; });
    }
}

bool DevicePublisher::start_burst(long long count, int qos)
{
    // The exchange claims the burst in one step, so two callers cannot both start one. The early
    // return below must give the claim back.
    if (m_burst_running.exchange(true))
        return false;
    {
        std::lock_guard lock(m_mutex);
        if (m_devices.empty() || !m_connected.load()) {
            m_burst_running = false;
            return false;
        }
    }
    // A finished burst's thread stays joinable, and assigning over a joinable std::thread ends the
    // program.
    if (m_burst_thread.joinable())
        m_burst_thread.join();
    m_burst_thread = std::thread([this, count, qos] { run_burst(count, qos); });
    return true;
}

void DevicePublisher::run_burst(long long count, int qos)
{
    std::vector<DeviceModel> models;
    {
        std::lock_guard lock(m_mutex);
        unsigned seed = 1000;
        // Fresh models leave the regular streams' state untouched and let the burst run without
        // the lock.
        for (const auto &[mac, d] : m_devices)
            models.emplace_back(mac, Scenario::Normal, seed++);
    }
    m_burst_sent = 0;
    // A refused message still uses up its turn, so burst_sent can end below count. Three devices
    // and a count of 7 get 3, 2 and 2 turns.
    for (long long i = 0; i < count && !m_stopping; ++i) {
        DeviceModel &m = models[static_cast<std::size_t>(i) % models.size()];
        if (publish(data_topic(m.mac()), *m.next_data(), qos))
            ++m_burst_sent;
    }
    m_burst_running = false;
}

// Burst messages are absent from data_sent but included in published_acknowledged, so the two need
// not agree.
Json DevicePublisher::stats() const
{
    std::lock_guard lock(m_mutex);
    Json devices = Json::array();
    long long data = 0;
    long long status = 0;
    for (const auto &[mac, d] : m_devices) {
        devices.push_back(Json{{"mac", mac},
                               {"scenario", scenario_name(d.model->scenario())},
                               {"data_sent", d.data_sent},
                               {"status_sent", d.status_sent}});
        data += d.data_sent;
        status += d.status_sent;
    }
    return Json{{"mqtt_connected", m_connected.load()},
                {"data_sent", data},
                {"status_sent", status},
                {"burst_running", m_burst_running.load()},
                {"burst_sent", m_burst_sent.load()},
                {"published_acknowledged", g_acked.load()},
                {"devices", devices}};
}

} // namespace sim

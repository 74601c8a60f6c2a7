#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

using Json = nlohmann::ordered_json;

// What a simulated baby and its sensor are doing. Each one is built so that the
// dashboard's alarm rules fire (or stay quiet) for it with their default
// thresholds, or with the switch named in the comment turned on.
enum class Scenario {
    Normal,          // quiet sleep on the back: nothing fires
    BreathingPause,  // wave stays at or below 0.1: breathing-pause alarm after the pause threshold
    Fever,           // skin temperature above 38.0: high-temperature alarm after three readings
    SensorOff,       // sensor fallen off: cold (below 32.5) and "unworn"; low-temperature alarm when enabled
    Prone,           // lying face down: posture alarm after ten messages when prone_sleep_alarm is on
    RapidBreathing,  // rate above 60: rapid-breathing alarm at the 21st reading when enabled
    LinkLost,        // the gateway reports the link down and no readings arrive
    LowBattery,      // normal readings, battery under 15 % and falling
    PauseThenOff,    // a breathing pause, then the sensor comes off (cold, "unworn") mid-pause
    BatteryFalling,  // normal readings, battery from 22 % down through 20 %, 1 % every 2 s
    Silent,          // normal readings, then the gateway sends nothing: offline after the time-out
};

// Readings before the second phase of PauseThenOff (the sensor comes off)
// and of Silent (the gateway goes quiet).
inline constexpr int LEAD_READINGS = 8;

std::optional<Scenario> scenario_from_name(const std::string &name);
std::string scenario_name(Scenario s);
std::vector<std::string> scenario_names();

// The evolving readings of one device. Values drift in small random steps
// inside the scenario's range so that a chart looks alive, but never leave it.
class DeviceModel
{
public:
    DeviceModel(std::string mac, Scenario scenario, unsigned seed);

    const std::string &mac() const { return m_mac; }
    Scenario scenario() const { return m_scenario; }
    void set_scenario(Scenario s);

    // The next data message, or nothing when the device sends no readings.
    std::optional<Json> next_data();
    // A "device_status" message, or nothing when the gateway is silent;
    // `elapsed_s` is the time since the last one, so the battery drains at a
    // rate independent of the status interval.
    std::optional<Json> next_status(double elapsed_s);

private:
    // What the readings look like now (PauseThenOff moves from one to the other).
    Scenario reading_scenario() const;
    double drift(double value, double step, double lo, double hi);
    void enter_ranges();

    std::string m_mac;
    Scenario m_scenario;
    std::mt19937 m_rng;
    double m_temp = 36.6;
    double m_rr = 38;
    double m_phase = 0;
    int m_readings = 0; // data messages since the scenario began
    double m_battery;
    double m_base_battery;
    int m_base_rssi;
};

} // namespace sim

/*
 * Produces the messages of one simulated device and maps scenarios to their names. The scenario
 * sets the ranges; next_data moves temperature and breathing rate in small random steps inside
 * them, and next_status drains the battery by elapsed time. A change of scenario goes through
 * enter_ranges, which also restarts the reading count that drives the two-stage scenarios. Calls
 * change the generator and other members without a lock, so one model must not be used by two
 * threads at once.
 */
#include "scenarios.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sim {

namespace {

// Parsing, printing and the help text all read this table. A scenario missing here cannot be
// selected by name, and scenario_name reports it as "normal".
const std::pair<Scenario, const char *> NAMES[] = {
    {Scenario::Normal, "normal"},
    {Scenario::BreathingPause, "breathing_pause"},
    {Scenario::Fever, "fever"},
    {Scenario::SensorOff, "sensor_off"},
    {Scenario::Prone, "prone"},
    {Scenario::RapidBreathing, "rapid_breathing"},
    {Scenario::LinkLost, "link_lost"},
    {Scenario::LowBattery, "low_battery"},
    {Scenario::PauseThenOff, "pause_then_off"},
    {Scenario::BatteryFalling, "battery_falling"},
    {Scenario::Silent, "silent"},
};

// Where the falling battery starts: two steps above the red level, so the
// level is seen crossing it.
constexpr double FALLING_BATTERY_START = 22.5;

struct Range {
    double lo;
    double hi;
};

// Ranges keep a safe margin to every rule threshold (33.0, 34.0, 38.0, 60, 0.1).
// Callers pass the scenario the readings follow (PauseThenOff is one of two).
Range temp_range(Scenario s)
{
    switch (s) {
    case Scenario::Fever: return {38.4, 39.2};
    case Scenario::SensorOff: return {29.0, 31.5};
    default: return {36.3, 37.0};
    }
}

// The range {0, 0} pins the rate: whatever step drift draws, clamping brings it back to 0.
Range rr_range(Scenario s)
{
    switch (s) {
    case Scenario::RapidBreathing: return {66, 82};
    case Scenario::Fever: return {44, 56};
    case Scenario::BreathingPause:
    case Scenario::SensorOff: return {0, 0};
    default: return {32, 48};
    }
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }
double round2(double v) { return std::round(v * 100.0) / 100.0; }

} // namespace

// The match is exact, so "Fever" is not found.
std::optional<Scenario> scenario_from_name(const std::string &name)
{
    for (const auto &[s, n] : NAMES)
        if (name == n)
            return s;
    return std::nullopt;
}

std::string scenario_name(Scenario s)
{
    for (const auto &[v, n] : NAMES)
        if (v == s)
            return n;
    return "normal";
}

std::vector<std::string> scenario_names()
{
    std::vector<std::string> out;
    for (const auto &entry : NAMES)
        out.emplace_back(entry.second);
    return out;
}

// The seed decides the whole sequence, and every draw advances the generator. Adding or reordering
// draws changes all later values for a given seed.
DeviceModel::DeviceModel(std::string mac, Scenario scenario, unsigned seed)
    : m_mac(std::move(mac))
    , m_scenario(scenario)
    , m_rng(seed)
{
    std::uniform_real_distribution<double> battery(60.0, 95.0);
    std::uniform_int_distribution<int> rssi(-68, -48);
    m_base_battery = battery(m_rng);
    m_battery = m_base_battery;
    m_base_rssi = rssi(m_rng);
    std::uniform_real_distribution<double> phase(0.0, 6.28);
    m_phase = phase(m_rng);
    // Has to come after the battery is set, because it may cap it.
    enter_ranges();
}

void DeviceModel::set_scenario(Scenario s)
{
    // Setting the same scenario again must not restart the reading count, or a running
    // pause_then_off would go back to its first stage.
    if (s == m_scenario)
        return;
    m_scenario = s;
    enter_ranges();
}

// Starts in the middle of the new range, for example at 38.8 for fever, so the change shows at
// once instead of drifting in.
void DeviceModel::enter_ranges()
{
    const Range t = temp_range(m_scenario);
    const Range r = rr_range(m_scenario);
    m_temp = (t.lo + t.hi) / 2.0;
    m_rr = (r.lo + r.hi) / 2.0;
    m_readings = 0;
    // The caps only lower the level: 70 becomes 12, while 8 stays 8. On return to another scenario
    // a level under 20 goes back to the base value.
    if (m_scenario == Scenario::LowBattery)
        m_battery = std::min(m_battery, 12.0);
    else if (m_scenario == Scenario::BatteryFalling)
        m_battery = std::min(m_battery, FALLING_BATTERY_START);
    else if (m_battery < 20.0)
        m_battery = m_base_battery;
}

// A rate of 47.5 with a step of +1.2 stops at 48 when that is the upper bound.
double DeviceModel::drift(double value, double step, double lo, double hi)
{
    std::uniform_real_distribution<double> d(-step, step);
    return std::clamp(value + d(m_rng), lo, hi);
}

Scenario DeviceModel::reading_scenario() const
{
    if (m_scenario == Scenario::PauseThenOff)
        return m_readings < LEAD_READINGS ? Scenario::BreathingPause : Scenario::SensorOff;
    if (m_scenario == Scenario::Silent)
        return Scenario::Normal;
    return m_scenario;
}

std::optional<Json> DeviceModel::next_data()
{
    if (m_scenario == Scenario::LinkLost || (m_scenario == Scenario::Silent && m_readings >= LEAD_READINGS))
        return std::nullopt;

    // Chosen before the count goes up, so exactly LEAD_READINGS readings belong to the first
    // stage. The count stops at that value and cannot overflow.
    const Scenario s = reading_scenario();
    if (m_readings < LEAD_READINGS)
        ++m_readings;
    const Range t = temp_range(s);
    const Range r = rr_range(s);
    m_temp = drift(m_temp, 0.08, t.lo, t.hi);
    m_rr = drift(m_rr, 1.5, r.lo, r.hi);

    // The wave follows the breathing rhythm; a pause or a loose sensor
    // leaves only sensor noise well under the 0.1 movement level.
    double wave = 0.0;
    std::uniform_real_distribution<double> noise(0.0, 0.05);
    if (s == Scenario::BreathingPause || s == Scenario::SensorOff) {
        wave = noise(m_rng);
    } else {
        // A step of 0.9 gives a full wave in about seven readings. The phase stands still during a
        // pause and goes on from the same point afterwards.
        m_phase += 0.9;
        wave = std::clamp(0.65 + 0.3 * std::sin(m_phase) + noise(m_rng), 0.3, 1.2);
    }

    const char *pos = s == Scenario::Prone ? "POS_LIEDOWN" : "POS_FLAT";
    const char *sleep = s == Scenario::SensorOff ? "unworn" : "sleep";

    Json msg;
    msg["pos"] = pos;
    msg["temp"] = round1(m_temp);
    msg["rr"] = static_cast<int>(std::lround(m_rr));
    msg["wave"] = round2(wave);
    msg["sleep"] = sleep;
    return msg;
}

std::optional<Json> DeviceModel::next_status(double elapsed_s)
{
    // The count advances only in next_data, so status messages stop once enough data readings have
    // been made.
    if (m_scenario == Scenario::Silent && m_readings >= LEAD_READINGS)
        return std::nullopt;
    // About 1 % per ten minutes normally, 1 % per minute on a failing
    // battery, 1 % per two seconds on one shown falling through the red level.
    double per_second = 1.0 / 600.0;
    if (m_scenario == Scenario::LowBattery)
        per_second = 1.0 / 60.0;
    else if (m_scenario == Scenario::BatteryFalling)
        per_second = 1.0 / 2.0;
    const bool draining = m_scenario == Scenario::LowBattery || m_scenario == Scenario::BatteryFalling;
    // At the falling rate, five seconds take 2.5 points, from 22.5 to 20.0. The floor is 1 while
    // draining and 20 otherwise, so a normal device never runs into a low level.
    m_battery = std::max(draining ? 1.0 : 20.0, m_battery - per_second * elapsed_s);

    Json msg;
    msg["event"] = "device_status";
    // A lost link still sends status messages, unlike data, and reports itself as not connected.
    if (m_scenario == Scenario::LinkLost) {
        msg["rssi"] = -100;
        msg["battery"] = static_cast<int>(m_battery);
        msg["connected"] = false;
        return msg;
    }
    std::uniform_int_distribution<int> jitter(-3, 3);
    msg["rssi"] = m_base_rssi + jitter(m_rng);
    msg["battery"] = static_cast<int>(m_battery);
    msg["connected"] = true;
    return msg;
}

} // namespace sim

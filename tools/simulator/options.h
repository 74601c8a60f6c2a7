#pragma once

#include "device_publisher.h"
#include "scenarios.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// What the REST server hands out as MQTT parameters.
struct AdvertisedBroker {
    std::string host;
    int port = 1883;
    std::string username;
    std::string password;
    int keepalive = 60;
    std::string client_id_prefix = "dashboard";
};

struct Options {
    std::string http_host = "127.0.0.1";
    int http_port = 8001;
    BrokerOptions broker;
    AdvertisedBroker advertised;
    std::string state_path = "nursery-sim-state.json";
    int devices = 6;
    // KEY is a MAC address or a 1-based position in the device list.
    std::vector<std::pair<std::string, Scenario>> scenarios;
    Scenario default_scenario = Scenario::Normal;
    double rate_hz = 1.0;
    double status_interval_s = 5.0;
    std::string account;
    std::string password_env = "NURSERY_SIM_PASSWORD";
    double token_ttl_s = 3 * 86400;
    std::string center_name;
    std::string branch_name;
    bool verbose = false;
};

// Parses argv. Nothing with a secret is read from the command line: the
// passwords come from the environment variables the options name.
// Returns nothing and fills `error` on bad usage; `exit_now` for --help.
std::optional<Options> parse_options(int argc, char **argv, std::string &error, bool &exit_now);

std::string usage();

} // namespace sim

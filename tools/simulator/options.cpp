/*
 * Turns the command line into one Options value and builds the help text. Each argument is
 * range-checked as the loop meets it, and the first bad one ends parsing with a message. Settings
 * that depend on other settings, namely the broker password and the MQTT parameters for the
 * dashboard, wait in locals and are settled after the loop, so the order of the options does not
 * matter to them.
 */
#include "options.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace sim {

namespace {

// The whole text has to be a number: "80x" fails because stol stops after two of three characters.
// Empty, non-numeric and oversized text makes stol throw, which counts as a plain failure. On
// failure out keeps its old value.
bool to_int(const std::string &text, int lo, int hi, int &out)
{
    try {
        std::size_t used = 0;
        const long v = std::stol(text, &used);
        // The range is tested on the long, before the cast. Where long has 64 bits, 4294967376
        // would otherwise wrap to 80 and pass as a port.
        if (used != text.size() || v < lo || v > hi)
            return false;
        out = static_cast<int>(v);
        return true;
    } catch (...) {
        return false;
    }
}

bool to_double(const std::string &text, double lo, double hi, double &out)
{
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        // The test is written as "not inside" because stod accepts "nan". Both v < lo and v > hi
        // are false for NaN, so the form used in to_int would let it through.
        if (used != text.size() || !(v >= lo && v <= hi))
            return false;
        out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// Keeps an unset variable apart from one set to an empty string: the first gives nullopt, the
// second a usable empty value.
std::optional<std::string> env_value(const std::string &name)
{
    const char *v = std::getenv(name.c_str());
    if (!v)
        return std::nullopt;
    return std::string(v);
}

} // namespace

std::string usage()
{
    std::ostringstream out;
    out << "usage: nursery-sim [options]\n"
           "  --http-host HOST            address to listen on (127.0.0.1)\n"
           "  --http-port N               port to listen on, 0 picks a free one (8001)\n"
           "  --state FILE                JSON state file (nursery-sim-state.json)\n"
           "  --devices N                 devices generated when the state file is new (6)\n"
           "  --scenario KEY=NAME         scenario of one device; KEY is its MAC or 1-based position\n"
           "  --default-scenario NAME     scenario of every other device (normal)\n"
           "  --rate HZ                   data messages per device and second (1)\n"
           "  --status-interval S         seconds between status messages (5)\n"
           "  --mqtt-host HOST            broker the devices publish to (127.0.0.1)\n"
           "  --mqtt-port N               (1883)\n"
           "  --mqtt-username U           broker user of the devices\n"
           "  --mqtt-password-env VAR     environment variable holding that user's password\n"
           "  --mqtt-qos 0|1              QoS of the device messages (0)\n"
           "  --no-mqtt                   REST only, publish nothing\n"
           "  --client-mqtt-host HOST     MQTT parameters handed to the dashboard; each defaults\n"
           "  --client-mqtt-port N          to the broker the devices use\n"
           "  --client-mqtt-username U\n"
           "  --client-mqtt-password-env VAR\n"
           "  --client-id-prefix TEXT     (dashboard)\n"
           "  --account USER              branch account that can sign in\n"
           "  --password-env VAR          environment variable holding its password (NURSERY_SIM_PASSWORD);\n"
           "                              stored hashed in the state file, so later runs need no variable\n"
           "  --token-ttl S               lifetime of issued tokens in seconds (259200)\n"
           "  --center-name TEXT, --branch-name TEXT\n"
           "  --verbose                   one line per request on standard error\n"
           "  --list-scenarios            print the scenario names and exit\n"
           "scenarios:";
    // The names come from the scenario table, so a new entry there shows up here by itself. The
    // defaults in the text above are literals and have to follow the initialisers in Options.
    for (const auto &name : scenario_names())
        out << ' ' << name;
    out << '\n';
    return out.str();
}

// An empty result has two meanings, so the caller has to look at exit_now: when it is true, the
// help or the scenario list was printed and error was left untouched.
std::optional<Options> parse_options(int argc, char **argv, std::string &error, bool &exit_now)
{
    Options o;
    exit_now = false;
    std::string mqtt_password_env;
    std::string client_password_env;
    // Optionals tell "not given" from "given as empty": an explicit empty client user name stays
    // empty instead of falling back to the broker's. The two variable names above are plain
    // strings, so an empty name there counts as not given.
    std::optional<std::string> client_host;
    std::optional<int> client_port;
    std::optional<std::string> client_user;
    bool no_mqtt = false;
    auto fail = [&error](const std::string &message) -> std::optional<Options> {
        error = message;
        return std::nullopt;
    };

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument and moves i past it, which works because i is captured by
        // reference. The argument is taken whatever it looks like: "--state --verbose" stores
        // "--verbose" as the path.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            std::cout << usage();
            exit_now = true;
            return std::nullopt;
        } else if (arg == "--list-scenarios") {
            for (const auto &name : scenario_names())
                std::cout << name << '\n';
            exit_now = true;
            return std::nullopt;
        } else if (arg == "--no-mqtt") {
            no_mqtt = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (!value(v)) {
            // Every test below this one relies on v being filled. A new flag without a value
            // belongs above, or it would swallow the next argument.
            return std::nullopt;
        } else if (arg == "--http-host") {
            o.http_host = v;
        } else if (arg == "--http-port") {
            // Zero is allowed here, unlike for the broker ports, because RestServer::bind turns it
            // into a free port.
            if (!to_int(v, 0, 65535, o.http_port))
                return fail("bad --http-port " + v);
        } else if (arg == "--state") {
            o.state_path = v;
        } else if (arg == "--devices") {
            if (!to_int(v, 0, 100000, o.devices))
                return fail("bad --devices " + v);
        } else if (arg == "--scenario") {
            const auto eq = v.find('=');
            // "3=fever" splits into key "3" and the fever scenario. Text without '=' gives no
            // scenario, and "=fever" is caught by the eq == 0 test, so both are refused.
            const auto s = eq == std::string::npos ? std::nullopt : scenario_from_name(v.substr(eq + 1));
            if (!s || eq == 0)
                return fail("bad --scenario " + v + " (KEY=NAME with a known scenario)");
            std::string key = v.substr(0, eq);
            // Lower-cases the key so that a MAC can be typed in either case; the /_sim/scenario
            // path folds its MAC the same way. A position such as "3" is unchanged.
            for (char &c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Appends without looking for an earlier entry, so a repeated key is kept twice, in
            // command-line order.
            o.scenarios.emplace_back(key, *s);
        } else if (arg == "--default-scenario") {
            const auto s = scenario_from_name(v);
            if (!s)
                return fail("unknown scenario " + v);
            o.default_scenario = *s;
        } else if (arg == "--rate") {
            if (!to_double(v, 0.01, 1000.0, o.rate_hz))
                return fail("bad --rate " + v);
        } else if (arg == "--status-interval") {
            if (!to_double(v, 0.05, 3600.0, o.status_interval_s))
                return fail("bad --status-interval " + v);
        } else if (arg == "--mqtt-host") {
            o.broker.host = v;
        } else if (arg == "--mqtt-port") {
            if (!to_int(v, 1, 65535, o.broker.port))
                return fail("bad --mqtt-port " + v);
        } else if (arg == "--mqtt-username") {
            o.broker.username = v;
        } else if (arg == "--mqtt-password-env") {
            mqtt_password_env = v;
        } else if (arg == "--mqtt-qos") {
            if (!to_int(v, 0, 1, o.broker.qos))
                return fail("bad --mqtt-qos " + v);
        } else if (arg == "--client-mqtt-host") {
            client_host = v;
        } else if (arg == "--client-mqtt-port") {
            int p = 0;
            if (!to_int(v, 1, 65535, p))
                return fail("bad --client-mqtt-port " + v);
            client_port = p;
        } else if (arg == "--client-mqtt-username") {
            client_user = v;
        } else if (arg == "--client-mqtt-password-env") {
            client_password_env = v;
        } else if (arg == "--client-id-prefix") {
            o.advertised.client_id_prefix = v;
        } else if (arg == "--account") {
            o.account = v;
        } else if (arg == "--password-env") {
            // Only the variable's name is stored; unlike the two MQTT passwords, its value is not
            // read in this function.
            o.password_env = v;
        } else if (arg == "--token-ttl") {
            if (!to_double(v, 1.0, 365.0 * 86400, o.token_ttl_s))
                return fail("bad --token-ttl " + v);
        } else if (arg == "--center-name") {
            o.center_name = v;
        } else if (arg == "--branch-name") {
            o.branch_name = v;
        } else {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }

    o.broker.enabled = !no_mqtt;
    // A variable that was named must exist, even together with --no-mqtt; otherwise parsing fails.
    if (!mqtt_password_env.empty()) {
        const auto p = env_value(mqtt_password_env);
        if (!p)
            return fail("environment variable " + mqtt_password_env + " is not set");
        o.broker.password = *p;
    }
    // An MQTT broker disconnects a client when another connects under the same id. The process id
    // keeps simulators running side by side on one machine from doing that to each other.
    o.broker.client_id = "nursery-sim-" + std::to_string(::getpid());

    // Has to follow the loop, when the broker values are final. With --mqtt-port 1884 and no
    // --client-mqtt-port, the dashboard is told 1884.
    o.advertised.host = client_host.value_or(o.broker.host);
    o.advertised.port = client_port.value_or(o.broker.port);
    o.advertised.username = client_user.value_or(o.broker.username);
    // The devices' password is the starting value even if a separate client user was given; only a
    // named client variable replaces it.
    o.advertised.password = o.broker.password;
    if (!client_password_env.empty()) {
        const auto p = env_value(client_password_env);
        if (!p)
            return fail("environment variable " + client_password_env + " is not set");
        o.advertised.password = *p;
    }
    return o;
}

} // namespace sim

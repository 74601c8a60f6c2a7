// nursery-sim: plays the centre's REST server and the babies' sensors.
#include "device_publisher.h"
#include "options.h"
#include "rest_server.h"
#include "state_store.h"

#include <mosquitto.h>
#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <cstdlib>
#include <future>
#include <iostream>
#include <pthread.h>
#include <thread>

using namespace sim;

namespace {

// The position (1-based) or the MAC of a --scenario key, resolved against the
// device list as loaded.
bool apply_scenario_keys(const Options &o, const std::vector<std::string> &macs,
                         std::map<std::string, Scenario> &chosen, std::string &error)
{
    for (const auto &[key, scenario] : o.scenarios) {
        std::string mac = key;
        // A key of digits only is a position; a MAC with its colons never is. With 12 devices, "3"
        // picks macs[2], while "0" and "13" are errors.
        if (key.find_first_not_of("0123456789") == std::string::npos) {
            const std::size_t index = std::stoul(key);
            if (index < 1 || index > macs.size()) {
                error = "--scenario " + key + ": there are " + std::to_string(macs.size()) + " devices";
                return false;
            }
            mac = macs[index - 1];
        } else if (std::find(macs.begin(), macs.end(), mac) == macs.end()) {
            error = "--scenario " + key + ": no such device";
            return false;
        }
        // A device named twice, say by position and by MAC, gets the scenario that comes last in
        // the iteration.
        chosen[mac] = scenario;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string error;
    bool exit_now = false;
    const auto parsed = parse_options(argc, argv, error, exit_now);
    // Tested before the missing result, so a run that is meant to end during parsing returns 0 and
    // not the usage error. Below, 2 stands for bad usage or a missing password and 1 for a failure
    // while setting up.
    if (exit_now)
        return 0;
    if (!parsed) {
        std::cerr << "nursery-sim: " << error << "\n\n" << usage();
        return 2;
    }
    const Options &o = *parsed;

    if (sodium_init() < 0) {
        std::cerr << "nursery-sim: libsodium failed to initialise" << std::endl;
        return 1;
    }

    // Every thread started from here on inherits the blocked set; the main
    // thread takes the two signals synchronously and shuts down in order.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    StateStore state(o.state_path, o.token_ttl_s);
    if (!state.load(error)) {
        std::cerr << "nursery-sim: " << error << std::endl;
        return 1;
    }
    // The device option counts only for a new state; later runs keep the stored list. The centre
    // and branch names, by contrast, are set on each start.
    if (state.is_new())
        state.seed_devices(o.devices);
    state.set_branch(o.center_name, o.branch_name);

    if (!o.account.empty()) {
        const char *password = std::getenv(o.password_env.c_str());
        // An empty variable counts as unset. A given password is set on each start, even for a
        // known account; without one, an account already in the state is enough.
        if (password && *password) {
            if (!state.set_account_password(o.account, password, error)) {
                std::cerr << "nursery-sim: " << error << std::endl;
                return 1;
            }
        } else if (!state.has_account(o.account)) {
            std::cerr << "nursery-sim: no password for account " << o.account << ": set " << o.password_env
                      << " (it is stored hashed in the state file)" << std::endl;
            return 2;
        }
    } else if (!state.has_any_account()) {
        std::cerr << "nursery-sim: warning: no account in " << o.state_path << ", nobody can sign in"
                  << std::endl;
    }

    // Read after the seeding, so that a first run has devices too. Scenario positions refer to
    // this order.
    const std::vector<std::string> macs = state.device_macs();
    std::map<std::string, Scenario> chosen;
    if (!apply_scenario_keys(o, macs, chosen, error)) {
        std::cerr << "nursery-sim: " << error << std::endl;
        return 2;
    }

    mosquitto_lib_init();
    int rc = 0;
    {
        // The inner scope destroys server and publisher before the library clean-up at the end of
        // a normal run.
        DevicePublisher publisher(o.broker, o.rate_hz, o.status_interval_s);
        for (const auto &mac : macs) {
            const auto it = chosen.find(mac);
            publisher.add_device(mac, it == chosen.end() ? o.default_scenario : it->second);
        }

        // Declared after the state and the publisher it is given, so it is destroyed before them.
        RestServer server(o, state, publisher);
        // The port is bound before the publisher starts, so a port in use ends the run before
        // anything is sent. The returned port is the one printed later.
        const int port = server.bind(o.http_host, o.http_port);
        if (port < 0) {
            std::cerr << "nursery-sim: cannot listen on " << o.http_host << ':' << o.http_port << std::endl;
            mosquitto_lib_cleanup();
            return 1;
        }
        if (!publisher.start(error)) {
            std::cerr << "nursery-sim: " << error << std::endl;
            mosquitto_lib_cleanup();
            return 1;
        }

        // A std::thread cannot be joined with a time limit; the future lets the shutdown wait for
        // a limited time first.
        std::promise<void> served;
        std::future<void> served_done = served.get_future();
        std::thread http([&server, &served] {
            server.listen();
            served.set_value();
        });

        // The one line on standard output: tests and scripts wait for it.
        std::cout << "listening on " << port << std::endl;

        int sig = 0;
        // Both signals are blocked, so one that arrived during start-up is still pending and is
        // taken here at once.
        sigwait(&stop_signals, &sig);
        std::cerr << "nursery-sim: stopping (signal " << sig << ")" << std::endl;

        // The publisher joins its threads and closes the broker link before the server is told to
        // stop.
        publisher.stop();
        server.stop();
        // An idle persistent connection keeps its worker until the keep-alive
        // time-out; the state is saved after every change, so do not wait on it.
        if (served_done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            // The detached thread still uses server and served, which live on this stack. Leaving
            // through _Exit runs no destructors, so they are not destroyed under it; it also skips
            // the usual flushing, hence the explicit one.
            http.detach();
            mosquitto_lib_cleanup();
            std::cout.flush();
            std::_Exit(0);
        }
        http.join();
    }
    mosquitto_lib_cleanup();
    return rc;
}

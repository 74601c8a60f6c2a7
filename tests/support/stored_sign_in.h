#pragma once

// A station that was signed in on an earlier run: a stored token with days
// left, the ward the server gave then and its broker parameters, and a
// centre server (the simulator behind the hostile peer) that now misbehaves
// on the token check or the device list in one of the ways of rows(), or a
// broker that is down when the station starts (the test stops it, then
// starts it again on the same port).
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "db/migration_manager.h"
#include "support/hostile_rest_peer.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace stored_sign_in {

inline const QString TOKEN_CHECK = QStringLiteral("/api/auth/branch-info");
inline const QString DEVICE_LIST = QStringLiteral("/api/devices/");

// How the server misbehaves on one path.
enum class Misbehaviour { None, Slow, ServerError, Redirect, Trickle, Refused, Unauthorized, BrokerDown };

struct Row {
    const char *name;
    QString path;
    Misbehaviour what;
};

// Every misbehaviour on the token check and on the device list, then the
// broker down at start with the server well.
inline QList<Row> rows()
{
    QList<Row> out;
    for (const QString &path : {TOKEN_CHECK, DEVICE_LIST}) {
        const bool check = path == TOKEN_CHECK;
        out.append({check ? "token check slow 40 s" : "device list slow 40 s", path, Misbehaviour::Slow});
        out.append({check ? "token check 500" : "device list 500", path, Misbehaviour::ServerError});
        out.append({check ? "token check 302" : "device list 302", path, Misbehaviour::Redirect});
        out.append({check ? "token check 1 byte/s" : "device list 1 byte/s", path, Misbehaviour::Trickle});
        out.append({check ? "token check refused" : "device list refused", path, Misbehaviour::Refused});
        out.append({check ? "token check 401" : "device list 401", path, Misbehaviour::Unauthorized});
    }
    out.append({"broker down at start", QString(), Misbehaviour::BrokerDown});
    return out;
}

// A loopback port nobody listens on: connections to it are refused.
inline quint16 closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// What an earlier sign-in left: fetched once from the simulator itself.
struct EarlierRun {
    QString token;
    Json devices;
    Json mqtt;
};

inline EarlierRun fetch_earlier_run(const SimulatorFixture &sim)
{
    EarlierRun run;
    run.token = sim.login();
    APIClient client(sim.base_url(), 10);
    client.set_access_token(run.token);
    const Json list = client.fetch_devices();
    run.devices = list.value("devices", Json::array());
    run.mqtt = client.get_mqtt_config();
    return run;
}

// Writes the earlier run into a fresh environment and sets the fault; the
// server is reached through the peer (or a closed port for Refused).
inline std::unique_ptr<Settings> prepare(const TempEnv &env, const EarlierRun &run, SimulatorFixture &sim,
                                         HostileRestPeer &peer, const Row &row)
{
    db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
    {
        DataManager store(paths::get_db_path());
        store.save_known_devices(run.devices);
        store.stop();
    }
    auto settings = std::make_unique<Settings>(env.config_dir());
    settings->set("theme", "light");
    settings->set("device_detail_password_show_tip", false);
    settings->set_user_token(run.token, 3 * 24 * 3600);
    settings->set_user_info(Json{{"type", "branch"}, {"center_name", "诺维"}, {"branch_name", "一分店"}});
    settings->set_mqtt_config(run.mqtt);

    peer.clear_faults();
    sim.clear_faults();
    QString server = peer.base_url();
    switch (row.what) {
    case Misbehaviour::None:
    case Misbehaviour::BrokerDown:
        break;
    case Misbehaviour::Slow:
        peer.set_slow_ms(40000);
        peer.set_fault(row.path, HostileRestPeer::Fault::Slow);
        break;
    case Misbehaviour::ServerError:
        peer.set_fault(row.path, HostileRestPeer::Fault::ServerError);
        break;
    case Misbehaviour::Redirect:
        peer.set_fault(row.path, HostileRestPeer::Fault::Redirect);
        break;
    case Misbehaviour::Trickle:
        peer.set_fault(row.path, HostileRestPeer::Fault::Trickle);
        break;
    case Misbehaviour::Refused:
        server = QStringLiteral("http://127.0.0.1:%1").arg(closed_port());
        break;
    case Misbehaviour::Unauthorized: {
        SimulatorFault fault;
        fault.path = row.path;
        fault.status = 401;
        fault.body = R"({"detail": "Token已失效"})";
        sim.set_fault(fault);
        break;
    }
    }
    settings->set("server_url", jsonutil::ss(server));
    return settings;
}

// Readings of type "temp" stored in the history file, all devices.
inline long long stored_temperatures(const QString &db_path)
{
    try {
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "SELECT COUNT(*) FROM device_data WHERE data_type = ?");
        q.bind(1, "temp");
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

// The peers every row runs against: a broker, the simulator's ward of three
// (the first feverish) behind the hostile peer, and the earlier run's token
// and device list. Empty when all are up, else what failed.
inline QString start_peers(std::unique_ptr<MosquittoFixture> &broker, std::unique_ptr<SimulatorFixture> &sim,
                           std::unique_ptr<HostileRestPeer> &peer, EarlierRun &run)
{
    broker = std::make_unique<MosquittoFixture>();
    if (!broker->start())
        return broker->last_error();
    sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    options.devices = 3;
    options.scenarios = {QStringLiteral("1=fever")};
    options.mqtt_port = broker->port();
    options.rate_hz = 2;
    options.status_interval_s = 1;
    if (!sim->start(options))
        return sim->error_string();
    if (!sim->wait_mqtt_connected())
        return QStringLiteral("simulator not on the broker");
    peer = std::make_unique<HostileRestPeer>(static_cast<quint16>(sim->port()));
    if (!peer->start())
        return QStringLiteral("hostile peer not listening");
    run = fetch_earlier_run(*sim);
    if (run.token.isEmpty())
        return QStringLiteral("no token from the earlier run");
    if (run.devices.size() != 3)
        return QStringLiteral("earlier run listed %1 devices").arg(run.devices.size());
    return QString();
}

} // namespace stored_sign_in

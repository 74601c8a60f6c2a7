#pragma once

#include "utils/json.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Options of one simulator run. Each member maps to a command-line option
// of nursery-sim (see tools/simulator/README.md).
struct SimulatorOptions {
    int devices = 3;
    QStringList scenarios;       // "KEY=NAME"; KEY is a MAC or a 1-based device position
    QString default_scenario;    // empty: the simulator's default ("normal")
    int mqtt_port = 0;           // 0: REST only, nothing published
    QString mqtt_host = QStringLiteral("127.0.0.1");
    QString mqtt_username;       // broker credentials of the devices (password in the environment)
    QString mqtt_password;
    QString account = QStringLiteral("branch01");
    double rate_hz = 1.0;
    double status_interval_s = 5.0;
    int token_ttl_s = 0;         // 0: the simulator's default
    QString state_file;          // empty: one file in the fixture's temporary directory, kept across starts
    QStringList extra_args;
};

// A misbehaviour of one REST path (see the simulator's /_sim/fault).
struct SimulatorFault {
    QString path;                // for example "/api/devices/"
    QString method;              // empty: every method
    int delay_ms = 0;
    int status = 0;              // 0: answer normally after the delay
    QByteArray body;             // sent as it stands
    bool close = false;          // drop the connection without an answer
    int times = -1;              // how many requests it hits; -1 until cleared
};

// A real nursery-sim process on a free loopback port, started with a program
// and an argument list (no shell) and stopped with SIGTERM. The account's
// password is random per fixture and reaches the process only through its
// environment.
class SimulatorFixture final
{
public:
    SimulatorFixture();
    ~SimulatorFixture();
    Q_DISABLE_COPY_MOVE(SimulatorFixture)

    struct Reply {
        int status = 0;          // 0 when no answer arrived
        QByteArray body;
        QString error;
        Json json() const;
    };

    // Starts and waits until the simulator listens; false with error_string().
    bool start(const SimulatorOptions &options = SimulatorOptions());
    // SIGTERM, then SIGKILL after 5 s; true when it ended by itself with code 0.
    bool stop();
    // Stops and starts again with the same options and state file.
    bool restart();
    bool is_running() const;
    qint64 pid() const;

    int port() const { return m_port; }
    QString base_url() const;
    QString account() const { return m_options.account; }
    QString password() const { return m_password; }
    QString state_file() const { return m_state_file; }
    QString error_string() const { return m_error; }

    // One request on a connection of its own ("Connection: close").
    Reply request(const QByteArray &method, const QString &path, const Json &body = Json(),
                  const QString &token = QString(), int timeout_ms = 10000) const;
    // The same with a body sent byte for byte (it may be broken JSON).
    Reply request_raw(const QByteArray &method, const QString &path, const QByteArray &body,
                      const QString &token = QString(), int timeout_ms = 10000) const;

    // Signs in with the fixture's account; the token, or empty on failure.
    QString login() const;
    QStringList device_macs() const;
    bool set_scenario(const QString &mac, const QString &scenario) const;
    bool set_fault(const SimulatorFault &fault) const;
    bool clear_faults() const;
    bool expire_tokens() const;
    Json stats() const;
    // Requests the server saw (method, path, status, user_agent, content_type,
    // authorization "none"/"valid"/"invalid", remote_port), oldest first.
    Json requests() const;
    bool clear_requests() const;
    // Waits until the simulator's devices are connected to the broker.
    bool wait_mqtt_connected(int timeout_ms = 10000) const;

private:
    QStringList arguments() const;

    SimulatorOptions m_options;
    QTemporaryDir m_dir;
    QString m_state_file;
    QString m_password;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    QString m_error;
};

#pragma once

#include "support/simulator_fixture.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

// The simulator's update site as a test publishes to it: manifest, JSON
// service answer, installer files and their signatures (see the simulator's
// README, "Update site").
class UpdateSite final
{
public:
    explicit UpdateSite(const SimulatorFixture &sim)
        : m_sim(sim)
    {
    }

    QString manifest_url() const { return m_sim.base_url() + QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt"); }
    QString service_url() const { return m_sim.base_url() + QStringLiteral("/updates/check"); }
    QString file_url(const QString &name) const { return m_sim.base_url() + QStringLiteral("/updates/files/") + name; }

    bool publish_manifest(const QByteArray &bytes) const;
    // answer: the JSON the service replies with; a text goes out as it stands.
    bool publish_service_answer(const Json &answer) const;
    // The body of the last request the service saw (JSON, or its text).
    Json last_service_request() const;
    bool publish_file(const QString &name, const QByteArray &bytes) const;
    bool generate_file(const QString &name, qint64 size) const;
    // no_length, chunk_size, chunk_delay_ms, abort_after, corrupt.
    bool set_file_options(const QString &name, const Json &options) const;
    bool clear() const;

private:
    const SimulatorFixture &m_sim;
};

// An Ed25519 key pair made for one test run, standing in for the publisher's.
class TestSigner final
{
public:
    TestSigner();
    QString public_key_hex() const;
    // The 64-byte detached signature.
    QByteArray sign(const QByteArray &message) const;

private:
    QByteArray m_public;
    QByteArray m_secret;
};

// A loopback HTTP peer on a thread of its own answering every request with
// status and a body of body_bytes, with or without its Content-Length (then
// the end is the close). The body never exists whole: one chunk is sent again and
// again, each as the socket takes it, so a client that stops reading stops
// the peer too. For what no real site should send, like a manifest of
// hundreds of megabytes.
class StreamingPeer final
{
public:
    StreamingPeer(qint64 body_bytes, bool with_length, int status = 200);
    ~StreamingPeer();
    Q_DISABLE_COPY_MOVE(StreamingPeer)

    bool start();
    QString url(const QString &path) const;
    // Body bytes the system took from the peer so far.
    qint64 sent() const { return m_sent; }
    int requests() const { return m_requests; }

private:
    void _serve();
    void _answer(int fd);

    const qint64 m_body_bytes;
    const bool m_with_length;
    const int m_status;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic_bool m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::atomic_int m_requests{0};
};

#pragma once

#include "support/simulator_fixture.h"

#include <QByteArray>
#include <QString>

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

/*
 * Turns each publishing call into one HTTP request to the simulator's control paths under
 * /_sim/update and reports success as status 200, so a test can verify its setup before the code
 * under test fetches anything. The signer stands apart from that: it makes a fresh key pair in
 * memory and signs the bytes handed to it without publishing them. Nothing here ties a signature
 * to a published file, so a test can also pair them wrongly on purpose.
 */
#include "update_site.h"

#include <sodium.h>

#include <stdexcept>

bool UpdateSite::publish_manifest(const QByteArray &bytes) const
{
    return m_sim.request_raw("PUT", QStringLiteral("/_sim/update/manifest"), bytes).status == 200;
}

bool UpdateSite::publish_service_answer(const Json &answer) const
{
    return m_sim.request("PUT", QStringLiteral("/_sim/update/service"), Json{{"answer", answer}}).status == 200;
}

Json UpdateSite::last_service_request() const
{
    const SimulatorFixture::Reply r = m_sim.request("GET", QStringLiteral("/_sim/update/service/last-request"));
    const Json j = r.json();
    // A failed request, a reply that is not an object and an object without a request member all
    // give null.
    return r.status == 200 && j.is_object() ? j.value("request", Json()) : Json();
}

bool UpdateSite::publish_file(const QString &name, const QByteArray &bytes) const
{
    return m_sim.request_raw("PUT", QStringLiteral("/_sim/update/files/") + name, bytes).status == 200;
}

bool UpdateSite::generate_file(const QString &name, qint64 size) const
{
    return m_sim.request("POST", QStringLiteral("/_sim/update/files/%1/generate").arg(name), Json{{"size", size}})
               .status
        == 200;
}

bool UpdateSite::set_file_options(const QString &name, const Json &options) const
{
    return m_sim.request("POST", QStringLiteral("/_sim/update/files/%1/options").arg(name), options).status == 200;
}

bool UpdateSite::clear() const { return m_sim.request("DELETE", QStringLiteral("/_sim/update")).status == 200; }

TestSigner::TestSigner()
    : m_public(crypto_sign_PUBLICKEYBYTES, '\0')
    , m_secret(crypto_sign_SECRETKEYBYTES, '\0')
{
    // Must come before the key pair is made. It returns 1 when the library is already set up, so
    // several signers can exist; only a negative value is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(m_public.data()),
                        reinterpret_cast<unsigned char *>(m_secret.data()));
}

QString TestSigner::public_key_hex() const { return QString::fromLatin1(m_public.toHex()); }

QByteArray TestSigner::sign(const QByteArray &message) const
{
    // libsodium writes its fixed signature length without asking for the buffer's size, so the
    // array has full length beforehand; the null below declines the length report.
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char *>(m_secret.constData()));
    return signature;
}

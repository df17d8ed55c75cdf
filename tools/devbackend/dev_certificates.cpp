#include "dev_certificates.h"

#include <botan/auto_rng.h>
#include <botan/ecdsa.h>
#include <botan/pkcs8.h>
#include <botan/x509_ca.h>
#include <botan/x509self.h>
#include <chrono>
#include <stdexcept>

DevCertificates DevCertificates::generate()
{
    using namespace std::chrono;
    Botan::AutoSeeded_RNG rng;
    const Botan::EC_Group group("secp256r1");
    // A day of slack before now, so a slightly late clock still accepts the certificates.
    const Botan::X509_Time notBefore(system_clock::now() - hours(24));
    const Botan::X509_Time notAfter(system_clock::now() + hours(24 * 365));

    Botan::ECDSA_PrivateKey caKey(rng, group);
    Botan::X509_Cert_Options caOpts;
    caOpts.common_name = "Trevalune Dev CA";
    caOpts.organization = "Trevalune Dev";
    caOpts.start = notBefore;
    caOpts.end = notAfter;
    caOpts.CA_key(1);
    const Botan::X509_Certificate caCert = Botan::X509::create_self_signed_cert(caOpts, caKey, "SHA-256", rng);

    Botan::ECDSA_PrivateKey serverKey(rng, group);
    Botan::X509_Cert_Options serverOpts;
    serverOpts.common_name = "127.0.0.1";
    serverOpts.organization = "Trevalune Dev";
    serverOpts.dns = "localhost";
    serverOpts.ip = "127.0.0.1";
    serverOpts.add_ex_constraint("PKIX.ServerAuth");
    const Botan::PKCS10_Request csr = Botan::X509::create_cert_req(serverOpts, serverKey, "SHA-256", rng);
    Botan::X509_CA ca(caCert, caKey, "SHA-256", rng);
    const Botan::X509_Certificate serverCert = ca.sign_request(csr, rng, notBefore, notAfter);

    DevCertificates out;
    out.caPem = QByteArray::fromStdString(caCert.PEM_encode());
    out.ca = QSslCertificate(out.caPem, QSsl::Pem);
    out.server = QSslCertificate(QByteArray::fromStdString(serverCert.PEM_encode()), QSsl::Pem);
    out.serverKey = QSslKey(QByteArray::fromStdString(Botan::PKCS8::PEM_encode(serverKey)), QSsl::Ec, QSsl::Pem);
    if (out.ca.isNull() || out.server.isNull() || out.serverKey.isNull())
        throw std::runtime_error("devbackend: the generated certificates could not be loaded");
    return out;
}

const DevCertificates& DevCertificates::shared()
{
    static const DevCertificates certs = generate();
    return certs;
}

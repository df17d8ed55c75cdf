#pragma once
// Test TLS material for the local backend: a CA and a server certificate it signed for
// 127.0.0.1 and localhost, generated with Botan at run time (ECDSA P-256).
#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>

struct DevCertificates {
    QSslCertificate ca;
    QByteArray caPem;
    QSslCertificate server;
    QSslKey serverKey;

    // A new CA and server certificate. Throws std::runtime_error when generation fails.
    static DevCertificates generate();
    // One set per process, made on first use: every backend of a test trusts the same CA.
    static const DevCertificates& shared();
};

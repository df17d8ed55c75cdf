#pragma once
// Proves that traffic leaves through the engine: the external address (the IP-echo trace
// page's "ip=" line) differs from the one before connecting, directly for a tunnel or
// through the local port for a proxy.
#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <functional>
#include <optional>

#include "net/http_client.h"
#include "core/clock.h"

class CaptureVerifier {
public:
    using Log = std::function<void(const QString&)>;
    CaptureVerifier(Clock& clock, QString traceUrl, QList<QSslCertificate> extraCaCertificates, Log log);

    // The caller's external address; none when the page is out of reach.
    QCoro::Task<std::optional<QString>> externalAddress();
    QCoro::Task<std::optional<QString>> externalAddressViaProxy(int port);
    // Probes for up to 15 s until the address moves away from preAddress; stops early once
    // stillCurrent says no.
    QCoro::Task<bool> verifyTunnel(std::optional<QString> preAddress, std::function<bool()> stillCurrent);
    // The same through 127.0.0.1:port.
    QCoro::Task<bool> verifyProxy(int port, std::optional<QString> preAddress, std::function<bool()> stillCurrent);
    // The last verify passed without an address from before to compare with.
    bool unbaselined() const { return m_unbaselined; }
    void resetUnbaselined() { m_unbaselined = false; }

private:
    QCoro::Task<std::optional<QString>> _fetchTraceAddress(HttpClientOptions options);

    Clock& m_clock;
    QString m_traceUrl;
    QList<QSslCertificate> m_extraCaCertificates;
    Log m_log;
    bool m_unbaselined = false;
};

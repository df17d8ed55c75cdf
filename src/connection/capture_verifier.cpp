#include "connection/capture_verifier.h"

#include "core/swallowed.h"

namespace {
constexpr qint64 kVerifyDeadlineMs = 15000;
constexpr qint64 kProbePauseMs = 1500;

// The address after "ip=" on the first line that starts with it.
std::optional<QString> traceAddress(const QByteArray& body)
{
    for (const QByteArray& raw : body.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (!line.startsWith(QLatin1String("ip="))) continue;
        const QString address = line.mid(3).trimmed();
        if (address.isEmpty()) return std::nullopt;
        return address;
    }
    return std::nullopt;
}
}

CaptureVerifier::CaptureVerifier(Clock& clock, QString traceUrl, QList<QSslCertificate> extraCaCertificates, Log log)
    : m_clock(clock),
      m_traceUrl(std::move(traceUrl)),
      m_extraCaCertificates(std::move(extraCaCertificates)),
      m_log(std::move(log))
{
}

QCoro::Task<bool> CaptureVerifier::verifyTunnel(std::optional<QString> preAddress, std::function<bool()> stillCurrent)
{
    const qint64 deadline = m_clock.monotonicMs() + kVerifyDeadlineMs;
    int count = 0;
    while (m_clock.monotonicMs() < deadline) {
        const std::optional<QString> address = co_await externalAddress();
        ++count;
        if (!address) {
            m_log(QStringLiteral("tunnel verify: probe unreachable on attempt %1").arg(count));
        } else if (!preAddress) {
            m_unbaselined = true;
            m_log(QStringLiteral("tunnel verify: no pre-connect baseline, post-connect reachable on attempt %1 → tunnel active").arg(count));
            co_return true;
        } else if (*address != *preAddress) {
            m_log(QStringLiteral("tunnel verify: external IP %1 → %2 on attempt %3 → tunnel active").arg(*preAddress, *address).arg(count));
            co_return true;
        } else {
            m_log(QStringLiteral("tunnel verify: external IP still %1 on attempt %2 — traffic leaking past the tunnel").arg(*address).arg(count));
        }
        if (!stillCurrent()) co_return false;
        co_await m_clock.sleep(kProbePauseMs);
    }
    m_log(QStringLiteral("tunnel verify: FAILED after %1 attempt(s) — silent TUN failure (process up, OS traffic not tunnelled)").arg(count));
    co_return false;
}

QCoro::Task<bool> CaptureVerifier::verifyProxy(int port, std::optional<QString> preAddress,
                                               std::function<bool()> stillCurrent)
{
    const qint64 deadline = m_clock.monotonicMs() + kVerifyDeadlineMs;
    int count = 0;
    // Bounded by the deadline: every round sleeps.
    for (;;) {
        if (m_clock.monotonicMs() >= deadline) {
            m_log(QStringLiteral("proxy verify: FAILED after %1 attempt(s)").arg(count));
            co_return false;
        }
        const std::optional<QString> address = co_await externalAddressViaProxy(port);
        ++count;
        if (!address) {
            m_log(QStringLiteral("proxy verify: probe via 127.0.0.1:%1 unreachable on attempt %2").arg(port).arg(count));
        } else if (!preAddress || *address != *preAddress) {
            if (!preAddress) m_unbaselined = true;
            m_log(QStringLiteral("proxy verify: external IP via 127.0.0.1:%1 → %2 (pre=%3) on attempt %4 → proxy active")
                      .arg(port)
                      .arg(*address, preAddress.value_or(QStringLiteral("null")))
                      .arg(count));
            co_return true;
        } else {
            m_log(QStringLiteral("proxy verify: IP still %1 on attempt %2 — proxy not egressing yet").arg(*address).arg(count));
        }
        if (!stillCurrent()) co_return false;
        co_await m_clock.sleep(kProbePauseMs);
    }
}

QCoro::Task<std::optional<QString>> CaptureVerifier::externalAddress()
{
    HttpClientOptions o;
    o.connectTimeoutMs = 4000;
    o.sendTimeoutMs = 4000;
    o.receiveTimeoutMs = 4000;
    std::optional<QString> address = co_await _fetchTraceAddress(o);
    co_return address;
}

QCoro::Task<std::optional<QString>> CaptureVerifier::externalAddressViaProxy(int port)
{
    HttpClientOptions o;
    o.connectTimeoutMs = 5000;
    o.receiveTimeoutMs = 8000;
    o.proxy = HttpProxyRule::loopback(quint16(port));
    std::optional<QString> address = co_await _fetchTraceAddress(o);
    co_return address;
}

// A fresh client each time, so every probe opens its own connection through the path
// under test. Any failure counts as no address.
QCoro::Task<std::optional<QString>> CaptureVerifier::_fetchTraceAddress(HttpClientOptions options)
{
    options.validateStatus = statusBelow(600);
    options.responseType = ResponseType::bytes;
    options.extraCaCertificates = m_extraCaCertificates;
    HttpClient client(options, m_clock);
    std::optional<QString> address;
    try {
        const HttpResponse response = co_await client.get(m_traceUrl);
        if (response.status == 200) address = traceAddress(response.body);
    } catch (...) {
        // Out of reach through the path under test: the caller probes again or gives up.
        swallowed(QStringLiteral("впн: страница адреса не ответила"), std::current_exception());
        address.reset();
    }
    co_return address;
}

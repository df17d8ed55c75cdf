/*
 * Runs two network checks over a plain HTTP client: one returns the text of a resolver page, the
 * other times a fixed-size download and turns the time into a speed. The addresses are fixed at
 * construction, from the defaults or a development override. A download function set beforehand
 * replaces the client in the speed check, but its time is measured in the same way.
 */
#include "support/network_self_tests.h"

#include "net/http_client.h"
#include "core/dev_override.h"

SelfTestEndpoints SelfTestEndpoints::defaults()
{
    SelfTestEndpoints e;
    e.resolverPage = QStringLiteral("https://whoami.resolver-check.net/");
    e.speedBase = QStringLiteral("https://speed.edge-test.net");
    // A development base replaces both addresses together, so neither check is left pointing at
    // the public services.
    if (const QString dev = DevOverride::selfTestBase(); !dev.isEmpty()) {
        e.resolverPage = dev + QStringLiteral("/selftest/dns");
        e.speedBase = dev;
    }
    return e;
}

NetworkSelfTests::NetworkSelfTests(Clock& clock, SelfTestEndpoints endpoints)
    : m_clock(clock), m_endpoints(std::move(endpoints))
{
}

QCoro::Task<QString> NetworkSelfTests::dns()
{
    HttpClientOptions options;
    options.receiveTimeoutMs = kDnsReceiveTimeoutMs;
    options.responseType = ResponseType::bytes;
    options.validateStatus = [](int status) { return status >= 200 && status < 300; };
    options.extraCaCertificates = m_endpoints.extraCaCertificates;
    HttpClient client(options, m_clock);
    const HttpResponse response = co_await client.get(m_endpoints.resolverPage);
    co_return response.text().trimmed();
}

QCoro::Task<QString> NetworkSelfTests::speed()
{
    const QString url = m_endpoints.speedBase + QStringLiteral("/__down?bytes=") + QString::number(kSpeedBytes);
    const qint64 started = m_clock.monotonicMs();
    if (m_download) {
        co_await m_download(url);
    } else {
        HttpClientOptions options;
        options.receiveTimeoutMs = kSpeedReceiveTimeoutMs;
        options.responseType = ResponseType::bytes;
        // The limit leaves 1024 bytes above the size asked for, so a full answer fits.
        options.maxBodyBytes = kSpeedBytes + 1024;
        options.validateStatus = [](int status) { return status >= 200 && status < 300; };
        options.extraCaCertificates = m_endpoints.extraCaCertificates;
        HttpClient client(options, m_clock);
        const HttpResponse response = co_await client.get(url);
        Q_UNUSED(response);
    }
    co_return speedText(m_clock.monotonicMs() - started);
}

QString NetworkSelfTests::speedText(qint64 elapsedMs)
{
    // At least 1 ms is counted, which avoids a division by zero. For example, 4000 ms gives 80 / 4
    // = "20.0".
    const double seconds = std::max<qint64>(elapsedMs, 1) / 1000.0;
    return QString::number(80.0 / seconds, 'f', 1) + QStringLiteral(" Мбит/с");
}

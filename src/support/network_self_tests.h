#pragma once
// The help screen's on-demand network checks that go straight out (no system proxy, no
// device headers): the resolver-identification page and the download speed. The visible-IP
// check is the account service's self-test.
#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <functional>

#include "core/clock.h"

struct SelfTestEndpoints {
    QString resolverPage; // fetched at its root, answers with text
    QString speedBase;    // "<base>/__down?bytes=N" answers with N bytes
    QList<QSslCertificate> extraCaCertificates;

    static SelfTestEndpoints defaults();
};

class NetworkSelfTests {
public:
    static constexpr qint64 kSpeedBytes = 10485760;
    static constexpr int kDnsReceiveTimeoutMs = 8000;
    static constexpr int kSpeedReceiveTimeoutMs = 30000;

    // Fetches the whole answer of a URL; throws on any failure. Tests stand in for the network.
    using Download = std::function<QCoro::Task<>(QString url)>;

    explicit NetworkSelfTests(Clock& clock = Clock::system(), SelfTestEndpoints endpoints = SelfTestEndpoints::defaults());

    // The resolver page's answer, trimmed (empty for no body); throws on any failure.
    QCoro::Task<QString> dns();
    // "<80 / seconds, one decimal> Мбит/с", connection set-up included; throws on any failure.
    QCoro::Task<QString> speed();
    void setDownload(Download download) { m_download = std::move(download); }

    // The download counted as 80 megabits over whole milliseconds.
    static QString speedText(qint64 elapsedMs);
    const SelfTestEndpoints& endpoints() const { return m_endpoints; }

private:
    Clock& m_clock;
    SelfTestEndpoints m_endpoints;
    Download m_download;
};

#pragma once
// The connection self-check whose text digest goes to support as a reply: the trace page
// through and around the tunnel, six probes of what works through the connection, and the
// digest in Russian. It reads a snapshot of the connection and never changes it; every
// measurement runs one after another and none of them fails to the caller.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <functional>
#include <optional>

#include "core/clock.h"

struct ScanProbeResult {
    bool ok = false;
    qint64 elapsedMs = 0;
    std::optional<QString> exitIp;
};

enum class ProbeState { ok, failed, notMeasured };

struct ProbeResult {
    ProbeState state = ProbeState::notMeasured;
    std::optional<QString> detail;
    std::optional<QString> reason;
    std::optional<qint64> elapsedMs;
    static ProbeResult skipped(const QString& reason);
    static ProbeResult okWith(const QString& detail, std::optional<qint64> ms);
    static ProbeResult failedWith(const QString& detail, std::optional<qint64> ms);
};

enum class MeasuredVia { tunnel, around, system };
QString measuredViaLabel(MeasuredVia via);

// Where the check measures. The paths, queries, headers and texts are fixed; the hosts are
// settings (loopback ones in development builds, see standard()).
struct ScanTargets {
    QString resolverHost = QStringLiteral("1.1.1.1"); // trace page, DNS-over-HTTPS and plain DNS
    quint16 resolverHttpsPort = 443;
    quint16 resolverDnsPort = 53;
    QString speedBase = QStringLiteral("https://speed.cloudflare.com");
    QString noContentBase = QStringLiteral("https://www.google.com");
    QString testServiceBase = QStringLiteral("https://httpbin.org");
    QString videoSiteBase = QStringLiteral("https://m.youtube.com");
    QString imageCdnBase = QStringLiteral("https://i.ytimg.com");
    QString exampleBase = QStringLiteral("https://example.com");
    QString exampleDomain = QStringLiteral("example.com"); // the name asked for over DoH and UDP
    QString systemLookupHost = QStringLiteral("example.com");
    QList<QSslCertificate> extraCaCertificates; // trusted in place of the system roots (see TrustStore)

    QString resolverBase() const;
    QString traceUrl() const { return resolverBase() + QStringLiteral("/cdn-cgi/trace"); }

    // The built-in targets; a development build takes TREVALUNE_DEV_SCAN_BASE (an https
    // base on a loopback address for every HTTP target) and TREVALUNE_DEV_SCAN_DNS_PORT
    // (the loopback UDP port of the name server). Other values are ignored with a warning.
    static ScanTargets standard();
};

// What the check reads of the connection manager, taken after any connect it asked for.
struct ScanConnection {
    bool connected = false;
    std::optional<int> localProxyPort; // none in tunnel mode
    bool proxyMode = false;
    bool tlsFragmentOff = false;
    std::optional<QString> channelTag;
    std::optional<QString> errorMessage;
    std::optional<QString> verdictCode;
    std::optional<QString> appVersion; // the "X-App-Version" device header
};

struct ScanDigestInput {
    std::optional<QString> appVersion;
    bool connectedForCheck = false;
    std::optional<QString> channelName;
    bool connected = false;
    std::optional<QString> errorMessage;
    QStringList probeLines;
    std::optional<ScanProbeResult> traceThrough;
    std::optional<ScanProbeResult> traceAround;
    bool proxyMode = false;
    bool tlsFragmentOff = false;
    std::optional<QString> verdictCode;
};

QString formatScanDigest(const ScanDigestInput& input);
QString scanVerdictWords(const std::optional<QString>& verdictCode);
QString probeLine(const QString& name, const ProbeResult& result, std::optional<MeasuredVia> via);

// The first line of the trace body beginning "ip=", the rest trimmed; none when absent or empty.
std::optional<QString> traceExitIp(const QString& body);
// A chunked body decoded; stops at a size of 0, an unreadable size or a chunk past the text.
QString decodeChunkedText(const QString& text);
// The DNS query for the A record of the name: id 0x1234, recursion desired, class IN.
QByteArray dnsQueryFor(const QString& domain);

struct ScanInterface {
    QString name;
    QList<QHostAddress> addresses;
};
// The first usable address of a physical interface, in the order given.
std::optional<QHostAddress> physicalBindAddress(const QList<ScanInterface>& interfaces);
// The same over the system's interfaces; none when the listing fails.
std::optional<QHostAddress> physicalBindAddress();

class SupportScan {
public:
    using BindAddressSource = std::function<std::optional<QHostAddress>()>;

    explicit SupportScan(Clock& clock = Clock::system(), ScanTargets targets = ScanTargets::standard(),
                         BindAddressSource bindAddress = {});

    // The digest text; never fails.
    QCoro::Task<QString> run(ScanConnection connection, bool connectedForCheck);

    QCoro::Task<ScanProbeResult> runScanProbe(std::optional<int> proxyPort);
    QCoro::Task<ScanProbeResult> runScanProbeBound(QHostAddress source);
    QCoro::Task<ProbeResult> probeVolume(std::optional<int> proxyPort);
    QCoro::Task<ProbeResult> probeSites(std::optional<int> proxyPort);
    QCoro::Task<ProbeResult> probeDnsSystem(bool proxyInUse);
    QCoro::Task<ProbeResult> probeDnsEncrypted(std::optional<int> proxyPort);
    QCoro::Task<ProbeResult> probeUdp(bool proxyInUse);
    ProbeResult probePacketSizes() const;

private:
    Clock& m_clock;
    ScanTargets m_targets;
    BindAddressSource m_bindAddress;
};

// The self-check against loopback peers: the local backend serves the trace page, the
// download, site and DNS-over-HTTPS pages and a name server; the engine stand-in is the
// local proxy and dials out from 127.0.0.2. The virtual clock stands still, so every time
// in the digest is 0 ms and the digests compare byte for byte with the stored ones.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include "dev_backend.h"
#include "engine_test_support.h"
#include "support/support_scan.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

// A fixture that cannot be opened yields a marker naming it instead of an error, so the comparison
// in the calling test fails and shows which stored digest is absent.
QString golden(const QString& name)
{
    QFile f(QStringLiteral(TREVALUNE_SOURCE_DIR "/tests/fixtures/support_scan/") + name);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<missing %1>").arg(name);
    return QString::fromUtf8(f.readAll());
}

// Draws up to 200 random ports from 20000 to 31999 and returns the first one that a loopback
// socket can bind. The socket is closed on return, which leaves the port for the backend to take;
// 0 means that no draw was free.
quint16 freeUdpPort()
{
    for (int i = 0; i < 200; ++i) {
        const auto port = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        QUdpSocket s;
        if (s.bind(QHostAddress::LocalHost, port)) return port;
    }
    return 0;
}

}

class TestSupportScan : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_dnsPort = freeUdpPort();
        QVERIFY(m_dnsPort != 0);
        // The variable is set only around the construction and start of the backend, so that its
        // name server and targets() use the same port. Once removed, it is not in the environment
        // that startEngine() copies for its child.
        qputenv("TREVALUNE_DEV_SCAN_DNS_PORT", QByteArray::number(m_dnsPort));
        m_backend = std::make_unique<DevBackend>();
        m_backend->start();
        qunsetenv("TREVALUNE_DEV_SCAN_DNS_PORT");
        QVERIFY(m_dir.isValid());
    }

    void cleanupTestCase()
    {
        // startEngine() creates the process on demand, so the pointer is null when no test needed
        // the proxy. The process has no parent object and is therefore deleted here, after up to 5
        // seconds to end by itself.
        if (m_engine) {
            m_engine->terminate();
            m_engine->waitForFinished(5000);
            delete m_engine;
        }
    }

    // The tests share one backend. Forced answers and logged requests are dropped before each
    // test, because several tests compare exact request counts.
    void init() { m_backend->clearSwitches(); m_backend->clearRequests(); }

    void disconnectedScansTheBareNetwork()
    {
        ScanConnection c;
        c.appVersion = QStringLiteral("1.4.0");
        const QString digest = runScan(c, false);
        QCOMPARE(digest, golden(QStringLiteral("disconnected.txt")));
        QCOMPARE(m_backend->requestsTo(QStringLiteral("/__down")).size(), 0); // no probes when not connected
    }

    void failedConnectMeasuresNothing()
    {
        // connected keeps its default while runScan() is told true for the check, so the failed
        // connection alone has to stop the trace from being requested. The error text must still
        // reach the status line.
        ScanConnection c;
        c.errorMessage = QStringLiteral("Сервер не ответил вовремя.");
        c.verdictCode = QStringLiteral("start_failed");
        const QString digest = runScan(c, true);
        QCOMPARE(m_backend->requestsTo(QStringLiteral("/cdn-cgi/trace")).size(), 0);
        QVERIFY(!digest.contains(QStringLiteral("Проба сети")));
        QVERIFY(digest.contains(QStringLiteral("Состояние: не подключено — Сервер не ответил вовремя.")));
    }

    void connectedInProxyModeComparesExits()
    {
        startEngine();
        ScanConnection c;
        c.connected = true;
        // startEngine() sets this port, so it has to run first.
        c.localProxyPort = m_proxyPort;
        c.proxyMode = true;
        c.channelTag = QStringLiteral("Нидерланды");
        c.verdictCode = QStringLiteral("connected");
        c.appVersion = QStringLiteral("1.4.0");
        const QString digest = runScan(c, true);
        QCOMPARE(digest, golden(QStringLiteral("connected_proxy.txt")));
        const QList<DevRequest> traces = m_backend->requestsTo(QStringLiteral("/cdn-cgi/trace"));
        QCOMPARE(traces.size(), 2);
        QCOMPARE(traces[0].remoteAddress.toString(), QStringLiteral("127.0.0.2")); // through the proxy
    }

    void boundTraceReadsTheExit()
    {
        VirtualClock clock;
        SupportScan scan(clock, targets());
        const ScanProbeResult r = test::waitFor(scan.runScanProbeBound(QHostAddress(QStringLiteral("127.0.0.1"))), 10000);
        QVERIFY(r.ok);
        QCOMPARE(r.exitIp.value_or(QString()), QStringLiteral("127.0.0.1"));
    }

    void udpNameServerAnswers()
    {
        VirtualClock clock;
        SupportScan scan(clock, targets());
        const ProbeResult r = test::waitFor(scan.probeUdp(false), 10000);
        QCOMPARE(r.detail.value_or(QString()), QStringLiteral("ответ получен"));
    }

    void systemNamesAnswer()
    {
        VirtualClock clock;
        SupportScan scan(clock, targets());
        const ProbeResult r = test::waitFor(scan.probeDnsSystem(false), 10000);
        QCOMPARE(r.detail.value_or(QString()), QStringLiteral("система отвечает"));
    }

    void connectedInTunnelModeBindsAround()
    {
        ScanConnection c;
        c.connected = true;
        c.channelTag = QStringLiteral("proxy"); // generic: no name
        c.verdictCode = QStringLiteral("silent_tun_failure");
        c.tlsFragmentOff = true;
        // Both traces leave from the same address here: the red path line.
        const QString digest = runScan(c, false, QHostAddress(QStringLiteral("127.0.0.1")));
        QCOMPARE(digest, golden(QStringLiteral("connected_tunnel.txt")));
        // value(1) gives an empty request when there was no second trace, so the comparison fails
        // instead of reading past the end of the list.
        QCOMPARE(m_backend->requestsTo(QStringLiteral("/cdn-cgi/trace")).value(1).header("User-Agent"), QStringLiteral("trevalune-desktop"));
    }

    void tunnelWithoutPhysicalCard()
    {
        ScanConnection c;
        c.connected = true;
        // An empty optional from the address callback stands for no network card to leave by. Both
        // the probe around the tunnel and the path comparison must then say that there is nothing
        // to compare.
        const QString digest = runScan(c, false, std::nullopt);
        QVERIFY(digest.contains(QStringLiteral("Проба сети [мимо ВПН]: не измерено — не нашли, через какую сетевую карту уйти мимо.\n"
                                               "Проверка пути: сравнить не с чем — мимо ВПН измерить не удалось.")));
    }

    void shortDownloadAnswerDecides()
    {
        // A 404 is still an answer: the probe fails on the missing volume, 0 of 64 KB, and does
        // not move on to the next target. Targets that give no answer are followed by another, as
        // the next test shows.
        m_backend->forceStatus(404, QStringLiteral("/__down"));
        VirtualClock clock;
        SupportScan scan(clock, targets());
        const ProbeResult r = test::waitFor(scan.probeVolume(std::nullopt));
        QCOMPARE(int(r.state), int(ProbeState::failed));
        QVERIFY2(r.detail.value_or(QString()).startsWith(QStringLiteral("пришло только 0 КБ из 64 КБ")), qPrintable(r.detail.value_or("")));
        QCOMPARE(m_backend->requestsTo(QStringLiteral("/generate_204")).size(), 0);
    }

    void allDownloadTargetsFailing()
    {
        // Dropped connections count as no answer, so the probe goes through all 3 targets before
        // it fails. The backend still logs a request that it leaves unanswered, which the last
        // check relies on.
        m_backend->closeConnection();
        VirtualClock clock;
        SupportScan scan(clock, targets());
        const ProbeResult r = test::waitFor(scan.probeVolume(std::nullopt));
        QCOMPARE(int(r.state), int(ProbeState::failed));
        QVERIFY2(r.detail.value_or(QString()).startsWith(QStringLiteral("ни одна из 3 целей не ответила (")), qPrintable(r.detail.value_or("")));
        QVERIFY(!m_backend->requestsTo(QStringLiteral("/bytes/65536")).isEmpty()); // the last target was tried
    }

    void sitesNameTheOnesThatFailed()
    {
        // The forced status applies to one path, so two of the three sites still open and the
        // detail has to name the third.
        m_backend->forceStatus(503, QStringLiteral("/generate_204"));
        VirtualClock clock;
        SupportScan scan(clock, targets());
        const ProbeResult r = test::waitFor(scan.probeSites(std::nullopt));
        QCOMPARE(r.detail.value_or(QString()), QStringLiteral("открылись 2 из 3, не ответили: раздача картинок"));
    }

    void encryptedNamesStatus()
    {
        m_backend->forceStatus(502, QStringLiteral("/dns-query"));
        VirtualClock clock;
        SupportScan scan(clock, targets());
        const ProbeResult r = test::waitFor(scan.probeDnsEncrypted(std::nullopt));
        QCOMPARE(r.detail.value_or(QString()), QStringLiteral("ответ 502"));
    }

    void boundTraceRefusesAnUntrustedPeer()
    {
        // Without the backend's certificate authority the TLS handshake must fail before any HTTP
        // is sent, hence the zero requests in the backend's log.
        ScanTargets t = targets();
        t.extraCaCertificates.clear();
        VirtualClock clock;
        SupportScan scan(clock, t);
        const ScanProbeResult r = test::waitFor(scan.runScanProbeBound(QHostAddress(QStringLiteral("127.0.0.1"))));
        QVERIFY(!r.ok);
        QCOMPARE(m_backend->requestsTo(QStringLiteral("/cdn-cgi/trace")).size(), 0);
    }

private:
    ScanTargets targets() const
    {
        ScanTargets t;
        const QString base = m_backend->baseUrl();
        t.resolverHost = QStringLiteral("127.0.0.1");
        t.resolverHttpsPort = m_backend->port();
        t.resolverDnsPort = m_dnsPort;
        // One backend plays all of these services, so the request path, not the host, tells them
        // apart in forced statuses and in the log.
        t.speedBase = t.noContentBase = t.testServiceBase = t.videoSiteBase = t.imageCdnBase = t.exampleBase = base;
        t.systemLookupHost = QStringLiteral("localhost");
        t.extraCaCertificates = m_backend->caCertificates();
        return t;
    }

    QString runScan(const ScanConnection& c, bool connectedForCheck, std::optional<QHostAddress> bind = std::nullopt)
    {
        VirtualClock clock;
        // The callback hands the scan the local address for requests around the tunnel; without
        // the third argument it reports that there is none.
        SupportScan scan(clock, targets(), [bind] { return bind; });
        return test::waitFor(scan.run(c, connectedForCheck));
    }

    void startEngine()
    {
        // One engine serves the whole run: a second call keeps the running process and its port.
        if (m_engine) return;
        m_proxyPort = enginetest::freePort();
        // Accepts proxy clients on the loopback port and sends their traffic straight out.
        const Json cfg{{"log", {{"level", "info"}}},
                       {"inbounds", Json::array({Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", m_proxyPort}}})},
                       {"outbounds", Json::array({Json{{"type", "direct"}, {"tag", "direct"}}})},
                       {"route", {{"final", "direct"}}}};
        const QString cfgPath = m_dir.filePath(QStringLiteral("config.json"));
        QFile f(cfgPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(jsonBytes(cfg));
        f.close();
        m_engine = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TREVALUNE_STANDIN_ROOT"), m_dir.path());
        m_engine->setProcessEnvironment(env);
        m_engine->setWorkingDirectory(m_dir.path());
        m_engine->start(QDir(TREVALUNE_BIN_DIR).filePath(QStringLiteral("sing-box")), {"run", "-c", cfgPath, "--disable-color"});
        QVERIFY(m_engine->waitForStarted(5000));
        QByteArray err;
        QVERIFY(test::waitUntil([&] {
            // Output is gathered over the polls because the start line may arrive in pieces. A
            // started process does not yet mean an open port, so the wait is for this line.
            err += m_engine->readAllStandardError();
            return err.contains("sing-box started (");
        }, 10000));
    }

    std::unique_ptr<DevBackend> m_backend;
    quint16 m_dnsPort = 0;
    QTemporaryDir m_dir;
    QProcess* m_engine = nullptr;
    int m_proxyPort = 0;
};

QTEST_GUILESS_MAIN(TestSupportScan)
#include "test_support_scan.moc"

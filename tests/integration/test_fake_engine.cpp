// The engine stand-in started as the runner starts sing-box: control API with its secret,
// traffic through the mixed inbound from another loopback address, scenario behaviour.
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

#include "platform/platform.h"
#include "platform/wintun.h"
#include "windows/wintun_cleaner.h"
#include "core/json.h"
#include "engine_test_support.h"
#include "wait_for.h"

namespace {
// Below the range the system gives outgoing connections: a port handed to the engine is not
// taken meanwhile as the local end of another test's connection.
using enginetest::freePort;

struct Reply {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

Reply request(const QByteArray& verb, const QString& url, const QByteArray& secret = {}, const QByteArray& body = {})
{
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest req{QUrl(url)};
    req.setTransferTimeout(3000);
    if (!secret.isEmpty()) req.setRawHeader("Authorization", "Bearer " + secret);
    if (!body.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = nam.sendCustomRequest(req, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    delete reply;
    return r;
}

// A loopback server that answers "pong " and the address it saw the peer connect from.
class PeerEcho : public QTcpServer {
public:
    PeerEcho()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s]() {
                    if (s->readAll().contains("ping")) s->write("pong " + s->peerAddress().toString().toUtf8());
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
};

// Connects to the echo server through the proxy; the answer, or empty. The event loop
// runs meanwhile, so the echo server in this process can answer.
QByteArray pingThrough(const QNetworkProxy& proxy, quint16 port, int waitMs = 5000)
{
    QTcpSocket socket;
    socket.setProxy(proxy);
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [&]() { socket.write("ping"); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&]() { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    test::waitUntil([&] { return answer.contains("pong") || socket.state() == QAbstractSocket::UnconnectedState; }, waitMs);
    return answer;
}
}

class FakeEngineTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_exe = QDir(TREVALUNE_BIN_DIR).filePath("sing-box");
        QVERIFY(QFileInfo(m_exe).isExecutable());
    }

    void cleanup()
    {
        if (m_engine) {
            if (m_engine->state() != QProcess::NotRunning) {
                m_engine->kill();
                m_engine->waitForFinished(3000);
            }
            delete m_engine;
            m_engine = nullptr;
        }
        m_stderr.clear();
    }

    void versionCommand()
    {
        QProcess p;
        p.start(m_exe, {"version"});
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().startsWith("sing-box version 1.12.4\n"));
    }

    void controlApiSecret_data()
    {
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<int>("status");
        QTest::newRow("right secret") << QByteArray("s3cr3t") << 200;
        QTest::newRow("wrong secret") << QByteArray("guess") << 401;
        QTest::newRow("no header") << QByteArray() << 401;
    }
    void controlApiSecret()
    {
        QFETCH(QByteArray, secret);
        QFETCH(int, status);
        startEngine(config());
        const Reply r = request("GET", api("/version"), secret);
        QCOMPARE(r.status, status);
        if (status == 200) {
            QCOMPARE(r.body, QByteArray("{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.12.4\"}\n"));
            QCOMPARE(r.contentType, QByteArray("application/json"));
        } else {
            QCOMPARE(QString::fromStdString((parseJson(r.body)["message"]).get<std::string>()), QStringLiteral("Unauthorized"));
        }
    }

    void proxiesAndSelector()
    {
        startEngine(config());
        const Json all = parseJson(request("GET", api("/proxies"), "s3cr3t").body)["proxies"];
        QCOMPARE(QString::fromStdString((all["GLOBAL"]["type"]).get<std::string>()), QStringLiteral("Fallback"));
        QCOMPARE(QString::fromStdString(all["GLOBAL"]["all"].dump()), QStringLiteral(R"(["proxy","node-1","node-2"])"));
        QCOMPARE(QString::fromStdString(all["proxy"].dump()),
                 QStringLiteral(R"({"type":"Selector","name":"proxy","udp":true,"history":[],"now":"node-1","all":["node-1","node-2"]})"));
        QCOMPARE(QString::fromStdString((all["node-2"]["type"]).get<std::string>()), QStringLiteral("VLESS"));

        QCOMPARE(request("PUT", api("/proxies/proxy"), "s3cr3t", R"({"name":"node-2"})").status, 204);
        QCOMPARE(QString::fromStdString((parseJson(request("GET", api("/proxies/proxy"), "s3cr3t").body)["now"]).get<std::string>()), QStringLiteral("node-2"));
        const Reply unknownMember = request("PUT", api("/proxies/proxy"), "s3cr3t", R"({"name":"node-9"})");
        QCOMPARE(unknownMember.status, 400);
        QCOMPARE(QString::fromStdString((parseJson(unknownMember.body)["message"]).get<std::string>()), QStringLiteral("Selector update error: not found"));
        const Reply notSelector = request("PUT", api("/proxies/node-1"), "s3cr3t", R"({"name":"node-2"})");
        QCOMPARE(notSelector.status, 400);
        QCOMPARE(QString::fromStdString((parseJson(notSelector.body)["message"]).get<std::string>()), QStringLiteral("Must be a Selector"));
        QCOMPARE(request("GET", api("/proxies/%E2%9C%88%20nope"), "s3cr3t").status, 404);
    }

    // Each row: a delay call ({probe} is a local web server, {closed} a port nobody
    // listens on), its status, the answer (the message, "delay", or the measured members'
    // sorted tags), the address the engine dialled (none when empty) and how many results
    // node-1's history then holds. The engine's own test address points at the probe here.
    void delayTests_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("dialled");
        QTest::addColumn<int>("node1History");
        const QString own = QStringLiteral("http://127.0.0.1:{probe}/own");
        const QString closed = QStringLiteral("https%3A%2F%2F127.0.0.1%3A{closed}%2Fgenerate_204");
        QTest::newRow("group: the https address asked for")
            << "/group/proxy/delay?url=" + closed + "&timeout=2000" << 200 << "" << "https://127.0.0.1:{closed}/generate_204" << 0;
        QTest::newRow("group: plain http is replaced by the engine's own address")
            << "/group/proxy/delay?url=http%3A%2F%2F127.0.0.1%3A{closed}%2Fgenerate_204&timeout=2000" << 200 << "node-1,node-2"
            << own << 1;
        QTest::newRow("group: no address, and expected is not read")
            << "/group/proxy/delay?timeout=2000&expected=200" << 200 << "node-1,node-2" << own << 1;
        QTest::newRow("group: urltest tests with its own address, any status counts, block fails")
            << "/group/auto/delay?url=" + closed + "&timeout=2000" << 200 << "node-1" << "http://127.0.0.1:{probe}/missing" << 1;
        QTest::newRow("group: 40 s fits a 32-bit timeout") << "/group/proxy/delay?timeout=40000" << 200 << "node-1,node-2" << own << 1;
        QTest::newRow("group: deadline passed") << "/group/proxy/delay?timeout=0" << 200 << "" << own << 0;
        QTest::newRow("group: no timeout") << "/group/proxy/delay?url=" + closed << 400 << "Body invalid" << "" << 0;
        QTest::newRow("group: timeout not a whole number") << "/group/proxy/delay?timeout=1.5" << 400 << "Body invalid" << "" << 0;
        QTest::newRow("group: timeout past 32 bits") << "/group/proxy/delay?timeout=2147483648" << 400 << "Body invalid" << "" << 0;
        QTest::newRow("group: a plus sign in a query is a blank") << "/group/proxy/delay?timeout=+2000" << 400 << "Body invalid" << "" << 0;
        QTest::newRow("group: an escaped plus sign is a sign")
            << "/group/proxy/delay?timeout=%2B2000" << 200 << "node-1,node-2" << own << 1;
        QTest::newRow("group: not a group") << "/group/node-1/delay?timeout=2000" << 404 << "Resource not found" << "" << 0;
        QTest::newRow("group: unknown") << "/group/nope/delay?timeout=2000" << 404 << "Resource not found" << "" << 0;
        QTest::newRow("proxy: measured with the engine's own address")
            << "/proxies/node-1/delay?url=http%3A%2F%2F127.0.0.1%3A{closed}%2F&timeout=2000" << 200 << "delay" << own << 1;
        QTest::newRow("proxy: a group stands for its current member")
            << "/proxies/proxy/delay?timeout=2000" << 200 << "delay" << own << 1;
        QTest::newRow("proxy: unreachable") << "/proxies/node-1/delay?url=" + closed + "&timeout=2000" << 503
                                            << "An error occurred in the delay test" << "https://127.0.0.1:{closed}/generate_204" << 0;
        QTest::newRow("proxy: block outbound") << "/proxies/blocked/delay?timeout=2000" << 503
                                               << "An error occurred in the delay test" << own << 0;
        QTest::newRow("proxy: deadline passed") << "/proxies/node-1/delay?timeout=0" << 504 << "Timeout" << own << 0;
        QTest::newRow("proxy: 40 s does not fit a 16-bit timeout")
            << "/proxies/node-1/delay?timeout=40000" << 400 << "Body invalid" << "" << 0;
        QTest::newRow("proxy: no timeout") << "/proxies/node-1/delay" << 400 << "Body invalid" << "" << 0;
        QTest::newRow("proxy: unknown") << "/proxies/nope/delay?timeout=2000" << 404 << "Resource not found" << "" << 0;
    }
    void delayTests()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(QString, dialled);
        QFETCH(int, node1History);
        QHttpServer probe;
        probe.route("/own", []() { return QHttpServerResponse(QHttpServerResponder::StatusCode::NoContent); });
        probe.route("/missing", []() { return QHttpServerResponse(QHttpServerResponder::StatusCode::NotFound); });
        const QString probePort = QString::number(probe.listen(QHostAddress::LocalHost, 0));
        const QString closedPort = QString::number(freePort());
        auto fill = [&](QString text) { return text.replace("{probe}", probePort).replace("{closed}", closedPort); };

        Json cfg = config();
        Json& outbounds = cfg["outbounds"];
        outbounds.push_back(Json{{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"node-1", "blocked"}},
                                 {"url", toStd(fill("http://127.0.0.1:{probe}/missing"))}});
        outbounds.push_back(Json{{"type", "block"}, {"tag", "blocked"}});
        startEngine(cfg, Json{{"defaultDelayUrl", toStd(fill("http://127.0.0.1:{probe}/own"))}});

        const Reply reply = request("GET", api(fill(path)), "s3cr3t");
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.contentType, QByteArray("application/json"));
        QVERIFY(reply.body.endsWith('\n'));
        const Json body = parseJson(reply.body);
        if (status != 200) {
            QCOMPARE(jsonString(body, "message"), answer);
        } else if (answer == QLatin1String("delay")) {
            QCOMPARE(QString::fromStdString(body.dump()).section(':', 0, 0), QStringLiteral("{\"delay\""));
            QVERIFY(body["delay"].get<qint64>() >= 1);
        } else {
            QStringList tags;
            for (auto it = body.begin(); it != body.end(); ++it) tags << QString::fromStdString(it.key());
            QCOMPARE(tags.join(u','), answer);
        }
        const Json urls = parseJson(request("GET", api("/fake/delays"), "s3cr3t").body)["urls"];
        QCOMPARE(QString::fromStdString(urls.dump()), dialled.isEmpty() ? QStringLiteral("[]") : "[\"" + fill(dialled) + "\"]");
        QCOMPARE(int(parseJson(request("GET", api("/proxies/node-1"), "s3cr3t").body)["history"].size()), node1History);
    }

    void trafficThroughMixedInbound_data()
    {
        QTest::addColumn<int>("proxyType");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("carried");
        QTest::newRow("socks5") << int(QNetworkProxy::Socks5Proxy) << "pw" << true;
        QTest::newRow("http connect") << int(QNetworkProxy::HttpProxy) << "pw" << true;
        QTest::newRow("socks5 wrong password") << int(QNetworkProxy::Socks5Proxy) << "bad" << false;
        QTest::newRow("http connect wrong password") << int(QNetworkProxy::HttpProxy) << "bad" << false;
    }
    void trafficThroughMixedInbound()
    {
        QFETCH(int, proxyType);
        QFETCH(QString, password);
        QFETCH(bool, carried);
        startEngine(config());
        PeerEcho echo;
        const QNetworkProxy proxy(QNetworkProxy::ProxyType(proxyType), "127.0.0.1", m_mixedPort, "user", password);
        const QByteArray answer = pingThrough(proxy, echo.serverPort());
        if (carried) QCOMPARE(answer, QByteArray("pong 127.0.0.2"));
        else QVERIFY2(!answer.contains("pong"), answer.constData());
        QCOMPARE(pingThrough(QNetworkProxy(QNetworkProxy::NoProxy), echo.serverPort()), QByteArray("pong 127.0.0.1"));
    }

    void plainHttpProxyRequest()
    {
        startEngine(config());
        QHttpServer origin;
        origin.route("/who", [](const QHttpServerRequest& req) { return req.remoteAddress().toString(); });
        const quint16 port = origin.listen(QHostAddress::LocalHost, 0);
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", m_mixedPort, "user", "pw"));
        QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1/who").arg(port)));
        QNetworkReply* reply = nam.get(req);
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("127.0.0.2"));
        delete reply;
    }

    void stallKeepsAcceptingButCarriesNothing()
    {
        startEngine(config());
        PeerEcho echo;
        const QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", m_mixedPort, "user", "pw");
        QCOMPARE(pingThrough(proxy, echo.serverPort()), QByteArray("pong 127.0.0.2"));
        QCOMPARE(request("POST", api("/fake/stall"), "s3cr3t").status, 204);
        QCOMPARE(pingThrough(proxy, echo.serverPort(), 500), QByteArray());
        QCOMPARE(request("POST", api("/fake/resume"), "s3cr3t").status, 204);
        QCOMPARE(pingThrough(proxy, echo.serverPort()), QByteArray("pong 127.0.0.2"));
    }

    void selectorDriftsAndSelectStalls()
    {
        // The drift comes late enough that a loaded machine still reads the selector first.
        startEngine(config(), Json{{"selectorDrift", {{"afterMs", 3000}, {"to", "node-2"}}}, {"stallOnSelect", true}});
        auto now = [this]() { return jsonString(parseJson(request("GET", api("/proxies/proxy"), "s3cr3t").body), "now"); };
        QCOMPARE(now(), QStringLiteral("node-1"));
        QTRY_COMPARE_WITH_TIMEOUT(now(), QStringLiteral("node-2"), 20000);
        PeerEcho echo;
        const QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", m_mixedPort, "user", "pw");
        QCOMPARE(pingThrough(proxy, echo.serverPort()), QByteArray("pong 127.0.0.2"));
        QCOMPARE(request("PUT", api("/proxies/proxy"), "s3cr3t", R"({"name":"node-1"})").status, 204);
        QCOMPARE(pingThrough(proxy, echo.serverPort(), 500), QByteArray());
    }

    void scenarioLinesArePrinted()
    {
        const QByteArray line = "+0800 2024-03-08 20:34:42 WARN inbound/tun[0]: open tun interface take too much time to finish!";
        Json scenario{{"linesAtStart", Json::array({line.toStdString()})},
                      {"lines", Json::array({Json{{"text", "ERROR[0131] [3020983053 5.0s] outbound/vless[node-1]: dial tcp 95.40.58.200:443: i/o timeout"},
                                                  {"afterMs", 100}}})}};
        startEngine(config(), scenario);
        QTRY_VERIFY_WITH_TIMEOUT(engineErr().contains("dial tcp 95.40.58.200:443: i/o timeout"), 5000);
        const QList<QByteArray> lines = m_stderr.split('\n');
        const qsizetype printed = lines.indexOf(line);
        QVERIFY(printed >= 0);
        QVERIFY(lines.indexOf(QByteArray("INFO[0000] clash-api: restful api listening at 127.0.0.1:") + QByteArray::number(m_apiPort)) >= 0);
        QVERIFY(lines.value(printed + 1).startsWith("INFO[0000] sing-box started ("));
    }

    // The benchmarks' flood: every line of the file, in order and whole, beside the engine's
    // own lines, then its figures; a bad call starts nothing.
    void floodPrintsEveryLineWhole()
    {
        startEngine(config());
        const QString linesFile = m_dir.filePath(QStringLiteral("flood-lines.txt"));
        const QString statsFile = m_dir.filePath(QStringLiteral("flood-stats.txt"));
        QFile lines(linesFile);
        QVERIFY(lines.open(QIODevice::WriteOnly));
        lines.write("INFO[0001] flood first\nINFO[0001] flood second\nINFO[0001] flood third\n");
        lines.close();
        const auto call = [&](long count, const QString& file) {
            const Json body{{"linesFile", file.toStdString()}, {"statsFile", statsFile.toStdString()}, {"count", count}};
            return request("POST", api("/fake/flood"), "s3cr3t", QByteArray::fromStdString(body.dump())).status;
        };
        QCOMPARE(call(0, linesFile), 400);
        QCOMPARE(call(10, m_dir.filePath(QStringLiteral("missing.txt"))), 400);
        QCOMPARE(request("POST", api("/fake/flood"), "s3cr3t", "{").status, 400);
        QVERIFY(!QFile::exists(statsFile));
        // More than the pipe holds, so the engine waits for this reader now and then.
        constexpr long kCount = 30000;
        QCOMPARE(call(kCount, linesFile), 202);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(statsFile).size() > 0, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(engineErr().count("flood "), qsizetype(kCount), 20000);
        static const QList<QByteArray> expected{"INFO[0001] flood first", "INFO[0001] flood second", "INFO[0001] flood third"};
        qsizetype flood = 0;
        for (const QByteArray& line : m_stderr.split('\n')) {
            if (!line.contains("flood")) continue;
            QCOMPARE(line, expected.at(flood % 3));
            ++flood;
        }
        QFile statsText(statsFile);
        QVERIFY(statsText.open(QIODevice::ReadOnly));
        const QByteArray stats = statsText.readAll();
        QVERIFY2(stats.contains("lines 30000\n") && stats.contains("written 1\n"), stats.constData());
        // The engine goes on as before.
        QCOMPARE(request("GET", api("/version"), "s3cr3t").status, 200);
    }

    void dieAfter()
    {
        startEngine(config(), Json{{"dieAfterMs", 300}, {"dieExitCode", 3}, {"dieLines", Json::array({"panic: runtime error"})}});
        QVERIFY(m_engine->waitForFinished(5000));
        QCOMPARE(m_engine->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_engine->exitCode(), 3);
        QVERIFY(engineErr().contains("panic: runtime error"));
    }

    void softStop_data()
    {
        QTest::addColumn<bool>("ignore");
        QTest::newRow("ends on SIGTERM") << false;
        QTest::newRow("ignores SIGTERM") << true;
    }
    void softStop()
    {
        QFETCH(bool, ignore);
        startEngine(config(), Json{{"ignoreSoftStop", ignore}});
        m_engine->terminate();
        if (!ignore) {
            QVERIFY(m_engine->waitForFinished(5000));
            QCOMPARE(m_engine->exitCode(), 0);
            return;
        }
        QVERIFY(!m_engine->waitForFinished(500));
        QCOMPARE(request("GET", api("/version"), "s3cr3t").status, 200);
        ::kill(pid_t(m_engine->processId()), SIGINT);
        QVERIFY(m_engine->waitForFinished(5000));
    }

    void refusedSecretAndSlowStart()
    {
        startEngine(config(), Json{{"refuseSecret", true}, {"apiDelayMs", 400}}, false);
        QElapsedTimer t;
        t.start();
        QTRY_VERIFY_WITH_TIMEOUT(request("GET", api("/version"), "s3cr3t").status == 401, 5000);
        QVERIFY(t.elapsed() >= 300);
    }

    void failAtStart_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("adapter busy") << "adapterBusy" << QByteArray("configure tun interface: Cannot create a file when that file already exists.");
        QTest::newRow("access denied") << "accessDenied" << QByteArray("configure tun interface: Access is denied.");
    }
    void failAtStart()
    {
        QFETCH(QString, failure);
        QFETCH(QByteArray, text);
        startEngine(config(), Json{{"failAtStart", failure.toStdString()}}, false);
        QVERIFY(m_engine->waitForFinished(5000));
        QCOMPARE(m_engine->exitCode(), 1);
        QVERIFY(engineErr().startsWith("FATAL[0000] start service: initialize inbound/tun["));
        QVERIFY(engineErr().contains(text));
    }

    void leftoverAdapterBlocksUntilReleased()
    {
        QTemporaryDir root;
        platform::setStandInRoot(root.path());
        Json cfg = config();
        cfg["inbounds"].push_back(Json{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "Trevalune"}});

        // A crash leaves the adapter behind.
        startEngine(cfg, Json{{"dieAfterMs", 1000}}, true, root.path());
        QVERIFY(platform::wintun_standin::adapterExists("Trevalune"));
        QVERIFY(m_engine->waitForFinished(5000));
        QVERIFY(platform::wintun_standin::adapterExists("Trevalune"));
        cleanup();

        startEngine(cfg, Json::object(), false, root.path());
        QVERIFY(m_engine->waitForFinished(5000));
        QCOMPARE(m_engine->exitCode(), 1);
        QVERIFY(engineErr().contains("inbound/tun[tun-in]: configure tun interface: Cannot create a file when that file already exists."));
        cleanup();

        WintunCleaner::resetForTests(TREVALUNE_BIN_DIR); // the stand-in library beside the app
        QVERIFY(WintunCleaner::deleteAdapter());
        startEngine(cfg, Json::object(), true, root.path());
        QVERIFY(engineErr().contains("inbound/tun[tun-in]: started at Trevalune"));
        m_engine->terminate();
        QVERIFY(m_engine->waitForFinished(5000));
        QVERIFY(!platform::wintun_standin::adapterExists("Trevalune")); // a clean stop removes it
        WintunCleaner::resetForTests();
        platform::setStandInRoot({});
    }

private:
    Json config()
    {
        m_mixedPort = freePort();
        m_apiPort = freePort();
        return Json{
            {"log", {{"level", "info"}}},
            {"inbounds", Json::array({Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", m_mixedPort},
                                           {"users", Json::array({Json{{"username", "user"}, {"password", "pw"}}})}}})},
            {"outbounds", Json::array({Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1", "node-2"}}, {"default", "node-1"}},
                                       Json{{"type", "vless"}, {"tag", "node-1"}}, Json{{"type", "vless"}, {"tag", "node-2"}},
                                       Json{{"type", "direct"}, {"tag", "direct"}}})},
            {"route", {{"final", "proxy"}}},
            {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(m_apiPort)}, {"secret", "s3cr3t"}}}}}};
    }

    QString api(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_apiPort).arg(path); }

    QByteArray engineErr()
    {
        if (m_engine) m_stderr += m_engine->readAllStandardError();
        return m_stderr;
    }

    // Starts the engine as the runner does; waits for its started line when asked to.
    void startEngine(const Json& cfg, const Json& scenario = Json::object(), bool waitStarted = true, const QString& root = {})
    {
        static int n = 0;
        const QString cfgPath = m_dir.filePath(QStringLiteral("config-%1.json").arg(++n));
        QFile f(cfgPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(jsonBytes(cfg));
        f.close();
        const QString scenarioPath = m_dir.filePath(QStringLiteral("scenario-%1.json").arg(n));
        QFile s(scenarioPath);
        QVERIFY(s.open(QIODevice::WriteOnly));
        s.write(jsonBytes(scenario));
        s.close();

        m_engine = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TREVALUNE_FAKE_ENGINE_SCENARIO", scenarioPath);
        env.insert("TREVALUNE_STANDIN_ROOT", root.isEmpty() ? m_dir.path() : root);
        m_engine->setProcessEnvironment(env);
        m_engine->setWorkingDirectory(m_dir.path());
        m_engine->start(m_exe, {"run", "-c", cfgPath, "--disable-color"});
        QVERIFY(m_engine->waitForStarted(5000));
        if (waitStarted) QTRY_VERIFY2_WITH_TIMEOUT(engineErr().contains("sing-box started ("), engineErr().constData(), 5000);
    }

    QTemporaryDir m_dir;
    QString m_exe;
    QProcess* m_engine = nullptr;
    QByteArray m_stderr;
    quint16 m_mixedPort = 0;
    quint16 m_apiPort = 0;
};

QTEST_GUILESS_MAIN(FakeEngineTest)
#include "test_fake_engine.moc"

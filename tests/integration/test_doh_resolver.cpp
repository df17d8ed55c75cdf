// The DNS-over-HTTPS route: resolution against DoH answers of the local backend, and the
// hand-written POST against a loopback TLS server (name and chain checked).
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QtTest>

#include "backend_fixture.h"
#include "dev_certificates.h"
#include "backend/doh_resolver.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

// A TLS server that reads one request (head and Content-Length body), answers with fixed
// bytes and closes; or, when hold is set, never answers.
class RawTlsServer : public QObject {
public:
    // Listens on loopback with port 0, so the system picks a free port and servers in different
    // cases do not collide. Read it back through port().
    explicit RawTlsServer(const DevCertificates& certs)
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(certs.server);
        conf.setPrivateKey(certs.serverKey);
        // The server does not ask the client for a certificate. The checks under test are the
        // client's checks of this server.
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(conf);
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this]() {
            // Takes connections until the queue is empty, since one signal may stand for more than
            // one waiting connection.
            while (auto* s = qobject_cast<QSslSocket*>(m_server.nextPendingConnection())) {
                ++accepted;
                QObject::connect(s, &QIODevice::readyRead, this, [this, s]() { onData(s); });
                QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
                // Bytes may have arrived before readyRead was connected, and no further signal is
                // promised for them, so the socket is read once right away.
                onData(s);
            }
        });
        // A failed handshake is counted here and never reaches onData(), so received stays empty
        // for a client that refuses the certificate.
        QObject::connect(&m_server, &QSslServer::errorOccurred, this,
                         [this](QSslSocket*, QAbstractSocket::SocketError) { ++handshakeFailures; });
        if (!m_server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
    }
    quint16 port() const { return m_server.serverPort(); }

    QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    bool hold = false;
    // Collects bytes across all connections and is not cleared, and complete stays true once set.
    // One server object therefore serves one request; a second request needs a new server.
    QByteArray received;
    bool complete = false;
    int accepted = 0;
    int handshakeFailures = 0;

private:
    // Runs for each piece that arrives and returns until the whole request is there. Once complete
    // is set, later bytes are still collected but the answer is not written again.
    void onData(QSslSocket* s)
    {
        received += s->readAll();
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0 || complete) return;
        qsizetype length = 0;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. The name with its colon is 15 characters, so "Content-Length: 2" leaves " 2"
        // and gives 2. Without the header the length stays 0 and the request ends with its head.
        for (const QByteArray& line : received.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        // The 4 is the blank-line separator itself, which indexOf() points at the start of. With
        // the separator at 100 and a length of 20, 124 bytes are needed.
        if (received.size() < end + 4 + length) return;
        complete = true;
        if (hold) return;
        // disconnectFromHost() sends what is still buffered before closing, so the answer arrives
        // whole. The close matters as well, because the client waits for it to know that the
        // answer has ended.
        s->write(answer);
        s->disconnectFromHost();
    }
    QSslServer m_server;
};

}

class TestDohResolver : public QObject {
    Q_OBJECT

    std::unique_ptr<BackendFixture> m_fixture;

    // Settings for one case. The resolvers are listed in the order they are tried, /dns-query
    // first. The port is the one the POST connects to, so cases that only resolve can leave it at
    // the default.
    DohSettings settingsFor(quint16 tlsPort = 443, QString domain = QStringLiteral("localhost")) const
    {
        DohSettings s;
        s.resolvers = {m_fixture->baseUrl() + QStringLiteral("/dns-query"), m_fixture->baseUrl() + QStringLiteral("/resolve")};
        s.domain = domain;
        s.port = tlsPort;
        s.stepTimeoutMs = 5000;
        // Lets the client accept the backend's certificate and those of a RawTlsServer built from
        // DevCertificates::shared(). Without it the HTTPS lookups would fail before any answer was
        // read.
        s.extraCaCertificates = m_fixture->backend().caCertificates();
        return s;
    }
    // Replaces the backend's answer for one resolver path. The document and status are copied into
    // the handler because it runs after this function has returned.
    void answerWith(const QString& path, Json doc, int status = 200)
    {
        m_fixture->backend().addRoute("GET", path, [doc, status](const DevRequest&) {
            return DevReply::bytes(jsonBytes(doc), "application/dns-json", status);
        });
    }
    static Json answers(Json list) { return Json{{"Status", 0}, {"Answer", std::move(list)}}; }
    static Json record(Json type, Json data) { return Json{{"name", "trevalune.app."}, {"type", type}, {"TTL", 60}, {"data", data}}; }

    // Returns the text of the exception thrown by run. The marker for no exception matches no
    // expected text, so a call that wrongly succeeds fails the comparison and shows why.
    template<typename F>
    static QString errorOf(F&& run)
    {
        try {
            run();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QStringLiteral("<no error>");
    }

private slots:
    void init()
    {
        // The new backend has its own address, so the settings must be built after it. Settings
        // kept from the previous case would point at a server that is gone.
        m_fixture = std::make_unique<BackendFixture>(); // fresh routes for every case
        DohResolver::setSettings(settingsFor());
    }
    // The settings are static in DohResolver and outlive the test object, so they are put back at
    // the end.
    void cleanupTestCase() { DohResolver::resetSettings(); }

    void isIpv4_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "203.0.113.7" << true;
        // Both ends of the allowed range for a part, 0 and 255; the next row steps just past it
        // with 256.
        QTest::newRow("zeros and 255") << "0.0.0.255" << true;
        QTest::newRow("part above 255") << "203.0.113.256" << false;
        QTest::newRow("three parts") << "203.0.113" << false;
        QTest::newRow("five parts") << "1.2.3.4.5" << false;
        QTest::newRow("host name") << "trevalune.app" << false;
        QTest::newRow("empty part") << "1..3.4" << false;
        QTest::newRow("negative") << "1.-2.3.4" << false;
        QTest::newRow("ipv6") << "::1" << false;
    }
    void isIpv4()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(DohResolver::_isIpv4(text), valid);
    }

    void resolvesFromTheLocalDohAnswer()
    {
        QCOMPARE(test::waitFor(DohResolver::resolveA()), QStringLiteral("127.0.0.1"));
        const auto seen = m_fixture->backend().requestsTo(QStringLiteral("/dns-query"));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().header("Accept"), QStringLiteral("application/dns-json"));
        QCOMPARE(seen.first().query.queryItemValue(QStringLiteral("name")), QStringLiteral("localhost"));
        QCOMPARE(seen.first().query.queryItemValue(QStringLiteral("type")), QStringLiteral("A"));
        // The second resolver is not asked once the first has given a usable address.
        QVERIFY(m_fixture->backend().requestsTo(QStringLiteral("/resolve")).isEmpty());
    }

    void firstResolverFailsSecondAnswers()
    {
        // An HTTP error from one resolver moves on to the next instead of ending the lookup. The
        // expected address is offered only by /resolve, so it cannot have come from the first.
        m_fixture->backend().forceStatus(503, QStringLiteral("/dns-query"));
        answerWith(QStringLiteral("/resolve"), answers(Json::array({record(1, "198.51.100.4")})));
        QCOMPARE(test::waitFor(DohResolver::resolveA()), QStringLiteral("198.51.100.4"));
    }

    void recordSelection_data()
    {
        QTest::addColumn<QByteArray>("answerList");
        QTest::addColumn<QString>("expected"); // empty: nothing usable
        // Type 5 is a CNAME and type 1 an A record. An alias commonly comes first in real answers,
        // so the search must go past it.
        QTest::newRow("alias before A") << QByteArray(R"([{"type":5,"data":"edge.example."},{"type":1,"data":"192.0.2.10"}])")
                                        << "192.0.2.10";
        QTest::newRow("type as text") << QByteArray(R"([{"type":"A","data":"192.0.2.11"}])") << "192.0.2.11";
        QTest::newRow("type as digit text") << QByteArray(R"([{"type":"1","data":"192.0.2.12"}])") << "192.0.2.12";
        // The entries fail in turn: a part above 255, three parts, a host name, a number instead
        // of text, and an entry that is no object. None of them may stop the search, which ends at
        // 192.0.2.13.
        QTest::newRow("bad data skipped")
            << QByteArray(R"([{"type":1,"data":"192.0.2.256"},{"type":1,"data":"192.0.2"},{"type":1,"data":"host.example"},)"
                          R"({"type":1,"data":7},"x",{"type":1,"data":"192.0.2.13"}])")
            << "192.0.2.13";
        QTest::newRow("no A record") << QByteArray(R"([{"type":5,"data":"edge.example."}])") << "";
        // Empty bytes tell the test to leave out the Answer member altogether, which is not the
        // same as an empty list.
        QTest::newRow("no answer member") << QByteArray() << "";
    }
    void recordSelection()
    {
        QFETCH(QByteArray, answerList);
        QFETCH(QString, expected);
        const Json doc = answerList.isEmpty() ? Json{{"Status", 0}} : answers(parseJson(answerList));
        answerWith(QStringLiteral("/dns-query"), doc);
        // Both resolvers give the same document, so a row with nothing usable runs through the
        // whole list.
        answerWith(QStringLiteral("/resolve"), doc);
        // No resolver failed outright in these rows, so there is no remembered error to throw and
        // the general message is used.
        if (expected.isEmpty())
            QCOMPARE(errorOf([] { test::waitFor(DohResolver::resolveA()); }), QStringLiteral("DoH resolution failed"));
        else
            QCOMPARE(test::waitFor(DohResolver::resolveA()), expected);
    }

    // Both resolvers fail, and the 503 of the second replaces the 502 of the first.
    void lastErrorIsThrown()
    {
        m_fixture->backend().forceStatus(502, QStringLiteral("/dns-query"));
        m_fixture->backend().forceStatus(503, QStringLiteral("/resolve"));
        try {
            test::waitFor(DohResolver::resolveA());
            QFAIL("no error");
        } catch (const DohError& e) {
            QCOMPARE(e.kind(), DohError::Kind::http);
            QCOMPARE(e.message(), QStringLiteral("DoH 503"));
            // Compares the start of the address only, leaving room for further query parameters.
            QVERIFY(e.url().startsWith(m_fixture->baseUrl() + QStringLiteral("/resolve?name=localhost&type=A")));
        }
        // A later answer without an A record keeps the remembered error.
        m_fixture->backend().clearSwitches();
        m_fixture->backend().forceStatus(500, QStringLiteral("/dns-query"));
        // A well-formed answer with an empty list is no error of its own, so the 500 from the
        // first resolver is what gets thrown, not the general message.
        answerWith(QStringLiteral("/resolve"), answers(Json::array()));
        QCOMPARE(errorOf([] { test::waitFor(DohResolver::resolveA()); }), QStringLiteral("DoH 500"));
    }

    void answerThatIsNoListIsAnError()
    {
        // Here Answer is there but is text, which counts as an error. The second resolver has no
        // Answer at all, which does not, so the first one's error survives to the end.
        answerWith(QStringLiteral("/dns-query"), Json{{"Answer", "nope"}});
        answerWith(QStringLiteral("/resolve"), Json{{"Status", 0}});
        QVERIFY(errorOf([] { test::waitFor(DohResolver::resolveA()); }).contains(QStringLiteral("not a list")));
    }

    void postStatusLines_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("error"); // empty: completes
        QTest::newRow("HTTP/1.1 200") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}") << "";
        // HTTP/1.0 is accepted as a status line, so the failure reported is the status and not the
        // format.
        QTest::newRow("HTTP/1.0 401") << QByteArray("HTTP/1.0 401 Unauthorized\r\n\r\n") << "HTTP 401";
        QTest::newRow("HTTP/1.1 500") << QByteArray("HTTP/1.1 500 Oops\r\n\r\n") << "HTTP 500";
        // The server closes without sending a byte, which is reported like a bad status line.
        QTest::newRow("empty answer") << QByteArray() << "Malformed HTTP response";
        // The status is 200, but a version without a minor number does not match the expected
        // form, so the answer is refused.
        QTest::newRow("HTTP/2") << QByteArray("HTTP/2 200\r\n\r\n") << "Malformed HTTP response";
        QTest::newRow("garbage") << QByteArray("hello\r\n") << "Malformed HTTP response";
    }
    void postStatusLines()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        RawTlsServer server(DevCertificates::shared());
        server.answer = answer;
        DohResolver::setSettings(settingsFor(server.port()));
        // Text outside ASCII and a nested object make the byte length of the body differ from a
        // plain character count.
        const Json body{{"note", "не работает"}, {"diagnostics", {{"a", 1}}}};
        if (error.isEmpty())
            test::waitFor(DohResolver::postJson(body, {{QStringLiteral("Authorization"), QStringLiteral("Bearer t")}}));
        else
            QCOMPARE(errorOf([&] { test::waitFor(DohResolver::postJson(body, {})); }), error);
        // Holds for the malformed rows too: the full head and body arrived before the server gave
        // its answer.
        QVERIFY(server.complete);
    }

    void requestHeadIsExact()
    {
        RawTlsServer server(DevCertificates::shared());
        DohResolver::setSettings(settingsFor(server.port()));
        const Json body{{"note", "ой"}};
        test::waitFor(DohResolver::postJson(body, {}));
        const QByteArray bodyBytes = jsonBytes(body);
        // Compares the whole request byte for byte, so header order, line ends and the length are
        // all checked. The length counts the bytes of the serialized body, not its characters.
        QCOMPARE(server.received, QByteArray("POST /api/feedback/vpn-broken HTTP/1.1\r\n"
                                             "Host: localhost\r\n"
                                             "Content-Type: application/json\r\n"
                                             "Content-Length: ")
                                      + QByteArray::number(bodyBytes.size())
                                      + "\r\nConnection: close\r\n\r\n" + bodyBytes);

        RawTlsServer second(DevCertificates::shared());
        DohResolver::setSettings(settingsFor(second.port()));
        test::waitFor(DohResolver::postJson(body, {{QStringLiteral("Authorization"), QStringLiteral("Bearer abc")},
                                                   {QStringLiteral("X-Extra"), QStringLiteral("1")}}));
        // Extra headers follow the fixed ones in the order given. The brace after the blank line
        // shows that the body starts right behind them.
        QVERIFY(second.received.contains("Connection: close\r\nAuthorization: Bearer abc\r\nX-Extra: 1\r\n\r\n{"));
    }

    void realHttpServerParsesTheRequest()
    {
        QByteArray seenBody;
        QString seenAuth;
        m_fixture->backend().addRoute("POST", QStringLiteral("/api/feedback/vpn-broken"), [&](const DevRequest& r) {
            seenBody = r.body;
            seenAuth = r.header("Authorization");
            return DevReply::json(Json{{"ok", true}});
        });
        VirtualClock clock;
        DohSettings s = settingsFor(m_fixture->backend().port());
        // With the virtual clock the step timeout passes only when the test advances it, so a slow
        // machine cannot end the wait early. The clock is held by pointer and must outlive the
        // call.
        s.clock = &clock;
        DohResolver::setSettings(s);
        bool done = false;
        QString error;
        auto run = [&]() -> QCoro::Task<> {
            const Json body{{"diagnostics", "x"}};
            const QList<QPair<QString, QString>> headers{{QStringLiteral("Authorization"), QStringLiteral("Bearer z")}};
            try {
                co_await DohResolver::postJson(body, headers);
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            done = true;
        };
        run();
        // Waits in real time, running the event loop, until the handler has seen the request.
        // Advancing the clock earlier could time out a step before the answer.
        QTRY_VERIFY_WITH_TIMEOUT(!seenBody.isEmpty(), 20000);
        QCOMPARE(seenBody, QByteArray(R"({"diagnostics":"x"})"));
        QCOMPARE(seenAuth, QStringLiteral("Bearer z"));
        // This server keeps the connection open after its answer; the route waits for the close.
        clock.advance(s.stepTimeoutMs + 1);
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QCOMPARE(error, QStringLiteral("answer timed out"));
    }

    void wrongNameIsRefused()
    {
        RawTlsServer server(DevCertificates::shared());
        // The DoH answer gives 127.0.0.1, but the certificate does not name this site.
        DohResolver::setSettings(settingsFor(server.port(), QStringLiteral("trevalune.test")));
        try {
            test::waitFor(DohResolver::postJson(Json{{"a", 1}}, {}));
            QFAIL("no error");
        } catch (const DohError& e) {
            QCOMPARE(e.kind(), DohError::Kind::tls);
        }
        // The certificate is checked before anything is written, so neither the head nor the body
        // reached the server.
        QVERIFY(server.received.isEmpty());
    }

    void untrustedCertificateIsRefused()
    {
        // A newly generated set has its own CA, which the settings do not list. The site name
        // stays localhost here, so it is the chain that is refused.
        const DevCertificates other = DevCertificates::generate();
        RawTlsServer server(other);
        DohResolver::setSettings(settingsFor(server.port()));
        try {
            test::waitFor(DohResolver::postJson(Json{{"a", 1}}, {}));
            QFAIL("no error");
        } catch (const DohError& e) {
            QCOMPARE(e.kind(), DohError::Kind::tls);
        }
        QVERIFY(server.received.isEmpty());
    }

    void headerThatBreaksTheHeadIsRefused()
    {
        RawTlsServer server(DevCertificates::shared());
        DohResolver::setSettings(settingsFor(server.port()));
        // Three ways to break the head: a line break that would add a header line of its own, a
        // space in a name, and a bare line feed in a value. Each must be refused as a format
        // error.
        const QList<QPair<QString, QString>> bad[] = {
            {{QStringLiteral("Authorization"), QStringLiteral("Bearer x\r\nX-Admin: 1")}},
            {{QStringLiteral("Bad Name"), QStringLiteral("v")}},
            {{QStringLiteral("X"), QStringLiteral("a\nb")}},
        };
        for (const auto& headers : bad) {
            try {
                test::waitFor(DohResolver::postJson(Json{{"a", 1}}, headers));
                QFAIL("no error");
            } catch (const DohError& e) {
                QCOMPARE(e.kind(), DohError::Kind::format);
            }
        }
        QCOMPARE(server.accepted, 0);
        QVERIFY(m_fixture->backend().requests().isEmpty()); // refused before any lookup
    }

    void silentServerTimesOut()
    {
        VirtualClock clock;
        RawTlsServer server(DevCertificates::shared());
        // The server reads the full request and then stays silent with the connection open, so
        // only the timeout can end the call.
        server.hold = true;
        DohSettings s = settingsFor(server.port());
        s.clock = &clock;
        s.stepTimeoutMs = 8000;
        DohResolver::setSettings(s);

        bool done = false;
        QString error;
        auto run = [&]() -> QCoro::Task<> {
            const Json body{{"a", 1}};
            const QList<QPair<QString, QString>> noHeaders;
            try {
                co_await DohResolver::postJson(body, noHeaders);
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            done = true;
        };
        run();
        // The request must have arrived before the clock moves, so that the time counts against
        // the wait for the answer and not against connecting or the handshake.
        QTRY_VERIFY_WITH_TIMEOUT(server.complete, 20000);
        QVERIFY(!done);
        // One millisecond short of the 8000 limit. The advance by 2 further down brings the total
        // to 8001, just past it.
        clock.advance(7999);
        // A short real wait runs the event loop, so a timeout that fired too early would have had
        // time to set done.
        QTest::qWait(50);
        QVERIFY(!done);
        clock.advance(2);
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QCOMPARE(error, QStringLiteral("answer timed out"));
    }
};

QTEST_GUILESS_MAIN(TestDohResolver)
#include "test_doh_resolver.moc"

/*
 * Exercises HttpClient over real loopback sockets: addresses, status rules, time-outs,
 * cancellation, resending, interceptors, proxies, redirects, uploads, downloads and shared
 * connections. The peer is either the dev backend fixture or one of the small servers defined
 * here, which misbehave in ways a proper backend would not. start launches a request without
 * waiting and finish waits for its end; both return a shared Outcome that holds a response or an
 * HttpError. Tests of exact time-outs pass a VirtualClock, call start, wait until the peer has
 * seen the client, and only then advance the time. The other tests run in real time, mostly
 * through finish.
 */
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "backend_fixture.h"
#include "net/http_client.h"
#include "core/async.h"
#include "virtual_clock.h"

using Kind = HttpError::Kind;

namespace {

// The end of one request started without waiting for it.
struct Outcome {
    // Set after response or error has been filled in, so a test that sees true may read them. It
    // stays false if the task ends with an exception other than HttpError.
    bool done = false;
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
};

// The caller and the detached coroutine both hold the Outcome, so a test that returns early on a
// failed check leaves the coroutine with valid memory to write to.
std::shared_ptr<Outcome> start(QCoro::Task<HttpResponse> task)
{
    auto out = std::make_shared<Outcome>();
    // Task and Outcome are passed as parameters because a coroutine copies its parameters into its
    // own frame. Captures would live in the lambda object, which is gone once start returns while
    // the coroutine may still be suspended.
    auto run = [](QCoro::Task<HttpResponse> t, std::shared_ptr<Outcome> o) -> QCoro::Task<> {
        try {
            o->response = co_await std::move(t);
        } catch (const HttpError& e) {
            o->error = e;
        }
        o->done = true;
    };
    startDetached(run(std::move(task), out), "test request");
    return out;
}

// Waits (bounded) for the request to end; the caller checks response or error.
std::shared_ptr<Outcome> finish(QCoro::Task<HttpResponse> task)
{
    auto out = start(std::move(task));
    // qWaitFor keeps the event loop running, which the request needs to make progress. Its result
    // is not used: after 15 s without an end both optionals are empty, and the caller's check of
    // either one fails.
    QTest::qWaitFor([&]() { return out->done; }, 15000);
    return out;
}

// The path may also be a whole address, as several tests with their own servers pass one. Other
// fields keep their defaults until the test sets them.
HttpRequest requestTo(const QString& path)
{
    HttpRequest r;
    r.path = path;
    return r;
}

// Accepts TCP connections and never says a word (no TLS handshake, no HTTP).
class SilentServer : public QObject {
public:
    SilentServer()
    {
        // Port 0 lets the system pick a free port, which port() reports afterwards.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this]() {
            while (auto* s = server.nextPendingConnection()) sockets << s;
        });
    }
    quint16 port() const { return server.serverPort(); }
    QTcpServer server;
    // Plain pointers; the sockets belong to the QTcpServer as its children. Nothing reads from
    // them, so what the client sent stays visible in bytesAvailable.
    QList<QTcpSocket*> sockets;
};

// A TLS server with the backend's certificate that hands each encrypted connection to a callback.
class RawTlsServer : public QObject {
public:
    explicit RawTlsServer(std::function<void(QSslSocket*)> onConnection) : m_onConnection(std::move(onConnection))
    {
        const auto& certs = DevCertificates::shared();
        QSslConfiguration cfg = QSslConfiguration::defaultConfiguration();
        cfg.setLocalCertificate(certs.server);
        cfg.setPrivateKey(certs.serverKey);
        // The server asks the client for no certificate. The client's own check of the server
        // certificate is not affected.
        cfg.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(cfg);
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QSslServer::pendingConnectionAvailable, this, [this]() {
            while (auto* s = qobject_cast<QSslSocket*>(server.nextPendingConnection())) m_onConnection(s);
        });
    }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()); }
    QSslServer server;

private:
    std::function<void(QSslSocket*)> m_onConnection;
};

// Reads each whole request (head and Content-Length bytes), counts it and closes the
// connection without a byte of answer: reset, or a clean close when graceful.
class DroppingServer : public QObject {
public:
    // Only one of the two listeners is opened. baseUrl tells them apart by whether m_tls exists,
    // and both hand their sockets to the same serve, since QSslSocket is a QTcpSocket.
    DroppingServer(bool tls, bool graceful) : m_graceful(graceful)
    {
        if (tls) {
            m_tls = std::make_unique<RawTlsServer>([this](QSslSocket* s) { serve(s); });
        } else {
            m_plain.listen(QHostAddress::LocalHost, 0);
            connect(&m_plain, &QTcpServer::newConnection, this, [this]() {
                while (auto* s = m_plain.nextPendingConnection()) serve(s);
            });
        }
    }
    QString baseUrl() const
    {
        return m_tls ? m_tls->baseUrl() : QStringLiteral("http://127.0.0.1:%1").arg(m_plain.serverPort());
    }
    QStringList firstLines; // one per request read to its end

private:
    void serve(QTcpSocket* s)
    {
        // One buffer per connection, on the heap because the read handler runs many times and has
        // to find the earlier bytes again. It is freed together with its socket.
        auto* data = new QByteArray;
        connect(s, &QObject::destroyed, [data]() { delete data; });
        // The disconnected signal can be emitted from inside onData, through abort. deleteLater
        // puts the deletion off until control is back in the event loop, so the handler finishes
        // on a live socket.
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        auto onData = [this, s, data]() {
            *data += s->readAll();
            const qsizetype end = data->indexOf("\r\n\r\n");
            // The head may arrive in pieces; the handler returns and looks again when more bytes
            // have come.
            if (end < 0) return;
            qint64 length = 0;
            for (const QByteArray& line : data->left(end).split('\n')) {
                const QByteArray l = line.trimmed();
                // "content-length:" has 15 characters, so mid(15) leaves the number. Without such
                // a line length stays 0 and the request ends with its head.
                if (l.toLower().startsWith("content-length:")) length = l.mid(15).trimmed().toLongLong();
            }
            // The 4 is the blank line after the head. With end at 100 and a length of 14 the
            // request is complete at 118 bytes; closing sooner would cut the client off while it
            // is still sending.
            if (data->size() < end + 4 + length) return;
            firstLines << QString::fromLatin1(data->left(data->indexOf("\r\n")));
            data->clear();
            // One connection counts as one request at most, so the size of firstLines equals the
            // number of tries that were sent in full.
            disconnect(s, &QTcpSocket::readyRead, nullptr, nullptr);
            if (m_graceful) s->disconnectFromHost();
            else s->abort();
        };
        connect(s, &QTcpSocket::readyRead, s, onData);
        // Bytes can be in the buffer before the handler is connected, above all after a TLS
        // handshake, and readyRead is not repeated for them. Without this call such a request
        // could wait for ever.
        if (s->bytesAvailable()) onData();
    }

    bool m_graceful;
    QTcpServer m_plain;
    std::unique_ptr<RawTlsServer> m_tls;
};

// A minimal HTTP proxy: tunnels CONNECT, answers plain requests itself, records first lines.
class TunnelProxy : public QObject {
public:
    TunnelProxy()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this]() {
            while (auto* c = server.nextPendingConnection()) serve(c);
        });
    }
    quint16 port() const { return server.serverPort(); }
    QStringList firstLines;
    QTcpServer server;

private:
    // Works in two phases. Until the blank line arrives, bytes are collected in head; a CONNECT
    // then opens an upstream socket, and from there on both directions are copied without being
    // looked at.
    void serve(QTcpSocket* client)
    {
        auto* head = new QByteArray;
        connect(client, &QObject::destroyed, [head]() { delete head; });
        connect(client, &QTcpSocket::readyRead, client, [this, client, head]() {
            // This handler stays connected after the CONNECT. Bytes that arrive while the upstream
            // is still connecting must be left in the socket's buffer, from where the relay picks
            // them up.
            if (client->property("tunnel").toBool()) return;
            *head += client->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QByteArray line = head->left(head->indexOf("\r\n"));
            firstLines << QString::fromLatin1(line);
            const QList<QByteArray> parts = line.split(' ');
            if (parts.value(0) != "CONNECT") {
                // Plain requests are not forwarded. The body "proxied" has the 7 bytes that
                // Content-Length announces, and no backend sees the request.
                client->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
                client->disconnectFromHost();
                return;
            }
            const QList<QByteArray> hostPort = parts.value(1).split(':');
            // As a child of the client socket, the upstream socket is deleted with it.
            auto* upstream = new QTcpSocket(client);
            // Whatever followed the blank line in the same read already belongs to the tunnel and
            // is sent on first, before later bytes.
            const QByteArray rest = head->mid(end + 4);
            client->setProperty("tunnel", true);
            connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest]() {
                // The 200 goes out only after the upstream is connected, because the client takes
                // it as leave to start its TLS handshake through the tunnel.
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                if (!rest.isEmpty()) upstream->write(rest);
                connect(client, &QTcpSocket::readyRead, upstream, [client, upstream]() { upstream->write(client->readAll()); });
                connect(upstream, &QTcpSocket::readyRead, client, [client, upstream]() { client->write(upstream->readAll()); });
                // Picks up what came in between the CONNECT and this point. readyRead has already
                // fired for those bytes, so the relay handler alone might not be called for them.
                if (client->bytesAvailable()) upstream->write(client->readAll());
            });
            // The end of either side closes the other, so neither peer is left waiting on half a
            // tunnel.
            connect(upstream, &QTcpSocket::disconnected, client, [client]() { client->disconnectFromHost(); });
            connect(client, &QTcpSocket::disconnected, upstream, [upstream]() { upstream->disconnectFromHost(); });
            // For a target written as host:port, part 0 is the host and part 1 the port, which has
            // to be a number.
            upstream->connectToHost(QString::fromLatin1(hostPort.value(0)), hostPort.value(1).toUShort());
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
};

// Writes one line per hook into a shared log, from which a test reads both the order of the
// interceptors and what each of them was given.
class Recorder final : public HttpInterceptor {
public:
    Recorder(QString name, QStringList* log) : m_name(std::move(name)), m_log(log) {}
    QCoro::Task<> onRequest(HttpRequest& r) override
    {
        // Gives up control once, so the order is also tested for interceptors that resume on a
        // later turn and not just for ones that return at once.
        co_await nextTurn();
        *m_log << "request:" + m_name;
        // add keeps the values already there, so two recorders leave both names in the one header
        // and the backend can show that each change reached the wire.
        r.headers.add("X-Seen-By", m_name.toUtf8());
        if (r.extraIsTrue("trev_skip_session_guard")) *m_log << "skip:" + m_name;
    }
    QCoro::Task<> onResponse(HttpResponse& r) override
    {
        *m_log << QStringLiteral("response:%1:%2").arg(m_name).arg(r.status);
        co_return;
    }
    QCoro::Task<> onError(HttpError& e) override
    {
        *m_log << "error:" + m_name + ":" + HttpError::kindName(e.kind());
        co_return;
    }

private:
    QString m_name;
    // Not owned. The log has to outlive the client that holds this interceptor, which is why tests
    // declare it before the client.
    QStringList* m_log;
};

// Fails with an exception that is not an HttpError, and only after it has been suspended once, so
// the client has to catch it from a resumed coroutine.
class Thrower final : public HttpInterceptor {
public:
    QCoro::Task<> onRequest(HttpRequest&) override
    {
        co_await nextTurn();
        throw std::runtime_error("signing key missing");
    }
};

// Only the names are used. The values are empty, and the loops that read this list bind them to a
// name they ignore.
QList<QPair<QByteArray, QByteArray>> envProxyVars()
{
    return {{"http_proxy", {}}, {"https_proxy", {}}, {"HTTP_PROXY", {}}, {"HTTPS_PROXY", {}},
            {"all_proxy", {}}, {"no_proxy", {}}, {"NO_PROXY", {}}};
}

// Answers every request with 200 "{}" and keeps the connection open; counts connections.
class KeepAliveServer : public QObject {
public:
    KeepAliveServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, s, [s]() {
                    // The remainder of a request cut between two reads is kept as a property of
                    // the socket, so each connection has its own.
                    QByteArray pending = s->property("pending").toByteArray() + s->readAll();
                    // Answers each complete head in the buffer, also when two arrive in one read.
                    // Bodies are not measured, so this server suits only requests without one.
                    for (qsizetype end; (end = pending.indexOf("\r\n\r\n")) >= 0;) {
                        pending.remove(0, end + 4);
                        // No "Connection: close" here: HTTP/1.1 then keeps the connection open,
                        // and the client may use it for its next request.
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
                    }
                    s->setProperty("pending", pending);
                });
            }
        });
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    // Counts accepted TCP connections, not requests; three requests over one connection leave it
    // at 1.
    int connections = 0;

private:
    QTcpServer m_server;
};

} // namespace

// The tests share no members; each builds its own client and peer, so they can run alone or in
// another order.
class HttpClientTest : public QObject {
    Q_OBJECT
private slots:
    void answersAsJsonOrBytes()
    {
        BackendFixture fx;
        HttpClient client(fx.clientOptions());
        auto json = finish(client.get("/health"));
        QVERIFY2(json->response, json->error ? json->error->what() : "");
        QCOMPARE(json->response->status, 200);
        QVERIFY(json->response->isJsonObject());
        QVERIFY(json->response->json->at("ok") == Json(true));

        HttpRequest r = requestTo("/health");
        // Asking for bytes switches JSON reading off: the same answer that was an object above now
        // leaves json empty and comes back as the raw body.
        r.responseType = ResponseType::bytes;
        auto bytes = finish(client.send(r));
        QVERIFY(bytes->response);
        QVERIFY(!bytes->response->json);
        QCOMPARE(bytes->response->body, QByteArray(R"({"ok":true})"));
    }

    void buildsAddressFromBaseAndPath_data()
    {
        QTest::addColumn<QString>("baseSuffix");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("seenPath");
        QTest::addColumn<QString>("seenQuery");
        QTest::newRow("plain") << "" << "/api/me" << "/api/me" << "";
        // A base ending in a slash and a path starting with one must be joined to /api/me, not
        // //api/me. The next row has no slash on either side and must come out the same.
        QTest::newRow("base with slash") << "/" << "/api/me" << "/api/me" << "";
        QTest::newRow("path without slash") << "" << "api/me" << "/api/me" << "";
        QTest::newRow("query in path") << "" << "/desktop/version.json?t=5" << "/desktop/version.json" << "t=5";
        QTest::newRow("query list") << "" << "/api/profiles" << "/api/profiles" << "lang=ru&q=a b&c=1";
    }
    void buildsAddressFromBaseAndPath()
    {
        QFETCH(QString, baseSuffix);
        QFETCH(QString, path);
        QFETCH(QString, seenPath);
        QFETCH(QString, seenQuery);
        BackendFixture fx;
        fx->addRoute("GET", "/*", [](const DevRequest&) { return DevReply::empty(204); });
        auto opts = fx.clientOptions();
        opts.baseUrl += baseSuffix;
        HttpClient client(opts);
        HttpRequest r = requestTo(path);
        // The list does not fit the string columns, so the row is found by its tag. Renaming that
        // row means changing this line too.
        if (QTest::currentDataTag() == QByteArray("query list"))
            r.query = {{"lang", "ru"}, {"q", "a b"}, {"c", "1"}};
        auto out = finish(client.send(r));
        QVERIFY2(out->response, out->error ? out->error->what() : "");
        QCOMPARE(fx->requests().size(), 1);
        QCOMPARE(fx->requests().first().path, seenPath);
        // The space in "a b" cannot travel unescaped in an address. Comparing the fully decoded
        // query keeps the expected text independent of how it was escaped.
        QCOMPARE(fx->requests().first().query.toString(QUrl::FullyDecoded), seenQuery);
    }

    void rejectsBadAddresses_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::newRow("no base") << "" << "/api/me";
        QTest::newRow("ftp") << "" << "ftp://127.0.0.1/x";
        QTest::newRow("file base") << "file:///tmp" << "/x";
    }
    // Covers a path with no base to complete it and two schemes the client does not speak. They
    // end as an HttpError like other failures, so callers need no separate handling for a bad
    // address.
    void rejectsBadAddresses()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        HttpClientOptions o;
        o.baseUrl = base;
        HttpClient client(o);
        auto out = finish(client.get(path));
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::unknown);
        QVERIFY(out->error->message().contains("invalid request address"));
    }

    void validatesStatus_data()
    {
        QTest::addColumn<int>("status");
        // Rules travel through the table as names, and the lambda in the test turns them into
        // functions. An empty requestRule means the request sets none, so the client's rule
        // applies.
        QTest::addColumn<QString>("clientRule");
        QTest::addColumn<QString>("requestRule");
        QTest::addColumn<bool>("answer");
        QTest::newRow("404 is an answer by default") << 404 << "below500" << "" << true;
        QTest::newRow("401 is an answer by default") << 401 << "below500" << "" << true;
        QTest::newRow("500 raises by default") << 500 << "below500" << "" << false;
        QTest::newRow("503 raises by default") << 503 << "below500" << "" << false;
        QTest::newRow("503 below 600") << 503 << "below600" << "" << true;
        QTest::newRow("404 success only") << 404 << "success" << "" << false;
        QTest::newRow("302 success only") << 302 << "success" << "" << false;
        QTest::newRow("request rule wins (looser)") << 503 << "below500" << "below600" << true;
        QTest::newRow("request rule wins (stricter)") << 404 << "below500" << "success" << false;
    }
    void validatesStatus()
    {
        QFETCH(int, status);
        QFETCH(QString, clientRule);
        QFETCH(QString, requestRule);
        QFETCH(bool, answer);
        auto rule = [](const QString& name) {
            return name == "success" ? statusSuccessOnly() : name == "below600" ? statusBelow(600) : statusBelow(500);
        };
        BackendFixture fx;
        fx->forceStatus(status);
        auto opts = fx.clientOptions();
        opts.validateStatus = rule(clientRule);
        HttpClient client(opts);
        HttpRequest r = requestTo("/anything");
        if (!requestRule.isEmpty()) r.validateStatus = rule(requestRule);
        auto out = finish(client.send(r));
        if (answer) {
            QVERIFY2(out->response, out->error ? out->error->what() : "");
            QCOMPARE(out->response->status, status);
        } else {
            QVERIFY(out->error);
            QCOMPARE(out->error->kind(), Kind::badResponse);
            // A refused status still carries its response, so callers can read the status and the
            // JSON body that explains it.
            QVERIFY(out->error->response());
            QCOMPARE(out->error->status(), status);
            QVERIFY(out->error->response()->json->at("error") == Json("forced"));
        }
    }

    void connectionRefused()
    {
        quint16 port;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            // The probe reserves a free port and releases it at the end of the block, which leaves
            // a port number where nobody listens.
            port = probe.serverPort();
        }
        HttpClientOptions o;
        o.connectTimeoutMs = 5000;
        HttpClient client(o);
        auto out = finish(client.get(QStringLiteral("https://127.0.0.1:%1/health").arg(port)));
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::connectionError);
        QCOMPARE(out->error->networkError(), QNetworkReply::ConnectionRefusedError);
        QVERIFY(!out->error->response());
    }

    void connectTimeoutWhileTlsNeverCompletes()
    {
        VirtualClock clock;
        SilentServer silent;
        HttpClientOptions o;
        o.connectTimeoutMs = 3000;
        // Far above the connect time-out, so the error at 3000 ms can only come from connecting. A
        // TCP connection without a finished TLS handshake still counts as connecting.
        o.receiveTimeoutMs = 60000;
        HttpClient client(o, clock);
        auto out = start(client.get(QStringLiteral("https://127.0.0.1:%1/health").arg(silent.port())));
        QTRY_VERIFY(!silent.sockets.isEmpty()); // TCP is up, TLS is not
        QTRY_VERIFY(silent.sockets.first()->bytesAvailable() > 0); // the client hello waits unanswered
        // Virtual time starts to move only when the client is known to be in the handshake. 2999
        // ms must leave it waiting, and 1 more reaches the limit of 3000.
        clock.advance(2999);
        QVERIFY(!out->done);
        clock.advance(1);
        QTRY_VERIFY(out->done);
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::connectTimeout);
    }

    void receiveTimeoutWhenServerStalls()
    {
        VirtualClock clock;
        BackendFixture fx;
        fx->hang("/slow");
        auto opts = fx.clientOptions();
        opts.connectTimeoutMs = 1000;
        opts.receiveTimeoutMs = 8000;
        HttpClient client(opts, clock);
        auto out = start(client.get("/slow"));
        QTRY_COMPARE(fx->requestsTo("/slow").size(), 1);
        QTest::qWait(50); // let the client see its request go out
        clock.advance(1000); // past the connect time-out: the connection is up, so nothing fires
        QVERIFY(!out->done);
        // 1000 + 6999 = 7999 ms of silence is still allowed; the next millisecond makes 8000 and
        // fires the time-out.
        clock.advance(6999);
        QVERIFY(!out->done);
        clock.advance(1);
        QTRY_VERIFY(out->done);
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::receiveTimeout);
    }

    void perRequestReceiveTimeout()
    {
        VirtualClock clock;
        BackendFixture fx;
        fx->hang("/group/proxy/delay");
        auto opts = fx.clientOptions();
        opts.receiveTimeoutMs = 2000;
        HttpClient client(opts, clock);
        HttpRequest r = requestTo("/group/proxy/delay");
        // The request's own value wins over the client's 2000. If the client's were used, the
        // request would already have ended at the check after 7999 ms.
        r.receiveTimeoutMs = 8000;
        auto out = start(client.send(r));
        QTRY_COMPARE(fx->requests().size(), 1);
        QTest::qWait(50);
        clock.advance(7999);
        QVERIFY(!out->done);
        clock.advance(1);
        QTRY_VERIFY(out->done);
        QCOMPARE(out->error->kind(), Kind::receiveTimeout);
    }

    void slowButSteadyAnswerIsNoTimeout()
    {
        // Real time: the receive time-out counts silence, not the length of the whole answer.
        // The answer takes 1.5 s against a 1 s time-out; each silence is 150 ms, well inside
        // it also on a loaded machine.
        int sent = 0;
        // The counter is captured by reference, so it is declared before the server whose
        // callbacks change it.
        RawTlsServer drip([&sent](QSslSocket* s) {
            auto* timer = new QTimer(s);
            connect(s, &QSslSocket::readyRead, s, [s, timer]() {
                s->readAll();
                // The request may arrive in more than one read. The running timer shows that the
                // answer has begun, so the head is not written twice.
                if (timer->isActive()) return;
                s->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n");
                timer->start(150);
            });
            connect(timer, &QTimer::timeout, s, [s, timer, &sent]() {
                s->write("x");
                // The tenth byte completes the promised Content-Length of 10. Closing before that
                // would turn the answer into a failure.
                if (++sent == 10) {
                    timer->stop();
                    s->disconnectFromHost();
                }
            });
        });
        HttpClientOptions o;
        o.extraCaCertificates = QList<QSslCertificate>{DevCertificates::shared().ca};
        o.receiveTimeoutMs = 1000;
        HttpClient client(o);
        auto out = finish(client.get(drip.baseUrl() + "/drip"));
        QVERIFY2(out->response, out->error ? out->error->what() : "");
        QCOMPARE(out->response->body, QByteArray("xxxxxxxxxx"));
    }

    void sendTimeoutWhenServerStopsReading()
    {
        // A listener that never accepts: the kernel takes the connection and fills its buffers,
        // then the body stops moving.
        QTcpServer stuck;
        QVERIFY(stuck.listen(QHostAddress::LocalHost, 0));
        stuck.pauseAccepting();
        HttpClientOptions o;
        o.connectTimeoutMs = 5000;
        // By far the shortest of the three limits, so a stalled upload has to end as a send
        // time-out and not as one of the others.
        o.sendTimeoutMs = 400;
        o.receiveTimeoutMs = 60000;
        HttpClient client(o);
        HttpRequest r = requestTo(QStringLiteral("http://127.0.0.1:%1/api/upload").arg(stuck.serverPort()));
        r.method = "POST";
        // 48 * 1024 * 1024 = 50331648 bytes, meant to be far more than the socket buffers on both
        // sides can take in.
        r.body = QByteArray(48 * 1024 * 1024, 'a');
        r.headers.set("Content-Type", "application/octet-stream");
        qint64 lastSent = 0;
        r.onSendProgress = [&lastSent](qint64 s, qint64) { lastSent = s; };
        auto out = finish(client.send(r));
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::sendTimeout);
        // The two checks bracket the stall: some of the body went out, so the connection was up,
        // but not all of it, so the client was still sending.
        QVERIFY(lastSent > 0);
        QVERIFY(lastSent < 48 * 1024 * 1024);
    }

    void untrustedCertificate_data()
    {
        QTest::addColumn<bool>("trustOtherCa");
        QTest::newRow("system CAs only") << false;
        QTest::newRow("another test CA") << true;
    }
    void untrustedCertificate()
    {
        QFETCH(bool, trustOtherCa);
        BackendFixture foreign(DevBackend::Options{.installRoutes = true, .ownCertificate = true});
        HttpClientOptions o;
        o.baseUrl = foreign.baseUrl();
        o.connectTimeoutMs = 5000;
        // The second row trusts a CA that did not issue this server's certificate. Having an extra
        // CA must not make the client accept just any server.
        if (trustOtherCa) o.extraCaCertificates = QList<QSslCertificate>{DevCertificates::shared().ca};
        HttpClient client(o);
        auto out = finish(client.get("/health"));
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::badCertificate);
        // The refusal comes during the handshake, before the request line or its headers have been
        // sent.
        QVERIFY(foreign->requests().isEmpty());
    }

    void cancelStopsARunningRequest()
    {
        BackendFixture fx;
        fx->hang("/slow");
        HttpClient client(fx.clientOptions());
        HttpRequest r = requestTo("/slow");
        // The token is copied before the request is handed over. Copies share their state, so
        // cancelling this one reaches the running request.
        CancelToken token = r.cancelToken;
        auto out = start(client.send(r));
        QTRY_COMPARE(fx->requestsTo("/slow").size(), 1);
        QVERIFY(!out->done);
        // The reason given here becomes the error's message, so a caller can tell a stall from a
        // cancel by the user.
        token.cancel("stalled: no bytes received for 30 s");
        QTRY_VERIFY(out->done);
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::cancel);
        QCOMPARE(out->error->message(), QString("stalled: no bytes received for 30 s"));
    }

    void cancelledBeforeStartSendsNothing()
    {
        BackendFixture fx;
        HttpClient client(fx.clientOptions());
        HttpRequest r = requestTo("/health");
        r.cancelToken.cancel();
        auto out = start(client.send(r));
        QVERIFY(!out->done); // even an immediate failure arrives on a later turn
        QTRY_VERIFY(out->done);
        QCOMPARE(out->error->kind(), Kind::cancel);
        // The token is looked at before a request goes out, so a cancelled one leaves no trace at
        // the backend.
        QVERIFY(fx->requests().isEmpty());
    }

    void connectionClosedAfterRequestIsUnknown()
    {
        BackendFixture fx;
        fx->closeConnection("/drop");
        HttpClient client(fx.clientOptions());
        auto out = finish(client.get("/drop"));
        QVERIFY(out->error);
        // The request went out: not a plain connection failure, but its text names the closed connection.
        QCOMPARE(out->error->kind(), Kind::unknown);
        QVERIFY2(out->error->message().toLower().contains("connection closed"), qPrintable(out->error->message()));
    }

    void closedBeforeAnswerIsNotSentAgain_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("sendOnce");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("graceful");
        // The expected result, not an input: true means exactly one try. POST and PATCH get it by
        // their method, GET and PUT only when sendOnce marks them.
        QTest::addColumn<bool>("once");
        QTest::newRow("POST json, reset") << QByteArray("POST") << "json" << false << true << false << true;
        QTest::newRow("POST json, clean close") << QByteArray("POST") << "json" << false << false << true << true;
        QTest::newRow("POST without body") << QByteArray("POST") << "none" << false << true << false << true;
        QTest::newRow("POST multipart") << QByteArray("POST") << "multipart" << false << true << false << true;
        QTest::newRow("POST bytes, plain http") << QByteArray("POST") << "bytes" << false << false << false << true;
        QTest::newRow("patch") << QByteArray("PATCH") << "json" << false << true << false << true;
        QTest::newRow("PUT marked") << QByteArray("PUT") << "bytes" << true << true << false << true;
        QTest::newRow("GET marked") << QByteArray("GET") << "none" << true << false << true << true;
        // Idempotent requests keep the network stack's second try.
        QTest::newRow("GET") << QByteArray("GET") << "none" << false << true << false << false;
        QTest::newRow("GET, clean close") << QByteArray("GET") << "none" << false << false << true << false;
        QTest::newRow("PUT") << QByteArray("PUT") << "bytes" << false << true << false << false;
    }
    // Sends a request to a server that reads it whole and then closes, and counts the tries. A
    // payment sent twice could be carried out twice, so once the request may have arrived, the
    // client must report the failure and leave the decision to the caller.
    void closedBeforeAnswerIsNotSentAgain()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, body);
        QFETCH(bool, sendOnce);
        QFETCH(bool, tls);
        QFETCH(bool, graceful);
        QFETCH(bool, once);
        DroppingServer server(tls, graceful);
        HttpClientOptions o;
        o.extraCaCertificates = QList<QSslCertificate>{DevCertificates::shared().ca};
        o.connectTimeoutMs = 5000;
        o.receiveTimeoutMs = 10000;
        HttpClient client(o);
        HttpRequest r = requestTo(server.baseUrl() + "/api/pay/card/create");
        r.method = method;
        r.sendOnce = sendOnce;
        if (body == "json") r.body = Json{{"amount", 199}};
        if (body == "bytes") r.body = QByteArray(64 * 1024, 'b');
        // Multipart data takes another path than a plain byte body, so it has a row of its own.
        // The 200 KiB file makes it larger than the bytes row.
        if (body == "multipart") r.body = MultipartBody().field("note", "hi").file("file", "a.txt", QByteArray(200 * 1024, 'z'));
        qint64 lastSent = 0;
        r.onSendProgress = [&lastSent](qint64 s, qint64) { lastSent = s; };
        auto out = finish(client.send(r));
        QVERIFY(out->done);
        QVERIFY(out->error);
        // Sent, no answer: never a plain connection failure.
        QCOMPARE(out->error->kind(), Kind::unknown);
        QCOMPARE(out->error->networkError(), QNetworkReply::RemoteHostClosedError);
        QVERIFY2(out->error->message().toLower().contains("connection closed"), qPrintable(out->error->message()));
        // Each try was read to its end before its connection closed, so all are counted.
        if (once) {
            QCOMPARE(server.firstLines.size(), 1);
            // The text tells the caller that the client deliberately did not try again.
            QVERIFY2(out->error->message().contains("not sent again"), qPrintable(out->error->message()));
            // 64 * 1024 = 65536 is the whole body in the bytes row and a lower bound in the
            // multipart row. It shows that the body really went out before the connection closed.
            if (body == "bytes" || body == "multipart") QVERIFY(lastSent >= 64 * 1024);
        } else {
            // How many tries the network stack makes is left to it; more than one is enough to
            // show that the second try was not switched off for these requests.
            QVERIFY2(server.firstLines.size() > 1, qPrintable(server.firstLines.join(" | ")));
        }
        QVERIFY(server.firstLines.first().startsWith(QString::fromLatin1(method) + " /api/pay/card/create "));
    }

    void interceptorsRunInOrder()
    {
        BackendFixture fx;
        fx->forceStatus(503, "/broken");
        QStringList log;
        HttpClient client(fx.clientOptions());
        client.addInterceptor(std::make_shared<Recorder>("A", &log));
        client.addInterceptor(std::make_shared<Recorder>("B", &log));

        HttpRequest ok = requestTo("/health");
        ok.extras.insert("trev_skip_session_guard", true);
        auto out = finish(client.send(ok));
        QVERIFY(out->response);
        // Responses pass through the interceptors in the order they were added, A before B, just
        // like requests and not in reverse.
        QCOMPARE(log, (QStringList{"request:A", "skip:A", "request:B", "skip:B", "response:A:200", "response:B:200"}));
        QCOMPARE(fx->requests().first().header("X-Seen-By"), QString("A, B"));
        // The response keeps the request it answers, including extras, which are meant for code
        // inside the client.
        QVERIFY(out->response->request.extraIsTrue("trev_skip_session_guard"));

        log.clear();
        auto bad = finish(client.get("/broken"));
        QVERIFY(bad->error);
        QCOMPARE(log, (QStringList{"request:A", "request:B", "error:A:badResponse", "error:B:badResponse"}));
        // An error carries its request too, with the full address already worked out from base and
        // path.
        QCOMPARE(bad->error->request().url.path(), QString("/broken"));
    }

    void interceptorFailureBecomesUnknownWithInner()
    {
        BackendFixture fx;
        QStringList log;
        HttpClient client(fx.clientOptions());
        client.addInterceptor(std::make_shared<Thrower>());
        client.addInterceptor(std::make_shared<Recorder>("B", &log));
        auto out = finish(client.get("/health"));
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::unknown);
        // The original exception is kept with its type, so a caller can still ask for it after it
        // has been wrapped.
        QVERIFY(out->error->innerAs<std::runtime_error>());
        QCOMPARE(out->error->innerText(), QString("signing key missing"));
        // B's onRequest is never reached, since the chain stops at the interceptor that threw, yet
        // B is still told of the error.
        QCOMPARE(log, QStringList{"error:B:unknown"});
        QVERIFY(fx->requests().isEmpty());
    }

    void loopbackProxyCarriesTheRequest()
    {
        BackendFixture fx;
        TunnelProxy proxy;
        auto opts = fx.clientOptions();
        opts.proxy = HttpProxyRule::loopback(proxy.port());
        HttpClient client(opts);
        auto out = finish(client.get("/health"));
        QVERIFY2(out->response, out->error ? out->error->what() : "");
        QCOMPARE(out->response->status, 200);
        QCOMPARE(proxy.firstLines.size(), 1);
        // The backend speaks TLS, so the proxy is asked for a tunnel and sees only host and port,
        // not the path /health.
        QVERIFY2(proxy.firstLines.first().startsWith(QStringLiteral("CONNECT 127.0.0.1:%1").arg(fx->port())),
                 qPrintable(proxy.firstLines.first()));
        QCOMPARE(fx->requests().size(), 1);
    }

    void proxyOutsideLoopbackIsRefused()
    {
        HttpClientOptions o;
        // The address comes from a block reserved for documentation. The check on the message
        // makes sure the rule about loopback refused it, and not a failed connection.
        o.proxy = HttpProxyRule{QHostAddress("192.0.2.1"), 3128};
        HttpClient client(o);
        auto out = finish(client.get("https://127.0.0.1:1/x"));
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::unknown);
        QVERIFY(out->error->message().contains("loopback"));
    }

    void environmentProxyIsNotUsed()
    {
        BackendFixture fx;
        TunnelProxy proxy;
        const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.port());
        QList<QPair<QByteArray, QByteArray>> saved;
        // qgetenv gives a null array for a variable that is not set and an empty one for a
        // variable set to nothing; the restore step relies on that difference.
        for (const auto& [name, unused] : envProxyVars()) saved.append({name, qgetenv(name.constData())});
        // The no_proxy names are cleared as well, because an exemption for loopback left in the
        // environment would hide the proxy from the system lookup.
        for (const auto& [name, unused] : envProxyVars()) qunsetenv(name.constData());
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
            qputenv(name, proxyUrl);
        // A failed check returns from the test at once, so the restore sits in a scope guard.
        // Environment and proxy configuration belong to the whole process and would otherwise leak
        // into later tests.
        auto restore = qScopeGuard([&]() {
            for (const auto& [name, value] : saved) {
                if (value.isNull()) qunsetenv(name.constData());
                else qputenv(name.constData(), value);
            }
            QNetworkProxyFactory::setUseSystemConfiguration(false);
        });
        QNetworkProxyFactory::setUseSystemConfiguration(true);

        // The system lookup does pick the environment's proxy for this address. (Qt's own
        // default path skips proxies for loopback targets, so the stub seeing nothing below
        // also rests on the client setting "no proxy" itself.)
        const auto system = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(fx.baseUrl() + "/health")));
        QVERIFY(!system.isEmpty());
        QCOMPARE(system.first().type(), QNetworkProxy::HttpProxy);
        QCOMPARE(system.first().port(), proxy.port());

        HttpClient client(fx.clientOptions());
        auto out = finish(client.get("/health"));
        QVERIFY2(out->response, out->error ? out->error->what() : "");
        QCOMPARE(out->response->status, 200);
        QVERIFY(proxy.firstLines.isEmpty());
        QCOMPARE(fx->requests().size(), 1);
    }

    void redirectsOnlyWhenAsked()
    {
        BackendFixture fx;
        fx->addRoute("GET", "/moved", [](const DevRequest&) {
            DevReply r = DevReply::empty(302);
            r.headers.set("Location", "/health");
            return r;
        });
        HttpClient client(fx.clientOptions());
        auto kept = finish(client.get("/moved"));
        QVERIFY(kept->response);
        QCOMPARE(kept->response->status, 302);
        // The header was sent as "Location" and is found as "location": names are compared without
        // regard to case.
        QCOMPARE(kept->response->headers.value("location"), QString("/health"));
        QCOMPARE(fx->requests().size(), 1);

        HttpRequest follow = requestTo("/moved");
        follow.followRedirects = true;
        auto followed = finish(client.send(follow));
        QVERIFY(followed->response);
        QCOMPARE(followed->response->status, 200);
        QCOMPARE(followed->response->url.path(), QString("/health"));
        // One request from the first call plus two from this one, /moved and then /health.
        QCOMPARE(fx->requests().size(), 3);

        HttpRequest limited = requestTo("/moved");
        limited.followRedirects = true;
        // Following is on but no hop is allowed, so the first redirect already breaks the limit.
        // That is an error, not the 302 returned as an answer.
        limited.maxRedirects = 0;
        auto tooMany = finish(client.send(limited));
        QVERIFY(tooMany->error);
        QCOMPARE(tooMany->error->kind(), Kind::unknown);
    }

    void multipartUploadWithProgress()
    {
        BackendFixture fx;
        fx->addRoute("POST", "/api/support/upload", [](const DevRequest&) { return DevReply::json(Json{{"id", 7}}); });
        HttpClient client(fx.clientOptions());
        HttpRequest r = requestTo("/api/support/upload");
        r.method = "POST";
        const QByteArray file(300 * 1024, 'z');
        r.body = MultipartBody().field("note", "отчёт").file("file", "log \"1\".txt", file, "text/plain");
        QList<QPair<qint64, qint64>> progress;
        r.onSendProgress = [&progress](qint64 s, qint64 t) { progress.append({s, t}); };
        auto out = finish(client.send(r));
        QVERIFY2(out->response, out->error ? out->error->what() : "");
        QVERIFY(out->response->json->at("id") == Json(7));

        const DevRequest seen = fx->requestsTo("/api/support/upload").value(0);
        QVERIFY(seen.header("Content-Type").startsWith("multipart/form-data; boundary="));
        QVERIFY(seen.body.contains("name=\"note\""));
        QVERIFY(seen.body.contains(QString("отчёт").toUtf8()));
        // Quotes inside a file name are written as %22, since a bare one would end the quoted
        // value early: log "1".txt travels as log %221%22.txt.
        QVERIFY(seen.body.contains("filename=\"log %221%22.txt\""));
        QVERIFY(seen.body.contains(file));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().first, progress.last().second);
        // The total covers the file's 300 * 1024 = 307200 bytes and also the part heads and
        // boundaries, so it is compared with "at least".
        QVERIFY(progress.last().second >= file.size());
        for (int i = 1; i < progress.size(); ++i) QVERIFY(progress[i].first >= progress[i - 1].first);
        // The whole length is known from the first report on.
        QVERIFY(progress.first().first < progress.first().second);
        for (const auto& [sent, total] : progress) QCOMPARE(total, progress.last().second);
    }

    // A file part read from disk while it goes out; a file that does not open sends nothing.
    void multipartFileFromDisk()
    {
        BackendFixture fx;
        fx->addRoute("POST", "/api/support/upload", [](const DevRequest&) { return DevReply::json(Json{{"id", 7}}); });
        QTemporaryDir dir;
        QByteArray content;
        // Counting numbers make each stretch of the 348890 bytes different, so a block that is
        // lost, repeated or out of order shows up, which a constant filler would hide.
        for (int i = 0; i < 60000; ++i) content += QByteArray::number(i) + ',';
        const QString path = dir.filePath("clip.mp4");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        // Closed before the upload, so that buffered bytes are on disk when the client opens the
        // file by its path.
        f.close();
        HttpClient client(fx.clientOptions());
        HttpRequest r = requestTo("/api/support/upload");
        r.method = "POST";
        r.body = MultipartBody().field("note", "n").fileFrom("file", "clip.mp4", path, "video/mp4");
        qint64 lastSent = 0, lastTotal = 0;
        r.onSendProgress = [&](qint64 s, qint64 t) { lastSent = s; lastTotal = t; };
        auto out = finish(client.send(r));
        QVERIFY2(out->response, out->error ? out->error->what() : "");
        const DevRequest seen = fx->requestsTo("/api/support/upload").value(0);
        QVERIFY(seen.body.contains("Content-Type: video/mp4"));
        // The blank line in front and the boundary dashes behind pin both ends: the part is
        // exactly the file, with nothing added or cut.
        QVERIFY(seen.body.contains("\r\n\r\n" + content + "\r\n--"));
        QVERIFY(lastTotal > content.size());
        QCOMPARE(lastSent, lastTotal);

        // The same request object is sent again with a new body, this time for a file that does
        // not exist.
        r.body = MultipartBody().fileFrom("file", "gone.mp4", dir.filePath("gone.mp4"));
        auto missing = finish(client.send(r));
        QVERIFY(missing->error);
        QCOMPARE(missing->error->kind(), Kind::unknown);
        QVERIFY(missing->error->innerAs<FileSystemError>());
        // Still the one upload from before, so the file is opened before the request goes out.
        QCOMPARE(fx->requestsTo("/api/support/upload").size(), 1);
    }

    void downloadToFileWithProgress()
    {
        BackendFixture fx;
        QByteArray content;
        for (int i = 0; i < 40000; ++i) content += QByteArray::number(i) + ',';
        fx->addRoute("GET", "/files/setup.exe", [content](const DevRequest&) {
            return DevReply::bytes(content, "application/octet-stream");
        });
        QTemporaryDir dir;
        const QString target = dir.filePath("trevalune-setup.exe");
        HttpClient client(fx.clientOptions());
        HttpRequest r = requestTo("/files/setup.exe");
        qint64 lastDone = 0, lastTotal = 0;
        r.onReceiveProgress = [&](qint64 d, qint64 t) { lastDone = d; lastTotal = t; };
        auto out = finish(client.download(r, target));
        QVERIFY2(out->response, out->error ? out->error->what() : "");
        // The bytes went to the file, so they are not held in memory a second time.
        QVERIFY(out->response->body.isEmpty());
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
        QCOMPARE(lastDone, content.size());
        QCOMPARE(lastTotal, content.size());
        // Hidden files are listed too, so a temporary file left beside the finished one would fail
        // the check.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"trevalune-setup.exe"});
    }

    void failedDownloadLeavesNoFile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("kind");
        QTest::newRow("refused status") << "status" << int(Kind::badResponse);
        QTest::newRow("cancel midway") << "cancel" << int(Kind::cancel);
        QTest::newRow("connection dropped midway") << "drop" << int(Kind::unknown);
    }
    // All three ways of failing must leave the file that was there before untouched, so a new
    // download replaces it only after it has arrived complete.
    void failedDownloadLeavesNoFile()
    {
        QFETCH(QString, how);
        QFETCH(int, kind);
        // Headers and half of the body, then silence (or a dropped connection).
        QList<QSslSocket*> open;
        RawTlsServer half([&open, how](QSslSocket* s) {
            open << s;
            connect(s, &QSslSocket::readyRead, s, [s, how]() {
                s->readAll();
                if (how == "status") {
                    s->write("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nnope");
                    return;
                }
                s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 200000\r\n\r\n");
                // Half of the 200000 bytes that the head promises. Without a drop or a cancel the
                // client would wait for the rest.
                s->write(QByteArray(100000, 'h'));
                // The pause lets the first half reach the client, so the connection breaks in the
                // middle of the body and not before it.
                if (how == "drop") QTimer::singleShot(100, s, [s]() { s->abort(); });
            });
        });
        QTemporaryDir dir;
        const QString target = dir.filePath("trevalune-setup.exe");
        {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("older file");
        }
        HttpClientOptions o;
        o.extraCaCertificates = QList<QSslCertificate>{DevCertificates::shared().ca};
        // Under the default rule a 404 is an answer and not an error, so the refused row needs the
        // stricter one.
        o.validateStatus = statusSuccessOnly();
        o.receiveTimeoutMs = 10000;
        HttpClient client(o);
        HttpRequest r = requestTo(half.baseUrl() + "/setup.exe");
        CancelToken token = r.cancelToken;
        // The token is captured by value, and mutable allows the call to cancel on that copy. The
        // condition holds once the whole first half has arrived, so the cancel comes from inside
        // the progress callback while the request is running.
        r.onReceiveProgress = [token, how](qint64 d, qint64) mutable {
            if (how == "cancel" && d >= 100000) token.cancel("user");
        };
        auto out = finish(client.download(r, target));
        QVERIFY(out->error);
        QCOMPARE(int(out->error->kind()), kind);
        // The body of a refused answer goes into the error's response, where the caller can read
        // it, and not into the target file.
        if (how == "status") QCOMPARE(out->error->response()->body, QByteArray("nope"));
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("older file"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"trevalune-setup.exe"});
    }

    void downloadFileErrorIsWrapped()
    {
        BackendFixture fx;
        HttpClient client(fx.clientOptions());
        QTemporaryDir dir;
        const QString target = dir.filePath("missing-folder/trevalune-setup.exe");
        auto out = finish(client.download(requestTo("/health"), target));
        QVERIFY(out->error);
        QCOMPARE(out->error->kind(), Kind::unknown);
        QVERIFY(out->error->innerAs<FileSystemError>());
        QCOMPARE(out->error->innerAs<FileSystemError>()->path(), target);
        // The target is opened before anything is sent, so a folder that does not exist costs no
        // request.
        QVERIFY(fx->requests().isEmpty());
    }

    // Clients share connections: a second client's request goes out on the first one's.
    void clientsShareAnOpenConnection()
    {
        KeepAliveServer server;
        HttpClientOptions o;
        o.baseUrl = server.baseUrl();
        o.receiveTimeoutMs = 5000;
        HttpClient first(o);
        HttpClient second(o);
        // Each request ends before the next one starts, so the connection is idle and free to be
        // taken over. Returning to the first client shows that sharing works both ways.
        for (HttpClient* client : {&first, &second, &first}) {
            auto out = finish(client->get("/x"));
            QVERIFY2(out->response, out->error ? out->error->what() : "");
        }
        QCOMPARE(server.connections, 1);
    }

    // A connection verified against one client's CAs never carries a request of a client
    // that trusts other CAs.
    void aConnectionIsSharedOnlyUnderTheSameTrust()
    {
        BackendFixture fx;
        HttpClient trusting(fx.clientOptions());
        auto ok = finish(trusting.get("/health"));
        QVERIFY2(ok->response, ok->error ? ok->error->what() : "");

        HttpClientOptions o = fx.clientOptions();
        // The only difference from the first client. The first one's connection may still be open,
        // and sending over it would skip the certificate check that must fail here.
        o.extraCaCertificates.clear();
        HttpClient systemRootsOnly(o);
        auto refused = finish(systemRootsOnly.get("/health"));
        QVERIFY(refused->error);
        QCOMPARE(refused->error->kind(), Kind::badCertificate);
        // The single request is the trusting client's; the refused one never reached the backend.
        QCOMPARE(fx->requests().size(), 1);
    }

    void requestOutlivesItsClient()
    {
        BackendFixture fx;
        auto client = std::make_unique<HttpClient>(fx.clientOptions());
        auto out = start(client->get("/health"));
        // The event loop has not run since start, so the request is still under way when its
        // client goes. It must therefore keep alive by itself whatever it needs to finish.
        client.reset();
        QTRY_VERIFY(out->done);
        QVERIFY2(out->response, out->error ? out->error->what() : "");
        QCOMPARE(out->response->status, 200);
    }
};

// Creates a QCoreApplication without a GUI, whose event loop the sockets and coroutines depend on.
// The moc include has to follow because the class with Q_OBJECT is declared in a source file and
// not in a header.
QTEST_GUILESS_MAIN(HttpClientTest)
#include "test_http_client.moc"

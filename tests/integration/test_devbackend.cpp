/*
 * Runs the local development backend over real HTTP requests and checks what comes back, what it
 * logged and what it wrote to disk. Most tests start a backend through a fixture, add routes or
 * switches to it, and send requests with a client built from the fixture's options. The small
 * helpers turn the asynchronous client into blocking calls that give either a response or an
 * error. Two tests load the env file from the state folder into the process environment and read
 * it back through the development override. The last one starts the backend as a separate program
 * instead.
 */
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <botan/ed25519.h>
#include <botan/pubkey.h>

#include "backend_fixture.h"
#include "dev_feedback.h"
#include "dev_deeplink_bot.h"
#include "net/http_client.h"
#include "core/dev_override.h"
#include "support/support_scan.h"

namespace {
// Puts every "NAME=value" line of an env file into the environment; gives the names.
QList<QByteArray> putEnvFile(const QString& path)
{
    QFile envFile(path);
    if (!envFile.open(QIODevice::ReadOnly)) return {};
    QList<QByteArray> names;
    for (const QByteArray& line : envFile.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        // Skips lines without "=", such as the empty piece that split leaves after a final
        // newline, and lines with nothing before the "=".
        if (eq <= 0) continue;
        names << line.left(eq);
        // Only the first "=" separates, so a value may contain more of them: "K=ab==" sets K to
        // "ab==", which keeps base64 padding whole.
        qputenv(line.left(eq).constData(), line.mid(eq + 1));
    }
    return names;
}


// Outcome of one request; fetch fills one side. The tests below get 404 and 418 as a response, but
// 500 and 503 as an error that carries the status, so check the right side before reading it.
struct Result {
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
};

// Blocks until the request is finished and turns a thrown HttpError into a value. Any other
// exception is not caught here and leaves through waitFor, failing the test.
Result fetch(HttpClient& client, HttpRequest request)
{
    Result out;
    auto run = [&]() -> QCoro::Task<> {
        try {
            out.response = co_await client.send(request);
        } catch (const HttpError& e) {
            out.error = e;
        }
    };
    // The coroutine refers to the lambda's captures, and through them to out, request and client.
    // Waiting here keeps all of them alive until it has ended.
    QCoro::waitFor(run());
    return out;
}

Result get(HttpClient& client, const QString& path)
{
    HttpRequest r;
    r.path = path;
    return fetch(client, r);
}

// Takes the raw key bytes, not an encoded key. "Pure" means that the signature covers the message
// itself rather than a hash of it, so the caller must rebuild the signed bytes exactly.
bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    const std::vector<uint8_t> pub(publicKey.begin(), publicKey.end());
    Botan::Ed25519_PublicKey key(pub);
    Botan::PK_Verifier verifier(key, "Pure");
    return verifier.verify_message(reinterpret_cast<const uint8_t*>(message.constData()), size_t(message.size()),
                                   reinterpret_cast<const uint8_t*>(signature.constData()), size_t(signature.size()));
}

} // namespace

// Tests that use a BackendFixture make their own, so routes, switches and the request log don't
// carry over from one test to the next.
class DevBackendTest : public QObject {
    Q_OBJECT
private slots:
    void routesPreferExactPaths()
    {
        BackendFixture fx;
        // The wildcard is added before the exact path and still loses to it below, so the order of
        // adding does not decide between them.
        fx->addRoute("GET", "/api/pay/*", [](const DevRequest& r) { return DevReply::text("prefix " + r.path); });
        fx->addRoute("GET", "/api/pay/status", [](const DevRequest&) { return DevReply::text("exact"); });
        fx->addRoute("POST", "/api/pay/status", [](const DevRequest&) { return DevReply::text("post"); });
        // A handler that throws must cost only its own request: the client sees a 500, and the
        // backend goes on to answer the next one.
        fx->addRoute("GET", "/boom", [](const DevRequest&) -> DevReply { throw std::runtime_error("broken"); });
        HttpClient client(fx.clientOptions());
        QCOMPARE(get(client, "/api/pay/status").response->text(), QString("exact"));
        QCOMPARE(get(client, "/api/pay/orders/7").response->text(), QString("prefix /api/pay/orders/7"));
        QCOMPARE(get(client, "/api/other").response->status, 404);
        HttpRequest post;
        post.method = "POST";
        post.path = "/api/pay/status";
        post.body = Json{{"a", 1}};
        QCOMPARE(fetch(client, post).response->text(), QString("post"));
        const auto boom = get(client, "/boom");
        QVERIFY(boom.error);
        QCOMPARE(boom.error->status(), 500);
        // A later route of the same method and path replaces the earlier one.
        fx->addRoute("GET", "/api/pay/status", [](const DevRequest&) { return DevReply::text("replaced"); });
        QCOMPARE(get(client, "/api/pay/status").response->text(), QString("replaced"));
    }

    void tracePageEchoesTheCallersAddress()
    {
        BackendFixture fx;
        HttpClient client(fx.clientOptions());
        const auto out = get(client, "/cdn-cgi/trace");
        QVERIFY(out.response);
        const QStringList lines = out.response->text().split('\n');
        QVERIFY(lines.contains(QStringLiteral("ip=127.0.0.1")));
        QVERIFY(lines.first().startsWith(QStringLiteral("fl=")));
    }

    void logsEveryRequest()
    {
        BackendFixture fx;
        fx->forceStatus(503, "/down");
        HttpClient client(fx.clientOptions());
        HttpRequest r;
        r.method = "POST";
        r.path = "/health?lang=ru";
        r.headers.set("X-Device-Id", "abc");
        r.body = Json{{"x", "тест"}};
        // The result is dropped because only the backend's log matters here. The request to /down
        // is logged too, although a switch answers it with 503.
        fetch(client, r);
        get(client, "/down");
        QCOMPARE(fx->requests().size(), 2);
        const DevRequest& first = fx->requests().first();
        QCOMPARE(first.method, QByteArray("POST"));
        // The log holds the path without its query, which is kept apart, so "/health?lang=ru" is
        // found as "/health".
        QCOMPARE(first.path, QString("/health"));
        QCOMPARE(first.query.queryItemValue("lang"), QString("ru"));
        // Sent as "X-Device-Id" and found in lower case: header lookup must ignore case.
        QCOMPARE(first.header("x-device-id"), QString("abc"));
        QVERIFY(first.json() == (Json{{"x", "тест"}}));
        QCOMPARE(fx->requestsTo("/down").size(), 1);
        QCOMPARE(first.remoteAddress, QHostAddress(QHostAddress::LocalHost));
    }

    void switchesPerPathAndForAll()
    {
        BackendFixture fx;
        HttpClient client(fx.clientOptions());
        fx->forceStatus(503);
        // A switch for one path wins over the one for all paths: /health gives 418 while /anything
        // gives 503.
        fx->forceStatus(418, "/health");
        QCOMPARE(get(client, "/health").response->status, 418);
        QCOMPARE(get(client, "/anything").error->status(), 503);
        // Takes the place of the 418 set for the same path. The error then has no response
        // attached, unlike one made from a status.
        fx->closeConnection("/health");
        const auto closed = get(client, "/health");
        QVERIFY(closed.error);
        QVERIFY(!closed.error->response());
        fx->clearSwitches();
        QCOMPARE(get(client, "/health").response->status, 200);
    }

    void hangKeepsTheRequestUnanswered()
    {
        BackendFixture fx;
        fx->hang("/health");
        auto opts = fx.clientOptions();
        // Kept short because the request can only end by this timeout.
        opts.receiveTimeoutMs = 300;
        HttpClient client(opts);
        const auto hung = get(client, "/health");
        QVERIFY(hung.error);
        QCOMPARE(hung.error->kind(), HttpError::Kind::receiveTimeout);
        // The request is logged although it was never answered, and just once, so the client did
        // not repeat it after the timeout.
        QCOMPARE(fx->requestsTo("/health").size(), 1);
    }

    void signedDocumentsVerifyWithThePublicKey()
    {
        BackendFixture fx;
        const QString path = "/desktop/version.json";
        fx->addRoute("GET", path, [&fx, path](const DevRequest&) {
            return fx->signedJson(path, Json{{"version", "1.2.0"}, {"signed_at", 1700000000}});
        });
        HttpClient client(fx.clientOptions());
        HttpRequest r;
        // The query is not part of what is signed: the check below uses the bare path and still
        // passes with "?t=123" in the request.
        r.path = path + "?t=123";
        const auto out = fetch(client, r);
        QVERIFY(out.response);
        // A missing header becomes an empty array, so the size check fails plainly instead of an
        // empty optional being read.
        const QByteArray sigB64 = out.response->headers.find("x-trev-sig").value_or(QByteArray());
        // An Ed25519 signature has 64 bytes; base64 makes 22 groups of 4 characters from them,
        // which is 88.
        QCOMPARE(sigB64.size(), 88);
        QCOMPARE(out.response->headers.value("X-Trev-Sig-Key"), QString("m1"));
        const QByteArray sig = QByteArray::fromBase64(sigB64);
        const QByteArray pub = fx->signer().publicKey();
        QCOMPARE(pub.size(), 32);
        QCOMPARE(QByteArray(DevSigner::kSchemeTag).size(), 11);
        const QByteArray body = out.response->body;
        // The signed message is the scheme tag, the path and the body, joined by newlines. The
        // next two checks change the path and then add one space to the body, and both must fail.
        QVERIFY(verifyEd25519(pub, QByteArray(DevSigner::kSchemeTag) + "\n" + path.toUtf8() + "\n" + body, sig));
        QVERIFY(!verifyEd25519(pub, QByteArray(DevSigner::kSchemeTag) + "\n/other\n" + body, sig));
        QVERIFY(!verifyEd25519(pub, QByteArray(DevSigner::kSchemeTag) + "\n" + path.toUtf8() + "\n" + body + " ", sig));
    }

    void stateDirFeedsTheDevelopmentOverride()
    {
        if (!DevOverride::compiledIn()) QSKIP("built without the development override");
        BackendFixture fx;
        QTemporaryDir dir;
        fx->writeStateDir(dir.path());
        const QList<QByteArray> names = putEnvFile(dir.filePath("env"));
        // A failed check returns from the test at once, so the guard clears the variables on that
        // way out too; otherwise later tests would run with this backend's settings.
        auto restore = qScopeGuard([&]() {
            for (const auto& n : names) qunsetenv(n.constData());
        });
        // Counts the variables written while the report origins are not started. A new line in the
        // env file changes this number.
        QCOMPARE(names.size(), 7);
        QCOMPARE(DevOverride::backendBases(), QStringList{fx.baseUrl()});
        QCOMPARE(DevOverride::selfTestBase(), fx.baseUrl());
        QCOMPARE(ScanTargets::standard().speedBase, fx.baseUrl());
        QCOMPARE(DevOverride::traceUrl(), fx.baseUrl() + QStringLiteral("/cdn-cgi/trace"));
        QCOMPARE(DevOverride::caCertificates(), fx->caCertificates());
        QCOMPARE(DevOverride::signingKeys().value("m1"), fx->signer().publicKey());
        QCOMPARE(DevOverride::deeplinkKey(), DevDeeplinkBot::of(fx.backend()).publicKey());

        // A client given nothing but the base URL now trusts the local backend.
        HttpClientOptions plain;
        plain.baseUrl = DevOverride::backendBases().first();
        HttpClient client(plain);
        const auto out = get(client, "/health");
        QVERIFY2(out.response, out.error ? out.error->what() : "");
        QCOMPARE(out.response->status, 200);
    }

    // With the report origins open, the env names them, the DoH answer and the secure site.
    void stateDirNamesTheReportRoutes()
    {
        if (!DevOverride::compiledIn()) QSKIP("built without the development override");
        BackendFixture fx;
        DevFeedback& feedback = DevFeedback::of(fx.backend());
        // Must come before writeStateDir, so that the origins are open when the env file is
        // written.
        feedback.startOrigins();
        QTemporaryDir dir;
        fx->writeStateDir(dir.path());
        const QList<QByteArray> names = putEnvFile(dir.filePath("env"));
        auto restore = qScopeGuard([&]() {
            for (const auto& n : names) qunsetenv(n.constData());
        });
        // Order matters in this comparison: the main backend first, then the backup, then the
        // proxy.
        QCOMPARE(DevOverride::reportOrigins(),
                 (QStringList{fx.baseUrl(), feedback.origin(DevFeedback::backup), feedback.origin(DevFeedback::proxy)}));
        QCOMPARE(DevOverride::dohResolvers(), QStringList{fx.baseUrl() + QStringLiteral("/dns-query")});
        QCOMPARE(DevOverride::reportSite().name, QStringLiteral("localhost"));
        QCOMPARE(DevOverride::reportSite().port, feedback.securePort());
        QVERIFY(feedback.origin(DevFeedback::backup) != fx.baseUrl());
    }

    void executableServesAndWritesItsState()
    {
        QTemporaryDir dir;
        QProcess proc;
        // Port 0 lets the system choose a free port, so the real address has to be read from the
        // program's output.
        const QStringList args{"--port", "0", "--state-dir", dir.path()};
        proc.start(QStringLiteral(TREVALUNE_BIN_DIR "/devbackend"), args);
        // Declared after proc, so it runs first and the program is stopped before the QProcess
        // object is destroyed, even when a check fails.
        auto stop = qScopeGuard([&]() {
            proc.kill();
            proc.waitForFinished(5000);
        });
        QVERIFY(proc.waitForStarted(5000));
        // Waits for a whole line, since the first line of output is the base URL and a part of it
        // would give a wrong address.
        QTRY_VERIFY_WITH_TIMEOUT(proc.canReadLine(), 15000);
        const QString base = QString::fromUtf8(proc.readLine()).trimmed();
        QVERIFY2(base.startsWith("https://127.0.0.1:"), qPrintable(base));
        QFile ca(dir.filePath("ca.pem"));
        QVERIFY(ca.open(QIODevice::ReadOnly));
        QFile keys(dir.filePath("signing-keys"));
        QVERIFY(keys.open(QIODevice::ReadOnly));
        QVERIFY(keys.readAll().startsWith("m1="));

        HttpClientOptions o;
        o.baseUrl = base;
        o.connectTimeoutMs = 5000;
        o.receiveTimeoutMs = 5000;
        // The certificate comes from the state folder, so the request below also shows that the
        // written ca.pem matches the running server.
        o.extraCaCertificates = QSslCertificate::fromData(ca.readAll(), QSsl::Pem);
        HttpClient client(o);
        const auto out = get(client, "/health");
        QVERIFY2(out.response, out.error ? out.error->what() : "");
        QVERIFY(out.response->json == (Json{{"ok", true}}));
    }
};

// Uses an application object without a GUI, which still gives the event loop that the network
// calls and QProcess need.
QTEST_GUILESS_MAIN(DevBackendTest)
#include "test_devbackend.moc"

// The backend call object against the local backend: the bearer rule, the host ring behind
// it, the status table and the background flag. Time runs on a virtual clock.
#include <QTcpServer>
#include <QTest>

#include "backend_fixture.h"
#include "memory_secure_store.h"
#include "backend/backend_call.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

const QString kPath = QStringLiteral("/api/call-test");

// A loopback address nothing listens on.
QString deadBase()
{
    // Listening without naming a port lets the system pick a free one. Closing the server before
    // returning leaves an address that refuses connections, so a test meets a connection error
    // straight away, as long as no other process takes the port in between.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost)) qFatal("no free loopback port");
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

// The outcome of a call: "ok", the refusal's code (with ": message"), or "HttpError.<kind>".
QString outcomeOf(QCoro::Task<Json>&& task)
{
    // These two exception types become text so that data rows can name them; any other exception
    // passes through and fails the test. A refusal with code "c" and message "m" gives "c: m", one
    // without a message just "c".
    try {
        test::waitFor(std::move(task));
    } catch (const BackendRefused& e) {
        return e.message() ? e.code() + QStringLiteral(": ") + *e.message() : e.code();
    } catch (const HttpError& e) {
        return QStringLiteral("HttpError.") + HttpError::kindName(e.kind());
    }
    return QStringLiteral("ok");
}

}

class BackendCallsTest : public QObject {
    Q_OBJECT

    struct Env {
        // Env({deadBase()}) yields a ring of two, the dead address first and the local backend
        // second; Env() yields the local backend alone. The variable is set before BackendHost is
        // created, so the host finds it whenever it reads the bases.
        explicit Env(QStringList bases = {})
        {
            // The ring's built-in bases: the given ones, then the local backend.
            qputenv("TREVALUNE_DEV_BACKEND", (bases << fixture.baseUrl()).join(',').toUtf8());
            host = std::make_unique<BackendHost>(storage, clock);
            client = std::make_shared<HttpClient>(fixture.clientOptions(), clock);
            // The lambdas here and in the routes read token and reply when a call is made or
            // answered, so a test may set both after construction. They capture this, which is why
            // an Env must stay where it was built.
            calls = std::make_unique<BackendCalls>(client, *host, [this] { return token; });
            fixture->addRoute("GET", kPath, [this](const DevRequest&) { return reply; });
            fixture->addRoute("POST", kPath, [this](const DevRequest&) { return reply; });
        }
        ~Env()
        {
            // The call object goes first and the event loop is drained while client, clock and
            // fixture still exist, so work that is left over ends against live objects. Removing
            // the variable keeps these bases out of the next test.
            calls.reset();
            VirtualClock::drainEvents();
            qunsetenv("TREVALUNE_DEV_BACKEND");
        }
        QList<DevRequest> requests() { return fixture.backend().requestsTo(kPath); }

        BackendFixture fixture{DevBackend::Options{false, false}};
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage{store, clock};
        std::unique_ptr<BackendHost> host;
        std::shared_ptr<HttpClient> client;
        std::unique_ptr<BackendCalls> calls;
        std::optional<QString> token;
        DevReply reply = DevReply::json(Json::object());
    };

private slots:
    void initTestCase() { setSwallowedSink([](const QString&) {}); }

    void authorization_data()
    {
        QTest::addColumn<QString>("use");           // none, ifSignedIn, required
        QTest::addColumn<QString>("session");       // "-" = signed out
        QTest::addColumn<QString>("given");         // "-" = the session's
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("authorization"); // "-" = no header, "x" = no request

        QTest::newRow("plain call, signed in") << "none" << "tok" << "-" << "ok" << "-";
        QTest::newRow("if signed in, signed in") << "ifSignedIn" << "tok" << "-" << "ok" << "Bearer tok";
        QTest::newRow("if signed in, signed out") << "ifSignedIn" << "-" << "-" << "ok" << "-";
        QTest::newRow("if signed in, empty token") << "ifSignedIn" << "" << "-" << "ok" << "-";
        QTest::newRow("required, signed in") << "required" << "tok" << "-" << "ok" << "Bearer tok";
        // A call that needs a session is refused before anything is sent, so the last column is
        // "x" and not "-": the backend must see no request, not merely one without the header.
        QTest::newRow("required, signed out") << "required" << "-" << "-" << "unauthorized" << "x";
        QTest::newRow("required, empty token") << "required" << "" << "-" << "unauthorized" << "x";
        QTest::newRow("given token wins") << "ifSignedIn" << "tok" << "own" << "ok" << "Bearer own";
        QTest::newRow("given token, signed out") << "none" << "-" << "own" << "ok" << "Bearer own";
        QTest::newRow("given empty token") << "none" << "tok" << "" << "ok" << "-";
    }
    void authorization()
    {
        QFETCH(QString, use);
        QFETCH(QString, session);
        QFETCH(QString, given);
        Env env;
        if (session != "-") env.token = session;
        BackendCall call = BackendCall::get(kPath);
        if (use == "ifSignedIn") call.whenSignedIn();
        if (use == "required") call.withSession();
        if (given != "-") call.withToken(given);
        QTEST(outcomeOf(env.calls->call(std::move(call), BackendAnswers(BackendRefusal::fixed("refused")))), "outcome");
        QFETCH(QString, authorization);
        if (authorization == "x") {
            QVERIFY(env.requests().isEmpty());
            return;
        }
        const QList<DevRequest> seen = env.requests();
        QCOMPARE(seen.size(), 1);
        const HttpHeaders& headers = seen.first().headers;
        QCOMPARE(headers.contains("Authorization") ? headers.value("Authorization") : QStringLiteral("-"), authorization);
    }

    void failsOverToTheNextHost()
    {
        Env env({deadBase()});
        env.token = "tok";
        BackendCall call = BackendCall::post(kPath).whenSignedIn().withJson(Json{{"a", 1}});
        call.withQuery("q", "1");
        const HttpResponse r = test::waitFor(env.calls->send(std::move(call)));
        QCOMPARE(r.status, 200);
        // The dead base fails, the ring moves on once and stays on the base that answered. The
        // checks below show that the second attempt repeats the whole request: method, query,
        // body, content type and token.
        QCOMPARE(env.host->current(), env.fixture.baseUrl());
        QCOMPARE(env.host->failoverCount(), 1);
        const QList<DevRequest> seen = env.requests();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().method, QByteArray("POST"));
        QCOMPARE(seen.first().query.queryItemValue("q"), QString("1"));
        QVERIFY(seen.first().json() == (Json{{"a", 1}}));
        QCOMPARE(seen.first().header("Content-Type"), QString("application/json"));
        QCOMPARE(seen.first().header("Authorization"), QString("Bearer tok"));
    }

    void fullAddressIsSentOnceWithoutTheRing()
    {
        Env env({deadBase()});
        // The dead base is first in the ring. Made into a full address, its connection error
        // reaches the caller unchanged instead of as refusal "x", and the local backend, which has
        // a route for the same path, is not tried.
        const QString dead = env.host->activeHosts().first();
        QCOMPARE(outcomeOf(env.calls->call(BackendCall::at("GET", dead + kPath), BackendAnswers(BackendRefusal::fixed("x")))),
                 QStringLiteral("HttpError.connectionError"));
        QCOMPARE(env.host->failoverCount(), 0);
        QVERIFY(env.requests().isEmpty());
    }

    void noFurtherHostOnceTheOwnerIsGone()
    {
        Env env({deadBase()});
        // The task starts running as soon as send is called, so the attempt on the dead base is
        // under way when the call object is destroyed. Its failure would normally lead to the
        // local backend; with the owner gone the call ends as a cancel.
        QCoro::Task<HttpResponse> pending = env.calls->send(BackendCall::get(kPath));
        env.calls.reset();
        try {
            test::waitFor(std::move(pending));
            QFAIL("answered");
        } catch (const HttpError& e) {
            QCOMPARE(e.kind(), HttpError::Kind::cancel);
        }
        QVERIFY(env.requests().isEmpty());
    }

    void statusTable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("objectOnly"); // BackendAnswers::object instead of any 200
        QTest::addColumn<QString>("outcome");

        QTest::newRow("200 object") << 200 << QByteArray(R"({"a":1})") << true << "ok";
        QTest::newRow("200 not JSON, any 200") << 200 << QByteArray("<html>") << false << "ok";
        QTest::newRow("200 not JSON, object wanted") << 200 << QByteArray("<html>") << true << "rest";
        QTest::newRow("200 list, object wanted") << 200 << QByteArray("[1]") << true << "rest";
        QTest::newRow("400 body error") << 400 << QByteArray(R"({"error":"stale"})") << true << "stale";
        // An empty error text counts as none, so bodyError falls back to its own code "bad", as it
        // does for a body that is not JSON.
        QTest::newRow("400 empty error") << 400 << QByteArray(R"({"error":""})") << true << "bad";
        QTest::newRow("400 not JSON") << 400 << QByteArray("oops") << true << "bad";
        QTest::newRow("409 code and message") << 409 << QByteArray(R"({"code":"c","error":"e","message":"m"})") << true << "c: m";
        QTest::newRow("409 error only") << 409 << QByteArray(R"({"error":"e"})") << true << "e";
        QTest::newRow("429 fixed with message") << 429 << QByteArray(R"({"retry_after":30})") << true << "rate_limited: 30";
        QTest::newRow("404 the rest") << 404 << QByteArray(R"({"error":"x"})") << true << "rest";
        // This status fails in the client before the answer table is consulted, so the outcome is
        // an HttpError and not the refusal "rest".
        QTest::newRow("5xx is the client's error") << 500 << QByteArray("{}") << true << "HttpError.badResponse";
    }
    void statusTable()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, objectOnly);
        Env env; // its client takes every status below 500 as an answer
        env.reply = DevReply::bytes(body, body.startsWith('{') || body.startsWith('[') ? "application/json" : "text/html", status);
        BackendAnswers answers = objectOnly ? BackendAnswers::object("rest") : BackendAnswers(BackendRefusal::fixed("rest"));
        answers.on(400, BackendRefusal::bodyError("bad"))
            .on(409, BackendRefusal::bodyCode("conflict"))
            .on(429, BackendRefusal::fixed("rate_limited", "retry_after"));
        QTEST(outcomeOf(env.calls->call(BackendCall::get(kPath), answers)), "outcome");
    }

    void backgroundCallsWaitAfterAFailedRound()
    {
        Env env;
        // The ring holds one base here, so a single failed call is already a full failed round and
        // starts the pause.
        env.fixture->closeConnection(kPath);
        QVERIFY(outcomeOf(env.calls->call(BackendCall::get(kPath), BackendAnswers(BackendRefusal::fixed("x"))))
                    .startsWith("HttpError."));
        QCOMPARE(env.host->failedRounds(), 1);
        // With the backend healthy again and its record empty, a missing request below can come
        // from nothing but the pause.
        env.fixture->clearSwitches();
        env.fixture->clearRequests();

        try {
            test::waitFor(env.calls->send(BackendCall::get(kPath).inBackground(true)));
            QFAIL("a background call went out during the pause");
        } catch (const HttpError&) {
            // Must stay inside the handler, because std::current_exception is null outside it. The
            // check tells a call held back by the pause from one that failed on the network.
            QVERIFY(isBackendRequestSkipped(std::current_exception()));
        }
        QVERIFY(env.requests().isEmpty());
        // The virtual clock has not moved, so the pause still holds; a foreground call goes out
        // regardless.
        QCOMPARE(test::waitFor(env.calls->send(BackendCall::get(kPath))).status, 200);
        QCOMPARE(env.requests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(BackendCallsTest)
#include "test_backend_calls.moc"

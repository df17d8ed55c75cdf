/*
 * Gives the readers of backend answers eight broken, oversized or wrongly typed bodies and checks
 * that stored state stays as it was. addHostileRows builds the rows for five data-driven tests,
 * and hostileReply turns a row into the reply of one route on a local dev backend. Where a test
 * has good state to protect, it first lets a normal answer through, keeps a copy and only then
 * registers the hostile route. A separate test calls the JSON reader directly and checks its depth
 * and size limits from both sides.
 */
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include "auth_test_env.h"
#include "backend_fixture.h"
#include "memory_secure_store.h"
#include "profiles/vpn_bundle.h"
#include "routes_subscription.h"
#include "backend/backend_host.h"
#include "connection/connectivity_policy.h"
#include "profiles/profiles_service.h"
#include "account/sign_in_error.h"
#include "connection/subscription_fetch.h"
#include "wait_for.h"

namespace {
const QString kBadAnswer = QStringLiteral("Сервер прислал непонятный ответ. Попробуйте ещё раз позже.");
const QString kDemoUuid = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");

// nested(3, "[", "]") gives [[[]]]. With an object opener such as {"a": the innermost member gets
// no value, so that text is malformed at any depth.
QByteArray nested(int levels, const QByteArray& open, const QByteArray& close)
{
    return open.repeated(levels) + close.repeated(levels);
}

// Answers no client should act on, and whether the HTTP client already refuses them by size.
struct Hostile {
    QByteArray body;
    bool tooLarge = false;
    bool wellFormed = false; // JSON once read as text (bytes that are not UTF-8 are replaced)
};
}
// A QTest column needs a metatype, and the macro specialises a Qt template that lives in the
// global namespace, so the unnamed namespace is closed before it and opened again after.
Q_DECLARE_METATYPE(Hostile)
namespace {

void addHostileRows()
{
    QTest::addColumn<Hostile>("hostile");
    QTest::newRow("30000 nested arrays") << Hostile{nested(30000, "[", "]")};
    QTest::newRow("30000 nested objects")
        << Hostile{QByteArray("{\"token\":\"t\",\"profiles\":[],\"x\":") + nested(30000, "{\"a\":", "}").replace("}}", "1}}") + "}"};
    // The brackets match, 20000 against 20000, so the grammar is satisfied and depth alone is the
    // ground for refusal. wellFormed stays false for that reason.
    QTest::newRow("one deep member") << Hostile{"{\"token\":\"t\",\"id\":1,\"profiles\":" + nested(20000, "[", "]") + "}"};
    QTest::newRow("16 MB body") << Hostile{"{\"token\":\"t\",\"pad\":\"" + QByteArray(16 * 1024 * 1024, 'x') + "\"}", true};
    // This row parses without an error, so a reader has to look at the types of the members to
    // refuse it.
    QTest::newRow("wrong types") << Hostile{R"({"token":{"t":1},"id":"x","username":[],"profiles":{"a":1},"sub_hosts":7,"mode":null})", false, true};
    QTest::newRow("truncated") << Hostile{R"({"token":"abc","user":{"id":4,"profiles":[{"id":"a","mo)"};
    // 0xff and 0xfe occur nowhere in UTF-8, 0xc3 lacks its second byte, and 0xc0 0xaf is an
    // overlong form.
    QTest::newRow("not UTF-8") << Hostile{"{\"token\":\"\xff\xfe\xc3\",\"profiles\":[{\"id\":\"\xc0\xaf\",\"mode\":\"m\"}]}", false, true};
    QTest::newRow("empty") << Hostile{""};
}

DevReply hostileReply(const Hostile& h) { return DevReply::bytes(h.body, "application/json"); }
}

// Every answer the client reads from the backend, made hostile: each gives its error and
// nothing already stored changes (the sanitizer build runs this as well).
class HostileAnswersTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { setSwallowedSink([](const QString&) {}); }
    void cleanupTestCase() { setSwallowedSink(nullptr); }

    void readerRefusesDeepAndLargeText()
    {
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseJson(nested(30000, "[", "]")));
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseJson(nested(kJsonMaxDepth + 1, "[", "]")));
        QCOMPARE(int(parseJson(nested(kJsonMaxDepth, "[", "]")).size()), 1); // the limit itself is fine
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseJson(QString(nested(30000, "{\"a\":", "}"))));
        // The second argument is the limit in bytes: [1] has three, so 2 refuses it and 3 on the
        // next line lets it through.
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseJson(QByteArray("[1]"), 2));
        QVERIFY(parseJson(QByteArray("[1]"), 3) == Json::array({1}));
        // Raw bytes are read strictly as UTF-8, so a lone 0xff between quotes is a parse error and
        // does not become a replacement character.
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseJson(QByteArray("\"\xff\"")));
        // The reader without key order keeps the same limits.
        const QByteArray deep = nested(kJsonMaxDepth + 1, "[", "]");
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseJsonAs<UnorderedJson>(deep.constData(), deep.constData() + deep.size()));
        const QByteArray fine = nested(kJsonMaxDepth, "[", "]");
        QCOMPARE(int(parseJsonAs<UnorderedJson>(fine.constData(), fine.constData() + fine.size()).size()), 1);
        const QByteArray list("[1]");
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseJsonAs<UnorderedJson>(list.constData(), list.constData() + 3, 2));
    }

    // QTest calls the slot with the _data suffix first and then runs signIn once for each row
    // added there.
    void signIn_data() { addHostileRows(); }
    void signIn()
    {
        QFETCH(Hostile, hostile);
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.backend().addRoute("POST", QStringLiteral("/api/auth/mobile-login"), [hostile](const DevRequest&) { return hostileReply(hostile); });
        std::exception_ptr error;
        try {
            env.signInDemo();
        } catch (...) {
            error = std::current_exception();
        }
        QVERIFY(error);
        QVERIFY2(signInErrorText(error) == kBadAnswer, errorText(error).toUtf8().constData());
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        // Several rows carry a token member, so a client that stored it before the whole answer
        // was accepted would be caught here.
        QVERIFY(!env.store.values.contains("auth_token"));
    }

    void accountRefresh_data() { addHostileRows(); }
    void accountRefresh()
    {
        QFETCH(Hostile, hostile);
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        // The snapshot may be written after signInDemo has returned. Copying the store too early
        // could leave the key out of "before", and the comparison at the end would then prove
        // nothing.
        QTRY_VERIFY(env.store.values.contains("account_snapshot_v1"));
        env.settle();
        const auto before = env.store.values;
        const QString name = env.auth->user()->username;
        env.backend().addRoute("GET", QStringLiteral("/api/me"), [hostile](const DevRequest&) { return hostileReply(hostile); });
        // Whether refreshUser throws or returns is left open; what counts is the state compared
        // afterwards.
        try {
            test::waitFor(env.auth->refreshUser());
        } catch (...) {
        }
        env.settle();
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        QCOMPARE(env.auth->user()->username, name);
        QCOMPARE(env.store.values.value("auth_token"), before.value("auth_token"));
        QCOMPARE(env.store.values.value("account_snapshot_v1"), before.value("account_snapshot_v1"));
    }

    void profilesManifest_data() { addHostileRows(); }
    void profilesManifest()
    {
        QFETCH(Hostile, hostile);
        BackendFixture fixture;
        qputenv("TREVALUNE_DEV_BACKEND", fixture.baseUrl().toUtf8());
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        HttpClientOptions o = ProfilesService::defaultClientOptions();
        o.extraCaCertificates = fixture->caCertificates();
        ProfilesService service(host, storage, QStringLiteral("ru"), Clock::system(), o);
        test::waitFor(service.refresh());
        QVERIFY(service.profiles());
        const QString stored = store.values.value("profiles_manifest_v1");
        // With no manifest stored, the comparison after the second refresh would hold for two
        // empty strings.
        QVERIFY(!stored.isEmpty());
        const int count = int(service.profiles()->size());

        fixture->addRoute("GET", QStringLiteral("/api/profiles"), [hostile](const DevRequest&) { return hostileReply(hostile); });
        try {
            test::waitFor(service.refresh());
        } catch (...) {
        }
        QCOMPARE(store.values.value("profiles_manifest_v1"), stored);
        QVERIFY(service.profiles());
        QCOMPARE(int(service.profiles()->size()), count);
        qunsetenv("TREVALUNE_DEV_BACKEND");
    }

    void connectivityPolicy_data() { addHostileRows(); }
    void connectivityPolicy()
    {
        QFETCH(Hostile, hostile);
        BackendFixture fixture;
        qputenv("TREVALUNE_DEV_BACKEND", fixture.baseUrl().toUtf8());
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        ConnectivityPolicyService service(host, Clock::system(), {fixture->caCertificates()});
        fixture->addRoute("GET", QStringLiteral("/api/connectivity-policy"), [hostile](const DevRequest&) { return hostileReply(hostile); });
        // Awaited outside a try block: refresh has to deal with the bad answer itself, since an
        // exception here fails the test.
        test::waitFor(service.refresh());
        QVERIFY(!service.policy());
        QVERIFY(store.values.isEmpty() || !store.values.contains("connectivity_policy"));
        qunsetenv("TREVALUNE_DEV_BACKEND");
    }

    void subscription_data() { addHostileRows(); }
    void subscription()
    {
        QFETCH(Hostile, hostile);
        BackendFixture fixture;
        const QString path = devSubscriptionPath(kDemoUuid);
        fixture->addRoute("GET", path, [hostile](const DevRequest&) { return hostileReply(hostile); });
        HttpClientOptions o = fixture.clientOptions();
        // The subscription address built below is absolute, so the client needs no base.
        o.baseUrl.clear();
        // The 16 MB row serves its body from this thread: on a loaded machine a pause in it is
        // no stall of the peer, and the refusal, not a time-out, is what is tested.
        o.connectTimeoutMs = o.sendTimeoutMs = o.receiveTimeoutMs = 60000;
        HttpClient client(o);
        SubscriptionFetcher fetcher(client, nullptr, [](const QString&) {});
        const QString url = buildSubscriptionUrl(fixture.baseUrl(), kDemoUuid, SubscriptionQuery{"smart", QStringLiteral("dev-1"), {}});
        std::optional<FetchedConfig> got;
        QString failure;
        try {
            got = test::waitFor(fetcher.fetchConfig(url, false, subscriptionHeaders(false, {"singbox"})));
        } catch (const HttpError& e) {
            failure = e.message();
            // An HttpError of another kind, such as a time-out or a dropped connection, would mean
            // that the body was never judged.
            QCOMPARE(e.kind(), HttpError::Kind::badResponse);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (hostile.tooLarge) {
            QVERIFY2(failure.contains(QLatin1String("larger than")), qPrintable(failure));
            return;
        }
        // What arrived and is not JSON is never made into a bundle.
        if (got && !hostile.wellFormed) QVERIFY_THROWS_EXCEPTION(std::exception, parseSubscriptionResponse(got->body, VpnProfile::smart));
        else if (got) parseSubscriptionResponse(got->body, VpnProfile::smart);
    }
};

QTEST_GUILESS_MAIN(HostileAnswersTest)
#include "test_hostile_answers.moc"

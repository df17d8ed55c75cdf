/*
 * Polls a signed version manifest from loopback backends and checks what the service keeps,
 * announces, stores and logs. Each test names its backends in an environment variable, then builds
 * an Env, which bootstraps the host ring, and triggers polls by hand or by moving a virtual clock.
 * Request counts on the backends and captured log lines show which hosts were asked and why a
 * document was refused. The backends, the clock and the environment are shared by all tests, so
 * init() puts the backends and the trusted signer back before each one.
 */
#include <QTest>
#include <QCoroTask>

#include "backend_fixture.h"
#include "routes_update.h"
#include "memory_secure_store.h"
#include "backend/backend_host.h"
#include "update/update_service.h"
#include "virtual_clock.h"
#include "wait_for.h"

// The version manifest check over the host ring against real HTTPS servers on loopback.
class UpdateServiceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<BackendFixture> m_first;  // its manifest is replaced per test
    std::unique_ptr<BackendFixture> m_second; // serves the signed default manifest
    // Requests in flight outlive their client: the clock outlives every test.
    VirtualClock m_clock{QDateTime::currentDateTimeUtc()};

    // Members are built in declaration order and destroyed in reverse, so the service goes before
    // the host, storage and store it was built from. Keep that order when adding members.
    struct Env {
        MemorySecureStore store;
        StorageService storage{store};
        BackendHost host;
        UpdateService service;
        int notified = 0;
        Env(VirtualClock& clock, const HttpClientOptions& options)
            : host(storage, clock), service(host, storage, clock, options)
        {
            // Pinned so that the default manifest's 1.1.0 counts as newer. It is a replaceable
            // callable: a test may set another version after construction, as long as it does so
            // before polling.
            service.runningVersion = []() { return QStringLiteral("1.0.0"); };
            service.addListener([this]() { ++notified; });
            // Only the host is bootstrapped here. The service's own bootstrap() also polls and
            // starts the timer, which would disturb the exact request counts of tests that call
            // pollNow().
            test::waitFor(host.bootstrap());
        }
    };

    // The extra certificates come from the second backend but are also used for requests to the
    // first, so they have to cover both servers.
    HttpClientOptions options() const
    {
        HttpClientOptions o = UpdateService::defaultClientOptions();
        o.connectTimeoutMs = 2000;
        o.receiveTimeoutMs = 4000;
        o.extraCaCertificates = m_second->backend().caCertificates();
        return o;
    }
    // List order matters: the first test relies on the first address being asked first. The
    // variable outlives the test, so each test sets its own list before building Env.
    static void useBases(const QStringList& bases) { qputenv("TREVALUNE_DEV_BACKEND", bases.join(',').toUtf8()); }
    // Overwrites the variable, so trusting one backend's signer drops the other's. A test that
    // needs a verified document from the first backend must call this itself, because init()
    // trusts the second.
    static void trustSignerOf(BackendFixture& fx)
    {
        qputenv("TREVALUNE_DEV_SIGNING_KEYS", fx.backend().signer().overrideEntry().toUtf8());
    }
    static void serveManifest(BackendFixture& fx, const char* json)
    {
        fx.backend().setProperty("versionManifestDocument", QString::fromUtf8(json));
    }
    // Replaces the manifest route with one that serves the signed default, then spoils it.
    static void serveSpoiled(BackendFixture& fx, std::function<void(DevReply&)> spoil)
    {
        DevBackend* b = &fx.backend();
        b->addRoute("GET", UpdateService::kManifestPath, [b, spoil](const DevRequest&) {
            Json doc = defaultVersionManifest(*b);
            doc["signed_at"] = QDateTime::currentSecsSinceEpoch();
            DevReply r = b->signedJson(UpdateService::kManifestPath, doc);
            // Spoiling comes after signing, so an edited body no longer matches its signature.
            // Editing the document before signedJson() would produce a validly signed one instead.
            spoil(r);
            return r;
        });
    }
    // Gives an empty string when the request has no such parameter.
    static QString cacheBusterOf(const DevRequest& r) { return r.query.queryItemValue("cb"); }

private slots:
    void initTestCase()
    {
        setSwallowedSink([](const QString&) {});
        m_first = std::make_unique<BackendFixture>();
        m_second = std::make_unique<BackendFixture>();
    }
    // Runs before every data row as well as before every plain test, so rows cannot see each
    // other's requests or routes.
    void init()
    {
        for (BackendFixture* fx : {m_first.get(), m_second.get()}) {
            fx->backend().clearRequests();
            fx->backend().clearSwitches();
            fx->backend().setProperty("versionManifestDocument", QVariant());
        }
        // Back to the module's own route on the first backend.
        addUpdateRoutes(m_first->backend());
        trustSignerOf(*m_second);
    }

    void aNewerLatestIsAnUpdateAndAnUnsignedHostMovesTheRingOn()
    {
        useBases({m_first->baseUrl(), m_second->baseUrl()});
        // The first host answers 200 with the document but without the signature headers.
        serveSpoiled(*m_first, [](DevReply& r) {
            r.headers.remove("x-trev-sig");
            r.headers.remove("x-trev-sig-key");
        });
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        Env env(m_clock, options());
        // The virtual clock moves only when a test advances it, so the poll sees exactly this
        // value and the cache-buster can be compared for equality.
        const qint64 startedAt = m_clock.nowMs();
        test::waitFor(env.service.pollNow());
        // The capturing sink refers to a local list, so it is replaced before the first check: a
        // failing QVERIFY returns from the function and would leave the sink with a dangling
        // reference.
        setSwallowedSink([](const QString&) {});

        QVERIFY(env.service.lastResult());
        const UpdateCheckResult& r = *env.service.lastResult();
        QCOMPARE(r.latest, QString("1.1.0"));
        QCOMPARE(r.currentVersion, QString("1.0.0"));
        QVERIFY(r.hasUpdate());
        QVERIFY(!r.mustUpdate());
        QVERIFY(r.hasInstaller());
        QVERIFY(env.service.shouldShowBanner());
        QCOMPARE(env.notified, 1);
        QCOMPARE(env.host.current(), m_second->baseUrl());
        // A host that is passed over is not reported when a later one gives a verified document; a
        // line appears only when the whole check fails.
        QVERIFY(lines.isEmpty());

        const auto first = m_first->backend().requestsTo(UpdateService::kManifestPath);
        const auto second = m_second->backend().requestsTo(UpdateService::kManifestPath);
        QCOMPARE(first.size(), 1);
        QCOMPARE(second.size(), 1);
        // One cache-buster for every host of a check: the time the check began.
        QCOMPARE(cacheBusterOf(first.first()), QString::number(startedAt));
        QCOMPARE(cacheBusterOf(second.first()), cacheBusterOf(first.first()));
    }

    // The running 1.2.0 is below the minimum 1.3.0 in both rows. A latest of 1.3.1 reaches that
    // minimum, so the update is compulsory; a latest of 1.2.9 does not, so installing it would not
    // help and nothing is forced.
    void minimumAboveTheRunningVersionMustUpdate_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<bool>("mustUpdate");
        QTest::newRow("reachable minimum") << R"({"latest":"1.3.1","min_supported":"1.3.0"})" << true;
        QTest::newRow("minimum above latest") << R"({"latest":"1.2.9","min_supported":"1.3.0"})" << false;
    }
    void minimumAboveTheRunningVersionMustUpdate()
    {
        QFETCH(QString, manifest);
        QFETCH(bool, mustUpdate);
        useBases({m_second->baseUrl()});
        serveManifest(*m_second, manifest.toUtf8().constData());
        Env env(m_clock, options());
        env.service.runningVersion = []() { return QStringLiteral("1.2.0"); };
        test::waitFor(env.service.pollNow());
        QVERIFY(env.service.lastResult());
        QCOMPARE(env.service.lastResult()->mustUpdate(), mustUpdate);
    }

    void aDocumentThatDoesNotVerifyKeepsTheLastGoodResult_data()
    {
        QTest::addColumn<int>("spoiling");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("one byte changed") << 0 << "bad";
        QTest::newRow("unknown key id") << 1 << "unknownKey";
        QTest::newRow("no signature") << 2 << "missing";
    }
    void aDocumentThatDoesNotVerifyKeepsTheLastGoodResult()
    {
        QFETCH(int, spoiling);
        QFETCH(QString, verdict);
        useBases({m_first->baseUrl()});
        trustSignerOf(*m_first);
        Env env(m_clock, options());
        // This good poll provides the result that the refused one must leave untouched.
        test::waitFor(env.service.pollNow());
        QVERIFY(env.service.lastResult());
        QCOMPARE(env.service.lastResult()->latest, QString("1.1.0"));
        QCOMPARE(env.notified, 1);

        serveSpoiled(*m_first, [spoiling](DevReply& r) {
            // The altered body would offer 1.9.0, so a latest that stays at 1.1.0 below proves the
            // refused text was not used.
            if (spoiling == 0) r.body.replace("1.1.0", "1.9.0");
            if (spoiling == 1) r.headers.set("x-trev-sig-key", "m2");
            if (spoiling == 2) r.headers.remove("x-trev-sig");
        });
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        test::waitFor(env.service.pollNow());
        setSwallowedSink([](const QString&) {});
        // One request per poll: a refused document is not asked for again at the same address.
        QCOMPARE(m_first->backend().requestsTo(UpdateService::kManifestPath).size(), 2);
        QCOMPARE(env.service.lastResult()->latest, QString("1.1.0"));
        QCOMPARE(env.notified, 1);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains("подписанного манифеста нет ни на одном адресе"), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains("version.json: " + verdict + " на " + m_first->baseUrl()), qPrintable(lines.first()));
    }

    void aDismissedOfferStaysHiddenUntilANewerVersion()
    {
        useBases({m_second->baseUrl()});
        Env env(m_clock, options());
        test::waitFor(env.service.pollNow());
        QVERIFY(env.service.shouldShowBanner());
        test::waitFor(env.service.dismissCurrent());
        QVERIFY(!env.service.shouldShowBanner());
        // One notification for the poll's result and one for the dismissal.
        QCOMPARE(env.notified, 2);
        QCOMPARE(env.store.values.value("update_notice_dismissed_for"), QString("1.1.0"));

        test::waitFor(env.service.pollNow()); // the same version again
        QVERIFY(!env.service.shouldShowBanner());
        // The dismissal is tied to the version 1.1.0, so 1.1.1 brings the banner back without
        // anything being cleared.
        serveManifest(*m_second, R"({"latest":"1.1.1"})");
        test::waitFor(env.service.pollNow());
        QVERIFY(env.service.shouldShowBanner());

        // A restart reads the dismissed version back.
        UpdateService again(env.host, env.storage, m_clock, options());
        test::waitFor(again.bootstrap());
        QCOMPARE(again.dismissedVersion(), std::optional<QString>("1.1.0"));
        // The stored dismissal is there once bootstrap() completes, but the result of its poll is
        // waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(again.lastResult().has_value(), 10000);
    }

    void pollsEverySixHoursOnTheClock()
    {
        useBases({m_second->baseUrl()});
        Env env(m_clock, options());
        test::waitFor(env.service.bootstrap());
        QTRY_VERIFY_WITH_TIMEOUT(env.service.lastResult().has_value(), 10000);
        QCOMPARE(m_second->backend().requestsTo(UpdateService::kManifestPath).size(), 1);
        QVERIFY(env.service.pollTimerActive());

        serveManifest(*m_second, R"({"latest":"1.4.0"})");
        // Stops one millisecond short of the period; the real wait that follows gives a request
        // sent too early time to arrive and be counted. The next single millisecond completes the
        // period and must trigger the second poll.
        m_clock.advance(UpdateService::kPollPeriodMs - 1);
        test::waitEvents(200);
        QCOMPARE(m_second->backend().requestsTo(UpdateService::kManifestPath).size(), 1);
        m_clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(env.service.lastResult()->latest == "1.4.0", 10000);
        QCOMPARE(m_second->backend().requestsTo(UpdateService::kManifestPath).size(), 2);
        QCOMPARE(env.notified, 2);
    }

    void noVerifiedManifestAnywhereChangesNothing()
    {
        useBases({m_second->baseUrl()});
        m_second->backend().forceStatus(404, UpdateService::kManifestPath);
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        Env env(m_clock, options());
        test::waitFor(env.service.pollNow());
        setSwallowedSink([](const QString&) {});
        QVERIFY(!env.service.lastResult());
        QVERIFY(!env.service.shouldShowBanner());
        QCOMPARE(env.notified, 0);
        QCOMPARE(lines.size(), 1);
        // For a host that answers with an error, the line carries the HTTP status where a
        // signature failure would put its verdict.
        QVERIFY(lines.first().contains("version.json: 404 на "));
        // With no result there is no version to remember, so the call must leave the store without
        // the key.
        test::waitFor(env.service.dismissCurrent()); // nothing to dismiss
        QVERIFY(!env.store.values.contains("update_notice_dismissed_for"));
    }
};

QTEST_GUILESS_MAIN(UpdateServiceTest)
#include "test_update_service.moc"

// The composition root against the local backend: every service built and wired, the start's
// order, the signed subscription requests and the one device registration.
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app_services.h"
#include "backend_fixture.h"
#include "dev_devices.h"
#include "memory_secure_store.h"
#include "wait_for.h"
#include "account/auth_service.h"
#include "account/session_check.h"
#include "backend/backend_host.h"
#include "backend/device_signature.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "core/swallowed.h"
#include "payments/payment_controller.h"
#include "privacy/recovery_tracker.h"
#include "storage/storage_service.h"
#include "telemetry/telemetry_service.h"

namespace {
// Holds the device key in memory, so every new instance stands for another device. Both calls
// complete without suspending.
class MemoryKeyStore final : public DeviceKeyStore {
public:
    QCoro::Task<std::optional<QString>> read() override { co_return text; }
    QCoro::Task<> write(const QString& value) override
    {
        text = value;
        co_return;
    }
    // No value means that no key was written yet, which differs from an empty text.
    std::optional<QString> text;
};

// Builds the request as the backend would receive it, unsigned and without using the network, so
// that its signature check can be called directly.
DevRequest subscriptionRequest(const QString& base)
{
    DevRequest r;
    r.method = "GET";
    r.url = QUrl(base + QStringLiteral("/sub/u/uuid-1/singbox?mode=auto"));
    r.path = r.url.path();
    return r;
}
}

// The backend and the environment last for the whole case; the store and the application are new
// for each test. The device records hang on the shared backend, which is why init() has to reset
// them.
class AppWiringTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<BackendFixture> m_fixture;
    std::unique_ptr<MemorySecureStore> m_store;
    // Keeps a plain pointer to m_store and a query that reads m_kinds, so cleanup() drops it while
    // both still exist.
    std::unique_ptr<AppServices> m_app;

    // The connection kinds the app sees, switched by the test; the app's monitor asks every
    // m_pollMs.
    QStringList m_kinds;
    // Read once, when startApp() builds the options, so a test must change it before that call.
    // m_kinds is read at each poll and can change at any time.
    qint64 m_pollMs = 50;

    // With the system notifier off, polling m_kinds is the only source of changes and the network
    // state of the machine plays no part.
    platform::ConnectivityMonitorOptions connectivity()
    {
        platform::ConnectivityMonitorOptions o;
        o.query = [this] { return m_kinds; };
        o.systemNotifier = false;
        o.pollMs = m_pollMs;
        return o;
    }
    // Counts what arrived since init() cleared the list, refused requests included; each
    // comparison adds 0 or 1.
    int subscriptionRequests() const
    {
        int n = 0;
        for (const DevRequest& r : m_fixture->backend().requests()) n += r.path.startsWith(QLatin1String("/sub/u/"));
        return n;
    }

    // Returns once the start sequence has finished, so the trace then holds its steps. Operations
    // that were only started may still be running.
    void startApp(StartValues values = {})
    {
        m_app = std::make_unique<AppServices>(std::move(values), m_store.get(), nullptr, connectivity());
        m_app->start();
        QVERIFY(test::waitUntil([this] { return m_app->isFinished(); }, 30000));
    }
    // Gives -1 for a step that is not in the trace.
    int indexOf(const QString& step) const { return int(m_app->trace().indexOf(step)); }

private slots:
    // One backend for the whole case: the built-in fallback configuration keeps the first
    // backend address it saw for the life of the process.
    void initTestCase()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_fixture = std::make_unique<BackendFixture>();
        // The application takes additional certificates from a file named in the environment, so
        // those the fixture holds in memory are written out as PEM first.
        QFile ca(m_dir->filePath(QStringLiteral("ca.pem")));
        QVERIFY(ca.open(QIODevice::WriteOnly));
        for (const QSslCertificate& c : m_fixture->clientOptions().extraCaCertificates) ca.write(c.toPem());
        ca.close();
        // Sends the application's local data into the temporary directory instead of the user's
        // own.
        qputenv("LOCALAPPDATA", m_dir->filePath(QStringLiteral("local")).toUtf8());
        qputenv("TREVALUNE_STANDIN_ROOT", m_dir->filePath(QStringLiteral("standin")).toUtf8());
        qputenv("TREVALUNE_DEV_BACKEND", m_fixture->baseUrl().toUtf8());
        qputenv("TREVALUNE_DEV_CA", ca.fileName().toUtf8());
        qputenv("TREVALUNE_DEV_TRACE_URL", (m_fixture->baseUrl() + QStringLiteral("/cdn-cgi/trace")).toUtf8());
    }
    void cleanupTestCase()
    {
        m_fixture.reset();
        qunsetenv("TREVALUNE_DEV_BACKEND");
        qunsetenv("TREVALUNE_DEV_CA");
        qunsetenv("TREVALUNE_DEV_TRACE_URL");
        qunsetenv("TREVALUNE_STANDIN_ROOT");
        qunsetenv("LOCALAPPDATA");
    }
    void init()
    {
        m_store = std::make_unique<MemorySecureStore>();
        // Tests compare exact counts such as one registration, so whatever an earlier test left on
        // the shared backend would falsify them.
        DevDevices& devices = DevDevices::of(m_fixture->backend());
        devices.keys.clear();
        devices.registrations = 0;
        devices.requireSignature = false;
        devices.refusedRequests = 0;
        m_fixture->backend().clearRequests();
        m_kinds = {QStringLiteral("ethernet")};
        m_pollMs = 50;
    }
    void cleanup()
    {
        if (m_app) test::waitEvents(200); // lets started requests end
        // Must go before init() replaces the store it points to.
        m_app.reset();
    }

    // The application is built but not started, so this checks what construction alone has wired.
    // An empty list means no gaps, and a failure prints what was found.
    void everyServiceAndFieldIsSet()
    {
        AppServices app(StartValues{}, m_store.get());
        QCOMPARE(app.wiringGaps(), QStringList());
        // The host ring reads the signed configuration's sub hosts (the built-in ones before it loads).
        QVERIFY(app.host().liveHosts().has_value());
        QVERIFY(!app.host().liveHosts()->isEmpty());
        // Signed out: the session check has nothing to do.
        QVERIFY(!app.sessionCheck().signedIn());
        QVERIFY(!app.sessionCheck().tunnelUp());
    }

    void startRunsInOrder()
    {
        startApp();
        const QStringList& trace = m_app->trace();
        // These steps must appear in this order, but other steps may stand between them.
        const QStringList order{"build:core",          "build:engines",        "build:SessionCheck",
                                "build:PaymentController", "await:DeviceId",   "await:DeviceSignature",
                                "await:BackendHost",   "started:purgeExpiredLoginKey", "started:loadOutbox",
                                "started:flushQueuedReports", "started:ensureRegistered", "started:appConfig",
                                "started:announcements", "started:profiles", "end:started", "await:bootstraps",
                                "end:bootstraps",              "started:resolvePendingRecovery", "started:resumePending",
                                "end:afterBootstraps"};
        // Starting at -1 also catches an absent step: indexOf gives -1, and -1 > -1 is false even
        // for the first one.
        int last = -1;
        for (const QString& step : order) {
            const int at = indexOf(step);
            QVERIFY2(at > last, qPrintable(step + QStringLiteral(" out of order in ") + trace.join(QLatin1Char(' '))));
            last = at;
        }
        // Nothing the build started completes before the build has ended.
        const int endStarted = indexOf(QStringLiteral("end:started"));
        // An operation enters "started:" when launched and "done:" when complete, so a "done:"
        // ahead of "end:started" would mean that something finished while others were still being
        // launched.
        for (int i = 0; i < endStarted; ++i) QVERIFY2(!trace.at(i).startsWith(QLatin1String("done:")), qPrintable(trace.at(i)));
    }

    void signedInClientRegistersOnceAndSignsItsRequests()
    {
        startApp();
        DevDevices& devices = DevDevices::of(m_fixture->backend());
        QCOMPARE(devices.registrations, 0); // nobody signed in yet
        test::waitFor(m_app->auth().signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password")));
        // signIn() does not wait for the registration that follows from it, so the count is
        // polled.
        QVERIFY(test::waitUntil([&] { return devices.registrations == 1; }, 10000));
        const DeviceIdentity id = test::waitFor(m_app->deviceSignature().identity());
        QVERIFY(devices.keys.contains(id.deviceId));
        // A second account change does not register again.
        test::waitFor(m_app->auth().refresh(true));
        // Gives an unwanted second registration time to arrive; without the wait the count below
        // would prove nothing.
        test::waitEvents(300);
        QCOMPARE(devices.registrations, 1);
        QVERIFY(m_app->sessionCheck().signedIn());

        // The client's signature passes the backend's check; changed in any part, it does not.
        devices.requireSignature = true;
        // Built by hand and handed straight to refusal() together with a time, so that its age can
        // be varied without waiting.
        DevRequest r = subscriptionRequest(m_fixture->baseUrl());
        QVERIFY(devices.refusal(r, QDateTime::currentSecsSinceEpoch()).has_value()); // unsigned
        // The signature covers the address text, so it is made over the same fully encoded form of
        // the request's URL.
        const HttpHeaders h = test::waitFor(m_app->deviceSignature().headers(r.url.toString(QUrl::FullyEncoded)));
        for (const auto& [name, value] : h.entries()) r.headers.set(name, value);
        QVERIFY(!devices.refusal(r, QDateTime::currentSecsSinceEpoch()).has_value());
        DevRequest otherPath = r;
        // Only the URL changes, from uuid-1 to uuid-2, while the headers stay those signed for the
        // first one, so the signature no longer fits.
        otherPath.url = QUrl(m_fixture->baseUrl() + QStringLiteral("/sub/u/uuid-2/singbox?mode=auto"));
        QVERIFY(devices.refusal(otherPath, QDateTime::currentSecsSinceEpoch()).has_value());
        // The unchanged request that has just passed is refused when judged an hour later, so
        // captured headers do not stay valid.
        QVERIFY(devices.refusal(r, QDateTime::currentSecsSinceEpoch() + 3600).has_value()); // stale
    }

    // The rows tell two rules apart. A request without a signature is refused only when one is
    // required, while a signature that is present but wrong is refused even when none is required.
    void backendRefusesBadSignatures_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("required");
        QTest::addColumn<bool>("refused");
        QTest::newRow("good") << "" << true << false;
        QTest::newRow("unsigned, required") << "unsigned" << true << true;
        QTest::newRow("unsigned, not required") << "unsigned" << false << false;
        QTest::newRow("unknown device, required") << "unknown" << true << true;
        QTest::newRow("signature of another key") << "otherKey" << false << true;
        QTest::newRow("nonce changed") << "nonce" << false << true;
        QTest::newRow("signature not base64") << "garbage" << false << true;
    }
    void backendRefusesBadSignatures()
    {
        QFETCH(QString, change);
        QFETCH(bool, required);
        QFETCH(bool, refused);
        DevBackend& backend = m_fixture->backend();
        DevDevices& devices = DevDevices::of(backend);
        devices.requireSignature = required;
        MemoryKeyStore keyA, keyB;
        // Two separate stores give two separate keys: a is the device the backend knows, b only
        // lends its signature.
        DeviceSignature a(keyA), b(keyB);
        const DeviceIdentity idA = test::waitFor(a.identity());
        // Leaving out this entry is all that makes the device unknown; its request is still signed
        // correctly.
        if (change != QLatin1String("unknown")) devices.keys.insert(idA.deviceId, idA.der);
        DevRequest r = subscriptionRequest(m_fixture->baseUrl());
        const QString url = r.url.toString(QUrl::FullyEncoded);
        HttpHeaders h = test::waitFor(a.headers(url));
        // Only the signature is taken from b, over the same address. The other headers stay those
        // of a, so the backend finds a's key and the check against it must fail.
        if (change == QLatin1String("otherKey")) {
            const HttpHeaders other = test::waitFor(b.headers(url));
            h.set("X-Device-Sig", other.value("X-Device-Sig"));
        }
        // Replaced after signing, so the signature belongs to a different nonce.
        if (change == QLatin1String("nonce")) h.set("X-Device-Nonce", QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"));
        // The percent sign is not in the base64 alphabet, so the text cannot be decoded at all.
        if (change == QLatin1String("garbage")) h.set("X-Device-Sig", QStringLiteral("%%%"));
        if (change != QLatin1String("unsigned"))
            for (const auto& [name, value] : h.entries()) r.headers.set(name, value);
        QCOMPARE(devices.refusal(r, QDateTime::currentSecsSinceEpoch()).has_value(), refused);
    }

    // Two ways into telemetry: a script error reported by the QML engine, and an exception from a
    // coroutine that was started without anyone awaiting it. Both become a "crash" event and
    // differ in its type property.
    void errorsGoToTelemetryAsCrashes_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("type");
        QTest::newRow("the UI engine") << "ui" << "ui_error";
        QTest::newRow("a started operation nobody awaits") << "started" << "zone_error";
    }
    void errorsGoToTelemetryAsCrashes()
    {
        QFETCH(QString, source);
        QFETCH(QString, type);
        AppServices app(StartValues{}, m_store.get());
        QQmlEngine engine;
        // The hooks have to be in place before the failure is provoked.
        app.installErrorHooks(engine);
        QStringList swallowedLines;
        setSwallowedSink([&swallowedLines](const QString& line) { swallowedLines << line; });
        std::unique_ptr<QObject> object;
        if (source == QLatin1String("ui")) {
            QQmlComponent component(&engine);
            // The script error occurs in onCompleted, when the object already exists, so create()
            // still returns it. The URL only gives the inline text a name; no such file is
            // written.
            component.setData("import QtQml\nQtObject { Component.onCompleted: missingThing.call() }", QUrl::fromLocalFile(m_dir->filePath(QStringLiteral("Broken.qml"))));
            object.reset(component.create());
            QVERIFY2(object, qPrintable(component.errorString()));
        } else {
            // The lambda is gone at the end of this block, before the coroutine resumes. It
            // captures nothing, so the coroutine does not depend on it.
            auto failing = []() -> QCoro::Task<> {
                // Suspends once, so the throw happens after startDetached() has returned and no
                // caller is left to catch it.
                co_await nextTurn();
                throw std::runtime_error("StateError: the store went away");
            };
            startDetached(failing(), QStringLiteral("проверка"));
        }
        // The outcome is kept and the sink reset before it is verified, because a failing QVERIFY
        // returns at once and would leave a sink that refers to a dead list.
        const bool arrived = test::waitUntil([&] { return !app.telemetry().queue().empty(); }, 2000);
        setSwallowedSink(nullptr);
        QVERIFY(arrived);
        const TelemetryEvent& event = app.telemetry().queue().back();
        QCOMPARE(event.type, QStringLiteral("crash"));
        QCOMPARE(QString::fromStdString(event.props.value("type", "")), type);
        if (source == QLatin1String("started")) {
            // The thrown text is split at its prefix: "StateError" becomes the exception name and
            // the rest stays in the message. The label given to startDetached() takes the place of
            // the frames.
            QCOMPARE(QString::fromStdString(event.props.value("exc", "")), QStringLiteral("StateError"));
            QVERIFY(QString::fromStdString(event.props.value("msg", "")).contains(QStringLiteral("the store went away")));
            QCOMPARE(QString::fromStdString(event.props.value("frames", "")), QStringLiteral("проверка"));
            // The error is still logged as ignored.
            QCOMPARE(swallowedLines, QStringList{QStringLiteral("[проглочено] проверка: StateError: the store went away")});
        }
    }

    // The system's connectivity changes reach the connection manager.
    void connectivityChangesReachTheConnectionManager()
    {
        startApp();
        // The application starts on ethernet, so beginning with false makes each of the three
        // steps a real change: none, wifi, none.
        for (const bool real : {false, true, false}) {
            m_kinds = {real ? QStringLiteral("wifi") : QStringLiteral("none")};
            QVERIFY2(test::waitUntil([&] { return m_app->vpn().state().hasRealTransport == real; }, 5000), qPrintable(m_kinds.join(',')));
        }
    }

    // A client that came up while the system reported no network tells the backend its key
    // once the network is back, at the latest before the connect's signed request; a backend
    // that forgot a registered key is told it again on the 401 and the request sent once more.
    void signedConnectPassesOnceTheKeyIsKnown_data()
    {
        // Each row names the expected totals. In the last one the first registration follows the
        // sign-in and the second follows the one refused request, hence 2 and 1; offline the key
        // is told once and nothing is refused.
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("monitorNotices");
        QTest::addColumn<int>("registrations");
        QTest::addColumn<int>("refused");
        QTest::newRow("offline, the network returns") << "offline" << true << 1 << 0;
        QTest::newRow("offline, connect before the change is reported") << "offline" << false << 1 << 0;
        QTest::newRow("backend forgot the registered key") << "forgotten" << true << 2 << 1;
    }
    void signedConnectPassesOnceTheKeyIsKnown()
    {
        QFETCH(QString, start);
        QFETCH(bool, monitorNotices);
        QFETCH(int, registrations);
        QFETCH(int, refused);
        DevDevices& devices = DevDevices::of(m_fixture->backend());
        if (start == QLatin1String("offline")) m_kinds = {QStringLiteral("none")};
        // With an hour between polls the monitor cannot notice the returning network during the
        // test, so the registration has to come from the connect itself.
        if (!monitorNotices) m_pollMs = 3600 * 1000;
        startApp();
        // Signing in is no background request: it goes out whatever the system says.
        test::waitFor(m_app->auth().signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password")));
        if (start == QLatin1String("offline")) {
            // At 50 ms a poll this spans several polls, enough for a registration wrongly sent
            // while offline to show.
            test::waitEvents(300);
            QCOMPARE(devices.registrations, 0); // skipped: no network by the system's account
            m_kinds = {QStringLiteral("ethernet")};
            if (monitorNotices) QVERIFY(test::waitUntil([&] { return devices.registrations == 1; }, 10000));
        } else {
            QVERIFY(test::waitUntil([&] { return devices.registrations == 1; }, 10000));
            // Forgets the key but keeps the count at 1, so the next signed request is refused
            // while the client still believes it is registered.
            devices.keys.clear();
        }
        devices.requireSignature = true;
        bool connectEnded = false;
        // The service and the flag come in as parameters and not as captures, so the running
        // coroutine does not depend on the lambda object.
        auto connecting = [](VpnService& vpn, bool& ended) -> QCoro::Task<> {
            co_await vpn.connect();
            ended = true;
        };
        // Not awaited: the coroutine runs up to its first suspension and the test goes on beside
        // it.
        connecting(m_app->vpn(), connectEnded);
        // The attempt goes no further than the bundle here (the engine is the mock); it ends
        // before the app goes away.
        const auto stop = qScopeGuard([&] {
            // Runs on each way out, also when a check below fails and returns. It waits for the
            // flag because the coroutine writes to connectEnded, which must still exist then;
            // being declared later, the guard runs before the flag is destroyed.
            test::waitFor(m_app->vpn().disconnect());
            QVERIFY(test::waitUntil([&] { return connectEnded; }, 60000));
        });
        // More requests than refusals means that at least one was let through. With a forgotten
        // key the first request gives 1 against 1 and the wait goes on, until the repeated one
        // makes it 2 against 1.
        QVERIFY2(test::waitUntil([&] { return subscriptionRequests() > devices.refusedRequests; }, 20000),
                 qPrintable(QStringLiteral("%1 subscription requests, %2 refused").arg(subscriptionRequests()).arg(devices.refusedRequests)));
        QCOMPARE(devices.registrations, registrations);
        QCOMPARE(devices.refusedRequests, refused);
        const DeviceIdentity id = test::waitFor(m_app->deviceSignature().identity());
        QVERIFY(devices.keys.contains(id.deviceId));
    }

    void pendingRecoveryIsReportedOnce_data()
    {
        QTest::addColumn<bool>("decodes");
        QTest::newRow("marker") << true;
        QTest::newRow("undecodable text") << false;
    }
    // The stored text has to be in place before startApp(), since the pending recovery is looked
    // for during the start.
    void pendingRecoveryIsReportedOnce()
    {
        QFETCH(bool, decodes);
        // A real marker goes through encode(), so the test follows the stored format if it
        // changes. Its start lies 30 seconds back, as if an update had just restarted the
        // application.
        RecoveryMarker marker;
        marker.path = RecoveryPath::updateInstall;
        marker.startedAt = QDateTime::currentDateTimeUtc().addSecs(-30);
        marker.target = QStringLiteral("9.9.9");
        const QString stored = decodes ? marker.encode() : QStringLiteral("{not a marker");
        m_store->values.insert(QStringLiteral("recovery_pending_v1"), stored);
        startApp();
        const auto recoveryEvents = [this] {
            int n = 0;
            for (const TelemetryEvent& e : m_app->telemetry().queue()) n += e.type == QLatin1String("recovery_path");
            return n;
        };
        // startApp() does not wait for this operation to complete. Without waiting for its "done:"
        // entry, a count of 0 could simply mean that it had not run yet.
        QVERIFY(test::waitUntil([&] { return m_app->trace().contains(QStringLiteral("done:resolvePendingRecovery")); }, 5000));
        QCOMPARE(recoveryEvents(), decodes ? 1 : 0);
        // A marker that decodes is gone; text that does not stays as it was.
        QCOMPARE(m_store->values.value(QStringLiteral("recovery_pending_v1")), decodes ? QString() : stored);
        // Checked separately because value() gives an empty text both for an absent key and for
        // one stored empty.
        QCOMPARE(m_store->values.contains(QStringLiteral("recovery_pending_v1")), !decodes);
    }

    void failedDeepLinkLeavesTheSignInText()
    {
        startApp();
        // A blob that cannot be read must not surface as an exception, which waitFor() would pass
        // on and so fail the test; the outcome is a text for the sign-in screen.
        test::waitFor(m_app->processDeeplink(QUrl(QStringLiteral("trevalune://auth?blob=not-a-document"))));
        QCOMPARE(m_app->auth().deeplinkError(), std::optional<QString>(QStringLiteral("Вход не удался, попробуйте ещё раз.")));
    }

    void signOutResetsPaymentsOnlyAfterSignedIn()
    {
        startApp();
        test::waitFor(m_app->auth().signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password")));
        // A marker value: it shows whether the payment state was reset by the account change that
        // follows.
        m_app->payments().promoCode = QStringLiteral("KEEP");
        test::waitFor(m_app->auth().refresh(true)); // still signed in: nothing reset
        QCOMPARE(m_app->payments().promoCode, QStringLiteral("KEEP"));
        test::waitFor(m_app->auth().signOut());
        // Only the step from signed in to signed out clears the state; the refresh above also went
        // through the account service and left it alone.
        QVERIFY(m_app->payments().promoCode.isEmpty());
    }
};

// Creates a GUI application object where Qt Gui is linked, unlike the guiless main, which stops at
// a core application.
QTEST_MAIN(AppWiringTest)
#include "test_app_wiring.moc"

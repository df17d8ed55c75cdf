// The connection manager end to end on loopback: the local backend serves the account,
// the bundles, the reports and the IP-echo page; the engine stand-in runs the variants and
// sends the traffic of a working one from 127.0.0.2, so the trace page sees another address
// through the proxy. Time runs on a virtual clock that keeps pace with the real processes.
#include <QSignalSpy>
#include <QTest>

#include "platform/registry.h"
#include "routes_subscription.h"
#include "windows/windows_system_proxy.h"
#include "vpn_test_env.h"

using namespace enginetest;
using namespace platform::registry;

namespace {
const QString kSettings = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
const QString kDemoUuid = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");

bool writeOwnProxy(bool enabled, const QString& server)
{
    Key key;
    if (Key::create(Root::CurrentUser, kSettings, access::AllAccess, key) != status::Success) return false;
    return key.set(QStringLiteral("ProxyEnable"), Value::dword(enabled ? 1 : 0)) == status::Success
        && key.set(QStringLiteral("ProxyServer"), Value::sz(server)) == status::Success;
}
}

class TestVpnService : public QObject {
    Q_OBJECT

    std::unique_ptr<VpnTestEnv> m_t;

    VpnService& vpn() { return *m_t->vpn; }
    AuthTestEnv& env() { return *m_t->env; }

    void connectOnce() { m_t->runVoid(vpn().connect()); }
    // The verdict, the error and the last attempt's log, for failure messages.
    QString why() const
    {
        return m_t->vpn->state().verdictCode.value_or(QStringLiteral("-")) + QStringLiteral(" / ")
            + m_t->vpn->state().errorMessage.value_or(QString()) + QStringLiteral("\n") + m_t->vpn->lastConnectAttemptLog().join('\n');
    }

private slots:
    void initTestCase() { VpnTestEnv::requireEngineStandIn(); }

    void init()
    {
        m_t = std::make_unique<VpnTestEnv>();
        QVERIFY(vpn().state().proxyMode);
    }

    void cleanup() { m_t.reset(); }

    // Connected only once the trace page sees the engine's address; the system proxy points
    // at the local port with the earlier values saved first, and a disconnect puts them back.
    void proxyModeConnectsAndRestoresSystemProxy()
    {
        QVERIFY(writeOwnProxy(true, QStringLiteral("corp.example.test:3128")));
        const PerSessionMap<SystemProxySnapshot> before = WindowsSystemProxy::readCurrentPerSession();
        QVERIFY(!before.isEmpty());

        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("connected")));
        QCOMPARE(vpn().state().localProxyPort, std::optional<int>(m_t->proxyPort));
        QVERIFY(vpn().state().proxyCaptureActive());
        QVERIFY2(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("→ 127.0.0.2 (pre=127.0.0.1)")), qPrintable(why()));
        QVERIFY(!vpn().state().verifyUnbaselined);
        QVERIFY(WindowsSystemProxy::isPointingAt(m_t->proxyPort));

        const std::optional<QString> record = m_t->run(env().storage.readSystemProxyRestore());
        QVERIFY(record.has_value());
        const auto decoded = WindowsSystemProxy::decodeRestoreBlob(*record);
        QVERIFY(decoded.has_value());
        QCOMPARE(decoded->port, std::optional<int>(m_t->proxyPort));
        QCOMPARE(decoded->snapshots, before);

        m_t->runVoid(vpn().disconnect());
        QCOMPARE(vpn().state().status, VpnStatus::disconnected);
        QVERIFY(!vpn().state().localProxyPort.has_value());
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession(), before);
        QVERIFY(!m_t->run(env().storage.readSystemProxyRestore()).has_value());
        QCOMPARE(drive(env().clock, m_t->engine->isRunning(), VpnTestEnv::kSpeed), std::optional<bool>(false));
    }

    // A disconnect already under way when the program ends: the shutdown returns only once it
    // has stopped the engine and put the proxy back, so no service goes away under it.
    void shutdownWaitsForADisconnectUnderWay()
    {
        const PerSessionMap<SystemProxySnapshot> before = WindowsSystemProxy::readCurrentPerSession();
        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));

        QCoro::Task<> first = vpn().disconnect();
        QVERIFY(!first.isReady());
        QVERIFY(vpn().state().tearingDown);
        m_t->runVoid(vpn().shutdown());
        QVERIFY(first.isReady());
        QVERIFY(!vpn().state().tearingDown);
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession(), before);
        QCOMPARE(drive(env().clock, m_t->engine->isRunning(), VpnTestEnv::kSpeed), std::optional<bool>(false));
    }

    // The system-proxy step's lookup of the session user reaches the connection log, with
    // the account's names masked.
    void systemProxyStepLogsTheSessionUser()
    {
        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));
        QVERIFY2(logHas(vpn().recentLogTail(), QStringLiteral("ProcessIdToSessionId(")), qPrintable(why()));
        QVERIFY2(logHas(vpn().recentLogTail(), QStringLiteral("account = \"<имя>\\<имя>\"")), qPrintable(why()));
    }

    void cascadeRescuesAndRemembers_data()
    {
        QTest::addColumn<QString>("firstBehaviour");
        QTest::addColumn<QString>("failure");
        QTest::newRow("start error") << QStringLiteral("fail_start") << QStringLiteral("not_started");
        QTest::newRow("no capture") << QStringLiteral("no_capture") << QStringLiteral("no_traffic");
    }

    // The first variant fails, the second carries the traffic: connected on the second, a
    // rescue report, and the second first at the next connect on the same kind of network.
    void cascadeRescuesAndRemembers()
    {
        QFETCH(QString, firstBehaviour);
        QFETCH(QString, failure);
        const std::string first = firstBehaviour.toStdString();
        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"alpha", first.c_str()}, {"beta", "works"}, {"gamma", "works"}})}}}});

        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));
        QCOMPARE(vpn().state().currentVariant->id, QStringLiteral("beta"));
        const QList<CascadeStep> steps = vpn().state().cascadeSteps;
        QCOMPARE(steps.size(), 1);
        QCOMPARE(steps[0].id, QStringLiteral("alpha"));
        QCOMPARE(steps[0].failure, failure);
        m_t->settle();
        const auto& received = m_t->reports().reports;
        QCOMPARE(received.size(), 1);
        const Json body = received[0].body;
        QCOMPARE(jsonString(body, "outcome"), QStringLiteral("connected"));
        QCOMPARE(jsonString(body, "user_action"), QStringLiteral("variant_rescued"));
        QCOMPARE(jsonString(body, "variant"), QStringLiteral("beta"));
        QCOMPARE(body["probe_fails"].get<int>(), 1);
        QCOMPARE(body["variant_used"].get<int>(), 2);
        QCOMPARE(body["variants_tried"].get<int>(), 2);
        QVERIFY(received[0].authorized);

        // The next connect, in a new process on the same kind of network, starts with beta.
        m_t->runVoid(vpn().disconnect());
        m_t->startService();
        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));
        QCOMPARE(vpn().state().currentVariant->id, QStringLiteral("beta"));
        QVERIFY(vpn().state().cascadeSteps.isEmpty());
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("variant=beta engine=singbox (variants=3, pick=sticky)")));

        // On another kind of network the memory does not apply.
        m_t->runVoid(vpn().disconnect());
        m_t->startService();
        m_t->networkKind = QStringLiteral("ethernet");
        connectOnce();
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("variant=alpha engine=singbox (variants=3, pick=default)")));
    }

    // Backend down: a cached bundle within its age connects (stale after an hour), one older
    // than 7 days ends as "config_fetch_failed".
    void cachedBundleWhenBackendIsDown()
    {
        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));
        m_t->runVoid(vpn().disconnect());
        m_t->settle();

        env().backend().closeConnection(devSubscriptionPath(kDemoUuid));
        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));
        QVERIFY(!vpn().state().usedStaleConfig);
        m_t->runVoid(vpn().disconnect());

        QSignalSpy stale(&vpn(), &VpnService::staleConfigEvent);
        env().clock.advance(2 * 3600 * 1000);
        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));
        QVERIFY(vpn().state().usedStaleConfig);
        // Two hours and the virtual seconds the connects in between took.
        QVERIFY2(vpn().state().configAgeS >= 7200 && vpn().state().configAgeS < 7200 + 300, qPrintable(QString::number(vpn().state().configAgeS)));
        QVERIFY(stale.wait(1000) || stale.count() == 1);
        QCOMPARE(stale.count(), 1);
        m_t->runVoid(vpn().disconnect());

        env().clock.advance(8LL * 24 * 3600 * 1000);
        connectOnce();
        QCOMPARE(vpn().state().status, VpnStatus::error);
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("config_fetch_failed")));
        QCOMPARE(vpn().state().errorMessage,
                 std::optional<QString>(QStringLiteral("Не удалось получить настройки. Проверьте подключение к интернету и попробуйте ещё раз.")));
    }

    // A report that reaches no host waits in the queue and goes later without the token.
    void undeliveredReportIsQueuedAndSentAnonymously()
    {
        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"only", "fail_start"}})}}}});
        env().backend().closeConnection(QStringLiteral("/api/connectivity-report"));
        connectOnce();
        QCOMPARE(vpn().state().status, VpnStatus::error);
        // The engine refused a deprecated feature: a rejected configuration.
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("engine_rejected_config")));
        m_t->settle();
        QVERIFY(m_t->reports().reports.isEmpty());
        const Json queue = parseJson(m_t->run(env().storage.readReportQueue()).value_or(QStringLiteral("[]")).toUtf8());
        QCOMPARE(int(queue.size()), 1);
        QCOMPARE(jsonString(queue[0], "outcome"), QStringLiteral("start_failed"));

        env().backend().clearSwitches();
        env().clock.advance(10 * 60 * 1000); // past the host ring's pause
        m_t->runVoid(vpn().flushQueuedReports());
        QCOMPARE(m_t->reports().reports.size(), 1);
        QVERIFY(!m_t->reports().reports[0].authorized);
        QCOMPARE(jsonString(m_t->reports().reports[0].body, "outcome"), QStringLiteral("start_failed"));
        const Json after = parseJson(m_t->run(env().storage.readReportQueue()).value_or(QStringLiteral("[]")).toUtf8());
        QCOMPARE(int(after.size()), 0);
    }

    // The process ends while connected in proxy mode (no disconnect, the engine gone): the
    // next start puts the system proxy back and says so.
    void nextStartRevertsProxyOfKilledClient()
    {
        QVERIFY(writeOwnProxy(false, QStringLiteral("old.example.test:8080")));
        const PerSessionMap<SystemProxySnapshot> before = WindowsSystemProxy::readCurrentPerSession();
        connectOnce();
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(why()));
        QVERIFY(WindowsSystemProxy::isPointingAt(m_t->proxyPort));

        m_t->vpn.reset();    // no disconnect
        m_t->engine.reset(); // the engine dies with the process
        m_t->startService();
        QCOMPARE(vpn().state().status, VpnStatus::disconnected);
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession(), before);
        QVERIFY(!m_t->run(env().storage.readSystemProxyRestore()).has_value());
        QVERIFY(logHas(vpn().recentLogTail(), QStringLiteral("reverted at startup")));
    }

    // A second press while connecting changes nothing; a disconnect during the attempt wins.
    void pressTwiceAndDisconnectDuringAttempt()
    {
        bool done = false;
        auto first = [](VpnService& vpn, bool& flag) -> QCoro::Task<> {
            co_await vpn.connect();
            flag = true;
        };
        first(vpn(), done);
        QCOMPARE(vpn().state().status, VpnStatus::connecting);
        const qint64 generation = vpn().state().connectGeneration;
        m_t->runVoid(vpn().connect());
        QCOMPARE(vpn().state().connectGeneration, generation);
        QCOMPARE(vpn().state().status, VpnStatus::connecting);

        // Wait until the engine is up and its capture is being checked, then disconnect.
        QVERIFY(spinUntil([&] {
            env().clock.advance(20);
            return vpn().state().connectingPhase == ConnectingPhase::probingServers || done;
        }, 20000));
        QVERIFY(!done);
        m_t->runVoid(vpn().disconnect());
        QVERIFY(spinUntil([&] {
            env().clock.advance(50);
            return done;
        }, 20000));
        QCOMPARE(vpn().state().status, VpnStatus::disconnected);
        QVERIFY(vpn().state().verdictCode != std::optional<QString>(QStringLiteral("connected")));
        QVERIFY(!vpn().state().localProxyPort.has_value());
        QVERIFY(!m_t->run(env().storage.readSystemProxyRestore()).has_value());
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_t->proxyPort));
        QCOMPARE(drive(env().clock, m_t->engine->isRunning(), VpnTestEnv::kSpeed), std::optional<bool>(false));
    }

    // A connect without a usable subscription state is refused before anything is fetched.
    void accountChecksRefuseEarly()
    {
        m_t->runVoid(env().auth->signOut());
        env().backend().clearRequests();
        connectOnce();
        QCOMPARE(vpn().state().status, VpnStatus::error);
        QCOMPARE(vpn().state().errorMessage,
                 std::optional<QString>(QStringLiteral("Сейчас не получается проверить подписку. Попробуйте чуть позже.")));
        QVERIFY(env().backend().requestsTo(devSubscriptionPath(kDemoUuid)).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestVpnService)
#include "test_vpn_service.moc"

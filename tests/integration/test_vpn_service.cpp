// The connection manager end to end on loopback: the local backend serves the account,
// the bundles, the reports and the IP-echo page; the engine stand-in runs the variants and
// sends the traffic of a working one from 127.0.0.2, so the trace page sees another address
// through the proxy. Time runs on a virtual clock that keeps pace with the real processes.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "auth_test_env.h"
#include "dev_connectivity.h"
#include "engine_test_support.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "routes_subscription.h"
#include "services/connection_history_service.h"
#include "services/singbox_process_platform.h"
#include "services/vpn_service.h"
#include "services/windows_system_proxy.h"
#include "services/wintun_cleaner.h"

using namespace enginetest;
using namespace platform::registry;

namespace {
const QString kSettings = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
const QString kDemoUuid = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");
constexpr qint64 kSpeed = 5;

bool writeOwnProxy(bool enabled, const QString& server)
{
    Key key;
    if (Key::create(Root::CurrentUser, kSettings, access::AllAccess, key) != status::Success) return false;
    return key.set(QStringLiteral("ProxyEnable"), Value::dword(enabled ? 1 : 0)) == status::Success
        && key.set(QStringLiteral("ProxyServer"), Value::sz(server)) == status::Success;
}

Json variants(std::initializer_list<std::pair<const char*, const char*>> list)
{
    Json out = Json::array();
    for (const auto& [id, behaviour] : list) out.push_back(Json{{"id", id}, {"engine", "singbox"}, {"behaviour", behaviour}});
    return out;
}

bool logHas(const QStringList& lines, const QString& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
}
}

class TestVpnService : public QObject {
    Q_OBJECT

    QTemporaryDir* m_dir = nullptr;
    std::unique_ptr<AuthTestEnv> m_env;
    std::unique_ptr<SingboxProcessPlatform> m_engine;
    std::unique_ptr<ConnectionHistoryService> m_history;
    std::unique_ptr<VpnService> m_vpn;
    quint16 m_controlPort = 0;
    int m_proxyPort = 0;
    QString m_networkKind = QStringLiteral("wifi");

    DevConnectivity& reports() { return DevConnectivity::of(m_env->backend()); }
    void script(const Json& byMode) { m_env->backend().setProperty("subscriptionScript", jsonText(byMode)); }

    template<typename T>
    T run(QCoro::Task<T>&& task)
    {
        std::optional<T> out = drive(m_env->clock, std::move(task), kSpeed);
        if (!out) qFatal("the task did not end in time");
        return *out;
    }
    void runVoid(QCoro::Task<>&& task)
    {
        if (!driveVoid(m_env->clock, std::move(task), kSpeed)) qFatal("the task did not end in time");
    }

    // A new engine runner and connection manager over the same store, as after a restart.
    void startService()
    {
        m_vpn.reset();
        m_engine.reset();
        m_history.reset();
        m_engine = std::make_unique<SingboxProcessPlatform>(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"), m_env->clock,
                                                            QStringLiteral("127.0.0.1:%1").arg(m_controlPort));
        m_engine->setLeftoverImageName(QStringLiteral("no-such-engine-%1.exe").arg(m_controlPort));
        m_history = std::make_unique<ConnectionHistoryService>(m_env->storage, m_env->clock);
        VpnServiceOptions options = VpnServiceOptions::defaults();
        options.traceUrl = m_env->fixture.baseUrl() + QStringLiteral("/cdn-cgi/trace");
        options.extraCaCertificates = m_env->fixture.clientOptions().extraCaCertificates;
        options.preferredProxyPort = m_proxyPort;
        options.controlApiBase = QStringLiteral("http://127.0.0.1:%1").arg(m_controlPort);
        options.singboxAvailable = [] { return true; };
        options.connectionKinds = [] { return QStringList{QStringLiteral("wifi")}; };
        m_vpn = std::make_unique<VpnService>(*m_env->auth, *m_env->host, m_env->storage, *m_engine, m_history.get(),
                                             nullptr, m_env->clock, options);
        m_vpn->networkKindProvider = [this] { return m_networkKind; };
        runVoid(m_vpn->bootstrap());
    }

    void connectOnce()
    {
        runVoid(m_vpn->connect());
    }
    QString why() const
    {
        return m_vpn->verdictCode().value_or(QStringLiteral("-")) + QStringLiteral(" / ")
            + m_vpn->errorMessage().value_or(QString()) + QStringLiteral("\n") + m_vpn->lastConnectAttemptLog().join('\n');
    }
    // Lets reports and cache writes started without waiting finish.
    void settle(int realMs = 300)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < realMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_env->clock.advance(10 * kSpeed);
        }
    }

private slots:
    void initTestCase()
    {
        qputenv("TREVALUNE_TOOLS_DIR", TREVALUNE_BIN_DIR);
        if (!QFileInfo::exists(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box")))
            QFAIL("the engine stand-in must be built");
    }

    void init()
    {
        m_dir = new QTemporaryDir();
        qputenv("LOCALAPPDATA", m_dir->path().toUtf8());
        // One stand-in root is one computer: the stale-engine kill sees only this test's engines.
        qputenv("TREVALUNE_STANDIN_ROOT", m_dir->filePath(QStringLiteral("standin")).toUtf8());
        platform::setStandInRoot(m_dir->filePath(QStringLiteral("standin")));
        WintunCleaner::resetForTests(QStringLiteral(TREVALUNE_BIN_DIR));
        m_controlPort = freePort();
        m_proxyPort = freePort();
        m_env = std::make_unique<AuthTestEnv>();
        m_env->signInDemo();
        QVERIFY(m_env->auth->user().has_value());
        runVoid(m_env->storage.writeProxyMode(true));
        m_networkKind = QStringLiteral("wifi");
        startService();
        QVERIFY(m_vpn->proxyMode());
    }

    void cleanup()
    {
        if (m_vpn && m_vpn->status() != VpnStatus::disconnected) runVoid(m_vpn->disconnect());
        settle(100);
        m_vpn.reset();
        m_engine.reset();
        m_history.reset();
        m_env.reset();
        qunsetenv("TREVALUNE_STANDIN_ROOT");
        delete m_dir;
        m_dir = nullptr;
    }

    // Connected only once the trace page sees the engine's address; the system proxy points
    // at the local port with the earlier values saved first, and a disconnect puts them back.
    void proxyModeConnectsAndRestoresSystemProxy()
    {
        QVERIFY(writeOwnProxy(true, QStringLiteral("corp.example.test:3128")));
        const PerSessionMap<SystemProxySnapshot> before = WindowsSystemProxy::readCurrentPerSession();
        QVERIFY(!before.isEmpty());

        connectOnce();
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QCOMPARE(m_vpn->verdictCode(), std::optional<QString>(QStringLiteral("connected")));
        QCOMPARE(m_vpn->localProxyPort(), std::optional<int>(m_proxyPort));
        QVERIFY(m_vpn->proxyCaptureActive());
        QVERIFY2(logHas(m_vpn->lastConnectAttemptLog(), QStringLiteral("→ 127.0.0.2 (pre=127.0.0.1)")), qPrintable(why()));
        QVERIFY(!m_vpn->verifyUnbaselined());
        QVERIFY(WindowsSystemProxy::isPointingAt(m_proxyPort));

        const std::optional<QString> record = run(m_env->storage.readSystemProxyRestore());
        QVERIFY(record.has_value());
        const auto decoded = WindowsSystemProxy::decodeRestoreBlob(*record);
        QVERIFY(decoded.has_value());
        QCOMPARE(decoded->port, std::optional<int>(m_proxyPort));
        QCOMPARE(decoded->snapshots, before);

        runVoid(m_vpn->disconnect());
        QCOMPARE(m_vpn->status(), VpnStatus::disconnected);
        QVERIFY(!m_vpn->localProxyPort().has_value());
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession(), before);
        QVERIFY(!run(m_env->storage.readSystemProxyRestore()).has_value());
        QCOMPARE(drive(m_env->clock, m_engine->isRunning(), kSpeed), std::optional<bool>(false));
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
        script(Json{{"*", Json{{"variants", variants({{"alpha", first.c_str()}, {"beta", "works"}, {"gamma", "works"}})}}}});

        connectOnce();
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QCOMPARE(m_vpn->currentVariant()->id, QStringLiteral("beta"));
        const QList<CascadeStep> steps = m_vpn->cascadeSteps();
        QCOMPARE(steps.size(), 1);
        QCOMPARE(steps[0].id, QStringLiteral("alpha"));
        QCOMPARE(steps[0].failure, failure);
        settle();
        const auto& received = reports().reports;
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
        runVoid(m_vpn->disconnect());
        startService();
        connectOnce();
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QCOMPARE(m_vpn->currentVariant()->id, QStringLiteral("beta"));
        QVERIFY(m_vpn->cascadeSteps().isEmpty());
        QVERIFY(logHas(m_vpn->lastConnectAttemptLog(), QStringLiteral("variant=beta engine=singbox (variants=3, pick=sticky)")));

        // On another kind of network the memory does not apply.
        runVoid(m_vpn->disconnect());
        startService();
        m_networkKind = QStringLiteral("ethernet");
        connectOnce();
        QVERIFY(logHas(m_vpn->lastConnectAttemptLog(), QStringLiteral("variant=alpha engine=singbox (variants=3, pick=default)")));
    }

    // Backend down: a cached bundle within its age connects (stale after an hour), one older
    // than 7 days ends as "config_fetch_failed".
    void cachedBundleWhenBackendIsDown()
    {
        connectOnce();
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        runVoid(m_vpn->disconnect());
        settle();

        m_env->backend().closeConnection(devSubscriptionPath(kDemoUuid));
        connectOnce();
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QVERIFY(!m_vpn->usedStaleConfig());
        runVoid(m_vpn->disconnect());

        QSignalSpy stale(m_vpn.get(), &VpnService::staleConfigEvent);
        m_env->clock.advance(2 * 3600 * 1000);
        connectOnce();
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QVERIFY(m_vpn->usedStaleConfig());
        // Two hours and the virtual seconds the connects in between took.
        QVERIFY2(m_vpn->configAgeS() >= 7200 && m_vpn->configAgeS() < 7200 + 300, qPrintable(QString::number(m_vpn->configAgeS())));
        QVERIFY(stale.wait(1000) || stale.count() == 1);
        QCOMPARE(stale.count(), 1);
        runVoid(m_vpn->disconnect());

        m_env->clock.advance(8LL * 24 * 3600 * 1000);
        connectOnce();
        QCOMPARE(m_vpn->status(), VpnStatus::error);
        QCOMPARE(m_vpn->verdictCode(), std::optional<QString>(QStringLiteral("config_fetch_failed")));
        QCOMPARE(m_vpn->errorMessage(),
                 std::optional<QString>(QStringLiteral("Не удалось получить настройки. Проверьте подключение к интернету и попробуйте ещё раз.")));
    }

    // A report that reaches no host waits in the queue and goes later without the token.
    void undeliveredReportIsQueuedAndSentAnonymously()
    {
        script(Json{{"*", Json{{"variants", variants({{"only", "fail_start"}})}}}});
        m_env->backend().closeConnection(QStringLiteral("/api/connectivity-report"));
        connectOnce();
        QCOMPARE(m_vpn->status(), VpnStatus::error);
        QCOMPARE(m_vpn->verdictCode(), std::optional<QString>(QStringLiteral("start_failed")));
        settle();
        QVERIFY(reports().reports.isEmpty());
        const Json queue = parseJson(run(m_env->storage.readReportQueue()).value_or(QStringLiteral("[]")).toUtf8());
        QCOMPARE(int(queue.size()), 1);
        QCOMPARE(jsonString(queue[0], "outcome"), QStringLiteral("start_failed"));

        m_env->backend().clearSwitches();
        m_env->clock.advance(10 * 60 * 1000); // past the host ring's pause
        runVoid(m_vpn->flushQueuedReports());
        QCOMPARE(reports().reports.size(), 1);
        QVERIFY(!reports().reports[0].authorized);
        QCOMPARE(jsonString(reports().reports[0].body, "outcome"), QStringLiteral("start_failed"));
        const Json after = parseJson(run(m_env->storage.readReportQueue()).value_or(QStringLiteral("[]")).toUtf8());
        QCOMPARE(int(after.size()), 0);
    }

    // The process ends while connected in proxy mode (no disconnect, the engine gone): the
    // next start puts the system proxy back and says so.
    void nextStartRevertsProxyOfKilledClient()
    {
        QVERIFY(writeOwnProxy(false, QStringLiteral("old.example.test:8080")));
        const PerSessionMap<SystemProxySnapshot> before = WindowsSystemProxy::readCurrentPerSession();
        connectOnce();
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QVERIFY(WindowsSystemProxy::isPointingAt(m_proxyPort));

        m_vpn.reset();    // no disconnect
        m_engine.reset(); // the engine dies with the process
        startService();
        QCOMPARE(m_vpn->status(), VpnStatus::disconnected);
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession(), before);
        QVERIFY(!run(m_env->storage.readSystemProxyRestore()).has_value());
        QVERIFY(logHas(m_vpn->recentLogTail(), QStringLiteral("reverted at startup")));
    }

    // A second press while connecting changes nothing; a disconnect during the attempt wins.
    void pressTwiceAndDisconnectDuringAttempt()
    {
        bool done = false;
        auto first = [](VpnService& vpn, bool& flag) -> QCoro::Task<> {
            co_await vpn.connect();
            flag = true;
        };
        first(*m_vpn, done);
        QCOMPARE(m_vpn->status(), VpnStatus::connecting);
        const qint64 generation = m_vpn->connectGeneration();
        runVoid(m_vpn->connect());
        QCOMPARE(m_vpn->connectGeneration(), generation);
        QCOMPARE(m_vpn->status(), VpnStatus::connecting);

        // Wait until the engine is up and its capture is being checked, then disconnect.
        QVERIFY(spinUntil([&] {
            m_env->clock.advance(20);
            return m_vpn->connectingPhase() == ConnectingPhase::probingServers || done;
        }, 20000));
        QVERIFY(!done);
        runVoid(m_vpn->disconnect());
        QVERIFY(spinUntil([&] {
            m_env->clock.advance(50);
            return done;
        }, 20000));
        QCOMPARE(m_vpn->status(), VpnStatus::disconnected);
        QVERIFY(m_vpn->verdictCode() != std::optional<QString>(QStringLiteral("connected")));
        QVERIFY(!m_vpn->localProxyPort().has_value());
        QVERIFY(!run(m_env->storage.readSystemProxyRestore()).has_value());
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_proxyPort));
        QCOMPARE(drive(m_env->clock, m_engine->isRunning(), kSpeed), std::optional<bool>(false));
    }

    // A connect without a usable subscription state is refused before anything is fetched.
    void accountChecksRefuseEarly()
    {
        runVoid(m_env->auth->signOut());
        m_env->backend().clearRequests();
        connectOnce();
        QCOMPARE(m_vpn->status(), VpnStatus::error);
        QCOMPARE(m_vpn->errorMessage(),
                 std::optional<QString>(QStringLiteral("Сейчас не получается проверить подписку. Попробуйте чуть позже.")));
        QVERIFY(m_env->backend().requestsTo(devSubscriptionPath(kDemoUuid)).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestVpnService)
#include "test_vpn_service.moc"

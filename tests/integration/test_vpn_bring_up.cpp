// Bringing a variant up end to end on loopback: xray as a local proxy and in the pipe
// scheme, the refetch after a failed cached bundle, the local port fallback, and what is
// taken down when the system proxy cannot be written or the attempt breaks.
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTest>
#include <stdexcept>

#include "platform/linux/standin_control.h"
#include "platform/registry.h"
#include "routes_subscription.h"
#include "windows/windows_system_proxy.h"
#include "engines/xray_runner.h"
#include "vpn_test_env.h"

using namespace enginetest;
using namespace platform::registry;

namespace {
const QString kDemoUuid = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");
const QString kSettings = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
const QString kXrayExe = QStringLiteral("/usr/bin/v2ray");

std::optional<Json> lastEvent(const QList<QPair<QString, Json>>& events, const char* name)
{
    for (auto it = events.crbegin(); it != events.crend(); ++it)
        if (it->first == QLatin1String(name)) return it->second;
    return std::nullopt;
}

bool portFree(int port)
{
    QTcpServer server;
    return server.listen(QHostAddress(QHostAddress::LocalHost), quint16(port));
}

// An engine that starts the real one and then breaks, as an unforeseen fault would.
class BreaksAfterStart final : public VpnPlatform {
public:
    explicit BreaksAfterStart(VpnPlatform& inner) : m_inner(inner) {}
    QCoro::Task<bool> start(QString config) override
    {
        co_await m_inner.start(config);
        throw std::runtime_error("engine wrapper broke");
    }
    QCoro::Task<> stop() override { return m_inner.stop(); }
    QCoro::Task<bool> isRunning() override { return m_inner.isRunning(); }
    QCoro::Task<std::optional<QString>> lastError() override { return m_inner.lastError(); }
    QStringList recentEngineLog() const override { return m_inner.recentEngineLog(); }
    std::optional<QString> engineVersion() const override { return m_inner.engineVersion(); }

private:
    VpnPlatform& m_inner;
};
}

class TestVpnBringUp : public QObject {
    Q_OBJECT

    std::unique_ptr<VpnTestEnv> m_t;
    std::unique_ptr<XrayRunner> m_xray;
    std::unique_ptr<BreaksAfterStart> m_broken;

    VpnService& vpn() { return *m_t->vpn; }
    AuthTestEnv& env() { return *m_t->env; }

    // The installed v2ray stands in for xray: it takes its configuration as "-config" where
    // the runner says "run -c", and knows no "quic" sniffing.
    void withXray()
    {
        const QString exe = m_t->dir->filePath(QStringLiteral("xray"));
        QFile script(exe);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n[ \"$1\" = run ] && [ \"$2\" = -c ] || exit 64\n"
                     "sed 's/,\"quic\"//g' \"$3\" > \"$3.v2ray\" || exit 65\n"
                     "exec " + kXrayExe.toUtf8() + " -config \"$3.v2ray\"\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_xray = std::make_unique<XrayRunner>(exe, env().clock);
        restartServiceWith(*m_t, *m_t->engine, m_xray.get());
    }
    bool running(VpnPlatform& engine) { return drive(env().clock, engine.isRunning(), VpnTestEnv::kSpeed) == std::optional<bool>(true); }

private slots:
    void initTestCase() { VpnTestEnv::requireEngineStandIn(); }
    void init() {}
    void cleanup()
    {
        m_t.reset();
        m_broken.reset();
        m_xray.reset();
    }

    // In proxy mode an xray variant runs as the local proxy itself, without sing-box.
    void xrayRunsAsLocalProxy()
    {
        if (!QFileInfo::exists(kXrayExe)) QSKIP("v2ray is not installed");
        m_t = std::make_unique<VpnTestEnv>();
        withXray();
        if (QTest::currentTestFailed()) return;
        const int socks = int(freePort());
        m_t->script(Json{{"*", Json{{"variants", Json::array({Json{{"id", "x1"}, {"engine", "xray"}, {"behaviour", "works"}, {"port", socks}}})}}}});
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QCOMPARE(vpn().state().currentVariant->engine, VpnEngineKind::xray);
        QCOMPARE(vpn().state().localProxyPort, std::optional<int>(m_t->proxyPort));
        QVERIFY(!vpn().state().tunShimActive);
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("xray: локальный прокси на 127.0.0.1:%1 (туннель недоступен: включён режим прокси)").arg(m_t->proxyPort)));
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("→ 127.0.0.2 (pre=127.0.0.1)")));
        QVERIFY(WindowsSystemProxy::isPointingAt(m_t->proxyPort));
        QVERIFY(running(*m_xray));
        QVERIFY(!running(*m_t->engine));
        QVERIFY(m_t->run(vpn().engineAliveForWatchdog()));

        m_t->runVoid(vpn().disconnect());
        QVERIFY(!running(*m_xray));
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_t->proxyPort));
    }

    // Without proxy mode an xray variant with its SOCKS entrance on 10808 goes through the
    // pipe: sing-box holds the tunnel into xray. The stand-in's tunnel carries nothing, so
    // the attempt ends as a pipe that did not capture, with both engines stopped.
    void pipeSchemeRunsBothEngines()
    {
        if (!QFileInfo::exists(kXrayExe)) QSKIP("v2ray is not installed");
        if (!portFree(10808)) QSKIP("port 10808 is taken by another program");
        m_t = std::make_unique<VpnTestEnv>(false);
        withXray();
        if (QTest::currentTestFailed()) return;
        QVERIFY(!vpn().state().proxyMode);
        m_t->script(Json{{"*", Json{{"variants", Json::array({Json{{"id", "x-pipe"}, {"engine", "xray"}, {"behaviour", "works"}}})}}}});
        m_t->runVoid(vpn().connect());
        QVERIFY2(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("переезд: xray везёт трафик, sing-box держит туннель трубой в 127.0.0.1:10808")),
                 qPrintable(m_t->why()));
        QCOMPARE(vpn().state().status, VpnStatus::error);
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("xray_tun_not_capturing")));
        const QList<CascadeStep> steps = vpn().state().cascadeSteps;
        QCOMPARE(steps.size(), 1);
        QVERIFY(steps[0].tunShim);
        QCOMPARE(steps[0].engine, QStringLiteral("xray"));
        const std::optional<Json> fail = lastEvent(m_t->telemetry, "vpn_connect_fail");
        QVERIFY(fail);
        QCOMPARE(jsonString(*fail, "error_code"), QStringLiteral("xray_tun_not_capturing"));
        QVERIFY(!vpn().state().localProxyPort);
        QVERIFY(!vpn().state().tunShimActive);
        QVERIFY(!running(*m_xray));
        QVERIFY(!running(*m_t->engine));
        QVERIFY(portFree(10808));
    }

    // The backend is down and the cached bundle fails: a fresh one is asked for once and
    // the attempt connects on it.
    void failedCacheIsRefetched()
    {
        m_t = std::make_unique<VpnTestEnv>();
        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"old", "fail_start"}})}}}});
        m_t->runVoid(vpn().connect());
        QCOMPARE(vpn().state().status, VpnStatus::error);
        m_t->settle();

        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"fresh", "works"}})}}}});
        const QString path = devSubscriptionPath(kDemoUuid);
        env().backend().closeConnection(path);
        // The backend answers again once the attempt runs on the cached bundle.
        const auto listener = vpn().addListener([this] {
            if (vpn().state().currentVariant && vpn().state().currentVariant->id == QLatin1String("old")) env().backend().clearSwitches();
        });
        m_t->runVoid(vpn().connect());
        vpn().removeListener(listener);
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QCOMPARE(vpn().state().currentVariant->id, QStringLiteral("fresh"));
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("using cached config (mode=auto")));
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("все варианты СОХРАНЁННОГО профиля провалились")));
        const QList<CascadeStep> steps = vpn().state().cascadeSteps;
        QCOMPARE(steps.size(), 1);
        QCOMPARE(steps[0].id, QStringLiteral("old"));
        // The fresh bundle replaced the cache.
        m_t->settle();
        const StorageService::Snapshot cached = m_t->run(env().storage.readConfigCache(vpnProfileMode(VpnProfile::main)));
        QVERIFY(cached.first && cached.first->contains(QStringLiteral("\"fresh\"")));
    }

    // The preferred local port stays taken: after the wait the next free fallback is used.
    void busyPreferredPortFallsBack()
    {
        m_t = std::make_unique<VpnTestEnv>();
        const int fallback = int(freePort());
        restartServiceWith(*m_t, *m_t->engine, nullptr,
                           [fallback](VpnServiceOptions& o) { o.fallbackProxyPorts = {fallback}; });
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress(QHostAddress::LocalHost), quint16(m_t->proxyPort)));
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QCOMPARE(vpn().state().localProxyPort, std::optional<int>(fallback));
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("proxy port: preferred %1 still busy").arg(m_t->proxyPort)));
        QVERIFY(WindowsSystemProxy::isPointingAt(fallback));
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_t->proxyPort));
    }

    // The system proxy cannot be written: the attempt fails and the engine is not left running.
    void failedSystemProxyWriteStopsEngine()
    {
        m_t = std::make_unique<VpnTestEnv>();
        {
            Key key;
            QCOMPARE(Key::create(Root::CurrentUser, kSettings, access::AllAccess, key), status::Success);
            QCOMPARE(key.set(QStringLiteral("ProxyEnable"), Value::dword(0)), status::Success);
        }
        const PerSessionMap<SystemProxySnapshot> before = WindowsSystemProxy::readCurrentPerSession();
        QVERIFY(platform::standin::setKeyDenied(Root::CurrentUser, kSettings, access::SetValue));
        m_t->runVoid(vpn().connect());
        QCOMPARE(vpn().state().status, VpnStatus::error);
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("proxy_not_capturing")));
        QVERIFY(!vpn().state().localProxyPort);
        QVERIFY(!running(*m_t->engine));
        QVERIFY(engineStandInPids(m_t->dir->path()).isEmpty());
        QVERIFY(!m_t->run(env().storage.readSystemProxyRestore()).has_value());
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession(), before);
        const std::optional<Json> fail = lastEvent(m_t->telemetry, "vpn_connect_fail");
        QVERIFY(fail);
        QCOMPARE(jsonString(*fail, "error_code"), QStringLiteral("proxy_not_capturing"));
        QVERIFY(portFree(m_t->proxyPort));
    }

    // An unforeseen fault after the engine came up: the error says so and nothing stays up.
    void unexpectedErrorTakesAllDown()
    {
        m_t = std::make_unique<VpnTestEnv>();
        m_broken = std::make_unique<BreaksAfterStart>(*m_t->engine);
        restartServiceWith(*m_t, *m_broken, nullptr);
        m_t->runVoid(vpn().connect());
        QCOMPARE(vpn().state().status, VpnStatus::error);
        QCOMPARE(vpn().state().errorMessage, std::optional<QString>(QStringLiteral("Ошибка запуска: engine wrapper broke")));
        QVERIFY(!vpn().state().localProxyPort);
        QVERIFY(!running(*m_t->engine));
        QVERIFY(engineStandInPids(m_t->dir->path()).isEmpty());
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_t->proxyPort));
        QVERIFY(!m_t->run(env().storage.readSystemProxyRestore()).has_value());
        const std::optional<Json> fail = lastEvent(m_t->telemetry, "vpn_connect_fail");
        QVERIFY(fail);
        QCOMPARE(jsonString(*fail, "error_code"), QStringLiteral("start_exception"));
        QVERIFY(m_t->telemetryHas("error"));
        QVERIFY(portFree(m_t->proxyPort));
    }
};

QTEST_GUILESS_MAIN(TestVpnBringUp)
#include "test_vpn_bring_up.moc"

// Watching a live connection end to end: the local backend serves the account, bundles,
// policy, manifest and reports; the engine stand-in carries the traffic (or stalls, or
// dies) while a virtual clock keeps pace with the real processes.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>

#include "auth_test_env.h"
#include "dev_connectivity.h"
#include "engine_test_support.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "services/connection_history_service.h"
#include "services/connectivity_policy.h"
#include "services/profiles_service.h"
#include "services/singbox_process_platform.h"
#include "services/vpn_service.h"
#include "services/windows_system_proxy.h"
#include "services/wintun_cleaner.h"

using namespace enginetest;

namespace {
constexpr qint64 kSpeed = 5;

Json variants(std::initializer_list<std::pair<const char*, const char*>> list)
{
    Json out = Json::array();
    for (const auto& [id, behaviour] : list) out.push_back(Json{{"id", id}, {"engine", "singbox"}, {"behaviour", behaviour}});
    return out;
}

// A working configuration whose selector "proxy" offers two nodes.
Json twoNodeConfig()
{
    Json outbounds = Json::array();
    outbounds.push_back(Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", Json::array({"node-a", "node-b"})}, {"default", "node-a"}});
    for (const char* tag : {"node-a", "node-b"}) {
        const std::string host = std::string(tag) + ".edge.trevalune.test";
        outbounds.push_back(Json{{"type", "vless"}, {"tag", tag}, {"server", host}, {"server_port", 443},
                                 {"uuid", "3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80"},
                                 {"tls", Json{{"enabled", true}, {"server_name", host}}}});
    }
    outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    Json tun = Json{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "trevalune-tun"},
                    {"address", Json::array({"172.19.0.1/30"})}, {"auto_route", true}, {"stack", "system"}};
    return Json{{"log", Json{{"level", "info"}}},
                {"inbounds", Json::array({tun})},
                {"outbounds", outbounds},
                {"route", Json{{"final", "proxy"}}},
                {"experimental", Json{{"clash_api", Json{{"external_controller", "127.0.0.1:9090"}}}}},
                {"trevalune_fake_engine", Json{{"dialFrom", "127.0.0.2"}}}};
}

bool logHas(const QStringList& lines, const QString& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
}
int logCount(const QStringList& lines, const QString& part)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); }));
}

// Ends, without any clean-up, the engine stand-in processes started with a configuration
// under the folder; gives how many.
int killEnginesUnder(const QString& folder)
{
    int killed = 0;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool ok = false;
        const int n = pid.toInt(&ok);
        if (!ok) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray args = cmdline.readAll();
        if (args.contains(QByteArray(TREVALUNE_BIN_DIR "/sing-box")) && args.contains(folder.toUtf8())) {
            ::kill(n, SIGKILL);
            ++killed;
        }
    }
    return killed;
}
}

class TestVpnSupervision : public QObject {
    Q_OBJECT

    QTemporaryDir* m_dir = nullptr;
    std::unique_ptr<AuthTestEnv> m_env;
    std::unique_ptr<SingboxProcessPlatform> m_engine;
    std::unique_ptr<ConnectionHistoryService> m_history;
    std::unique_ptr<ConnectivityPolicyService> m_policy;
    std::unique_ptr<ProfilesService> m_profiles;
    std::unique_ptr<VpnService> m_vpn;
    quint16 m_controlPort = 0;
    int m_proxyPort = 0;
    QList<QPair<QString, Json>> m_telemetry;

    DevConnectivity& reports() { return DevConnectivity::of(m_env->backend()); }
    void script(const Json& byMode) { m_env->backend().setProperty("subscriptionScript", jsonText(byMode)); }

    void runVoid(QCoro::Task<>&& task)
    {
        if (!driveVoid(m_env->clock, std::move(task), kSpeed)) qFatal("the task did not end in time");
    }
    QString why() const
    {
        return m_vpn->verdictCode().value_or(QStringLiteral("-")) + QStringLiteral(" / ")
            + m_vpn->errorMessage().value_or(QString()) + QStringLiteral("\n") + m_vpn->recentLogTail().join('\n');
    }
    // Moves the clock kSpeed times as fast as real time, so the real processes keep pace,
    // until the predicate holds (bounded).
    bool runUntil(const std::function<bool()>& predicate, int realLimitMs = 30000)
    {
        QElapsedTimer t;
        t.start();
        qint64 moved = 0;
        while (!predicate()) {
            if (t.elapsed() > realLimitMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
            const qint64 due = t.elapsed() * kSpeed - moved;
            if (due > 0) {
                m_env->clock.advance(due);
                moved += due;
            }
        }
        return true;
    }
    void settle(int realMs = 300)
    {
        QElapsedTimer t;
        t.start();
        runUntil([&] { return t.elapsed() >= realMs; }, realMs + 1000);
    }
    int reportsWith(const char* outcome)
    {
        int n = 0;
        for (const auto& r : reports().reports)
            if (jsonString(r.body, "outcome") == QLatin1String(outcome)) ++n;
        return n;
    }
    // Traffic through the running engine stops (or starts again).
    void setStalled(bool stalled)
    {
        HttpClientOptions o;
        o.connectTimeoutMs = 2000;
        o.receiveTimeoutMs = 2000;
        o.responseType = ResponseType::bytes;
        HttpClient client(o, m_env->clock);
        HttpRequest request;
        request.method = "POST";
        request.path = QStringLiteral("http://127.0.0.1:%1/fake/%2").arg(m_controlPort).arg(stalled ? "stall" : "resume");
        if (m_engine->clashSecret()) request.headers.set("Authorization", QStringLiteral("Bearer ") + *m_engine->clashSecret());
        auto send = [](HttpClient& c, HttpRequest r) -> QCoro::Task<int> {
            const HttpResponse response = co_await c.send(r);
            co_return response.status;
        };
        const std::optional<int> status = drive(m_env->clock, send(client, request), kSpeed);
        QCOMPARE(status, std::optional<int>(204));
    }

    void startService()
    {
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
        m_vpn->networkKindProvider = [] { return QStringLiteral("wifi"); };
        m_vpn->telemetry = [this](const QString& event, const Json& props) { m_telemetry.append({event, props}); };
        m_engine->onObservation = [this](const SingboxLogObservation& o) { m_vpn->onSingboxObservation(o); };
        runVoid(m_vpn->bootstrap());
    }

    // The backend's policy and manifest, as the composition root gives them.
    void attachPolicyAndManifest()
    {
        ConnectivityPolicyService::Options po;
        po.extraCaCertificates = m_env->fixture.clientOptions().extraCaCertificates;
        m_policy = std::make_unique<ConnectivityPolicyService>(*m_env->host, m_env->clock, po);
        runVoid(m_policy->refresh());
        QVERIFY(m_policy->policy().has_value());
        HttpClientOptions mo = ProfilesService::defaultClientOptions();
        mo.extraCaCertificates = m_env->fixture.clientOptions().extraCaCertificates;
        m_profiles = std::make_unique<ProfilesService>(*m_env->host, m_env->storage, QStringLiteral("ru"), m_env->clock, mo);
        runVoid(m_profiles->refresh());
        QVERIFY(m_profiles->byMode(QStringLiteral("smart")).has_value());
        m_vpn->connectivityPolicy = m_policy.get();
        m_vpn->profiles = m_profiles.get();
    }

    bool telemetryHas(const char* event) const
    {
        return std::any_of(m_telemetry.begin(), m_telemetry.end(), [&](const auto& e) { return e.first == QLatin1String(event); });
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
        qputenv("TREVALUNE_STANDIN_ROOT", m_dir->filePath(QStringLiteral("standin")).toUtf8());
        platform::setStandInRoot(m_dir->filePath(QStringLiteral("standin")));
        WintunCleaner::resetForTests(QStringLiteral(TREVALUNE_BIN_DIR));
        m_controlPort = freePort();
        m_proxyPort = freePort();
        m_telemetry.clear();
        m_env = std::make_unique<AuthTestEnv>();
        m_env->signInDemo();
        QVERIFY(m_env->auth->user().has_value());
        runVoid(m_env->storage.writeProxyMode(true));
        startService();
    }

    void cleanup()
    {
        if (m_vpn && m_vpn->status() != VpnStatus::disconnected) runVoid(m_vpn->disconnect());
        settle(100);
        m_vpn.reset();
        m_engine.reset();
        m_history.reset();
        m_profiles.reset();
        m_policy.reset();
        m_env.reset();
        qunsetenv("TREVALUNE_STANDIN_ROOT");
        delete m_dir;
        m_dir = nullptr;
    }

    // The engine vanishes while connected: within one watchdog period the status is
    // "disconnected", the system proxy points nowhere, and the event, telemetry and report say so.
    void engineDeathDisconnectsAndRestores()
    {
        const PerSessionMap<SystemProxySnapshot> before = WindowsSystemProxy::readCurrentPerSession();
        runVoid(m_vpn->connect());
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QVERIFY(WindowsSystemProxy::isPointingAt(m_proxyPort));
        QSignalSpy died(m_vpn.get(), &VpnService::engineDiedEvent);

        QCOMPARE(killEnginesUnder(m_dir->path()), 1);
        const qint64 killedAt = m_env->clock.monotonicMs();
        QVERIFY2(runUntil([&] { return m_vpn->status() != VpnStatus::connected; }), qPrintable(why()));
        // One period of the watchdog, and the time the process takes to be reaped.
        QVERIFY2(m_env->clock.monotonicMs() - killedAt <= 3000 + 1000,
                 qPrintable(QString::number(m_env->clock.monotonicMs() - killedAt)));
        QCOMPARE(m_vpn->status(), VpnStatus::disconnected);
        QCOMPARE(m_vpn->verdictCode(), std::optional<QString>(QStringLiteral("engine_died")));
        QVERIFY(!m_vpn->localProxyPort().has_value());
        QCOMPARE(m_vpn->uptimeMs(), qint64(0));
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_proxyPort));
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession(), before);

        settle();
        QCOMPARE(died.count(), 1);
        QVERIFY(telemetryHas("vpn_engine_died"));
        QCOMPARE(reportsWith("engine_died"), 1);
        for (const auto& r : reports().reports)
            if (jsonString(r.body, "outcome") == QLatin1String("engine_died")) QCOMPARE(jsonString(r.body, "kind"), QStringLiteral("engine"));
        // The inert timers do nothing more; no second death is seen.
        settle(800);
        QCOMPARE(died.count(), 1);
        QCOMPARE(m_vpn->status(), VpnStatus::disconnected);
    }

    // The first poll shows the selector's outbound without a failover event; a later change
    // of "now" gives exactly one event with the new tag.
    void selectorChangeGivesOneFailover()
    {
        Json spec = Json{{"id", "duo"}, {"engine", "singbox"}, {"config", twoNodeConfig()}};
        script(Json{{"*", Json{{"variants", Json::array({spec})}}}});
        QSignalSpy failover(m_vpn.get(), &VpnService::failoverEvent);
        runVoid(m_vpn->connect());
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QVERIFY(runUntil([&] { return m_vpn->displayedChannelTag() == std::optional<QString>(QStringLiteral("node-a")); }));
        QVERIFY(m_vpn->outboundLatencies().contains(QStringLiteral("node-a")));
        QVERIFY(!m_vpn->outboundLatencies().contains(QStringLiteral("proxy")));
        settle(400);
        QCOMPARE(failover.count(), 0);

        auto select = [](VpnService& vpn) -> QCoro::Task<bool> {
            const bool ok = co_await vpn.clashApi().selectOutbound(QStringLiteral("node-b"));
            co_return ok;
        };
        QCOMPARE(drive(m_env->clock, select(*m_vpn), kSpeed), std::optional<bool>(true));
        QVERIFY(runUntil([&] { return failover.count() > 0; }, 10000));
        settle(600); // several more polls of the same answer
        QCOMPARE(failover.count(), 1);
        QCOMPARE(failover.at(0).at(0).toString(), QStringLiteral("node-b"));
        QCOMPARE(m_vpn->displayedChannelTag(), std::optional<QString>(QStringLiteral("node-b")));

        // After a disconnect the poll stops and the channel is forgotten.
        runVoid(m_vpn->disconnect());
        QVERIFY(!m_vpn->displayedChannelTag().has_value());
        settle(300);
        QCOMPARE(failover.count(), 1);
    }

    // On the smart profile a variant that stops carrying traffic is left for the next one
    // after the threshold, with a "no_traffic" report; a switched-to variant that passed once
    // and fails again within the cool-down waits for it, then moves on.
    void smartProfileSwitchesAndRespectsThrottle()
    {
        // Shorter runs keep the cool-down well apart from the connects in between.
        reports().policy["grace_sec"] = 2;
        reports().policy["probe_interval_sec"] = 4;
        reports().policy["probe_timeout_sec"] = 2;
        attachPolicyAndManifest();
        m_vpn->selectProfile(VpnProfile::smart);
        script(Json{{"*", Json{{"variants", variants({{"alpha", "works"}, {"beta", "works"}, {"gamma", "works"}})}}}});
        runVoid(m_vpn->connect());
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QCOMPARE(m_vpn->currentVariant()->id, QStringLiteral("alpha"));
        QVERIFY(m_vpn->selfCheckActive());
        setStalled(true);
        const qint64 stalledAt = m_env->clock.monotonicMs();

        QVERIFY2(runUntil([&] { return m_vpn->status() == VpnStatus::connected && m_vpn->currentVariant()
                                       && m_vpn->currentVariant()->id == QLatin1String("beta"); }, 40000),
                 qPrintable(why()));
        // Grace, then three runs an interval apart.
        QVERIFY(m_env->clock.monotonicMs() - stalledAt >= 2000 + 2 * 4000);
        QVERIFY(logHas(m_vpn->recentLogTail(), QStringLiteral("variant-cascade: smart/alpha → smart/beta (bundle-driven, 3 variants)")));
        settle();
        QCOMPARE(reportsWith("no_traffic"), 1);
        for (const auto& r : reports().reports) {
            if (jsonString(r.body, "outcome") != QLatin1String("no_traffic")) continue;
            QCOMPARE(jsonString(r.body, "variant"), QStringLiteral("alpha"));
            QCOMPARE(jsonString(r.body, "switched_to_variant"), QStringLiteral("beta"));
            QCOMPARE(jsonString(r.body, "user_action"), QStringLiteral("auto"));
            QCOMPARE(r.body["probe_fails"].get<int>(), 3);
        }

        // beta passes its first run, then stops carrying traffic within the cool-down.
        QVERIFY2(runUntil([&] { return m_vpn->probePassedSinceStart(); }, 20000), qPrintable(why()));
        setStalled(true);
        QVERIFY2(runUntil([&] { return logHas(m_vpn->recentLogTail(), QStringLiteral("variant-cascade: throttled (last auto-switch ")); }, 40000),
                 qPrintable(why()));
        QCOMPARE(m_vpn->currentVariant()->id, QStringLiteral("beta"));
        QCOMPARE(reportsWith("no_traffic"), 1);

        // Past the cool-down the next failed run switches on.
        QVERIFY2(runUntil([&] { return m_vpn->status() == VpnStatus::connected && m_vpn->currentVariant()
                                       && m_vpn->currentVariant()->id == QLatin1String("gamma"); }, 40000),
                 qPrintable(why()));
        settle();
        QCOMPARE(reportsWith("no_traffic"), 2);
    }

    // A profile that is not smart only logs: the count starts again, nothing switches.
    void nonSmartProfileOnlyLogs()
    {
        attachPolicyAndManifest();
        script(Json{{"*", Json{{"variants", variants({{"alpha", "works"}, {"beta", "works"}})}}}});
        runVoid(m_vpn->connect());
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        const qint64 generation = m_vpn->connectGeneration();
        setStalled(true);
        const QString line = QStringLiteral("auto-switching disabled for ");
        QVERIFY2(runUntil([&] { return logHas(m_vpn->recentLogTail(), line); }, 40000), qPrintable(why()));
        QCOMPARE(logCount(m_vpn->recentLogTail(), line), 1);
        QCOMPARE(m_vpn->probeFailCount(), 0);
        QCOMPARE(m_vpn->status(), VpnStatus::connected);
        QCOMPARE(m_vpn->currentVariant()->id, QStringLiteral("alpha"));
        QCOMPARE(m_vpn->connectGeneration(), generation);
        settle();
        QCOMPARE(reportsWith("no_traffic"), 0);
    }

    // On the hard-bypass profile an account answer without remaining traffic moves the
    // connection to the antiblock profile at the next quota tick.
    void exhaustedQuotaMovesToAntiblock()
    {
        script(Json{{"*", Json{{"variants", variants({{"paid", "works"}})}}}});
        m_vpn->selectProfile(VpnProfile::hardBypass);
        runVoid(m_vpn->connect());
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QSignalSpy exhausted(m_vpn.get(), &VpnService::xhttpQuotaExhaustedEvent);
        // Sampled after the connect returned, so up to a few virtual seconds after the timer started.
        const qint64 afterConnect = m_env->clock.monotonicMs();
        QVERIFY2(runUntil([&] { return m_vpn->profile() == VpnProfile::antiblock; }, 20000), qPrintable(why()));
        // The first tick comes one period after the connect, not at the start itself.
        QVERIFY(m_env->clock.monotonicMs() - afterConnect >= 30000);
        QVERIFY(logHas(m_vpn->recentLogTail(), QStringLiteral("xhttp quota exhausted — auto-switching to antiblock")));
        settle(100);
        QCOMPARE(exhausted.count(), 1);
        QVERIFY2(runUntil([&] { return m_vpn->status() == VpnStatus::connected; }, 30000), qPrintable(why()));
    }

    // Engine observations: handshake failures are counted per channel and kind, sent once
    // per tag, SNI and kind; service outbounds do not count; the TLS-fragment note comes once.
    void observationsCountAndReportOnce()
    {
        auto obs = [](SingboxLogObservationKind kind, std::optional<QString> tag, bool node) {
            SingboxLogObservation o;
            o.kind = kind;
            o.tag = tag;
            o.sni = QStringLiteral("edge.example.test");
            o.node = node;
            return o;
        };
        const auto fails = [this]() {
            return int(std::count_if(m_telemetry.begin(), m_telemetry.end(),
                                     [](const auto& e) { return e.first == QLatin1String("reality_handshake_fail"); }));
        };
        m_vpn->onSingboxObservation(obs(SingboxLogObservationKind::realityFail, QStringLiteral("node-3"), true));
        m_vpn->onSingboxObservation(obs(SingboxLogObservationKind::realityFail, QStringLiteral("node-3"), true));
        QCOMPARE(m_vpn->realityFailCounts().value(QStringLiteral("node-3|auth_fail")), 2);
        QCOMPARE(fails(), 1);
        QCOMPARE(m_vpn->observedOutboundTag(), std::optional<QString>(QStringLiteral("node-3")));
        QCOMPARE(m_vpn->observedSni(), std::optional<QString>(QStringLiteral("edge.example.test")));

        m_vpn->onSingboxObservation(obs(SingboxLogObservationKind::tcpTimeout, std::nullopt, false));
        m_vpn->onSingboxObservation(obs(SingboxLogObservationKind::tlsFail, QStringLiteral("node-3"), false));
        QCOMPARE(fails(), 1);
        m_vpn->onSingboxObservation(obs(SingboxLogObservationKind::tcpTimeout, std::nullopt, true));
        QCOMPARE(m_vpn->realityFailCounts().value(QStringLiteral("?|tcp_timeout")), 1); // no channel, no tag
        QCOMPARE(fails(), 2);

        for (int i = 0; i < 2; ++i)
            m_vpn->onSingboxObservation(obs(SingboxLogObservationKind::tlsFragmentUnsupported, std::nullopt, false));
        QVERIFY(m_vpn->tlsFragmentUnsupported());
        QCOMPARE(int(std::count_if(m_telemetry.begin(), m_telemetry.end(),
                                   [](const auto& e) { return e.first == QLatin1String("tls_fragment_unsupported"); })),
                 1);
    }

    // A disconnect while a run waits for its probes: the next connection starts from zero and
    // the old run's failure moves nothing.
    void earlierConnectionsRunDoesNotCount()
    {
        attachPolicyAndManifest();
        m_vpn->selectProfile(VpnProfile::smart);
        script(Json{{"*", Json{{"variants", variants({{"alpha", "works"}, {"beta", "works"}})}}}});
        runVoid(m_vpn->connect());
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        setStalled(true);
        // Two failed runs, and the third under way.
        QVERIFY(runUntil([&] { return m_vpn->probeFailCount() == 2; }, 40000));
        const int probes = logCount(m_vpn->recentLogTail(), QStringLiteral("connectivity probe: proxy path"));
        QVERIFY(runUntil([&] { return logCount(m_vpn->recentLogTail(), QStringLiteral("connectivity probe: proxy path")) > probes; }, 20000));
        runVoid(m_vpn->disconnect());
        runVoid(m_vpn->connect());
        QVERIFY2(m_vpn->status() == VpnStatus::connected, qPrintable(why()));
        QCOMPARE(m_vpn->probeFailCount(), 0);
        settle(800); // the old run's time-out passes
        QCOMPARE(m_vpn->probeFailCount(), 0);
        QCOMPARE(m_vpn->currentVariant()->id, QStringLiteral("alpha"));
        QVERIFY(!logHas(m_vpn->recentLogTail(), QStringLiteral("variant-cascade: smart/alpha")));
    }
};

QTEST_GUILESS_MAIN(TestVpnSupervision)
#include "test_vpn_supervision.moc"

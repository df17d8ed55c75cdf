// Watching a live connection end to end: the local backend serves the account, bundles,
// policy, manifest and reports; the engine stand-in carries the traffic (or stalls, or
// dies) while a virtual clock keeps pace with the real processes.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <csignal>

#include "connection/connectivity_policy.h"
#include "profiles/profiles_service.h"
#include "windows/windows_system_proxy.h"
#include "vpn_test_env.h"

using namespace enginetest;

Q_DECLARE_METATYPE(VpnProfile)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {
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

    std::unique_ptr<VpnTestEnv> m_t;
    std::unique_ptr<ConnectivityPolicyService> m_policy;
    std::unique_ptr<ProfilesService> m_profiles;

    VpnService& vpn() { return *m_t->vpn; }
    AuthTestEnv& env() { return *m_t->env; }

    // Traffic through the running engine stops (or starts again).
    void setStalled(bool stalled)
    {
        holdProbesBriefly(stalled);
        tellEngine(stalled ? "stall" : "resume");
    }

    // An engine that stalls or answers late on purpose hangs its probes: they hold the clock
    // back no longer than a second, as a peer that will not answer.
    void holdProbesBriefly(bool brief) { env().clock.setRealWorkGrace(brief ? 1000 : VirtualClock::kRealWorkGraceMs); }

    // One of the engine stand-in's test calls (POST /fake/...).
    void tellEngine(const QString& call)
    {
        HttpClientOptions o;
        o.connectTimeoutMs = 2000;
        o.receiveTimeoutMs = 2000;
        o.responseType = ResponseType::bytes;
        HttpClient client(o, env().clock);
        HttpRequest request;
        request.method = "POST";
        request.path = QStringLiteral("http://127.0.0.1:%1/fake/%2").arg(m_t->controlPort).arg(call);
        if (m_t->engine->clashSecret()) request.headers.set("Authorization", QStringLiteral("Bearer ") + *m_t->engine->clashSecret());
        auto send = [](HttpClient& c, HttpRequest r) -> QCoro::Task<int> {
            const HttpResponse response = co_await c.send(r);
            co_return response.status;
        };
        const std::optional<int> status = drive(env().clock, send(client, request), VpnTestEnv::kSpeed);
        QCOMPARE(status, std::optional<int>(204));
    }

    // The backend's policy and manifest, as the composition root gives them.
    void attachPolicyAndManifest()
    {
        ConnectivityPolicyService::Options po;
        po.extraCaCertificates = env().fixture.clientOptions().extraCaCertificates;
        m_policy = std::make_unique<ConnectivityPolicyService>(*env().host, env().clock, po);
        m_t->runVoid(m_policy->refresh());
        QVERIFY(m_policy->policy().has_value());
        HttpClientOptions mo = ProfilesService::defaultClientOptions();
        mo.extraCaCertificates = env().fixture.clientOptions().extraCaCertificates;
        m_profiles = std::make_unique<ProfilesService>(*env().host, env().storage, QStringLiteral("ru"), env().clock, mo);
        m_t->runVoid(m_profiles->refresh());
        QVERIFY(m_profiles->byMode(QStringLiteral("smart")).has_value());
        // The same service as before, now with both.
        auto loopbackDelayTest = [](VpnServiceOptions& o) { o.delayTestUrl = o.traceUrl; };
        restartServiceWith(*m_t, *m_t->engine, nullptr, loopbackDelayTest, [this](VpnServiceDeps& deps) {
            deps.connectivityPolicy = m_policy.get();
            deps.profiles = m_profiles.get();
        });
    }

private slots:
    void initTestCase() { VpnTestEnv::requireEngineStandIn(); }

    void init() { m_t = std::make_unique<VpnTestEnv>(); }

    void cleanup()
    {
        // The policy and the manifest go after the connection manager and before the account.
        if (m_policy || m_profiles) {
            // Every teardown still out (an engine's death, a disconnect) ends before the service goes.
            m_t->runVoid(vpn().shutdown());
            m_t->vpn.reset();
        }
        m_profiles.reset();
        m_policy.reset();
        m_t.reset();
    }

    // The engine vanishes while connected: within one watchdog period the status is
    // "disconnected", the system proxy points nowhere, and the event, telemetry and report say so.
    void engineDeathDisconnectsAndRestores()
    {
        const PerSessionMap<SystemProxySnapshot> before = WindowsSystemProxy::readCurrentPerSession();
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QVERIFY(WindowsSystemProxy::isPointingAt(m_t->proxyPort));
        QSignalSpy died(&vpn(), &VpnService::engineDiedEvent);

        QCOMPARE(killEnginesUnder(m_t->dir->path()), 1);
        const qint64 killedAt = env().clock.monotonicMs();
        QVERIFY2(m_t->runUntil([&] { return vpn().state().status != VpnStatus::connected; }), qPrintable(m_t->why()));
        // One period of the watchdog, and the time the process takes to be reaped.
        QVERIFY2(env().clock.monotonicMs() - killedAt <= 3000 + 1000,
                 qPrintable(QString::number(env().clock.monotonicMs() - killedAt)));
        QCOMPARE(vpn().state().status, VpnStatus::disconnected);
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("engine_died")));
        QVERIFY(!vpn().state().localProxyPort.has_value());
        QCOMPARE(vpn().state().uptimeMs, qint64(0));
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_t->proxyPort));
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession(), before);

        m_t->settle();
        QCOMPARE(died.count(), 1);
        QVERIFY(m_t->telemetryHas("vpn_engine_died"));
        QCOMPARE(m_t->reportsWith("engine_died"), 1);
        for (const auto& r : m_t->reports().reports)
            if (jsonString(r.body, "outcome") == QLatin1String("engine_died")) QCOMPARE(jsonString(r.body, "kind"), QStringLiteral("engine"));
        // The inert timers do nothing more; no second death is seen.
        m_t->settle(800);
        QCOMPARE(died.count(), 1);
        QCOMPARE(vpn().state().status, VpnStatus::disconnected);
    }

    // On a loaded machine the engine answers its control API later than any probe waits: it
    // is slow, not gone, and the connection stays up. Its process ending is seen within one
    // watchdog period, slow answers or not.
    void slowEngineStaysUntilItsProcessEnds()
    {
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QSignalSpy died(&vpn(), &VpnService::engineDiedEvent);
        // Real milliseconds, well beyond the control-API client's time-outs.
        holdProbesBriefly(true);
        tellEngine(QStringLiteral("slow?ms=4000"));
        const qint64 from = env().clock.monotonicMs();
        QVERIFY(m_t->runUntil([&] { return env().clock.monotonicMs() - from > 3 * 3000 || vpn().state().status != VpnStatus::connected; }));
        QCOMPARE(vpn().state().status, VpnStatus::connected);
        QCOMPARE(died.count(), 0);
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("connected")));

        QCOMPARE(killEnginesUnder(m_t->dir->path()), 1);
        const qint64 killedAt = env().clock.monotonicMs();
        QVERIFY2(m_t->runUntil([&] { return vpn().state().status != VpnStatus::connected; }), qPrintable(m_t->why()));
        QVERIFY2(env().clock.monotonicMs() - killedAt <= 3000 + 1000,
                 qPrintable(QString::number(env().clock.monotonicMs() - killedAt)));
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("engine_died")));
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_t->proxyPort));
    }

    // The engine is suspended while connected (the system reports its process stopped): once
    // the watchdog declares it dead it is stopped, so nothing runs or listens on the local
    // port when the freeze would have ended.
    void frozenEngineIsStoppedWhenDeclaredDead()
    {
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        const QList<int> pids = engineStandInPids(m_t->dir->path());
        QCOMPARE(pids.size(), 1);
        QCOMPARE(::kill(pids[0], SIGSTOP), 0);
        const bool declared = m_t->runUntil([&] { return vpn().state().status != VpnStatus::connected; });
        ::kill(pids[0], SIGCONT);
        QVERIFY2(declared, qPrintable(m_t->why()));
        QCOMPARE(vpn().state().status, VpnStatus::disconnected);
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("engine_died")));
        QVERIFY2(m_t->runUntil([&] { return engineStandInPids(m_t->dir->path()).isEmpty(); }, 8000),
                 "the engine declared dead still runs");
        QCOMPARE(drive(env().clock, m_t->engine->isRunning(), VpnTestEnv::kSpeed), std::optional<bool>(false));
        QTcpServer port;
        QVERIFY(port.listen(QHostAddress(QHostAddress::LocalHost), quint16(m_t->proxyPort)));
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_t->proxyPort));
        m_t->settle();
        QCOMPARE(m_t->reportsWith("engine_died"), 1);
    }

    // The first run of the self-check finds the subscription expired: the connection ends
    // and no self-check timer is left running behind it.
    void expiryDisconnectLeavesNoSelfCheck()
    {
        m_t->reports().policy["grace_sec"] = 8;
        m_t->reports().policy["probe_interval_sec"] = 4;
        attachPolicyAndManifest();
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QVERIFY(vpn().state().selfCheckActive);
        env().accounts().accounts[1001].subscriptionStatus = QStringLiteral("expired");
        m_t->runVoid(env().auth->refreshUser());
        QVERIFY(env().auth->user() && env().auth->user()->isSubscriptionExpired());
        QCOMPARE(vpn().state().status, VpnStatus::connected);

        QVERIFY2(m_t->runUntil([&] { return vpn().state().status == VpnStatus::disconnected; }, 20000), qPrintable(m_t->why()));
        QVERIFY(logHas(vpn().recentLogTail(), QStringLiteral("subscription expired mid-session")));
        QVERIFY(!vpn().state().selfCheckActive);
        m_t->settle(2000);
        QVERIFY(!vpn().state().selfCheckActive);
        QVERIFY(!logHas(vpn().recentLogTail(), QStringLiteral("connectivity probe: proxy path")));
    }

    // On hard bypass the reason is "volume_cut" once the account has no volume left; with
    // some left, or with no figure at all, it is not.
    void volumeCutReason_data()
    {
        QTest::addColumn<VpnProfile>("profile");
        QTest::addColumn<std::optional<double>>("remaining");
        QTest::addColumn<QString>("reason");
        QTest::newRow("used up") << VpnProfile::hardBypass << std::optional<double>(0.0) << "volume_cut";
        QTest::newRow("below zero") << VpnProfile::hardBypass << std::optional<double>(-0.5) << "volume_cut";
        QTest::newRow("some left") << VpnProfile::hardBypass << std::optional<double>(1.5) << "unclassified";
        QTest::newRow("no figure") << VpnProfile::hardBypass << std::optional<double>() << "unclassified";
        QTest::newRow("other profile") << VpnProfile::main << std::optional<double>(0.0) << "unclassified";
    }
    void volumeCutReason()
    {
        QFETCH(VpnProfile, profile);
        QFETCH(std::optional<double>, remaining);
        env().accounts().accounts[1001].xhttpRemainingGb = remaining;
        m_t->runVoid(env().auth->refreshUser());
        QCOMPARE(env().auth->user()->xhttpRemainingGb, remaining);
        vpn().selectProfile(profile);
        QTEST(vpn().noTrafficReason(), "reason");
    }

    // The first poll shows the selector's outbound without a failover event; a later change
    // of "now" gives exactly one event with the new tag.
    void selectorChangeGivesOneFailover()
    {
        Json entry = Json{{"id", "duo"}, {"engine", "singbox"}, {"config", twoNodeConfig()}};
        m_t->script(Json{{"*", Json{{"variants", Json::array({entry})}}}});
        QSignalSpy failover(&vpn(), &VpnService::failoverEvent);
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QVERIFY(m_t->runUntil([&] { return vpn().state().displayedChannelTag == std::optional<QString>(QStringLiteral("node-a")); }));
        QVERIFY(vpn().state().outboundLatencies.contains(QStringLiteral("node-a")));
        QVERIFY(!vpn().state().outboundLatencies.contains(QStringLiteral("proxy")));
        m_t->settle(400);
        QCOMPARE(failover.count(), 0);

        // The engine's own control API moves the selector, as the engine's failover would.
        ClashApiClient controlApi(env().clock, QStringLiteral("http://127.0.0.1:%1").arg(m_t->controlPort));
        controlApi.setSecret(m_t->engine->clashSecret());
        auto select = [](ClashApiClient& api) -> QCoro::Task<bool> {
            const bool ok = co_await api.selectOutbound(QStringLiteral("node-b"));
            co_return ok;
        };
        QCOMPARE(drive(env().clock, select(controlApi), VpnTestEnv::kSpeed), std::optional<bool>(true));
        QVERIFY(m_t->runUntil([&] { return failover.count() > 0; }, 10000));
        m_t->settle(600); // several more polls of the same answer
        QCOMPARE(failover.count(), 1);
        QCOMPARE(failover.at(0).at(0).toString(), QStringLiteral("node-b"));
        QCOMPARE(vpn().state().displayedChannelTag, std::optional<QString>(QStringLiteral("node-b")));

        // After a disconnect the poll stops and the channel is forgotten.
        m_t->runVoid(vpn().disconnect());
        QVERIFY(!vpn().state().displayedChannelTag.has_value());
        m_t->settle(300);
        QCOMPARE(failover.count(), 1);
    }

    // On the smart profile a variant that stops carrying traffic is left for the next one
    // after the threshold, with a "no_traffic" report; a switched-to variant that passed once
    // and fails again within the cool-down waits for it, then moves on.
    void smartProfileSwitchesAndRespectsThrottle()
    {
        // Shorter runs keep the cool-down well apart from the connects in between.
        m_t->reports().policy["grace_sec"] = 2;
        m_t->reports().policy["probe_interval_sec"] = 4;
        m_t->reports().policy["probe_timeout_sec"] = 2;
        attachPolicyAndManifest();
        vpn().selectProfile(VpnProfile::smart);
        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"alpha", "works"}, {"beta", "works"}, {"gamma", "works"}})}}}});
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QCOMPARE(vpn().state().currentVariant->id, QStringLiteral("alpha"));
        QVERIFY(vpn().state().selfCheckActive);
        setStalled(true);
        const qint64 stalledAt = env().clock.monotonicMs();

        QVERIFY2(m_t->runUntil([&] { return vpn().state().status == VpnStatus::connected && vpn().state().currentVariant
                                       && vpn().state().currentVariant->id == QLatin1String("beta"); }, 40000),
                 qPrintable(m_t->why()));
        // Grace, then three runs an interval apart.
        QVERIFY(env().clock.monotonicMs() - stalledAt >= 2000 + 2 * 4000);
        QVERIFY(logHas(vpn().recentLogTail(), QStringLiteral("variant-cascade: smart/alpha → smart/beta (bundle-driven, 3 variants)")));
        m_t->settle();
        QCOMPARE(m_t->reportsWith("no_traffic"), 1);
        for (const auto& r : m_t->reports().reports) {
            if (jsonString(r.body, "outcome") != QLatin1String("no_traffic")) continue;
            QCOMPARE(jsonString(r.body, "variant"), QStringLiteral("alpha"));
            QCOMPARE(jsonString(r.body, "switched_to_variant"), QStringLiteral("beta"));
            QCOMPARE(jsonString(r.body, "user_action"), QStringLiteral("auto"));
            QCOMPARE(r.body["probe_fails"].get<int>(), 3);
        }

        // beta passes its first run, then stops carrying traffic within the cool-down.
        QVERIFY2(m_t->runUntil([&] { return vpn().state().probePassedSinceStart; }, 20000), qPrintable(m_t->why()));
        setStalled(true);
        QVERIFY2(m_t->runUntil([&] { return logHas(vpn().recentLogTail(), QStringLiteral("variant-cascade: throttled (last auto-switch ")); }, 40000),
                 qPrintable(m_t->why()));
        QCOMPARE(vpn().state().currentVariant->id, QStringLiteral("beta"));
        QCOMPARE(m_t->reportsWith("no_traffic"), 1);

        // Past the cool-down the next failed run switches on.
        QVERIFY2(m_t->runUntil([&] { return vpn().state().status == VpnStatus::connected && vpn().state().currentVariant
                                       && vpn().state().currentVariant->id == QLatin1String("gamma"); }, 40000),
                 qPrintable(m_t->why()));
        m_t->settle();
        QCOMPARE(m_t->reportsWith("no_traffic"), 2);
    }

    // A profile that is not smart only logs: the count starts again, nothing switches.
    void nonSmartProfileOnlyLogs()
    {
        attachPolicyAndManifest();
        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"alpha", "works"}, {"beta", "works"}})}}}});
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        const qint64 generation = vpn().state().connectGeneration;
        setStalled(true);
        const QString line = QStringLiteral("auto-switching disabled for ");
        QVERIFY2(m_t->runUntil([&] { return logHas(vpn().recentLogTail(), line); }, 40000), qPrintable(m_t->why()));
        QCOMPARE(logCount(vpn().recentLogTail(), line), 1);
        QCOMPARE(vpn().state().probeFailCount, 0);
        QCOMPARE(vpn().state().status, VpnStatus::connected);
        QCOMPARE(vpn().state().currentVariant->id, QStringLiteral("alpha"));
        QCOMPARE(vpn().state().connectGeneration, generation);
        m_t->settle();
        QCOMPARE(m_t->reportsWith("no_traffic"), 0);
    }

    // On the hard-bypass profile an account answer without remaining traffic moves the
    // connection to the antiblock profile at the next quota tick.
    void exhaustedQuotaMovesToAntiblock()
    {
        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"paid", "works"}})}}}});
        vpn().selectProfile(VpnProfile::hardBypass);
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QSignalSpy exhausted(&vpn(), &VpnService::xhttpQuotaExhaustedEvent);
        // Sampled after the connect returned, so up to a few virtual seconds after the timer started.
        const qint64 afterConnect = env().clock.monotonicMs();
        QVERIFY2(m_t->runUntil([&] { return vpn().state().profile == VpnProfile::antiblock; }, 20000), qPrintable(m_t->why()));
        // The first tick comes one period after the connect, not at the start itself.
        QVERIFY(env().clock.monotonicMs() - afterConnect >= 30000);
        QVERIFY(logHas(vpn().recentLogTail(), QStringLiteral("xhttp quota exhausted — auto-switching to antiblock")));
        m_t->settle(100);
        QCOMPARE(exhausted.count(), 1);
        QVERIFY2(m_t->runUntil([&] { return vpn().state().status == VpnStatus::connected; }, 30000), qPrintable(m_t->why()));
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
            return int(std::count_if(m_t->telemetry.begin(), m_t->telemetry.end(),
                                     [](const auto& e) { return e.first == QLatin1String("reality_handshake_fail"); }));
        };
        vpn().onSingboxObservation(obs(SingboxLogObservationKind::realityFail, QStringLiteral("node-3"), true));
        vpn().onSingboxObservation(obs(SingboxLogObservationKind::realityFail, QStringLiteral("node-3"), true));
        QCOMPARE(vpn().state().realityFailCounts.value(QStringLiteral("node-3|auth_fail")), 2);
        QCOMPARE(fails(), 1);
        QCOMPARE(vpn().state().observedOutboundTag, std::optional<QString>(QStringLiteral("node-3")));
        QCOMPARE(vpn().state().observedSni, std::optional<QString>(QStringLiteral("edge.example.test")));

        vpn().onSingboxObservation(obs(SingboxLogObservationKind::tcpTimeout, std::nullopt, false));
        vpn().onSingboxObservation(obs(SingboxLogObservationKind::tlsFail, QStringLiteral("node-3"), false));
        QCOMPARE(fails(), 1);
        vpn().onSingboxObservation(obs(SingboxLogObservationKind::tcpTimeout, std::nullopt, true));
        QCOMPARE(vpn().state().realityFailCounts.value(QStringLiteral("?|tcp_timeout")), 1); // no channel, no tag
        QCOMPARE(fails(), 2);

        for (int i = 0; i < 2; ++i)
            vpn().onSingboxObservation(obs(SingboxLogObservationKind::tlsFragmentUnsupported, std::nullopt, false));
        QVERIFY(vpn().state().tlsFragmentUnsupported);
        QCOMPARE(int(std::count_if(m_t->telemetry.begin(), m_t->telemetry.end(),
                                   [](const auto& e) { return e.first == QLatin1String("tls_fragment_unsupported"); })),
                 1);
    }

    // A disconnect while a run waits for its probes: the next connection starts from zero and
    // the old run's failure moves nothing.
    void earlierConnectionsRunDoesNotCount()
    {
        attachPolicyAndManifest();
        vpn().selectProfile(VpnProfile::smart);
        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"alpha", "works"}, {"beta", "works"}})}}}});
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        setStalled(true);
        // Two failed runs, and the third under way.
        QVERIFY(m_t->runUntil([&] { return vpn().state().probeFailCount == 2; }, 40000));
        const int probes = logCount(vpn().recentLogTail(), QStringLiteral("connectivity probe: proxy path"));
        QVERIFY(m_t->runUntil([&] { return logCount(vpn().recentLogTail(), QStringLiteral("connectivity probe: proxy path")) > probes; }, 20000));
        m_t->runVoid(vpn().disconnect());
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QCOMPARE(vpn().state().probeFailCount, 0);
        m_t->settle(800); // the old run's time-out passes
        QCOMPARE(vpn().state().probeFailCount, 0);
        QCOMPARE(vpn().state().currentVariant->id, QStringLiteral("alpha"));
        QVERIFY(!logHas(vpn().recentLogTail(), QStringLiteral("variant-cascade: smart/alpha")));
    }
};

QTEST_GUILESS_MAIN(TestVpnSupervision)
#include "test_vpn_supervision.moc"

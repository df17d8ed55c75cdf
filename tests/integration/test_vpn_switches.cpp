// The connection manager's choices end to end on loopback: imported sessions, profile
// switches, the proxy-mode and TLS-fragment switches, the account refusals, the connect
// events and the countries list.
#include <QSignalSpy>
#include <QTest>

#include "routes_subscription.h"
#include "vpn_test_env.h"

using namespace enginetest;

namespace {
// The account part of the subscription path. Tests look up backend requests by this path, so it
// has to belong to the account the environment connects with, or the counts of 1 below would be 0.
const QString kDemoUuid = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");

// The properties of the last telemetry event of that name.
std::optional<Json> lastEvent(const QList<QPair<QString, Json>>& events, const char* name)
{
    // Searches from the newest event backwards, so after two connects in one test the caller gets
    // the event of the second.
    for (auto it = events.crbegin(); it != events.crend(); ++it)
        if (it->first == QLatin1String(name)) return it->second;
    // Callers check the optional before they dereference it, so a missing event fails the test
    // instead of crashing it.
    return std::nullopt;
}

// Runs the switch; true when it threw.
QCoro::Task<bool> switchThrows(VpnService& vpn, bool proxySwitch, bool on)
{
    // An exception from the awaited switch is rethrown at the co_await and turned into a plain
    // bool, which QCOMPARE can check. The task keeps only a reference to vpn, so the service must
    // outlive it.
    try {
        if (proxySwitch) co_await vpn.setProxyMode(on);
        else co_await vpn.setTlsFragmentOff(on);
    } catch (...) {
        co_return true;
    }
    co_return false;
}
}

// QtTest calls init and cleanup around each test function and each data row, so a script, failing
// key or changed account from one case cannot reach the next. The environment exists only between
// those two calls, which is why the helpers fetch the service through m_t every time.
class TestVpnSwitches : public QObject {
    Q_OBJECT

    std::unique_ptr<VpnTestEnv> m_t;

    VpnService& vpn() { return *m_t->vpn; }
    AuthTestEnv& env() { return *m_t->env; }

    // Connects on a one-node configuration that is handed over directly, with the id that later
    // shows up as activeManualProfileId. It does not check the outcome; the caller has to look at
    // the status.
    void connectImported(const QString& id)
    {
        const QString config = jsonText(devSingboxConfig(QStringLiteral("works"), {QStringLiteral("node-1")}));
        m_t->runVoid(vpn().connectWithRawConfig(config, id));
    }

private slots:
    void initTestCase() { VpnTestEnv::requireEngineStandIn(); }
    void init() { m_t = std::make_unique<VpnTestEnv>(); }
    void cleanup() { m_t.reset(); }

    // An imported profile connects on its own configuration, without the subscription;
    // picking a built-in profile then leaves it for an account connect on that profile.
    void builtInPickLeavesImportedSession()
    {
        // Drops whatever was requested during set-up, so that the emptiness check below speaks for
        // the imported connect alone.
        env().backend().clearRequests();
        connectImported(QStringLiteral("imp-1"));
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QCOMPARE(vpn().state().activeManualProfileId, std::optional<QString>(QStringLiteral("imp-1")));
        QCOMPARE(vpn().state().localProxyPort, std::optional<int>(m_t->proxyPort));
        QVERIFY(env().backend().requestsTo(devSubscriptionPath(kDemoUuid)).isEmpty());

        // The spy has to exist before the pick, or a failure signalled early in the switch would
        // go uncounted.
        QSignalSpy failures(&vpn(), &VpnService::profileSwitchFailure);
        vpn().selectProfile(VpnProfile::speed);
        // The status alone proves nothing here, because the imported session is already connected
        // when the pick is made. The switch counts as done only when the manual id and the pending
        // label are gone as well.
        QVERIFY2(m_t->runUntil([&] {
            return vpn().state().status == VpnStatus::connected && !vpn().state().activeManualProfileId && !vpn().state().pendingSwitchLabel;
        }), qPrintable(m_t->why()));
        QCOMPARE(vpn().state().profile, VpnProfile::speed);
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("profile=speed mode=speed")));
        // The imported connect asked for no subscription, so this single request belongs to the
        // account connect that followed.
        QCOMPARE(env().backend().requestsTo(devSubscriptionPath(kDemoUuid)).size(), 1);
        // Gives a late failure signal the chance to arrive before the count is read.
        m_t->settle(100);
        QCOMPARE(failures.count(), 0);
    }

    // The same built-in profile as before the import also switches.
    void samePickLeavesImportedSession()
    {
        // The pick below names the profile that is already set. Only the manual id tells the two
        // sessions apart, so comparing profiles alone would make the pick do nothing.
        QCOMPARE(vpn().state().profile, VpnProfile::main);
        connectImported(QStringLiteral("imp-2"));
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        vpn().selectProfile(VpnProfile::main);
        QVERIFY2(m_t->runUntil([&] { return vpn().state().status == VpnStatus::connected && !vpn().state().activeManualProfileId; }),
                 qPrintable(m_t->why()));
        // For main the log names the mode auto, whereas speed is logged with its own name as the
        // mode.
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("profile=main mode=auto")));
    }

    // A switch whose connect fails says so once, with the title of the asked profile.
    void failedSwitchIsReported_data()
    {
        // The same failing switch is started once from an account session and once from an
        // imported one; both must end alike.
        QTest::addColumn<bool>("fromImported");
        QTest::newRow("from account") << false;
        QTest::newRow("from imported") << true;
    }
    void failedSwitchIsReported()
    {
        QFETCH(bool, fromImported);
        // Only the speed entry is scripted to fail, so the first connect, on another profile or on
        // an imported configuration, still succeeds.
        m_t->script(Json{{"speed", Json{{"variants", singboxVariants({{"only", "fail_start"}})}}}});
        if (fromImported) connectImported(QStringLiteral("imp-3"));
        else m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));

        QSignalSpy failures(&vpn(), &VpnService::profileSwitchFailure);
        vpn().selectProfile(VpnProfile::speed);
        // Read directly after the call with no waiting in between, so the label must be set before
        // selectProfile returns.
        QCOMPARE(vpn().state().pendingSwitchLabel, std::optional<QString>(vpnProfileTitle(VpnProfile::speed)));
        QVERIFY2(m_t->runUntil([&] { return vpn().state().status == VpnStatus::error; }), qPrintable(m_t->why()));
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(QStringLiteral("engine_rejected_config")));
        // The failed switch does not fall back to the imported session it came from.
        QVERIFY(!vpn().state().activeManualProfileId);
        // wait() reports only signals that arrive during the wait, so a failure already recorded
        // makes it run out after 2000 ms and the count decides. Should a second signal come in
        // that time, wait() returns true, but the count is then 2 and the next check fails.
        QVERIFY(failures.wait(2000) || failures.count() == 1);
        QCOMPARE(failures.count(), 1);
        QCOMPARE(failures.at(0).at(0).toString(), vpnProfileTitle(VpnProfile::speed));
        QVERIFY(!vpn().state().pendingSwitchLabel);
    }

    // An imported session on the hard-bypass profile is no paid traffic: no quota poll moves it.
    void importedSessionHasNoQuotaPoll()
    {
        // The profile is picked before the import, so the state holds hardBypass and a manual id
        // together, which is the combination under test.
        vpn().selectProfile(VpnProfile::hardBypass);
        connectImported(QStringLiteral("imp-4"));
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QSignalSpy exhausted(&vpn(), &VpnService::xhttpQuotaExhaustedEvent);
        // The span is measured on the environment's clock. Starting from 5000 ms, the condition is
        // still false at 105000 and true at 105001; the 40000 is the separate limit of runUntil.
        const qint64 from = env().clock.monotonicMs();
        QVERIFY(m_t->runUntil([&] { return env().clock.monotonicMs() - from > 100000; }, 40000));
        QCOMPARE(exhausted.count(), 0);
        QCOMPARE(vpn().state().status, VpnStatus::connected);
        QCOMPARE(vpn().state().profile, VpnProfile::hardBypass);
        QCOMPARE(vpn().state().activeManualProfileId, std::optional<QString>(QStringLiteral("imp-4")));
        QVERIFY(!logHas(vpn().recentLogTail(), QStringLiteral("xhttp quota exhausted")));
    }

    // Turning TLS fragmentation off is stored, reconnects, tells the backend and strips it.
    void tlsFragmentSwitchReconnects()
    {
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        // The session is connected both before and after the switch, so only a higher generation
        // shows that it really reconnected.
        const qint64 generation = vpn().state().connectGeneration;
        // Removes the first connect's subscription request, so the one found later is the
        // reconnect's and carries the header.
        env().backend().clearRequests();

        m_t->runVoid(vpn().setTlsFragmentOff(true));
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QVERIFY(vpn().state().tlsFragmentOff);
        QVERIFY(vpn().state().connectGeneration > generation);
        QCOMPARE(env().store.values.value(QStringLiteral("tls_fragment_off_v1")), QStringLiteral("1"));
        const auto requests = env().backend().requestsTo(devSubscriptionPath(kDemoUuid));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).header("X-Client-Override"), QStringLiteral("tls-fragment-off"));
        // The header only informs the backend; this log line shows that the client also edits the
        // configuration it received.
        QVERIFY(logHas(vpn().lastConnectAttemptLog(), QStringLiteral("tls_fragment stripped from config")));

        // A new process reads it back.
        m_t->runVoid(vpn().disconnect());
        m_t->startService();
        QVERIFY(vpn().state().tlsFragmentOff);
    }

    // A switch whose store write fails keeps the old value in memory and store, throws
    // nothing and does not reconnect.
    void failedStoreWriteKeepsSwitch_data()
    {
        // One body serves both switches; the flag selects the setter, the store key and the state
        // field.
        QTest::addColumn<bool>("proxySwitch");
        QTest::newRow("proxy mode") << true;
        QTest::newRow("TLS fragment") << false;
    }
    void failedStoreWriteKeepsSwitch()
    {
        QFETCH(bool, proxySwitch);
        const QString key = proxySwitch ? QStringLiteral("proxy_mode_enabled_v1") : QStringLiteral("tls_fragment_off_v1");
        // The current value is read, not assumed, and the test asks for its opposite, so it holds
        // whichever way the switch stands at the start.
        const bool before = proxySwitch ? vpn().state().proxyMode : vpn().state().tlsFragmentOff;
        const QString stored = env().store.values.value(key);
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        const qint64 generation = vpn().state().connectGeneration;

        // Set after the connect, so that the switch's own write is the one that fails.
        env().store.failingKeys.insert(key);
        // False means that no exception came out. The caller can notice the failed write only by
        // the value that did not change.
        QCOMPARE(m_t->run(switchThrows(vpn(), proxySwitch, !before)), false);
        QCOMPARE(proxySwitch ? vpn().state().proxyMode : vpn().state().tlsFragmentOff, before);
        QCOMPARE(env().store.values.value(key), stored);
        // An unchanged generation rules out a quick reconnect, which the connected status by
        // itself would hide.
        QCOMPARE(vpn().state().connectGeneration, generation);
        QCOMPARE(vpn().state().status, VpnStatus::connected);

        // Once the store works again the switch goes through.
        env().store.failingKeys.clear();
        QCOMPARE(m_t->run(switchThrows(vpn(), proxySwitch, !before)), false);
        QCOMPARE(proxySwitch ? vpn().state().proxyMode : vpn().state().tlsFragmentOff, !before);
        // The flag is stored as text: with before false the switch asks for true and "1" is
        // stored; with before true it is "0".
        QCOMPARE(env().store.values.value(key), !before ? QStringLiteral("1") : QStringLiteral("0"));
    }

    // The account refusals end the attempt as "disconnected" with their verdict and event.
    void refusals_data()
    {
        // kind selects how the refusal is set up, and verdict is the code expected both in the
        // state and in the telemetry event.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("device limit") << "limit" << "device_limit";
        QTest::newRow("device revoked") << "revoked" << "device_revoked";
        QTest::newRow("subscription expired") << "expired" << "subscription_expired";
    }
    void refusals()
    {
        QFETCH(QString, kind);
        QFETCH(QString, verdict);
        // The device limit arrives as a scripted 403 answer whose message must reach the state
        // unchanged. The other two kinds alter the account data on the backend instead.
        if (kind == QLatin1String("limit"))
            m_t->script(Json{{"*", Json{{"status", 403},
                                        {"json", Json{{"error", "device_limit"}, {"message", "Лимит устройств"}, {"limit", 3}, {"current", 4}}}}}});
        else if (kind == QLatin1String("revoked"))
            env().accounts().deviceRevoked = true;
        else
            env().accounts().accounts[1001].subscriptionStatus = QStringLiteral("expired");

        m_t->runVoid(vpn().connect());
        m_t->settle(100);
        QCOMPARE(vpn().state().status, VpnStatus::disconnected);
        QCOMPARE(vpn().state().verdictCode, std::optional<QString>(verdict));
        // A refusal is told through the verdict code, not as an error, so the message stays unset.
        QVERIFY(!vpn().state().errorMessage);
        QVERIFY(!vpn().state().localProxyPort);
        // The result is optional, so this fails both when the engine still runs and when the query
        // gives no answer.
        QCOMPARE(drive(env().clock, m_t->engine->isRunning(), VpnTestEnv::kSpeed), std::optional<bool>(false));
        const std::optional<Json> fail = lastEvent(m_t->telemetry, "vpn_connect_fail");
        QVERIFY(fail);
        QCOMPARE(jsonString(*fail, "error_code"), verdict);
        // Just the limit row may leave a message; for the other two the field must be empty, not
        // an empty string.
        QCOMPARE(vpn().state().deviceLimitMessage,
                 kind == QLatin1String("limit") ? std::optional<QString>(QStringLiteral("Лимит устройств")) : std::nullopt);
        // A revoked device is signed out, while an expired account keeps its user, whose pointer
        // is checked before use.
        if (kind == QLatin1String("revoked")) QCOMPARE(env().auth->status(), AuthStatus::signedOut);
        if (kind == QLatin1String("expired")) QVERIFY(env().auth->user() && env().auth->user()->isSubscriptionExpired());
    }

    // The connect event names the TLS server name and the dial and handshake timings the
    // engine output showed during the attempt.
    void connectEventCarriesObservedTimings()
    {
        // The engine prints these lines at start. The first stands for the dial, the second for
        // the finished handshake, and its server_name is the value expected as sni_used.
        const Json scenario{{"linesAtStart", Json::array({"INFO outbound/vless[node-1]: tcp dial 203.0.113.7:443",
                                                          "INFO tls handshake done server_name=node-1.edge.trevalune.test ok"})}};
        Json entry{{"id", "seen"}, {"engine", "singbox"}, {"behaviour", "works"}, {"scenario", scenario}};
        m_t->script(Json{{"*", Json{{"variants", Json::array({entry})}}}});
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        QVERIFY(vpn().state().tcpDialMs && vpn().state().tlsHandshakeMs);
        const std::optional<Json> ok = lastEvent(m_t->telemetry, "vpn_connect_ok");
        QVERIFY(ok);
        QCOMPARE(jsonString(*ok, "sni_used"), QStringLiteral("node-1.edge.trevalune.test"));
        QVERIFY(ok->contains("tcp_dial_ms") && ok->contains("tls_handshake_ms"));
        QCOMPARE((*ok)["tcp_dial_ms"].get<qint64>(), *vpn().state().tcpDialMs);
        QCOMPARE((*ok)["tls_handshake_ms"].get<qint64>(), *vpn().state().tlsHandshakeMs);
        // Equal values are allowed: both lines appear at start, so a dial of 0 ms and a handshake
        // of 0 ms is a valid result.
        QVERIFY(*vpn().state().tcpDialMs >= 0 && *vpn().state().tlsHandshakeMs >= *vpn().state().tcpDialMs);

        // Nothing observed: the keys are left out.
        m_t->runVoid(vpn().disconnect());
        // This variant scripts no output lines. If the second connect sent no event, lastEvent
        // would return the first one, whose keys would fail the checks below.
        m_t->script(Json{{"*", Json{{"variants", singboxVariants({{"quiet", "works"}})}}}});
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        const std::optional<Json> quiet = lastEvent(m_t->telemetry, "vpn_connect_ok");
        QVERIFY(quiet);
        QVERIFY(!quiet->contains("sni_used") && !quiet->contains("tcp_dial_ms") && !quiet->contains("tls_handshake_ms"));
    }

    // A countries configuration that is not JSON offers no country and forgets the pick.
    void countriesConfigNotJson()
    {
        // Stores a pick first; without it the closing checks would pass on a state that never had
        // one.
        m_t->runVoid(vpn().pickCountry(QStringLiteral("nl-1")));
        QCOMPARE(env().store.values.value(QStringLiteral("country_outbound_tag_v1")), QStringLiteral("nl-1"));
        // The configuration is given as a string, which lets it hold text that a Json object could
        // not represent.
        Json entry{{"id", "broken"}, {"engine", "singbox"}, {"config", "{ this is not json"}};
        m_t->script(Json{{"countries", Json{{"variants", Json::array({entry})}}}});
        m_t->runVoid(vpn().prefetchCountries());
        QVERIFY(vpn().state().availableCountries.isEmpty());
        // Loading must end on this path too, not only after a usable answer.
        QVERIFY(!vpn().state().countriesLoading);
        QVERIFY(!vpn().state().pickedCountry);
        QVERIFY(!env().store.values.contains(QStringLiteral("country_outbound_tag_v1")));
    }
};

QTEST_GUILESS_MAIN(TestVpnSwitches)
#include "test_vpn_switches.moc"

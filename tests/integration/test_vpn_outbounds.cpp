// Choosing where the traffic leaves, end to end: the local backend serves the countries
// bundle, the engine stand-in runs it and its control API takes the selector switches.
#include <QTest>

#include "routes_subscription.h"
#include "vpn_test_env.h"

namespace {

// The countries bundle's first variant, with the given selector members.
Json countriesBundle(const Json& members)
{
    Json config = devSingboxConfig(QStringLiteral("works"), {QStringLiteral("DE"), QStringLiteral("NL")});
    config["outbounds"][0]["outbounds"] = members;
    return Json{{"variants", Json::array({Json{{"id", "countries-1"}, {"engine", "singbox"}, {"config", config}}})}};
}

// A manual-profile bundle whose selector offers node-a (the default) and node-b.
Json manualBundle(const Json& scenario = Json::object())
{
    const Json config = devSingboxConfig(QStringLiteral("works"), {QStringLiteral("node-a"), QStringLiteral("node-b")},
                                         QStringLiteral("node-a"), scenario);
    return Json{{"variants", Json::array({Json{{"id", "manual-1"}, {"engine", "singbox"}, {"config", config}}})}};
}

}

class TestVpnOutbounds : public QObject {
    Q_OBJECT

    std::unique_ptr<VpnTestEnv> m_t;

    VpnService& vpn() { return *m_t->vpn; }
    StorageService& storage() { return m_t->env->storage; }
    QList<DevRequest> subscriptionRequests() const
    {
        return m_t->env->backend().requestsTo(devSubscriptionPath(*m_t->env->auth->user()->xrayUuid));
    }
    std::optional<QString> stored(bool country)
    {
        return m_t->run(country ? storage().readCountryOutboundTag() : storage().readManualOutboundTag());
    }

    // What the running engine says of its selector, and the choices made through its API.
    std::optional<QString> engineNow()
    {
        ClashApiClient api(m_t->env->clock, QStringLiteral("http://127.0.0.1:%1").arg(m_t->controlPort));
        api.setSecret(m_t->engine->clashSecret());
        const std::optional<ProxySelectorState> state = m_t->run(api.fetchSelector());
        return state ? std::optional<QString>(state->now) : std::nullopt;
    }
    int selectionCount()
    {
        HttpClientOptions o;
        o.connectTimeoutMs = 2000;
        o.receiveTimeoutMs = 2000;
        HttpClient client(o, m_t->env->clock);
        HttpRequest request;
        request.path = QStringLiteral("http://127.0.0.1:%1/fake/selections").arg(m_t->controlPort);
        if (const auto secret = m_t->engine->clashSecret()) request.headers.set("Authorization", QStringLiteral("Bearer ") + *secret);
        auto send = [](HttpClient& c, HttpRequest r) -> QCoro::Task<int> {
            const HttpResponse response = co_await c.send(r);
            const Json body = parseJson(response.body);
            co_return int(body["selections"].size());
        };
        return m_t->run(send(client, request));
    }

    void connectOn(VpnProfile profile)
    {
        vpn().selectProfile(profile);
        QVERIFY(m_t->runUntil([&] { return !vpn().state().countriesLoading; }));
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
    }

private slots:
    void initTestCase() { VpnTestEnv::requireEngineStandIn(); }
    void init() { m_t = std::make_unique<VpnTestEnv>(); }
    void cleanup() { m_t.reset(); }

    // The countries are the first selector's members without empty tags and "direct"; the
    // request is a probe without the picked country; a stored pick the list lacks is forgotten.
    void prefetchOffersTheSelectorsCountries()
    {
        m_t->script(Json{{"countries", countriesBundle(Json::array({"DE", "direct", "", "NL"}))}});
        m_t->runVoid(storage().writeCountryOutboundTag(QStringLiteral("FI")));
        m_t->env->backend().clearRequests();

        m_t->runVoid(vpn().prefetchCountries());
        QCOMPARE(vpn().state().availableCountries, (QStringList{QStringLiteral("DE"), QStringLiteral("NL")}));
        QVERIFY(!vpn().state().countriesLoading);
        QCOMPARE(vpn().state().pickedCountry, std::optional<QString>(QStringLiteral("DE")));
        QCOMPARE(stored(true), std::nullopt);

        const QList<DevRequest> requests = subscriptionRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].header("X-Trev-Probe"), QStringLiteral("1"));
        const QStringList keys = [&] {
            QStringList k;
            for (const auto& item : requests[0].query.queryItems()) k << item.first;
            return k;
        }();
        QStringList expected{"mode", "device_id", "dns", "bundle"};
        if (!subscriptionDeviceId()) expected.removeOne("device_id");
        QCOMPARE(keys, expected);
        QCOMPARE(requests[0].query.queryItemValue("mode"), QStringLiteral("countries"));
    }

    // A 404 for the countries mode lists nothing: the probe never falls back to "auto".
    void prefetchNeverRetriesWithAuto()
    {
        m_t->script(Json{{"countries", Json{{"status", 404}}}});
        m_t->runVoid(vpn().pickCountry(QStringLiteral("NL")));
        m_t->env->backend().clearRequests();

        m_t->runVoid(vpn().prefetchCountries());
        QVERIFY(vpn().state().availableCountries.isEmpty());
        QCOMPARE(subscriptionRequests().size(), 1);
        QVERIFY(logHas(vpn().recentLogTail(), QStringLiteral("countries pre-fetch failed: HTTP 404 from ")));
        // A failed fetch keeps the pick.
        QCOMPARE(vpn().state().pickedCountry, std::optional<QString>(QStringLiteral("NL")));
        QCOMPARE(stored(true), std::optional<QString>(QStringLiteral("NL")));
    }

    void prefetchWithoutAccountMakesNoRequest()
    {
        m_t->runVoid(m_t->env->auth->signOut());
        m_t->env->backend().clearRequests();
        m_t->runVoid(vpn().prefetchCountries());
        QVERIFY(vpn().state().availableCountries.isEmpty());
        QVERIFY(!vpn().state().countriesLoading);
        for (const DevRequest& r : m_t->env->backend().requests()) QVERIFY2(!r.path.startsWith("/sub/"), qPrintable(r.path));
    }

    // The picked country goes into the next connect's request and the engine starts on it;
    // the restore then finds it current and sends no switch.
    void pickedCountryIsWhereTheNextConnectStarts()
    {
        m_t->runVoid(vpn().prefetchCountries());
        QCOMPARE(vpn().state().availableCountries,
                 (QStringList{QStringLiteral("de-1"), QStringLiteral("nl-1"), QStringLiteral("fi-1")}));
        m_t->runVoid(vpn().pickCountry(QStringLiteral("fi-1")));
        QCOMPARE(stored(true), std::optional<QString>(QStringLiteral("fi-1")));
        m_t->env->backend().clearRequests();

        connectOn(VpnProfile::countries);
        QVERIFY(m_t->runUntil([&] { return vpn().state().countryOutboundTag.has_value(); }));
        QCOMPARE(vpn().state().countryOutboundTag, std::optional<QString>(QStringLiteral("fi-1")));
        QCOMPARE(engineNow(), std::optional<QString>(QStringLiteral("fi-1")));
        QCOMPARE(selectionCount(), 0);

        bool sentSelected = false;
        for (const DevRequest& r : subscriptionRequests())
            if (r.header("X-Trev-Probe").isEmpty()) sentSelected = r.query.queryItemValue("selected") == QLatin1String("fi-1");
        QVERIFY(sentSelected);

        m_t->runVoid(vpn().disconnect());
        QCOMPARE(vpn().state().countryOutboundTag, std::nullopt);
    }

    // A live switch is sent to the engine and stored only when the engine took it.
    void liveCountrySwitchStoresOnlyOnSuccess()
    {
        connectOn(VpnProfile::countries);
        QVERIFY(m_t->runUntil([&] { return vpn().state().countryOutboundTag.has_value(); }));

        QVERIFY(m_t->run(vpn().selectCountryOutbound(QStringLiteral("nl-1"))));
        QCOMPARE(vpn().state().countryOutboundTag, std::optional<QString>(QStringLiteral("nl-1")));
        QCOMPARE(stored(true), std::optional<QString>(QStringLiteral("nl-1")));
        QCOMPARE(engineNow(), std::optional<QString>(QStringLiteral("nl-1")));

        QVERIFY(!m_t->run(vpn().selectCountryOutbound(QStringLiteral("xx-9"))));
        QCOMPARE(vpn().state().countryOutboundTag, std::optional<QString>(QStringLiteral("nl-1")));
        QCOMPARE(stored(true), std::optional<QString>(QStringLiteral("nl-1")));
        // The country switch is not the pick for the next connect.
        QCOMPARE(vpn().state().pickedCountry, std::optional<QString>(QStringLiteral("de-1")));
    }

    // The manual server stored last time is set with exactly one switch after connect; one
    // the selector no longer offers is dropped from the store.
    void manualServerIsRestoredAfterConnect_data()
    {
        QTest::addColumn<QString>("storedTag");
        QTest::addColumn<int>("readFailures");
        QTest::addColumn<QString>("expectedNow");
        QTest::addColumn<int>("switches");
        QTest::addColumn<bool>("keptInStore");
        QTest::newRow("offered") << "node-b" << 0 << "node-b" << 1 << true;
        QTest::newRow("already current") << "node-a" << 0 << "node-a" << 0 << true;
        QTest::newRow("no longer offered") << "node-z" << 0 << "node-a" << 0 << false;
        QTest::newRow("control API answers on the second read") << "node-b" << 1 << "node-b" << 1 << true;
    }
    void manualServerIsRestoredAfterConnect()
    {
        QFETCH(QString, storedTag);
        QFETCH(int, readFailures);
        QFETCH(QString, expectedNow);
        QFETCH(int, switches);
        QFETCH(bool, keptInStore);
        m_t->script(Json{{"manual", manualBundle(Json{{"outboundReadFailures", readFailures}})}});
        m_t->runVoid(storage().writeManualOutboundTag(storedTag));

        connectOn(VpnProfile::manual);
        QVERIFY(m_t->runUntil([&] { return vpn().state().manualOutboundTag == std::optional<QString>(expectedNow); }));
        m_t->settle(300);
        QCOMPARE(vpn().state().manualOutboundTag, std::optional<QString>(expectedNow));
        QCOMPARE(engineNow(), std::optional<QString>(expectedNow));
        QCOMPARE(selectionCount(), switches);
        QCOMPARE(stored(false), keptInStore ? std::optional<QString>(storedTag) : std::nullopt);
        QCOMPARE(logHas(vpn().recentLogTail(), QStringLiteral("manual outbound: persisted tag \"node-z\" not in current selector — clearing")),
                 !keptInStore);
    }

    // A control API that never answers the selector read leaves the server's default and
    // keeps the stored choice.
    void unreachableControlApiKeepsTheStoredChoice()
    {
        m_t->script(Json{{"manual", manualBundle(Json{{"outboundReadFailures", 2}})}});
        m_t->runVoid(storage().writeManualOutboundTag(QStringLiteral("node-b")));

        connectOn(VpnProfile::manual);
        QVERIFY(m_t->runUntil([&] {
            return logHas(vpn().recentLogTail(), QStringLiteral("manual outbound: clash-api unreachable, leaving on server default"));
        }));
        QCOMPARE(vpn().state().manualOutboundTag, std::nullopt);
        QCOMPARE(engineNow(), std::optional<QString>(QStringLiteral("node-a")));
        QCOMPARE(selectionCount(), 0);
        QCOMPARE(stored(false), std::optional<QString>(QStringLiteral("node-b")));

        // The manual sheet reads the running selector; a switch from it is stored.
        const std::optional<ProxySelectorState> state = m_t->run(vpn().fetchManualOutboundList());
        QVERIFY(state.has_value());
        QCOMPARE(state->all, (QStringList{QStringLiteral("node-a"), QStringLiteral("node-b")}));
        QVERIFY(m_t->run(vpn().selectManualOutbound(QStringLiteral("node-b"))));
        QCOMPARE(vpn().state().manualOutboundTag, std::optional<QString>(QStringLiteral("node-b")));
    }
};

QTEST_GUILESS_MAIN(TestVpnOutbounds)
#include "test_vpn_outbounds.moc"

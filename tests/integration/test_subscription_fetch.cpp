#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include "auth_test_env.h"
#include "backend_fixture.h"
#include "engine_test_support.h"
#include "memory_secure_store.h"
#include "profiles/vpn_bundle.h"
#include "routes_subscription.h"
#include "engines/singbox_config_patches.h"
#include "connection/subscription_fetch.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {
const QString kDemoUuid = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");

QString b64(const QString& s) { return QStringLiteral("base64:") + QString::fromLatin1(s.toUtf8().toBase64()); }

QStringList modesAsked(const DevBackend& backend)
{
    QStringList modes;
    for (const DevRequest& r : backend.requestsTo(devSubscriptionPath(kDemoUuid)))
        modes << r.query.queryItemValue(QStringLiteral("mode"));
    return modes;
}

// Runs an engine on a configuration until it prints its started line or exits; then a
// round trip through its SOCKS entrance on port shows the address it sends from.
struct EngineRun {
    bool started = false;
    QByteArray output;
    enginetest::RoundTrip trip;
};
EngineRun runEngine(const QString& program, const QStringList& args, const QByteArray& startedLine, quint16 port)
{
    EngineRun run;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    enginetest::spinUntil([&]() {
        run.output += p.readAll();
        return run.output.contains(startedLine) || p.state() == QProcess::NotRunning;
    }, 10000);
    run.started = run.output.contains(startedLine) && p.state() == QProcess::Running;
    if (run.started) run.trip = enginetest::socksRoundTrip(port);
    p.kill();
    p.waitForFinished(5000);
    return run;
}
}

// The subscription fetch against the local backend: answers, refusals, the "auto" retry and
// the host order over the ring and over the app configuration's sub-hosts.
class SubscriptionFetchIntegrationTest : public QObject {
    Q_OBJECT
    // Requests in flight outlive their client: the clock outlives every test.
    std::unique_ptr<VirtualClock> m_clock = std::make_unique<VirtualClock>(QDateTime::currentDateTimeUtc());
    std::unique_ptr<BackendFixture> m_a, m_b;
    quint16 m_closedPort = 0;
    QStringList m_log;

    HttpClientOptions subOptions() const
    {
        HttpClientOptions o = m_a->clientOptions();
        o.baseUrl.clear();
        return o;
    }
    QString closedBase() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_closedPort); }
    static void setBuiltIn(const QStringList& bases) { qputenv("TREVALUNE_DEV_BACKEND", bases.join(',').toUtf8()); }
    static void script(BackendFixture& f, const Json& doc) { f->setProperty("subscriptionScript", jsonText(doc)); }
    SubscriptionFetcher::Log logger()
    {
        return [this](const QString& line) { m_log << line; };
    }
    std::function<QCoro::Task<FetchedConfig>(QString)> connectTask(SubscriptionFetcher& f, const QString& mode)
    {
        return [&f, mode](QString base) {
            return f.fetchForConnect(base, kDemoUuid, SubscriptionQuery{mode, QStringLiteral("dev-1"), std::nullopt},
                                     subscriptionHeaders(false, {}));
        };
    }

private slots:
    void initTestCase()
    {
        setSwallowedSink([](const QString&) {});
        m_a = std::make_unique<BackendFixture>();
        m_b = std::make_unique<BackendFixture>();
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        m_closedPort = probe.serverPort();
        probe.close();
        qputenv("TREVALUNE_DEV_SIGNING_KEYS", m_a->backend().signer().overrideEntry().toUtf8());
    }
    void cleanup()
    {
        for (BackendFixture* f : {m_a.get(), m_b.get()}) {
            f->backend().clearSwitches();
            f->backend().clearRequests();
            f->backend().setProperty("subscriptionScript", QVariant());
            f->backend().setProperty("appConfigDocument", QVariant());
        }
        m_log.clear();
        qunsetenv("TREVALUNE_DEV_BACKEND");
    }

    void answerWithModeHeaders()
    {
        script(*m_a, Json{{"smart", Json{{"headers", Json{{"X-Served-Mode", "auto"}, {"X-Asked-Mode", "smart"}}}}}});
        HttpClient client(subOptions(), *m_clock);
        SubscriptionFetcher fetcher(client, nullptr, logger(), *m_clock);
        QObject::connect(&fetcher, &SubscriptionFetcher::answered, this,
                         [this](const FetchedConfig& c) { m_log << "answer served=" + c.servedMode.value_or("-"); });
        const QString url = buildSubscriptionUrl(m_a->baseUrl(), kDemoUuid, SubscriptionQuery{"smart", QStringLiteral("dev-1"), {}});

        const FetchedConfig got = test::waitFor(fetcher.fetchConfig(url, false, subscriptionHeaders(true, {"singbox"})));
        QCOMPARE(got.servedMode, std::optional<QString>("auto"));
        QCOMPARE(got.askedMode, std::optional<QString>("smart"));
        QCOMPARE(got.requestedMode, std::optional<QString>("smart"));
        QVERIFY(!got.retriedWithAuto);
        QCOMPARE(m_log, (QStringList{"answer served=auto", "sub-fetch: backend substituted mode — asked=smart served=auto"}));
        const VpnBundle bundle = parseSubscriptionResponse(got.body, VpnProfile::smart);
        QCOMPARE(bundle.schema, QStringLiteral("bundle-1"));
        QCOMPARE(bundle.profile, QStringLiteral("auto"));
        QCOMPARE(bundle.variants.size(), 2);
        QCOMPARE(bundle.variants.at(0).id, QStringLiteral("sb-primary"));
        QVERIFY(configCacheWorthKeeping(got.body));

        const auto requests = m_a->backend().requestsTo(devSubscriptionPath(kDemoUuid));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).url.query(QUrl::FullyEncoded), QStringLiteral("mode=smart&device_id=dev-1&dns=new&bundle=1"));
        QCOMPARE(requests.at(0).header("X-Client-Override"), QStringLiteral("tls-fragment-off"));
        QCOMPARE(requests.at(0).header("X-Engine-Version"), QStringLiteral("singbox=1.13.13,xray=26.7.11"));
        QCOMPARE(requests.at(0).header("X-Engine-Allowed"), QStringLiteral("singbox"));
        QVERIFY(!requests.at(0).headers.contains("X-Trev-Probe"));

        // A probe says so; a body of spaces comes back as it is.
        script(*m_a, Json{{"*", Json{{"body", "   "}}}});
        m_log.clear();
        const FetchedConfig spaces = test::waitFor(fetcher.fetchConfig(url, true, subscriptionHeaders(false, {})));
        QCOMPARE(spaces.body, QStringLiteral("   "));
        QVERIFY(!spaces.askedMode);
        QCOMPARE(m_log, QStringList{"answer served=smart"});
        QCOMPARE(m_a->backend().requests().last().header("X-Trev-Probe"), QStringLiteral("1"));
    }

    void defaultAnswerRunsOnTheStandIn()
    {
        HttpClient client(subOptions(), *m_clock);
        SubscriptionFetcher fetcher(client, nullptr, logger(), *m_clock);
        const QString url = buildSubscriptionUrl(m_a->baseUrl(), kDemoUuid, SubscriptionQuery{"countries", {}, QStringLiteral("nl-1")});
        const FetchedConfig got = test::waitFor(fetcher.fetchConfig(url, false, subscriptionHeaders(false, {})));
        QCOMPARE(got.servedMode, std::optional<QString>("countries"));
        const VpnBundle bundle = parseSubscriptionResponse(got.body, VpnProfile::countries);
        QCOMPARE(bundle.variants.size(), 2);
        const Json config = parseJson(bundle.variants.at(0).config);
        QCOMPARE(jsonString(config["outbounds"][0], "tag"), QStringLiteral("proxy"));
        QCOMPARE(jsonString(config["outbounds"][0], "default"), QStringLiteral("nl-1"));
        QCOMPARE(jsonString(config["trevalune_fake_engine"], "dialFrom"), QStringLiteral("127.0.0.2"));
        QCOMPARE(jsonString(config["experimental"]["clash_api"], "external_controller"), QStringLiteral("127.0.0.1:9090"));

        // An unknown VPN user id is 404.
        const QString unknown = buildSubscriptionUrl(m_a->baseUrl(), "nobody", SubscriptionQuery{"auto", {}, {}});
        QVERIFY_THROWS_EXCEPTION(SubscriptionHttpError, test::waitFor(fetcher.fetchConfig(unknown, false, {})));
    }

    void variantConfigsRunOnTheEngines_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("peer");
        QTest::newRow("sing-box works") << "singbox" << "works" << true << "127.0.0.2";
        QTest::newRow("sing-box no capture") << "singbox" << "no_capture" << true << "127.0.0.1";
        QTest::newRow("sing-box fails to start") << "singbox" << "fail_start" << false << "";
        QTest::newRow("sing-box needs admin") << "singbox" << "needs_admin" << false << "";
        QTest::newRow("xray works") << "xray" << "works" << true << "127.0.0.2";
        QTest::newRow("xray no capture") << "xray" << "no_capture" << true << "127.0.0.1";
        QTest::newRow("xray fails to start") << "xray" << "fail_start" << false << "";
    }
    void variantConfigsRunOnTheEngines()
    {
        QFETCH(QString, engine);
        QFETCH(QString, behaviour);
        QFETCH(bool, started);
        QFETCH(QString, peer);
        QTemporaryDir dir;
        const quint16 port = enginetest::freePort();
        QString config;
        QString program;
        QStringList args;
        QByteArray startedLine;
        const QString path = dir.filePath("config.json");
        if (engine == "singbox") {
            // As in proxy mode, with the control API on a port of its own.
            Json c = devSingboxConfig(behaviour, {"node-1"});
            c["experimental"]["clash_api"]["external_controller"] = toStd(QStringLiteral("127.0.0.1:%1").arg(enginetest::freePort()));
            config = patchSingboxConfigForProxyMode(patchLegacySingboxConfig(jsonText(c)), port);
            program = QStringLiteral(TREVALUNE_BIN_DIR "/sing-box");
            args = QStringList{"run", "-c", path, "--disable-color"};
            startedLine = "sing-box started";
        } else {
            if (!QFileInfo::exists("/usr/bin/v2ray")) QSKIP("v2ray is not installed");
            config = jsonText(devXrayConfig(behaviour, port));
            program = QStringLiteral("/usr/bin/v2ray");
            args = QStringList{"-config", path};
            startedLine = "started";
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config.toUtf8());
        file.close();
        const EngineRun run = runEngine(program, args, startedLine, port);
        QVERIFY2(run.started == started, run.output.constData());
        if (!started) return;
        QVERIFY2(run.trip.ok, run.output.constData());
        QCOMPARE(run.trip.peer.toString(), peer);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("detail"); // "{url}" stands for the URL
        const auto row = [](const char* name, const Json& answer, const char* kind, const QString& detail) {
            QTest::newRow(name) << jsonText(Json{{"*", answer}}) << QString::fromLatin1(kind) << detail;
        };
        row("device limit", Json{{"status", 403}, {"json", Json{{"error", "device_limit"}, {"message", "Лимит"}, {"limit", 3}, {"current", 4}}}},
            "limit", "Лимит 3 4");
        row("device limit without details", Json{{"status", 403}, {"json", Json{{"error", "device_limit"}}}}, "limit", " 10 0");
        row("revoked", Json{{"status", 403}, {"json", Json{{"error", "device_revoked"}, {"message", "  Отвязано  "}}}}, "revoked",
            "Отвязано");
        row("plain 403", Json{{"status", 403}, {"body", "Forbidden"}}, "http", "HTTP 403 from {url}");
        row("other JSON 403", Json{{"status", 403}, {"json", Json{{"error", "forbidden"}}}}, "http", "HTTP 403 from {url}");
        row("409", Json{{"status", 409}}, "http", "HTTP 409 from {url}");
        row("empty body", Json{{"body", ""}}, "http", "empty config");
        row("502", Json{{"status", 502}}, "client", "502");
    }
    void refusals()
    {
        QFETCH(QString, answer);
        QFETCH(QString, kind);
        QFETCH(QString, detail);
        m_a->backend().setProperty("subscriptionScript", answer);
        HttpClient client(subOptions(), *m_clock);
        SubscriptionFetcher fetcher(client, nullptr, logger(), *m_clock);
        bool answered = false;
        QObject::connect(&fetcher, &SubscriptionFetcher::answered, [&](const FetchedConfig&) { answered = true; });
        const QString url = buildSubscriptionUrl(m_a->baseUrl(), kDemoUuid, SubscriptionQuery{"auto", {}, {}});
        detail.replace("{url}", url);
        QString gotKind, gotDetail;
        try {
            test::waitFor(fetcher.fetchConfig(url, false, subscriptionHeaders(false, {})));
        } catch (const DeviceLimitException& e) {
            gotKind = "limit";
            gotDetail = QStringLiteral("%1 %2 %3").arg(e.message()).arg(e.limit()).arg(e.current());
        } catch (const DeviceRevokedException& e) {
            gotKind = "revoked";
            gotDetail = e.message().value_or("-");
            QCOMPARE(m_log, QStringList{"config fetch refused: device_revoked"});
        } catch (const SubscriptionHttpError& e) {
            gotKind = "http";
            gotDetail = e.message();
        } catch (const HttpError& e) {
            gotKind = "client";
            gotDetail = QString::number(e.status());
            QCOMPARE(e.kind(), HttpError::Kind::badResponse);
        }
        QCOMPARE(gotKind, kind);
        QCOMPARE(gotDetail, detail);
        QVERIFY(!answered);
    }

    void expiryHeadersMarkTheAccountExpired()
    {
        AuthTestEnv env;
        env.signInDemo();
        QVERIFY(env.auth->user() && !env.auth->user()->isSubscriptionExpired());
        const qint64 past = env.clock.nowUtc().toSecsSinceEpoch() - 3600;
        script(env.fixture, Json{{"*", Json{{"headers", Json{{"Subscription-Userinfo", toStd("upload=0; expire=" + QString::number(past))},
                                                             {"Sub-Info-Text", toStd(b64("Подписка закончилась"))},
                                                             {"Sub-Info-Button-Link", "https://pay.test/x"}}}}}});
        HttpClient client(env.fixture.clientOptions(), env.clock);
        SubscriptionFetcher fetcher(client, env.auth.get(), logger(), env.clock);
        const QString url = buildSubscriptionUrl(env.fixture.baseUrl(), kDemoUuid, SubscriptionQuery{"auto", {}, {}});
        std::optional<SubscriptionNotice> raised;
        try {
            test::waitFor(fetcher.fetchConfig(url, false, subscriptionHeaders(false, {})));
        } catch (const SubscriptionExpiredException& e) {
            raised = e.notice();
        }
        QVERIFY(raised);
        QCOMPARE(raised->text, std::optional<QString>("Подписка закончилась"));
        QCOMPARE(raised->buttonLink, std::optional<QString>("https://pay.test/x"));
        QCOMPARE(env.auth->subscriptionNotice(), raised);
        QVERIFY(env.auth->user()->isSubscriptionExpired());
        QCOMPARE(m_log, QStringList{"sub-fetch: expiry headers detected — expiresAt="
                                    + QDateTime::fromSecsSinceEpoch(past, Qt::UTC).toString(Qt::ISODateWithMs)});

        // The backend's own answer for an expired account carries the headers too.
        env.backend().setProperty("subscriptionScript", QVariant());
        env.accounts().accounts[1001].subscriptionStatus = QStringLiteral("expired");
        m_log.clear();
        QVERIFY_THROWS_EXCEPTION(SubscriptionExpiredException,
                                 test::waitFor(fetcher.fetchConfig(url, false, subscriptionHeaders(false, {}))));
        QCOMPARE(env.auth->subscriptionNotice()->buttonText, std::optional<QString>("Продлить"));
    }

    void autoRetryOnTheSameHost_data()
    {
        QTest::addColumn<QString>("answers");
        QTest::addColumn<int>("errorStatus"); // 0: success
        QTest::addColumn<QStringList>("modes");
        const auto doc = [](const char* mode, int status) { return jsonText(Json{{mode, Json{{"status", status}}}}); };
        QTest::newRow("404 then auto") << doc("smart", 404) << 0 << QStringList{"smart", "auto"};
        QTest::newRow("400 then auto") << doc("smart", 400) << 0 << QStringList{"smart", "auto"};
        QTest::newRow("auto refused too") << doc("*", 404) << 404 << QStringList{"smart", "auto"};
        QTest::newRow("403 is no reason to retry") << doc("smart", 403) << 403 << QStringList{"smart"};
        QTest::newRow("no retry needed") << QString() << 0 << QStringList{"smart"};
    }
    void autoRetryOnTheSameHost()
    {
        QFETCH(QString, answers);
        QFETCH(int, errorStatus);
        setBuiltIn({m_a->baseUrl(), m_b->baseUrl()});
        m_a->backend().setProperty("subscriptionScript", answers);
        MemorySecureStore store;
        StorageService storage(store, *m_clock);
        BackendHost host(storage, *m_clock);
        HttpClient client(subOptions(), *m_clock);
        BackendCalls calls(client, host);
        SubscriptionFetcher fetcher(client, nullptr, logger(), *m_clock);
        int status = 0;
        std::optional<FetchedConfig> got;
        try {
            got = test::waitFor(runSubFetch<FetchedConfig>(nullptr, calls, connectTask(fetcher, "smart")));
        } catch (const SubscriptionHttpError& e) {
            status = e.status();
            QVERIFY(e.url().contains("mode=" + modesAsked(m_a->backend()).last() + "&"));
        }
        QCOMPARE(status, errorStatus);
        QTEST(modesAsked(m_a->backend()), "modes");
        QVERIFY(m_b->backend().requests().isEmpty());
        if (got) {
            const bool retried = modesAsked(m_a->backend()).size() == 2;
            QCOMPARE(got->retriedWithAuto, retried);
            QCOMPARE(got->requestedMode, std::optional<QString>(retried ? "auto" : "smart"));
        }
    }

    void ringTriesAtMostThreeHosts_data()
    {
        QTest::addColumn<int>("closedFirst");
        QTest::addColumn<bool>("reached");
        QTest::newRow("two down, third answers") << 2 << true;
        QTest::newRow("three down, fourth never asked") << 3 << false;
    }
    void ringTriesAtMostThreeHosts()
    {
        QFETCH(int, closedFirst);
        QFETCH(bool, reached);
        // Distinct spellings of the same closed port, so the ring keeps them apart.
        QStringList bases;
        for (int i = 0; i < closedFirst; ++i) bases << QStringLiteral("https://127.0.0.%1:%2").arg(i + 1).arg(m_closedPort);
        bases << m_a->baseUrl();
        setBuiltIn(bases);
        MemorySecureStore store;
        StorageService storage(store, *m_clock);
        BackendHost host(storage, *m_clock);
        HttpClient client(subOptions(), *m_clock);
        BackendCalls calls(client, host);
        SubscriptionFetcher fetcher(client, nullptr, logger(), *m_clock);
        if (reached) {
            const FetchedConfig got = test::waitFor(runSubFetch<FetchedConfig>(nullptr, calls, connectTask(fetcher, "auto")));
            QCOMPARE(got.servedMode, std::optional<QString>("auto"));
            QCOMPARE(host.current(), m_a->baseUrl());
        } else {
            try {
                test::waitFor(runSubFetch<FetchedConfig>(nullptr, calls, connectTask(fetcher, "auto")));
                QFAIL("no error");
            } catch (const HttpError& e) {
                QCOMPARE(e.kind(), HttpError::Kind::connectionError);
            }
        }
        QCOMPARE(m_a->backend().requests().size(), reached ? 1 : 0);
    }

    void hungHostGivesWayToTheNext()
    {
        setBuiltIn({m_a->baseUrl(), m_b->baseUrl()});
        m_a->backend().hang(devSubscriptionPath(kDemoUuid));
        MemorySecureStore store;
        StorageService storage(store, *m_clock);
        BackendHost host(storage, *m_clock);
        HttpClient client(subOptions(), *m_clock);
        BackendCalls calls(client, host);
        SubscriptionFetcher fetcher(client, nullptr, logger(), *m_clock);
        QStringList reasons;
        QObject::connect(&host, &BackendHost::failedOver, [&](int, int, const QString& reason) { reasons << reason; });
        const auto got = enginetest::drive(*m_clock, runSubFetch<FetchedConfig>(nullptr, calls, connectTask(fetcher, "auto")), 200);
        QVERIFY(got);
        QCOMPARE(reasons, QStringList{"receive_timeout"});
        QCOMPARE(m_b->backend().requests().size(), 1);
    }

    void serverErrorReachesTheCaller()
    {
        // A 5xx is an answer of that host, not a connection failure: the ring does not move on.
        setBuiltIn({m_a->baseUrl(), m_b->baseUrl()});
        m_a->backend().forceStatus(503, devSubscriptionPath(kDemoUuid));
        MemorySecureStore store;
        StorageService storage(store, *m_clock);
        BackendHost host(storage, *m_clock);
        HttpClient client(subOptions(), *m_clock);
        BackendCalls calls(client, host);
        SubscriptionFetcher fetcher(client, nullptr, logger(), *m_clock);
        try {
            test::waitFor(runSubFetch<FetchedConfig>(nullptr, calls, connectTask(fetcher, "auto")));
            QFAIL("no error");
        } catch (const HttpError& e) {
            QCOMPARE(e.status(), 503);
        }
        QVERIFY(m_b->backend().requests().isEmpty());
    }

    void verdictsEndGetOnlyFailover_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("outcome");
        const auto row = [](const char* name, const Json& answer, const char* outcome) {
            QTest::newRow(name) << jsonText(Json{{"*", answer}}) << QString::fromLatin1(outcome);
        };
        row("device limit ends it", Json{{"status", 403}, {"json", Json{{"error", "device_limit"}}}}, "limit");
        row("expired ends it", Json{{"headers", Json{{"X-Subscription-Expired", "true"}}}}, "expired");
        row("plain 403 moves on", Json{{"status", 403}, {"body", "no"}}, "next");
        row("500 moves on", Json{{"status", 500}}, "next");
    }
    void verdictsEndGetOnlyFailover()
    {
        QFETCH(QString, answer);
        QFETCH(QString, outcome);
        setBuiltIn({m_a->baseUrl()});
        // Sub-hosts on loopback are refused by the configuration: the task maps names to the backends.
        Json doc{{"v", 1},
                 {"ttl", 3600},
                 {"sub_get_hosts", Json::array({Json{{"base", "https://get-only.test"}, {"priority", 10}}})},
                 {"sub_hosts", Json::array({Json{{"base", "https://main.test"}, {"priority", 5}}})}};
        m_a->backend().setProperty("appConfigDocument", jsonText(doc));
        MemorySecureStore store;
        StorageService storage(store, *m_clock);
        HttpClientOptions configOptions = AppConfigService::defaultClientOptions();
        configOptions.extraCaCertificates = m_a->backend().caCertificates();
        AppConfigService appConfig(storage, *m_clock, configOptions);
        test::waitFor(appConfig.refreshIfStale(true));
        QVERIFY(appConfig.hasLoaded());
        m_a->backend().setProperty("subscriptionScript", answer);
        BackendHost host(storage, *m_clock);
        HttpClient client(subOptions(), *m_clock);
        BackendCalls calls(client, host);
        SubscriptionFetcher fetcher(client, nullptr, logger(), *m_clock);
        QString got;
        try {
            const auto task = connectTask(fetcher, "auto");
            const QMap<QString, QString> real{{"https://get-only.test", m_a->baseUrl()}, {"https://main.test", m_b->baseUrl()}};
            std::function<QCoro::Task<FetchedConfig>(QString)> mapped = [&](QString base) { return task(real.value(base)); };
            test::waitFor(runSubFetch<FetchedConfig>(&appConfig, calls, mapped));
            got = "next";
        } catch (const DeviceLimitException&) {
            got = "limit";
        } catch (const SubscriptionExpiredException&) {
            got = "expired";
        }
        QCOMPARE(got, outcome);
        QCOMPARE(m_a->backend().requestsTo(devSubscriptionPath(kDemoUuid)).size(), 1);
        QCOMPARE(m_b->backend().requestsTo(devSubscriptionPath(kDemoUuid)).size(), outcome == "next" ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(SubscriptionFetchIntegrationTest)
#include "test_subscription_fetch.moc"

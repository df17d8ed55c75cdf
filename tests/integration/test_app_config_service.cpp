/*
 * Runs the signed configuration service and the host ring against loopback endpoints that fail in
 * different ways: a released port, a listener that stays silent, a server with an untrusted
 * certificate, and one working backend. The endpoints are made once and shared, while a test that
 * needs a service first sets the list of base addresses in the environment, then builds its own
 * store and service. Results are read from the service, the store, the thrown error kinds and the
 * log of swallowed errors. That log goes through one global sink, so a test that captures it must
 * put a neutral sink back before its own list dies.
 */
#include <QTcpServer>
#include <QTest>
#include <QCoroTask>

#include "backend_fixture.h"
#include "memory_secure_store.h"
#include "backend/app_config_service.h"
#include "backend/backend_host.h"
#include "virtual_clock.h"
#include "wait_for.h"

// The app configuration and the host ring against real HTTPS servers on loopback.
class AppConfigServiceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<BackendFixture> m_backend;
    std::unique_ptr<DevBackend> m_untrusted; // its certificate is not trusted by the client
    QTcpServer m_silent;                     // accepts, never speaks TLS
    // Known to be free because initTestCase bound it and let it go, so a connect to it is refused;
    // 0 until then.
    quint16 m_closedPort = 0;
    std::unique_ptr<VirtualClock> m_clock = std::make_unique<VirtualClock>(QDateTime::currentDateTimeUtc());

    // Needs m_backend, so it works only once initTestCase has run. Everything not set here stays
    // as the service's own defaults.
    HttpClientOptions options() const
    {
        HttpClientOptions o = AppConfigService::defaultClientOptions();
        // The silent server accepts the TCP connection, so only this limit ends an attempt on it.
        // The handshake counts towards it: the host ring test expects such an attempt to be
        // reported as connect_timeout.
        o.connectTimeoutMs = 400;
        o.receiveTimeoutMs = 2000;
        o.extraCaCertificates = m_backend->backend().caCertificates();
        return o;
    }
    QString silentBase() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_silent.serverPort()); }
    QString closedBase() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_closedPort); }
    QString untrustedBase() const { return m_untrusted->baseUrl(); }
    // The order of the list matters to the tests. The variable stays set after a test, so each one
    // that builds a service sets its own list first.
    void setBuiltIn(const QStringList& bases) { qputenv("TREVALUNE_DEV_BACKEND", bases.join(',').toUtf8()); }

private slots:
    void initTestCase()
    {
        // Many failures here are provoked, so their log lines are dropped unless a test installs a
        // sink of its own.
        setSwallowedSink([](const QString&) {});
        m_backend = std::make_unique<BackendFixture>();
        DevBackend::Options own;
        own.ownCertificate = true;
        m_untrusted = std::make_unique<DevBackend>(own);
        m_untrusted->start(0);
        // Nothing handles the new connections, so a client gets a TCP connection and then no byte.
        QVERIFY(m_silent.listen(QHostAddress::LocalHost, 0));
        // Port 0 lets the system choose a free port. The number is read before close(), since a
        // server that no longer listens reports port 0.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        m_closedPort = probe.serverPort();
        probe.close();
        qputenv("TREVALUNE_DEV_SIGNING_KEYS", m_backend->backend().signer().overrideEntry().toUtf8());
    }
    void cleanup()
    {
        m_backend->backend().clearSwitches();
        // For a dynamic property an invalid QVariant removes it, so the next test gets the
        // backend's ordinary document again.
        m_backend->backend().setProperty("appConfigDocument", QVariant());
    }

    void bootsFromSignedDocumentAndCachesIt()
    {
        // The working backend stands between a refusing and a silent one, so loading shows that a
        // bad anchor does not keep a good one from being used.
        setBuiltIn({closedBase(), m_backend->baseUrl(), silentBase()});
        MemorySecureStore store;
        StorageService storage(store);
        // Requests in flight outlive their client: the clock outlives every test.
        VirtualClock& clock = *m_clock;
        {
            AppConfigService service(storage, clock, options());
            int notified = 0;
            service.addListener([&]() { ++notified; });
            test::waitFor(service.bootstrap());
            // bootstrap() may return while the refresh it started is still running, so the result
            // is polled for.
            QTRY_VERIFY_WITH_TIMEOUT(service.hasLoaded(), 10000);
            QCOMPARE(service.current().subHosts.first().base, m_backend->baseUrl());
            QVERIFY(service.fetchedAt());
            QCOMPARE(notified, 1);
            // The period is in milliseconds: one hour is 3600 * 1000 = 3600000.
            QCOMPARE(service.timerPeriodMs(), 3600 * 1000);
        }
        const Json cached = parseJson(store.values.value("app_config_v1"));
        QVERIFY(cached["sig_verified"] == Json(true));
        // "sig_verified" sorts before "v", so this holds only if the text keeps the order of
        // insertion and the version is written first.
        QCOMPARE(QString::fromStdString(cached.items().begin().key()), QString("v"));

        // A restart loads the cache before any network answer.
        m_backend->backend().forceStatus(503, "/api/app-config");
        // The only anchor now answers 503, so a loaded state can come from nowhere but the store.
        setBuiltIn({m_backend->baseUrl()});
        AppConfigService again(storage, clock, options());
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        test::waitFor(again.bootstrap());
        QVERIFY(again.hasLoaded());
        QVERIFY(!again.fetchedAt()); // the cached copy never counts as fresh
        // Let the refresh that bootstrap started end before the service goes.
        QTRY_VERIFY_WITH_TIMEOUT(!lines.filter("якорь недоступен").isEmpty(), 10000);
        // The sink refers to lines, which is destroyed before again because it was declared later.
        // It is replaced here so that nothing is logged into a dead list.
        setSwallowedSink([](const QString&) {});
        // The failed refresh must leave the cached configuration in force.
        QVERIFY(again.hasLoaded());
    }

    void refusesWhatDoesNotVerify_data()
    {
        QTest::addColumn<QString>("document");
        QTest::newRow("stale signed_at") << R"({"sub_hosts":[{"base":"https://s.test"}],"signed_at":1000})";
        QTest::newRow("only local sub-hosts") << R"({"sub_hosts":[{"base":"https://10.0.0.1"}]})";
    }
    void refusesWhatDoesNotVerify()
    {
        QFETCH(QString, document);
        setBuiltIn({m_backend->baseUrl()});
        m_backend->backend().setProperty("appConfigDocument", document);
        MemorySecureStore store;
        StorageService storage(store);
        AppConfigService service(storage, Clock::system(), options());
        // The refresh itself is awaited here, so the checks below need no polling as they do after
        // bootstrap().
        test::waitFor(service.refreshIfStale(true));
        QVERIFY(!service.hasLoaded());
        QCOMPARE(service.current().version, 0); // the built-in fallback
        // A refused document in the store could be picked up by the next start, so the key must
        // not even exist.
        QVERIFY(!store.values.contains("app_config_v1"));
    }

    void unsignedCacheIsIgnoredAndEveryAnchorFailingKeepsTheFallback()
    {
        setBuiltIn({closedBase(), untrustedBase(), silentBase()});
        MemorySecureStore store;
        // Unlike the copy the service writes itself, this one has no sig_verified. Had it been
        // accepted, the version would read 9 instead of 0.
        store.values["app_config_v1"] = R"({"v":9,"sub_hosts":[{"base":"https://x.test"}]})";
        StorageService storage(store);
        AppConfigService service(storage, Clock::system(), options());
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        test::waitFor(service.bootstrap());
        // One line for each anchor: the refused connect, the untrusted certificate and the
        // handshake that times out.
        QTRY_COMPARE_WITH_TIMEOUT(lines.filter("якорь недоступен").size(), 3, 10000);
        setSwallowedSink([](const QString&) {});
        QVERIFY(lines.first().startsWith("[проглочено] app-config: слепок без подписи выброшен"));
        QVERIFY(!service.hasLoaded());
        QCOMPARE(service.current().version, 0); // the built-in fallback, not the unsigned v9
    }

    void cacheWriteFailureStillNotifies()
    {
        setBuiltIn({m_backend->baseUrl()});
        MemorySecureStore store;
        // Only this key fails, so fetching and verifying succeed and the test reaches the steps
        // that follow the cache write.
        store.failingKeys.insert("app_config_v1");
        StorageService storage(store);
        // Requests in flight outlive their client: the clock outlives every test.
        VirtualClock& clock = *m_clock;
        AppConfigService service(storage, clock, options());
        int notified = 0;
        service.addListener([&]() { ++notified; });
        test::waitFor(service.refreshIfStale(true));
        QVERIFY(service.hasLoaded());
        QCOMPARE(notified, 1);
        QVERIFY(clock.nextDeadlineIn() > 0); // the ttl timer runs
    }

    void ttlIsClampedForTheTimer_data()
    {
        QTest::addColumn<qint64>("ttl");
        QTest::addColumn<qint64>("period");
        QTest::newRow("zero") << qint64(0) << AppConfigService::kMinTtlSeconds;
        QTest::newRow("negative") << qint64(-5) << AppConfigService::kMinTtlSeconds;
        QTest::newRow("normal") << qint64(7200) << qint64(7200);
        QTest::newRow("one second") << qint64(1) << AppConfigService::kMinTtlSeconds;
        // The largest qint64 times 1000 does not fit into a qint64, so the bound has to be applied
        // to the seconds, before they become a timer period in milliseconds.
        QTest::newRow("overflowing") << std::numeric_limits<qint64>::max() << AppConfigService::kMaxTtlSeconds;
    }
    void ttlIsClampedForTheTimer()
    {
        QFETCH(qint64, ttl);
        QTEST(AppConfigService::clampedTtlSeconds(ttl), "period");
    }

    void subHostFailover()
    {
        setBuiltIn({m_backend->baseUrl()});
        MemorySecureStore store;
        StorageService storage(store);
        AppConfigService service(storage, Clock::system(), options());
        Json doc = Json::object();
        // Four ordinary hosts with falling priorities 9, 8, 7 and 6, more than one run is expected
        // to try.
        for (const auto& [base, priority] : QList<QPair<QString, int>>{{"https://a.test", 9}, {"https://b.test", 8}, {"https://c.test", 7}, {"https://d.test", 6}})
            doc["sub_hosts"].push_back(Json{{"base", base.toStdString()}, {"priority", priority}});
        doc["sub_get_hosts"] = Json::array({Json{{"base", "https://g.test"}, {"priority", 10}}});
        m_backend->backend().setProperty("appConfigDocument", jsonText(doc));
        test::waitFor(service.refreshIfStale(true));
        QVERIFY(service.hasLoaded());
        QStringList tried;
        // Awaiting a turn first makes each attempt fail after it has suspended, as a real request
        // would. The task is called anew with each base, and tried records the order.
        auto task = [&](QString base) -> QCoro::Task<QString> {
            co_await nextTurn();
            tried << base;
            if (base == "https://g.test") throw std::runtime_error("parse");  // get-only: go on
            if (base == "https://a.test") throw HttpError(HttpError::Kind::connectionError, "refused");
            throw HttpError(HttpError::Kind::connectTimeout, "slow");
        };
        try {
            test::waitFor(service.runWithSubHostFailover<QString>(task));
            QFAIL("no error");
        } catch (const HttpError& e) {
            // The caller sees the error of the last attempt, from b, not the parse error of g or
            // the refusal of a.
            QCOMPARE(e.kind(), HttpError::Kind::connectTimeout);
        }
        // The get-only host comes first and does not use up the ordinary attempts: a and b follow
        // it, then the run ends with c and d untouched.
        QCOMPARE(tried, (QStringList{"https://g.test", "https://a.test", "https://b.test"}));
        tried.clear();
        // The same error kind is judged by the host it comes from: badResponse from g moves on to
        // a, while badResponse from a ends the run, so the co_return is not reached.
        auto ordinary = [&](QString base) -> QCoro::Task<QString> {
            co_await nextTurn();
            tried << base;
            if (base == "https://g.test") throw HttpError(HttpError::Kind::badResponse, "500"); // get-only: go on
            if (base == "https://a.test") throw HttpError(HttpError::Kind::badResponse, "403");  // ordinary: ends
            co_return base;
        };
        QVERIFY_THROWS_EXCEPTION(HttpError, test::waitFor(service.runWithSubHostFailover<QString>(ordinary)));
        QCOMPARE(tried, (QStringList{"https://g.test", "https://a.test"}));
    }

    void hostRingOverRealServers()
    {
        // refused, then a host that never completes TLS, then the working one.
        setBuiltIn({closedBase(), silentBase(), m_backend->baseUrl(), untrustedBase()});
        MemorySecureStore store;
        StorageService storage(store);
        HttpClient client(options());
        QList<QString> reasons;
        {
            BackendHost host(storage);
            // Connected without a context object, so the connection lasts as long as host, which
            // ends with this block while reasons lives on.
            QObject::connect(&host, &BackendHost::failedOver, [&](int, int, const QString& r) { reasons << r; });
            auto ping = [&](QString base) -> QCoro::Task<int> {
                HttpRequest r;
                // The ring supplies only the base, so the path carries the whole address.
                r.path = base + "/health";
                co_return (co_await client.send(std::move(r))).status;
            };
            QCOMPARE(test::waitFor(host.run<int>(ping)), 200);
            // One reason for each move: from the closed port to the silent server, then from there
            // to the backend. The fourth base is not reached.
            QCOMPARE(reasons, (QList<QString>{"connection_refused", "connect_timeout"}));
        }
        // The base is saved in the background, hence the polling. What is stored is the address
        // itself, not a position in the list.
        QTRY_COMPARE(store.values.value("backend_host_idx_name"), m_backend->baseUrl());
        // A restart starts at the remembered base.
        BackendHost restarted(storage);
        test::waitFor(restarted.bootstrap());
        QCOMPARE(restarted.current(), m_backend->baseUrl());

        // A bad certificate or a refused status is an answer: no failover.
        store.values["backend_host_idx_name"] = untrustedBase();
        // Not bootstrapped, so run() has to pick up the remembered base by itself. Starting at the
        // head of the list would meet the closed port and fail over, and tries would exceed 1.
        BackendHost certHost(storage);
        int tries = 0;
        auto counted = [&](QString base) -> QCoro::Task<int> {
            ++tries;
            HttpRequest r;
            r.path = base + "/health";
            co_return (co_await client.send(std::move(r))).status;
        };
        try {
            test::waitFor(certHost.run<int>(counted));
            QFAIL("no error");
        } catch (const HttpError& e) {
            QCOMPARE(e.kind(), HttpError::Kind::badCertificate);
        }
        QCOMPARE(tries, 1);
        m_backend->backend().forceStatus(503, "/health");
        store.values["backend_host_idx_name"] = m_backend->baseUrl();
        BackendHost statusHost(storage);
        tries = 0;
        try {
            test::waitFor(statusHost.run<int>(counted));
            QFAIL("no error");
        } catch (const HttpError& e) {
            // A failover would have gone on to the untrusted server, the next in the list, and
            // ended in badCertificate instead.
            QCOMPARE(e.kind(), HttpError::Kind::badResponse);
        }
        QCOMPARE(tries, 1);
    }
};

// Sockets, timers and coroutines need an event loop but no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(AppConfigServiceTest)
#include "test_app_config_service.moc"

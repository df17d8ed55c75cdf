#include <QTest>
#include <QCoroTask>

#include "memory_secure_store.h"
#include "backend/backend_host.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {
const QStringList kBuiltIn{"https://b0.test", "https://b1.test", "https://b2.test",
                           "https://b3.test", "https://b4.test", "https://b5.test"};

HttpError connError(HttpError::Kind kind = HttpError::Kind::connectionError, QString message = "refused")
{
    return HttpError(kind, message);
}

// A task that fails with the given error on the listed bases and answers elsewhere.
struct ScriptedTask {
    QStringList tried;
    QMap<QString, std::function<void()>> failures;
    std::function<QCoro::Task<QString>(QString)> fn()
    {
        return [this](QString base) -> QCoro::Task<QString> {
            co_await nextTurn();
            tried << base;
            if (auto it = failures.find(base); it != failures.end()) it.value()();
            co_return base;
        };
    }
};
}

class BackendHostTest : public QObject {
    Q_OBJECT
    QByteArray m_oldEnv;

private slots:
    void initTestCase()
    {
        m_oldEnv = qgetenv("TREVALUNE_DEV_BACKEND");
        qputenv("TREVALUNE_DEV_BACKEND", kBuiltIn.join(',').toUtf8());
        setSwallowedSink([](const QString&) {});
    }
    void cleanupTestCase() { qputenv("TREVALUNE_DEV_BACKEND", m_oldEnv); }

    void mergeHosts_data()
    {
        QTest::addColumn<QStringList>("configured");
        QTest::addColumn<QStringList>("expectedHead");
        QTest::newRow("blanks and one slash") << QStringList{"  https://s.test/ ", "https://s.test"} << QStringList{"https://s.test", "https://b0.test"};
        QTest::newRow("two slashes keep one") << QStringList{"https://s.test//", "https://s.test"} << QStringList{"https://s.test/", "https://s.test", "https://b0.test"};
        QTest::newRow("http dropped") << QStringList{"http://s.test", ""} << QStringList{"https://b0.test"};
        QTest::newRow("no host dropped") << QStringList{"https://", "not a url"} << QStringList{"https://b0.test"};
        QTest::newRow("built-in repeated") << QStringList{"https://b3.test/"} << QStringList{"https://b3.test", "https://b0.test", "https://b1.test", "https://b2.test", "https://b4.test"};
    }
    void mergeHosts()
    {
        QFETCH(QStringList, configured);
        QFETCH(QStringList, expectedHead);
        const QStringList merged = BackendHost::mergeHosts(configured);
        QCOMPARE(merged.mid(0, expectedHead.size()), expectedHead);
        QCOMPARE(QSet<QString>(merged.begin(), merged.end()).size(), merged.size());
    }

    void freshInstallStartsAtFirstBuiltInBehindSubHosts()
    {
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        host.liveHosts = []() { return QStringList{"https://sub1.test", "https://sub2.test"}; };
        ScriptedTask task;
        for (const QString& b : kBuiltIn) task.failures[b] = []() { throw connError(); };
        QCOMPARE(test::waitFor(host.run<QString>(task.fn())), QString("https://sub1.test"));
        // Ring order from b0: the remaining built-ins, then the sub-hosts.
        QCOMPARE(task.tried, kBuiltIn + QStringList{"https://sub1.test"});
        QCOMPARE(host.failoverCount(), 6);
        QTRY_COMPARE(store.values.value("backend_host_idx_name"), QString("https://sub1.test"));
    }

    void legacyIndexAndRememberedBase_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("expected");
        QTest::newRow("name wins") << "https://b4.test" << "2" << "https://b4.test";
        QTest::newRow("legacy index") << "" << "2" << "https://b2.test";
        QTest::newRow("legacy out of range") << "" << "9" << "https://b0.test";
        QTest::newRow("name no longer listed") << "https://gone.test" << "" << "https://b0.test";
    }
    void legacyIndexAndRememberedBase()
    {
        QFETCH(QString, name);
        QFETCH(QString, legacy);
        MemorySecureStore store;
        if (!name.isEmpty()) store.values["backend_host_idx_name"] = name;
        if (!legacy.isEmpty()) store.values["backend_host_idx"] = legacy;
        StorageService storage(store);
        BackendHost host(storage);
        test::waitFor(host.bootstrap());
        QTEST(host.current(), "expected");
    }

    void maxHostsCapsTheRound_data()
    {
        QTest::addColumn<int>("maxHosts");
        QTest::addColumn<QList<int>>("indices");
        QTest::newRow("3 from 6 of 8") << 3 << QList<int>{6, 7, 0};
        QTest::newRow("0 tries one") << 0 << QList<int>{6};
        QTest::newRow("-2 tries one") << -2 << QList<int>{6};
        QTest::newRow("20 tries all") << 20 << QList<int>{6, 7, 0, 1, 2, 3, 4, 5};
    }
    void maxHostsCapsTheRound()
    {
        QFETCH(int, maxHosts);
        QFETCH(QList<int>, indices);
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        host.liveHosts = []() { return QStringList{"https://s0.test", "https://s1.test"}; };
        const QStringList active = host.activeHosts();
        QCOMPARE(active.size(), 8);
        store.values["backend_host_idx_name"] = active.at(6);
        ScriptedTask task;
        for (const QString& b : active) task.failures[b] = []() { throw connError(); };
        QVERIFY_THROWS_EXCEPTION(HttpError, test::waitFor(host.run<QString>(task.fn(), {false, maxHosts})));
        QStringList expected;
        for (int i : indices) expected << active.at(i);
        QCOMPARE(task.tried, expected);
    }

    void answersEndTheCallAndClearThePause_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("bad certificate") << int(HttpError::Kind::badCertificate);
        QTest::newRow("refused status") << int(HttpError::Kind::badResponse);
        QTest::newRow("cancel") << int(HttpError::Kind::cancel);
        QTest::newRow("unknown, not a socket text") << int(HttpError::Kind::unknown);
    }
    void answersEndTheCallAndClearThePause()
    {
        QFETCH(int, kind);
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage, clock);
        host.setRandomSource([]() { return 0.5; });
        ScriptedTask failing;
        for (const QString& b : kBuiltIn) failing.failures[b] = []() { throw connError(); };
        QVERIFY_THROWS_EXCEPTION(HttpError, test::waitFor(host.run<QString>(failing.fn())));
        QVERIFY(host.pauseUntil());
        ScriptedTask answered;
        answered.failures["https://b0.test"] = [kind]() { throw HttpError(HttpError::Kind(kind), "parse: bad"); };
        QVERIFY_THROWS_EXCEPTION(HttpError, test::waitFor(host.run<QString>(answered.fn())));
        QCOMPARE(answered.tried, QStringList{"https://b0.test"});
        QVERIFY(!host.pauseUntil());
        QCOMPARE(host.failedRounds(), 0);
    }

    // At quit the ring goes while requests are out: each still ends with its own answer or
    // error, and nothing touches the ring that is gone.
    void ringGoneWhileARequestIsOut_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("answer") << false;
        QTest::newRow("connection error") << true;
    }
    void ringGoneWhileARequestIsOut()
    {
        QFETCH(bool, fails);
        MemorySecureStore store;
        StorageService storage(store);
        auto host = std::make_unique<BackendHost>(storage);
        auto request = [&host, fails](QString base) -> QCoro::Task<QString> {
            co_await nextTurn();
            host.reset();
            if (fails) throw connError();
            co_return base;
        };
        std::optional<QString> answer;
        std::optional<HttpError::Kind> error;
        auto call = [](BackendHost* h, std::function<QCoro::Task<QString>(QString)> request, std::optional<QString>* answer,
                       std::optional<HttpError::Kind>* error) -> QCoro::Task<> {
            try {
                *answer = co_await h->run<QString>(request);
            } catch (const HttpError& e) {
                *error = e.kind();
            }
        };
        test::waitFor(call(host.get(), request, &answer, &error));
        QVERIFY(!host);
        QCOMPARE(answer.has_value(), !fails);
        QCOMPARE(error.has_value(), fails);
    }

    void otherErrorsAreRethrownUntouched()
    {
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage, clock);
        ScriptedTask task;
        task.failures["https://b0.test"] = []() { throw std::runtime_error("type error"); };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(host.run<QString>(task.fn())));
        QCOMPARE(task.tried.size(), 1);
        QCOMPARE(host.failoverCount(), 0);
    }

    void unknownKindWithSocketTextFailsOver()
    {
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        ScriptedTask task;
        task.failures["https://b0.test"] = []() { throw HttpError(HttpError::Kind::unknown, "SSL Handshake failed"); };
        QList<std::tuple<int, int, QString>> hops;
        QObject::connect(&host, &BackendHost::failedOver, [&](int f, int t, const QString& r) { hops.append({f, t, r}); });
        QCOMPARE(test::waitFor(host.run<QString>(task.fn())), QString("https://b1.test"));
        QCOMPARE(hops, (QList<std::tuple<int, int, QString>>{{0, 1, "other"}}));
    }

    void hostIsNotOursMovesOnAndTheLastIsRethrown()
    {
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        ScriptedTask task;
        task.failures["https://b0.test"] = []() { throw HostIsNotOurs("manifest bad at b0"); };
        QList<QString> reasons;
        QObject::connect(&host, &BackendHost::failedOver, [&](int, int, const QString& r) { reasons << r; });
        QCOMPARE(test::waitFor(host.run<QString>(task.fn())), QString("https://b1.test"));
        QCOMPARE(reasons, QList<QString>{"not_ours"});

        ScriptedTask all;
        for (const QString& b : kBuiltIn) all.failures[b] = []() { throw HostIsNotOurs("x"); };
        QVERIFY_THROWS_EXCEPTION(HostIsNotOurs, test::waitFor(host.run<QString>(all.fn())));
        QCOMPARE(host.failedRounds(), 0);
    }

    void burstOfBackgroundFailuresIsOneRound()
    {
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage, clock);
        host.setRandomSource([]() { return 0.5; });
        QList<int> pauses;
        QObject::connect(&host, &BackendHost::roundFailed, [&](int tried, const QString& reason, const QString& network, int pause) {
            QCOMPARE(tried, 6);
            QCOMPARE(reason, QString("connect_timeout"));
            QCOMPARE(network, QString("unknown"));
            pauses << pause;
        });
        int osAsked = 0;
        host.osNetworkUp = [&]() -> QCoro::Task<std::optional<bool>> {
            ++osAsked;
            co_return std::nullopt;
        };
        ScriptedTask task;
        for (const QString& b : kBuiltIn) task.failures[b] = []() { throw connError(HttpError::Kind::connectTimeout, "t"); };
        int failed = 0;
        auto call = [&]() -> QCoro::Task<> {
            try {
                co_await host.run<QString>(task.fn(), {true, {}});
            } catch (const HttpError&) {
                ++failed;
            }
        };
        for (int i = 0; i < 3; ++i) startDetached(call(), "t");
        QTRY_COMPARE(failed, 3);
        QCOMPARE(pauses, QList<int>{5});
        QCOMPARE(host.failedRounds(), 1);
        QCOMPARE(*host.pauseUntil(), clock.nowLocal().addMSecs(5000));

        // During the pause: a background call is skipped at once, without asking the OS.
        osAsked = 0;
        task.tried.clear();
        try {
            test::waitFor(host.run<QString>(task.fn(), {true, {}}));
            QFAIL("not skipped");
        } catch (const HttpError& e) {
            QVERIFY(e.innerAs<BackendRequestSkipped>());
            QCOMPARE(e.kind(), HttpError::Kind::connectionError);
            QVERIFY(e.message().startsWith("запрос не отправлен: между кругами пауза до "));
        }
        QCOMPARE(osAsked, 0);
        QVERIFY(task.tried.isEmpty());

        // A foreground call still runs, and its success clears the pause.
        task.failures.remove("https://b2.test");
        QCOMPARE(test::waitFor(host.run<QString>(task.fn())), QString("https://b2.test"));
        QVERIFY(!host.pauseUntil());
    }

    void backOffSteps()
    {
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage, clock);
        double r = 0.0;
        host.setRandomSource([&]() { return r; });
        ScriptedTask task;
        for (const QString& b : kBuiltIn) task.failures[b] = []() { throw connError(); };
        const QList<qint64> bases{5000, 15000, 60000, 300000, 300000};
        for (int round = 0; round < bases.size(); ++round) {
            r = round % 2 ? 0.999999 : 0.0;
            QVERIFY_THROWS_EXCEPTION(HttpError, test::waitFor(host.run<QString>(task.fn(), {true, {}})));
            const qint64 pause = clock.nowLocal().msecsTo(*host.pauseUntil());
            const qint64 expected = qRound64(bases[round] * (0.8 + 0.4 * r));
            QCOMPARE(pause, expected);
            clock.advance(pause); // the pause expires by itself
        }
        QCOMPARE(host.failedRounds(), 5);
    }

    void osNetworkState_data()
    {
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<int>("expected"); // 1 up, 0 down, -1 unknown
        QTest::newRow("empty") << QStringList{} << 0;
        QTest::newRow("none") << QStringList{"none", "none"} << 0;
        QTest::newRow("wifi") << QStringList{"none", "wifi"} << 1;
        QTest::newRow("vpn beside ethernet") << QStringList{"vpn", "ethernet"} << 1;
        QTest::newRow("bluetooth") << QStringList{"bluetooth"} << 1;
        QTest::newRow("vpn only") << QStringList{"vpn"} << -1;
        QTest::newRow("vpn and none") << QStringList{"vpn", "none"} << -1;
    }
    void osNetworkState()
    {
        QFETCH(QStringList, kinds);
        QFETCH(int, expected);
        const auto got = ::osNetworkState(kinds);
        QCOMPARE(got ? int(*got) : -1, expected);
    }

    void osNetworkDownSkipsButNullKeepsThePreviousFalse()
    {
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage, clock);
        std::optional<bool> os = false;
        host.osNetworkUp = [&]() -> QCoro::Task<std::optional<bool>> { co_return os; };
        ScriptedTask task;
        try {
            test::waitFor(host.run<QString>(task.fn(), {true, {}}));
            QFAIL("not skipped");
        } catch (const HttpError& e) {
            QCOMPARE(e.innerAs<BackendRequestSkipped>()->reason(), QString("сети нет по данным системы"));
        }
        os.reset();
        for (const QString& b : kBuiltIn) task.failures[b] = []() { throw connError(); };
        QString network;
        QObject::connect(&host, &BackendHost::roundFailed, [&](int, const QString&, const QString& n, int) { network = n; });
        QVERIFY_THROWS_EXCEPTION(HttpError, test::waitFor(host.run<QString>(task.fn(), {true, {}})));
        QCOMPARE(network, QString("down"));
        QCOMPARE(task.tried.size(), 6);
        host.networkChanged(true);
        QVERIFY(!host.pauseUntil());
        QCOMPARE(host.failedRounds(), 1);
    }
};

QTEST_GUILESS_MAIN(BackendHostTest)
#include "test_backend_host.moc"

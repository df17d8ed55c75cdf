#include <QTest>

#include "auth_test_env.h"
#include "connection/subscription_source.h"
#include "core/swallowed.h"
#include "engine_test_support.h"
#include "routes_subscription.h"

// The connection manager's subscription requests against the local backend: the connect's
// fetch falls back to "auto" where the countries probe does not, a refused device key is
// told once and the request sent once more, and the fresh fetch gives up after 20 s.
namespace {
constexpr qint64 kSpeed = 20;
const QString kUuid = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");

struct Env {
    AuthTestEnv auth;
    std::unique_ptr<HttpClient> client;
    std::unique_ptr<SubscriptionSource> source;
    std::optional<QString> picked;
    int keyTold = 0;
    // What telling the key does: true when the backend took it.
    std::function<bool()> tellKey;
    QStringList log;

    explicit Env(int receiveTimeoutMs = 8000, bool withKeyHook = true)
    {
        HttpClientOptions o = auth.fixture.clientOptions();
        o.baseUrl.clear();
        o.connectTimeoutMs = 8000;
        o.receiveTimeoutMs = receiveTimeoutMs;
        o.validateStatus = statusBelow(500);
        o.responseType = ResponseType::bytes;
        client = std::make_unique<HttpClient>(o, auth.clock);
        SubscriptionSource::Hooks h;
        h.tlsFragmentOff = [] { return false; };
        h.pickedCountry = [this] { return picked; };
        h.log = [this](const QString& line) { log << line; };
        if (withKeyHook)
            h.keyRefused = [this]() -> QCoro::Task<bool> {
                ++keyTold;
                co_await nextTurn();
                co_return tellKey ? tellKey() : false;
            };
        source = std::make_unique<SubscriptionSource>(*client, *auth.auth, *auth.host, nullptr, auth.clock, std::move(h));
    }
    void script(const Json& byMode) { auth.backend().setProperty("subscriptionScript", jsonText(byMode)); }
    QStringList modesAsked()
    {
        QStringList modes;
        for (const DevRequest& r : auth.fixture.backend().requestsTo(devSubscriptionPath(kUuid)))
            modes << r.query.queryItemValue(QStringLiteral("mode"));
        return modes;
    }
    // The task's outcome: "ok", or the error's text; and the virtual time it took.
    template<typename T>
    std::pair<QString, qint64> outcome(QCoro::Task<T>&& task)
    {
        const qint64 start = auth.clock.monotonicMs();
        qint64 end = -1;
        auto wrapped = [](QCoro::Task<T> t, Clock& clock, qint64& endMs) -> QCoro::Task<QString> {
            QString result = QStringLiteral("ok");
            try {
                co_await std::move(t);
            } catch (...) {
                result = errorText(std::current_exception());
            }
            endMs = clock.monotonicMs();
            co_return result;
        };
        const std::optional<QString> r = enginetest::drive(auth.clock, wrapped(std::move(task), auth.clock, end), kSpeed);
        return {r.value_or(QStringLiteral("<did not end>")), end - start};
    }
};
}

class SubscriptionSourceTest : public QObject {
    Q_OBJECT
private slots:
    // A mode the backend does not serve (400/404) is asked again as "auto" for a connect;
    // the countries probe is never retried that way.
    void autoRetry_data()
    {
        QTest::addColumn<bool>("countries");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<bool>("ok");
        QTest::newRow("connect, mode not served") << false << 404 << QStringList{"smart", "auto"} << true;
        QTest::newRow("connect, bad request") << false << 400 << QStringList{"smart", "auto"} << true;
        QTest::newRow("connect, forbidden: no retry") << false << 403 << QStringList{"smart"} << false;
        QTest::newRow("countries, mode not served") << true << 404 << QStringList{"countries"} << false;
    }
    void autoRetry()
    {
        QFETCH(bool, countries);
        QFETCH(int, status);
        QFETCH(bool, ok);
        Env e;
        e.script(Json{{countries ? "countries" : "smart", Json{{"status", status}}}, {"*", Json::object()}});
        const auto [result, tookMs] = countries ? e.outcome(e.source->fetchCountries(kUuid))
                                                : e.outcome(e.source->fetchForConnect(kUuid, QStringLiteral("smart")));
        QCOMPARE(result == QLatin1String("ok"), ok);
        QTEST(e.modesAsked(), "asked");
    }

    // The picked country goes with the connect's request.
    void pickedCountryInQuery()
    {
        Env e;
        e.picked = QStringLiteral("nl-1");
        e.script(Json{{"*", Json::object()}});
        QCOMPARE(e.outcome(e.source->fetchForConnect(kUuid, QStringLiteral("countries"))).first, QStringLiteral("ok"));
        const QList<DevRequest> seen = e.auth.fixture.backend().requestsTo(devSubscriptionPath(kUuid));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().query.queryItemValue(QStringLiteral("selected")), QStringLiteral("nl-1"));
    }

    // A 401 means the backend does not know the device's key: it is told once; only when it
    // took the key is the request sent again.
    void keyRefused_data()
    {
        QTest::addColumn<bool>("hook");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<int>("told");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("ok");
        QTest::newRow("key taken: sent again") << true << true << 1 << 2 << true;
        QTest::newRow("key not taken") << true << false << 1 << 1 << false;
        QTest::newRow("nobody to tell") << false << false << 0 << 1 << false;
    }
    void keyRefused()
    {
        QFETCH(bool, hook);
        QFETCH(bool, taken);
        Env e(8000, hook);
        e.script(Json{{"*", Json{{"status", 401}}}});
        e.tellKey = [&e, taken] {
            if (taken) e.script(Json{{"*", Json::object()}});
            return taken;
        };
        const auto [result, tookMs] = e.outcome(e.source->fetchForConnect(kUuid, QStringLiteral("smart")));
        QCOMPARE(result == QLatin1String("ok"), taken);
        QTEST(e.keyTold, "told");
        QTEST(int(e.modesAsked().size()), "requests");
    }

    // The fresh fetch ends with the bundle, with the fetch's own error, or after 20 s with a
    // time-out while the backend keeps the request.
    void fetchFresh_data()
    {
        QTest::addColumn<QString>("backend"); // "answers", "fails", "hangs"
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("atTheLimit");
        QTest::newRow("answers") << "answers" << "ok" << false;
        QTest::newRow("forbidden") << "fails" << "" << false;
        QTest::newRow("keeps the request") << "hangs" << "time-out after 20 s" << true;
    }
    void fetchFresh()
    {
        QFETCH(QString, backend);
        QFETCH(QString, result);
        QFETCH(bool, atTheLimit);
        QStringList swallowedLines;
        setSwallowedSink([&swallowedLines](const QString& line) { swallowedLines << line; });
        // The client's own receive time-out is past the limit, so the limit decides.
        Env e(25000);
        e.script(Json{{"*", backend == QLatin1String("fails") ? Json{{"status", 403}} : Json::object()}});
        if (backend == QLatin1String("hangs")) e.auth.backend().hang(devSubscriptionPath(kUuid));
        const auto [got, tookMs] = e.outcome(e.source->fetchFresh(kUuid, QStringLiteral("smart")));
        if (result.isEmpty()) QVERIFY2(got != QLatin1String("ok") && !got.contains(QStringLiteral("time-out")), qPrintable(got));
        else QCOMPARE(got, result);
        if (atTheLimit) QVERIFY2(tookMs >= 20000 && tookMs < 21000, qPrintable(QString::number(tookMs)));
        else QVERIFY2(tookMs < 20000, qPrintable(QString::number(tookMs)));
        if (atTheLimit) {
            // The request kept past the limit ends with the client's time-out; that late
            // error is reported, not lost.
            auto pause = [](Clock& c) -> QCoro::Task<> { co_await c.sleep(6000); };
            QVERIFY(enginetest::driveVoid(e.auth.clock, pause(e.auth.clock), kSpeed));
            QVERIFY(test::waitUntil([&] { return !swallowedLines.isEmpty(); }, 5000));
            QVERIFY2(swallowedLines.join('\n').contains(QStringLiteral("после предела")), qPrintable(swallowedLines.join('\n')));
        }
        e.auth.backend().clearSwitches();
        setSwallowedSink(nullptr);
    }
};

QTEST_GUILESS_MAIN(SubscriptionSourceTest)
#include "test_subscription_source.moc"

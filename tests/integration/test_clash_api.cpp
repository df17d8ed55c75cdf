// The control-API client against the engine stand-in started by the sing-box runner.
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "engine_test_support.h"
#include "platform/platform.h"
#include "engines/clash_api.h"
#include "engines/singbox_runner.h"
#include "windows/wintun_cleaner.h"
#include "wait_for.h"

using namespace enginetest;

// One runner, engine and client serve the tests, which run in declaration order. The first test
// leaves "b" selected and nothing puts "a" back, so a later test must not count on the default.
class TestClashApi : public QObject {
    Q_OBJECT

private:
    QTemporaryDir* m_dir = nullptr;
    std::unique_ptr<SingboxRunner> m_runner;
    std::unique_ptr<ClashApiClient> m_client;
    quint16 m_port = 0;

private slots:
    void initTestCase()
    {
        // The tool directory, local app data and platform root are redirected before the runner is
        // created, so it works with the test's own paths from the start.
        qputenv("TREVALUNE_TOOLS_DIR", TREVALUNE_BIN_DIR);
        m_dir = new QTemporaryDir();
        qputenv("LOCALAPPDATA", m_dir->path().toUtf8());
        platform::setStandInRoot(m_dir->filePath(QStringLiteral("standin")));
        WintunCleaner::resetForTests(QStringLiteral(TREVALUNE_BIN_DIR));
        const quint16 port = freePort();
        m_port = port;
        m_runner = std::make_unique<SingboxRunner>(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"), Clock::system(),
                                                            QStringLiteral("127.0.0.1:%1").arg(port));
        // A name built from the port, which no running process should have, keeps the runner's
        // handling of leftovers away from unrelated engines.
        m_runner->setLeftoverImageName(QStringLiteral("no-such-engine-%1.exe").arg(port));
        const Json config = {
            {"outbounds", Json::array({Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", Json::array({"a", "b"})}, {"default", "a"}},
                                       Json{{"type", "direct"}, {"tag", "a"}}, Json{{"type", "direct"}, {"tag", "b"}}})}};
        QVERIFY(test::waitFor(m_runner->start(jsonText(config))));
        m_client = std::make_unique<ClashApiClient>(Clock::system(), QStringLiteral("http://127.0.0.1:%1").arg(port));
    }
    void cleanupTestCase()
    {
        // The engine is stopped and awaited before its runner is destroyed, and the temporary
        // directory goes last, when nothing should be using it any more.
        m_client.reset();
        if (m_runner) test::waitFor(m_runner->stop());
        m_runner.reset();
        delete m_dir;
    }
    // Runs before each test and each data row; without it the secrets set in
    // wrongOrMissingSecretGivesNothing would carry over to the tests after it.
    void init() { m_client->setSecret(m_runner->clashSecret()); }

    void selectorIsReadAndSwitched()
    {
        auto state = test::waitFor(m_client->fetchSelector());
        QVERIFY(state.has_value());
        QCOMPARE(state->name, QStringLiteral("proxy"));
        QCOMPARE(state->now, QStringLiteral("a"));
        QCOMPARE(state->all, QStringList({QStringLiteral("a"), QStringLiteral("b")}));

        QVERIFY(test::waitFor(m_client->selectOutbound(QStringLiteral("b"))));
        state = test::waitFor(m_client->fetchSelector());
        QVERIFY(state.has_value());
        QCOMPARE(state->now, QStringLiteral("b"));
        QVERIFY(!test::waitFor(m_client->selectOutbound(QStringLiteral("no-such-outbound"))));
    }

    void allProxiesAreRead()
    {
        const auto proxies = test::waitFor(m_client->fetchAllProxies());
        QVERIFY(proxies.has_value());
        QVERIFY(proxies->contains("proxy"));
        QVERIFY(proxies->contains("a"));
    }

    void wrongOrMissingSecretGivesNothing_data()
    {
        // An optional column keeps an unset secret apart from an empty one; both have their own
        // row.
        QTest::addColumn<std::optional<QString>>("secret");
        QTest::newRow("unset") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
        QTest::newRow("wrong") << std::optional<QString>(QStringLiteral("wrong"));
    }
    void wrongOrMissingSecretGivesNothing()
    {
        QFETCH(std::optional<QString>, secret);
        m_client->setSecret(secret);
        QVERIFY(!test::waitFor(m_client->fetchSelector()).has_value());
        QVERIFY(!test::waitFor(m_client->fetchAllProxies()).has_value());
        // "a" is a valid tag, so the refusal here comes from the secret and not from the choice of
        // outbound.
        QVERIFY(!test::waitFor(m_client->selectOutbound(QStringLiteral("a"))));
    }

    // The engine tests the group against an https address, also when an http one is set.
    void groupDelayAsksForHttps()
    {
        const quint16 closed = freePort();
        // Nothing listens on this port, yet both calls succeed: what counts is the address handed
        // to the engine, not whether it answers. The http address must arrive as https with port
        // and path unchanged.
        m_client->setDelayTestUrl(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(closed));
        QVERIFY(test::waitFor(m_client->triggerGroupDelay()));
        m_client->setDelayTestUrl(QStringLiteral("https://127.0.0.1:%1/generate_204").arg(closed));
        QVERIFY(test::waitFor(m_client->triggerGroupDelay()));

        HttpClientOptions options;
        options.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
        // A plain client asks the engine which addresses it was told to test; it sends the same
        // bearer secret as the API client.
        HttpClient http(options, Clock::system());
        HttpHeaders headers;
        headers.set("Authorization", QStringLiteral("Bearer ") + m_runner->clashSecret().value_or(QString()));
        const HttpResponse response = test::waitFor(http.get(QStringLiteral("/fake/delays"), headers));
        const QString expected = QStringLiteral("https://127.0.0.1:%1/generate_204").arg(closed);
        // Two entries, one for each trigger: the rewritten http address and the one given as https
        // are identical.
        QCOMPARE(jsonText(parseJson(response.body)["urls"]), jsonText(Json::array({toStd(expected), toStd(expected)})));
    }

    void noEngineGivesNothing()
    {
        // A separate client on an unused port leaves the shared engine running; a refused
        // connection gives no value or false instead of an exception.
        ClashApiClient client(Clock::system(), QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
        QVERIFY(!test::waitFor(client.fetchSelector()).has_value());
        QVERIFY(!test::waitFor(client.triggerGroupDelay()));
    }

    void selectorStateFromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QStringList>("all");
        QTest::newRow("no now") << QStringLiteral("{\"name\":\"proxy\",\"all\":[\"a\"]}") << true << QString() << QStringList{"a"};
        // Of the four entries the empty string and the null are skipped, which leaves "a" and "b"
        // in their order.
        QTest::newRow("empty and null tags") << QStringLiteral("{\"now\":\"a\",\"all\":[\"a\",\"\",null,\"b\"]}") << true
                                             << QStringLiteral("a") << QStringList{"a", "b"};
        QTest::newRow("all not an array") << QStringLiteral("{\"now\":\"a\",\"all\":\"a\"}") << false << QString() << QStringList();
    }
    void selectorStateFromJson()
    {
        QFETCH(QString, json);
        QFETCH(bool, valid);
        QFETCH(QString, now);
        QFETCH(QStringList, all);
        try {
            const ProxySelectorState state = ProxySelectorState::fromJson(parseJson(json));
            // Reaching this line means parsing did not throw, which is right just for valid rows;
            // the handler below checks the reverse.
            QVERIFY(valid);
            QCOMPARE(state.now, now);
            QCOMPARE(state.all, all);
        } catch (const std::exception&) {
            QVERIFY(!valid);
        }
    }
};

QTEST_GUILESS_MAIN(TestClashApi)
#include "test_clash_api.moc"

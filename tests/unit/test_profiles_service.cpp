/*
 * Tests ProfilesService against an in-process backend that answers GET /api/profiles with whatever
 * m_reply holds at that moment. One backend serves the whole run, while a test builds its own
 * store, storage and host through Env, points the reply at a body or status, awaits refresh() or
 * bootstrap(), then checks the list, the notification count, the cached text and the logged lines.
 * Log lines reach m_lines by two routes, the Qt message handler and the swallowed-error sink, and
 * init() resets them together with the request log before the next test or data row. Time comes
 * from a shared VirtualClock, so the hourly refresh is driven by advancing it, not by waiting.
 */
#include <QRegularExpression>
#include <QTest>
#include <QCoroTask>

#include "backend_fixture.h"
#include "memory_secure_store.h"
#include "backend/backend_host.h"
#include "backend/device_headers.h"
#include "profiles/profiles_service.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

// Builds one manifest entry. The extra fields are copied last, so they add to the two fixed ones
// and would replace id or mode if they used the same key: entry("hb", "xhttp", {{"order", 5}})
// gives id "hb", mode "xhttp", order 5.
Json entry(const char* id, const char* mode, Json extra = Json::object())
{
    Json j{{"id", id}, {"mode", mode}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
}

Json manifest(Json entries) { return Json{{"profiles", std::move(entries)}}; }

// The entries are deliberately not in display order: "main" has order 10 and comes first, "hb" has
// order 5 and comes second. A list of hb, main therefore proves that sorting took place. Just "hb"
// carries a default flag and a quota, which the tests below rely on.
Json goodManifest()
{
    return manifest(Json::array({entry("main", "auto", {{"order", 10}, {"name", "Стандарт+"}}),
                                 entry("hb", "xhttp", {{"order", 5}, {"default", true}, {"quota", "xhttp"}})}));
}

// Gives an empty list both for no list at all and for a list without entries, so tests that mean
// "no list" check profiles() itself.
QStringList ids(const std::optional<QList<ServerProfile>>& list)
{
    QStringList out;
    if (list) {
        for (const auto& p : *list) out << p.id;
    }
    return out;
}

// Debug lines of the process, for the lines the service prints.
QStringList* g_lines = nullptr;
// Qt takes a plain function pointer as message handler, so the target has to be reached through
// the global g_lines. Messages are stored and not passed on to the handler that was there before.
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (g_lines) *g_lines << text;
}

}

// ProfilesService over an in-process backend whose answer each test chooses.
class ProfilesServiceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<BackendFixture> m_backend;
    // The route lambda reads this at request time, so a test must set it before the refresh that
    // should see it; a change between two refreshes affects the second one.
    DevReply m_reply;
    // Requests in flight outlive their client: the clock outlives every test.
    VirtualClock m_clock;
    // Receives both debug messages and swallowed errors, in the order they occur.
    QStringList m_lines;
    QtMessageHandler m_previousHandler = nullptr;

    // Starts from the service's own defaults, so the tests run with its real client settings, and
    // adds the backend's certificates so that the client can accept them.
    HttpClientOptions options() const
    {
        HttpClientOptions o = ProfilesService::defaultClientOptions();
        o.extraCaCertificates = m_backend->backend().caCertificates();
        return o;
    }
    void serve(const Json& body, int status = 200) { m_reply = DevReply::json(body, status); }
    // Counts since the last clearRequests(), which init() calls, so the numbers start from zero
    // for each test and data row.
    int requestCount() const { return int(m_backend->backend().requestsTo("/api/profiles").size()); }
    // Compares just the start of a line, because the text after the prefix depends on the error.
    bool logged(const QString& start) const
    {
        return std::any_of(m_lines.begin(), m_lines.end(), [&](const QString& l) { return l.startsWith(start); });
    }

    // The member order matters: storage is built on store and host on storage, and destruction
    // runs the other way round, so nothing outlives what it was built on.
    struct Env {
        MemorySecureStore store;
        StorageService storage{store};
        std::unique_ptr<BackendHost> host;
        Env(Clock& clock) : host(std::make_unique<BackendHost>(storage, clock)) {}
    };

private slots:
    // Runs once before the tests. The device headers are awaited first, and the backend address is
    // put in the environment before the first BackendHost is created.
    void initTestCase()
    {
        test::waitFor(DeviceHeaders::ensure());
        m_backend = std::make_unique<BackendFixture>();
        qputenv("TREVALUNE_DEV_BACKEND", m_backend->baseUrl().toUtf8());
        m_backend->backend().addRoute("GET", "/api/profiles", [this](const DevRequest&) { return m_reply; });
        g_lines = &m_lines;
        m_previousHandler = qInstallMessageHandler(captureMessages);
        setSwallowedSink([this](const QString& l) { m_lines << l; });
    }
    // Takes the hooks out again while the test object still exists: the handler writes through
    // g_lines into m_lines, and the sink captures this.
    void cleanupTestCase()
    {
        qInstallMessageHandler(m_previousHandler);
        g_lines = nullptr;
        setSwallowedSink(nullptr);
    }
    // QtTest calls this before each test function and each data row. It also drops forced
    // statuses, so a 503 set by one test does not reach the next, and puts the good manifest back
    // as the default answer.
    void init()
    {
        m_lines.clear();
        m_backend->backend().clearRequests();
        m_backend->backend().clearSwitches();
        serve(goodManifest());
    }

    void fetchSortsCachesAndNotifies()
    {
        Env env(m_clock);
        ProfilesService service(*env.host, env.storage, "en", m_clock, options());
        int notified = 0;
        service.addListener([&]() { ++notified; });
        // Constructing the service neither fetches nor reads the cache; until a refresh or
        // bootstrap both getters are empty.
        QVERIFY(!service.profiles());
        QVERIFY(!service.defaultProfile());

        test::waitFor(service.refresh());
        // Order 5 goes before order 10, the reverse of how the backend sent them.
        QCOMPARE(ids(service.profiles()), QStringList({"hb", "main"}));
        QCOMPARE(notified, 1);
        QCOMPARE(service.defaultProfile()->id, QString("hb"));
        QCOMPARE(service.byMode("auto")->name, QString("Стандарт+"));
        // byMode() looks for the mode text used by the server, so the built-in profile's own name
        // finds nothing here.
        QVERIFY(!service.byMode("hardBypass"));
        // The built-in hard-bypass profile takes the entry of mode "xhttp".
        const ProfileDisplay shown = profileDisplayFor(VpnProfile::hardBypass, service);
        QCOMPARE(shown.server->id, QString("hb"));
        QCOMPARE(shown.quota, std::optional<QString>("xhttp"));

        const DevRequest sent = m_backend->backend().requestsTo("/api/profiles").last();
        QCOMPARE(sent.query.queryItemValue("lang"), QString("en"));
        QCOMPARE(sent.header("X-Smart-Profile"), QString("1"));
        QVERIFY(!sent.header("X-Platform").isEmpty());

        // The cache holds the list as sorted, so index 0 is "hb" although the backend sent it
        // second.
        const Json cache = parseJson(env.store.values.value("profiles_manifest_v1"));
        QCOMPARE(jsonText(cache["schema"]), jsonText(Json("profiles-1")));
        QCOMPARE(jsonText(cache["profiles"][0]["id"]), jsonText(Json("hb")));
        QCOMPARE(jsonText(cache["profiles"][0]["quota"]), jsonText(Json("xhttp")));
        // "main" came without a quota, and the field is left out of the cache, not written as
        // null.
        QVERIFY(!cache["profiles"][1].contains("quota"));
    }

    // The inner scope destroys the first service before the second is built, so the list can pass
    // between them just through env.store. The forced 503 then rules out the network as its
    // source.
    void cacheSurvivesRestart()
    {
        Env env(m_clock);
        {
            ProfilesService first(*env.host, env.storage, "ru", m_clock, options());
            test::waitFor(first.refresh());
            QVERIFY(first.profiles());
        }
        // A restart over the same store, with the backend down: the cached list shows at once.
        m_backend->backend().forceStatus(503, "/api/profiles");
        BackendHost host(env.storage, m_clock);
        ProfilesService second(host, env.storage, "ru", m_clock, options());
        int notified = 0;
        second.addListener([&]() { ++notified; });
        // Awaiting bootstrap() covers the cache load, which gives the single notification. The
        // refresh it starts goes on by itself, which is why its failure is polled for below.
        test::waitFor(second.bootstrap());
        QCOMPARE(ids(second.profiles()), QStringList({"hb", "main"}));
        QCOMPARE(notified, 1);
        QCOMPARE(second.defaultProfile()->id, QString("hb"));
        // The refresh bootstrap started fails and keeps the list.
        QTRY_VERIFY_WITH_TIMEOUT(logged("ProfilesService.refresh failed: "), 10000);
        QCOMPARE(ids(second.profiles()), QStringList({"hb", "main"}));
        // Still 1: a failed refresh keeps the list and does not notify.
        QCOMPARE(notified, 1);
    }

    // Rows fall into three groups by what they log: nothing, a failed refresh, or a swallowed
    // parse error. The list, the cache and the notification count must stay the same in all of
    // them.
    void badAnswersKeepTheList_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("line"); // the start of the line it logs, or empty

        const QByteArray json = "application/json";
        const auto doc = [](Json entries) { return jsonBytes(manifest(std::move(entries))); };
        // This row and the next carry a perfectly good body, so it is the status that gets them
        // rejected. A 404 is silent, while a 500 is logged as a failure.
        QTest::newRow("404") << 404 << jsonBytes(goodManifest()) << json << "";
        QTest::newRow("500") << 500 << jsonBytes(goodManifest()) << json << "ProfilesService.refresh failed: ";
        QTest::newRow("empty body") << 200 << QByteArray() << json << "";
        QTest::newRow("text that is not JSON") << 200 << QByteArray("<html>") << QByteArray("text/html")
                                               << "[проглочено] profiles: разбор ответа";
        QTest::newRow("JSON type, broken body") << 200 << QByteArray("{\"profiles\":[") << json
                                                << "[проглочено] profiles: разбор ответа";
        QTest::newRow("array") << 200 << QByteArray("[1]") << json << "";
        QTest::newRow("profiles not a list") << 200 << QByteArray("{\"profiles\":{}}") << json << "";
        QTest::newRow("empty list") << 200 << doc(Json::array()) << json << "";
        // Hidden entries are dropped before the list is judged, so this counts as an empty list
        // and does not wipe the known one.
        QTest::newRow("all hidden") << 200
                                    << doc(Json::array({entry("a", "auto", {{"visible", false}}),
                                                        entry("b", "smart", {{"visible", false}})}))
                                    << json << "";
        // Three unusable entries: one without id, one with an empty mode, and a number where an
        // object belongs. They are skipped quietly, and nothing is left to show.
        QTest::newRow("entries without id or mode")
            << 200 << doc(Json::array({Json{{"mode", "auto"}}, Json{{"id", "x"}, {"mode", ""}}, 5})) << json << "";
        // Entry "a" is fine by itself, yet the text in the order of "b" fails the whole answer. A
        // wrong type here is not skipped like a missing id.
        QTest::newRow("order as text") << 200
                                       << doc(Json::array({entry("a", "auto"), entry("b", "smart", {{"order", "2"}})}))
                                       << json << "ProfilesService.refresh failed: ";
    }
    // The first refresh gets the good manifest from init() and fills list and cache. The listener
    // is added and the lines are cleared after it, so the checks concern the second, bad answer
    // alone.
    void badAnswersKeepTheList()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, line);
        Env env(m_clock);
        ProfilesService service(*env.host, env.storage, "ru", m_clock, options());
        test::waitFor(service.refresh());
        const QString cached = env.store.values.value("profiles_manifest_v1");
        QVERIFY(!cached.isEmpty());
        int notified = 0;
        service.addListener([&]() { ++notified; });

        m_reply = DevReply::bytes(body, contentType, status);
        m_lines.clear();
        test::waitFor(service.refresh());
        // Proves that the second request was really sent; without it an unchanged list would say
        // nothing about bad answers.
        QCOMPARE(requestCount(), 2);
        QCOMPARE(ids(service.profiles()), QStringList({"hb", "main"}));
        QCOMPARE(notified, 0);
        QCOMPARE(env.store.values.value("profiles_manifest_v1"), cached);
        // A row with no expected line requires complete silence, not merely the absence of a known
        // prefix.
        if (line.isEmpty()) QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join('\n')));
        else QVERIFY2(logged(line), qPrintable(m_lines.join('\n')));
    }

    // A JSON body labelled text/plain is still parsed, so the content type alone does not reject
    // an answer.
    void manifestAsPlainTextIsDecoded()
    {
        Env env(m_clock);
        ProfilesService service(*env.host, env.storage, "ru", m_clock, options());
        m_reply = DevReply::bytes(jsonBytes(goodManifest()), "text/plain", 200);
        test::waitFor(service.refresh());
        QCOMPARE(ids(service.profiles()), QStringList({"hb", "main"}));
    }

    // The fetched list is kept in memory and announced once even when the store refuses the write.
    // The error is reported as swallowed, not as a failed refresh.
    void failedCacheWriteKeepsTheFetchedList()
    {
        Env env(m_clock);
        env.store.failingKeys.insert("profiles_manifest_v1");
        ProfilesService service(*env.host, env.storage, "ru", m_clock, options());
        int notified = 0;
        service.addListener([&]() { ++notified; });
        test::waitFor(service.refresh());
        QCOMPARE(ids(service.profiles()), QStringList({"hb", "main"}));
        QCOMPARE(notified, 1);
        QVERIFY(logged("[проглочено] profiles: кэш не записан"));
        QVERIFY(!logged("ProfilesService.refresh failed"));
    }

    // The logsBroken column separates caches that raise an error (unparsable text, a wrong field
    // type, a failing store) from well-formed JSON that merely holds nothing usable, which is
    // passed over in silence.
    void brokenCacheIsIgnored_data()
    {
        QTest::addColumn<QString>("cache");
        QTest::addColumn<bool>("readFails");
        QTest::addColumn<bool>("logsBroken");
        QTest::newRow("not JSON") << "{\"profiles\":" << false << true;
        QTest::newRow("not an object") << "[1]" << false << false;
        QTest::newRow("nothing visible") << jsonText(manifest(Json::array())) << false << false;
        QTest::newRow("order as text") << jsonText(manifest(Json::array({entry("a", "auto", {{"order", "x"}})})))
                                       << false << true;
        QTest::newRow("store read fails") << QString() << true << true;
    }
    // The 503 is set before bootstrap(), so the network cannot fill the list. It has to be absent
    // twice: after the cache was turned down and again after the refresh failed.
    void brokenCacheIsIgnored()
    {
        QFETCH(QString, cache);
        QFETCH(bool, readFails);
        QFETCH(bool, logsBroken);
        Env env(m_clock);
        if (!cache.isEmpty()) env.store.values.insert("profiles_manifest_v1", cache);
        if (readFails) env.store.failingKeys.insert("profiles_manifest_v1");
        m_backend->backend().forceStatus(503, "/api/profiles");
        ProfilesService service(*env.host, env.storage, "ru", m_clock, options());
        test::waitFor(service.bootstrap());
        QVERIFY(!service.profiles());
        QCOMPARE(logged("[проглочено] profiles: битый кэш"), logsBroken);
        QTRY_VERIFY_WITH_TIMEOUT(logged("ProfilesService.refresh failed: "), 10000);
        QVERIFY(!service.profiles());
    }

    // Follows two running counts. The first bootstrap finds an empty store, so its one
    // notification is from the fetch; the second gives two, cache and fetch, which makes 3
    // notifications for 2 requests.
    void refreshesEveryHour()
    {
        Env env(m_clock);
        ProfilesService service(*env.host, env.storage, "ru", m_clock, options());
        int notified = 0;
        service.addListener([&]() { ++notified; });
        test::waitFor(service.bootstrap());
        QVERIFY(service.isRefreshTimerActive());
        QTRY_COMPARE_WITH_TIMEOUT(notified, 1, 10000);
        QCOMPARE(requestCount(), 1);

        // A second bootstrap (cache load, then a refresh) replaces the timer rather than adding one.
        test::waitFor(service.bootstrap());
        QTRY_COMPARE_WITH_TIMEOUT(notified, 3, 10000);
        QCOMPARE(requestCount(), 2);

        // Only the hourly timer is left waiting.
        m_clock.advance(ProfilesService::kRefreshIntervalMs - 1000);
        QCOMPARE(m_clock.nextDeadlineIn(), qint64(1000));
        QCOMPARE(requestCount(), 2);

        serve(manifest(Json::array({entry("new", "smart")})));
        // Completes the hour. Had the second bootstrap left the first timer running, both would
        // fire here and the request count could exceed 3.
        m_clock.advance(1000);
        QTRY_COMPARE_WITH_TIMEOUT(notified, 4, 10000);
        QCOMPARE(requestCount(), 3);
        QCOMPARE(ids(service.profiles()), QStringList({"new"}));
        QVERIFY(!service.defaultProfile());

        // The timer has to run again after firing, so one more full interval brings the fourth
        // request.
        m_clock.advance(ProfilesService::kRefreshIntervalMs);
        QTRY_COMPARE_WITH_TIMEOUT(notified, 5, 10000);
        QCOMPARE(requestCount(), 4);
    }

    void serverDefault_data()
    {
        QTest::addColumn<QByteArray>("entries");
        QTest::addColumn<QString>("defaultId");
        // The flag is accepted under "is_default" as well as "default".
        QTest::newRow("is_default true") << jsonBytes(Json::array({entry("a", "auto"), entry("b", "smart", {{"is_default", true}})}))
                                         << "b";
        // The text "true" is not a boolean and does not mark a default. The list itself is still
        // accepted, unlike one with a text order.
        QTest::newRow("default as text is none")
            << jsonBytes(Json::array({entry("a", "auto", {{"default", "true"}}), entry("b", "smart")})) << "";
        // Both entries claim the flag and "a" is sent first, but "b" with order 1 sorts ahead of
        // an entry without an order, so "b" wins.
        QTest::newRow("first of two in sorted order")
            << jsonBytes(Json::array({entry("a", "auto", {{"default", true}}),
                                      entry("b", "smart", {{"default", true}, {"order", 1}})}))
            << "b";
        QTest::newRow("hidden default does not count")
            << jsonBytes(Json::array({entry("a", "auto"), entry("b", "smart", {{"default", true}, {"visible", false}})}))
            << "";
    }
    void serverDefault()
    {
        QFETCH(QByteArray, entries);
        QFETCH(QString, defaultId);
        Env env(m_clock);
        ProfilesService service(*env.host, env.storage, "ru", m_clock, options());
        serve(manifest(parseJson(entries)));
        test::waitFor(service.refresh());
        QVERIFY(service.profiles());
        const auto found = service.defaultProfile();
        // An empty id in the table stands for no default at all.
        QCOMPARE(found ? found->id : QString(), defaultId);
    }
};

QTEST_GUILESS_MAIN(ProfilesServiceTest)
#include "test_profiles_service.moc"

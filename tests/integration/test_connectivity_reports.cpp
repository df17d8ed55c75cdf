/*
 * Runs the connectivity reporter and the policy service under a virtual clock and checks what
 * reaches the backend, what stays stored and what is printed. A report that cannot reach the
 * backend is stored under report_queue_v1; a later delivery, or an explicit flush, sends the
 * stored ones oldest first and without the token. Tests build their own Env, and the policy tests
 * take its host ring for a service of their own. Backend and clock are shared by the whole class:
 * init clears the backend's switches and records, while the clock just moves on. Detached work has
 * to end before its Env is destroyed.
 */
#include <QTest>
#include <QCoroTask>

#include "backend_fixture.h"
#include "dev_connectivity.h"
#include "memory_secure_store.h"
#include "backend/backend_host.h"
#include "connection/connection_log.h"
#include "connection/connectivity_policy.h"
#include "connection/connectivity_report.h"
#include "connection/report_queue.h"
#include "core/swallowed.h"
#include "core/async.h"
#include "virtual_clock.h"
#include "wait_for.h"

// Connectivity reports and the connectivity policy against the local backend.
namespace {
// Both paths serve to force failures and to count requests, so they must match what the reporter
// and the policy service call; otherwise a forced failure would miss its target.
const QString kReportPath = QStringLiteral("/api/connectivity-report");
const QString kPolicyPath = QStringLiteral("/api/connectivity-policy");

Json report(int n)
{
    // The number n identifies a report after its trip: deliveredNumbers reads it back to check
    // order and duplicates.
    Json j = Json::object();
    j["profile"] = "main";
    j["outcome"] = "start_failed";
    j["n"] = n;
    return j;
}

// Kept at file level because a Qt message handler is a plain function pointer and cannot capture a
// test's locals. While captureDebug is installed, messages of other types are dropped.
QStringList debugLines;
void captureDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg) debugLines << message;
}
}

class ConnectivityReportsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<BackendFixture> m_fixture;
    // Requests in flight outlive their client: the clock outlives every test.
    VirtualClock m_clock;
    QStringList m_swallowed;

    // One client's world: store, host ring (the local backend alone), backend client, log, reporter.
    struct Env {
        // The order of these members matters: storage is built from store, host from storage, and
        // the reporter from host, storage, client, log and token. Declared last, the reporter is
        // destroyed first, while everything it was given still exists.
        MemorySecureStore store;
        StorageService storage;
        BackendHost host;
        HttpClient client;
        ConnectionLog log;
        std::optional<QString> token;
        std::unique_ptr<ConnectivityReporter> reporter;

        Env(Clock& clock, HttpClientOptions options)
            : storage(store, clock), host(storage, clock), client(std::move(options), clock), log(clock)
        {
            host.setRandomSource([]() { return 0.5; }); // pauses of exactly 5, 15, 60, 300 s
            reporter = std::make_unique<ConnectivityReporter>(host, storage, client, [this]() { return token; }, log);
        }
        // Reads the raw stored text instead of asking the reporter, so a test sees what was really
        // saved. A key that was never written is passed on as no value.
        std::vector<Json> queue() const
        {
            return parseReportQueue(store.values.contains("report_queue_v1") ? std::optional<QString>(store.values.value("report_queue_v1"))
                                                                             : std::nullopt);
        }
        bool logged(const QString& text) const
        {
            for (const QString& l : log.recentLogTail())
                if (l.contains(text)) return true;
            return false;
        }
    };

    DevBackend& backend() { return m_fixture->backend(); }
    DevConnectivity& connectivity() { return DevConnectivity::of(backend()); }
    // Lists reports in order of arrival, with -1 for one that has no n. The flag is raised but
    // never lowered here, so the caller must start it at false.
    QList<int> deliveredNumbers(bool* anyAuthorized = nullptr)
    {
        QList<int> out;
        for (const auto& r : connectivity().reports) {
            out << r.body.value("n", -1);
            if (anyAuthorized && r.authorized) *anyAuthorized = true;
        }
        return out;
    }
    std::unique_ptr<Env> makeEnv()
    {
        HttpClientOptions o = m_fixture->clientOptions();
        // Draws the line the failure tests rely on: a 404 comes back as an answer, a 503 is thrown
        // as an error.
        o.validateStatus = statusBelow(500);
        return std::make_unique<Env>(m_clock, o);
    }
    // Detached flushes must end before their world goes away.
    void settle(Env& env)
    {
        // A test may have destroyed the reporter already, hence the null check. The wait keeps the
        // event loop turning, so a flush can finish; draining afterwards lets what is still
        // pending run while the Env exists.
        QTRY_VERIFY_WITH_TIMEOUT(!env.reporter || !env.reporter->isFlushing(), 10000);
        VirtualClock::drainEvents();
    }

private slots:
    void initTestCase()
    {
        m_fixture = std::make_unique<BackendFixture>();
        // The ring's built-in bases become the local backend alone: nothing leaves loopback.
        qputenv("TREVALUNE_DEV_BACKEND", m_fixture->baseUrl().toUtf8());
        // The sink captures this object, so cleanupTestCase takes it out again before the object
        // goes away.
        setSwallowedSink([this](const QString& line) { m_swallowed << line; });
    }
    void cleanupTestCase()
    {
        setSwallowedSink(nullptr);
        qunsetenv("TREVALUNE_DEV_BACKEND");
    }
    void init()
    {
        backend().clearSwitches();
        backend().clearRequests();
        connectivity().reset();
        m_swallowed.clear();
    }

    void deliveredWithToken()
    {
        auto env = makeEnv();
        env->token = QStringLiteral("tok-1");
        test::waitFor(env->reporter->send(report(1)));
        // A successful send starts a detached flush even when the queue is empty, so the test
        // waits for it before looking at the results.
        settle(*env);
        QCOMPARE(connectivity().reports.size(), 1);
        QCOMPARE(connectivity().reports.first().authorization, QString("Bearer tok-1"));
        QVERIFY(connectivity().reports.first().body == report(1));
        QVERIFY(env->queue().empty());

        // Without a token the header is left out.
        env->token.reset();
        test::waitFor(env->reporter->send(report(2)));
        settle(*env);
        QCOMPARE(connectivity().reports.size(), 2);
        QVERIFY(!connectivity().reports.last().authorized);
    }

    void unreachableReportsWaitAndGoOutAnonymously()
    {
        auto env = makeEnv();
        env->token = QStringLiteral("tok-1");
        // A closed connection counts as unreachable, which is the case that queues a report. With
        // one base in the ring this single failure also starts the pause checked below.
        backend().closeConnection(kReportPath);
        test::waitFor(env->reporter->send(report(1)));
        QCOMPARE(env->queue().size(), size_t(1));
        QVERIFY(env->logged("connectivity-report POST failed: "));
        QVERIFY(env->host.pauseUntil());

        // During the ring's pause nothing is sent; the report is queued all the same.
        const int requestsBefore = int(backend().requestsTo(kReportPath).size());
        test::waitFor(env->reporter->send(report(2)));
        QCOMPARE(int(backend().requestsTo(kReportPath).size()), requestsBefore);
        QCOMPARE(env->queue().size(), size_t(2));

        // The next report that gets through carries the token and starts the flush.
        backend().clearSwitches();
        // The first pause lasts exactly 5 s with the fixed random source; 5001 ms puts the clock 1
        // ms past it.
        m_clock.advance(5001);
        test::waitFor(env->reporter->send(report(3)));
        QTRY_COMPARE_WITH_TIMEOUT(connectivity().reports.size(), 3, 10000);
        settle(*env);
        // Report 3 is sent directly and goes first; its success starts the flush, which sends 1
        // and then 2. Those two are anonymous although the token is still set.
        QCOMPARE(deliveredNumbers(), (QList<int>{3, 1, 2}));
        QVERIFY(connectivity().reports.at(0).authorized);
        QVERIFY(!connectivity().reports.at(1).authorized);
        QVERIFY(!connectivity().reports.at(2).authorized);
        QVERIFY(env->queue().empty());
        // An emptied queue is stored as an empty array; the key itself is not removed.
        QCOMPARE(env->store.values.value("report_queue_v1"), QString("[]"));
    }

    void otherFailuresDropOrDeliver_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("5xx drops") << 503 << false;
        QTest::newRow("4xx is an answer") << 404 << true;
    }
    void otherFailuresDropOrDeliver()
    {
        QFETCH(int, status);
        QFETCH(bool, delivered);
        auto env = makeEnv();
        // Report 1 is queued beforehand to show what each status does to the existing queue. With
        // 503, report 2 is dropped and 1 stays, so the size is 1; with 404 report 2 counts as
        // delivered and its flush takes out 1 as well, leaving 0.
        test::waitFor(env->reporter->queueReport(report(1)));
        backend().forceStatus(status, kReportPath);
        test::waitFor(env->reporter->send(report(2)));
        QCOMPARE(env->logged("connectivity-report POST failed: "), !delivered);
        if (delivered) {
            // The flush it started tries the queued one, which meets the same 404: delivered too.
            QTRY_VERIFY_WITH_TIMEOUT(env->queue().empty(), 10000);
        }
        settle(*env);
        QCOMPARE(env->queue().size(), size_t(delivered ? 0 : 1)); // the new report is never queued
    }

    void fiftyFirstPushesOldestOut()
    {
        auto env = makeEnv();
        // Counting from 0 to 50 makes 51 reports, one above the limit of 50, so report 0 is pushed
        // out and 1 becomes the oldest.
        for (int i = 0; i <= 50; ++i) test::waitFor(env->reporter->queueReport(report(i)));
        const auto queue = env->queue();
        QCOMPARE(queue.size(), size_t(50));
        QVERIFY(queue.front()["n"] == 1);
        QVERIFY(queue.back()["n"] == 50);

        // A flush at start sends them oldest first, without the token.
        env->token = QStringLiteral("tok-1");
        test::waitFor(env->reporter->flushQueuedReports());
        QList<int> expected;
        for (int i = 1; i <= 50; ++i) expected << i;
        bool anyAuthorized = false;
        QCOMPARE(deliveredNumbers(&anyAuthorized), expected);
        QVERIFY(!anyAuthorized);
        QVERIFY(env->queue().empty());
    }

    void failedFlushLeavesQueueAndRunsOnce()
    {
        auto env = makeEnv();
        for (int i = 1; i <= 3; ++i) test::waitFor(env->reporter->queueReport(report(i)));
        // The stored text is kept for an exact comparison: a failed flush must leave order and
        // content as they were.
        const QString stored = env->store.values.value("report_queue_v1");
        backend().closeConnection(kReportPath);
        test::waitFor(env->reporter->flushQueuedReports());
        QCOMPARE(env->store.values.value("report_queue_v1"), stored);
        // The running flag must also be cleared after a failure, or later flushes would take the
        // old one for still running and return at once.
        QVERIFY(!env->reporter->isFlushing());

        // Two flushes at once: the second returns at once, every report goes out once.
        backend().clearSwitches();
        m_clock.advance(5001);
        // The reporter is passed as a parameter because parameters are copied into the coroutine,
        // while captures would stay in the lambda object. Waiting one turn lets the first flush
        // get under way before the second is tried.
        auto second = [](ConnectivityReporter* r) -> QCoro::Task<> {
            co_await nextTurn();
            co_await r->flushQueuedReports();
        };
        startDetached(env->reporter->flushQueuedReports(), "test");
        test::waitFor(second(env->reporter.get()));
        // The second flush has returned early, so its end says nothing about the first; the empty
        // queue does. A report sent twice would show up as an extra number in the list below.
        QTRY_VERIFY_WITH_TIMEOUT(env->queue().empty(), 10000);
        settle(*env);
        QCOMPARE(deliveredNumbers(), (QList<int>{1, 2, 3}));
    }

    void reportQueuedDuringFlushIsKept()
    {
        auto env = makeEnv();
        test::waitFor(env->reporter->queueReport(report(1)));
        test::waitFor(env->reporter->queueReport(report(2)));
        // While the flush posts its first report, a new one is queued.
        bool queuedOne = false;
        ConnectivityReporter* reporter = env->reporter.get();
        // The backend announces report 1 while the flush is still waiting for the answer. The
        // queuedOne guard stops the arrival of reports 2 and 3 from queueing more, and the task is
        // detached because this handler cannot await.
        auto conn = connect(&backend(), &DevBackend::requestReceived, this, [&](const DevRequest& r) {
            if (r.path != kReportPath || queuedOne) return;
            queuedOne = true;
            startDetached(reporter->queueReport(report(3)), "test");
        });
        test::waitFor(env->reporter->flushQueuedReports());
        // The handler refers to locals of this test, so it must be disconnected before they go out
        // of scope.
        disconnect(conn);
        settle(*env);
        QVERIFY(queuedOne);
        // Report 3 goes out in the same flush: the queue is read again between posts, so an
        // addition is neither overwritten nor left for later.
        QCOMPARE(deliveredNumbers(), (QList<int>{1, 2, 3}));
        QVERIFY(env->queue().empty());
    }

    void storeFailureIsSwallowed()
    {
        auto env = makeEnv();
        // With this key failing, the unreachable report cannot be saved and the later flush cannot
        // do its work. Both calls must still finish without throwing, leaving just a line in the
        // sink.
        env->store.failingKeys.insert("report_queue_v1");
        backend().closeConnection(kReportPath);
        test::waitFor(env->reporter->send(report(1)));
        QVERIFY(m_swallowed.join('\n').contains("очередь отчётов: запись"));
        backend().clearSwitches();
        m_clock.advance(5001);
        test::waitFor(env->reporter->flushQueuedReports());
        QVERIFY(m_swallowed.join('\n').contains("очередь отчётов: отправка"));
        QVERIFY(connectivity().reports.isEmpty());
    }

    void destroyedReporterIsNotTouched()
    {
        auto env = makeEnv();
        backend().hang(kReportPath);
        auto done = std::make_shared<bool>(false);
        auto run = [](QCoro::Task<> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
            co_await std::move(t);
            *flag = true;
        };
        startDetached(run(env->reporter->send(report(1)), done), "test");
        // The reporter is destroyed only once the request has reached the backend; earlier, the
        // test would not cover a send that is waiting for its answer.
        QTRY_VERIFY_WITH_TIMEOUT(!backend().requestsTo(kReportPath).isEmpty(), 10000);
        env->reporter.reset();
        // The hung request times out on the virtual clock; the send ends without queueing.
        m_clock.advance(6000);
        QTRY_VERIFY_WITH_TIMEOUT(*done, 10000);
        // An unreachable backend normally puts the report in the queue. With the reporter gone
        // this step is skipped, so the report is lost by design of the check.
        QVERIFY(env->queue().empty());
        backend().clearSwitches();
    }

    // The reporter goes away between two reports of a flush: the flush ends there and
    // the rest of the queue stays stored.
    void reporterDestroyedMidFlushStopsTheFlush()
    {
        auto env = makeEnv();
        test::waitFor(env->reporter->queueReport(report(1)));
        test::waitFor(env->reporter->queueReport(report(2)));
        // Reads of the queue: the oldest report, then the queue again to drop it once
        // delivered; the reporter is destroyed during that second read.
        int reads = 0;
        // Installed after both reports were queued, so reads made while queueing them are not
        // counted. It refers to locals and is removed again before the checks.
        env->store.onLog = [&](const QString& entry) {
            if (entry == QLatin1String("read report_queue_v1") && ++reads == 2) env->reporter.reset();
        };
        auto done = std::make_shared<bool>(false);
        auto run = [](QCoro::Task<> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
            co_await std::move(t);
            *flag = true;
        };
        startDetached(run(env->reporter->flushQueuedReports(), done), "test");
        QTRY_VERIFY_WITH_TIMEOUT(*done, 10000);
        env->store.onLog = nullptr;
        QCOMPARE(reads, 2);
        QCOMPARE(deliveredNumbers(), QList<int>{1});
        // One of two reports is left: the delivered one was still taken out after the reporter had
        // gone, and the other was not sent.
        QCOMPARE(env->queue().size(), std::size_t(1));
    }

    // --- connectivity policy ---

    void policyRefreshTakesAnswer()
    {
        auto env = makeEnv();
        ConnectivityPolicyService::Options o;
        // The service is not given Env's client, so the backend's certificates have to reach it
        // through its own options for https to work.
        o.extraCaCertificates = backend().caCertificates();
        ConnectivityPolicyService service(env->host, m_clock, o);
        int notified = 0;
        service.addListener([&]() { ++notified; });
        QVERIFY(!service.policy());
        test::waitFor(service.refresh());
        QVERIFY(service.policy());
        QCOMPARE(notified, 1);
        QVERIFY(service.policy()->enabled);
        QCOMPARE(service.policy()->probeUrl.toString(), m_fixture->baseUrl() + "/api/connectivity-probe");
        QCOMPARE(service.policy()->graceSec, qint64(10));
    }

    void policyRefreshKeepsOldOnBadAnswers_data()
    {
        QTest::addColumn<QString>("mode");
        // Tells whether the line "refresh failed" is expected. Failed requests and unreadable JSON
        // print it; a 404, an empty body or a document of the wrong shape keeps the old policy
        // without it.
        QTest::addColumn<bool>("prints");
        QTest::newRow("no probe_url") << "no_probe_url" << false;
        QTest::newRow("interval as text") << "interval_text" << false; // parseJson prints its own line
        QTest::newRow("status 404") << "404" << false;
        QTest::newRow("empty body") << "empty" << false;
        QTest::newRow("bad JSON") << "bad_json" << true;
        QTest::newRow("JSON list") << "list" << false;
        QTest::newRow("status 503") << "503" << true;
        QTest::newRow("connection closed") << "closed" << true;
    }
    void policyRefreshKeepsOldOnBadAnswers()
    {
        QFETCH(QString, mode);
        QFETCH(bool, prints);
        auto env = makeEnv();
        ConnectivityPolicyService::Options o;
        o.extraCaCertificates = backend().caCertificates();
        ConnectivityPolicyService service(env->host, m_clock, o);
        // A good answer comes first so that there is a policy to keep. The listener is added after
        // it and therefore counts nothing but the bad refresh.
        test::waitFor(service.refresh());
        QVERIFY(service.policy());
        const ConnectivityPolicy before = *service.policy();
        int notified = 0;
        service.addListener([&]() { ++notified; });

        Json doc = DevConnectivity::defaultPolicy();
        if (mode == "no_probe_url") {
            doc.erase("probe_url");
            // A changed value beside the missing field exposes partial updates: if grace_sec were
            // taken from this document, the policy would differ from the saved copy.
            doc["grace_sec"] = 1;
            connectivity().policy = doc;
        } else if (mode == "interval_text") {
            doc["probe_interval_sec"] = "30";
            connectivity().policy = doc;
        } else if (mode == "404") {
            backend().forceStatus(404, kPolicyPath);
        } else if (mode == "503") {
            backend().forceStatus(503, kPolicyPath);
        } else if (mode == "empty") {
            connectivity().policyBody = QByteArray();
        } else if (mode == "bad_json") {
            connectivity().policyBody = QByteArray("{not json");
        } else if (mode == "list") {
            connectivity().policyBody = QByteArray("[1,2]");
        } else if (mode == "closed") {
            backend().closeConnection(kPolicyPath);
        }
        // init does not clear these lines, so what an earlier row printed has to go before the
        // capture starts.
        debugLines.clear();
        const auto previous = qInstallMessageHandler(captureDebug);
        test::waitFor(service.refresh());
        // The old handler returns before the checks, because a failing check leaves the function
        // and would otherwise leave the capture installed.
        qInstallMessageHandler(previous);
        QVERIFY(service.policy() == before);
        QCOMPARE(notified, 0);
        const bool printed = debugLines.join('\n').contains("ConnectivityPolicyService.refresh failed: ");
        QCOMPARE(printed, prints);
        if (mode == "interval_text") QVERIFY(debugLines.join('\n').contains("ConnectivityPolicyService parse failed: "));
    }

    void policyAsJsonText()
    {
        auto env = makeEnv();
        ConnectivityPolicyService::Options o;
        o.extraCaCertificates = backend().caCertificates();
        ConnectivityPolicyService service(env->host, m_clock, o);
        Json doc = Json::object();
        doc["probe_url"] = "https://probe.example/x";
        doc["grace_sec"] = 7.9;
        // Dumped twice, the document becomes a JSON string that holds JSON: {"a":1} turns into
        // "{\"a\":1}". The service must unpack it before reading the fields.
        connectivity().policyBody = QByteArray::fromStdString(Json(doc.dump()).dump());
        test::waitFor(service.refresh());
        QVERIFY(service.policy());
        // Fields left out take defaults: enabled is false and the probe interval 20. The fraction
        // in 7.9 is cut off, not rounded, which gives 7.
        QVERIFY(!service.policy()->enabled);
        QCOMPARE(service.policy()->graceSec, qint64(7));
        QCOMPARE(service.policy()->probeIntervalSec, qint64(20));
    }

    void policyRefreshesHourly()
    {
        auto env = makeEnv();
        ConnectivityPolicyService::Options o;
        o.extraCaCertificates = backend().caCertificates();
        ConnectivityPolicyService service(env->host, m_clock, o);
        service.bootstrap();
        QTRY_VERIFY_WITH_TIMEOUT(service.policy().has_value(), 10000);
        QVERIFY(service.isTimerActive());
        // A second bootstrap fetches at once, which makes two requests, and restarts the timer.
        // Were there two timers, the hour below would add two requests instead of one.
        service.bootstrap(); // restarted, not doubled
        QTRY_COMPARE_WITH_TIMEOUT(backend().requestsTo(kPolicyPath).size(), 2, 10000);
        VirtualClock::drainEvents();

        Json doc = DevConnectivity::defaultPolicy();
        doc["grace_sec"] = 42;
        connectivity().policy = doc;
        // One millisecond short of the interval nothing may be sent; the single millisecond after
        // it brings the third request.
        m_clock.advance(ConnectivityPolicyService::kRefreshIntervalMs - 1);
        VirtualClock::drainEvents();
        QCOMPARE(backend().requestsTo(kPolicyPath).size(), 2);
        m_clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(service.policy()->graceSec, qint64(42), 10000);
        QCOMPARE(backend().requestsTo(kPolicyPath).size(), 3);

        // A failing hour keeps the policy; the next hour takes the new answer again.
        backend().forceStatus(503, kPolicyPath);
        m_clock.advance(ConnectivityPolicyService::kRefreshIntervalMs);
        // The policy does not change on a failure, so the test waits for the request count
        // instead, then drains events before checking that 42 is still there.
        QTRY_COMPARE_WITH_TIMEOUT(backend().requestsTo(kPolicyPath).size(), 4, 10000);
        VirtualClock::drainEvents();
        QCOMPARE(service.policy()->graceSec, qint64(42));
        backend().clearSwitches();
        doc["grace_sec"] = 9;
        connectivity().policy = doc;
        // The timer goes on after a failed hour: no new bootstrap is needed for the value 9 to
        // arrive.
        m_clock.advance(ConnectivityPolicyService::kRefreshIntervalMs);
        QTRY_COMPARE_WITH_TIMEOUT(service.policy()->graceSec, qint64(9), 10000);
    }
};

QTEST_GUILESS_MAIN(ConnectivityReportsTest)
#include "test_connectivity_reports.moc"

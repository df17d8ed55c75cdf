// The telemetry queue against the local backend: order and keys of what arrives, the
// 50-event trigger and the 30 s timer, the back-off, rejected batches, token changes,
// consent, the age limit and the cap while a batch is in flight.
#include <QTest>

#include <set>

#include "auth_test_env.h"
#include "dev_telemetry.h"
#include "privacy/recovery_tracker.h"
#include "telemetry/telemetry_routing.h"
#include "telemetry/telemetry_service.h"

namespace {
Json props(std::initializer_list<std::pair<const char*, Json>> list)
{
    Json j = Json::object();
    for (const auto& [k, v] : list) j[k] = v;
    return j;
}

QStringList keysOf(const Json& object)
{
    QStringList keys;
    for (const auto& [k, v] : object.items()) keys << toQString(k);
    return keys;
}

QList<qint64> seqsOf(const std::deque<TelemetryEvent>& queue)
{
    QList<qint64> out;
    for (const TelemetryEvent& e : queue) out << e.seq;
    return out;
}

QList<qint64> range(qint64 from, qint64 to)
{
    QList<qint64> out;
    for (qint64 i = from; i <= to; ++i) out << i;
    return out;
}
}

class TelemetryServiceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<AuthTestEnv> m_env;
    std::unique_ptr<TelemetrySequence> m_sequence;
    std::unique_ptr<TelemetryService> m_service;
    // When set, the account the queue sees instead of the account service's.
    std::optional<TelemetryAccount> m_account;

    DevTelemetry& received() { return DevTelemetry::of(m_env->backend()); }
    TelemetryService& service() { return *m_service; }

    TelemetryAccount accountNow() const
    {
        if (m_account) return *m_account;
        TelemetryAccount a;
        a.token = m_env->auth->token();
        a.hasUser = m_env->auth->user().has_value();
        if (a.hasUser) a.analyticsConsent = m_env->auth->user()->analyticsConsent;
        return a;
    }

    // Waits until the batch count reaches n and the upload has ended.
    bool waitBatches(int n)
    {
        return test::waitUntil([&] { return received().batches.size() >= n && !service().isInFlight(); }, 10000);
    }

    void trackN(int n)
    {
        for (int i = 0; i < n; ++i) service().track(QStringLiteral("tick"), props({{"i", i}}));
    }

private slots:
    void init()
    {
        m_env = std::make_unique<AuthTestEnv>();
        m_sequence = std::make_unique<TelemetrySequence>(QStringLiteral("00112233445566778899aabbccddeeff"));
        m_account.reset();
        HttpClientOptions options = TelemetryService::defaultClientOptions();
        options.extraCaCertificates = m_env->fixture.clientOptions().extraCaCertificates;
        m_service = std::make_unique<TelemetryService>(
            *m_env->host, [this] { return accountNow(); }, m_env->auth->sessionGuard(), m_env->clock, options,
            *m_sequence);
    }

    void cleanup()
    {
        test::waitUntil([&] { return !m_service || !m_service->isInFlight(); }, 10000);
        m_service.reset();
        m_env.reset();
    }

    // Events arrive oldest first with rising seq, the caller's properties first (scalars
    // and null only), then "session_id" and "seq"; the body's keys in their order.
    void eventsArriveInOrderWithTheirKeys()
    {
        m_env->signInDemo();
        service().onAccountChanged();
        service().track(QStringLiteral("first"),
                        props({{"b", 1}, {"a", "x"}, {"list", Json::array({1})}, {"n", nullptr}, {"seq", 99}}));
        service().track(QStringLiteral(""));
        service().track(QStringLiteral("second"), props({{"map", Json::object()}, {"ok", true}}));
        service().track(QStringLiteral("third"));
        test::waitFor(service().flush());
        QVERIFY(waitBatches(1));

        const DevTelemetry::Batch batch = received().batches.first();
        QCOMPARE(batch.authorization, QStringLiteral("Bearer ") + *m_env->auth->token());
        QCOMPARE(keysOf(batch.body), (QStringList{"app_version", "platform", "events"}));
        QCOMPARE(jsonText(batch.body.at("app_version")), jsonText(Json("0.0.0")));
        QCOMPARE(jsonText(batch.body.at("platform")), jsonText(Json("desktop")));
        const Json& events = batch.body.at("events");
        QCOMPARE(events.size(), size_t(3));
        QCOMPARE(jsonText(events[0].at("type")), jsonText(Json("first")));
        QCOMPARE(jsonText(events[1].at("type")), jsonText(Json("second")));
        QCOMPARE(jsonText(events[2].at("type")), jsonText(Json("third")));
        QCOMPARE(keysOf(events[0]), (QStringList{"type", "ts", "props"}));
        QVERIFY(toQString(events[0].at("ts").get<std::string>()).endsWith(QLatin1Char('Z')));
        QCOMPARE(keysOf(events[0].at("props")), (QStringList{"b", "a", "n", "session_id", "seq"}));
        QVERIFY(events[0].at("props").at("n").is_null());
        QCOMPARE(keysOf(events[1].at("props")), (QStringList{"ok", "session_id", "seq"}));
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(jsonText(events[i].at("props").at("seq")), jsonText(Json(i + 1)));
            QCOMPARE(jsonText(events[i].at("props").at("session_id")), jsonText(Json("00112233445566778899aabbccddeeff")));
        }
        QVERIFY(service().queue().empty());
    }

    // 49 events wait for the 30 s timer; the 50th queued event starts an upload at once.
    void fiftiethEventStartsAFlush()
    {
        m_env->signInDemo();
        service().onAccountChanged();
        service().start();
        trackN(49);
        QVERIFY(!service().isInFlight());
        m_env->clock.advance(TelemetryService::kFlushIntervalMs - 1);
        QVERIFY(!service().isInFlight());
        QCOMPARE(received().batches.size(), 0);
        m_env->clock.advance(1);
        QVERIFY(service().isInFlight() || received().batches.size() == 1);
        QVERIFY(waitBatches(1));
        QCOMPARE(received().batches.at(0).body.at("events").size(), size_t(49));

        trackN(49);
        QVERIFY(!service().isInFlight());
        trackN(1);
        QVERIFY(service().isInFlight());
        QVERIFY(waitBatches(2));
        QCOMPARE(received().batches.at(1).body.at("events").size(), size_t(50));
    }

    // A 503 keeps the batch and retries after 5, 10, 20 ... s, never more than 1800 s; the
    // first 2xx then takes the events and resets the delay.
    void serverErrorsBackOff()
    {
        m_env->signInDemo();
        service().onAccountChanged();
        const QList<qint64> delays{5, 10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800};
        for (int i = 0; i < delays.size(); ++i) received().script << 503;
        service().track(QStringLiteral("one"));
        startDetached(service().flush(), QStringLiteral("test"));
        for (int i = 0; i < delays.size(); ++i) {
            QVERIFY2(waitBatches(i + 1), qPrintable(QString::number(i)));
            QCOMPARE(service().queue().size(), size_t(1));
            QCOMPARE(service().pendingRetryMs(), std::optional<qint64>(delays.at(i) * 1000));
            m_env->clock.advance(delays.at(i) * 1000 - 1);
            QVERIFY(!service().isInFlight());
            QCOMPARE(received().batches.size(), i + 1);
            m_env->clock.advance(1);
            // The clock drains the event loop after the timer, which may already carry the answer.
            QVERIFY2(service().isInFlight() || received().batches.size() == i + 2, qPrintable(QString::number(i)));
        }
        QVERIFY(waitBatches(delays.size() + 1));
        QCOMPARE(received().batches.last().status, 200);
        QVERIFY(service().queue().empty());
        QCOMPARE(service().backoffMs(), TelemetryService::kFirstBackoffMs);
        for (const DevTelemetry::Batch& b : received().batches)
            QCOMPARE(jsonText(b.body.at("events").at(0).at("props").at("seq")), jsonText(Json(1)));
    }

    // A 4xx drops the batch and resets the delay; the events tracked meanwhile stay.
    void rejectedBatchIsDropped()
    {
        m_env->signInDemo();
        service().onAccountChanged();
        received().script << 503 << 422;
        trackN(2);
        test::waitFor(service().flush());
        QVERIFY(waitBatches(1));
        QCOMPARE(service().backoffMs(), 10 * 1000);
        service().track(QStringLiteral("later"));
        m_env->clock.advance(5 * 1000);
        QVERIFY(waitBatches(2));
        QCOMPARE(received().batches.at(1).status, 422);
        QCOMPARE(received().batches.at(1).body.at("events").size(), size_t(3));
        QVERIFY(service().queue().empty());
        QCOMPARE(service().backoffMs(), TelemetryService::kFirstBackoffMs);
        QVERIFY(!service().pendingRetryMs().has_value());
        QVERIFY(received().acceptedEvents().isEmpty());
    }

    // Events from before the first sign-in are kept and sent; a sign-out clears the queue,
    // and so does the next sign-in for what was tracked while signed out.
    void tokenChangesClearTheQueue()
    {
        trackN(2);
        service().onAccountChanged();
        m_env->signInDemo();
        service().onAccountChanged();
        QCOMPARE(service().queue().size(), size_t(2));
        trackN(1);
        test::waitFor(m_env->auth->signOut());
        service().onAccountChanged();
        QVERIFY(service().queue().empty());
        trackN(2);
        test::waitFor(service().flush()); // signed out: kept, nothing sent
        QCOMPARE(service().queue().size(), size_t(2));
        m_env->signInDemo();
        test::waitFor(service().flush()); // the flush sees the new token first
        QVERIFY(service().queue().empty());
        trackN(1);
        test::waitFor(service().flush());
        QVERIFY(waitBatches(1));
        QCOMPARE(received().batches.size(), 1);
        QCOMPARE(received().batches.at(0).body.at("events").size(), size_t(1));
        QCOMPARE(jsonText(received().batches.at(0).body.at("events").at(0).at("props").at("seq")), jsonText(Json(6)));
    }

    // Declined analytics: nothing is kept; turning consent off empties the queue; consent
    // not asked yet keeps events without sending them.
    void consentDecidesWhatIsKept()
    {
        m_account = TelemetryAccount{QStringLiteral("token-a"), true, std::nullopt};
        service().onAccountChanged();
        trackN(3);
        test::waitFor(service().flush());
        QCOMPARE(service().queue().size(), size_t(3));

        m_account->analyticsConsent = false;
        service().onAccountChanged();
        QVERIFY(service().queue().empty());
        trackN(60);
        QVERIFY(service().queue().empty());
        QVERIFY(!service().isInFlight());
        QCOMPARE(received().batches.size(), 0);
    }

    // At a flush, events older than 24 hours are dropped; without consent nothing is pruned.
    void oldEventsArePrunedAtAFlush()
    {
        m_env->signInDemo();
        service().onAccountChanged();
        m_account = accountNow();
        m_account->analyticsConsent = std::nullopt;
        service().track(QStringLiteral("old"));
        m_env->clock.advance(TelemetryService::kMaxAgeMs + 1000);
        service().track(QStringLiteral("new"));
        test::waitFor(service().flush());
        QCOMPARE(service().queue().size(), size_t(2));
        m_account->analyticsConsent = true;
        test::waitFor(service().flush());
        QVERIFY(waitBatches(1));
        const Json& events = received().batches.at(0).body.at("events");
        QCOMPARE(events.size(), size_t(1));
        QCOMPARE(jsonText(events.at(0).at("type")), jsonText(Json("new")));
    }

    // 520 events tracked while the first batch is in flight: the queue keeps the newest
    // 500, the answer removes exactly the events it carried, and every event beyond the
    // cap's losses is sent once.
    void capWhileABatchIsInFlight()
    {
        m_env->signInDemo();
        service().onAccountChanged();
        trackN(50); // the 50th starts the upload of 1..50
        QVERIFY(service().isInFlight());
        trackN(470);
        QCOMPARE(service().queue().size(), size_t(TelemetryService::kQueueLimit));
        QCOMPARE(seqsOf(service().queue()), range(21, 520));

        QVERIFY(waitBatches(1));
        QCOMPARE(seqsOf(service().queue()), range(51, 520));
        for (int i = 0; i < 5 && !service().queue().empty(); ++i) {
            test::waitFor(service().flush());
            QVERIFY(waitBatches(i + 2));
        }
        QVERIFY(service().queue().empty());

        QList<qint64> sent;
        for (const Json& e : received().acceptedEvents()) sent << e.at("props").at("seq").get<qint64>();
        QCOMPARE(sent, range(1, 520));
        for (const DevTelemetry::Batch& b : received().batches)
            QVERIFY(b.body.at("events").size() <= size_t(TelemetryService::kBatchLimit));
    }

    // Hiding or suspending the application uploads at once; other states do not.
    void hiddenApplicationFlushes_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("flushes");
        QTest::newRow("hidden") << int(Qt::ApplicationHidden) << true;
        QTest::newRow("suspended") << int(Qt::ApplicationSuspended) << true;
        QTest::newRow("active") << int(Qt::ApplicationActive) << false;
    }
    void hiddenApplicationFlushes()
    {
        QFETCH(int, state);
        QFETCH(bool, flushes);
        m_env->signInDemo();
        service().onAccountChanged();
        trackN(1);
        service().onApplicationStateChanged(Qt::ApplicationState(state));
        QCOMPARE(service().isInFlight(), flushes);
        if (flushes) QVERIFY(waitBatches(1));
    }

    // The host ring's signals and the recovery events become events with their properties.
    void signalledEventsAreRouted()
    {
        routeHostRingTelemetry(*m_env->host, service().sink());
        emit m_env->host->failedOver(0, 2, QStringLiteral("timeout"));
        emit m_env->host->roundFailed(6, QStringLiteral("connection"), QStringLiteral("wifi"), 15);
        RecoveryEvent recovery;
        recovery.path = RecoveryPath::reportSend;
        recovery.outcome = RecoveryOutcome::sentLater;
        trackRecovery(service().sink(), recovery);
        trackRecovery(TelemetrySink(), recovery);

        QCOMPARE(service().queue().size(), size_t(3));
        const TelemetryEvent& hop = service().queue().at(0);
        QCOMPARE(hop.type, QStringLiteral("failover_triggered"));
        QCOMPARE(jsonText(hop.props), QStringLiteral("{\"from_host_idx\":0,\"to_host_idx\":2,\"reason\":\"timeout\","
                                                     "\"session_id\":\"00112233445566778899aabbccddeeff\",\"seq\":1}"));
        const TelemetryEvent& round = service().queue().at(1);
        QCOMPARE(round.type, QStringLiteral("failover_round_failed"));
        QCOMPARE(keysOf(round.props), (QStringList{"hosts_tried", "reason", "network", "pause_s", "session_id", "seq"}));
        QCOMPARE(jsonText(round.props.at("pause_s")), QStringLiteral("15"));
        const TelemetryEvent& path = service().queue().at(2);
        QCOMPARE(path.type, QStringLiteral("recovery_path"));
        QCOMPARE(jsonText(path.props.at("outcome")), QStringLiteral("\"sent_later\""));
    }

    // A batch answered after the queue was cleared removes nothing tracked since.
    void clearedWhileInFlightKeepsNewEvents()
    {
        m_env->signInDemo();
        service().onAccountChanged();
        trackN(50);
        QVERIFY(service().isInFlight());
        service().clearQueue();
        trackN(3);
        QVERIFY(waitBatches(1));
        QCOMPARE(seqsOf(service().queue()), range(51, 53));
    }
};

QTEST_GUILESS_MAIN(TelemetryServiceTest)
#include "test_telemetry_service.moc"

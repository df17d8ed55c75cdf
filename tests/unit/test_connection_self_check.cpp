#include <QTest>

#include "auth_test_env.h"
#include "connection/connection_self_check.h"
#include "connection/connectivity_policy.h"
#include "connection/failure_reasons.h"
#include "dev_connectivity.h"

// The self-check of a live connection under the backend's connectivity policy (grace 10 s,
// a run every 20 s, threshold 3): runs start after the grace, failed runs reaching the
// threshold take the decision (on the smart profile a switch to the next variant), a run
// that passes starts the count again, and an expired subscription ends the connection.
namespace {
const QString kProbePath = QStringLiteral("/api/connectivity-probe");

struct Env {
    AuthTestEnv auth;
    std::unique_ptr<ConnectivityPolicyService> policy;
    NoTrafficSignals noTraffic;
    std::optional<qint64> generation = 7;
    bool expired = false;
    bool smart = true;
    QStringList bundle{"a", "b", "c"};
    QString current = QStringLiteral("a");
    int passes = 0;
    int ended = 0;
    QList<selfcheck::ThresholdDecision> switches;
    QStringList log;
    std::unique_ptr<ConnectionSelfCheck> check;

    Env()
    {
        ConnectivityPolicyService::Options o;
        o.extraCaCertificates = auth.fixture.clientOptions().extraCaCertificates;
        policy = std::make_unique<ConnectivityPolicyService>(*auth.host, auth.clock, o);
        test::waitFor(policy->refresh());
        ConnectionSelfCheck::Hooks h;
        h.connection = [this] { return generation; };
        h.describe = [] { return ConnectionSelfCheck::Connection{}; };
        h.subscriptionExpired = [this] { return expired; };
        h.endExpired = [this] {
            ++ended;
            generation.reset(); // as the connection manager's disconnect does
        };
        h.passed = [this] { ++passes; };
        h.thresholdInput = [this] {
            selfcheck::ThresholdInput in;
            in.smartProfile = smart;
            in.modeKey = QStringLiteral("smart");
            in.bundleVariantIds = bundle;
            in.currentVariantId = current;
            return in;
        };
        h.switchVariant = [this](const selfcheck::ThresholdInput&, const selfcheck::ThresholdDecision& d) { switches << d; };
        h.log = [this](const QString& line) { log << line; };
        check = std::make_unique<ConnectionSelfCheck>(auth.clock, o.extraCaCertificates, policy.get(), nullptr, noTraffic,
                                                      std::move(h));
    }
    ~Env()
    {
        check->stop();
        auth.clock.advanceAlongsideRealWork(0);
        check.reset();
    }
    void probesFail() { auth.backend().forceStatus(503, kProbePath); }
    void probesPass() { auth.backend().clearSwitch(kProbePath); }
    int probes() { return int(auth.fixture.backend().requestsTo(kProbePath).size()); }
    // Lets the clock run until ms of virtual time have passed since the check started.
    void runUntil(qint64 ms)
    {
        const qint64 left = m_start + ms - auth.clock.monotonicMs();
        if (left <= 0) return;
        QVERIFY(auth.clock.advanceAlongsideRealWork(left));
    }
    void start()
    {
        m_start = auth.clock.monotonicMs();
        check->start();
    }

private:
    qint64 m_start = 0;
};
}

class ConnectionSelfCheckTest : public QObject {
    Q_OBJECT
private slots:
    // No run during the grace; then one per interval until stopped.
    void schedule()
    {
        Env e;
        QVERIFY(e.policy->policy() && e.policy->policy()->enabled);
        e.start();
        QVERIFY(e.check->active());
        e.runUntil(9500);
        QCOMPARE(e.probes(), 0);
        e.runUntil(10500);
        QCOMPARE(e.probes(), 1);
        QCOMPARE(e.passes, 1);
        QVERIFY(e.check->probePassedSinceStart());
        e.runUntil(50500);
        QCOMPARE(e.probes(), 3);
        e.check->stop();
        QVERIFY(!e.check->active());
        e.runUntil(120000);
        QCOMPARE(e.probes(), 3);
    }

    // Without a live connection there is nothing to check.
    void notConnected()
    {
        Env e;
        e.generation.reset();
        e.start();
        QVERIFY(!e.check->active());
        e.runUntil(60000);
        QCOMPARE(e.probes(), 0);
    }

    // The third failed run takes the decision: the smart profile with a variant left
    // switches to it; otherwise the count starts again and the connection stays.
    void threshold_data()
    {
        QTest::addColumn<bool>("smart");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("switchedTo"); // empty: no switch
        QTest::addColumn<int>("failCountAfter");
        QTest::newRow("smart: the next variant") << true << "a" << "b" << 3;
        QTest::newRow("smart, last variant: exhausted") << true << "c" << "" << 0;
        QTest::newRow("not smart") << false << "a" << "" << 0;
    }
    void threshold()
    {
        QFETCH(bool, smart);
        QFETCH(QString, current);
        QFETCH(QString, switchedTo);
        Env e;
        e.smart = smart;
        e.current = current;
        e.probesFail();
        e.start();
        e.runUntil(30500); // runs at 10 s and 30 s
        QCOMPARE(e.check->probeFailCount(), 2);
        QVERIFY(e.switches.isEmpty());
        e.runUntil(50500); // the third
        QCOMPARE(int(e.switches.size()), switchedTo.isEmpty() ? 0 : 1);
        if (!switchedTo.isEmpty()) QCOMPARE(e.switches.first().nextVariantId, switchedTo);
        QTEST(e.check->probeFailCount(), "failCountAfter");
        QCOMPARE(e.passes, 0);
    }

    // A run that passes after failed ones starts the count again.
    void passAfterFailures()
    {
        Env e;
        e.probesFail();
        e.start();
        e.runUntil(30500);
        QCOMPARE(e.check->probeFailCount(), 2);
        e.probesPass();
        e.runUntil(50500);
        QCOMPARE(e.check->probeFailCount(), 0);
        QCOMPARE(e.passes, 1);
        e.probesFail();
        e.runUntil(90500); // two more failures: still below the threshold
        QCOMPARE(e.check->probeFailCount(), 2);
        QVERIFY(e.switches.isEmpty());
    }

    // An expired subscription ends the connection at the next run, without a probe; a run of
    // a connection that ended meanwhile does nothing.
    void runsCheckTheConnection_data()
    {
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("connectionGone");
        QTest::addColumn<int>("ended");
        QTest::newRow("subscription expired") << true << false << 1;
        QTest::newRow("connection gone") << false << true << 0;
    }
    void runsCheckTheConnection()
    {
        QFETCH(bool, expired);
        QFETCH(bool, connectionGone);
        Env e;
        e.start();
        e.expired = expired;
        if (connectionGone) e.generation = 8;
        e.runUntil(30500);
        QTEST(e.ended, "ended");
        QCOMPARE(e.probes(), 0);
        QCOMPARE(e.passes, 0);
    }
};

QTEST_GUILESS_MAIN(ConnectionSelfCheckTest)
#include "test_connection_self_check.moc"

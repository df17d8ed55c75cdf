/*
 * Pins down the self-check's decisions: whether it runs, with which probes and limits, whether a
 * response body passes, and what follows a series of failed probes. The table tests feed one input
 * at a time to the functions of the policy and compare results and log lines word for word. The
 * later tests drive a small session that carries the failure count, the in-flight flag and the
 * last switch time from one decision to the next. Time is always passed in as milliseconds, so no
 * test waits. After a switch the session must be restarted before further failures can lead to a
 * decision.
 */
#include <QTest>

#include "connection/self_check_policy.h"

using namespace selfcheck;

namespace {

// The default grace and interval equal what is expected when there is no policy at all. A row that
// has to prove the values come from the policy therefore passes other numbers, such as 7000 and
// 30000.
PolicyValues policy(bool enabled, qint64 timeoutMs = 5000, int threshold = 3, qint64 graceMs = 10000, qint64 intervalMs = 20000)
{
    PolicyValues p;
    p.enabled = enabled;
    p.probeUrl = QUrl("https://probe.example/ok");
    p.probeTimeoutMs = timeoutMs;
    p.failThreshold = threshold;
    p.graceMs = graceMs;
    p.probeIntervalMs = intervalMs;
    return p;
}

// The timeout is in seconds here but in milliseconds in the policy, so 7 becomes 7000 in the run
// settings. The size and marker are fixed, which is why each row with health expects a body check.
RealHealth health(qint64 timeoutSec = 7, QList<QUrl> insecure = {})
{
    RealHealth h;
    h.probeUrls = {QUrl("https://a.example/h"), QUrl("https://b.example/h")};
    h.probeUrlsInsecure = insecure;
    h.minBytes = 512;
    h.bodyContains = "ok-marker";
    h.timeoutSec = timeoutSec;
    return h;
}

using OptPolicy = std::optional<PolicyValues>;
using OptHealth = std::optional<RealHealth>;

// The counters of the self-check around the pure decision, as the service keeps them.
struct Session {
    QStringList variants;
    QString current;
    bool smart = true;
    int threshold = 3;
    int failCount = 0;
    bool inFlight = false;
    bool passed = false;
    // Empty until the first automatic switch. It outlives startSelfCheck, because the cool-down
    // has to cover the connection that the switch itself brought up.
    std::optional<qint64> lastSwitchMs;
    QStringList log;

    // Stands for a new connection coming up. It ends the in-flight state left by a switch; without
    // this call fail() would go on counting but never decide again. The current variant and the
    // last switch time are kept.
    void startSelfCheck()
    {
        failCount = 0;
        inFlight = false;
        passed = false;
    }
    // One good probe wipes the failures before it, so only consecutive failures add up to the
    // threshold. It also sets the flag that makes the cool-down apply to later decisions on this
    // connection.
    void pass()
    {
        failCount = 0;
        passed = true;
        inFlight = false;
    }
    // Counts one failed probe and, once the threshold is reached, applies the decision to the
    // session. The time matters only for the cool-down and as the moment of a switch.
    void fail(qint64 nowMs)
    {
        ++failCount;
        // The count has already gone up at this point, so failures during a switch are counted
        // although they decide nothing.
        if (!reachesThreshold(failCount, threshold, inFlight)) return;
        ThresholdInput in;
        in.smartProfile = smart;
        in.modeKey = "smart";
        in.threshold = threshold;
        in.failCount = failCount;
        in.bundleVariantIds = variants;
        in.currentVariantId = current;
        in.probePassedSinceStart = passed;
        in.lastAutoSwitchAtMs = lastSwitchMs;
        in.nowMs = nowMs;
        const ThresholdDecision d = decideThreshold(in);
        log << d.logLine;
        // A throttled decision leaves the count at or above the threshold, so the very next
        // failure asks again instead of waiting for a whole new series.
        if (d.resetFailCount) failCount = 0;
        inFlight = d.inFlightAfter;
        if (d.outcome == ThresholdOutcome::switchVariant) {
            // Recorded only for a real switch. Exhausted, throttled or log-only outcomes must not
            // restart the cool-down.
            lastSwitchMs = nowMs;
            current = d.nextVariantId; // the reconnect brings the next variant up
        }
    }
};

}

// The macro specialises a Qt template, so it has to stand at global scope, after the unnamed
// namespace is closed. It lets these types be used as columns of the data tables.
Q_DECLARE_METATYPE(OptPolicy)
Q_DECLARE_METATYPE(OptHealth)
Q_DECLARE_METATYPE(ThresholdOutcome)

class SelfCheckPolicyTest : public QObject {
    Q_OBJECT
private slots:
    // Two separate questions are tabled: an enabled policy or the mere presence of health settings
    // makes the check run, while grace and interval come from the policy whenever there is one,
    // enabled or not.
    void whenTheSelfCheckRuns_data()
    {
        QTest::addColumn<OptPolicy>("policy");
        QTest::addColumn<OptHealth>("realHealth");
        QTest::addColumn<bool>("runs");
        QTest::addColumn<qint64>("grace");
        QTest::addColumn<qint64>("interval");
        QTest::newRow("nothing") << OptPolicy{} << OptHealth{} << false << qint64(10000) << qint64(20000);
        QTest::newRow("disabled policy") << OptPolicy{policy(false)} << OptHealth{} << false << qint64(10000) << qint64(20000);
        QTest::newRow("enabled policy") << OptPolicy{policy(true, 5000, 3, 7000, 30000)} << OptHealth{} << true
                                        << qint64(7000) << qint64(30000);
        QTest::newRow("health only") << OptPolicy{} << OptHealth{health()} << true << qint64(10000) << qint64(20000);
        // Health alone makes this run, yet the timings 4000 and 15000 are still those of the
        // disabled policy.
        QTest::newRow("disabled policy with health") << OptPolicy{policy(false, 5000, 3, 4000, 15000)} << OptHealth{health()}
                                                     << true << qint64(4000) << qint64(15000);
    }
    void whenTheSelfCheckRuns()
    {
        QFETCH(OptPolicy, policy);
        QFETCH(OptHealth, realHealth);
        QFETCH(bool, runs);
        QFETCH(qint64, grace);
        QFETCH(qint64, interval);
        QCOMPARE(selfCheckRuns(policy, realHealth), runs);
        QCOMPARE(graceMs(policy), grace);
        QCOMPARE(intervalMs(policy), interval);
    }

    // Health settings take precedence over the policy for addresses and timeout, but the threshold
    // stays with the policy, or is 3 without one. The onion rows then stretch both timeout and
    // threshold.
    void runSettingsOfOneRun_data()
    {
        QTest::addColumn<OptPolicy>("policy");
        QTest::addColumn<OptHealth>("realHealth");
        QTest::addColumn<bool>("onion");
        QTest::addColumn<bool>("xray");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<qint64>("timeoutMs");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<bool>("bodyCheck");
        const QStringList policyUrl{"https://probe.example/ok"};
        const QStringList https{"https://a.example/h", "https://b.example/h"};
        const QList<QUrl> plain{QUrl("http://c.example/h")};
        QTest::newRow("policy only") << OptPolicy{policy(true, 6000, 4)} << OptHealth{} << false << false << policyUrl
                                     << qint64(6000) << 4 << false;
        // The 7 s of the health settings replace the policy's 6000 ms, while the threshold 5 is
        // taken from the policy although it is disabled.
        QTest::newRow("health wins, disabled policy threshold")
            << OptPolicy{policy(false, 6000, 5)} << OptHealth{health(7)} << false << false << https << qint64(7000) << 5 << true;
        QTest::newRow("health without policy") << OptPolicy{} << OptHealth{health(7)} << false << false << https << qint64(7000)
                                               << 3 << true;
        // With xray the plain addresses replace the https ones altogether; they are not added to
        // them. The next row shows the https list used when there are no plain ones.
        QTest::newRow("xray takes plain urls") << OptPolicy{} << OptHealth{health(7, plain)} << false << true
                                               << QStringList{"http://c.example/h"} << qint64(7000) << 3 << true;
        QTest::newRow("xray without plain urls") << OptPolicy{} << OptHealth{health(7)} << false << true << https
                                                 << qint64(7000) << 3 << true;
        QTest::newRow("singbox ignores plain urls") << OptPolicy{} << OptHealth{health(7, plain)} << false << false << https
                                                    << qint64(7000) << 3 << true;
        // The onion timeouts fit three times the whole seconds with a floor of 15 s: 4 s would
        // give 12 and is raised to 15, while 8 s gives 24. The threshold goes from 3 to 6.
        QTest::newRow("onion 4 s") << OptPolicy{} << OptHealth{health(4)} << true << false << https << qint64(15000) << 6 << true;
        QTest::newRow("onion 8 s") << OptPolicy{} << OptHealth{health(8)} << true << false << https << qint64(24000) << 6 << true;
        // The fraction is dropped before the timeout is stretched: 6900 ms counts as 6 s and gives
        // 18000, not 20700. The threshold goes from 2 to 5.
        QTest::newRow("onion whole seconds") << OptPolicy{policy(true, 6900, 2)} << OptHealth{} << true << false << policyUrl
                                             << qint64(18000) << 5 << false;
        QTest::newRow("onion default policy") << OptPolicy{policy(true)} << OptHealth{} << true << false << policyUrl
                                              << qint64(15000) << 6 << false;
    }
    void runSettingsOfOneRun()
    {
        QFETCH(OptPolicy, policy);
        QFETCH(OptHealth, realHealth);
        QFETCH(bool, onion);
        QFETCH(bool, xray);
        QFETCH(QStringList, urls);
        QFETCH(qint64, timeoutMs);
        QFETCH(int, threshold);
        QFETCH(bool, bodyCheck);
        const RunSettings s = runSettings(policy, realHealth, onion, xray);
        // Compared as a list of texts, so the order of the addresses counts too and a failure
        // prints them readably.
        QStringList got;
        for (const QUrl& u : s.urls) got << u.toString();
        QCOMPARE(got, urls);
        QCOMPARE(s.timeoutMs, timeoutMs);
        QCOMPARE(s.threshold, threshold);
        QCOMPARE(s.needsBodyCheck(), bodyCheck);
        // Without a body check the size and marker have no say in the run, so they are not
        // compared for those rows.
        if (bodyCheck) {
            QCOMPARE(s.minBytes, qint64(512));
            QCOMPARE(s.marker, QString("ok-marker"));
        }
    }

    void bodyCheck_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("marker");
        QTest::addColumn<qint64>("minBytes");
        // The expected text fixes which test failed and the figures it reports.
        QTest::addColumn<QString>("failure"); // empty: passes
        QTest::newRow("no check") << QByteArray() << QString() << qint64(0) << QString();
        QTest::newRow("too short") << QByteArray(100, 'x') << QString() << qint64(512)
                                   << "connectivity probe: body-check fail (got 100B, need 512)";
        // The minimum is inclusive: 512 bytes pass a minimum of 512.
        QTest::newRow("exactly the minimum") << QByteArray(512, 'x') << QString() << qint64(512) << QString();
        // The 11 bytes clear the minimum of 5, so the failure can only come from the marker.
        QTest::newRow("marker missing") << QByteArray("hello world") << "ok-marker" << qint64(5)
                                        << "connectivity probe: body-check fail (marker \"ok-marker\" not found in 11B)";
        QTest::newRow("marker found") << QByteArray("xx ok-marker yy") << "ok-marker" << qint64(5) << QString();
        // The invalid bytes at the start must not stop the search from finding the marker after
        // them.
        QTest::newRow("marker after malformed utf-8") << QByteArray("\xff\xfe ok-marker") << "ok-marker" << qint64(0) << QString();
        QTest::newRow("cyrillic marker") << QByteArray("ответ: готово") << "готово" << qint64(0) << QString();
        // Two letters take four bytes in UTF-8. Counting characters would give 2 and fail the
        // minimum of 4.
        QTest::newRow("size counts bytes") << QByteArray("ёё") << QString() << qint64(4) << QString();
    }
    void bodyCheck()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, marker);
        QFETCH(qint64, minBytes);
        QFETCH(QString, failure);
        // A passing body yields no value, which value_or turns into the empty text used in the
        // table.
        QCOMPARE(bodyCheckFailure(body, marker, minBytes).value_or(QString()), failure);
    }

    // Position 0 is the first address of the pool, and success there is not worth a line. The
    // position counts from zero, so index 2 in a pool of 3 is the last address and is logged as
    // #2.
    void backupLine()
    {
        QVERIFY(!backupProbeLogLine(QUrl("https://a.example/h"), 0, 3));
        QCOMPARE(backupProbeLogLine(QUrl("https://c.example/h"), 2, 3).value_or(QString()),
                 QString("connectivity probe: ok via https://c.example/h (backup #2 in pool of 3 — primary(ies) failed "
                         "but tunnel itself is healthy, no cascade needed)"));
    }

    // The cool-down is 120 s and applies only when a switch has happened and a probe has passed
    // since the start.
    void throttle_data()
    {
        QTest::addColumn<bool>("passed");
        QTest::addColumn<std::optional<qint64>>("lastMs");
        QTest::addColumn<qint64>("nowMs");
        QTest::addColumn<bool>("throttled");
        QTest::newRow("never switched") << true << std::optional<qint64>{} << qint64(1000) << false;
        // Only 1 s has gone by since the switch, but a variant that never worked may be left
        // without waiting.
        QTest::newRow("never passed") << false << std::optional<qint64>{1000} << qint64(2000) << false;
        // These two rows sit on either side of the limit: 120999 - 1000 is 119999 ms and still
        // waits, 121000 - 1000 is exactly 120000 ms and does not.
        QTest::newRow("within cool-down") << true << std::optional<qint64>{1000} << qint64(120999) << true;
        QTest::newRow("cool-down over") << true << std::optional<qint64>{1000} << qint64(121000) << false;
        // The difference is negative here, -499000 ms. Taken as less than 120 s it would block
        // switching until the clock had caught up, so it must not count as throttled.
        QTest::newRow("clock before the switch") << true << std::optional<qint64>{500000} << qint64(1000) << false;
    }
    void throttle()
    {
        QFETCH(bool, passed);
        QFETCH(std::optional<qint64>, lastMs);
        QFETCH(qint64, nowMs);
        QFETCH(bool, throttled);
        QCOMPARE(isAutoSwitchThrottled(passed, lastMs, nowMs), throttled);
    }

    // Only a switch keeps the count and sets the in-flight flag; the other outcomes in this table
    // reset the count and leave nothing in flight. An empty current id stands for no id at all.
    void thresholdDecision_data()
    {
        QTest::addColumn<bool>("onion");
        QTest::addColumn<bool>("smart");
        QTest::addColumn<std::optional<QStringList>>("bundle");
        QTest::addColumn<QString>("current");
        QTest::addColumn<ThresholdOutcome>("outcome");
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("inFlight");
        QTest::addColumn<QString>("line");
        const std::optional<QStringList> abc = QStringList{"A", "B", "C"};
        // The profile is also smart and A has a successor, so this row shows that the onion case
        // is decided before a switch is considered.
        QTest::newRow("onion") << true << true << abc << "A" << ThresholdOutcome::onionBestEffort << QString() << true << false
                               << "connectivity probe: onion best-effort — 6 probes flapped through Tor, not raising "
                                  "cascade/banner (Reality + Tor bootstrap still up).";
        QTest::newRow("not smart") << false << false << abc << "A" << ThresholdOutcome::notSmart << QString() << true << false
                                   << "auto-switching disabled for smart (owner-invariant: only «Умный выбор» может менять "
                                      "серверы внутри себя). 6 probe fail(s) logged only, no cascade / no banner.";
        const QString noNext = "variant-cascade: no next variant for smart-profile — 6 probe fail(s), log-only, no banner.";
        QTest::newRow("no bundle") << false << true << std::optional<QStringList>{} << "A" << ThresholdOutcome::noNextVariant
                                   << QString() << true << false << noNext;
        // A bundle of one has nothing to move to and is reported as having no next variant, not as
        // exhausted.
        QTest::newRow("single variant") << false << true << std::optional<QStringList>{QStringList{"A"}} << "A"
                                        << ThresholdOutcome::noNextVariant << QString() << true << false << noNext;
        // The id "legacy" is not in the bundle but gives "no next variant", whereas the unknown id
        // "Z" further down gives "exhausted".
        QTest::newRow("legacy") << false << true << abc << "legacy" << ThresholdOutcome::noNextVariant << QString() << true
                                << false << noNext;
        QTest::newRow("no current id") << false << true << abc << "" << ThresholdOutcome::noNextVariant << QString() << true
                                       << false << noNext;
        QTest::newRow("A to B") << false << true << abc << "A" << ThresholdOutcome::switchVariant << "B" << false << true
                                << "variant-cascade: smart/A → smart/B (bundle-driven, 3 variants)";
        QTest::newRow("B to C") << false << true << abc << "B" << ThresholdOutcome::switchVariant << "C" << false << true
                                << "variant-cascade: smart/B → smart/C (bundle-driven, 3 variants)";
        // The %1 takes the active variant's id, so both exhausted rows share one text.
        const QString exhausted = "variant-cascade: bundle exhausted for smart (active=%1, 3 total). Per owner-invariant (no "
                                  "auto profile-switching) — log-only, no mode-hop, no banner. User will decide next step "
                                  "manually.";
        QTest::newRow("C is the last") << false << true << abc << "C" << ThresholdOutcome::bundleExhausted << QString() << true
                                       << false << exhausted.arg("C");
        QTest::newRow("not in bundle") << false << true << abc << "Z" << ThresholdOutcome::bundleExhausted << QString() << true
                                       << false << exhausted.arg("Z");
    }
    void thresholdDecision()
    {
        QFETCH(bool, onion);
        QFETCH(bool, smart);
        QFETCH(std::optional<QStringList>, bundle);
        QFETCH(QString, current);
        QFETCH(ThresholdOutcome, outcome);
        QFETCH(QString, next);
        QFETCH(bool, reset);
        QFETCH(bool, inFlight);
        QFETCH(QString, line);
        ThresholdInput in;
        in.onionProfile = onion;
        in.smartProfile = smart;
        in.modeKey = "smart";
        // Both are 6 so that the figure in the expected log lines is the same in each row. No last
        // switch time is given; the throttled outcome has its own test.
        in.threshold = 6;
        in.failCount = 6;
        in.bundleVariantIds = bundle;
        // Leaves the field unset for the row without a current id, rather than passing an empty
        // id.
        if (!current.isEmpty()) in.currentVariantId = current;
        const ThresholdDecision d = decideThreshold(in);
        QCOMPARE(d.outcome, outcome);
        QCOMPARE(d.nextVariantId, next);
        QCOMPARE(d.resetFailCount, reset);
        QCOMPARE(d.inFlightAfter, inFlight);
        QCOMPARE(d.logLine, line);
    }

    // The count must survive and nothing may be in flight, or the next failure could not ask again
    // as soon as the cool-down is over.
    void throttledDecisionKeepsTheCount()
    {
        ThresholdInput in;
        in.smartProfile = true;
        in.modeKey = "smart";
        in.failCount = 3;
        in.bundleVariantIds = QStringList{"A", "B", "C"};
        in.currentVariantId = "B";
        in.probePassedSinceStart = true;
        in.lastAutoSwitchAtMs = 10000;
        // 45999 ms have passed, and the log line says 45s: the seconds are cut off, not rounded.
        in.nowMs = 10000 + 45999;
        const ThresholdDecision d = decideThreshold(in);
        QCOMPARE(d.outcome, ThresholdOutcome::throttled);
        QVERIFY(!d.resetFailCount);
        QVERIFY(!d.inFlightAfter);
        QCOMPARE(d.logLine, QString("variant-cascade: throttled (last auto-switch 45s ago, cooldown 120s) — waiting"));
    }

    // The threshold is 3, so the third failure logs and resets the count, and the fourth and fifth
    // leave it at 2. The sixth brings it back to 3 and logs the second line. The variant never
    // changes.
    void nonSmartLogsOncePerThreshold()
    {
        Session s;
        s.smart = false;
        s.variants = {"A", "B"};
        s.current = "A";
        for (int i = 0; i < 5; ++i) s.fail(i * 20000);
        QCOMPARE(s.log.size(), 1);
        QCOMPARE(s.failCount, 2);
        s.fail(100000);
        QCOMPARE(s.log.size(), 2);
        QCOMPARE(s.current, QString("A"));
    }

    // Follows one cool-down across a reconnect, from the switch at 40 s to the first moment
    // another is allowed, at 160 s.
    void cooldownSpansTheSwitchItStarted()
    {
        Session s;
        s.variants = {"A", "B", "C"};
        s.current = "A";
        s.fail(0);
        s.fail(20000);
        s.fail(40000); // switch to B at 40 s
        QCOMPARE(s.current, QString("B"));
        QCOMPARE(s.lastSwitchMs, std::optional<qint64>(40000));
        QVERIFY(s.inFlight); // until the new connection's self-check starts
        s.startSelfCheck();

        // The pass is what makes the cool-down apply. Without it the third failure below, at 140
        // s, would switch to C right away.
        s.pass();
        s.fail(100000);
        s.fail(120000);
        s.fail(140000); // 100 s after the switch: waits
        QCOMPARE(s.current, QString("B"));
        QVERIFY(s.log.last().startsWith("variant-cascade: throttled (last auto-switch 100s ago"));
        // The count stays at the threshold, so each following failure is a fresh request and the
        // switch comes with the first one after the cool-down.
        QCOMPARE(s.failCount, 3);
        s.fail(159999); // still inside: asks again at once
        QVERIFY(s.log.last().contains("throttled (last auto-switch 119s ago"));
        // 160000 - 40000 is exactly 120000 ms, so this failure is no longer throttled.
        s.fail(160000); // the first failed run after 120 s switches
        QCOMPARE(s.current, QString("C"));
        QCOMPARE(s.log.last(), QString("variant-cascade: smart/B → smart/C (bundle-driven, 3 variants)"));
    }

    // Walks the whole bundle without a single pass: A to B at 40 s, B to C at 70 s, and at 100 s
    // there is nowhere left to go.
    void variantThatNeverPassedIsLeftAtOnce()
    {
        Session s;
        s.variants = {"A", "B", "C"};
        s.current = "A";
        for (qint64 t : {0, 20000, 40000}) s.fail(t);
        QCOMPARE(s.current, QString("B"));
        // Ends the in-flight state of the switch to B; without it the next three failures would be
        // counted but decide nothing.
        s.startSelfCheck();
        for (qint64 t : {50000, 60000, 70000}) s.fail(t); // 30 s after the switch, never passed
        QCOMPARE(s.current, QString("C"));
        s.startSelfCheck();
        for (qint64 t : {80000, 90000, 100000}) s.fail(t);
        QVERIFY(s.log.last().startsWith("variant-cascade: bundle exhausted for smart (active=C, 3 total)"));
        // Running out of variants resets the count and leaves nothing in flight, so a further
        // series of failures is reported again.
        QCOMPARE(s.failCount, 0);
        QVERIFY(!s.inFlight);
    }

    // The threshold is a lower bound, not an exact match: a throttled count grows past it, and 7
    // against 3 must still ask. A decision in flight holds back the next one whatever the count.
    void decisionInFlightBlocksASecond()
    {
        QVERIFY(!reachesThreshold(2, 3, false));
        QVERIFY(reachesThreshold(3, 3, false));
        QVERIFY(reachesThreshold(7, 3, false));
        QVERIFY(!reachesThreshold(3, 3, true));
    }
};

QTEST_GUILESS_MAIN(SelfCheckPolicyTest)
#include "test_self_check_policy.moc"

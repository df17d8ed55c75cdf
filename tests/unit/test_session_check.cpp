/*
 * Drives SessionCheck with a clock moved by hand and counts how often its re-validation callback
 * starts. Two triggers lead to that callback: a repeating 600000 ms timer that follows the tunnel
 * state, and the window being shown, which is limited to once in 60000 ms. A test sets the state,
 * reports it with sync() or onWindowShown(), advances the clock and calls settle() before it looks
 * at the count.
 */
#include <QTest>

#include "account/session_check.h"
#include "core/async.h"
#include "virtual_clock.h"

namespace {

// A session check whose re-validation counts its runs and can be held open.
struct Fixture {
    // Declared before check, which is constructed from it; members are initialised in declaration
    // order.
    VirtualClock clock;
    SessionCheck check{clock};
    bool tunnel = false;
    bool signedIn = true;
    int runs = 0;
    qint64 holdMs = 0;
    bool fail = false;

    Fixture()
    {
        // The callbacks capture this, so the fixture has to stay at one address for as long as the
        // check may call them.
        check.tunnelUp = [this]() { return tunnel; };
        check.signedIn = [this]() { return signedIn; };
        check.check = [this]() -> QCoro::Task<> {
            // Counted before the first await, so a run that is still held open or fails later is
            // included.
            ++runs;
            if (holdMs > 0) co_await clock.sleep(holdMs);
            else co_await nextTurn();
            if (fail) throw std::runtime_error("backend down");
        };
    }
    void settle() { VirtualClock::drainEvents(); }
};

}

class SessionCheckTest : public QObject {
    Q_OBJECT
private slots:
    void timerRunsEvery600sWhileTheTunnelIsUp()
    {
        Fixture f;
        f.check.sync();
        QVERIFY(!f.check.isTimerRunning());
        f.tunnel = true;
        for (int i = 0; i < 5; ++i) f.check.sync(); // many change notifications, one timer
        QVERIFY(f.check.isTimerRunning());
        QCOMPARE(f.clock.pendingCount(), 1);
        f.clock.advance(599999);
        f.settle();
        QCOMPARE(f.runs, 0);
        f.clock.advance(1);
        f.settle();
        QCOMPARE(f.runs, 1);
        // Two full periods in one step: the ticks at 1200000 and 1800000 both run, which makes
        // three.
        f.clock.advance(1200000);
        f.settle();
        QCOMPARE(f.runs, 3);

        f.tunnel = false;
        f.check.sync();
        QVERIFY(!f.check.isTimerRunning());
        f.clock.advance(3600000);
        f.settle();
        QCOMPARE(f.runs, 3);
    }

    void tickFindingTheTunnelDownStopsTheTimer()
    {
        Fixture f;
        f.tunnel = true;
        f.check.sync();
        f.tunnel = false; // went down without a notification
        // The tick asks tunnelUp itself, so it starts no check and ends the timer without a
        // sync().
        f.clock.advance(600000);
        f.settle();
        QCOMPARE(f.runs, 0);
        QVERIFY(!f.check.isTimerRunning());
        QCOMPARE(f.clock.pendingCount(), 0);
        f.tunnel = true; // and up again: a new timer
        f.check.sync();
        QVERIFY(f.check.isTimerRunning());
    }

    void windowShownAtMostOncePerMinute()
    {
        Fixture f;
        f.check.onWindowShown();
        f.settle();
        QCOMPARE(f.runs, 1);
        f.clock.advance(59999);
        f.check.onWindowShown();
        f.settle();
        QCOMPARE(f.runs, 1);
        f.clock.advance(1);
        f.check.onWindowShown();
        f.settle();
        QCOMPARE(f.runs, 2);
    }

    void windowShownWithinAMinuteOfATickIsSkippedButTicksAreNot()
    {
        Fixture f;
        f.tunnel = true;
        f.check.sync();
        f.clock.advance(570000);
        f.check.onWindowShown(); // runs: nothing ran in the last minute
        f.settle();
        QCOMPARE(f.runs, 1);
        f.clock.advance(30000); // the tick 30 s later still runs
        f.settle();
        QCOMPARE(f.runs, 2);
        // Now at 630000: the last run was the tick at 600000, so the window has to wait until
        // 660000.
        f.clock.advance(30000);
        f.check.onWindowShown(); // 30 s after the tick
        f.settle();
        QCOMPARE(f.runs, 2);
    }

    void signedOutNeverChecks()
    {
        Fixture f;
        f.signedIn = false;
        f.tunnel = true;
        f.check.sync();
        f.check.onWindowShown();
        f.clock.advance(600000);
        f.settle();
        QCOMPARE(f.runs, 0);
    }

    void checksDoNotOverlapAndFailuresAreSwallowed()
    {
        Fixture f;
        // Longer than the one-minute limit, so at 61000 it is the running check that blocks the
        // second one, not the limit.
        f.holdMs = 120000;
        f.fail = true;
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        f.check.onWindowShown();
        f.settle();
        QVERIFY(f.check.isRunning());
        f.clock.advance(61000);
        f.check.onWindowShown(); // a minute passed, but the first check still runs
        f.settle();
        QCOMPARE(f.runs, 1);
        // At 121000 the hold of 120000 is over and the callback throws.
        f.clock.advance(60000);
        f.settle();
        QVERIFY(!f.check.isRunning());
        // The sink refers to the local list, so it is taken out before that list goes away.
        setSwallowedSink(nullptr);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].contains(QStringLiteral("проверка входа: не удалась")));
        // The failed run does not block later ones, and more than a minute has passed since it
        // began.
        f.check.onWindowShown();
        f.settle();
        QCOMPARE(f.runs, 2);
    }
};

QTEST_GUILESS_MAIN(SessionCheckTest)
#include "test_session_check.moc"

/*
 * Starts coroutines that queue on a SerialLock and compares what they record with the expected
 * order. A coroutine awaits acquire(), keeps the Guard in its own frame and gives up turns with
 * nextTurn(), which gives the others a chance to get in. The coroutines are detached, so the QTRY
 * macros spin the event loop until the record is complete.
 */
#include <QTest>
#include <QCoroTask>

#include "core/async.h"
#include "core/serial_lock.h"
#include "virtual_clock.h"

// The one-at-a-time section: order, hand-over across awaits, and a lock that goes away.
class SerialLockTest : public QObject {
    Q_OBJECT
private slots:
    void holdersRunOneAtATimeInArrivalOrder()
    {
        SerialLock lock;
        QStringList trace;
        // The closure must outlive its coroutines, because they read the captures through it after
        // a suspension.
        auto section = [&](QString name) -> QCoro::Task<> {
            SerialLock::Guard guard = co_await lock.acquire();
            trace << name + " in";
            // Were the lock to let b in during these turns, "b in" would come before "a out".
            co_await nextTurn();
            co_await nextTurn();
            trace << name + " out";
        };
        startDetached(section("a"), "test");
        startDetached(section("b"), "test");
        startDetached(section("c"), "test");
        QTRY_COMPARE(trace.size(), 6);
        QCOMPARE(trace, (QStringList{"a in", "a out", "b in", "b out", "c in", "c out"}));
        QVERIFY(!lock.isHeld());
    }

    void earlyReleaseLetsTheNextIn()
    {
        SerialLock lock;
        QStringList trace;
        auto first = [&]() -> QCoro::Task<> {
            SerialLock::Guard guard = co_await lock.acquire();
            co_await nextTurn();
            // The guard stays in scope for two more turns, so "second in" before "first done"
            // shows that release() hands over, not the destructor.
            guard.release();
            trace << "released";
            co_await nextTurn();
            co_await nextTurn();
            trace << "first done";
        };
        auto second = [&]() -> QCoro::Task<> {
            SerialLock::Guard guard = co_await lock.acquire();
            trace << "second in";
        };
        startDetached(first(), "test");
        startDetached(second(), "test");
        QTRY_COMPARE(trace.size(), 3);
        QCOMPARE(trace, (QStringList{"released", "second in", "first done"}));
    }

    void waitersOfADestroyedLockGetNoGuard()
    {
        auto lock = std::make_unique<SerialLock>();
        QList<bool> got;
        bool holderDone = false;
        auto holder = [&](SerialLock* l) -> QCoro::Task<> {
            SerialLock::Guard guard = co_await l->acquire();
            got << bool(guard);
            co_await nextTurn();
            co_await nextTurn();
            holderDone = true; // its guard outlives the lock
        };
        auto waiter = [&](SerialLock* l) -> QCoro::Task<> {
            SerialLock::Guard guard = co_await l->acquire();
            got << bool(guard);
        };
        startDetached(holder(lock.get()), "test");
        startDetached(waiter(lock.get()), "test");
        startDetached(waiter(lock.get()), "test");
        // The holder got the free lock without suspending; both waiters are parked and have
        // recorded nothing.
        QCOMPARE(got, QList<bool>{true});
        // Destroying the lock resumes both waiters with an empty guard, which converts to false.
        lock.reset();
        QTRY_VERIFY(holderDone && got.size() == 3);
        QCOMPARE(got, (QList<bool>{true, false, false}));
    }
};

QTEST_GUILESS_MAIN(SerialLockTest)
#include "test_serial_lock.moc"

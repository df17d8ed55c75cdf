#pragma once
// A clock that only moves when a test advances it. Sleeps and timers fire in due order
// as advance() passes their deadlines; the event loop is drained after each one, so the
// coroutines they resume run before the next deadline is looked at.
#include <QDateTime>
#include <QElapsedTimer>
#include <coroutine>
#include <map>
#include <memory>

#include "core/clock.h"

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(QDateTime startUtc = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC));
    ~VirtualClock() override;

    using Clock::createTimer;
    QDateTime nowUtc() const override;
    qint64 monotonicMs() const override { return m_mono; }
    QCoro::Task<> sleep(qint64 ms) override;
    std::unique_ptr<ClockTimer> createTimer() override;
    RealWork beginRealWork() override;
    // Whether a socket transfer or a starting process that the timers race is under way.
    // Work older than the grace of real time no longer holds the clock back: its peer
    // counts as hanging on purpose. The default is long enough for a loopback peer on a
    // loaded machine; a test whose peer hangs on purpose may shorten it.
    bool realWorkPending() const;
    static constexpr qint64 kRealWorkGraceMs = 10000;
    void setRealWorkGrace(qint64 ms) { m_realWorkGraceMs = ms; }
    // The real work under way now waits for a peer that hangs on purpose: it stops holding
    // the clock back, so the waits racing it run out at the test's pace.
    void releaseRealWork();

    // Moves time forward by ms, firing everything that falls due on the way.
    void advance(qint64 ms);
    // As advance, but stops at the first deadline after which real work is under way, so
    // the timers never run ahead of it. Gives the time it moved.
    qint64 advanceUntilRealWork(qint64 ms);
    // Moves time forward by exactly ms; at every deadline after which real work is under
    // way, waits (up to realLimitMs of real time in all) for that work to end before going
    // on, so timers and transfers keep their order however loaded the machine is. False
    // when the real work did not end in time.
    bool advanceAlongsideRealWork(qint64 ms, int realLimitMs = 60000);
    // Sets the wall clock without moving monotonic time (a clock jump).
    void setWallTime(const QDateTime& utc);
    // Number of pending sleeps and active timers.
    int pendingCount() const { return int(m_queue.size()); }
    // Milliseconds until the next deadline, or -1.
    qint64 nextDeadlineIn() const;

    // Runs posted events until none are left (bounded).
    static void drainEvents();

private:
    friend class VirtualTimer;
    using Key = std::pair<qint64, quint64>; // due, sequence
    struct Entry {
        std::function<void()> fire;
    };
    Key schedule(qint64 due, std::function<void()> fire);
    // Fires what falls due up to target, in order; with stopAtRealWork, stops at the first
    // deadline after which real work is under way. Gives the time it moved.
    qint64 advanceTo(qint64 target, bool stopAtRealWork);
    void cancel(const Key& key);

    qint64 m_mono = 0;
    qint64 m_realWorkGraceMs = kRealWorkGraceMs;
    qint64 m_wallOffset = 0;
    quint64 m_seq = 0;
    std::map<Key, Entry> m_queue;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    struct RealWorkLedger {
        QElapsedTimer real;
        quint64 next = 0;
        std::map<quint64, qint64> started; // id -> real ms
    };
    std::shared_ptr<RealWorkLedger> m_realWork = std::make_shared<RealWorkLedger>();
};

// Moves a virtual clock along with the real one while a test waits for real processes and
// sockets: speed times as fast as real time while nothing real is under way, and never
// faster than real time, in small steps with the event loop run between them, while
// something is. Each step blocks until an event arrives or a few milliseconds pass.
class ClockPacer {
public:
    ClockPacer(VirtualClock& clock, qint64 speed);
    void step();

private:
    VirtualClock& m_clock;
    qint64 m_speed;
    qint64 m_lastReal = 0;
    qint64 m_owed = 0;
    QElapsedTimer m_real;
};

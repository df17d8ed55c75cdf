#pragma once
// A clock that only moves when a test advances it. Sleeps and timers fire in due order
// as advance() passes their deadlines; the event loop is drained after each one, so the
// coroutines they resume run before the next deadline is looked at.
#include <QDateTime>
#include <coroutine>
#include <map>
#include <memory>

#include "utils/clock.h"

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(QDateTime startUtc = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC));
    ~VirtualClock() override;

    using Clock::createTimer;
    QDateTime nowUtc() const override;
    qint64 monotonicMs() const override { return m_mono; }
    QCoro::Task<> sleep(qint64 ms) override;
    std::unique_ptr<ClockTimer> createTimer() override;

    // Moves time forward by ms, firing everything that falls due on the way.
    void advance(qint64 ms);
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
    void cancel(const Key& key);

    qint64 m_mono = 0;
    qint64 m_wallOffset = 0;
    quint64 m_seq = 0;
    std::map<Key, Entry> m_queue;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

#pragma once
// Injected time: wall clock, monotonic clock, awaitable sleeps and timers.
// Production code uses Clock::system(); tests pass a VirtualClock and advance it.
#include <QCoroTask>
#include <QDateTime>
#include <functional>
#include <memory>

class ClockTimer {
public:
    virtual ~ClockTimer() = default;
    // (Re)starts the timer; a running timer is restarted, never duplicated.
    virtual void start(qint64 intervalMs) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual qint64 interval() const = 0;
    void setSingleShot(bool singleShot) { m_singleShot = singleShot; }
    bool isSingleShot() const { return m_singleShot; }
    void setCallback(std::function<void()> callback) { m_callback = std::move(callback); }

protected:
    void fire()
    {
        if (m_callback) m_callback();
    }
    bool m_singleShot = false;
    std::function<void()> m_callback;
};

// Marks real work that timers on a clock race: a transfer on a socket, a child process
// coming up. Held for as long as the work runs; a test clock does not run ahead of it.
class RealWork {
public:
    RealWork() = default;
    explicit RealWork(std::shared_ptr<void> token) : m_token(std::move(token)) {}
    void release() { m_token.reset(); }

private:
    std::shared_ptr<void> m_token;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Wall time in UTC, and as the local clock shows it.
    virtual QDateTime nowUtc() const = 0;
    QDateTime nowLocal() const { return nowUtc().toLocalTime(); }
    qint64 nowMs() const { return nowUtc().toMSecsSinceEpoch(); }
    // Monotonic milliseconds from an arbitrary origin.
    virtual qint64 monotonicMs() const = 0;

    // Completes after ms milliseconds, always on a later turn of the event loop.
    virtual QCoro::Task<> sleep(qint64 ms) = 0;
    virtual std::unique_ptr<ClockTimer> createTimer() = 0;
    // Real time passes at its own pace: the system clock has nothing to hold back.
    virtual RealWork beginRealWork() { return {}; }

    // Convenience: a timer with its callback set.
    std::unique_ptr<ClockTimer> createTimer(std::function<void()> callback, bool singleShot = false)
    {
        auto t = createTimer();
        t->setCallback(std::move(callback));
        t->setSingleShot(singleShot);
        return t;
    }

    static Clock& system();
};

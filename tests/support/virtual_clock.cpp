/*
 * Virtual time is a number that moves only in advanceTo, over a map of callbacks ordered by
 * deadline and then by sequence. Sleeps and timers both enter the map through schedule; advanceTo
 * takes the earliest entry, sets the time to its deadline, fires it and drains the event loop
 * before it looks at the next. Real work sits in a separate ledger timed by a real stopwatch,
 * which the advance variants ask whether to stop or wait. ClockPacer turns elapsed real time into
 * such advances.
 */
#include "virtual_clock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <limits>

class VirtualTimer final : public ClockTimer {
public:
    explicit VirtualTimer(VirtualClock* clock) : m_clock(clock), m_alive(clock->m_alive) {}
    ~VirtualTimer() override { stop(); }
    void start(qint64 intervalMs) override
    {
        stop();
        m_interval = std::max<qint64>(0, intervalMs);
        arm();
    }
    void stop() override
    {
        // The shared flag outlives the clock, so a timer destroyed after its clock does not reach
        // through m_clock.
        if (m_active && *m_alive) m_clock->cancel(m_key);
        m_active = false;
    }
    bool isActive() const override { return m_active; }
    qint64 interval() const override { return m_interval; }

private:
    // A clock that is gone never advances: its timers no longer fire. A request still on
    // its way when a test's clock ends restarts its watchdog here.
    void arm()
    {
        if (!*m_alive) {
            m_active = false;
            return;
        }
        m_active = true;
        m_key = m_clock->schedule(m_clock->m_mono + m_interval, [this]() {
            m_active = false;
            // Armed again before the callback runs, so a stop() or start() made inside it acts on
            // the new entry. m_mono is the deadline just reached, so a 100 ms timer fires at 100,
            // 200, 300 without drift.
            if (!m_singleShot) arm();
            fire();
        });
    }
    VirtualClock* m_clock;
    std::shared_ptr<bool> m_alive;
    VirtualClock::Key m_key{};
    qint64 m_interval = 0;
    bool m_active = false;
};

VirtualClock::VirtualClock(QDateTime startUtc) : m_wallOffset(startUtc.toMSecsSinceEpoch()) { m_realWork->real.start(); }

RealWork VirtualClock::beginRealWork()
{
    const quint64 id = ++m_realWork->next;
    m_realWork->started.emplace(id, m_realWork->real.elapsed());
    // The token may outlive the clock; its deleter then finds no ledger and does nothing. A
    // shared_ptr runs its deleter even for a null pointer, when the last copy goes.
    std::weak_ptr<RealWorkLedger> ledger = m_realWork;
    return RealWork(std::shared_ptr<void>(nullptr, [ledger, id](void*) {
        if (auto l = ledger.lock()) l->started.erase(id);
    }));
}

void VirtualClock::releaseRealWork()
{
    // Makes the work look older than the grace. Half the minimum, because now minus the full
    // minimum would overflow.
    for (auto& [id, started] : m_realWork->started) started = std::numeric_limits<qint64>::min() / 2;
}

bool VirtualClock::realWorkPending() const
{
    const qint64 now = m_realWork->real.elapsed();
    for (const auto& [id, started] : m_realWork->started)
        if (now - started < m_realWorkGraceMs) return true;
    return false;
}

VirtualClock::~VirtualClock() { *m_alive = false; }

QDateTime VirtualClock::nowUtc() const
{
    return QDateTime::fromMSecsSinceEpoch(m_wallOffset + m_mono, Qt::UTC);
}

// Taking m_mono off makes nowUtc() give utc at this moment: at m_mono 5000 the offset is utc -
// 5000. Pending deadlines do not shift.
void VirtualClock::setWallTime(const QDateTime& utc) { m_wallOffset = utc.toMSecsSinceEpoch() - m_mono; }

VirtualClock::Key VirtualClock::schedule(qint64 due, std::function<void()> fire)
{
    // The sequence keeps equal deadlines in the order they were scheduled and makes each key
    // unique, so cancel removes one entry.
    Key key{due, ++m_seq};
    m_queue.emplace(key, Entry{std::move(fire)});
    return key;
}

void VirtualClock::cancel(const Key& key) { m_queue.erase(key); }

qint64 VirtualClock::nextDeadlineIn() const
{
    if (m_queue.empty()) return -1;
    return std::max<qint64>(0, m_queue.begin()->first.first - m_mono);
}

namespace {
struct SleepAwaiter {
    VirtualClock* clock;
    std::function<VirtualClock*(std::coroutine_handle<>)> arm;
    // Even a sleep of 0 ms suspends, until the clock is next advanced.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { arm(h); }
    void await_resume() const noexcept {}
};
}

QCoro::Task<> VirtualClock::sleep(qint64 ms)
{
    const qint64 due = m_mono + std::max<qint64>(0, ms);
    co_await SleepAwaiter{this, [this, due](std::coroutine_handle<> h) {
        schedule(due, [h]() {
            // Resumed from the event loop, not inside the firing callback; the drain that follows
            // in advanceTo runs it.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
        });
        return this;
    }};
}

std::unique_ptr<ClockTimer> VirtualClock::createTimer() { return std::make_unique<VirtualTimer>(this); }

void VirtualClock::drainEvents()
{
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

qint64 VirtualClock::advanceUntilRealWork(qint64 ms) { return advanceTo(m_mono + std::max<qint64>(0, ms), true); }

bool VirtualClock::advanceAlongsideRealWork(qint64 ms, int realLimitMs)
{
    const qint64 target = m_mono + std::max<qint64>(0, ms);
    QDeadlineTimer deadline(realLimitMs);
    auto settle = [&]() {
        while (realWorkPending()) {
            if (deadline.hasExpired()) return false;
            QEventLoop loop;
            QTimer::singleShot(5, Qt::PreciseTimer, &loop, &QEventLoop::quit);
            loop.exec();
        }
        drainEvents();
        return true;
    };
    for (int guard = 0; guard < 1000000; ++guard) {
        if (!settle()) return false;
        if (m_mono >= target) return true;
        // Either stops at a deadline with real work, which the next settle() waits for, or reaches
        // the target, where settle() runs once more before true is returned.
        advanceTo(target, true);
    }
    return false;
}

void VirtualClock::advance(qint64 ms)
{
    advanceTo(m_mono + std::max<qint64>(0, ms), false);
    drainEvents();
}

qint64 VirtualClock::advanceTo(qint64 target, bool stopAtRealWork)
{
    const qint64 start = m_mono;
    drainEvents();
    for (int guard = 0; guard < 1000000; ++guard) {
        if (stopAtRealWork && realWorkPending()) return m_mono - start;
        // A deadline equal to the target still fires: advancing from 0 to 100 with entries at 40,
        // 100 and 101 leaves only the last.
        if (m_queue.empty() || m_queue.begin()->first.first > target) break;
        auto it = m_queue.begin();
        m_mono = it->first.first;
        // Taken out of the map first, since the callback may schedule or cancel entries itself.
        auto fire = std::move(it->second.fire);
        m_queue.erase(it);
        fire();
        drainEvents();
    }
    m_mono = target;
    return m_mono - start;
}

ClockPacer::ClockPacer(VirtualClock& clock, qint64 speed) : m_clock(clock), m_speed(std::max<qint64>(1, speed))
{
    m_real.start();
}

void ClockPacer::step()
{
    // Real work in flight: at most this much virtual time between two turns of the loop.
    constexpr qint64 kRealWorkStepMs = 10;
    QEventLoop loop;
    QTimer::singleShot(5, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    VirtualClock::drainEvents();
    const qint64 now = m_real.elapsed();
    const qint64 elapsed = now - m_lastReal;
    m_lastReal = now;
    if (m_clock.realWorkPending()) {
        m_owed = 0;
        m_clock.advance(std::min(elapsed, kRealWorkStepMs));
        return;
    }
    m_owed += elapsed * m_speed;
    // At speed 20 a 6 ms step owes 120 ms; if a deadline at 50 begins real work, 50 are moved and
    // the other 70 dropped.
    m_owed -= m_clock.advanceUntilRealWork(m_owed);
    // Time not moved because real work began is not owed later.
    if (m_clock.realWorkPending()) m_owed = 0;
}

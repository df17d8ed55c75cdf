#include "core/clock.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QCoroTimer>
#include <chrono>

#include "core/async.h"

namespace {

class SystemTimer final : public ClockTimer {
public:
    SystemTimer()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this]() { fire(); });
    }
    void start(qint64 intervalMs) override
    {
        m_timer.setSingleShot(m_singleShot);
        m_timer.start(std::chrono::milliseconds(std::max<qint64>(0, intervalMs)));
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    qint64 interval() const override { return m_timer.interval(); }

private:
    QTimer m_timer;
};

class SystemClock final : public Clock {
public:
    SystemClock() { m_mono.start(); }
    QDateTime nowUtc() const override { return QDateTime::currentDateTimeUtc(); }
    qint64 monotonicMs() const override { return m_mono.elapsed(); }
    QCoro::Task<> sleep(qint64 ms) override
    {
        if (ms <= 0) {
            co_await nextTurn();
            co_return;
        }
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(std::chrono::milliseconds(ms));
        co_await qCoro(timer).waitForTimeout();
    }
    std::unique_ptr<ClockTimer> createTimer() override { return std::make_unique<SystemTimer>(); }

private:
    QElapsedTimer m_mono;
};

}

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

#pragma once
// Blocking waits for tests: the event loop runs and the thread sleeps between events, so a
// waiting test never takes a core from the processes it waits for.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <stdexcept>

namespace test {

// Runs the event loop for ms milliseconds, sleeping while no event is pending.
inline void waitEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until the predicate holds or the limit passes; gives the predicate.
inline bool waitUntil(const std::function<bool()>& predicate, int limitMs = 5000, int stepMs = 5)
{
    QDeadlineTimer deadline(limitMs);
    while (!predicate()) {
        if (deadline.hasExpired()) return false;
        waitEvents(int(std::min<qint64>(stepMs, std::max<qint64>(1, deadline.remainingTime()))));
    }
    return true;
}

// Runs a task to its end from a test slot; rethrows its error. What the task posted before
// it ended still runs before this returns. (QCoro 0.8's own waitFor never returns when the
// task throws.)
template<typename T>
T waitFor(QCoro::Task<T>&& task, int timeoutMs = 60000)
{
    using Result = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::optional<Result> result;
        QPointer<QEventLoop> loop;
    };
    auto state = std::make_shared<State>();
    auto runner = [](QCoro::Task<T> t, std::shared_ptr<State> st) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                st->result.emplace(true);
            } else {
                st->result.emplace(co_await std::move(t));
            }
        } catch (...) {
            st->error = std::current_exception();
        }
        st->done = true;
        // Queued, so the events the task posted before it ended run first.
        if (st->loop) QMetaObject::invokeMethod(st->loop.data(), &QEventLoop::quit, Qt::QueuedConnection);
    };
    QEventLoop loop;
    state->loop = &loop;
    runner(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!state->done) throw std::runtime_error("test::waitFor: the task did not finish in time");
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->result);
}

}

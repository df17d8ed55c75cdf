#pragma once
// Runs a task to its end from a test slot, spinning the event loop; rethrows its error.
// (QCoro 0.8's own waitFor never returns when the task throws.)
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QCoroTask>
#include <exception>
#include <optional>
#include <stdexcept>

namespace test {

template<typename T>
T waitFor(QCoro::Task<T>&& task, int timeoutMs = 60000)
{
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        auto runner = [](QCoro::Task<T> t, std::exception_ptr& err, bool& finished) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                err = std::current_exception();
            }
            finished = true;
        };
        runner(std::move(task), error, done);
        QDeadlineTimer deadline(timeoutMs);
        while (!done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        if (!done) throw std::runtime_error("test::waitFor: the task did not finish in time");
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto runner = [](QCoro::Task<T> t, std::optional<T>& out, std::exception_ptr& err, bool& finished) -> QCoro::Task<> {
            try {
                out.emplace(co_await std::move(t));
            } catch (...) {
                err = std::current_exception();
            }
            finished = true;
        };
        runner(std::move(task), result, error, done);
        QDeadlineTimer deadline(timeoutMs);
        while (!done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        if (!done) throw std::runtime_error("test::waitFor: the task did not finish in time");
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}

#pragma once
// Coroutine helpers: detached tasks and a guaranteed trip back to the event loop.
#include <QCoroTask>
#include <QString>
#include <exception>

#include "core/swallowed.h"

namespace detail {
template<typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task, QString description)
{
    try {
        co_await std::move(task);
    } catch (...) {
        swallowed(description, std::current_exception());
    }
}
}

// Starts a task without awaiting it: the coroutine runs to its end, an escaping error
// goes to swallowed(description, error).
template<typename T>
void startDetached(QCoro::Task<T>&& task, const QString& description)
{
    // QCoro keeps a running coroutine alive after its Task object is gone.
    detail::runDetached(std::move(task), description);
}

// Resumes the awaiting coroutine on a later turn of the event loop, so an operation that
// finishes at once still yields as an asynchronous one would.
QCoro::Task<> nextTurn();

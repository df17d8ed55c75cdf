#include "core/async.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <coroutine>

namespace {
struct NextTurnAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};
}

QCoro::Task<> nextTurn()
{
    co_await NextTurnAwaiter{};
}

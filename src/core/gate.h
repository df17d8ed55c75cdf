#pragma once
// A one-shot gate for coroutines: opened once by whichever event comes first; a waiter
// resumes on a later turn of the event loop, never on the stack of the event that opened it.
#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <utility>

class Gate {
public:
    void open()
    {
        if (m_open) return;
        m_open = true;
        if (m_waiter) {
            auto h = std::exchange(m_waiter, {});
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
        }
    }
    bool isOpen() const { return m_open; }

    struct Awaiter {
        Gate& gate;
        bool await_ready() const noexcept { return gate.m_open; }
        void await_suspend(std::coroutine_handle<> h) noexcept { gate.m_waiter = h; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiter;
};

/*
 * A lock for coroutines: a Guard holds it, and its release wakes the front waiter or marks the
 * lock free. Lock, awaiters and guards share one state, whose alive flag tells them when the lock
 * is gone.
 */
#include "core/serial_lock.h"

#include <QCoreApplication>

void SerialLock::resumeLater(std::coroutine_handle<> h)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
}

SerialLock::Guard& SerialLock::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void SerialLock::Guard::release()
{
    if (!m_state) return;
    const auto state = std::move(m_state);
    m_state.reset();
    if (!state->alive) return;
    if (state->waiters.empty()) {
        state->held = false;
        return;
    }
    // Ownership passes straight to the next waiter.
    const auto next = state->waiters.front();
    state->waiters.pop_front();
    // held stays true, so a coroutine that comes before this waiter resumes must wait too.
    resumeLater(next);
}

bool SerialLock::Awaiter::await_ready()
{
    if (!m_state->alive) return true;
    if (m_state->held) return false;
    m_state->held = true;
    return true;
}

SerialLock::Guard SerialLock::Awaiter::await_resume()
{
    // A waiter woken by the destructor gets an empty Guard, not the lock.
    if (!m_state->alive) return Guard();
    return Guard(m_state);
}

SerialLock::~SerialLock()
{
    m_state->alive = false;
    auto waiters = std::move(m_state->waiters);
    m_state->waiters.clear();
    for (const auto h : waiters) resumeLater(h);
}

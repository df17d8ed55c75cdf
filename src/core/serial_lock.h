#pragma once
// One-at-a-time section for coroutines on the event loop: a read-change-write of a stored
// value that yields between its steps holds it, so two writers never interleave.
// Waiters are served in arrival order, each on a later turn of the loop. When the lock is
// destroyed, waiters resume with an empty guard and must not touch their owner.
#include <coroutine>
#include <deque>
#include <memory>

class SerialLock {
    struct State {
        bool alive = true;
        bool held = false;
        std::deque<std::coroutine_handle<>> waiters;
    };

public:
    // Holds the lock until released or destroyed; false when the lock is gone.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : m_state(std::move(other.m_state)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        explicit operator bool() const { return m_state != nullptr; }
        void release();

    private:
        friend class SerialLock;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        bool await_ready();
        void await_suspend(std::coroutine_handle<> h) { m_state->waiters.push_back(h); }
        Guard await_resume();

    private:
        std::shared_ptr<State> m_state;
    };

    SerialLock() = default;
    ~SerialLock();
    SerialLock(const SerialLock&) = delete;
    SerialLock& operator=(const SerialLock&) = delete;

    // co_await lock.acquire() gives a Guard; check it before touching the owner.
    Awaiter acquire() { return Awaiter(m_state); }
    bool isHeld() const { return m_state->held; }

private:
    static void resumeLater(std::coroutine_handle<> h);
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

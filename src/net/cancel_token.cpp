#include "net/cancel_token.h"

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

void CancelToken::cancel(const QString& reason)
{
    if (m_state->cancelled) return;
    m_state->cancelled = true;
    m_state->reason = reason;
    auto state = m_state; // listeners may drop the last other copy
    auto listeners = std::move(state->listeners);
    state->listeners.clear();
    for (auto& [id, fn] : listeners)
        if (fn) fn();
}

CancelToken::Subscription CancelToken::subscribe(std::function<void()> onCancel)
{
    if (m_state->cancelled) {
        if (onCancel) onCancel();
        return 0;
    }
    const Subscription id = ++m_state->nextId;
    m_state->listeners.emplace(id, std::move(onCancel));
    return id;
}

void CancelToken::unsubscribe(Subscription id) { m_state->listeners.erase(id); }

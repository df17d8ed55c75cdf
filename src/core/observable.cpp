/*
 * Connects each listener to changed() behind a catch-all and keeps the connection under its id, so
 * that removal ends just that one.
 */
#include "core/observable.h"

#include "core/swallowed.h"

Observable::ListenerId Observable::addListener(Listener listener, QObject* context)
{
    const auto guarded = [listener = std::move(listener)]() {
        try {
            listener();
        } catch (...) {
            swallowed(QStringLiteral("слушатель изменений"), std::current_exception());
        }
    };
    // The first id is 1, so 0 never names a listener.
    m_listeners.emplace(++m_nextId, connect(this, &Observable::changed, context ? context : this, guarded));
    return m_nextId;
}

void Observable::removeListener(ListenerId id)
{
    const auto it = m_listeners.find(id);
    if (it == m_listeners.end()) return;
    disconnect(it->second);
    m_listeners.erase(it);
}

void Observable::notifyListeners() { emit changed(); }

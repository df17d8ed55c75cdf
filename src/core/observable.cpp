#include "core/observable.h"

#include "core/swallowed.h"

Observable::ListenerId Observable::addListener(Listener listener)
{
    m_listeners.emplace_back(++m_nextId, std::move(listener));
    return m_nextId;
}

void Observable::removeListener(ListenerId id)
{
    std::erase_if(m_listeners, [id](const auto& l) { return l.first == id; });
}

void Observable::notifyListeners()
{
    // A listener may add or remove listeners: iterate over a copy.
    const auto snapshot = m_listeners;
    for (const auto& [id, listener] : snapshot) {
        try {
            listener();
        } catch (...) {
            swallowed(QStringLiteral("слушатель изменений"), std::current_exception());
        }
    }
    emit changed();
}

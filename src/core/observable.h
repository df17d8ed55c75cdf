#pragma once
// Base of the observable services: listeners run synchronously in registration order,
// each guarded so a throwing one does not stop the rest; changed() drives QML bindings.
#include <QObject>
#include <functional>
#include <vector>

class Observable : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void()>;
    using ListenerId = quint64;

    explicit Observable(QObject* parent = nullptr) : QObject(parent) {}

    ListenerId addListener(Listener listener);
    void removeListener(ListenerId id);
    int listenerCount() const { return int(m_listeners.size()); }

signals:
    void changed();

protected:
    // Calls every listener, then emits changed().
    void notifyListeners();

private:
    std::vector<std::pair<ListenerId, Listener>> m_listeners;
    ListenerId m_nextId = 0;
};

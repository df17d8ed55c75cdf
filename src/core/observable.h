#pragma once
// Base of the observable services: a state change is the changed() signal. C++ observers
// subscribe with addListener, a connection to changed() that keeps a throwing listener
// from stopping the rest; listeners run synchronously in registration order.
#include <QObject>
#include <functional>
#include <map>

class Observable : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void()>;
    using ListenerId = quint64;

    explicit Observable(QObject* parent = nullptr) : QObject(parent) {}

    // With a context the listener ends when the context is destroyed, as a Qt connection
    // with a context object does.
    ListenerId addListener(Listener listener, QObject* context = nullptr);
    void removeListener(ListenerId id);
    int listenerCount() const { return int(m_listeners.size()); }

signals:
    void changed();

protected:
    // Emits changed().
    void notifyListeners();

private:
    std::map<ListenerId, QMetaObject::Connection> m_listeners;
    ListenerId m_nextId = 0;
};

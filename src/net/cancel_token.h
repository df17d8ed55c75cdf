#pragma once
// Cancellation handle shared by a caller and the requests it starts. Copies share one state:
// cancelling any copy cancels every request that holds it, now and later.
#include <QString>
#include <functional>
#include <map>
#include <memory>

class CancelToken {
public:
    using Subscription = quint64;

    CancelToken();

    // Cancels once; later calls keep the first reason. Listeners run synchronously.
    void cancel(const QString& reason = {});
    bool isCancelled() const { return m_state->cancelled; }
    QString reason() const { return m_state->reason; }

    // Called at cancel (at once when already cancelled, then 0 is returned).
    Subscription subscribe(std::function<void()> onCancel);
    void unsubscribe(Subscription id);

private:
    struct State {
        bool cancelled = false;
        QString reason;
        Subscription nextId = 0;
        std::map<Subscription, std::function<void()>> listeners;
    };
    std::shared_ptr<State> m_state;
};

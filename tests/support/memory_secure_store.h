#pragma once
// In-memory SecureStore for unit tests, with failure injection per key.
#include <QMap>
#include <QSet>
#include <functional>
#include <memory>

#include "platform/secure_store.h"
#include "core/async.h"

class MemorySecureStore final : public SecureStore {
public:
    QMap<QString, QString> values;
    QSet<QString> failingKeys; // read/write/remove of these throw
    bool failKeys = false;     // keys() throws
    QStringList log;           // "read k", "write k", "remove k", "keys"
    // Called with each log entry as it is made, before the operation goes on.
    std::function<void(const QString& entry)> onLog;

    ~MemorySecureStore() override { *m_alive = false; }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await turn();
        note("read " + key);
        if (failingKeys.contains(key)) throw StoreError("injected read failure");
        if (!values.contains(key)) co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        co_await turn();
        note("write " + key);
        if (failingKeys.contains(key)) throw StoreError("injected write failure");
        values.insert(key, value);
    }
    QCoro::Task<> remove(QString key) override
    {
        co_await turn();
        note("remove " + key);
        if (failingKeys.contains(key)) throw StoreError("injected remove failure");
        values.remove(key);
    }
    QCoro::Task<QStringList> keys() override
    {
        co_await turn();
        note("keys");
        if (failKeys) throw StoreError("injected keys failure");
        co_return values.keys();
    }

private:
    // The next turn of the event loop; a store that went meanwhile (its test ended while a
    // service's write was out) fails the call instead of touching itself.
    QCoro::Task<> turn()
    {
        const std::shared_ptr<const bool> alive = m_alive;
        co_await nextTurn();
        if (!*alive) throw StoreError("the store is gone");
    }
    void note(const QString& entry)
    {
        log << entry;
        if (onLog) onLog(entry);
    }
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

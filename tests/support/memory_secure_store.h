#pragma once
// In-memory SecureStore for unit tests, with failure injection per key.
#include <QMap>
#include <QSet>
#include <functional>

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

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await nextTurn();
        note("read " + key);
        if (failingKeys.contains(key)) throw StoreError("injected read failure");
        if (!values.contains(key)) co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        co_await nextTurn();
        note("write " + key);
        if (failingKeys.contains(key)) throw StoreError("injected write failure");
        values.insert(key, value);
    }
    QCoro::Task<> remove(QString key) override
    {
        co_await nextTurn();
        note("remove " + key);
        if (failingKeys.contains(key)) throw StoreError("injected remove failure");
        values.remove(key);
    }
    QCoro::Task<QStringList> keys() override
    {
        co_await nextTurn();
        note("keys");
        if (failKeys) throw StoreError("injected keys failure");
        co_return values.keys();
    }

private:
    void note(const QString& entry)
    {
        log << entry;
        if (onLog) onLog(entry);
    }
};

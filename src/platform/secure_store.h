#pragma once
// The operating system's per-user secure key-value store, as the client uses it:
// text values under text keys. Every operation completes on a later turn of the
// event loop; errors are thrown as StoreError.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The store or its key is damaged for good (not a store that does not answer now).
class StoreDamagedError : public StoreError {
public:
    using StoreError::StoreError;
};

class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Deleting a missing key is no error.
    virtual QCoro::Task<> remove(QString key) = 0;
    virtual QCoro::Task<QStringList> keys() = 0;
};

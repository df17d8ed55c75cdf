#include "storage/storage_service.h"

#include <algorithm>

#include "core/swallowed.h"

QCoro::Task<QString> StorageService::read(storage_kind::TextOr key)
{
    const auto v = co_await m_store.read(key.name.toString());
    if (v) co_return *v;
    co_return key.fallback.isEmpty() ? QString() : key.fallback.toString();
}

QCoro::Task<bool> StorageService::read(storage_kind::Flag key)
{
    const auto v = co_await m_store.read(key.name.toString());
    co_return v && *v == key.on;
}

QCoro::Task<> StorageService::write(storage_kind::Flag key, bool on)
{
    return m_store.write(key.name.toString(), (on ? key.on : key.off).toString());
}

QCoro::Task<bool> StorageService::read(storage_kind::Mark key)
{
    const auto v = co_await m_store.read(key.name.toString());
    co_return v && *v == key.on;
}

QCoro::Task<int> StorageService::read(storage_kind::Int key)
{
    const auto v = co_await m_store.read(key.name.toString());
    bool ok = false;
    const int idx = v ? v->trimmed().toInt(&ok) : 0;
    co_return ok ? idx : 0;
}

QCoro::Task<StorageService::Snapshot> StorageService::read(storage_kind::Timed key)
{
    return _readTimed(key.name.toString(), key.time.toString());
}

QCoro::Task<> StorageService::write(storage_kind::Timed key, QString value)
{
    return _writeTimed(key.name.toString(), key.time.toString(), std::move(value));
}

QCoro::Task<StorageService::Snapshot> StorageService::read(storage_kind::TimedPerMode key, QString modeKey)
{
    return _readTimed(key.name.toString() + modeKey, key.time.toString() + modeKey);
}

QCoro::Task<> StorageService::write(storage_kind::TimedPerMode key, QString modeKey, QString value)
{
    return _writeTimed(key.name.toString() + modeKey, key.time.toString() + modeKey, std::move(value));
}

QCoro::Task<StorageService::Snapshot> StorageService::_readTimed(QString valueKey, QString timeKey)
{
    const auto value = co_await m_store.read(valueKey);
    if (!value || value->isEmpty()) co_return Snapshot{std::nullopt, std::nullopt};
    const auto ts = co_await m_store.read(timeKey);
    bool ok = false;
    const qint64 ms = ts ? ts->toLongLong(&ok) : 0;
    std::optional<QDateTime> at;
    if (ok) at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    co_return Snapshot{value, at};
}

QCoro::Task<> StorageService::_writeTimed(QString valueKey, QString timeKey, QString value)
{
    co_await m_store.write(valueKey, value);
    co_await m_store.write(timeKey, QString::number(m_clock.nowMs()));
}

QCoro::Task<> StorageService::_removeQuietly(QString key)
{
    try {
        co_await m_store.remove(key);
    } catch (...) {
        // A failed deletion does not stop the rest.
        swallowed(QStringLiteral("очистка хранилища: ") + key, std::current_exception());
    }
}

QCoro::Task<> StorageService::clearAll(bool keepSupportOutbox)
{
    const auto wipes = [keepSupportOutbox](const StorageKeyInfo& key) {
        return key.signOut == SignOut::wiped || (key.signOut == SignOut::wipedUnlessOutboxKept && !keepSupportOutbox);
    };
    QStringList prefixes;
    for (const StorageKeyInfo& key : kStorageKeyTable) {
        if (!wipes(key)) continue;
        if (key.perMode) {
            prefixes << key.name.toString() << key.time.toString();
            continue;
        }
        co_await _removeQuietly(key.name.toString());
        if (!key.time.isEmpty()) co_await _removeQuietly(key.time.toString());
    }
    QStringList all;
    try {
        all = co_await m_store.keys();
    } catch (...) {
        swallowed(QStringLiteral("очистка хранилища: список ключей"), std::current_exception());
        co_return;
    }
    for (const QString& key : all) {
        const bool perMode = std::any_of(prefixes.cbegin(), prefixes.cend(),
                                         [&](const QString& p) { return key.startsWith(p); });
        if (perMode) co_await _removeQuietly(key);
    }
}

#pragma once
// The connection manager's use of the system proxy: the restore record kept in the store
// before any hive is written, the apply, the restore at disconnect, and the clean-up at
// start of a proxy left behind by a copy that no longer runs.
#include <QCoroTask>
#include <functional>

#include "storage/storage_service.h"
#include "windows/windows_system_proxy.h"

class SystemProxyGuard {
public:
    using Log = std::function<void(const QString&)>;
    SystemProxyGuard(StorageService& storage, Log log) : m_storage(storage), m_log(std::move(log)) {}

    // This process, as a record names its owner.
    static SystemProxyRecordOwner self();
    // Whether the owner a record names still runs.
    static bool ownerRuns(const SystemProxyRecordOwner& owner);

    // Points the proxy at the port; each hive is named in the record before it is written.
    // Store errors reach the caller.
    QCoro::Task<PerSessionMap<bool>> apply(int port);
    // Puts back what the record holds and deletes it.
    QCoro::Task<> restore();
    // At start: reverts a proxy whose owner no longer runs; true when it did. A record of a
    // copy that still runs is left alone.
    QCoro::Task<bool> cleanupOrphan();

private:
    QCoro::Task<> _deleteRecord();
    SessionDiagnostics _diagnostics() const { return {m_log, {}}; }

    StorageService& m_storage;
    Log m_log;
};

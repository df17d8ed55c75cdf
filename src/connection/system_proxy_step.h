#pragma once
// The local proxy port the engine listens on, and the system proxy pointed at it with the
// earlier settings saved first and put back at disconnect, after an engine death or at the
// next start.
#include <QCoroTask>
#include <QList>
#include <QString>
#include <functional>

#include "core/clock.h"

class StorageService;

// The system proxy as the connection manager uses it.
class SystemProxyControl {
public:
    virtual ~SystemProxyControl() = default;
    // Points the system proxy at 127.0.0.1:port; true when some session took it.
    virtual QCoro::Task<bool> apply(int port) = 0;
    virtual QCoro::Task<> restore() = 0;
    // At start: reverts a proxy left by a copy that no longer runs; true when it did.
    virtual QCoro::Task<bool> cleanupOrphan() = 0;
};

// Over the Windows proxy code, with the restore record in the store.
class WindowsProxyControl : public SystemProxyControl {
public:
    using Log = std::function<void(const QString&)>;
    WindowsProxyControl(StorageService& storage, Log log);

    QCoro::Task<bool> apply(int port) override;
    QCoro::Task<> restore() override;
    QCoro::Task<bool> cleanupOrphan() override;

private:
    StorageService& m_storage;
    Log m_log;
};

// The preferred port once it is free (checked for about 10 s), else a fallback, else any.
QCoro::Task<int> pickFreeProxyPort(Clock& clock, int preferred, QList<int> fallbacks,
                                   std::function<void(const QString&)> log);

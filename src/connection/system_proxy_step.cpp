/*
 * Chooses a loopback port by test-binding it and points the Windows system proxy at a given port
 * through SystemProxyGuard. Each WindowsProxyControl call builds a new guard over the same storage
 * and log, so nothing carries over from apply to restore in a guard object. Exceptions from apply
 * become false, while those from restore and cleanupOrphan reach the caller.
 */
#include "connection/system_proxy_step.h"

#include <QHostAddress>
#include <QTcpServer>

#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "windows/system_proxy_guard.h"
#include "windows/windows_system_proxy.h"

namespace {
// A pause follows each failed check, the last included: 5 × 2000 ms gives the 10 s named in the
// log text.
constexpr int kPreferredChecks = 5;
constexpr qint64 kBusyPortPauseMs = 2000;

bool isPortFree(int port)
{
    QTcpServer server;
    // The port must be 1 to 65535: the cast turns 65536 into 0, which asks the system for any free
    // port.
    const bool ok = server.listen(QHostAddress(QHostAddress::LocalHost), quint16(port));
    server.close();
    return ok;
}
}

WindowsProxyControl::WindowsProxyControl(StorageService& storage, Log log) : m_storage(storage), m_log(std::move(log)) {}

QCoro::Task<bool> WindowsProxyControl::apply(int port)
{
    try {
        const PerSessionMap<bool> results = co_await SystemProxyGuard(m_storage, m_log).apply(port);
        m_log(QStringLiteral("system proxy → 127.0.0.1:%1 (applied to %2)").arg(port).arg(sessionsSummary(results)));
        for (const auto& [key, ok] : results)
            m_log(QStringLiteral("  session ") + key + QStringLiteral(": ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAILED")));
        // One session is enough: one OK and one FAILED still give true.
        co_return sessionSuccesses(results) > 0;
    } catch (...) {
        m_log(QStringLiteral("system proxy apply raised: ") + errorText(std::current_exception()));
        co_return false;
    }
}

QCoro::Task<> WindowsProxyControl::restore()
{
    co_await SystemProxyGuard(m_storage, m_log).restore();
}

QCoro::Task<bool> WindowsProxyControl::cleanupOrphan()
{
    const bool cleaned = co_await SystemProxyGuard(m_storage, m_log).cleanupOrphan();
    co_return cleaned;
}

QCoro::Task<int> pickFreeProxyPort(Clock& clock, int preferred, QList<int> fallbacks,
                                   std::function<void(const QString&)> log)
{
    for (int i = 0; i < kPreferredChecks; ++i) {
        if (isPortFree(preferred)) co_return preferred;
        co_await clock.sleep(kBusyPortPauseMs);
    }
    log(QStringLiteral("proxy port: preferred %1 still busy after ~10s wait — some other app is holding it. Falling back to a "
                       "nearby port; users will need to update the SOCKS5 address in their per-app proxy settings.")
            .arg(preferred));
    for (int port : fallbacks)
        if (isPortFree(port)) co_return port;
    QTcpServer server;
    // Port 0 lets the system choose; the number must be read before close().
    if (server.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        const int port = server.serverPort();
        server.close();
        co_return port;
    }
    // Even that bind failed, so the result does not guarantee a free port.
    co_return preferred;
}

// The local proxy port, and the system proxy pointed at it with the earlier settings
// saved first and put back at disconnect, after an engine death or at the next start.
#include <QHostAddress>
#include <QTcpServer>

#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "engines/vpn_platform.h"
#include "connection/vpn_service.h"
#include "windows/system_proxy_guard.h"
#include "windows/windows_system_proxy.h"

namespace {
constexpr int kPreferredChecks = 5;
constexpr qint64 kBusyPortPauseMs = 2000;

int successes(const PerSessionMap<bool>& results)
{
    int n = 0;
    for (const auto& [key, ok] : results)
        if (ok) ++n;
    return n;
}

QString sessionsSummary(const PerSessionMap<bool>& results)
{
    return QStringLiteral("%1/%2 session(s)").arg(successes(results)).arg(results.size());
}
}

bool VpnService::_isPortFree(int port)
{
    QTcpServer server;
    const bool ok = server.listen(QHostAddress(QHostAddress::LocalHost), quint16(port));
    server.close();
    return ok;
}

QCoro::Task<int> VpnService::_pickFreeProxyPort()
{
    const int preferred = m_options.preferredProxyPort;
    for (int i = 0; i < kPreferredChecks; ++i) {
        if (_isPortFree(preferred)) co_return preferred;
        co_await m_clock.sleep(kBusyPortPauseMs);
    }
    _log(QStringLiteral("proxy port: preferred %1 still busy after ~10s wait — some other app is holding it. Falling back to a "
                        "nearby port; users will need to update the SOCKS5 address in their per-app proxy settings.")
             .arg(preferred));
    for (int port : m_options.fallbackProxyPorts)
        if (_isPortFree(port)) co_return port;
    QTcpServer server;
    if (server.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        const int port = server.serverPort();
        server.close();
        co_return port;
    }
    co_return preferred;
}

QCoro::Task<VpnService::SystemProxyStep> VpnService::_pointSystemProxyAt(int port, qint64 generation)
{
    const bool applied = co_await _applySystemProxy(port);
    if (generation != m_connectGeneration) {
        _log(QStringLiteral("подключение отменено во время записи настроек системы — откатываем"));
        co_await _restoreSystemProxy();
        if (m_status != VpnStatus::connecting && m_status != VpnStatus::connected) co_await m_mainEngine.stop();
        co_return SystemProxyStep::overtaken;
    }
    if (!applied) {
        // Traffic of the system does not reach the local proxy: not a working connection.
        _log(QStringLiteral("system proxy: не записался — подключение не показываем"));
        co_await _restoreSystemProxy();
        co_await _stopEngines();
        co_return SystemProxyStep::failed;
    }
    m_localProxyPort = port;
    co_return SystemProxyStep::applied;
}

SystemProxyGuard VpnService::_systemProxyGuard()
{
    return SystemProxyGuard(m_storage, [this](const QString& line) { _log(line); });
}

QCoro::Task<bool> VpnService::_applySystemProxy(int port)
{
    try {
        const PerSessionMap<bool> results = co_await _systemProxyGuard().apply(port);
        _log(QStringLiteral("system proxy → 127.0.0.1:%1 (applied to %2)").arg(port).arg(sessionsSummary(results)));
        for (const auto& [key, ok] : results)
            _log(QStringLiteral("  session ") + key + QStringLiteral(": ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAILED")));
        co_return successes(results) > 0;
    } catch (...) {
        _log(QStringLiteral("system proxy apply raised: ") + errorText(std::current_exception()));
        co_return false;
    }
}

QCoro::Task<> VpnService::_restoreSystemProxy()
{
    co_await _systemProxyGuard().restore();
}

QCoro::Task<> VpnService::_cleanupOrphanSystemProxy()
{
    if (co_await _systemProxyGuard().cleanupOrphan()) _emitLater([this]() { emit orphanProxyEvent(); });
}

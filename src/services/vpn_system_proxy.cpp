// The local proxy port, and the system proxy pointed at it with the earlier settings
// saved first and put back at disconnect, after an engine death or at the next start.
#include <QHostAddress>
#include <QTcpServer>

#include "services/storage_service.h"
#include "services/swallowed.h"
#include "services/vpn_platform.h"
#include "services/vpn_service.h"
#include "services/windows_system_proxy.h"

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

QCoro::Task<bool> VpnService::_applySystemProxy(int port)
{
    try {
        PerSessionMap<SystemProxySnapshot> snapshots = WindowsSystemProxy::readCurrentPerSession();
        const QString record = WindowsSystemProxy::encodeRestoreBlob(port, snapshots);
        co_await m_storage.writeSystemProxyRestore(record);
        PerSessionMap<SystemProxySnapshot> written = snapshots;
        const PerSessionMap<bool> results = WindowsSystemProxy::applyPerSession(port, &written);
        // After a fallback to another hive the record must describe the hive really changed.
        if (!(written == snapshots)) {
            const QString corrected = WindowsSystemProxy::encodeRestoreBlob(port, written);
            co_await m_storage.writeSystemProxyRestore(corrected);
        }
        _log(QStringLiteral("system proxy → 127.0.0.1:%1 (applied to %2)").arg(port).arg(sessionsSummary(results)));
        for (const auto& [key, ok] : results)
            _log(QStringLiteral("  session ") + key + QStringLiteral(": ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAILED")));
        co_return successes(results) > 0;
    } catch (...) {
        _log(QStringLiteral("system proxy apply raised: ") + errorText(std::current_exception()));
        co_return false;
    }
}

QCoro::Task<> VpnService::_deleteRestoreRecord()
{
    try {
        co_await m_storage.clearSystemProxyRestore();
    } catch (...) {
        swallowed(QStringLiteral("системный прокси: не стёрлась запись восстановления"), std::current_exception());
    }
}

QCoro::Task<> VpnService::_restoreSystemProxy()
{
    try {
        const std::optional<QString> text = co_await m_storage.readSystemProxyRestore();
        if (text && !text->isEmpty()) {
            const std::optional<SystemProxyRestoreRecord> record = WindowsSystemProxy::decodeRestoreBlob(*text);
            if (record && record->snapshots.size() > 0) {
                const PerSessionMap<bool> results = WindowsSystemProxy::restorePerSession(record->snapshots);
                _log(QStringLiteral("system proxy restored to prior state (%1)").arg(sessionsSummary(results)));
                const QStringList keys = record->snapshots.keys();
                if (record->port && WindowsSystemProxy::isPointingAt(*record->port, keys)) {
                    _log(QStringLiteral("system proxy: HKCU still points at 127.0.0.1:%1 after restore — forcing ProxyEnable=0 as safety net")
                             .arg(*record->port));
                    const PerSessionMap<bool> forced = WindowsSystemProxy::forceDisablePerSession(keys);
                    _log(QStringLiteral("system proxy: force-disable applied (%1)").arg(sessionsSummary(forced)));
                }
            }
        }
    } catch (...) {
        _log(QStringLiteral("system proxy restore raised: ") + errorText(std::current_exception()));
    }
    co_await _deleteRestoreRecord();
}

QCoro::Task<> VpnService::_cleanupOrphanSystemProxy()
{
    try {
        const std::optional<QString> text = co_await m_storage.readSystemProxyRestore();
        if (!text || text->isEmpty()) {
            co_await _deleteRestoreRecord();
            co_return;
        }
        const std::optional<SystemProxyRestoreRecord> record = WindowsSystemProxy::decodeRestoreBlob(*text);
        if (!record || !record->port || record->snapshots.size() == 0) {
            co_await _deleteRestoreRecord();
            co_return;
        }
        const int port = *record->port;
        const QStringList keys = record->snapshots.keys();
        if (!WindowsSystemProxy::isPointingAt(port, keys)) {
            // Changed since by the person or another program: left alone.
            co_await _deleteRestoreRecord();
            co_return;
        }
        const PerSessionMap<bool> results = WindowsSystemProxy::restorePerSession(record->snapshots);
        _log(QStringLiteral("orphan system proxy (port %1) reverted at startup (%2)").arg(port).arg(sessionsSummary(results)));
        _emitLater([this]() { emit orphanProxyEvent(); });
        if (WindowsSystemProxy::isPointingAt(port, keys)) {
            _log(QStringLiteral("orphan system proxy: HKCU still points at 127.0.0.1:%1 after restore — forcing ProxyEnable=0").arg(port));
            const PerSessionMap<bool> forced = WindowsSystemProxy::forceDisablePerSession(keys);
            _log(QStringLiteral("orphan system proxy: force-disable applied (%1)").arg(sessionsSummary(forced)));
        }
    } catch (...) {
        _log(QStringLiteral("orphan system proxy cleanup raised: ") + errorText(std::current_exception())
             + QStringLiteral(" — restore record kept for the next start"));
        co_return;
    }
    co_await _deleteRestoreRecord();
}

// The system-proxy step of a connect: the local port, and the system proxy pointed at it
// unless a newer connect or a disconnect came meanwhile.
#include "connection/vpn_service.h"
#include "engines/vpn_platform.h"

QCoro::Task<int> VpnService::_pickFreeProxyPort()
{
    const int port = co_await pickFreeProxyPort(m_clock, m_options.preferredProxyPort, m_options.fallbackProxyPorts,
                                                [this](const QString& line) { _log(line); });
    co_return port;
}

QCoro::Task<VpnService::SystemProxyStep> VpnService::_pointSystemProxyAt(int port, qint64 generation)
{
    const bool applied = co_await m_systemProxy->apply(port);
    if (generation != m_state.connectGeneration) {
        _log(QStringLiteral("подключение отменено во время записи настроек системы — откатываем"));
        co_await _restoreSystemProxy();
        if (m_state.status != VpnStatus::connecting && m_state.status != VpnStatus::connected) co_await m_mainEngine.stop();
        co_return SystemProxyStep::overtaken;
    }
    if (!applied) {
        // Traffic of the system does not reach the local proxy: not a working connection.
        _log(QStringLiteral("system proxy: не записался — подключение не показываем"));
        m_state.systemProxyFailed = true;
        co_await _restoreSystemProxy();
        co_await _stopEngines();
        co_return SystemProxyStep::failed;
    }
    m_state.localProxyPort = port;
    co_return SystemProxyStep::applied;
}

QCoro::Task<> VpnService::_restoreSystemProxy()
{
    co_await m_systemProxy->restore();
}

QCoro::Task<> VpnService::_cleanupOrphanSystemProxy()
{
    if (co_await m_systemProxy->cleanupOrphan()) _emitLater([this]() { emit orphanProxyEvent(); });
}

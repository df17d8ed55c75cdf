#include "engines/vpn_platform.h"

#include "core/async.h"

QCoro::Task<bool> VpnPlatform::endLeftoverEngine()
{
    co_await nextTurn();
    co_return false;
}

QCoro::Task<bool> VpnPlatform::startConfig(EngineConfig config) { return start(config.toText()); }

MockVpnPlatform::MockVpnPlatform(Clock& clock) : m_clock(clock) {}

QCoro::Task<bool> MockVpnPlatform::start(QString config)
{
    m_lastError.reset();
    if (config.isEmpty()) {
        m_lastError = QStringLiteral("empty config");
        co_await nextTurn();
        co_return false;
    }
    co_await m_clock.sleep(1500);
    m_running = true;
    co_return true;
}

QCoro::Task<> MockVpnPlatform::stop()
{
    m_running = false;
    co_await nextTurn();
}

QCoro::Task<bool> MockVpnPlatform::isRunning()
{
    co_await nextTurn();
    co_return m_running;
}

QCoro::Task<std::optional<QString>> MockVpnPlatform::lastError()
{
    co_await nextTurn();
    const std::optional<QString> error = m_lastError;
    co_return error;
}

// Watching a live connection: the engine watchdog, the control-API channel poll, the
// classified engine output lines and the hard-bypass traffic quota.
#include "account/auth_service.h"
#include "engines/singbox_runner.h"
#include "core/swallowed.h"
#include "engines/vpn_platform.h"
#include "connection/vpn_service.h"
#include "core/async.h"

namespace {
constexpr qint64 kWatchdogMs = 3000;
constexpr qint64 kChannelPollMs = 1500;
constexpr qint64 kXhttpQuotaMs = 45000;
}

// ---- engine watchdog ----

VpnPlatform& VpnService::_connectionEngine()
{
    if (m_tunShimActive) return m_mainEngine;
    return _runnerFor(_currentEngine());
}

QCoro::Task<bool> VpnService::engineAliveForWatchdog()
{
    const bool running = co_await _connectionEngine().isRunning();
    co_return running;
}

void VpnService::_startEngineWatchdog()
{
    if (!m_watchdogTimer)
        m_watchdogTimer = m_clock.createTimer(
            [this]() { startDetached(_watchdogTick(), QStringLiteral("впн: сторож живости движка")); });
    m_watchdogTimer->stop();
    m_watchdogTimer->start(kWatchdogMs);
}

void VpnService::_stopEngineWatchdog()
{
    if (m_watchdogTimer) m_watchdogTimer->stop();
}

QCoro::Task<> VpnService::_watchdogTick()
{
    if (m_status != VpnStatus::connected) co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const qint64 generation = m_connectGeneration;
    bool running = true;
    try {
        running = co_await engineAliveForWatchdog();
    } catch (...) {
        swallowed(QStringLiteral("сторож живости движка"), std::current_exception());
        co_return;
    }
    if (!*alive) co_return;
    if (running || m_status != VpnStatus::connected || generation != m_connectGeneration) co_return;

    _log(QStringLiteral("движок исчез сам — снимаем «Подключено» и возвращаем настройки"));
    _verdict(QStringLiteral("engine_died"));
    _stopEngineWatchdog();
    VpnPlatform& engine = _connectionEngine();
    const QStringList lines = engine.recentEngineLog();
    std::optional<QString> lastError;
    try {
        lastError = co_await engine.lastError();
    } catch (...) {
        swallowed(QStringLiteral("впн: последняя ошибка умершего движка"), std::current_exception());
    }
    if (!*alive) co_return;
    // An engine that stopped answering may still hold its ports: nothing stays up.
    co_await _stopEngines();
    // A disconnect meanwhile has ended the connection itself.
    if (!*alive || generation != m_connectGeneration) co_return;
    co_await _restoreSystemProxy();
    if (!*alive) co_return;
    m_localProxyPort.reset();
    m_status = VpnStatus::disconnected;
    m_connectedAtMono.reset();
    m_uptimeMs = 0;
    _stopUptimeTimer();

    const QString mode = _modeKey();
    Json props = Json::object();
    props["profile"] = mode.toStdString();
    _track(QStringLiteral("vpn_engine_died"), props);
    ConnectivityReportValues report;
    report.outcome = QStringLiteral("engine_died");
    report.probeFails = 0;
    report.profile = mode;
    if (m_currentVariant) report.variant = m_currentVariant->id;
    report.kind = QStringLiteral("engine");
    report.errorCode = engineDiedCode(lines);
    report.errorDetail = engineFailureDetail(lastError, lines, redactionContext());
    _reportConnectivityIssue(report);

    _emitLater([this]() { emit engineDiedEvent(); });
    notifyListeners();
}

// ---- channel poll ----

void VpnService::_startChannelPolling()
{
    if (!m_channelPollTimer)
        m_channelPollTimer = m_clock.createTimer(
            [this]() { startDetached(_pollClashOnce(), QStringLiteral("впн: опрос канала")); });
    m_channelPollTimer->stop();
    m_lastPolledChannel.reset();
    startDetached(_pollClashOnce(), QStringLiteral("впн: опрос канала"));
    m_channelPollTimer->start(kChannelPollMs);
}

void VpnService::_stopChannelPolling()
{
    if (m_channelPollTimer) m_channelPollTimer->stop();
    m_lastPolledChannel.reset();
}

bool VpnService::_latenciesEqual(const Latencies& a, const Latencies& b) { return a == b; }

QCoro::Task<> VpnService::_pollClashOnce()
{
    if (m_status != VpnStatus::connected) co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const qint64 generation = m_connectGeneration;
    const std::optional<Json> proxies = co_await m_clashApi.fetchAllProxies();
    // An answer that arrives after the connection ended belongs to no connection.
    if (!*alive || !proxies || !proxies->is_object()) co_return;
    if (m_status != VpnStatus::connected || generation != m_connectGeneration) co_return;

    bool notify = false;
    const auto selector = proxies->find(toStd(ClashApiClient::kSelectorTag));
    if (selector != proxies->end() && selector->is_object()) {
        const auto nowIt = selector->find("now");
        if (nowIt != selector->end() && nowIt->is_string() && !nowIt->get<std::string>().empty()) {
            const QString now = toQString(nowIt->get<std::string>());
            bool transportChanged = false;
            for (const auto& [tag, label] : m_transportLabels) {
                if (tag != now) continue;
                if (m_currentTransport != label) {
                    m_currentTransport = label;
                    transportChanged = true;
                }
                break;
            }
            if (!m_lastPolledChannel) {
                m_lastPolledChannel = now;
                m_displayedChannelTag = now;
                notify = true;
            } else if (*m_lastPolledChannel != now) {
                m_lastPolledChannel = now;
                m_displayedChannelTag = now;
                _emitLater([this, now]() { emit failoverEvent(now); });
                notify = true;
            } else if (transportChanged) {
                notify = true;
            }
        }
    }

    Latencies latencies;
    bool anyDelay = false;
    for (auto it = proxies->begin(); it != proxies->end(); ++it) {
        const Json& entry = it.value();
        if (!entry.is_object()) continue;
        const QString type = jsonString(entry, "type");
        if (type == QLatin1String("Selector") || type == QLatin1String("Fallback")) continue;
        std::optional<int> delay;
        const auto history = entry.find("history");
        if (history != entry.end() && history->is_array() && !history->empty() && history->back().is_object()) {
            const Json& last = history->back();
            const auto d = last.find("delay");
            if (d != last.end() && d->is_number_integer() && d->get<qint64>() >= 1
                && d->get<qint64>() <= std::numeric_limits<int>::max())
                delay = int(d->get<qint64>());
        }
        if (delay) anyDelay = true;
        latencies.insert(toQString(it.key()), delay);
    }
    if (!_latenciesEqual(latencies, m_outboundLatencies)) {
        m_outboundLatencies = latencies;
        notify = true;
    }
    if (anyDelay) m_lastLatencyAt = m_clock.nowLocal();
    if (notify) notifyListeners();
}

QCoro::Task<> VpnService::refreshLatencies()
{
    if (m_status != VpnStatus::connected) co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const bool triggered = co_await m_clashApi.triggerGroupDelay();
    Q_UNUSED(triggered);
    if (!*alive) co_return;
    co_await _pollClashOnce();
}

// ---- engine observations ----

void VpnService::onSingboxObservation(const SingboxLogObservation& observation) { m_observations.observe(observation); }

EngineObservations::Hooks VpnService::_observationHooks()
{
    EngineObservations::Hooks hooks;
    hooks.channel = [this] { return m_displayedChannelTag ? m_displayedChannelTag : m_lastPolledChannel; };
    hooks.track = [this](const QString& event, const Json& props) { _track(event, props); };
    hooks.log = [this](const QString& line) { _log(line); };
    hooks.engineNote = [this](const QString& line) {
        if (auto* singbox = dynamic_cast<SingboxRunner*>(&m_mainEngine)) singbox->appendAppNote(line);
    };
    hooks.tlsFragmentUnsupported = [this] { _onTlsFragmentUnsupported(); };
    return hooks;
}

void VpnService::_onTlsFragmentUnsupported()
{
    if (m_tlsFragmentUnsupported) return;
    m_tlsFragmentUnsupported = true;
    _log(QStringLiteral("tls_fragment unsupported on this machine (ESTATS refused) override=")
         + (m_tlsFragmentOff ? QStringLiteral("on") : QStringLiteral("off")));
    Json props = Json::object();
    props["override_on"] = m_tlsFragmentOff;
    _track(QStringLiteral("tls_fragment_unsupported"), props);
    notifyListeners();
}

// ---- hard-bypass traffic quota ----

void VpnService::_startXhttpQuotaPoll()
{
    if (!m_xhttpQuotaTimer)
        m_xhttpQuotaTimer = m_clock.createTimer(
            [this]() { startDetached(_checkXhttpQuota(), QStringLiteral("впн: остаток трафика")); });
    m_xhttpQuotaTimer->stop();
    m_xhttpQuotaTimer->start(kXhttpQuotaMs);
}

void VpnService::_stopXhttpQuotaPoll()
{
    if (m_xhttpQuotaTimer) m_xhttpQuotaTimer->stop();
}

QCoro::Task<> VpnService::_checkXhttpQuota()
{
    if (m_status != VpnStatus::connected || m_profile != VpnProfile::hardBypass || m_serverOnlyMode
        || m_activeManualProfileId)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const qint64 generation = m_connectGeneration;
    try {
        co_await m_auth.refreshUser();
    } catch (...) {
        co_return;
    }
    if (!*alive) co_return;
    // The answer of an earlier connection or profile moves nothing.
    if (m_status != VpnStatus::connected || generation != m_connectGeneration || m_profile != VpnProfile::hardBypass)
        co_return;
    const std::optional<AuthUser>& user = m_auth.user();
    if (!user) co_return;
    if (user->xhttpRemainingGb.value_or(0) > 0) co_return;
    _log(QStringLiteral("xhttp quota exhausted — auto-switching to antiblock"));
    _emitLater([this]() { emit xhttpQuotaExhaustedEvent(); });
    selectProfile(VpnProfile::antiblock);
}

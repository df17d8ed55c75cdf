// The connection manager's side of watching a live connection: what the supervisor's
// findings do to the connection, and the engine output observations.
#include <QPointer>

#include "account/auth_service.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "core/swallowed.h"
#include "engines/singbox_runner.h"
#include "engines/vpn_platform.h"

// While the tun shim is active the main engine stands for the connection, whatever engine the
// current variant names; otherwise the runner of the current engine does. The supervisor's hook
// and the handling of a dead engine both ask here, so they look at the same runner.
VpnPlatform& VpnService::_connectionEngine()
{
    if (m_state.tunShimActive) return m_mainEngine;
    return _runnerFor(_currentEngine());
}

QCoro::Task<bool> VpnService::engineAliveForWatchdog()
{
    const bool running = co_await m_supervisor->engineAlive();
    co_return running;
}

QCoro::Task<> VpnService::refreshLatencies() { co_await m_supervisor->refreshLatencies(); }

// Empty unless the status is connected, so a connect still under way has no live generation. The
// number lets later work tell whether the connection it began for is still the current one.
std::optional<qint64> VpnService::_liveGeneration() const
{
    if (m_state.status != VpnStatus::connected) return std::nullopt;
    return m_state.connectGeneration;
}

// Each hook reads the state when it is called, not when it is built, so one set of hooks serves
// successive connections. They hold a bare this, which holds because the service owns the
// supervisor and destroys it before the state declared above it.
EngineSupervisor::Hooks VpnService::_supervisorHooks()
{
    EngineSupervisor::Hooks hooks;
    hooks.connection = [this] { return _liveGeneration(); };
    hooks.engine = [this]() -> VpnPlatform& { return _connectionEngine(); };
    hooks.engineDied = [this](qint64 generation) { return _onEngineDied(generation); };
    hooks.channel = [this](const QString& now, bool moved, bool switched) {
        return _onChannelPolled(now, moved, switched);
    };
    hooks.changed = [this] { _publish(); };
    hooks.quotaApplies = [this] {
        return m_state.profile == VpnProfile::hardBypass && !m_state.serverOnlyMode && !m_state.activeManualProfileId;
    };
    hooks.refreshAccount = [this] { return m_auth.refreshUser(); };
    // No signed-in user means not used up, while a user without a figure counts as 0 and so as
    // used up. With 0.4 left the answer is false, with 0 it is true.
    hooks.quotaUsedUp = [this] {
        const std::optional<AuthUser>& user = m_auth.user();
        return user && !(user->xhttpRemainingGb.value_or(0) > 0);
    };
    hooks.quotaExhausted = [this] {
        _log(QStringLiteral("xhttp quota exhausted — auto-switching to antiblock"));
        _emitLater([this]() { emit xhttpQuotaExhaustedEvent(); });
        selectProfile(VpnProfile::antiblock);
    };
    return hooks;
}

// Returns whether the shown state changed: true for a new transport label or a moved channel. A
// switch counts only together with a move, because the early return comes before it is looked at.
bool VpnService::_onChannelPolled(const QString& now, bool moved, bool switched)
{
    bool transportChanged = false;
    // A tag without a label leaves the previous transport in place, and an equal label is not
    // written again, so repeated polls of one channel report no change.
    for (const auto& [tag, label] : m_transportLabels) {
        if (tag != now) continue;
        if (m_state.currentTransport != label) {
            m_state.currentTransport = label;
            transportChanged = true;
        }
        break;
    }
    if (!moved) return transportChanged;
    m_state.displayedChannelTag = now;
    if (switched) _emitLater([this, now]() { emit failoverEvent(now); });
    return true;
}

QCoro::Task<> VpnService::_onEngineDied(qint64 generation)
{
    // The service may be destroyed while this coroutine is suspended, so members are touched after
    // an await only once this pointer has been checked.
    const QPointer<VpnService> alive(this);
    _log(QStringLiteral("движок исчез сам — снимаем «Подключено» и возвращаем настройки"));
    _verdict(QStringLiteral("engine_died"));
    VpnPlatform& engine = _connectionEngine();
    // Copied before the engines are stopped; the error code and detail of the report below are
    // built from these lines.
    const QStringList lines = engine.recentEngineLog();
    std::optional<QString> lastError;
    try {
        // A failure here is swallowed and leaves the error empty, so the teardown still goes on.
        lastError = co_await engine.lastError();
    } catch (...) {
        swallowed(QStringLiteral("впн: последняя ошибка умершего движка"), std::current_exception());
    }
    if (!alive) co_return;
    // An engine found suspended still holds its ports, and in the pipe scheme xray still
    // runs: nothing stays up.
    co_await _stopEngines();
    // A disconnect meanwhile has ended the connection itself.
    if (!alive || generation != m_state.connectGeneration) co_return;
    co_await _restoreSystemProxy();
    if (!alive) co_return;
    m_state.localProxyPort.reset();
    m_state.status = VpnStatus::disconnected;
    m_connectedAtMono.reset();
    m_state.uptimeMs = 0;
    _stopUptimeTimer();

    const QString mode = _modeKey();
    Json props = Json::object();
    props["profile"] = mode.toStdString();
    _track(QStringLiteral("vpn_engine_died"), props);
    ConnectivityReportValues report;
    report.outcome = QStringLiteral("engine_died");
    report.probeFails = 0;
    report.profile = mode;
    if (m_state.currentVariant) report.variant = m_state.currentVariant->id;
    report.kind = QStringLiteral("engine");
    report.errorCode = engineDiedCode(lines);
    report.errorDetail = engineFailureDetail(lastError, lines, redactionContext());
    _reportConnectivityIssue(report);

    // Queued, so the disconnected state published on the next line reaches listeners before this
    // event.
    _emitLater([this]() { emit engineDiedEvent(); });
    _publish();
}

// ---- engine observations ----

void VpnService::onSingboxObservation(const SingboxLogObservation& observation) { m_observations.observe(observation); }

EngineObservations::Hooks VpnService::_observationHooks()
{
    EngineObservations::Hooks hooks;
    // The displayed tag wins; the last polled one fills in until a move has set it. The supervisor
    // is looked up only when the hook runs, as it is declared after the observations.
    hooks.channel = [this] { return m_state.displayedChannelTag ? m_state.displayedChannelTag : m_supervisor->lastPolledChannel(); };
    hooks.track = [this](const QString& event, const Json& props) { _track(event, props); };
    hooks.log = [this](const QString& line) { _log(line); };
    hooks.engineNote = [this](const QString& line) {
        // The cast gives null when the main engine is another kind of runner, and the note is then
        // dropped.
        if (auto* singbox = dynamic_cast<SingboxRunner*>(&m_mainEngine)) singbox->appendAppNote(line);
    };
    hooks.tlsFragmentUnsupported = [this] { _onTlsFragmentUnsupported(); };
    return hooks;
}

void VpnService::_onTlsFragmentUnsupported()
{
    // The flag lets one observation through: repeats neither log, track nor publish while it stays
    // set.
    if (m_state.tlsFragmentUnsupported) return;
    m_state.tlsFragmentUnsupported = true;
    _log(QStringLiteral("tls_fragment unsupported on this machine (ESTATS refused) override=")
         + (m_state.tlsFragmentOff ? QStringLiteral("on") : QStringLiteral("off")));
    Json props = Json::object();
    props["override_on"] = m_state.tlsFragmentOff;
    _track(QStringLiteral("tls_fragment_unsupported"), props);
    _publish();
}

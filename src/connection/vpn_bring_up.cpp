// Starting the engine (or xray behind a sing-box pipe), proving that traffic leaves
// through it by the external address, and the connect of an imported profile.
#include "net/http_client.h"
#include "platform/platform_tools.h"
#include "platform/tool_process.h"
#include "engines/local_inbound_auth.h"
#include "engines/singbox_config_patches.h"
#include "engines/singbox_runner.h"
#include "core/swallowed.h"
#include "engines/vpn_platform.h"
#include "connection/vpn_service.h"
#include "connection/vpn_texts.h"
#include "engines/xray_config_patches.h"
#include "core/async.h"

namespace {
constexpr qint64 kRetryPauseMs = 2000;
constexpr qint64 kStaleKillPauseMs = 2000;
constexpr qint64 kRawConnectPauseMs = 200;

// Stops a runner; a stop that fails changes nothing for the caller.
QCoro::Task<> stopQuietly(VpnPlatform& runner)
{
    // The failure is swallowed here so that a caller stopping two engines in a row still reaches
    // the second one.
    try {
        co_await runner.stop();
    } catch (...) {
        swallowed(QStringLiteral("впн: остановка движка"), std::current_exception());
    }
}
}

// ---- runners ----

VpnPlatform& VpnService::_runnerFor(VpnEngineKind engine)
{
    // Without a separate xray runner, xray configurations go to the main engine as well.
    if (engine == VpnEngineKind::xray && m_xray) return *m_xray;
    return m_mainEngine;
}

// The runner that must be down before the given engine starts alone, or null when there is no
// second one. For xray without its own runner the answer is null, because _runnerFor then hands
// out the main engine itself.
VpnPlatform* VpnService::_otherRunner(VpnEngineKind engine)
{
    if (engine == VpnEngineKind::xray) return m_xray ? &m_mainEngine : nullptr;
    return m_xray;
}

// The engine of the variant being tried takes precedence. With no current variant, the selected
// profile decides.
VpnEngineKind VpnService::_currentEngine() const
{
    return m_state.currentVariant ? m_state.currentVariant->engine : vpnProfileEngine(m_state.profile);
}

// The runner whose error explains a failed start. The bring-up sets m_failedEnginePlatform only
// when one half of the xray and sing-box pair fails; after a failed single-engine start it is
// null, and the current engine is the one to ask.
VpnPlatform& VpnService::_failurePlatform()
{
    if (m_failedEnginePlatform) return *m_failedEnginePlatform;
    return _runnerFor(_currentEngine());
}

// Like _failurePlatform, but while the pair is up it answers with the main engine: sing-box holds
// the tunnel there, although the current engine is still xray.
VpnPlatform& VpnService::_reportPlatform()
{
    if (m_failedEnginePlatform) return *m_failedEnginePlatform;
    if (m_state.tunShimActive) return m_mainEngine;
    return _runnerFor(_currentEngine());
}

std::optional<QString> VpnService::engineVersion() const
{
    // The same choice as _runnerFor, repeated because that method is not const.
    const VpnPlatform& runner = (_currentEngine() == VpnEngineKind::xray && m_xray) ? *m_xray : m_mainEngine;
    return runner.engineVersion();
}

QCoro::Task<std::optional<QString>> VpnService::lastEngineError()
{
    std::optional<QString> error = co_await _reportPlatform().lastError();
    co_return error;
}

QStringList VpnService::engineLogTail() { return _reportPlatform().recentEngineLog(); }

// Stops both engines whatever mode was in use, so the caller need not know which of them are up. A
// failed stop of the first does not keep the second from being stopped.
QCoro::Task<> VpnService::_stopEngines()
{
    co_await stopQuietly(m_mainEngine);
    if (m_xray) co_await stopQuietly(*m_xray);
    m_state.tunShimActive = false;
}

// Yields a text for the log in each case: no runner, a reason found, no reason named, or a failure
// while reading it. The caller can therefore go on with its cleanup without handling an exception.
QCoro::Task<QString> VpnService::_shimFailureReason(VpnPlatform* runner)
{
    if (!runner) co_return QStringLiteral("движок недоступен");
    try {
        const std::optional<QString> lastError = co_await runner->lastError();
        const std::optional<QString> detail =
            engineFailureDetail(lastError, runner->recentEngineLog(), redactionContext(), 200);
        co_return detail.value_or(QStringLiteral("причина не названа"));
    } catch (...) {
        swallowed(QStringLiteral("впн: причина отказа движка"), std::current_exception());
        co_return QStringLiteral("причина не прочиталась");
    }
}

// Ends leftover processes by image name, so it hits every process with that name and not just one
// started by this program. It belongs before a start, not beside a running engine of the same
// kind.
QCoro::Task<> VpnService::_killStaleEngine(VpnEngineKind engine)
{
    const QString image = engine == VpnEngineKind::xray ? QStringLiteral("xray.exe") : QStringLiteral("sing-box.exe");
    // Through the engine's runner when there is one: the start that follows then takes this
    // kill for its own leftover kill instead of running the tool again.
    auto* runner = dynamic_cast<EngineProcessRunner*>(engine == VpnEngineKind::xray ? m_xray : &m_mainEngine);
    platform::ToolRun run;
    // The runner's own kill is used only if it targets the same image. Otherwise taskkill is run
    // directly, with /T to take child processes along and a limit of 10 seconds.
    if (runner && runner->leftoverImageName().compare(image, Qt::CaseInsensitive) == 0) {
        run = co_await runner->runLeftoverKill();
    } else {
        QStringList arguments;
        arguments << QStringLiteral("/F") << QStringLiteral("/IM") << image << QStringLiteral("/T");
        run = co_await platform::runTool(platform::toolPath(QStringLiteral("taskkill")), arguments, 10000, platform::OnLimit::Kill,
                                         m_clock);
    }
    // The pause is skipped when the tool could not be started, since nothing was killed then. Its
    // exit code is not looked at.
    if (run.started) co_await m_clock.sleep(kStaleKillPauseMs);
}

// ---- bring-up ----

QCoro::Task<TunnelBringUp> VpnService::_bringUpTunnelWithRetry(EngineConfig config, VpnEngineKind engine,
                                                              std::optional<QString> preAddress,
                                                              std::optional<int> port, bool tunShim, int maxAttempts,
                                                              qint64 generation)
{
    // Null when the main engine is not a SingboxRunner; the secret step after the start is then
    // skipped.
    auto* singbox = dynamic_cast<SingboxRunner*>(&m_mainEngine);
    for (int attempt = 1;; ++attempt) {
        // Reached after the last failed check. With maxAttempts 2, attempts 1 and 2 each start,
        // check and stop the engine, with one pause of 2 seconds between them; the third pass
        // returns here with 2 as the number of attempts made.
        if (attempt > maxAttempts) co_return TunnelBringUp{maxAttempts, TunnelBringUpResult::tunnelNotCapturing};
        if (attempt > 1) _setConnectingPhase(ConnectingPhase::verifyRetrying);
        // With a single engine the other one must not keep running beside it. The pair needs both,
        // so nothing is stopped there.
        if (!tunShim)
            if (VpnPlatform* other = _otherRunner(engine)) co_await stopQuietly(*other);
        // Cleared on each attempt, so that a later failure is not blamed on the engine that failed
        // before.
        m_failedEnginePlatform = nullptr;

        // xray starts first and sing-box second, because sing-box passes its traffic into xray's
        // local inbound. Fresh random credentials for that inbound are made on each attempt.
        if (tunShim) {
            const LocalInboundAuth credentials = LocalInboundAuth::random();
            const QString xrayText = config.toText();
            const QString xrayConfig = patchXraySocksInboundAuth(xrayText, credentials);
            bool xrayUp = false;
            if (m_xray) xrayUp = co_await m_xray->start(xrayConfig);
            // The start may have taken long enough for a disconnect or a newer connect to come in.
            // The xray started here is then taken down before leaving, as sing-box was not started
            // yet.
            if (!_stillCurrent(generation)) {
                if (xrayUp) co_await _stopEngines();
                co_return TunnelBringUp{attempt, TunnelBringUpResult::cancelled};
            }
            if (!xrayUp) {
                m_failedEnginePlatform = m_xray;
                const QString reason = co_await _shimFailureReason(m_xray);
                _log(QStringLiteral("переезд: xray не поднялся — схема не собралась: ") + reason);
                co_return TunnelBringUp{attempt, TunnelBringUpResult::startFailed};
            }
            std::optional<LocalInboundAuth> shimAuth = credentials;
            // Unchanged text means the patch found no inbound it could set credentials on.
            // sing-box must then get none either, so that both ends of the pipe agree.
            if (xrayConfig == xrayText) {
                _log(QStringLiteral("переезд: пароль на вход xray не поставлен (нестандартный вход) — труба без пароля, как раньше"));
                shimAuth.reset();
            }
            const QString shimConfig = buildSingboxTunShimConfig(shimAuth);
            const bool shimUp = co_await m_mainEngine.start(shimConfig);
            if (!shimUp) {
                m_failedEnginePlatform = &m_mainEngine;
                const QString reason = co_await _shimFailureReason(&m_mainEngine);
                _log(QStringLiteral("переезд: туннель (sing-box трубой) не поднялся — останавливаю xray, чтобы не оставить половину схемы: ")
                     + reason);
                // The reason is read before this stop, and xray is stopped because it is of no use
                // without the tunnel in front of it.
                co_await stopQuietly(*m_xray);
                co_return TunnelBringUp{attempt, TunnelBringUpResult::startFailed};
            }
            m_state.tunShimActive = true;
        } else {
            m_state.tunShimActive = false;
            const bool up = co_await _runnerFor(engine).startConfig(config);
            // A failed start ends the whole bring-up at once. Only a tunnel that starts but
            // carries no traffic is retried.
            if (!up) co_return TunnelBringUp{attempt, TunnelBringUpResult::startFailed};
        }
        if (singbox) m_clashApi.setSecret(singbox->clashSecret());
        if (attempt == 1) _setConnectingPhase(ConnectingPhase::probingServers);

        const auto stillCurrent = [this, generation] { return _stillCurrent(generation); };
        // A started engine proves nothing yet: the check compares against the address from before
        // the connect. With a port it goes through the local proxy, without one through the
        // tunnel. The callback lets the check see that its attempt has been superseded.
        const bool captured = port ? co_await m_capture.verifyProxy(*port, preAddress, stillCurrent)
                                   : co_await m_capture.verifyTunnel(preAddress, stillCurrent);
        // Checked before the result, so that an outdated attempt does not report success or stop
        // engines that a newer one may be using.
        if (!_stillCurrent(generation)) co_return TunnelBringUp{attempt, TunnelBringUpResult::cancelled};
        if (captured) co_return TunnelBringUp{attempt, TunnelBringUpResult::verified};

        _log(QStringLiteral("bring-up attempt %1/%2: tunnel not capturing — %3")
                 .arg(attempt)
                 .arg(maxAttempts)
                 .arg(attempt < maxAttempts ? QStringLiteral("tearing down to retry") : QStringLiteral("giving up")));
        // The engine is stopped after the last attempt too, so tunnelNotCapturing means that a
        // stop was already tried and the caller need not do it.
        if (tunShim) co_await _stopEngines();
        else co_await stopQuietly(_runnerFor(engine));
        if (!_stillCurrent(generation)) co_return TunnelBringUp{attempt, TunnelBringUpResult::cancelled};
        if (attempt < maxAttempts) co_await m_clock.sleep(kRetryPauseMs);
    }
}

// ---- imported profiles ----

QCoro::Task<> VpnService::connectWithRawConfig(QString config, QString profileId)
{
    // A session in progress is ended first, so the imported profile does not start on top of its
    // engine or its system proxy settings.
    if (m_state.status == VpnStatus::connecting || m_state.status == VpnStatus::connected) {
        co_await disconnect();
        co_await m_clock.sleep(kRawConnectPauseMs);
    }
    // Like every connect, this one owns a generation: a disconnect meanwhile wins.
    const qint64 generation = ++m_state.connectGeneration;
    // The error text is carried out of the handler because co_await is not allowed inside a catch
    // block, and the cleanup below has to await.
    std::optional<QString> unexpected;
    try {
        co_await _connectRaw(config, profileId, generation);
    } catch (...) {
        unexpected = errorText(std::current_exception());
    }
    if (unexpected) {
        const QString failure = *unexpected;
        // If the generation has moved on, the engines and proxy settings belong to someone else,
        // and cleaning up here would break that session.
        if (generation != m_state.connectGeneration) co_return;
        co_await _stopEngines();
        co_await _restoreSystemProxy();
        m_state.localProxyPort.reset();
        m_state.activeManualProfileId.reset();
        m_activeManualConfig.reset();
        _setError(QStringLiteral("Ошибка запуска: ") + failure);
        _trackError(QStringLiteral("VpnService.connectWithRawConfig"), failure);
    }
}

// Runs an imported configuration: measures the address, adapts the text, brings sing-box up with
// at most 2 attempts, and in proxy mode redirects the system proxy before reporting the
// connection. Each expected failure sets its own verdict and error here; exceptions go to
// connectWithRawConfig.
QCoro::Task<> VpnService::_connectRaw(QString config, QString profileId, qint64 generation)
{
    // An imported session shares nothing with the account's variants.
    _beginConnecting(QStringLiteral("manual profileId=") + profileId + QStringLiteral(" proxyMode=")
                     + (m_state.proxyMode ? QStringLiteral("true") : QStringLiteral("false")));
    ConfigTransportLabels labels = configTransportLabels(config);
    m_state.currentTransport = std::move(labels.primary);
    m_transportLabels = std::move(labels.byTag);
    m_state.activeManualProfileId = profileId;
    m_activeManualConfig = config;
    m_smartRollback.reset();
    _startConnectingFeedback();
    _publish();

    // Has to come before the engine starts, since it is the address the tunnel check later
    // compares with.
    const std::optional<QString> baseline = co_await m_capture.externalAddress();
    if (!_stillCurrent(generation)) co_return;

    QString patched = patchLegacySingboxConfig(config);
    // Stays empty in tunnel mode. Its presence later selects the proxy check and the system proxy
    // step.
    std::optional<int> port;
    if (m_state.proxyMode) {
        const int p = co_await _pickFreeProxyPort();
        port = p;
        patched = patchSingboxConfigForProxyMode(patched, p);
        _log(QStringLiteral("proxy mode: bringing imported profile up as local proxy on 127.0.0.1:%1").arg(p));
    }
    if (!_stillCurrent(generation)) co_return;

    const EngineConfig engineConfig{patched, nullptr};
    const TunnelBringUp up =
        co_await _bringUpTunnelWithRetry(engineConfig, VpnEngineKind::singbox, baseline, port, false, 2, generation);
    auto clearManual = [this]() {
        m_state.activeManualProfileId.reset();
        m_activeManualConfig.reset();
    };
    switch (up.result) {
    // Nothing is shown or reset here: whoever raised the generation has already taken over the
    // state.
    case TunnelBringUpResult::cancelled: co_return;
    case TunnelBringUpResult::tunnelNotCapturing: {
        if (!_stillCurrent(generation)) co_return;
        clearManual();
        // Proxy mode is suggested only when the tunnel was what failed; in proxy mode there is
        // nothing left to switch to.
        if (!m_state.proxyMode) m_state.proxyFallbackSuggested = true;
        _verdict(m_state.tlsFragmentUnsupported ? QStringLiteral("tls_fragment_unsupported")
                 : m_state.proxyMode            ? QStringLiteral("proxy_not_capturing")
                                          : QStringLiteral("silent_tun_failure"));
        _setError(kTunNotCapturingText);
        co_return;
    }
    case TunnelBringUpResult::startFailed: {
        if (!_stillCurrent(generation)) co_return;
        clearManual();
        const std::optional<QString> lastError = co_await m_mainEngine.lastError();
        // The order matters: an unsupported TLS fragment setting is the more specific cause and
        // hides the others.
        _verdict(m_state.tlsFragmentUnsupported     ? QStringLiteral("tls_fragment_unsupported")
                 : lastError == kNeedsAdminMarker ? QStringLiteral("needs_admin")
                                                  : QStringLiteral("start_failed"));
        _setError(lastError && !lastError->isEmpty() ? *lastError : kStartFailedText);
        co_return;
    }
    case TunnelBringUpResult::verified: break;
    }

    // The system proxy is redirected only after the local proxy was seen carrying traffic, so a
    // dead port does not cut off other programs.
    if (port) {
        const SystemProxyStep step = co_await _pointSystemProxyAt(*port, generation);
        if (step == SystemProxyStep::failed) {
            clearManual();
            _verdict(QStringLiteral("proxy_not_capturing"));
            _setError(kTunNotCapturingText);
        }
        // Any result other than applied ends the connect here, and only failed has set an error.
        if (step != SystemProxyStep::applied) co_return;
    }
    if (generation != m_state.connectGeneration) {
        _log(QStringLiteral("подключение отменено — «Подключено» не показываем"));
        // If the status is connecting or connected, a newer connect may already be using this
        // engine, so it is left alone. In other states nobody claims it and it is stopped.
        if (m_state.status != VpnStatus::connecting && m_state.status != VpnStatus::connected) co_await m_mainEngine.stop();
        co_return;
    }
    _verdict(QStringLiteral("connected"));
    _markConnected();
}

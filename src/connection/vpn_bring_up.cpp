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
constexpr qint64 kVerifyDeadlineMs = 15000;
constexpr qint64 kProbePauseMs = 1500;
constexpr qint64 kRetryPauseMs = 2000;
constexpr qint64 kStaleKillPauseMs = 2000;
constexpr qint64 kRawConnectPauseMs = 200;

// The address after "ip=" on the first line that starts with it.
std::optional<QString> traceAddress(const QByteArray& body)
{
    for (const QByteArray& raw : body.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (!line.startsWith(QLatin1String("ip="))) continue;
        const QString address = line.mid(3).trimmed();
        if (address.isEmpty()) return std::nullopt;
        return address;
    }
    return std::nullopt;
}

// Stops a runner; a stop that fails changes nothing for the caller.
QCoro::Task<> stopQuietly(VpnPlatform& runner)
{
    try {
        co_await runner.stop();
    } catch (...) {
    }
}
}

// ---- runners ----

VpnPlatform& VpnService::_runnerFor(VpnEngineKind engine)
{
    if (engine == VpnEngineKind::xray && m_xray) return *m_xray;
    return m_mainEngine;
}

VpnPlatform* VpnService::_otherRunner(VpnEngineKind engine)
{
    if (engine == VpnEngineKind::xray) return m_xray ? &m_mainEngine : nullptr;
    return m_xray;
}

VpnEngineKind VpnService::_currentEngine() const
{
    return m_currentVariant ? m_currentVariant->engine : vpnProfileEngine(m_profile);
}

VpnPlatform& VpnService::_failurePlatform()
{
    if (m_failedEnginePlatform) return *m_failedEnginePlatform;
    return _runnerFor(_currentEngine());
}

VpnPlatform& VpnService::_reportPlatform()
{
    if (m_failedEnginePlatform) return *m_failedEnginePlatform;
    if (m_tunShimActive) return m_mainEngine;
    return _runnerFor(_currentEngine());
}

std::optional<QString> VpnService::engineVersion() const
{
    const VpnPlatform& runner = (_currentEngine() == VpnEngineKind::xray && m_xray) ? *m_xray : m_mainEngine;
    return runner.engineVersion();
}

QCoro::Task<std::optional<QString>> VpnService::lastEngineError()
{
    std::optional<QString> error = co_await _reportPlatform().lastError();
    co_return error;
}

QStringList VpnService::engineLogTail() { return _reportPlatform().recentEngineLog(); }

QCoro::Task<> VpnService::_stopEngines()
{
    co_await stopQuietly(m_mainEngine);
    if (m_xray) co_await stopQuietly(*m_xray);
    m_tunShimActive = false;
}

QCoro::Task<QString> VpnService::_shimFailureReason(VpnPlatform* runner)
{
    if (!runner) co_return QStringLiteral("движок недоступен");
    try {
        const std::optional<QString> lastError = co_await runner->lastError();
        const std::optional<QString> detail =
            engineFailureDetail(lastError, runner->recentEngineLog(), redactionContext(), 200);
        co_return detail.value_or(QStringLiteral("причина не названа"));
    } catch (...) {
        co_return QStringLiteral("причина не прочиталась");
    }
}

QCoro::Task<> VpnService::_killStaleEngine(VpnEngineKind engine)
{
    const QString image = engine == VpnEngineKind::xray ? QStringLiteral("xray.exe") : QStringLiteral("sing-box.exe");
    QStringList arguments;
    arguments << QStringLiteral("/F") << QStringLiteral("/IM") << image << QStringLiteral("/T");
    const platform::ToolRun run =
        co_await platform::runTool(platform::toolPath(QStringLiteral("taskkill")), arguments, 10000, platform::OnLimit::Kill, m_clock);
    if (run.started) co_await m_clock.sleep(kStaleKillPauseMs);
}

// ---- bring-up ----

QCoro::Task<TunnelBringUp> VpnService::_bringUpTunnelWithRetry(QString config, VpnEngineKind engine,
                                                              std::optional<QString> preAddress,
                                                              std::optional<int> port, bool tunShim, int maxAttempts,
                                                              qint64 generation)
{
    auto* singbox = dynamic_cast<SingboxRunner*>(&m_mainEngine);
    for (int attempt = 1;; ++attempt) {
        if (attempt > maxAttempts) co_return TunnelBringUp{maxAttempts, TunnelBringUpResult::tunnelNotCapturing};
        if (attempt > 1) _setConnectingPhase(ConnectingPhase::verifyRetrying);
        if (!tunShim)
            if (VpnPlatform* other = _otherRunner(engine)) co_await stopQuietly(*other);
        m_failedEnginePlatform = nullptr;

        if (tunShim) {
            const LocalInboundAuth credentials = LocalInboundAuth::random();
            const QString xrayConfig = patchXraySocksInboundAuth(config, credentials);
            bool xrayUp = false;
            if (m_xray) xrayUp = co_await m_xray->start(xrayConfig);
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
            if (xrayConfig == config) {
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
                co_await stopQuietly(*m_xray);
                co_return TunnelBringUp{attempt, TunnelBringUpResult::startFailed};
            }
            m_tunShimActive = true;
        } else {
            m_tunShimActive = false;
            const bool up = co_await _runnerFor(engine).start(config);
            if (!up) co_return TunnelBringUp{attempt, TunnelBringUpResult::startFailed};
        }
        if (singbox) m_clashApi.setSecret(singbox->clashSecret());
        if (attempt == 1) _setConnectingPhase(ConnectingPhase::probingServers);

        const bool captured = port ? co_await _verifyProxyCapture(*port, preAddress, generation)
                                   : co_await _verifyTunnelCapture(preAddress);
        if (!_stillCurrent(generation)) co_return TunnelBringUp{attempt, TunnelBringUpResult::cancelled};
        if (captured) co_return TunnelBringUp{attempt, TunnelBringUpResult::verified};

        _log(QStringLiteral("bring-up attempt %1/%2: tunnel not capturing — %3")
                 .arg(attempt)
                 .arg(maxAttempts)
                 .arg(attempt < maxAttempts ? QStringLiteral("tearing down to retry") : QStringLiteral("giving up")));
        if (tunShim) co_await _stopEngines();
        else co_await stopQuietly(_runnerFor(engine));
        if (!_stillCurrent(generation)) co_return TunnelBringUp{attempt, TunnelBringUpResult::cancelled};
        if (attempt < maxAttempts) co_await m_clock.sleep(kRetryPauseMs);
    }
}

QCoro::Task<bool> VpnService::_verifyTunnelCapture(std::optional<QString> preAddress)
{
    const qint64 deadline = m_clock.monotonicMs() + kVerifyDeadlineMs;
    int count = 0;
    while (m_clock.monotonicMs() < deadline) {
        const std::optional<QString> address = co_await _captureExternalIp();
        ++count;
        if (!address) {
            _log(QStringLiteral("tunnel verify: probe unreachable on attempt %1").arg(count));
        } else if (!preAddress) {
            m_verifyUnbaselined = true;
            _log(QStringLiteral("tunnel verify: no pre-connect baseline, post-connect reachable on attempt %1 → tunnel active").arg(count));
            co_return true;
        } else if (*address != *preAddress) {
            _log(QStringLiteral("tunnel verify: external IP %1 → %2 on attempt %3 → tunnel active").arg(*preAddress, *address).arg(count));
            co_return true;
        } else {
            _log(QStringLiteral("tunnel verify: external IP still %1 on attempt %2 — traffic leaking past the tunnel").arg(*address).arg(count));
        }
        co_await m_clock.sleep(kProbePauseMs);
    }
    _log(QStringLiteral("tunnel verify: FAILED after %1 attempt(s) — silent TUN failure (process up, OS traffic not tunnelled)").arg(count));
    co_return false;
}

QCoro::Task<bool> VpnService::_verifyProxyCapture(int port, std::optional<QString> preAddress, qint64 generation)
{
    const qint64 deadline = m_clock.monotonicMs() + kVerifyDeadlineMs;
    int count = 0;
    // Bounded by the deadline: every round sleeps.
    for (;;) {
        if (m_clock.monotonicMs() >= deadline) {
            _log(QStringLiteral("proxy verify: FAILED after %1 attempt(s)").arg(count));
            co_return false;
        }
        const std::optional<QString> address = co_await _captureExternalIpViaProxy(port);
        ++count;
        if (!address) {
            _log(QStringLiteral("proxy verify: probe via 127.0.0.1:%1 unreachable on attempt %2").arg(port).arg(count));
        } else if (!preAddress || *address != *preAddress) {
            if (!preAddress) m_verifyUnbaselined = true;
            _log(QStringLiteral("proxy verify: external IP via 127.0.0.1:%1 → %2 (pre=%3) on attempt %4 → proxy active")
                     .arg(port)
                     .arg(*address, preAddress.value_or(QStringLiteral("null")))
                     .arg(count));
            co_return true;
        } else {
            _log(QStringLiteral("proxy verify: IP still %1 on attempt %2 — proxy not egressing yet").arg(*address).arg(count));
        }
        if (!_stillCurrent(generation)) co_return false;
        co_await m_clock.sleep(kProbePauseMs);
    }
}

QCoro::Task<std::optional<QString>> VpnService::_captureExternalIp()
{
    HttpClientOptions o;
    o.connectTimeoutMs = 4000;
    o.sendTimeoutMs = 4000;
    o.receiveTimeoutMs = 4000;
    std::optional<QString> address = co_await _fetchTraceAddress(o);
    co_return address;
}

QCoro::Task<std::optional<QString>> VpnService::_captureExternalIpViaProxy(int port)
{
    HttpClientOptions o;
    o.connectTimeoutMs = 5000;
    o.receiveTimeoutMs = 8000;
    o.proxy = HttpProxyRule::loopback(quint16(port));
    std::optional<QString> address = co_await _fetchTraceAddress(o);
    co_return address;
}

// A fresh client each time, so every probe opens its own connection through the path
// under test. Any failure counts as no address.
QCoro::Task<std::optional<QString>> VpnService::_fetchTraceAddress(HttpClientOptions options)
{
    options.validateStatus = statusBelow(600);
    options.responseType = ResponseType::bytes;
    options.extraCaCertificates = m_options.extraCaCertificates;
    HttpClient client(options, m_clock);
    std::optional<QString> address;
    try {
        const HttpResponse response = co_await client.get(m_options.traceUrl);
        if (response.status == 200) address = traceAddress(response.body);
    } catch (...) {
        address.reset();
    }
    co_return address;
}

// ---- imported profiles ----

QCoro::Task<> VpnService::connectWithRawConfig(QString config, QString profileId)
{
    if (m_status == VpnStatus::connecting || m_status == VpnStatus::connected) {
        co_await disconnect();
        co_await m_clock.sleep(kRawConnectPauseMs);
    }
    // Like every connect, this one owns a generation: a disconnect meanwhile wins.
    const qint64 generation = ++m_connectGeneration;
    std::optional<QString> unexpected;
    try {
        co_await _connectRaw(config, profileId, generation);
    } catch (...) {
        unexpected = errorText(std::current_exception());
    }
    if (unexpected) {
        const QString failure = *unexpected;
        if (generation != m_connectGeneration) co_return;
        co_await _stopEngines();
        co_await _restoreSystemProxy();
        m_localProxyPort.reset();
        m_activeManualProfileId.reset();
        m_activeManualConfig.reset();
        _setError(QStringLiteral("Ошибка запуска: ") + failure);
        _trackError(QStringLiteral("VpnService.connectWithRawConfig"), failure);
    }
}

QCoro::Task<> VpnService::_connectRaw(QString config, QString profileId, qint64 generation)
{
    // An imported session shares nothing with the account's variants.
    _beginConnecting(QStringLiteral("manual profileId=") + profileId + QStringLiteral(" proxyMode=")
                     + (m_proxyMode ? QStringLiteral("true") : QStringLiteral("false")));
    m_currentTransport = primaryTransportLabel(config);
    m_transportLabels = transportLabelsByTag(config);
    m_activeManualProfileId = profileId;
    m_activeManualConfig = config;
    m_smartRollback.reset();
    _startConnectingFeedback();
    notifyListeners();

    const std::optional<QString> baseline = co_await _captureExternalIp();
    if (!_stillCurrent(generation)) co_return;

    QString patched = patchLegacySingboxConfig(config);
    std::optional<int> port;
    if (m_proxyMode) {
        const int p = co_await _pickFreeProxyPort();
        port = p;
        patched = patchSingboxConfigForProxyMode(patched, p);
        _log(QStringLiteral("proxy mode: bringing imported profile up as local proxy on 127.0.0.1:%1").arg(p));
    }
    if (!_stillCurrent(generation)) co_return;

    const TunnelBringUp up =
        co_await _bringUpTunnelWithRetry(patched, VpnEngineKind::singbox, baseline, port, false, 2, generation);
    auto clearManual = [this]() {
        m_activeManualProfileId.reset();
        m_activeManualConfig.reset();
    };
    switch (up.result) {
    case TunnelBringUpResult::cancelled: co_return;
    case TunnelBringUpResult::tunnelNotCapturing: {
        if (!_stillCurrent(generation)) co_return;
        clearManual();
        if (!m_proxyMode) m_proxyFallbackSuggested = true;
        _verdict(m_tlsFragmentUnsupported ? QStringLiteral("tls_fragment_unsupported")
                 : m_proxyMode            ? QStringLiteral("proxy_not_capturing")
                                          : QStringLiteral("silent_tun_failure"));
        _setError(kTunNotCapturingText);
        co_return;
    }
    case TunnelBringUpResult::startFailed: {
        if (!_stillCurrent(generation)) co_return;
        clearManual();
        const std::optional<QString> lastError = co_await m_mainEngine.lastError();
        _verdict(m_tlsFragmentUnsupported     ? QStringLiteral("tls_fragment_unsupported")
                 : lastError == kNeedsAdminMarker ? QStringLiteral("needs_admin")
                                                  : QStringLiteral("start_failed"));
        _setError(lastError && !lastError->isEmpty() ? *lastError : kStartFailedText);
        co_return;
    }
    case TunnelBringUpResult::verified: break;
    }

    if (port) {
        const SystemProxyStep step = co_await _pointSystemProxyAt(*port, generation);
        if (step == SystemProxyStep::failed) {
            clearManual();
            _verdict(QStringLiteral("proxy_not_capturing"));
            _setError(kTunNotCapturingText);
        }
        if (step != SystemProxyStep::applied) co_return;
    }
    if (generation != m_connectGeneration) {
        _log(QStringLiteral("подключение отменено — «Подключено» не показываем"));
        if (m_status != VpnStatus::connecting && m_status != VpnStatus::connected) co_await m_mainEngine.stop();
        co_return;
    }
    _verdict(QStringLiteral("connected"));
    _markConnected();
}

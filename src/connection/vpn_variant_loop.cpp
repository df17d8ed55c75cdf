// The variant loop of a connect attempt: which variant comes next, its configuration and
// traffic path, the bring-up, and what a failure moves on to.
#include <QCoroFuture>

#include "account/auth_service.h"
#include "backend/app_config_service.h"
#include "connection/vpn_attempt.h"
#include "connection/vpn_service.h"
#include "connection/vpn_texts.h"
#include "core/async.h"
#include "core/json_memo.h"
#include "core/swallowed.h"
#include "engines/config_patch_support.h"
#include "engines/singbox_config_patches.h"
#include "engines/vpn_platform.h"
#include "engines/xray_config_patches.h"
#include "storage/settings_service.h"
#include "storage/storage_service.h"

namespace {
constexpr qint64 kCascadePauseMs = 2000;
}

QCoro::Task<VpnService::LoopEnd> VpnService::_variantLoop(Attempt& attempt)
{
    // Bounded: every round either ends the loop or marks one more variant tried; a refetch
    // happens at most once.
    const int maxRounds = 2 * (int(attempt.allowed.size()) + 64);
    for (int round = 0; round < maxRounds; ++round) {
        const VpnVariant variant = _enterChosenVariant(attempt);
        // Decoded once, patched in place, encoded once by the engine's runner as it writes
        // the file (a large subscription is not encoded and decoded again at every step).
        configpatch::Draft draft(variant.config.text());
        co_await _patchConfig(variant, draft);
        _publish();
        co_await _prepareTrafficPath(attempt, variant, draft);
        if (!_stillCurrent(attempt.generation)) co_return LoopEnd::cancelled;
        _withSplitTunnel(draft, variant, attempt.pipe);
        EngineConfig config;
        config.value = draft.changedValue();
        if (!config.value) config.text = draft.text();

        // The pause after a failed variant.
        if (attempt.cascadeStepsTaken > 0 && attempt.pauseBeforeNext) {
            co_await m_clock.sleep(kCascadePauseMs);
            if (!_stillCurrent(attempt.generation)) co_return LoopEnd::cancelled;
        }

        attempt.variantStartMono = m_clock.monotonicMs();
        const std::optional<QString> preAddress = co_await attempt.preAddress;
        if (!_stillCurrent(attempt.generation)) co_return LoopEnd::cancelled;
        const int maxAttempts = attempt.cascadeStepsTaken == 0 ? 2 : 1;
        const TunnelBringUp up = co_await _bringUpTunnelWithRetry(config, variant.engine, preAddress, attempt.port,
                                                                  attempt.pipe, maxAttempts, attempt.generation);
        attempt.attempts = up.attempts;
        ++attempt.variantsTried;

        const std::optional<LoopEnd> end = co_await _afterBringUp(attempt, variant, up.result);
        if (end) co_return *end;
    }
    co_return LoopEnd::startFailed;
}

VpnVariant VpnService::_enterChosenVariant(Attempt& attempt)
{
    const auto [variant, pick] = m_variants.pick(attempt.mode, attempt.allowed, attempt.tried);
    m_state.currentVariant = variant;
    m_currentBundle = attempt.bundle;
    attempt.variant = variant;
    _log(QStringLiteral("bundle: schema=%1 profile=%2 variant=%3 engine=%4 (variants=%5, pick=%6)")
             .arg(attempt.bundle.schema, attempt.bundle.profile, variant.id, vpnEngineKindName(variant.engine))
             .arg(attempt.bundle.variants.size())
             .arg(pick));
    // Transport labels of the unpatched configuration.
    ConfigTransportLabels labels = configTransportLabels(variant.config.text());
    m_transportLabels = std::move(labels.byTag);
    m_state.currentTransport = std::move(labels.primary);
    // The node facts of the reports, from the value the labels left remembered.
    ConfigNodeFacts facts;
    try {
        facts = describeConfigNodes(jsonmemo::peek(variant.config.text()), variant.engine);
    } catch (const Json::exception&) {
        // Not a configuration: no facts, as describeConfigNodes gives none.
    }
    m_nodeFacts = NodeFactsMemo{variant.config.text(), variant.engine, facts};
    return variant;
}

QCoro::Task<> VpnService::_patchConfig(VpnVariant variant, configpatch::Draft& config)
{
    if (variant.engine != VpnEngineKind::singbox) co_return;
    QString urltestUrl;
    if (m_appConfig) {
        const auto& health = m_appConfig->current().realHealth;
        if (health && !health->probeUrls.isEmpty()) urltestUrl = health->probeUrls.first().toString();
    }
    const bool strip = m_state.tlsFragmentOff;
    config.edit([&](Json& root) { return editSingboxAccountConfig(root, strip, urltestUrl); },
                [strip, urltestUrl](const QString& text) { return patchSingboxAccountConfig(text, strip, urltestUrl); });
    if (m_state.tlsFragmentOff) _log(QStringLiteral("tls_fragment stripped from config (per-machine override)"));
    if (m_state.profile == VpnProfile::countries && !m_state.serverOnlyMode) {
        if (const std::optional<QString> tag = co_await m_outbounds.countryDefaultTag()) {
            const QString country = *tag;
            config.edit([&](Json& root) { return OutboundSelector::editSelectorDefault(root, country); },
                        [country](const QString& text) { return OutboundSelector::patchSelectorDefault(text, country); });
        }
    }
}

QCoro::Task<> VpnService::_prepareTrafficPath(Attempt& attempt, VpnVariant variant, configpatch::Draft& config)
{
    attempt.port.reset();
    attempt.pipe = false;
    if (variant.engine == VpnEngineKind::xray) {
        co_await _killStaleEngine(VpnEngineKind::xray);
        const bool hasSocks = xrayHasSocksInboundOn(config.text());
        const bool singboxThere = m_options.singboxAvailable ? m_options.singboxAvailable() : false;
        if (!m_state.proxyMode && m_xray && singboxThere && hasSocks) {
            attempt.pipe = true;
            _log(QStringLiteral("переезд: xray везёт трафик, sing-box держит туннель трубой в 127.0.0.1:10808"));
        } else {
            const int p = co_await _pickFreeProxyPort();
            attempt.port = p;
            config.patchText([p](const QString& text) { return patchXrayInjectHttpInbound(text, p); });
            const QString reason = m_state.proxyMode ? QStringLiteral("включён режим прокси")
                : hasSocks                     ? QStringLiteral("нет условий")
                                               : QStringLiteral("в конфиге нет входа socks на 127.0.0.1:10808 — это не вариант переезда");
            _log(QStringLiteral("xray: локальный прокси на 127.0.0.1:%1 (туннель недоступен: %2)").arg(p).arg(reason));
        }
    } else if (m_state.proxyMode) {
        co_await _killStaleEngine(VpnEngineKind::singbox);
        const int p = co_await _pickFreeProxyPort();
        attempt.port = p;
        config.edit([p](Json& root) { return editSingboxConfigForProxyMode(root, p); },
                    [p](const QString& text) { return patchSingboxConfigForProxyMode(text, p); });
        _log(QStringLiteral("proxy mode: bringing tunnel up as local proxy on 127.0.0.1:%1").arg(p));
    }
}

void VpnService::_withSplitTunnel(configpatch::Draft& config, const VpnVariant& variant, bool pipe)
{
    const SplitTunnelMode splitMode = m_settings ? m_settings->splitTunnelMode() : SplitTunnelMode::off;
    if (splitMode == SplitTunnelMode::off) return;
    const QStringList apps = m_settings->splitTunnelApps();
    if (apps.isEmpty()) return;
    if (pipe) {
        _log(QStringLiteral("split-tunnel: mode=%1 apps=%2 НЕ применяется в схеме с трубой (весь трафик в туннель)")
                 .arg(splitTunnelModeName(splitMode))
                 .arg(apps.size()));
        return;
    }
    const bool xray = variant.engine == VpnEngineKind::xray;
    if (xray)
        config.patchText([splitMode, apps](const QString& text) { return patchXraySplitTunnel(text, splitMode, apps); });
    else
        config.edit([&](Json& root) { return editSingboxSplitTunnel(root, splitMode, apps); },
                    [splitMode, apps](const QString& text) { return patchSingboxSplitTunnel(text, splitMode, apps); });
    _log(QStringLiteral("split-tunnel: engine=%1 mode=%2 apps=%3")
             .arg(xray ? QStringLiteral("xray") : QStringLiteral("singbox"), splitTunnelModeName(splitMode))
             .arg(apps.size()));
}

QCoro::Task<std::optional<VpnService::LoopEnd>> VpnService::_afterBringUp(Attempt& attempt, VpnVariant variant,
                                                                        TunnelBringUpResult result)
{
    if (result == TunnelBringUpResult::verified) co_return LoopEnd::verified;
    if (result == TunnelBringUpResult::cancelled) co_return LoopEnd::cancelled;
    if (!_stillCurrent(attempt.generation)) co_return LoopEnd::cancelled;
    const bool pipe = attempt.pipe;
    const bool pause = variant.engine == VpnEngineKind::singbox || pipe;
    if (result == TunnelBringUpResult::tunnelNotCapturing) {
        const bool next = co_await _advanceAfterFailure(attempt, variant, VariantFailure::noTraffic, pause, std::nullopt,
                                                        std::nullopt, pipe);
        if (!next) co_return _stillCurrent(attempt.generation) ? LoopEnd::notCapturing : LoopEnd::cancelled;
    } else {
        VpnPlatform& failed = _failurePlatform();
        const std::optional<QString> lastError = co_await failed.lastError();
        const VariantFailure failure = lastError == kNeedsAdminMarker ? VariantFailure::needsAdmin
            : lastError == kAdapterBusyMarker                         ? VariantFailure::adapterBusy
                                                                      : VariantFailure::notStarted;
        const QStringList lines = failed.recentEngineLog();
        const std::optional<QString> tail = engineFailureDetail(lastError, lines, redactionContext(), 200);
        const std::optional<QString> errorClass = categoriseStartError(lastError, lines);
        const bool next = co_await _advanceAfterFailure(attempt, variant, failure, pause, errorClass, tail, pipe);
        if (!next) co_return _stillCurrent(attempt.generation) ? LoopEnd::startFailed : LoopEnd::cancelled;
    }
    if (!_stillCurrent(attempt.generation)) co_return LoopEnd::cancelled;
    co_return std::nullopt;
}

QCoro::Task<bool> VpnService::_advanceAfterFailure(Attempt& attempt, const VpnVariant& variant, VariantFailure failure,
                                                  bool pause, std::optional<QString> errorClass,
                                                  std::optional<QString> engineTail, bool tunShim)
{
    CascadeStep step;
    step.id = variant.id;
    step.engine = vpnEngineKindName(variant.engine);
    step.tunShim = tunShim;
    step.failure = variantFailureWireName(failure);
    step.startErrorClass = errorClass;
    step.durationMs = m_clock.monotonicMs() - attempt.variantStartMono;
    step.engineLogTail = engineTail;
    m_state.cascadeSteps << step;
    attempt.tried.insert(variant.id);
    attempt.pauseBeforeNext = pause;

    std::optional<VpnVariant> next;
    if (shouldTryNextVariantOnConnect(failure, int(attempt.allowed.size())))
        next = nextUntriedVariant(attempt.allowed, attempt.tried);
    if (next) {
        _log(QStringLiteral("variant-cascade (connect): %1 %2 → пробуем %3 (engine=%4, шаг %5)")
                 .arg(variant.id,
                      failure == VariantFailure::noTraffic ? QStringLiteral("не пропустил трафик") : QStringLiteral("не поднялся"),
                      next->id, vpnEngineKindName(next->engine))
                 .arg(attempt.cascadeStepsTaken + 1));
        m_variants.setNext(next->id);
    } else {
        if (!shouldRefetchBeforeGivingUp(attempt.refetched, failure, attempt.usedCache)) co_return false;
        attempt.refetched = true;
        _log(QStringLiteral("variant-cascade (connect): все варианты СОХРАНЁННОГО профиля провалились — прошу свежий (до 20 с)"));
        const std::optional<VpnBundle> fresh = co_await _refetchFreshBundle(attempt.mode);
        if (!_stillCurrent(attempt.generation)) co_return false;
        const QList<VpnVariant> allowed = fresh ? _allowedVariants(*fresh) : QList<VpnVariant>();
        if (allowed.isEmpty()) {
            _log(QStringLiteral("variant-cascade (connect): свежий профиль не пришёл — сдаюсь"));
            co_return false;
        }
        attempt.bundle = *fresh;
        attempt.allowed = allowed;
        attempt.tried.clear();
        attempt.usedCache = false;
        m_variants.clearNext();
    }
    ++attempt.cascadeStepsTaken;
    _setConnectingPhase(ConnectingPhase::verifyRetrying);
    co_return true;
}

QList<VpnVariant> VpnService::_allowedVariants(const VpnBundle& bundle) const
{
    if (!m_appConfig) return bundle.variants;
    const AppConfig& config = m_appConfig->current();
    QList<VpnVariant> allowed;
    for (const VpnVariant& v : bundle.variants)
        if (config.engineAllowed(vpnEngineKindName(v.engine))) allowed << v;
    return allowed;
}


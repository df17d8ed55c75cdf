// One connect attempt of the account: account checks, the bundle (fetched or cached),
// the variant loop with its cascade and memory, and how each outcome ends.
#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include "backend/app_config_service.h"
#include "account/auth_service.h"
#include "backend/backend_host.h"
#include "account/session_guard.h"
#include "storage/settings_service.h"
#include "engines/singbox_config_patches.h"
#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "engines/vpn_platform.h"
#include "connection/vpn_service.h"
#include "connection/vpn_texts.h"
#include "engines/xray_config_patches.h"
#include "core/async.h"

namespace {
constexpr qint64 kCascadePauseMs = 2000;
constexpr qint64 kRefetchLimitMs = 20000;
constexpr int kMemoryRecallMaxAgeDays = 14;

const QString kFetchFailedText =
    QStringLiteral("Не удалось получить настройки. Проверьте подключение к интернету и попробуйте ещё раз.");
const QString kParseFailedText = QStringLiteral("Не удалось разобрать настройки. Попробуйте ещё раз.");
const QString kNoEngineText = QStringLiteral(
    "Этот профиль не поддерживается на этом компьютере. Выберите другой профиль или напишите в поддержку.");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
}

struct VpnService::Attempt {
    qint64 generation = 0;
    qint64 t0Mono = 0;
    QString mode;
    QString uuid;
    QFuture<std::optional<QString>> preAddress;
    // The fetched or cached bundle text; the fetch's error when it failed.
    QString text;
    bool fetched = false;
    std::exception_ptr fetchError;
    bool usedCache = false;
    bool refetched = false;
    VpnBundle bundle;
    QList<VpnVariant> allowed;
    QSet<QString> tried;
    int cascadeStepsTaken = 0;
    int variantsTried = 0;
    bool pauseBeforeNext = false;
    qint64 variantStartMono = 0;
    // The variant tried last, and how.
    std::optional<VpnVariant> variant;
    int attempts = 0;
    std::optional<int> port;
    bool pipe = false;

    qint64 durationMs(const Clock& clock) const { return clock.monotonicMs() - t0Mono; }
};

// ---- outer flow ----

QCoro::Task<> VpnService::connect()
{
    if (m_status == VpnStatus::connecting || m_status == VpnStatus::connected) co_return;
    const qint64 generation = ++m_connectGeneration;

    const std::optional<AuthUser> user = m_auth.user();
    if (user && user->isSubscriptionExpired()) {
        _setError(QStringLiteral("Подписка истекла — продлите в личном кабинете."));
        co_return;
    }
    if (!user || !user->xrayUuid || user->xrayUuid->isEmpty()) {
        if (!user || user->subscriptionUnverified()) {
            _setError(QStringLiteral("Сейчас не получается проверить подписку. Попробуйте чуть позже."));
            startDetached(m_auth.refresh(), QStringLiteral("впн: обновление аккаунта перед подключением"));
        } else {
            _setError(QStringLiteral("Подписка не активна"));
        }
        co_return;
    }
    try {
        co_await _connectAttempt(generation);
    } catch (...) {
        swallowed(QStringLiteral("впн: попытка подключения"), std::current_exception());
    }
}

QCoro::Task<> VpnService::_connectAttempt(qint64 generation)
{
    Attempt attempt;
    attempt.generation = generation;
    attempt.mode = _modeKey();
    attempt.uuid = *m_auth.user()->xrayUuid;
    _beginAttempt(attempt);
    if (!co_await _fetchForAttempt(attempt)) co_return;

    std::optional<QString> unexpected;
    try {
        co_await _runAttempt(attempt);
        co_return;
    } catch (...) {
        unexpected = errorText(std::current_exception());
    }
    const QString failure = unexpected.value_or(QString());
    if (generation != m_connectGeneration) co_return;
    // Nothing may stay up behind an error.
    co_await _stopEngines();
    co_await _restoreSystemProxy();
    m_localProxyPort.reset();
    _setError(QStringLiteral("Ошибка запуска: ") + failure);
    _trackConnectFail(attempt, QStringLiteral("start_exception"));
    _trackError(QStringLiteral("VpnService.connect"), failure);
}

void VpnService::_beginAttempt(Attempt& attempt)
{
    _beginConnecting(QStringLiteral("profile=") + (m_serverOnlyMode ? QStringLiteral("server-only") : vpnProfileName(m_profile))
                     + QStringLiteral(" mode=") + attempt.mode + QStringLiteral(" proxyMode=") + boolText(m_proxyMode));
    m_activeManualProfileId.reset();
    m_activeManualConfig.reset();
    m_currentTransport.reset();
    m_transportLabels.clear();
    attempt.t0Mono = m_clock.monotonicMs();
    _startConnectingFeedback();
    notifyListeners();
    _resetAttemptObservations();
    m_usedStaleConfig = false;
    m_configAgeS = 0;

    Json props = Json::object();
    props["profile"] = attempt.mode.toStdString();
    props["host_idx"] = m_host.currentIndex();
    _track(QStringLiteral("vpn_connect_attempt"), props);

    // The address before connecting, measured while the bundle is fetched.
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    attempt.preAddress = promise->future();
    promise->start();
    auto capture = [](VpnService* self, std::shared_ptr<bool> alive,
                      std::shared_ptr<QPromise<std::optional<QString>>> p) -> QCoro::Task<> {
        std::optional<QString> address;
        if (*alive) address = co_await self->m_capture.externalAddress();
        p->addResult(address);
        p->finish();
    };
    startDetached(capture(this, m_alive, promise), QStringLiteral("впн: адрес до подключения"));
}

void VpnService::_endRefused(const Attempt& attempt, const QString& code)
{
    m_status = VpnStatus::disconnected;
    m_errorMessage.reset();
    m_needsAdmin = false;
    m_activeManualProfileId.reset();
    notifyListeners();
    _trackConnectFail(attempt, code);
}

QCoro::Task<bool> VpnService::_fetchForAttempt(Attempt& attempt)
{
    const qint64 generation = attempt.generation;
    std::optional<QString> revokedMessage;
    try {
        const QString uuid = attempt.uuid;
        const QString mode = attempt.mode;
        std::function<QCoro::Task<FetchedConfig>(QString)> task = [this, uuid, mode](QString base) {
            return _connectFetchTask(base, uuid, mode);
        };
        FetchedConfig result = co_await _runSubFetch(task);
        attempt.text = result.body;
        attempt.fetched = true;
    } catch (const DeviceLimitException& e) {
        if (!_stillCurrent(generation)) co_return false;
        _verdict(QStringLiteral("device_limit"));
        _log(QStringLiteral("config fetch refused: device_limit (%1/%2)").arg(e.current()).arg(e.limit()));
        m_deviceLimitMessage = !e.message().isEmpty()
            ? e.message()
            : QStringLiteral("Достигнут лимит %1 устройств на этом аккаунте. Откройте личный кабинет и отвяжите ненужное устройство.")
                  .arg(e.limit());
        _endRefused(attempt, QStringLiteral("device_limit"));
        co_return false;
    } catch (const DeviceRevokedException& e) {
        if (!_stillCurrent(generation)) co_return false;
        const QString message = e.message().value_or(QString());
        _verdict(QStringLiteral("device_revoked"));
        m_log.endAttempt(QStringLiteral("device_revoked"));
        _endRefused(attempt, QStringLiteral("device_revoked"));
        revokedMessage = message;
    } catch (const SubscriptionExpiredException&) {
        if (!_stillCurrent(generation)) co_return false;
        _verdict(QStringLiteral("subscription_expired"));
        _log(QStringLiteral("config fetch refused: subscription expired (headers)"));
        _endRefused(attempt, QStringLiteral("subscription_expired"));
        co_return false;
    } catch (...) {
        attempt.fetchError = std::current_exception();
    }
    if (revokedMessage) {
        co_await _onDeviceRevoked(*revokedMessage);
        co_return false;
    }
    co_return _stillCurrent(generation);
}

QCoro::Task<> VpnService::_runAttempt(Attempt& attempt)
{
    if (!co_await _settleBundleText(attempt)) co_return;
    if (!_parseAttemptBundle(attempt)) co_return;

    const LoopEnd end = co_await _variantLoop(attempt);
    if (end == LoopEnd::cancelled) co_return;
    if (!attempt.variant) co_return;
    const VpnVariant variant = *attempt.variant;
    if (end == LoopEnd::notCapturing) {
        co_await _endCaptureFailure(attempt, variant, attempt.port.has_value());
        co_return;
    }
    if (end == LoopEnd::startFailed) {
        co_await _endStartFailure(attempt, variant);
        co_return;
    }
    co_await _endVerified(attempt, variant);
}

QCoro::Task<bool> VpnService::_settleBundleText(Attempt& attempt)
{
    if (attempt.fetched) {
        if (configCacheWorthKeeping(attempt.text)) {
            startDetached(m_storage.writeConfigCache(attempt.mode, attempt.text), QStringLiteral("впн: кэш настроек"));
        } else {
            _log(QStringLiteral("config cache: ответ не разобрался — в кэш НЕ кладём"));
        }
        co_return true;
    }
    const QString failure = errorText(attempt.fetchError);
    _log(QStringLiteral("config fetch failed: ") + failure);
    const QDateTime now = m_clock.nowUtc();
    const std::optional<CachedConfig> cached = co_await readCachedConfig(m_storage, attempt.mode, now);
    if (!_stillCurrent(attempt.generation)) co_return false;
    if (!cached) {
        _verdict(QStringLiteral("config_fetch_failed"));
        _setError(kFetchFailedText);
        _trackConnectFail(attempt, QStringLiteral("config_fetch_failed"));
        _trackError(QStringLiteral("VpnService.connect.fetchConfig"), failure);
        co_return false;
    }
    attempt.text = cached->json;
    attempt.usedCache = true;
    m_configAgeS = cached->ageS;
    _log(QStringLiteral("using cached config (mode=") + attempt.mode + QStringLiteral(", stale=")
         + boolText(cached->stale) + QStringLiteral(") — backend unreachable"));
    if (cached->stale) {
        m_usedStaleConfig = true;
        _emitLater([this]() { emit staleConfigEvent(); });
    }
    co_return true;
}

bool VpnService::_parseAttemptBundle(Attempt& attempt)
{
    try {
        attempt.bundle = parseSubscriptionResponse(attempt.text, _bundleProfile());
    } catch (const Json::exception& e) {
        _verdict(QStringLiteral("config_parse_failed"));
        _setError(kParseFailedText);
        _trackError(QStringLiteral("VpnService.connect.parseBundle"), QString::fromUtf8(e.what()));
        _trackConnectFail(attempt, QStringLiteral("bundle_parse_failed"));
        return false;
    }
    // Engines the configuration allows.
    attempt.allowed = _allowedVariants(attempt.bundle);
    if (!attempt.allowed.isEmpty()) return true;
    _verdict(QStringLiteral("no_allowed_engine"));
    _log(QStringLiteral("все варианты профиля отсеяны запретом движков (разрешено: ") + allowedEnginesHeader(m_appConfig)
         + QStringLiteral(")"));
    _setError(kNoEngineText);
    _trackConnectFail(attempt, QStringLiteral("no_allowed_engine"));
    return false;
}

QCoro::Task<> VpnService::_endStartFailure(Attempt& attempt, const VpnVariant& variant)
{
    if (!_stillCurrent(attempt.generation)) co_return;
    VpnPlatform& failed = _failurePlatform();
    const std::optional<QString> lastError = co_await failed.lastError();
    const QStringList lines = failed.recentEngineLog();
    const QString klass = categoriseStartError(lastError);
    const QString code = engineFailureCode(lines, klass, {QStringLiteral("unclassified")});
    if (m_tlsFragmentUnsupported) _verdict(QStringLiteral("tls_fragment_unsupported"));
    else if (lastError == kNeedsAdminMarker) _verdict(QStringLiteral("needs_admin"));
    else if (klass == QLatin1String("config_invalid")) _verdict(QStringLiteral("engine_rejected_config"));
    else _verdict(QStringLiteral("start_failed"));
    _setError(lastError && !lastError->isEmpty() ? *lastError : kStartFailedText);
    _trackConnectFail(attempt, code);

    ConnectivityReportValues report;
    report.outcome = QStringLiteral("start_failed");
    report.probeFails = 0;
    report.profile = attempt.mode;
    report.variant = variant.id;
    report.kind = QStringLiteral("engine");
    report.errorCode = code;
    report.errorDetail = _withCascadeSummary(engineFailureDetail(lastError, lines, redactionContext()));
    report.extra["verdict_code"] = m_verdictCode.value_or(QStringLiteral("unknown")).toStdString();
    report.extra["duration_ms"] = attempt.durationMs(m_clock);
    _reportConnectivityIssue(report);
}

QCoro::Task<> VpnService::_endVerified(Attempt& attempt, const VpnVariant& variant)
{
    const qint64 generation = attempt.generation;
    if (attempt.port) {
        const SystemProxyStep step = co_await _pointSystemProxyAt(*attempt.port, generation);
        if (step == SystemProxyStep::failed) co_await _endCaptureFailure(attempt, variant, true);
        if (step != SystemProxyStep::applied) co_return;
    }
    if (generation != m_connectGeneration) {
        _log(QStringLiteral("подключение отменено — «Подключено» не показываем"));
        if (m_status != VpnStatus::connecting && m_status != VpnStatus::connected) co_await m_mainEngine.stop();
        co_return;
    }
    _verdict(QStringLiteral("connected"));
    m_variants.remember(attempt.mode, variant.id);
    _markConnected();
    _track(QStringLiteral("vpn_connect_ok"), _connectOkProps(attempt, variant.id));
    if (attempt.variantsTried > 1) _reportVariantRescued(attempt, variant);
    _startOutboundRestore();
}

void VpnService::_reportVariantRescued(const Attempt& attempt, const VpnVariant& variant)
{
    const int number = variantNumber(attempt.bundle.variantIds(), variant.id);
    ConnectivityReportValues report;
    report.outcome = QStringLiteral("connected");
    report.probeFails = attempt.variantsTried - 1;
    report.profile = attempt.mode;
    report.switchedToVariant = variant.id;
    report.variant = variant.id;
    report.userAction = QStringLiteral("variant_rescued");
    if (number > 0) report.extra["variant_used"] = number;
    report.extra["variant_used_id"] = variant.id.toStdString();
    report.extra["variants_tried"] = attempt.variantsTried;
    _reportConnectivityIssue(report);
}

QCoro::Task<> VpnService::_endCaptureFailure(Attempt& attempt, const VpnVariant& variant, bool withPort)
{
    if (!_stillCurrent(attempt.generation)) co_return;
    const bool pipe = attempt.pipe;
    if (variant.engine == VpnEngineKind::singbox && !m_proxyMode) m_proxyFallbackSuggested = true;
    QString code;
    if (variant.engine == VpnEngineKind::xray) code = pipe ? QStringLiteral("xray_tun_not_capturing") : QStringLiteral("xray_proxy_not_capturing");
    else code = withPort ? QStringLiteral("proxy_not_capturing") : QStringLiteral("silent_tun_failure");
    _verdict(m_tlsFragmentUnsupported ? QStringLiteral("tls_fragment_unsupported") : code);
    _setError(withPort ? kProxyNotCapturingText : kTunNotCapturingText);
    Json extra = Json::object();
    extra["attempts"] = attempt.attempts;
    extra["variant"] = variant.id.toStdString();
    extra["cascade_steps"] = attempt.cascadeStepsTaken;
    _trackConnectFail(attempt, code, extra);
}

void VpnService::_trackConnectFail(const Attempt& attempt, const QString& code, const Json& extra)
{
    Json props = Json::object();
    props["profile"] = attempt.mode.toStdString();
    props["host_idx"] = m_host.currentIndex();
    props["error_code"] = code.toStdString();
    for (auto it = extra.begin(); it != extra.end(); ++it) props[it.key()] = it.value();
    props["duration_ms"] = attempt.durationMs(m_clock);
    _track(QStringLiteral("vpn_connect_fail"), _withConnectDiagnostics(props));
}

Json VpnService::_connectOkProps(const Attempt& attempt, const QString& variantId)
{
    const int number = variantNumber(attempt.bundle.variantIds(), variantId);
    Json props = Json::object();
    props["profile"] = attempt.mode.toStdString();
    props["host_idx"] = m_host.currentIndex();
    props["attempts"] = attempt.attempts;
    props["variant"] = variantId.toStdString();
    props["cascade_steps"] = attempt.cascadeStepsTaken;
    props["duration_ms"] = attempt.durationMs(m_clock);
    if (number > 0) props["variant_used"] = number;
    props["variants_tried"] = attempt.variantsTried;
    if (m_capture.unbaselined()) props["verify_unbaselined"] = true;
    return _withConnectDiagnostics(props);
}

// ---- the variant loop ----

QCoro::Task<VpnService::LoopEnd> VpnService::_variantLoop(Attempt& attempt)
{
    // Bounded: every round either ends the loop or marks one more variant tried; a refetch
    // happens at most once.
    const int maxRounds = 2 * (int(attempt.allowed.size()) + 64);
    for (int round = 0; round < maxRounds; ++round) {
        const VpnVariant variant = _enterChosenVariant(attempt);
        QString config = co_await _patchedConfig(variant);
        notifyListeners();
        config = co_await _prepareTrafficPath(attempt, variant, config);
        if (!_stillCurrent(attempt.generation)) co_return LoopEnd::cancelled;
        config = _withSplitTunnel(config, variant, attempt.pipe);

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
    m_currentVariant = variant;
    m_currentBundle = attempt.bundle;
    attempt.variant = variant;
    _log(QStringLiteral("bundle: schema=%1 profile=%2 variant=%3 engine=%4 (variants=%5, pick=%6)")
             .arg(attempt.bundle.schema, attempt.bundle.profile, variant.id, vpnEngineKindName(variant.engine))
             .arg(attempt.bundle.variants.size())
             .arg(pick));
    // Transport labels of the unpatched configuration.
    m_transportLabels = transportLabelsByTag(variant.config);
    m_currentTransport = primaryTransportLabel(variant.config);
    return variant;
}

QCoro::Task<QString> VpnService::_patchedConfig(VpnVariant variant)
{
    QString config = variant.config;
    if (variant.engine != VpnEngineKind::singbox) co_return config;
    config = patchLegacySingboxConfig(config);
    if (m_tlsFragmentOff) {
        config = patchSingboxStripTlsFragment(config);
        _log(QStringLiteral("tls_fragment stripped from config (per-machine override)"));
    }
    if (m_appConfig) {
        const auto& health = m_appConfig->current().realHealth;
        if (health && !health->probeUrls.isEmpty()) config = patchSingboxUrltestUrl(config, health->probeUrls.first().toString());
    }
    if (m_profile == VpnProfile::countries && !m_serverOnlyMode) config = co_await m_outbounds.withCountryDefault(config);
    co_return config;
}

QCoro::Task<QString> VpnService::_prepareTrafficPath(Attempt& attempt, VpnVariant variant, QString config)
{
    attempt.port.reset();
    attempt.pipe = false;
    if (variant.engine == VpnEngineKind::xray) {
        co_await _killStaleEngine(VpnEngineKind::xray);
        const bool hasSocks = xrayHasSocksInboundOn(config);
        const bool singboxThere = m_options.singboxAvailable ? m_options.singboxAvailable() : false;
        if (!m_proxyMode && m_xray && singboxThere && hasSocks) {
            attempt.pipe = true;
            _log(QStringLiteral("переезд: xray везёт трафик, sing-box держит туннель трубой в 127.0.0.1:10808"));
        } else {
            const int p = co_await _pickFreeProxyPort();
            attempt.port = p;
            config = patchXrayInjectHttpInbound(config, p);
            const QString reason = m_proxyMode ? QStringLiteral("включён режим прокси")
                : hasSocks                     ? QStringLiteral("нет условий")
                                               : QStringLiteral("в конфиге нет входа socks на 127.0.0.1:10808 — это не вариант переезда");
            _log(QStringLiteral("xray: локальный прокси на 127.0.0.1:%1 (туннель недоступен: %2)").arg(p).arg(reason));
        }
    } else if (m_proxyMode) {
        co_await _killStaleEngine(VpnEngineKind::singbox);
        const int p = co_await _pickFreeProxyPort();
        attempt.port = p;
        config = patchSingboxConfigForProxyMode(config, p);
        _log(QStringLiteral("proxy mode: bringing tunnel up as local proxy on 127.0.0.1:%1").arg(p));
    }
    co_return config;
}

QString VpnService::_withSplitTunnel(const QString& config, const VpnVariant& variant, bool pipe)
{
    const SplitTunnelMode splitMode = m_settings ? m_settings->splitTunnelMode() : SplitTunnelMode::off;
    if (splitMode == SplitTunnelMode::off) return config;
    const QStringList apps = m_settings->splitTunnelApps();
    if (apps.isEmpty()) return config;
    if (pipe) {
        _log(QStringLiteral("split-tunnel: mode=%1 apps=%2 НЕ применяется в схеме с трубой (весь трафик в туннель)")
                 .arg(splitTunnelModeName(splitMode))
                 .arg(apps.size()));
        return config;
    }
    const bool xray = variant.engine == VpnEngineKind::xray;
    const QString patched =
        xray ? patchXraySplitTunnel(config, splitMode, apps) : patchSingboxSplitTunnel(config, splitMode, apps);
    _log(QStringLiteral("split-tunnel: engine=%1 mode=%2 apps=%3")
             .arg(xray ? QStringLiteral("xray") : QStringLiteral("singbox"), splitTunnelModeName(splitMode))
             .arg(apps.size()));
    return patched;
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
        const std::optional<QString> tail = engineFailureDetail(lastError, failed.recentEngineLog(), redactionContext(), 200);
        const std::optional<QString> errorClass = categoriseStartError(lastError);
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
    m_cascadeSteps << step;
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

QString VpnService::_modeKey() const { return m_serverOnlyMode ? *m_serverOnlyMode : vpnProfileMode(m_profile); }

VpnProfile VpnService::_bundleProfile() const { return m_serverOnlyMode ? VpnProfile::main : m_profile; }

QCoro::Task<std::optional<VpnBundle>> VpnService::_refetchFreshBundle(QString mode)
{
    const std::optional<AuthUser> user = m_auth.user();
    if (!user || !user->xrayUuid) co_return std::nullopt;
    const QString uuid = *user->xrayUuid;
    std::optional<QString> revoked;
    try {
        // The whole refetch is limited; the first to finish of the fetch and the limit wins.
        auto state = std::make_shared<QPromise<std::optional<QString>>>();
        QFuture<std::optional<QString>> future = state->future();
        state->start();
        auto done = std::make_shared<bool>(false);
        auto fetchError = std::make_shared<std::exception_ptr>();
        auto fetch = [](VpnService* self, QString uuid, QString mode, std::shared_ptr<QPromise<std::optional<QString>>> p,
                        std::shared_ptr<bool> done, std::shared_ptr<std::exception_ptr> err) -> QCoro::Task<> {
            std::optional<QString> body;
            try {
                std::function<QCoro::Task<FetchedConfig>(QString)> task = [self, uuid, mode](QString base) {
                    return self->_fetchConfig(buildSubscriptionUrl(base, uuid, self->_subscriptionQuery(mode)), false);
                };
                FetchedConfig result = co_await self->_runSubFetch(task);
                body = result.body;
            } catch (...) {
                *err = std::current_exception();
            }
            if (*done) co_return;
            *done = true;
            p->addResult(body);
            p->finish();
        };
        auto limit = [](Clock& clock, std::shared_ptr<QPromise<std::optional<QString>>> p, std::shared_ptr<bool> done) -> QCoro::Task<> {
            co_await clock.sleep(kRefetchLimitMs);
            if (*done) co_return;
            *done = true;
            p->addResult(std::nullopt);
            p->finish();
        };
        startDetached(fetch(this, uuid, mode, state, done, fetchError), QStringLiteral("впн: свежий профиль"));
        startDetached(limit(m_clock, state, done), QStringLiteral("впн: предел свежего профиля"));
        const std::optional<QString> body = co_await future;
        if (!body) {
            if (*fetchError) std::rethrow_exception(*fetchError);
            throw std::runtime_error("time-out after 20 s");
        }
        startDetached(m_storage.writeConfigCache(mode, *body), QStringLiteral("впн: кэш настроек"));
        co_return parseSubscriptionResponse(*body, _bundleProfile());
    } catch (const DeviceRevokedException& e) {
        revoked = e.message().value_or(QString());
    } catch (...) {
        _log(QStringLiteral("свежий профиль не получен: ") + errorText(std::current_exception()));
        co_return std::nullopt;
    }
    if (revoked) co_await _onDeviceRevoked(*revoked);
    co_return std::nullopt;
}

// ---- subscription fetch ----

SubscriptionQuery VpnService::_subscriptionQuery(const QString& mode) const
{
    SubscriptionQuery q;
    q.mode = mode;
    q.deviceId = subscriptionDeviceId();
    q.selectedCountry = m_outbounds.pickedCountryTag();
    return q;
}

HttpHeaders VpnService::_subscriptionHeaders(bool probe) const
{
    return subscriptionHeaders(m_tlsFragmentOff, m_appConfig ? m_appConfig->current().engineOrder : QStringList(), probe);
}

QCoro::Task<FetchedConfig> VpnService::_runSubFetch(std::function<QCoro::Task<FetchedConfig>(QString base)> task)
{
    FetchedConfig result = co_await runSubFetch<FetchedConfig>(m_appConfig, m_host, std::move(task));
    co_return result;
}

QCoro::Task<FetchedConfig> VpnService::_connectFetchTask(QString base, QString uuid, QString mode)
{
    const SubscriptionQuery query = _subscriptionQuery(mode);
    const HttpHeaders headers = _subscriptionHeaders();
    FetchedConfig answer = co_await m_fetcher->fetchForConnect(base, uuid, query, headers);
    if (answer.retriedWithAuto && mode == QLatin1String("smart"))
        m_smartRollback.record(QStringLiteral("smart"), QStringLiteral("auto"));
    co_return answer;
}

QCoro::Task<FetchedConfig> VpnService::_fetchConfig(QString url, bool probe)
{
    const HttpHeaders headers = _subscriptionHeaders(probe);
    FetchedConfig fetched = co_await m_fetcher->fetchConfig(url, probe, headers);
    co_return fetched;
}

void VpnService::_afterFetch(const FetchedConfig& fetched)
{
    m_servedMode = fetched.servedMode;
    m_askedMode = fetched.askedMode;
    const std::optional<QString> shown = m_smartRollback.record(fetched.requestedMode, fetched.servedMode);
    if (shown && m_profile == VpnProfile::smart && !m_serverOnlyMode && m_smartRollback.shouldReport(*shown)) {
        _log(QStringLiteral("smart-rollback: asked smart, served=") + *shown
             + QStringLiteral(" — карточка показывает фактический режим, выбор сохранён"));
        const auto [code, detail] = SmartRollback::report(fetched.askedMode, fetched.servedMode);
        ConnectivityReportValues report;
        report.outcome = QStringLiteral("hint");
        report.probeFails = 0;
        report.profile = QStringLiteral("smart");
        report.userAction = QStringLiteral("smart_hint_downgrade");
        report.errorCode = code;
        report.errorDetail = detail;
        _reportConnectivityIssue(report);
    }
}

QCoro::Task<> VpnService::_onDeviceRevoked(QString message)
{
    const QString path = QStringLiteral("/sub");
    const std::optional<QString> text = message.isEmpty() ? std::nullopt : std::optional<QString>(message);
    co_await m_auth.sessionRejected(SessionEndReason::deviceRevoked, path, text);
}

// One connect attempt of the account: account checks, the bundle (fetched or cached),
// and how each outcome ends. The variant loop is in vpn_variant_loop.cpp.
#include <QCoroFuture>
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
#include "connection/vpn_attempt.h"
#include "connection/vpn_service.h"
#include "connection/vpn_texts.h"
#include "engines/xray_config_patches.h"
#include "core/async.h"

namespace {

const QString kFetchFailedText =
    QStringLiteral("Не удалось получить настройки. Проверьте подключение к интернету и попробуйте ещё раз.");
const QString kParseFailedText = QStringLiteral("Не удалось разобрать настройки. Попробуйте ещё раз.");
const QString kNoEngineText = QStringLiteral(
    "Этот профиль не поддерживается на этом компьютере. Выберите другой профиль или напишите в поддержку.");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
}


// ---- outer flow ----

QCoro::Task<> VpnService::connect()
{
    // Stands before the generation is raised, so a repeated call does not cancel the attempt in
    // progress.
    if (m_state.status == VpnStatus::connecting || m_state.status == VpnStatus::connected) co_return;
    // Each connect takes a new number. Code that resumes after an await compares its own number
    // with the current one and gives up if they differ.
    const qint64 generation = ++m_state.connectGeneration;

    const std::optional<AuthUser> user = m_auth.user();
    if (user && user->isSubscriptionExpired()) {
        _setError(QStringLiteral("Подписка истекла — продлите в личном кабинете."));
        co_return;
    }
    if (!user || !user->xrayUuid || user->xrayUuid->isEmpty()) {
        // An unknown account or an unverified subscription may be a passing state, so a refresh is
        // started in the background. This connect still ends; it does not wait for the refresh or
        // resume after it.
        if (!user || user->subscriptionUnverified()) {
            _setError(QStringLiteral("Сейчас не получается проверить подписку. Попробуйте чуть позже."));
            startDetached(m_auth.refresh(), QStringLiteral("впн: обновление аккаунта перед подключением"));
        } else {
            _setError(QStringLiteral("Подписка не активна"));
        }
        co_return;
    }
    // Errors of the engine stage are shown to the user inside _connectAttempt. What still arrives
    // here, such as a failure in its cleanup, is only logged.
    try {
        co_await _connectAttempt(generation);
    } catch (...) {
        swallowed(QStringLiteral("впн: попытка подключения"), std::current_exception());
    }
}

// Prepares the attempt, fetches the bundle and runs the variants. The fetch is outside the try
// block because no engine has been started by then and there is nothing to tear down. The Attempt
// lives in this coroutine's frame and is passed by reference to each stage, so it lasts until the
// last of them ends.
QCoro::Task<> VpnService::_connectAttempt(qint64 generation)
{
    Attempt attempt;
    attempt.generation = generation;
    attempt.mode = _modeKey();
    // connect() has just checked that the user and the UUID exist, with no await in between.
    attempt.uuid = *m_auth.user()->xrayUuid;
    _beginAttempt(attempt);
    // False means the attempt has already been ended with its own verdict, or was superseded.
    if (!co_await _fetchForAttempt(attempt)) co_return;

    std::optional<QString> unexpected;
    try {
        co_await _runAttempt(attempt);
        co_return;
    } catch (...) {
        // Only the text leaves the handler, because the cleanup has to await and that is not
        // possible in a catch block.
        unexpected = errorText(std::current_exception());
    }
    const QString failure = unexpected.value_or(QString());
    // A newer attempt owns the engines and the proxy by now, so this one must not stop or reset
    // them.
    if (generation != m_state.connectGeneration) co_return;
    // Nothing may stay up behind an error.
    co_await _stopEngines();
    co_await _restoreSystemProxy();
    m_state.localProxyPort.reset();
    _setError(QStringLiteral("Ошибка запуска: ") + failure);
    _trackConnectFail(attempt, QStringLiteral("start_exception"));
    _trackError(QStringLiteral("VpnService.connect"), failure);
}

// Clears what an earlier session left in the shared state, starts the clock for duration_ms and
// begins measuring the external address. It must run before any engine starts, or the address
// would already be that of the tunnel.
void VpnService::_beginAttempt(Attempt& attempt)
{
    _beginConnecting(QStringLiteral("profile=") + (m_state.serverOnlyMode ? QStringLiteral("server-only") : vpnProfileName(m_state.profile))
                     + QStringLiteral(" mode=") + attempt.mode + QStringLiteral(" proxyMode=") + boolText(m_state.proxyMode));
    m_state.activeManualProfileId.reset();
    m_activeManualConfig.reset();
    m_state.currentTransport.reset();
    m_transportLabels.clear();
    // Monotonic time, so a change of the system clock during the attempt does not distort the
    // durations reported.
    attempt.t0Mono = m_clock.monotonicMs();
    _startConnectingFeedback();
    _publish();
    _resetAttemptObservations();
    m_state.usedStaleConfig = false;
    m_state.configAgeS = 0;

    Json props = Json::object();
    props["profile"] = attempt.mode.toStdString();
    props["host_idx"] = m_host.currentIndex();
    _track(QStringLiteral("vpn_connect_attempt"), props);

    // The address before connecting, measured while the bundle is fetched.
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    attempt.preAddress = promise->future();
    promise->start();
    // Everything is passed as parameters because the coroutine can outlive this local lambda, and
    // with it any captures. The shared pointer keeps the promise alive after _beginAttempt
    // returns.
    auto capture = [](VpnService* self, QPointer<VpnService> alive,
                      std::shared_ptr<QPromise<std::optional<QString>>> p) -> QCoro::Task<> {
        std::optional<QString> address;
        // If the service is gone the result is an empty address, and the promise is still finished
        // so that a waiter is released.
        if (alive) address = co_await self->m_capture.externalAddress();
        p->addResult(address);
        p->finish();
    };
    startDetached(capture(this, QPointer<VpnService>(this), promise), QStringLiteral("впн: адрес до подключения"));
}

// Ends an attempt the backend refused. The status goes back to disconnected without an error text,
// since nothing failed to start; callers set the verdict before calling.
void VpnService::_endRefused(const Attempt& attempt, const QString& code)
{
    m_state.status = VpnStatus::disconnected;
    m_state.errorMessage.reset();
    m_state.needsAdmin = false;
    m_state.activeManualProfileId.reset();
    _publish();
    _trackConnectFail(attempt, code);
}

// Returns true when the attempt should go on, which includes an ordinary fetch failure: that error
// is stored and _settleBundleText then looks for a cached bundle. Refusals by the backend (device
// limit, revoked device, expired subscription) end the attempt at once, so the cache cannot be
// used to get past them.
QCoro::Task<bool> VpnService::_fetchForAttempt(Attempt& attempt)
{
    const qint64 generation = attempt.generation;
    if (m_deviceRegistration) {
        co_await m_deviceRegistration();
        // Registration can take time, so a disconnect in the meantime is noticed before anything
        // is fetched.
        if (!_stillCurrent(generation)) co_return false;
    }
    std::optional<QString> revokedMessage;
    try {
        FetchedConfig result = co_await m_subscriptions->fetchForConnect(attempt.uuid, attempt.mode);
        // The answer came only after a second request with auto, so the change from smart to auto
        // is recorded.
        if (result.retriedWithAuto && attempt.mode == QLatin1String("smart"))
            m_smartRollback.record(QStringLiteral("smart"), QStringLiteral("auto"));
        attempt.text = result.body;
        attempt.fetched = true;
    } catch (const DeviceLimitException& e) {
        // A late refusal for an outdated attempt must not overwrite the state of the current one.
        if (!_stillCurrent(generation)) co_return false;
        _verdict(QStringLiteral("device_limit"));
        _log(QStringLiteral("config fetch refused: device_limit (%1/%2)").arg(e.current()).arg(e.limit()));
        // The backend's own message is preferred. Without one the text is built from the limit, so
        // a limit of 5 appears as the number 5 in it.
        m_state.deviceLimitMessage = !e.message().isEmpty()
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
        // Only noted here: ending the session needs an await, which is done after the handlers.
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

// Turns the fetched or cached text into variants, tries them, and passes the result to the
// matching ending. Each of the first two steps reports its own failure, so false needs no more
// handling here.
QCoro::Task<> VpnService::_runAttempt(Attempt& attempt)
{
    if (!co_await _settleBundleText(attempt)) co_return;
    if (!_parseAttemptBundle(attempt)) co_return;

    const LoopEnd end = co_await _variantLoop(attempt);
    if (end == LoopEnd::cancelled) co_return;
    if (!attempt.variant) co_return;
    // A copy, so the endings do not depend on attempt.variant staying set.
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

// Decides which text the attempt uses. A fetched text is always accepted here, even if it cannot
// be parsed, and the cache is read only when the fetch failed.
QCoro::Task<bool> VpnService::_settleBundleText(Attempt& attempt)
{
    if (attempt.fetched) {
        // One parse of the answer decides the cache and is the attempt's bundle: a large
        // subscription is not parsed twice.
        bool worthKeeping = false;
        if (!attempt.text.trimmed().isEmpty()) {
            try {
                attempt.bundle = parseSubscriptionResponse(attempt.text, _bundleProfile());
                attempt.bundleParsed = true;
                // A bundle that parses but has no variants, or whose first variant has a blank
                // configuration, must not replace a usable cached one.
                worthKeeping = !attempt.bundle.variants.isEmpty() && !attempt.bundle.variants.first().config.text().trimmed().isEmpty();
            } catch (const std::exception&) {
                // Not kept; the attempt's own parse below reports it.
            }
        }
        if (worthKeeping) {
            // Written in the background, so the connect does not wait for the disk.
            startDetached(m_storage.writeConfigCache(attempt.mode, attempt.text), QStringLiteral("впн: кэш настроек"));
        } else {
            _log(QStringLiteral("config cache: ответ не разобрался — в кэш НЕ кладём"));
        }
        // True even for an unreadable answer: bundleParsed is then still false, and
        // _parseAttemptBundle parses again and reports the error.
        co_return true;
    }
    const QString failure = errorText(attempt.fetchError);
    _log(QStringLiteral("config fetch failed: ") + failure);
    const QDateTime now = m_clock.nowUtc();
    const std::optional<CachedConfig> cached = co_await readCachedConfig(m_storage, attempt.mode, now);
    if (!_stillCurrent(attempt.generation)) co_return false;
    // With neither a fresh nor a cached bundle there is nothing to start, so this is where the
    // stored fetch error finally reaches the user.
    if (!cached) {
        _verdict(QStringLiteral("config_fetch_failed"));
        _setError(kFetchFailedText);
        _trackConnectFail(attempt, QStringLiteral("config_fetch_failed"));
        _trackError(QStringLiteral("VpnService.connect.fetchConfig"), failure);
        co_return false;
    }
    attempt.text = cached->json;
    attempt.usedCache = true;
    m_state.configAgeS = cached->ageS;
    _log(QStringLiteral("using cached config (mode=") + attempt.mode + QStringLiteral(", stale=")
         + boolText(cached->stale) + QStringLiteral(") — backend unreachable"));
    // A cached bundle that is not stale is used without notice; a stale one is used too, but
    // marked and announced.
    if (cached->stale) {
        m_state.usedStaleConfig = true;
        _emitLater([this]() { emit staleConfigEvent(); });
    }
    co_return true;
}

// Makes sure attempt.bundle and a non-empty attempt.allowed are there before the variant loop;
// VariantPicker::pick relies on the list having a first element.
bool VpnService::_parseAttemptBundle(Attempt& attempt)
{
    try {
        // The parse from _settleBundleText is reused. Cached text has not been parsed yet and is
        // parsed here.
        if (!attempt.bundleParsed) attempt.bundle = parseSubscriptionResponse(attempt.text, _bundleProfile());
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

// Ends an attempt in which the engine did not start. The error and the log lines are read once
// from the engine that failed, and the verdict, the message to the user, the tracked code and the
// report are all derived from them.
QCoro::Task<> VpnService::_endStartFailure(Attempt& attempt, const VpnVariant& variant)
{
    if (!_stillCurrent(attempt.generation)) co_return;
    VpnPlatform& failed = _failurePlatform();
    const std::optional<QString> lastError = co_await failed.lastError();
    const QStringList lines = failed.recentEngineLog();
    const QString klass = categoriseStartError(lastError, lines);
    const QString code = engineFailureCode(lines, klass, {QStringLiteral("unclassified")});
    // The first match wins, from the most specific cause to the general one: fragment support,
    // then missing rights, then a rejected configuration.
    if (m_state.tlsFragmentUnsupported) _verdict(QStringLiteral("tls_fragment_unsupported"));
    else if (lastError == kNeedsAdminMarker) _verdict(QStringLiteral("needs_admin"));
    else if (klass == QLatin1String("config_invalid")) _verdict(QStringLiteral("engine_rejected_config"));
    else _verdict(QStringLiteral("start_failed"));
    // The engine's own text is shown if there is one, otherwise the general message.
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
    report.extra["verdict_code"] = m_state.verdictCode.value_or(QStringLiteral("unknown")).toStdString();
    report.extra["duration_ms"] = attempt.durationMs(m_clock);
    _reportConnectivityIssue(report);
}

// Traffic has been seen through the engine, but in proxy mode the system proxy must still be
// redirected. Only then is the variant remembered and the connection shown, so a variant that
// fails this last step is not remembered.
QCoro::Task<> VpnService::_endVerified(Attempt& attempt, const VpnVariant& variant)
{
    const qint64 generation = attempt.generation;
    if (attempt.port) {
        const SystemProxyStep step = co_await _pointSystemProxyAt(*attempt.port, generation);
        // A proxy setting that could not be applied counts as a capture failure, since other
        // programs would not use the local proxy.
        if (step == SystemProxyStep::failed) co_await _endCaptureFailure(attempt, variant, true);
        if (step != SystemProxyStep::applied) co_return;
    }
    if (generation != m_state.connectGeneration) {
        _log(QStringLiteral("подключение отменено — «Подключено» не показываем"));
        // A status of connecting or connected may belong to a newer attempt that uses this engine,
        // so it is stopped only in other states.
        if (m_state.status != VpnStatus::connecting && m_state.status != VpnStatus::connected) co_await m_mainEngine.stop();
        co_return;
    }
    _verdict(QStringLiteral("connected"));
    m_variants.remember(attempt.mode, variant.id);
    _markConnected();
    _track(QStringLiteral("vpn_connect_ok"), _connectOkProps(attempt, variant.id));
    // More than one variant tried means that an earlier one failed and this one saved the connect.
    if (attempt.variantsTried > 1) _reportVariantRescued(attempt, variant);
    _startOutboundRestore();
}

void VpnService::_reportVariantRescued(const Attempt& attempt, const VpnVariant& variant)
{
    // The position counts all variants of the bundle, not just the allowed ones. With a, b, c in
    // the bundle and a not allowed, b is still number 2.
    const int number = variantNumber(attempt.bundle.variantIds(), variant.id);
    ConnectivityReportValues report;
    report.outcome = QStringLiteral("connected");
    // All tries but the last one failed: a connect on the third variant reports 2.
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

// Ends an attempt whose engine started but carried no traffic, or whose system proxy could not be
// set. withPort says that a local proxy was used and selects the message and, for sing-box, the
// code.
QCoro::Task<> VpnService::_endCaptureFailure(Attempt& attempt, const VpnVariant& variant, bool withPort)
{
    if (!_stillCurrent(attempt.generation)) co_return;
    const bool pipe = attempt.pipe;
    if (variant.engine == VpnEngineKind::singbox && !m_state.proxyMode) m_state.proxyFallbackSuggested = true;
    QString code;
    // For xray the pipe decides instead of the port: with sing-box in front the tunnel failed,
    // without it the local proxy did.
    if (variant.engine == VpnEngineKind::xray) code = pipe ? QStringLiteral("xray_tun_not_capturing") : QStringLiteral("xray_proxy_not_capturing");
    else code = withPort ? QStringLiteral("proxy_not_capturing") : QStringLiteral("silent_tun_failure");
    _verdict(m_state.tlsFragmentUnsupported ? QStringLiteral("tls_fragment_unsupported") : code);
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
    // Extra values replace the common ones of the same name, except duration_ms, which is set
    // afterwards.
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
    // Left out when the id is not in the bundle, because 0 is not a valid position.
    if (number > 0) props["variant_used"] = number;
    props["variants_tried"] = attempt.variantsTried;
    if (m_capture.unbaselined()) props["verify_unbaselined"] = true;
    return _withConnectDiagnostics(props);
}

// A server-only mode, when set, replaces the mode of the selected profile. The result is the key
// for the fetch, the config cache and the variant memory, so all three stay in step.
QString VpnService::_modeKey() const { return m_state.serverOnlyMode ? *m_state.serverOnlyMode : vpnProfileMode(m_state.profile); }

// A server-only mode has no profile of its own, so its bundle is parsed as the main one.
VpnProfile VpnService::_bundleProfile() const { return m_state.serverOnlyMode ? VpnProfile::main : m_state.profile; }

// Fetches a new bundle past the first answer of the attempt. The result is empty when there is no
// account, the fetch or the parse fails, or the device was revoked; only a revoked device also
// ends the session.
QCoro::Task<std::optional<VpnBundle>> VpnService::_refetchFreshBundle(QString mode)
{
    const std::optional<AuthUser> user = m_auth.user();
    if (!user || !user->xrayUuid) co_return std::nullopt;
    std::optional<QString> revoked;
    try {
        const QString body = co_await m_subscriptions->fetchFresh(*user->xrayUuid, mode);
        startDetached(m_storage.writeConfigCache(mode, body), QStringLiteral("впн: кэш настроек"));
        co_return parseSubscriptionResponse(body, _bundleProfile());
    } catch (const DeviceRevokedException& e) {
        revoked = e.message().value_or(QString());
    } catch (...) {
        _log(QStringLiteral("свежий профиль не получен: ") + errorText(std::current_exception()));
        co_return std::nullopt;
    }
    // Done after the handlers, because co_await is not allowed inside them.
    if (revoked) co_await _onDeviceRevoked(*revoked);
    co_return std::nullopt;
}

// ---- subscription answers ----

void VpnService::_afterFetch(const FetchedConfig& fetched)
{
    m_state.servedMode = fetched.servedMode;
    m_state.askedMode = fetched.askedMode;
    const std::optional<QString> shown = m_smartRollback.record(fetched.requestedMode, fetched.servedMode);
    // The downgrade is reported only while the smart profile is really selected and no server-only
    // mode replaces it, and only if shouldReport agrees.
    if (shown && m_state.profile == VpnProfile::smart && !m_state.serverOnlyMode && m_smartRollback.shouldReport(*shown)) {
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
    // An empty message is passed on as no message, so the receiver can tell that the backend gave
    // no text.
    const std::optional<QString> text = message.isEmpty() ? std::nullopt : std::optional<QString>(message);
    co_await m_auth.sessionRejected(SessionEndReason::deviceRevoked, path, text);
}

// Connection state, start-up, disconnect, profile selection and the switches.
#include "connection/vpn_service.h"

#include <QMetaObject>
#include <algorithm>
#include <QPointer>
#include <QScopeGuard>
#include <QCoroSignal>

#include "net/http_interceptor.h"
#include "platform/connectivity.h"
#include "platform/platform.h"
#include "backend/app_config_service.h"
#include "account/auth_service.h"
#include "backend/backend_host.h"
#include "connection/connection_history_service.h"
#include "backend/device_headers.h"
#include "backend/device_signature.h"
#include "profiles/profiles_service.h"
#include "storage/singbox_paths.h"
#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "engines/vpn_platform.h"
#include "windows/windows_system_proxy.h"
#include "core/async.h"
#include "core/dev_override.h"

namespace {
// An attempt still connecting after 18 seconds is marked as long; _startConnectingFeedback starts
// the count.
constexpr qint64 kConnectingTickerMs = 18000;
// The gap reconnect() leaves between the end of the disconnect and the next connect.
constexpr qint64 kReconnectPauseMs = 3000;

// Any connection kind other than a VPN or none carries real traffic.
bool carriesRealTraffic(const QStringList& kinds)
{
    // So {"wifi", "vpn"} is true, while {"vpn"}, {"none"} and an empty list are false.
    return std::any_of(kinds.begin(), kinds.end(),
                       [](const QString& kind) { return kind != QLatin1String("vpn") && kind != QLatin1String("none"); });
}
}

QString vpnStatusName(VpnStatus status)
{
    switch (status) {
    case VpnStatus::disconnected: return QStringLiteral("disconnected");
    case VpnStatus::connecting: return QStringLiteral("connecting");
    case VpnStatus::connected: return QStringLiteral("connected");
    case VpnStatus::error: return QStringLiteral("error");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new status is left out.
    return {};
}

VpnServiceOptions VpnServiceOptions::defaults()
{
    VpnServiceOptions o;
    o.traceUrl = DevOverride::traceUrl();
    // The public address is used only when no override is set.
    if (o.traceUrl.isEmpty()) o.traceUrl = QStringLiteral("https://trevalune.app/cdn-cgi/trace");
    o.singboxAvailable = [] { return SingboxPaths::findSingboxExe().has_value(); };
    o.connectionKinds = [] { return platform::connectionKinds(); };
    return o;
}

// Many parts receive hooks that capture this. They read members when they run, not here, which
// matters because m_subscriptions, m_supervisor and others are made only in the body below. A hook
// that ran during construction would meet a null pointer.
VpnService::VpnService(VpnServiceDeps deps, Options options, QObject* parent)
    : Observable(parent),
      m_auth(deps.auth),
      m_host(deps.host),
      m_storage(deps.storage),
      m_mainEngine(deps.mainEngine),
      m_history(deps.history),
      m_xray(deps.xray),
      m_clock(deps.clock),
      m_options(std::move(options)),
      m_settings(deps.settings),
      m_appConfig(deps.appConfig),
      m_profiles(deps.profiles),
      m_connectivityPolicy(deps.connectivityPolicy),
      m_telemetry(std::move(deps.telemetry)),
      m_networkKind(std::move(deps.networkKind)),
      m_networkAvailable(std::move(deps.networkAvailable)),
      m_deviceRegistration(std::move(deps.deviceRegistration)),
      m_clashApi(m_clock, m_options.controlApiBase, m_options.delayTestUrl),
      m_log(m_clock),
      m_variants(m_storage, m_clock, [this] { return _networkKind(); }),
      m_capture(m_clock, m_options.traceUrl, m_options.extraCaCertificates, [this](const QString& line) { _log(line); }),
      m_systemProxy(std::make_unique<WindowsProxyControl>(m_storage, [this](const QString& line) { _log(line); })),
      m_outbounds(m_storage, m_clashApi, m_clock, _outboundHooks()),
      m_observations(m_clock, _observationHooks())
{
    HttpClientOptions backend = backendClientOptions();
    backend.extraCaCertificates = m_options.extraCaCertificates;
    m_backendClient = makeBackendClient(std::move(backend), m_clock);
    // The session guard sits on the backend client alone; the subscription client gets the device
    // headers instead.
    m_backendClient->addInterceptor(m_auth.sessionGuard());

    HttpClientOptions sub;
    sub.connectTimeoutMs = 8000;
    sub.receiveTimeoutMs = 8000;
    // An answer such as 403 or 404 comes back as a response whose status and body can be read,
    // while 500 and above counts as a failure.
    sub.validateStatus = statusBelow(500);
    sub.responseType = ResponseType::bytes;
    sub.extraCaCertificates = m_options.extraCaCertificates;
    // Made before SubscriptionSource, which is handed a reference to it.
    m_subscriptionClient = std::make_unique<HttpClient>(sub, m_clock);
    m_subscriptionClient->addInterceptor(std::make_shared<DeviceHeadersInterceptor>());

    SubscriptionSource::Hooks subscriptionHooks;
    // Read through the hook at each use, so a changed switch counts from the next fetch without
    // rebuilding the source.
    subscriptionHooks.tlsFragmentOff = [this] { return m_state.tlsFragmentOff; };
    subscriptionHooks.pickedCountry = [this] { return m_outbounds.pickedCountryTag(); };
    subscriptionHooks.log = [this](const QString& line) { _log(line); };
    subscriptionHooks.keyRefused = std::move(deps.deviceKeyRefused);
    m_subscriptions = std::make_unique<SubscriptionSource>(*m_subscriptionClient, m_auth, m_host, m_appConfig, m_clock,
                                                           std::move(subscriptionHooks));
    // With this as the context object, Qt drops the connection when the service is destroyed.
    QObject::connect(m_subscriptions.get(), &SubscriptionSource::answered, this,
                     [this](const FetchedConfig& fetched) { _afterFetch(fetched); });
    m_reporter = std::make_unique<ConnectivityReporter>(
        m_host, m_storage, *m_backendClient, [this]() { return m_auth.token(); }, m_log);

    // Counts the connected seconds into the history; the shown uptime is read from uptimeMs()
    // by whoever shows it, so the tick itself notifies nobody.
    m_uptimeTimer = m_clock.createTimer([this]() {
        // A tick with no connected time is ignored, so no second is added to the history for it.
        if (!m_connectedAtMono) return;
        m_state.uptimeMs = m_clock.monotonicMs() - *m_connectedAtMono;
        if (m_history) m_history->recordConnectedSecond();
    });
    m_supervisor = std::make_unique<EngineSupervisor>(m_clashApi, m_clock, _supervisorHooks());
    m_selfCheck = std::make_unique<ConnectionSelfCheck>(m_clock, m_options.extraCaCertificates, m_connectivityPolicy,
                                                        m_appConfig, m_observations.noTraffic(), _selfCheckHooks());
    m_connectingTicker = m_clock.createTimer(
        [this]() {
            // The status may have moved on since the ticker was started; a tick outside an attempt
            // must not mark it as long.
            if (m_state.status != VpnStatus::connecting) return;
            m_state.connectingLong = true;
            _publish();
        },
        true);
}

VpnService::~VpnService() = default;

void VpnService::setDeviceSignature(DeviceSignature& signature)
{
    // Adds to the client's interceptors and replaces none, so a second call would leave two
    // signers in place. Requests sent before the first call carry no signature from here.
    m_subscriptionClient->addInterceptor(std::make_shared<DeviceSignatureInterceptor>(signature));
}

// ---- start-up ----

QCoro::Task<> VpnService::bootstrap()
{
    // An engine a killed run left behind still holds the control and proxy ports: it goes
    // before anything else, and before its proxy setting is reverted below.
    for (VpnPlatform* engine : {&m_mainEngine, m_xray}) {
        // m_xray is optional and may be null; the address of m_mainEngine never is.
        if (!engine) continue;
        try {
            if (co_await engine->endLeftoverEngine())
                _log(QStringLiteral("движок, оставленный прошлым запуском, остановлен"));
        } catch (...) {
            // A failure with one engine is swallowed, so the other is still tried and start-up
            // goes on. The later steps follow the same rule: each has its own try and falls back
            // to a default.
            swallowed(QStringLiteral("впн: движок прошлого запуска"), std::current_exception());
        }
    }
    co_await m_variants.load();
    try {
        const QString version = platform::packageInfo().version;
        // An empty version leaves m_appVersion as it was.
        if (!version.isEmpty()) m_appVersion = version;
    } catch (...) {
        swallowed(QStringLiteral("впн: версия программы"), std::current_exception());
    }
    try {
        // Read into a local first: if the read throws, the state keeps its default, which is what
        // the log line then tells.
        const bool on = co_await m_storage.readProxyMode();
        m_state.proxyMode = on;
    } catch (...) {
        const auto error = std::current_exception();
        swallowed(QStringLiteral("впн: не прочитался режим прокси"), error);
        _log(QStringLiteral("настройка «режим прокси» не прочиталась — по умолчанию выключен: ") + errorText(error));
    }
    try {
        const bool on = co_await m_storage.readTlsFragmentOff();
        m_state.tlsFragmentOff = on;
    } catch (...) {
        const auto error = std::current_exception();
        swallowed(QStringLiteral("впн: не прочиталась дополнительная защита"), error);
        _log(QStringLiteral("настройка «без дополнительной защиты» не прочиталась — по умолчанию выключена: ")
             + errorText(error));
    }
    bool running = false;
    try {
        running = co_await m_mainEngine.isRunning();
    } catch (...) {
        swallowed(QStringLiteral("впн: не узнали, работает ли движок"), std::current_exception());
        // When the engine cannot be asked, it counts as not running and the path for an orphaned
        // proxy setting is taken.
        running = false;
    }
    if (running) {
        m_state.status = VpnStatus::connected;
        // The engine's real start is not known here, so the uptime counts from this moment.
        m_connectedAtMono = m_clock.monotonicMs();
        _startUptimeTimer();
    } else {
        // Done only when no engine runs, since a running one may still be serving the proxy
        // setting.
        co_await _cleanupOrphanSystemProxy();
    }
    if (m_options.connectionKinds) {
        try {
            m_state.hasRealTransport = carriesRealTraffic(m_options.connectionKinds());
        } catch (...) {
            swallowed(QStringLiteral("впн: виды подключения"), std::current_exception());
        }
    }
    // One publish at the end, so listeners get the finished start-up state and not each step of
    // it.
    _publish();
}

void VpnService::onConnectivityChanged(const QStringList& kinds)
{
    const bool real = carriesRealTraffic(kinds);
    // Going from Wi-Fi to mobile changes the kinds but not the answer, so nothing is published.
    if (real == m_state.hasRealTransport) return;
    m_state.hasRealTransport = real;
    _publish();
}

// ---- disconnect and reconnect ----

QCoro::Task<> VpnService::disconnect()
{
    // Disconnects can overlap, for example one by the user during one from a reconnect, so they
    // are counted and not flagged. The guard below lowers the count on every way out, early
    // returns and exceptions included, and the last one to leave emits teardownsSettled.
    ++m_teardowns;
    const auto settled = qScopeGuard([self = QPointer<VpnService>(this)] {
        if (self && --self->m_teardowns == 0) emit self->teardownsSettled();
    });
    // A disconnect still out when the service goes (its owner torn down) ends at its next step.
    const QPointer<VpnService> self(this);
    // Makes work begun under the old number stale: an attempt checked by _stillCurrent, an
    // outbound restore, or a reconnect waiting out its pause.
    ++m_state.connectGeneration;
    m_supervisor->stop();
    const bool wasConnected = m_state.status == VpnStatus::connected;
    // Must be read before the status changes, because uptimeMs() answers 0 when not connected.
    // Whole seconds are kept: 95400 ms gives 95.
    const qint64 sessionS = uptimeMs() / 1000;

    // Everything from here to the publish runs without a suspension, so the screens see the
    // disconnected state at once and never a half-cleared one. The slow work on the proxy and the
    // engines follows.
    m_state.status = VpnStatus::disconnected;
    m_connectedAtMono.reset();
    m_state.activeManualProfileId.reset();
    m_activeManualConfig.reset();
    m_state.localProxyPort.reset();
    m_state.systemProxyFailed = false;
    m_state.currentVariant.reset();
    m_currentBundle.reset();
    m_state.currentTransport.reset();
    m_state.displayedChannelTag.reset();
    m_outbounds.clearShown();
    m_state.uptimeMs = 0;
    m_transportLabels.clear();
    _stopUptimeTimer();
    m_selfCheck->stop();
    _resetConnectingFeedback();
    _publish();

    // Comes before the engines stop; otherwise the system would for a time point at a local proxy
    // port that nobody serves.
    co_await _restoreSystemProxy();
    if (!self) co_return;
    // A disconnect during an attempt or after an error is not a finished session and sends no
    // event.
    if (wasConnected) {
        Json props = Json::object();
        props["reason"] = "user";
        props["session_duration_s"] = sessionS;
        props["profile"] = vpnProfileMode(m_state.profile).toStdString();
        _track(QStringLiteral("vpn_disconnect"), props);
    }
    try {
        co_await m_mainEngine.stop();
    } catch (...) {
        // Logged and not rethrown, so a failed stop of the main engine does not keep xray from
        // being stopped.
        _log(QStringLiteral("disconnect: sing-box stop raised: ") + errorText(std::current_exception()));
    }
    if (!self) co_return;
    if (m_xray) {
        try {
            co_await m_xray->stop();
        } catch (...) {
            _log(QStringLiteral("disconnect: xray stop raised: ") + errorText(std::current_exception()));
        }
        if (!self) co_return;
    }
    // Cleared only after both engines were asked to stop, unlike the fields reset at the top.
    m_state.tunShimActive = false;
}

// Its own disconnect may finish while an earlier one still waits for an engine. The loop therefore
// waits on teardownsSettled until the count is 0, and looks at the count again after each signal
// because a new disconnect may have begun meanwhile.
QCoro::Task<> VpnService::shutdown()
{
    const QPointer<VpnService> self(this);
    co_await disconnect();
    while (self && m_teardowns > 0) co_await qCoro(this, &VpnService::teardownsSettled);
}

QCoro::Task<> VpnService::reconnect()
{
    // An imported session is repeated as it was; it never becomes an account session.
    const std::optional<QString> manualId = m_state.activeManualProfileId;
    // Copied before the disconnect, which clears both the id and the config.
    const std::optional<QString> manualConfig = m_activeManualConfig;
    const QPointer<VpnService> self(this);
    co_await disconnect();
    if (!self) co_return;
    // A disconnect or another connect during the pause wins over this reconnect.
    const qint64 generation = m_state.connectGeneration;
    co_await m_clock.sleep(kReconnectPauseMs);
    if (!self) co_return;
    // The number was taken after our own disconnect had raised it. If that left 5 and the user
    // disconnects during the pause, it is 6 here and this reconnect gives up. The status check
    // catches a connect that started without changing the number.
    if (generation != m_state.connectGeneration || m_state.status != VpnStatus::disconnected) co_return;
    if (manualId && manualConfig) co_await connectWithRawConfig(*manualConfig, *manualId);
    else co_await connect();
}

// ---- profile selection ----

void VpnService::selectProfile(VpnProfile profile)
{
    // From now on maybeAdoptServerDefault() leaves the choice alone, even if the same profile was
    // picked again.
    m_userPickedProfile = true;
    // Both facts are read before the resets below, since they decide whether picking the same
    // profile still changes something.
    const bool hadServerOnly = m_state.serverOnlyMode.has_value();
    const bool imported = m_state.activeManualProfileId.has_value();
    m_state.serverOnlyMode.reset();
    // The same built-in profile is a real change when it replaces a server-only mode or an
    // imported session; otherwise there is nothing to do.
    if (profile == m_state.profile && !hadServerOnly && !imported) return;
    m_state.profile = profile;
    m_smartRollback.reset();
    if (profile == VpnProfile::countries) startDetached(prefetchCountries(), QStringLiteral("впн: список стран"));
    if (m_state.status == VpnStatus::connected || m_state.status == VpnStatus::connecting) {
        // Kept until the switch is decided: _markConnected() clears it, while _setError() uses it
        // to announce the failed switch.
        m_state.pendingSwitchLabel = vpnProfileTitle(profile);
        // A built-in pick leaves the imported session: the reconnect is an account connect.
        m_state.activeManualProfileId.reset();
        m_activeManualConfig.reset();
        // Has to follow the two resets, because reconnect() copies the imported id and config on
        // entry and would repeat that session. No publish is needed on this path: the disconnect
        // inside publishes.
        startDetached(reconnect(), QStringLiteral("впн: переподключение после смены профиля"));
        return;
    }
    _publish();
}

void VpnService::selectProfileByMode(const QString& mode)
{
    // A mode with a built-in profile goes through selectProfile(), so both entries share the same
    // reset and reconnect rules.
    if (const auto builtIn = vpnProfileByMode(mode)) {
        selectProfile(*builtIn);
        return;
    }
    m_userPickedProfile = true;
    if (m_state.serverOnlyMode == mode) return;
    m_state.serverOnlyMode = mode;
    // An unknown mode has no enum value of its own. main stands in for it while serverOnlyMode
    // carries the real mode, which is why checks for a given built-in profile also test that
    // serverOnlyMode is empty.
    m_state.profile = VpnProfile::main;
    _log(QStringLiteral("профиль сервера без пары в приложении: mode=") + mode
         + QStringLiteral(" (рисуем и подключаем по данным манифеста)"));
    _publish();
}

void VpnService::maybeAdoptServerDefault()
{
    // A choice made by the user wins over the server's default, however late that default arrives.
    if (m_userPickedProfile || !m_profiles) return;
    const std::optional<ServerProfile> def = m_profiles->defaultProfile();
    if (!def) return;
    if (const auto builtIn = vpnProfileByMode(def->mode)) {
        // Already in effect, so neither a log line nor a publish follows. The unknown-mode branch
        // has the same check, which makes repeated calls harmless to the state.
        if (*builtIn == m_state.profile && !m_state.serverOnlyMode) return;
        m_state.serverOnlyMode.reset();
        m_state.profile = *builtIn;
        m_smartRollback.reset();
        _log(QStringLiteral("adopting server-default profile: mode=") + def->mode + QStringLiteral(" (id=") + def->id
             + QStringLiteral(", category=") + def->category + QStringLiteral(")"));
    } else {
        if (m_state.serverOnlyMode == def->mode) return;
        m_state.serverOnlyMode = def->mode;
        m_state.profile = VpnProfile::main;
        _log(QStringLiteral("серверное умолчание — незнакомый профиль mode=") + def->mode);
    }
    _publish();
}

void VpnService::onAuthChanged()
{
    const int now = int(m_auth.status());
    const std::optional<int> before = m_lastAuthStatus;
    m_lastAuthStatus = now;
    // Only a step from ready to signedOut counts. On the first call the previous status is empty
    // and matches nothing, so a start in the signed-out state stops no tunnel. An imported session
    // does not hang on the account and is left running.
    if (before == int(AuthStatus::ready) && now == int(AuthStatus::signedOut) && !m_state.activeManualProfileId
        && (m_state.status == VpnStatus::connected || m_state.status == VpnStatus::connecting)) {
        _log(QStringLiteral("вход закрыт — туннель аккаунта останавливаем"));
        startDetached(disconnect(), QStringLiteral("впн: отключение после выхода"));
    }
}

// ---- switches ----

QCoro::Task<> VpnService::setProxyMode(bool on)
{
    if (on == m_state.proxyMode) co_return;
    // The service may be destroyed while the write is out, so members are touched after it only if
    // this pointer still holds.
    const QPointer<VpnService> alive(this);
    // Memory follows the store: a failed write keeps the old value in both.
    try {
        co_await m_storage.writeProxyMode(on);
    } catch (...) {
        const auto error = std::current_exception();
        swallowed(QStringLiteral("впн: режим прокси не сохранён"), error);
        if (alive) _log(QStringLiteral("настройка «режим прокси» не сохранилась — остаётся прежней: ") + errorText(error));
        co_return;
    }
    if (!alive) co_return;
    m_state.proxyMode = on;
    // The suggestion to try proxy mode is settled by this change, whichever way the switch went.
    m_state.proxyFallbackSuggested = false;
    _publish();
    // A running tunnel keeps the mode it was started with, so the new value needs a reconnect.
    // When idle, it waits for the next connect.
    if (m_state.status == VpnStatus::connected || m_state.status == VpnStatus::connecting) co_await reconnect();
}

QCoro::Task<> VpnService::setTlsFragmentOff(bool on)
{
    // The same order as in setProxyMode(): store first, then memory, then a reconnect if a tunnel
    // is up or starting.
    if (on == m_state.tlsFragmentOff) co_return;
    const QPointer<VpnService> alive(this);
    try {
        co_await m_storage.writeTlsFragmentOff(on);
    } catch (...) {
        const auto error = std::current_exception();
        swallowed(QStringLiteral("впн: дополнительная защита не сохранена"), error);
        if (alive)
            _log(QStringLiteral("настройка «без дополнительной защиты» не сохранилась — остаётся прежней: ")
                 + errorText(error));
        co_return;
    }
    if (!alive) co_return;
    m_state.tlsFragmentOff = on;
    // A dismissal belonged to the old setting, so the suggestion may be shown again after the
    // switch changes.
    m_state.tlsFragmentSuggestionDismissed = false;
    _log(QStringLiteral("tls_fragment override: ") + (on ? QStringLiteral("OFF (stripped locally)") : QStringLiteral("restored")));
    _publish();
    if (m_state.status == VpnStatus::connected || m_state.status == VpnStatus::connecting) co_await reconnect();
}

void VpnService::dismissDeviceLimit()
{
    // Nothing is shown, so there is nothing to take down or publish. The other dismiss methods
    // return early in the same way.
    if (!m_state.deviceLimitMessage) return;
    m_state.deviceLimitMessage.reset();
    _publish();
}

void VpnService::dismissTlsFragmentSuggestion()
{
    if (m_state.tlsFragmentSuggestionDismissed) return;
    m_state.tlsFragmentSuggestionDismissed = true;
    _publish();
}

void VpnService::dismissProxyFallbackSuggestion()
{
    if (!m_state.proxyFallbackSuggested) return;
    m_state.proxyFallbackSuggested = false;
    _publish();
}

void VpnService::dismissProfileSubstitutionNotice()
{
    if (m_state.substitutionNoticeDismissed) return;
    m_state.substitutionNoticeDismissed = true;
    _publish();
}

// ---- internal state changes ----

void VpnService::_setError(const QString& message)
{
    // The log gets the raw message, marker included; the screens get the text chosen below.
    m_log.endAttempt(QStringLiteral("error: ") + message);
    m_state.status = VpnStatus::error;
    // The two markers are codes and not texts for the user, so each is swapped for a readable
    // message. Other messages are shown as they came. needsAdmin is written in every branch, so a
    // true value from an earlier error cannot linger.
    if (message == kNeedsAdminMarker) {
        m_state.needsAdmin = true;
        m_state.errorMessage = QStringLiteral("Для работы ВПН нужны права администратора.");
    } else if (message == kAdapterBusyMarker) {
        m_state.needsAdmin = false;
        m_state.errorMessage = QStringLiteral(
            "Сетевая часть компьютера ещё занята после прошлого подключения. Подождите минуту и нажмите «Подключить» "
            "снова. Если повторится — включите «Режим прокси» в Настройках.");
    } else {
        m_state.needsAdmin = false;
        m_state.errorMessage = message;
    }
    m_connectedAtMono.reset();
    m_state.uptimeMs = 0;
    _stopUptimeTimer();
    m_supervisor->stopQuota();
    if (m_state.pendingSwitchLabel) {
        // Copied out because the field is cleared now, while the signal is emitted later.
        const QString label = *m_state.pendingSwitchLabel;
        m_state.pendingSwitchLabel.reset();
        // Queued so that the signal arrives after this method has published the error state;
        // emitted here, a slot would still find the old published state.
        _emitLater([this, label]() { emit profileSwitchFailure(label); });
    }
    _resetConnectingFeedback();
    _publish();
}

void VpnService::_markConnected()
{
    m_log.endAttempt(QStringLiteral("connected"));
    m_connectedAtMono = m_clock.monotonicMs();
    m_state.uptimeMs = 0;
    m_state.status = VpnStatus::connected;
    _startUptimeTimer();
    // A tag already shown is kept; the observed one only fills a gap.
    if (!m_state.displayedChannelTag && m_observations.outboundTag()) m_state.displayedChannelTag = m_observations.outboundTag();
    _resetConnectingFeedback();
    // Started once the status is connected, as the supervisor and the self-check watch a live
    // connection.
    m_supervisor->start();
    m_selfCheck->start();
    // The quota watch is for the account's own hardBypass profile: a server-only mode or an
    // imported session does not start it.
    if (m_state.profile == VpnProfile::hardBypass && !m_state.serverOnlyMode && !m_state.activeManualProfileId) m_supervisor->startQuota();
    // The switch has succeeded; a label left behind would make a later, unrelated error look like
    // a failed switch.
    m_state.pendingSwitchLabel.reset();
    _publish();
}

// Clears what the previous attempt left for the screens, so that an old error, notice or variant
// is not shown beside the new attempt. It does not publish, so the caller has to do so for the
// change to be seen.
void VpnService::_beginConnecting(const QString& attemptLine)
{
    m_state.status = VpnStatus::connecting;
    m_log.beginAttempt(attemptLine);
    m_state.errorMessage.reset();
    m_state.deviceLimitMessage.reset();
    m_state.servedMode.reset();
    m_state.askedMode.reset();
    m_state.localProxyPort.reset();
    m_state.systemProxyFailed = false;
    m_state.displayedChannelTag.reset();
    m_state.currentVariant.reset();
    m_currentBundle.reset();
    m_state.needsAdmin = false;
    m_state.proxyFallbackSuggested = false;
    m_state.substitutionNoticeDismissed = false;
}

void VpnService::_setConnectingPhase(ConnectingPhase phase)
{
    // The same phase again is no change, so callers may repeat it freely.
    if (phase == m_state.connectingPhase) return;
    m_state.connectingPhase = phase;
    _publish();
}

void VpnService::_verdict(const QString& code)
{
    // Kept in the state for the screens and logged for the attempt, but not published here; it
    // goes out with the next publish.
    m_state.verdictCode = code;
    _log(QStringLiteral("verdict: ") + code);
}

// Ends the connecting display on every outcome: connected, error and disconnect all pass here. It
// leaves the publish to them, so the outcome and the cleared phase appear together.
void VpnService::_resetConnectingFeedback()
{
    m_state.connectingPhase = ConnectingPhase::idle;
    m_state.connectingLong = false;
    m_connectingStartedAtMono.reset();
    m_connectingTicker->stop();
}

void VpnService::_startConnectingFeedback()
{
    m_connectingStartedAtMono = m_clock.monotonicMs();
    m_state.connectingPhase = ConnectingPhase::tunnelStarting;
    m_state.connectingLong = false;
    // Stopped first so that a new attempt gets its full 18 seconds and not the rest of an earlier
    // count.
    m_connectingTicker->stop();
    m_connectingTicker->start(kConnectingTickerMs);
}

void VpnService::_startUptimeTimer()
{
    m_uptimeTimer->stop();
    // The interval is tied to the tick, which records one connected second each time; another
    // value would make the history count wrong.
    m_uptimeTimer->start(1000);
}

void VpnService::_stopUptimeTimer() { m_uptimeTimer->stop(); }

void VpnService::_resetAttemptObservations()
{
    // The verdict and the cascade steps outlive a disconnect, which does not clear them, so the
    // last attempt can still be explained until a new one resets them here.
    m_state.verdictCode.reset();
    m_state.cascadeSteps.clear();
    m_state.tlsFragmentUnsupported = false;
    m_state.tlsFragmentSuggestionDismissed = false;
    m_capture.resetUnbaselined();
    m_observations.startAttempt();
}

ConnectionState VpnService::state() const
{
    ConnectionState s;
    // Copies the base part that the service keeps itself. The remaining fields live in the parts
    // that own them and are read afresh for each snapshot, so no second copy can go out of date.
    static_cast<ConnectionOwnState&>(s) = m_state;
    s.smartRollbackMode = m_smartRollback.shownMode(m_state.profile);
    s.verifyUnbaselined = m_capture.unbaselined();
    // True while at least one disconnect is unfinished, even though the status already says
    // disconnected.
    s.tearingDown = m_teardowns > 0;
    s.realityFailCounts = m_observations.realityFailCounts();
    s.tcpDialMs = m_observations.tcpDialMs();
    s.tlsHandshakeMs = m_observations.tlsHandshakeMs();
    s.observedOutboundTag = m_observations.outboundTag();
    s.observedSni = m_observations.sni();
    s.availableCountries = m_outbounds.availableCountries();
    s.countriesLoading = m_outbounds.countriesLoading();
    s.pickedCountry = m_outbounds.pickedCountry();
    s.countryOutboundTag = m_outbounds.countryTag();
    s.manualOutboundTag = m_outbounds.manualTag();
    // Both are made at the end of the constructor.
    if (m_supervisor) {
        s.outboundLatencies = m_supervisor->latencies();
        s.lastLatencyAt = m_supervisor->lastLatencyAt();
    }
    if (m_selfCheck) {
        s.selfCheckActive = m_selfCheck->active();
        s.probeFailCount = m_selfCheck->probeFailCount();
        s.probePassedSinceStart = m_selfCheck->probePassedSinceStart();
    }
    return s;
}

void VpnService::_publish()
{
    ConnectionState now = state();
    // Equal snapshots are dropped, so callers may publish after any step without waking listeners
    // for nothing. The first call always goes out, as nothing was published before.
    if (m_published && *m_published == now) return;
    // Stored before the signal: a slot that leads back to _publish() is then compared with this
    // snapshot and does not emit it again.
    m_published = now;
    emit stateChanged(now);
    notifyListeners();
}

qint64 VpnService::uptimeMs() const
{
    // The start time alone is not enough, so the status is checked as well. Being taken from the
    // monotonic clock, the value does not jump when the system time is changed.
    if (!m_connectedAtMono || m_state.status != VpnStatus::connected) return 0;
    return m_clock.monotonicMs() - *m_connectedAtMono;
}

qint64 VpnService::connectingElapsedMs() const
{
    // 0 also means that no attempt is running, because _resetConnectingFeedback() clears the
    // start.
    if (!m_connectingStartedAtMono) return 0;
    return m_clock.monotonicMs() - *m_connectingStartedAtMono;
}

bool VpnService::_stillCurrent(qint64 generation) const
{
    // For an attempt to check after a wait. Both tests are needed: a disconnect followed by a new
    // connect shows connecting again, but under a higher number, while an error ends the attempt
    // without changing the number.
    return m_state.status == VpnStatus::connecting && generation == m_state.connectGeneration;
}

void VpnService::_emitLater(std::function<void()> emitter)
{
    // Runs on a later turn of the service's event loop, after the present call has returned. Qt
    // discards the queued call if the service is destroyed first, so an emitter that captures this
    // does not outlive it.
    QMetaObject::invokeMethod(this, std::move(emitter), Qt::QueuedConnection);
}

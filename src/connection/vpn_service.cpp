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
constexpr qint64 kConnectingTickerMs = 18000;
constexpr qint64 kReconnectPauseMs = 3000;

// Any connection kind other than a VPN or none carries real traffic.
bool carriesRealTraffic(const QStringList& kinds)
{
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
    return {};
}

VpnServiceOptions VpnServiceOptions::defaults()
{
    VpnServiceOptions o;
    o.traceUrl = DevOverride::traceUrl();
    if (o.traceUrl.isEmpty()) o.traceUrl = QStringLiteral("https://trevalune.app/cdn-cgi/trace");
    o.singboxAvailable = [] { return SingboxPaths::findSingboxExe().has_value(); };
    o.connectionKinds = [] { return platform::connectionKinds(); };
    return o;
}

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
    m_backendClient->addInterceptor(m_auth.sessionGuard());

    HttpClientOptions sub;
    sub.connectTimeoutMs = 8000;
    sub.receiveTimeoutMs = 8000;
    sub.validateStatus = statusBelow(500);
    sub.responseType = ResponseType::bytes;
    sub.extraCaCertificates = m_options.extraCaCertificates;
    m_subscriptionClient = std::make_unique<HttpClient>(sub, m_clock);
    m_subscriptionClient->addInterceptor(std::make_shared<DeviceHeadersInterceptor>());

    SubscriptionSource::Hooks subscriptionHooks;
    subscriptionHooks.tlsFragmentOff = [this] { return m_tlsFragmentOff; };
    subscriptionHooks.pickedCountry = [this] { return m_outbounds.pickedCountryTag(); };
    subscriptionHooks.log = [this](const QString& line) { _log(line); };
    subscriptionHooks.keyRefused = std::move(deps.deviceKeyRefused);
    m_subscriptions = std::make_unique<SubscriptionSource>(*m_subscriptionClient, m_auth, m_host, m_appConfig, m_clock,
                                                           std::move(subscriptionHooks));
    QObject::connect(m_subscriptions.get(), &SubscriptionSource::answered, this,
                     [this](const FetchedConfig& fetched) { _afterFetch(fetched); });
    m_reporter = std::make_unique<ConnectivityReporter>(
        m_host, m_storage, *m_backendClient, [this]() { return m_auth.token(); }, m_log);

    m_uptimeTimer = m_clock.createTimer([this]() {
        if (!m_connectedAtMono) return;
        m_uptimeMs = m_clock.monotonicMs() - *m_connectedAtMono;
        if (m_history) m_history->recordConnectedSecond();
        notifyListeners();
    });
    m_supervisor = std::make_unique<EngineSupervisor>(m_clashApi, m_clock, _supervisorHooks());
    m_selfCheck = std::make_unique<ConnectionSelfCheck>(m_clock, m_options.extraCaCertificates, m_connectivityPolicy,
                                                        m_appConfig, m_observations.noTraffic(), _selfCheckHooks());
    m_connectingTicker = m_clock.createTimer(
        [this]() {
            if (m_status == VpnStatus::connecting) notifyListeners();
        },
        true);
}

VpnService::~VpnService() = default;

void VpnService::setDeviceSignature(DeviceSignature& signature)
{
    m_subscriptionClient->addInterceptor(std::make_shared<DeviceSignatureInterceptor>(signature));
}

// ---- start-up ----

QCoro::Task<> VpnService::bootstrap()
{
    // An engine a killed run left behind still holds the control and proxy ports: it goes
    // before anything else, and before its proxy setting is reverted below.
    for (VpnPlatform* engine : {&m_mainEngine, m_xray}) {
        if (!engine) continue;
        try {
            if (co_await engine->endLeftoverEngine())
                _log(QStringLiteral("движок, оставленный прошлым запуском, остановлен"));
        } catch (...) {
            swallowed(QStringLiteral("впн: движок прошлого запуска"), std::current_exception());
        }
    }
    co_await m_variants.load();
    try {
        const QString version = platform::packageInfo().version;
        if (!version.isEmpty()) m_appVersion = version;
    } catch (...) {
    }
    try {
        const bool on = co_await m_storage.readProxyMode();
        m_proxyMode = on;
    } catch (...) {
        const auto error = std::current_exception();
        swallowed(QStringLiteral("впн: не прочитался режим прокси"), error);
        _log(QStringLiteral("настройка «режим прокси» не прочиталась — по умолчанию выключен: ") + errorText(error));
    }
    try {
        const bool on = co_await m_storage.readTlsFragmentOff();
        m_tlsFragmentOff = on;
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
        running = false;
    }
    if (running) {
        m_status = VpnStatus::connected;
        m_connectedAtMono = m_clock.monotonicMs();
        _startUptimeTimer();
    } else {
        co_await _cleanupOrphanSystemProxy();
    }
    if (m_options.connectionKinds) {
        try {
            m_hasRealTransport = carriesRealTraffic(m_options.connectionKinds());
        } catch (...) {
        }
    }
    notifyListeners();
}

void VpnService::onConnectivityChanged(const QStringList& kinds)
{
    const bool real = carriesRealTraffic(kinds);
    if (real == m_hasRealTransport) return;
    m_hasRealTransport = real;
    notifyListeners();
}

// ---- disconnect and reconnect ----

QCoro::Task<> VpnService::disconnect()
{
    ++m_teardowns;
    const auto settled = qScopeGuard([self = QPointer<VpnService>(this)] {
        if (self && --self->m_teardowns == 0) emit self->teardownsSettled();
    });
    // A disconnect still out when the service goes (its owner torn down) ends at its next step.
    const QPointer<VpnService> self(this);
    ++m_connectGeneration;
    m_supervisor->stop();
    const bool wasConnected = m_status == VpnStatus::connected;
    const qint64 sessionS = m_uptimeMs / 1000;

    m_status = VpnStatus::disconnected;
    m_connectedAtMono.reset();
    m_activeManualProfileId.reset();
    m_activeManualConfig.reset();
    m_localProxyPort.reset();
    m_systemProxyFailed = false;
    m_currentVariant.reset();
    m_currentBundle.reset();
    m_currentTransport.reset();
    m_displayedChannelTag.reset();
    m_outbounds.clearShown();
    m_uptimeMs = 0;
    m_transportLabels.clear();
    _stopUptimeTimer();
    m_selfCheck->stop();
    _resetConnectingFeedback();
    notifyListeners();

    co_await _restoreSystemProxy();
    if (!self) co_return;
    if (wasConnected) {
        Json props = Json::object();
        props["reason"] = "user";
        props["session_duration_s"] = sessionS;
        props["profile"] = vpnProfileMode(m_profile).toStdString();
        _track(QStringLiteral("vpn_disconnect"), props);
    }
    try {
        co_await m_mainEngine.stop();
    } catch (...) {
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
    m_tunShimActive = false;
}

QCoro::Task<> VpnService::shutdown()
{
    const QPointer<VpnService> self(this);
    co_await disconnect();
    while (self && m_teardowns > 0) co_await qCoro(this, &VpnService::teardownsSettled);
}

QCoro::Task<> VpnService::reconnect()
{
    // An imported session is repeated as it was; it never becomes an account session.
    const std::optional<QString> manualId = m_activeManualProfileId;
    const std::optional<QString> manualConfig = m_activeManualConfig;
    const QPointer<VpnService> self(this);
    co_await disconnect();
    if (!self) co_return;
    // A disconnect or another connect during the pause wins over this reconnect.
    const qint64 generation = m_connectGeneration;
    co_await m_clock.sleep(kReconnectPauseMs);
    if (!self) co_return;
    if (generation != m_connectGeneration || m_status != VpnStatus::disconnected) co_return;
    if (manualId && manualConfig) co_await connectWithRawConfig(*manualConfig, *manualId);
    else co_await connect();
}

// ---- profile selection ----

void VpnService::selectProfile(VpnProfile profile)
{
    m_userPickedProfile = true;
    const bool hadServerOnly = m_serverOnlyMode.has_value();
    const bool imported = m_activeManualProfileId.has_value();
    m_serverOnlyMode.reset();
    if (profile == m_profile && !hadServerOnly && !imported) return;
    m_profile = profile;
    m_smartRollback.reset();
    if (profile == VpnProfile::countries) startDetached(prefetchCountries(), QStringLiteral("впн: список стран"));
    if (m_status == VpnStatus::connected || m_status == VpnStatus::connecting) {
        m_pendingSwitchLabel = vpnProfileTitle(profile);
        // A built-in pick leaves the imported session: the reconnect is an account connect.
        m_activeManualProfileId.reset();
        m_activeManualConfig.reset();
        startDetached(reconnect(), QStringLiteral("впн: переподключение после смены профиля"));
        return;
    }
    notifyListeners();
}

void VpnService::selectProfileByMode(const QString& mode)
{
    if (const auto builtIn = vpnProfileByMode(mode)) {
        selectProfile(*builtIn);
        return;
    }
    m_userPickedProfile = true;
    if (m_serverOnlyMode == mode) return;
    m_serverOnlyMode = mode;
    m_profile = VpnProfile::main;
    _log(QStringLiteral("профиль сервера без пары в приложении: mode=") + mode
         + QStringLiteral(" (рисуем и подключаем по данным манифеста)"));
    notifyListeners();
}

void VpnService::maybeAdoptServerDefault()
{
    if (m_userPickedProfile || !m_profiles) return;
    const std::optional<ServerProfile> def = m_profiles->defaultProfile();
    if (!def) return;
    if (const auto builtIn = vpnProfileByMode(def->mode)) {
        if (*builtIn == m_profile && !m_serverOnlyMode) return;
        m_serverOnlyMode.reset();
        m_profile = *builtIn;
        m_smartRollback.reset();
        _log(QStringLiteral("adopting server-default profile: mode=") + def->mode + QStringLiteral(" (id=") + def->id
             + QStringLiteral(", category=") + def->category + QStringLiteral(")"));
    } else {
        if (m_serverOnlyMode == def->mode) return;
        m_serverOnlyMode = def->mode;
        m_profile = VpnProfile::main;
        _log(QStringLiteral("серверное умолчание — незнакомый профиль mode=") + def->mode);
    }
    notifyListeners();
}

void VpnService::onAuthChanged()
{
    const int now = int(m_auth.status());
    const std::optional<int> before = m_lastAuthStatus;
    m_lastAuthStatus = now;
    if (before == int(AuthStatus::ready) && now == int(AuthStatus::signedOut) && !m_activeManualProfileId
        && (m_status == VpnStatus::connected || m_status == VpnStatus::connecting)) {
        _log(QStringLiteral("вход закрыт — туннель аккаунта останавливаем"));
        startDetached(disconnect(), QStringLiteral("впн: отключение после выхода"));
    }
}

// ---- switches ----

QCoro::Task<> VpnService::setProxyMode(bool on)
{
    if (on == m_proxyMode) co_return;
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
    m_proxyMode = on;
    m_proxyFallbackSuggested = false;
    notifyListeners();
    if (m_status == VpnStatus::connected || m_status == VpnStatus::connecting) co_await reconnect();
}

QCoro::Task<> VpnService::setTlsFragmentOff(bool on)
{
    if (on == m_tlsFragmentOff) co_return;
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
    m_tlsFragmentOff = on;
    m_tlsFragmentSuggestionDismissed = false;
    _log(QStringLiteral("tls_fragment override: ") + (on ? QStringLiteral("OFF (stripped locally)") : QStringLiteral("restored")));
    notifyListeners();
    if (m_status == VpnStatus::connected || m_status == VpnStatus::connecting) co_await reconnect();
}

void VpnService::dismissDeviceLimit()
{
    if (!m_deviceLimitMessage) return;
    m_deviceLimitMessage.reset();
    notifyListeners();
}

void VpnService::dismissTlsFragmentSuggestion()
{
    if (m_tlsFragmentSuggestionDismissed) return;
    m_tlsFragmentSuggestionDismissed = true;
    notifyListeners();
}

void VpnService::dismissProxyFallbackSuggestion()
{
    if (!m_proxyFallbackSuggested) return;
    m_proxyFallbackSuggested = false;
    notifyListeners();
}

void VpnService::dismissProfileSubstitutionNotice()
{
    if (m_substitutionNoticeDismissed) return;
    m_substitutionNoticeDismissed = true;
    notifyListeners();
}

// ---- internal state changes ----

void VpnService::_setError(const QString& message)
{
    m_log.endAttempt(QStringLiteral("error: ") + message);
    m_status = VpnStatus::error;
    if (message == kNeedsAdminMarker) {
        m_needsAdmin = true;
        m_errorMessage = QStringLiteral("Для работы ВПН нужны права администратора.");
    } else if (message == kAdapterBusyMarker) {
        m_needsAdmin = false;
        m_errorMessage = QStringLiteral(
            "Сетевая часть компьютера ещё занята после прошлого подключения. Подождите минуту и нажмите «Подключить» "
            "снова. Если повторится — включите «Режим прокси» в Настройках.");
    } else {
        m_needsAdmin = false;
        m_errorMessage = message;
    }
    m_connectedAtMono.reset();
    m_uptimeMs = 0;
    _stopUptimeTimer();
    m_supervisor->stopQuota();
    if (m_pendingSwitchLabel) {
        const QString label = *m_pendingSwitchLabel;
        m_pendingSwitchLabel.reset();
        _emitLater([this, label]() { emit profileSwitchFailure(label); });
    }
    _resetConnectingFeedback();
    notifyListeners();
}

void VpnService::_markConnected()
{
    m_log.endAttempt(QStringLiteral("connected"));
    m_connectedAtMono = m_clock.monotonicMs();
    m_uptimeMs = 0;
    m_status = VpnStatus::connected;
    _startUptimeTimer();
    if (!m_displayedChannelTag && m_observations.outboundTag()) m_displayedChannelTag = m_observations.outboundTag();
    _resetConnectingFeedback();
    m_supervisor->start();
    m_selfCheck->start();
    if (m_profile == VpnProfile::hardBypass && !m_serverOnlyMode && !m_activeManualProfileId) m_supervisor->startQuota();
    m_pendingSwitchLabel.reset();
    notifyListeners();
}

void VpnService::_beginConnecting(const QString& attemptLine)
{
    m_status = VpnStatus::connecting;
    m_log.beginAttempt(attemptLine);
    m_errorMessage.reset();
    m_deviceLimitMessage.reset();
    m_servedMode.reset();
    m_askedMode.reset();
    m_localProxyPort.reset();
    m_systemProxyFailed = false;
    m_displayedChannelTag.reset();
    m_currentVariant.reset();
    m_currentBundle.reset();
    m_needsAdmin = false;
    m_proxyFallbackSuggested = false;
    m_substitutionNoticeDismissed = false;
}

void VpnService::_setConnectingPhase(ConnectingPhase phase)
{
    if (phase == m_connectingPhase) return;
    m_connectingPhase = phase;
    notifyListeners();
}

void VpnService::_verdict(const QString& code)
{
    m_verdictCode = code;
    _log(QStringLiteral("verdict: ") + code);
}

void VpnService::_resetConnectingFeedback()
{
    m_connectingPhase = ConnectingPhase::idle;
    m_connectingStartedAtMono.reset();
    m_connectingTicker->stop();
}

void VpnService::_startConnectingFeedback()
{
    m_connectingStartedAtMono = m_clock.monotonicMs();
    m_connectingPhase = ConnectingPhase::tunnelStarting;
    m_connectingTicker->stop();
    m_connectingTicker->start(kConnectingTickerMs);
}

void VpnService::_startUptimeTimer()
{
    m_uptimeTimer->stop();
    m_uptimeTimer->start(1000);
}

void VpnService::_stopUptimeTimer() { m_uptimeTimer->stop(); }

void VpnService::_resetAttemptObservations()
{
    m_verdictCode.reset();
    m_cascadeSteps.clear();
    m_tlsFragmentUnsupported = false;
    m_tlsFragmentSuggestionDismissed = false;
    m_capture.resetUnbaselined();
    m_observations.startAttempt();
}

qint64 VpnService::connectingElapsedMs() const
{
    if (!m_connectingStartedAtMono) return 0;
    return m_clock.monotonicMs() - *m_connectingStartedAtMono;
}

bool VpnService::_stillCurrent(qint64 generation) const
{
    return m_status == VpnStatus::connecting && generation == m_connectGeneration;
}

void VpnService::_emitLater(std::function<void()> emitter)
{
    QMetaObject::invokeMethod(this, std::move(emitter), Qt::QueuedConnection);
}

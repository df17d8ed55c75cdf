/*
 * Creates the application's services and the views QML sees, connects them, and runs the start and
 * the ways out. The constructor builds in dependency order; where a service needs one made later,
 * it gets a lambda that looks the member up when called. start() then runs _run(): device identity
 * and the host ring first, next a batch of operations left running, then the awaited bootstraps,
 * and last the steps that rely on those. From there on, signals for application state,
 * connectivity, forwarded links and end requests drive the same objects. Work nobody waits for
 * goes through startDetached with a label.
 */
#include "app_services.h"

#include <QDateTime>
#include <QQuickItem>
#include <memory>

#include "live_services.h"
#include "navigator.h"
#include "qml_account_live.h"
#include "qml_gate_live.h"
#include "qml_help_live.h"
#include "qml_home_live.h"
#include "qml_announcements_live.h"
#include "qml_payments_live.h"
#include "qml_settings_live.h"
#include "qml_module.h"
#include "qml_services.h"
#include "qml_support_live.h"
#include "qml_update_flow.h"
#include "qml_update_live.h"
#include "tray_qt.h"
#include "tray_service.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickWindow>
#include <QScreen>
#include <QSessionManager>
#include <QTimer>
#include <cstdio>

#include "account/account_service.h"
#include "account/auth_service.h"
#include "account/deeplink_auth_service.h"
#include "account/session_check.h"
#include "announcements/announcement_service.h"
#include "backend/app_config_service.h"
#include "backend/backend_host.h"
#include "backend/device_headers.h"
#include "backend/device_id.h"
#include "backend/device_registrar.h"
#include "backend/device_signature.h"
#include "connection/connection_history_service.h"
#include "connection/connectivity_policy.h"
#include "connection/failure_reasons.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "core/swallowed.h"
#include "elevation/elevated_task.h"
#include "engines/singbox_runner.h"
#include "engines/vpn_platform.h"
#include "engines/xray_runner.h"
#include "net/http_client.h"
#include "payments/payment_controller.h"
#include "platform/connectivity.h"
#include "platform/platform.h"
#include "platform/end_requests.h"
#include "platform/sealed_file_store.h"
#include "platform/tray_cleanup.h"
#include "privacy/recovery_tracker.h"
#include "profiles/manual_profile_service.h"
#include "profiles/profiles_service.h"
#include "storage/settings_service.h"
#include "storage/singbox_paths.h"
#include "storage/storage_service.h"
#include "storage/xray_paths.h"
#include "support/support_chat_service.h"
#include "telemetry/crash_props.h"
#include "telemetry/telemetry_service.h"
#include "update/update_service.h"

namespace {
// noquote() prints the text as it is; qDebug would otherwise put a QString in quotes and escape
// its special characters.
void debugLine(const QString& line) { qDebug().noquote() << line; }

// A missing value becomes a JSON null instead of a missing key, so the support context has the
// same keys every time.
Json nameOrNull(const std::optional<QString>& text) { return text ? Json(toStd(*text)) : Json(nullptr); }

// An absent header and an empty one both give nullopt, which nameOrNull() then turns into a JSON
// null.
std::optional<QString> headerOrNull(const char* name)
{
    const QString value = DeviceHeaders::headers().value(name);
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}
}

// Runs a task detached and brackets it with two marks in m_trace. "done:" means that the task has
// ended, not that it succeeded: an exception is reported and the mark still follows.
template <class T> void AppServices::_started(const QString& name, QCoro::Task<T>&& task)
{
    // A QCoro task begins as soon as it is created, so the operation has already run up to its
    // first suspension when this mark is written.
    m_trace << QStringLiteral("started:") + name;
    // The lambda captures nothing and takes all it needs as parameters. A coroutine keeps its
    // parameters in its own frame, while captures live in the lambda object, which is gone once
    // _started() returns.
    auto run = [](QPointer<AppServices> self, QString name, QCoro::Task<T> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            // Caught inside the wrapper, so that the exception does not skip the mark below.
            reportUncaught(QStringLiteral("старт: ") + name, std::current_exception());
        }
        // This object may have been destroyed while the task was suspended; the guarded pointer is
        // then null and the mark is dropped.
        if (self) self->m_trace << QStringLiteral("done:") + name;
    };
    startDetached(run(QPointer<AppServices>(this), name, std::move(task)), QStringLiteral("старт: ") + name);
}

// Adds a step to the trace and, for the benchmark, prints it with the wall-clock time in
// milliseconds. Printing is switched on in startAfterFirstFrame(), after the constructor has run,
// so the "build:" steps stand in the trace but not in that output.
void AppServices::_note(const QString& step)
{
    m_trace << step;
    if (m_printSteps) {
        std::printf("startup-step %lld %s\n", (long long)QDateTime::currentMSecsSinceEpoch(), qPrintable(step));
        // Output to a pipe is buffered in blocks; without the flush a reading process would get
        // the steps late and in bunches.
        std::fflush(stdout);
    }
}

// With a store given, the caller keeps its ownership and must let it outlive this object, because
// the storage works on it by reference. With null, a sealed file store is made here, and a
// non-empty m_ownStore later tells _run() to check that file for damage.
AppServices::AppServices(StartValues values, SecureStore* store, QObject* parent,
                         platform::ConnectivityMonitorOptions connectivity)
    : QObject(parent), m_values(std::move(values)), m_store(store)
{
    if (!m_store) {
        const QString dataDir = SingboxPaths::userDataDir();
        // On a first start the folder may not be there yet. mkpath() also creates missing parents
        // and accepts a folder that exists.
        QDir().mkpath(dataDir);
        m_ownStore = std::make_unique<SealedFileStore>(
            QDir(dataDir).filePath(QStringLiteral("secure_store.json")),
            makePlatformKeyProvider(QDir(dataDir).filePath(QStringLiteral("secure_store.key"))));
        m_store = m_ownStore.get();
    }
    // Has to come before the views below, which are given references taken from the service
    // pointers it fills.
    _build(std::move(connectivity));

    m_startup = std::make_unique<StartupFacade>(nullptr);
    m_authView = std::make_unique<LiveAuth>(*m_auth, *m_vpn, m_account.get(), m_storage.get(), m_support.get());
    m_vpnView = std::make_unique<LiveVpn>(*m_vpn);
    m_settingsView = std::make_unique<LiveSettings>(*m_settings);
    m_paymentsView = std::make_unique<LivePayments>(*m_payments, m_appConfig.get(), *m_account, *m_settings);
    m_accountView = std::make_unique<LiveAccount>(*m_auth, *m_account, *m_storage);
    m_gateView = std::make_unique<LiveGate>(*m_auth, *m_account, *m_deeplink, *m_storage, *m_appConfig, *m_update);
    m_importedView = std::make_unique<LiveImportedProfiles>(*m_manualProfiles, *m_vpn, *m_telemetry, Clock::system());
    m_settingsBridgeView = std::make_unique<LiveSettingsBridge>(*m_auth, *m_account, *m_vpn, *m_telemetry, *m_support);
    // Plain pointers: the services stay owned here, and the help view may use them only as long as
    // this object lives.
    ReportSources reportSources;
    reportSources.vpn = m_vpn.get();
    reportSources.auth = m_auth.get();
    reportSources.host = m_host.get();
    reportSources.manualProfiles = m_manualProfiles.get();
    reportSources.payments = m_payments.get();
    m_helpView = std::make_unique<LiveHelp>(reportSources, *m_account, [this](const QString& event, const Json& props) {
        m_telemetry->track(event, props);
    });
    m_supportView = std::make_unique<LiveSupport>(*m_support, SupportConnection::of(*m_vpn));
    m_homeView = std::make_unique<LiveHome>(*m_vpn, *m_auth, *m_profiles, *m_history, *m_storage, *m_telemetry, Clock::system());
    TelemetryService* telemetry = m_telemetry.get();
    m_updateView = std::make_unique<LiveUpdate>(
        *m_update, *m_storage, [telemetry](const QString& event, const Json& props) { telemetry->track(event, props); },
        Clock::system());
    AuthService* auth = m_auth.get();
    // Asked at each call, so the address follows the endpoints the account service has at that
    // moment and not those at construction.
    m_updateView->siteBase = [auth] { return auth->endpoints().webBase; };
    m_updateView->shutdown = [this] { return _shutdownForInstaller(); };
    // The settings tile and the administrator card reinstall for all users through one flow.
    LiveUpdate* updateView = m_updateView.get();
    m_settingsBridgeView->reinstall = [updateView] { return updateView->reinstall(); };
    m_homeView->reinstall = [updateView] { return updateView->reinstall(); };
    m_announcementsView = std::make_unique<LiveAnnouncements>(*m_announcements, *m_update, *m_storage);
}

AppServices::~AppServices()
{
    // The handler is global to the process. An object that did not install it leaves it alone, so
    // it does not remove one set by somebody else.
    if (m_ownsUncaughtHook) setUncaughtErrorHandler(nullptr);
}

// Every service once, in order, with the fields and listeners the others need of it. No
// operation starts here: the constructors do no I/O, and start() runs the rest.
void AppServices::_build(platform::ConnectivityMonitorOptions connectivity)
{
    _buildCore();
    _note(QStringLiteral("build:core"));
    // Not owned: the runner belongs to m_engine. The pointer is null when the mock is in use, and
    // goes on to _wireEngine() below.
    SingboxRunner* singbox = _buildEngines();
    _note(QStringLiteral("build:engines"));
    // The query is kept because the options are moved into the monitor, while _wireHostRing()
    // still needs the same source.
    const std::function<QStringList()> connectionKinds = _buildConnection(std::move(connectivity));
    _note(QStringLiteral("build:AuthService,ConnectionHistoryService,VpnService"));
    _buildUpdateTelemetryAndDeeplink();
    _note(QStringLiteral("build:UpdateService,ManualProfileService,SettingsService,TelemetryService,DeeplinkAuthService"));
    _buildSupport();
    _note(QStringLiteral("build:SupportChatService"));
    _buildDeviceRegistration();
    _note(QStringLiteral("build:DeviceRegistrar"));
    // Needs the registrar, the support chat and telemetry to exist already: the listeners capture
    // their plain pointers, which would be null any earlier.
    _wireAccountListeners();
    _buildSessionCheck();
    _note(QStringLiteral("build:SessionCheck"));
    _wireConfiguredHosts();
    _note(QStringLiteral("build:AppConfigService"));
    _buildAnnouncements();
    _note(QStringLiteral("build:AnnouncementService,ProfilesService"));
    _wireHostRing(connectionKinds);
    _wireConnectivity();
    _wireEngine(singbox);
    _note(QStringLiteral("build:wiring"));
    _buildPayments();
    _note(QStringLiteral("build:PaymentController"));
}

void AppServices::_buildCore()
{
    // Each of these rests on one made before it: the key and the host ring on the storage, the
    // signature on the key.
    m_storage = std::make_unique<StorageService>(*m_store);
    m_deviceKey = std::make_unique<StorageDeviceKey>(*m_storage);
    m_signature = std::make_unique<DeviceSignature>(*m_deviceKey, Clock::system());
    m_host = std::make_unique<BackendHost>(*m_storage);
}

// The bundled engines; without sing-box a mock stands in, without xray the hard-bypass
// profile is off. Answers the sing-box runner, if there is one.
SingboxRunner* AppServices::_buildEngines()
{
    SingboxRunner* singboxRunner = nullptr;
    if (const auto singbox = SingboxPaths::findSingboxExe()) {
        auto runner = std::make_unique<SingboxRunner>(*singbox);
        // Taken before the move below, which leaves the local pointer empty. The concrete type is
        // needed later for the runner's observation signal.
        singboxRunner = runner.get();
        m_engine = std::move(runner);
        debugLine(QStringLiteral("VpnPlatform: using SingboxProcessPlatform at ") + *singbox);
    } else {
        m_engine = std::make_unique<MockVpnPlatform>();
        debugLine(QStringLiteral("VpnPlatform: sing-box.exe not bundled, using MockVpnPlatform"));
    }
    // Without the file m_xray stays empty, and _buildConnection() passes that null on in the
    // connection manager's deps.
    if (const auto xray = XrayPaths::findXrayExe()) {
        m_xray = std::make_unique<XrayRunner>(*xray);
        debugLine(QStringLiteral("VpnPlatform: using XrayProcessPlatform at ") + *xray);
    } else {
        debugLine(QStringLiteral("VpnPlatform: xray.exe not bundled — hardBypass profile disabled"));
    }
    return singboxRunner;
}

// The connection manager's late fields go through its deps.
std::function<QStringList()> AppServices::_buildConnection(platform::ConnectivityMonitorOptions connectivity)
{
    m_auth = std::make_unique<AuthService>(*m_storage, *m_host);
    m_account = std::make_unique<AccountService>(*m_auth);
    m_account->openExternalUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    m_history = std::make_unique<ConnectionHistoryService>(*m_storage);
    m_settings = std::make_unique<SettingsService>(*m_storage);
    m_appConfig = std::make_unique<AppConfigService>(*m_storage);
    m_profiles = std::make_unique<ProfilesService>(*m_host, *m_storage, QStringLiteral("ru")); // settings not loaded yet
    m_policy = std::make_unique<ConnectivityPolicyService>(*m_host);
    // A caller may bring its own query; the default asks the system. It is filled in before the
    // copy on the next line, so the monitor, the connection manager and the host ring all ask one
    // source.
    if (!connectivity.query) connectivity.query = [] { return platform::connectionKinds(); };
    const std::function<QStringList()> connectionKinds = connectivity.query;
    // Owned through its QObject parent. It is therefore deleted after the unique_ptr members of
    // this class are gone, since a QObject deletes its children in its own base destructor.
    m_monitor = new platform::ConnectivityMonitor(Clock::system(), std::move(connectivity), this);
    VpnServiceDeps deps{.auth = *m_auth, .host = *m_host, .storage = *m_storage, .mainEngine = *m_engine};
    deps.xray = m_xray.get();
    deps.history = m_history.get();
    deps.connectivityPolicy = m_policy.get();
    // This and the next function read m_lastConnectivity when called. The connectivity handler and
    // _startOperations() keep it up to date.
    deps.networkKind = [this] { return networkKindOf(m_lastConnectivity); };
    deps.networkAvailable = [this] { return networkAvailableOf(m_lastConnectivity); };
    deps.settings = m_settings.get();
    deps.appConfig = m_appConfig.get();
    deps.profiles = m_profiles.get();
    // Telemetry is built only in the next step. Going through this finds it at the time of the
    // event; a pointer captured here would be null.
    deps.telemetry = [this](const QString& event, const Json& props) { m_telemetry->track(event, props); };
    // Ends when the registration has come to rest. ensureRegistered() alone is not enough, as it
    // returns at once while a pass is running; settled() then waits for that pass. The registrar
    // is built later, hence the check on each call.
    deps.deviceRegistration = [this]() -> QCoro::Task<> {
        if (!m_registrar) co_return;
        co_await m_registrar->ensureRegistered(); // at once when a pass is under way
        co_await m_registrar->settled();
    };
    // Answers whether a new registration worked, and false when there is no registrar to try one
    // with.
    deps.deviceKeyRefused = [this]() -> QCoro::Task<bool> {
        if (!m_registrar) co_return false;
        co_return co_await m_registrar->registerAgain();
    };
    VpnServiceOptions vpnOptions = VpnServiceOptions::defaults();
    vpnOptions.connectionKinds = connectionKinds;
    m_vpn = std::make_unique<VpnService>(std::move(deps), std::move(vpnOptions));
    return connectionKinds;
}

// Update, imported profiles, telemetry, deep-link sign-in.
void AppServices::_buildUpdateTelemetryAndDeeplink()
{
    m_update = std::make_unique<UpdateService>(*m_host, *m_storage);
    m_manualProfiles = std::make_unique<ManualProfileService>(*m_storage);
    AuthService* auth = m_auth.get();
    m_telemetry = std::make_unique<TelemetryService>(
        *m_host,
        [auth] {
            // Collected afresh on each call, so sign-in and sign-out show without telling
            // telemetry separately. The consent is copied only when a user is loaded: with a token
            // but no user yet, hasUser is false and the consent keeps its default.
            TelemetryAccount a;
            a.token = auth->token();
            a.hasUser = auth->user().has_value();
            if (a.hasUser) a.analyticsConsent = auth->user()->analyticsConsent;
            return a;
        },
        m_auth->sessionGuard());
    m_deeplink = std::make_unique<DeeplinkAuthService>(*m_storage);
}

// The support chat with its stores and the connection's context for a new thread.
void AppServices::_buildSupport()
{
    m_supportOutbox = std::make_unique<StorageSupportOutbox>(*m_storage);
    m_supportVideoDay = std::make_unique<StorageSupportVideoDay>(*m_storage);
    m_supportThreads = std::make_unique<StorageSupportThreads>(*m_storage);
    VpnService* vpn = m_vpn.get();
    auto context = [vpn] {
        Json c = Json::object();
        c["app_version"] = nameOrNull(headerOrNull("X-App-Version"));
        c["os_version"] = nameOrNull(headerOrNull("X-OS-Version"));
        // One copy of the state for all the fields below, so that they describe the same moment.
        const ConnectionState v = vpn->state();
        c["profile"] = toStd(vpnProfileName(v.profile));
        c["vpn_status"] = toStd(vpnStatusName(v.status));
        c["verdict_code"] = nameOrNull(v.verdictCode);
        // The engine of the variant in use wins. With no variant chosen, the engine that belongs
        // to the profile is named instead.
        c["engine"] = toStd(vpnEngineKindName(v.currentVariant ? v.currentVariant->engine : vpnProfileEngine(v.profile)));
        c["proxy_mode"] = v.proxyMode;
        c["tls_fragment_off"] = v.tlsFragmentOff;
        return c;
    };
    auto recovery = [this](const Json& props) { m_telemetry->track(QStringLiteral("recovery_path"), props); };
    // Looser than the session check's own tunnelUp, which also asks for a token and turns away
    // imported profiles.
    auto tunnelUp = [vpn] { return vpn->state().active(); };
    SupportChatOptions supportOptions;
    // Handed over as a plain pointer; the store remains a member here.
    supportOptions.threadsStore = m_supportThreads.get();
    m_support = std::make_unique<SupportChatService>(*m_host, *m_auth, context, recovery, *m_supportOutbox, tunnelUp,
                                                     *m_supportVideoDay, Clock::system(), supportOptions);
}

// Signed subscription requests, and the device registration with its own client.
void AppServices::_buildDeviceRegistration()
{
    m_vpn->setDeviceSignature(*m_signature);
    HttpClientOptions startupOptions;
    startupOptions.connectTimeoutMs = 10000;
    // Only 200 to 299 count as success: 204 passes, 302 and 404 do not.
    startupOptions.validateStatus = [](int status) { return status >= 200 && status < 300; };
    m_startupClient = std::make_unique<HttpClient>(startupOptions);
    m_startupClient->addInterceptor(std::make_shared<DeviceHeadersInterceptor>());
    // The same guard that telemetry was given, so both clients share one view of the session.
    m_startupClient->addInterceptor(m_auth->sessionGuard());
    m_registrationStore = std::make_unique<StorageDeviceRegistration>(*m_storage);
    AuthService* auth = m_auth.get();
    // The token is asked for at each use. At this point the account has not been loaded, and a
    // token copied now would miss every later sign-in.
    m_registrar = std::make_unique<DeviceRegistrar>(*m_host, *m_signature, *m_startupClient,
                                                    [auth] { return auth->token(); }, *m_registrationStore,
                                                    QStringLiteral("windows"));
}

// The account's listeners, in this order.
void AppServices::_wireAccountListeners()
{
    AuthService* auth = m_auth.get();
    VpnService* vpn = m_vpn.get();
    DeviceRegistrar* registrar = m_registrar.get();
    TelemetryService* telemetry = m_telemetry.get();
    SupportChatService* support = m_support.get();
    // A listener cannot await, so the registration runs detached. _startOperations() and the
    // connectivity handler ask for it as well.
    m_auth->addListener([registrar] { startDetached(registrar->ensureRegistered(), QStringLiteral("регистрация устройства")); });
    m_auth->addListener([support] { support->followAuth(); }, support);
    m_auth->addListener([telemetry, auth] { telemetry->onAuthTokenChanged(auth->token()); }, telemetry);
    m_auth->addListener([vpn] { vpn->onAuthChanged(); }, vpn);
}

// The session check, not running; it follows the connection and the account.
void AppServices::_buildSessionCheck()
{
    AuthService* auth = m_auth.get();
    VpnService* vpn = m_vpn.get();
    m_sessionCheck = std::make_unique<SessionCheck>(Clock::system());
    m_sessionCheck->check = [auth]() -> QCoro::Task<> { return auth->refresh(true); };
    // Up means a connected tunnel of the signed-in account. A tunnel through an imported profile,
    // or one still connecting, counts as not up.
    m_sessionCheck->tunnelUp = [auth, vpn] {
        const ConnectionState v = vpn->state();
        return auth->token().has_value() && !v.activeManualProfileId.has_value() && v.status == VpnStatus::connected;
    };
    m_sessionCheck->signedIn = [auth] { return auth->token().has_value(); };
    SessionCheck* sessionCheck = m_sessionCheck.get();
    // Both listeners are added after the three callbacks are set, so a sync() they trigger finds
    // all of them in place.
    m_vpn->addListener([sessionCheck] { sessionCheck->sync(); }, sessionCheck);
    m_auth->addListener([sessionCheck] { sessionCheck->sync(); }, sessionCheck);
}

// The host ring reads the signed configuration's sub hosts at each call.
void AppServices::_wireConfiguredHosts()
{
    AppConfigService* appConfig = m_appConfig.get();
    m_host->liveHosts = [appConfig]() -> std::optional<QStringList> {
        // The answer is a list in every case: a configuration without sub hosts gives an empty
        // list, not nullopt.
        QStringList bases;
        for (const SubHost& h : appConfig->current().subHosts) bases << h.base;
        return bases;
    };
}

// Announcements, and the connection manager following the profiles' server default.
void AppServices::_buildAnnouncements()
{
    m_announcements = std::make_unique<AnnouncementService>(*m_host, *m_storage);
    VpnService* vpn = m_vpn.get();
    m_profiles->addListener([vpn] { vpn->maybeAdoptServerDefault(); }, vpn);
}

// The host ring's failovers go to telemetry; it asks the system whether the network is up.
void AppServices::_wireHostRing(const std::function<QStringList()>& connectionKinds)
{
    TelemetryService* telemetry = m_telemetry.get();
    // The handles of this connection and the next are kept for wiringGaps(): after a failed
    // connect() the handle converts to false.
    m_failoverRoute = connect(m_host.get(), &BackendHost::failedOver, this, [telemetry](int from, int to, const QString& reason) {
        Json p = Json::object();
        p["from_host_idx"] = from;
        p["to_host_idx"] = to;
        p["reason"] = toStd(reason);
        telemetry->track(QStringLiteral("failover_triggered"), p);
    });
    m_roundFailedRoute = connect(m_host.get(), &BackendHost::roundFailed, this,
            [telemetry](int hostsTried, const QString& reason, const QString& network, int pauseSeconds) {
                Json p = Json::object();
                p["hosts_tried"] = hostsTried;
                p["reason"] = toStd(reason);
                p["network"] = toStd(network);
                p["pause_s"] = pauseSeconds;
                telemetry->track(QStringLiteral("failover_round_failed"), p);
            });
    // The answer has three values: up, down, or nullopt when the kinds do not settle it. The query
    // is captured by copy, because the parameter is a reference that ends with this function.
    m_host->osNetworkUp = [connectionKinds]() -> QCoro::Task<std::optional<bool>> { co_return osNetworkState(connectionKinds()); };
}

// The connectivity stream: the host ring, the connection manager, and a registration
// skipped while the system reported no network.
void AppServices::_wireConnectivity()
{
    BackendHost* host = m_host.get();
    VpnService* vpn = m_vpn.get();
    DeviceRegistrar* registrar = m_registrar.get();
    connect(m_monitor, &platform::ConnectivityMonitor::kindsChanged, this, [this, host, vpn, registrar](const QStringList& kinds) {
        // Stored first: the connection manager's networkKind and networkAvailable read this field,
        // and they must see the new kinds when onConnectivityChanged() runs below.
        m_lastConnectivity = kinds;
        // Known to be up, the host ring is told and a registration is tried. Known to be down, the
        // host ring is told but no registration starts. Undecided (nullopt), neither happens. The
        // connection manager gets the raw kinds in all three cases.
        const auto up = osNetworkState(kinds);
        if (up) host->networkChanged(up);
        vpn->onConnectivityChanged(kinds);
        if (up.value_or(false)) startDetached(registrar->ensureRegistered(), QStringLiteral("регистрация устройства"));
    });
}

// The engine's observations reach the connection manager.
void AppServices::_wireEngine(SingboxRunner* singbox)
{
    // With the mock engine there is no runner and nothing to connect.
    if (singbox) connect(singbox, &SingboxRunner::observation, m_vpn.get(), &VpnService::onSingboxObservation);
}

// Payments, built here so the window's singletons can reach them.
void AppServices::_buildPayments()
{
    m_payStore = std::make_unique<StoragePayStore>(*m_storage);
    m_payments = std::make_unique<PaymentController>(*m_host, *m_auth, *m_payStore);
    m_payments->onPaid = [this]() -> QCoro::Task<> {
        // A failed profile refresh must not hold back the window: the error ends here and
        // foregroundWindow() still runs.
        try {
            co_await m_auth->refreshUser();
        } catch (...) {
            swallowed(QStringLiteral("оплата: профиль"), std::current_exception());
        }
        co_await foregroundWindow();
    };
    m_payments->localeName = [] { return QLocale().name(); };
    m_payments->screenSize = []() -> std::optional<QSizeF> {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return std::nullopt;
        // size() is in device-independent pixels, so the ratio turns it into physical ones: 1280 x
        // 720 at a ratio of 1.5 gives 1920 x 1080.
        return QSizeF(screen->size()) * screen->devicePixelRatio();
    };
}

// Names the services, callbacks and signal connections that are not in place; an empty list means
// that each one checked here is. It changes nothing and can be called at any time after
// construction.
QStringList AppServices::wiringGaps() const
{
    QStringList gaps;
    // Adds the name only when the thing is missing, so the list keeps the order of the calls
    // below.
    const auto need = [&gaps](bool present, const char* name) {
        if (!present) gaps << QString::fromLatin1(name);
    };
    need(m_storage != nullptr, "StorageService");
    need(m_signature != nullptr, "DeviceSignature");
    need(m_host != nullptr, "BackendHost");
    need(m_auth != nullptr, "AuthService");
    need(m_account != nullptr, "AccountService");
    need(m_history != nullptr, "ConnectionHistoryService");
    need(m_vpn != nullptr, "VpnService");
    need(m_update != nullptr, "UpdateService");
    need(m_manualProfiles != nullptr, "ManualProfileService");
    need(m_settings != nullptr, "SettingsService");
    need(m_telemetry != nullptr, "TelemetryService");
    need(m_deeplink != nullptr, "DeeplinkAuthService");
    need(m_support != nullptr, "SupportChatService");
    need(m_policy != nullptr, "ConnectivityPolicyService");
    need(m_registrar != nullptr, "DeviceRegistrar");
    need(m_sessionCheck != nullptr, "SessionCheck");
    need(m_appConfig != nullptr, "AppConfigService");
    need(m_announcements != nullptr, "AnnouncementService");
    need(m_profiles != nullptr, "ProfilesService");
    need(m_payments != nullptr, "PaymentController");
    // The inner parts are looked at only if the object exists. If it does not, its own name is in
    // the list already, and reading through the null pointer would crash. The session check and
    // payments below follow the same pattern.
    if (m_host) {
        need(bool(m_host->liveHosts), "BackendHost.liveHosts");
        need(bool(m_host->osNetworkUp), "BackendHost.osNetworkUp");
        need(bool(m_failoverRoute), "BackendHost.onFailover");
        need(bool(m_roundFailedRoute), "BackendHost.onRoundFailed");
    }
    if (m_sessionCheck) {
        need(bool(m_sessionCheck->check), "SessionCheck.check");
        need(bool(m_sessionCheck->tunnelUp), "SessionCheck.tunnelUp");
        need(bool(m_sessionCheck->signedIn), "SessionCheck.signedIn");
    }
    if (m_payments) {
        need(bool(m_payments->onPaid), "PaymentController.onPaid");
        need(bool(m_payments->localeName), "PaymentController.localeName");
    }
    // The reinstall for all users, from the settings tile and from the administrator card.
    if (m_settingsBridgeView) need(bool(m_settingsBridgeView->reinstall), "SettingsBridge.reinstall");
    // Both reinstall functions are set at the end of the constructor, after the update view they
    // call has been made.
    if (m_homeView) need(bool(m_homeView->reinstall), "Home.reinstall");
    return gaps;
}

// Gives QML plain pointers to the views. They stay owned by this object, which therefore has to
// live as long as QML uses them.
void AppServices::exposeToQml()
{
    StartupFacade::provide(m_startup.get());
    AuthFacade::provide(m_authView.get());
    VpnFacade::provide(m_vpnView.get());
    SettingsFacade::provide(m_settingsView.get());
    PaymentsFacade::provide(m_paymentsView.get());
    AccountFacade::provide(m_accountView.get());
    GateFacade::provide(m_gateView.get());
    ImportedProfilesFacade::provide(m_importedView.get());
    SettingsBridge::provide(m_settingsBridgeView.get());
    HelpFacade::provide(m_helpView.get());
    SupportFacade::provide(m_supportView.get());
    HomeFacade::provide(m_homeView.get());
    UpdateFacade::provide(m_updateView.get());
    AnnouncementsFacade::provide(m_announcementsView.get());
}

// Takes no ownership. There may be no window at all, so foregroundWindow() and the sign-out
// handler test the pointer before they use it.
void AppServices::setWindow(QQuickWindow* window) { m_window = window; }

QCoro::Task<> AppServices::shutdown()
{
    // The window goes with the UI engine after this: nothing watches it any more.
    if (m_trayWindow) m_trayWindow->release();
    co_await m_vpn->shutdown();
}

// Two sources lead to the same exit: the platform's own end requests, and Qt's signal that the
// user session is closing. Several may arrive for one shutdown; _onEndRequest() acts on the first.
void AppServices::quitOnEndRequests()
{
    connect(&platform::EndRequests::listen(), &platform::EndRequests::requested, this, &AppServices::_onEndRequest);
    // The session manager is not used: the end of the session is neither cancelled nor questioned,
    // the exit just begins.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { _onEndRequest(QStringLiteral("конец сеанса")); });
}

void AppServices::_onEndRequest(const QString& what)
{
    // A second request while the first one ends the process changes nothing.
    if (m_endRequested) return;
    // Set before the exit is started, because the coroutine runs at once up to its first
    // suspension and another request could arrive during its wait.
    m_endRequested = true;
    qDebug().noquote() << QStringLiteral("main: система просит завершиться (%1) — выходим, как по «Выйти»").arg(what);
    startDetached(_quitForEndRequest(), QStringLiteral("выход по запросу системы"));
}

QCoro::Task<> AppServices::_quitForEndRequest()
{
    const VpnStatus status = m_vpn->state().status;
    // A connection still being set up counts too, since it also has to be taken down before the
    // process ends.
    const bool working = status == VpnStatus::connected || status == VpnStatus::connecting;
    // With the tray service there: its quit, exactly as the menu's.
    if (m_tray) {
        co_await m_tray->quit(working);
        co_return;
    }
    // The wait below can last seconds, and this object may be gone when it ends.
    QPointer<AppServices> self(this);
    if (working) {
        // The disconnect gets a limited time. awaitWithin() answers false when the limit passes;
        // that and an exception are both logged, and the exit goes on either way, so a hanging
        // engine cannot keep the process alive here.
        try {
            if (!co_await awaitWithin(m_vpn->disconnect(), TrayService::kQuitDisconnectLimitMs, Clock::system()))
                qDebug().noquote() << "main: выход без чистого отключения — TimeoutException after 5 s";
        } catch (...) {
            qDebug().noquote() << "main: выход без чистого отключения — " + errorText(std::current_exception());
        }
    }
    if (self) QCoreApplication::quit();
}

// Returns without waiting for the start to complete. Its end shows as setReady(true) on the
// start-up view and as the finished() signal.
void AppServices::start() { startDetached(_run(), QStringLiteral("старт приложения")); }

// The operations of the build that are only started, one after another without a pause, so
// that none resumes before all are under way.
void AppServices::_startOperations()
{
    _started(QStringLiteral("purgeExpiredLoginKey"), m_deeplink->purgeExpiredLoginKey());
    _started(QStringLiteral("pendingRefCode"), m_gateView->loadStored());
    m_support->startBackgroundPolling();
    _started(QStringLiteral("loadOutbox"), m_support->loadOutbox());
    _started(QStringLiteral("flushQueuedReports"), m_vpn->flushQueuedReports());
    // Emptied before the monitor starts, so no older value can pass for the result of the first
    // check.
    m_lastConnectivity.clear();
    m_monitor->start(); // the first check; its answer and every later change replace lastConnectivity
    // Copied directly as well, so the field is right after this line whether or not the start gave
    // a signal.
    m_lastConnectivity = m_monitor->kinds();
    _started(QStringLiteral("ensureRegistered"), m_registrar->ensureRegistered());
    // Not run through _started(), so the mark is written by hand on the next line, and no
    // "done:policy" ever follows it.
    m_policy->bootstrap();
    m_trace << QStringLiteral("started:policy");
    _started(QStringLiteral("appConfig"), m_appConfig->bootstrap());
    _started(QStringLiteral("announcements"), m_announcements->refresh());
    _started(QStringLiteral("profiles"), m_profiles->bootstrap());
    _note(QStringLiteral("end:started"));
}

// The whole start as one sequence; the order is part of its meaning, since each stage uses what
// the earlier ones loaded. Only a store made by this object is checked for damage, not one the
// caller passed in.
QCoro::Task<> AppServices::_run()
{
    // A damaged store is set aside at once, so the sign-in screen can say why it shows.
    if (m_ownStore) {
        // An error in the check itself does not stop the start; the storage is then used as it is.
        try {
            const QStringList setAside = co_await m_ownStore->setAsideIfDamaged();
            if (!setAside.isEmpty()) {
                qWarning().noquote() << "secure store damaged, set aside as" << setAside.join(QStringLiteral(", "));
                // The notice shows the bare file name of the first file set aside, without its
                // folder. The full list is in the log line above.
                m_startup->setStoreNotice(QStringLiteral("Сохранённые данные были повреждены, поэтому вход сброшен. "
                                                         "Войдите снова. Повреждённый файл сохранён рядом: ")
                                          + QFileInfo(setAside.first()).fileName());
            }
        } catch (...) {
            swallowed(QStringLiteral("старт: проверка хранилища"), std::current_exception());
        }
    }

    // ---- identity: device identity and the host ring
    _note(QStringLiteral("await:DeviceId"));
    // The installation's id, the headers and the device name are complete before any operation
    // starts, because requests sent later carry them.
    co_await DeviceId::ensure(*m_storage);
    co_await DeviceHeaders::ensure();
    const std::optional<QString> deviceName = co_await m_storage->readDeviceName();
    DeviceHeaders::setDeviceName(deviceName);
    _note(QStringLiteral("await:DeviceSignature"));
    // The signing key can supply its own device id, which then replaces the one in effect. If the
    // key cannot be had, or the id is empty, the earlier id stays and the start goes on.
    try {
        const DeviceIdentity identity = co_await m_signature->identity();
        if (!identity.deviceId.isEmpty()) setEffectiveDeviceId(identity.deviceId);
    } catch (const std::exception& e) {
        debugLine(QStringLiteral("main: ключ устройства не поднялся (") + QString::fromUtf8(e.what())
                  + QStringLiteral(") — остаёмся на прежнем имени установки"));
    }
    _note(QStringLiteral("await:BackendHost"));
    // Awaited, because the operations started next are built on the host ring and would otherwise
    // find it not loaded.
    co_await m_host->bootstrap();

    // ---- started operations
    _startOperations();

    // ---- bootstraps
    _note(QStringLiteral("await:bootstraps"));
    // One after another, the account first: the later services and the listeners ask it for the
    // token and the user.
    co_await m_auth->bootstrap();
    co_await m_vpn->bootstrap();
    co_await m_manualProfiles->bootstrap();
    co_await m_settings->bootstrap();
    co_await m_history->bootstrap();
    // Started but not awaited, so a slow answer does not delay the first usable screen.
    _started(QStringLiteral("update"), m_update->bootstrap());
    // Begins once the account is loaded, which telemetry reads for token and consent, and before
    // the events tracked below.
    m_telemetry->start();
    _note(QStringLiteral("end:bootstraps"));

    // ---- after the bootstraps
    co_await ElevatedTask::collectWorkerFailures();
    // Draining follows the collection just above, so failures found there are included. They go
    // out under the same event name as those from _resolvePendingRecovery().
    for (const RecoveryEvent& event : ElevatedTask::drainEvents())
        m_telemetry->track(QStringLiteral("recovery_path"), event.props());
    Json open = Json::object();
    open["cold_start"] = true;
    m_telemetry->track(QStringLiteral("app_open"), open);
    _started(QStringLiteral("resolvePendingRecovery"), _resolvePendingRecovery());
    // Connected only now, so an activation during the start does not set off a session check on
    // services still loading. Telemetry listens on its own connection.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &AppServices::onApplicationStateChanged);
    connect(qApp, &QGuiApplication::applicationStateChanged, m_telemetry.get(), &TelemetryService::onApplicationStateChanged);

    // Taken before the listener is added, and after the account was loaded: a restored session
    // counts as signed in, so its first sign-out is recognised.
    m_hadToken = m_auth->token().has_value();
    m_auth->addListener([this] { _onAuthChangedForSignOut(); }, this);
    _started(QStringLiteral("resumePending"), m_payments->resumePending());

    // A payment return needs no step of its own here, since resumePending() has just been started.
    // Any other link is treated as a sign-in link.
    if (m_values.uri) {
        if (isPayReturnUri(*m_values.uri)) debugLine(QStringLiteral("main: pay/return on cold start — nothing to poll"));
        else _started(QStringLiteral("coldStartLink"), processDeeplink(*m_values.uri));
    }
    _note(QStringLiteral("end:afterBootstraps"));
    // Later changes of the connection kinds: loading the system's notifier waits until the
    // first screen is built, and its first read catches a change made since the first check.
    QTimer::singleShot(0, m_monitor, &platform::ConnectivityMonitor::follow);
    m_startup->setReady(true);
    // Set before the signal, so a slot that asks finds the start already marked as finished.
    m_finished = true;
    emit finished();
}

// Takes the recovery mark a previous run may have left in the storage and sends it as an event.
// With no mark nothing is sent, and an error ends in a log line without touching the rest of the
// start.
QCoro::Task<> AppServices::_resolvePendingRecovery()
{
    try {
        const bool afterElevation = m_values.afterElevation;
        const std::optional<RecoveryEvent> event =
            co_await takePendingRecovery(*m_storage, afterElevation, platform::packageInfo().version, m_values.lockWaitMs,
                                         QDateTime::currentDateTimeUtc(), [] { return ElevatedTask::isTrustedLocation(); });
        if (event) m_telemetry->track(QStringLiteral("recovery_path"), event->props());
    } catch (const std::exception& e) {
        debugLine(QStringLiteral("recovery: не удалось разобрать отметку — ") + QString::fromUtf8(e.what()));
    }
}

// Acts only on the step from a token to none. Signing in (none to token) and replacing one token
// by another change nothing but the remembered value.
void AppServices::_onAuthChangedForSignOut()
{
    const bool hasToken = m_auth->token().has_value();
    if (m_hadToken && !hasToken) {
        m_payments->resetForSignOut();
        // After the next frame, so the screens have seen the signed-out state.
        auto pop = [] {
            // Looked up when the frame has passed and not captured earlier, as the navigator may
            // be gone by then.
            if (Navigator* nav = Navigator::instance()) nav->popToFirst();
        };
        // Connected before update() below asks for the frame. Qt Quick may emit frameSwapped from
        // its render thread; with this object as context the function runs in this object's
        // thread.
        if (m_window) connect(m_window.data(), &QQuickWindow::frameSwapped, this, pop, Qt::SingleShotConnection);
        else QTimer::singleShot(0, this, pop);
        // An idle scene draws nothing, so without this request the signal awaited above might not
        // come until something else changed on screen.
        if (m_window) m_window->update();
    }
    m_hadToken = hasToken;
}

// Has nothing to wait for, but is a coroutine so that callers can await it or start it detached
// like the others.
QCoro::Task<> AppServices::foregroundWindow()
{
    if (QQuickWindow* w = m_window.data()) {
        w->show();
        w->raise();
        w->requestActivate();
        // Setting and clearing the topmost flag lifts the window above the others without keeping
        // it there. Windows can refuse activation to a process in the background, so
        // requestActivate() alone may not bring it forward.
        w->setFlag(Qt::WindowStaysOnTopHint, true);
        w->setFlag(Qt::WindowStaysOnTopHint, false);
        w->show();
    }
    // Also reached with no window set; the session check is told in either case.
    m_sessionCheck->onWindowShown();
    co_return;
}

// Completes a sign-in from a link: the deep-link service turns it into a payload, the account
// service takes over the session, and the window comes forward. The link is taken by value because
// the coroutine outlives the caller's variable.
QCoro::Task<> AppServices::processDeeplink(QUrl uri)
{
    debugLine(QStringLiteral("main: processing deep-link URI: ") + DeeplinkAuthService::maskAuthUri(uri));
    // Collected here and shown after the try block, so each failed attempt gives a single message.
    // The user sees a general text; the details go to the log.
    std::optional<QString> failure;
    try {
        const DeeplinkAuthPayload payload = co_await m_deeplink->handleDeepLink(uri);
        co_await m_auth->applyDeeplinkSession(payload.newUser, payload.sessionToken, payload.userId);
        debugLine(QStringLiteral("main: deep-link login OK, userId=%1, newUser=%2")
                      .arg(payload.userId)
                      .arg(payload.newUser ? QStringLiteral("true") : QStringLiteral("false")));
        co_await foregroundWindow();
    } catch (const DeeplinkAuthException& e) {
        debugLine(QStringLiteral("main: deep-link login failed: ") + e.text());
        // This one kind gets a text of its own: the link belongs to an earlier attempt, and
        // pressing sign-in again helps. Other kinds get the general advice to retry.
        failure = e.kind() == DeeplinkAuthErrorKind::rpkMismatch
                      ? QStringLiteral("Эта ссылка устарела — нажмите «Войти» ещё раз.")
                      : QStringLiteral("Вход не удался, попробуйте ещё раз.");
    } catch (const std::exception& e) {
        debugLine(QStringLiteral("main: deep-link login failed: ") + QString::fromUtf8(e.what()));
        failure = QStringLiteral("Вход не удался, попробуйте ещё раз.");
    }
    if (failure) m_auth->surfaceDeeplinkError(*failure);
}

// Sorts a link handed over by another start of the program, testing in this order: a bare request
// to show the window, a return from payment, and otherwise a sign-in link. The first two return
// early so that they never reach the sign-in code.
void AppServices::onForwardedUri(const QUrl& uri)
{
    // QUrl stores scheme and host in lower case, so the plain comparison also matches a link
    // written in capitals.
    if (uri.scheme() == QLatin1String("trevalune") && uri.host() == QLatin1String("show")) {
        debugLine(QStringLiteral("main: another start asked for the window — brought to the front"));
        startDetached(foregroundWindow(), QStringLiteral("окно вперёд"));
        return;
    }
    if (isPayReturnUri(uri)) {
        startDetached(foregroundWindow(), QStringLiteral("окно вперёд"));
        // Only a payment waiting for its outcome is checked. In another stage the return link just
        // brings the window forward.
        if (m_payments->stage() == PayStage::awaitingSbp || m_payments->stage() == PayStage::awaitingBrowser)
            startDetached(m_payments->checkNow(), QStringLiteral("оплата: проверка"));
        return;
    }
    startDetached(processDeeplink(uri), QStringLiteral("вход по ссылке"));
}

void AppServices::installErrorHooks(QQmlEngine& engine)
{
    TelemetryService* telemetry = m_telemetry.get();
    connect(&engine, &QQmlEngine::warnings, this, [telemetry](const QList<QQmlError>& errors) {
        for (const QQmlError& e : errors) {
            // The place as url and line, for example "Main.qml:42". Each warning in the batch
            // becomes an event of its own.
            const QString where = e.url().toString() + QLatin1Char(':') + QString::number(e.line());
            telemetry->track(QStringLiteral("crash"), crashProps(e.description(), kCrashTypeUi, where));
        }
    });
    installUncaughtErrorHook();
}

void AppServices::installUncaughtErrorHook()
{
    // An error that escaped a started operation: its text, and the operation as the place
    // it escaped from (there is no stack to give).
    QPointer<TelemetryService> telemetry(m_telemetry.get());
    setUncaughtErrorHandler([telemetry](const QString& description, const std::exception_ptr& error) {
        // The handler is global, so it holds a guarded pointer and does nothing once telemetry is
        // gone.
        if (telemetry) telemetry->track(QStringLiteral("crash"), crashProps(errorText(error), kCrashTypeUnhandled, description));
    });
    // Tells the destructor that the handler is this object's to remove.
    m_ownsUncaughtHook = true;
}

void AppServices::onApplicationStateChanged(Qt::ApplicationState state)
{
    // Other states, such as hidden or inactive, need nothing here; telemetry gets them through its
    // own connection.
    if (state != Qt::ApplicationActive) return;
    // Back from the background: a handed-off sign-in refreshes the profile, else the session check.
    if (m_auth->consumePendingHandoff()) startDetached(m_auth->refreshUser(), QStringLiteral("профиль после возврата"));
    else m_sessionCheck->onWindowShown();
}

// Puts off the start until the window has shown its first frame, so the start work does not delay
// it. With no window no frame would ever come, and the start begins at once.
void AppServices::startAfterFirstFrame(QQuickWindow* window, bool printFirstFrame)
{
    setWindow(window);
    if (!window) {
        start();
        return;
    }
    const bool viaTask = m_values.arguments.contains(QStringLiteral("--via-task"));
    if (printFirstFrame) {
        // Set, and the frame printer connected, before the start is hooked up below: slots run in
        // the order of their connection, so the first frame is printed ahead of the first start
        // step.
        m_printSteps = true;
        _printFramesUntilComplete(window);
    }
    // Single-shot, since the signal comes with every frame and the start must run once. A launch
    // through the task is confirmed here, when a frame has really been shown.
    connect(window, &QQuickWindow::frameSwapped, this, [this, viaTask]() {
        if (viaTask) startDetached(ElevatedTask::confirmStarted(), QStringLiteral("запуск через задачу"));
        // After the frame is on screen, not inside its swap.
        QTimer::singleShot(0, this, &AppServices::start);
    }, Qt::SingleShotConnection);
}

// For the start-up benchmark: the wall-clock time of the first frame, and of the first frame
// that shows a complete screen (the sign-in form, or home with its subscription card and its
// button), with the number of frames it took.
void AppServices::_printFramesUntilComplete(QQuickWindow* window)
{
    // An item counts as shown when it is found, visible and has an area. One not yet created, or
    // laid out with zero width, does not.
    const auto shown = [window](const char* name) {
        const auto* item = qobject_cast<const QQuickItem*>(QmlModule::findObject(window, QLatin1String(name)));
        return item && item->isVisible() && item->width() > 0 && item->height() > 0;
    };
    // Shared, because the slot goes on using the counter after this function has returned.
    auto frames = std::make_shared<int>(0);
    // Allocated before the connection exists, so the lambda can hold the place where its own
    // handle will be put and disconnect itself later.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(window, &QQuickWindow::frameSwapped, this, [shown, frames, connection]() {
        // Read first, so that looking for items and printing do not add to the measured time.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (++*frames == 1) std::printf("first-frame %lld\n", (long long)now);
        std::printf("frame %lld %d\n", (long long)now, *frames);
        // The sign-in form is tested first, then home; while neither is complete the pointer stays
        // null and counting goes on. If home is first complete in the seventh frame, the line
        // printed ends in "home 7".
        const char* screen = shown("signInButton") && shown("usernameField") && shown("passwordField") ? "signIn"
                             : shown("connectButton") && shown("subscriptionCard")                     ? "home"
                                                                                                       : nullptr;
        if (screen) {
            std::printf("screen-complete %lld %s %d\n", (long long)now, screen, *frames);
            QObject::disconnect(*connection);
        }
        std::fflush(stdout);
    });
}

// Clears icons left by dead processes, builds the tray window and the tray service, and connects
// them with the connection manager and updates. A failed clean-up is passed over, as the tray
// works without it.
QCoro::Task<> AppServices::startTray(QQuickWindow* window)
{
    try {
        platform::tray::purgeDeadTrayIcons();
    } catch (...) {
        swallowed(QStringLiteral("трей: очистка мёртвых значков"), std::current_exception());
    }
    m_trayWindow = std::make_unique<QtTrayWindow>(window, [] { QCoreApplication::quit(); });
    m_tray = std::make_unique<TrayService>(std::make_unique<QtTrayIcon>(), *m_trayWindow, Clock::system());
    m_tray->iconFolder = QDir(SingboxPaths::appDir()).filePath(QStringLiteral("images"));
    // The hooks are set before bootstrap() at the end, so the tray's first events find them
    // filled.
    m_tray->confirmClose = [this] { return _confirmClose(); };
    m_tray->beforeHide = [this] { return _beforeHide(); };
    SessionCheck* sessionCheck = m_sessionCheck.get();
    m_tray->onShown = [sessionCheck] { sessionCheck->onWindowShown(); };

    VpnService* vpn = m_vpn.get();
    UpdateService* update = m_update.get();
    // The tray gets functions that read the state when called, not copies that would grow stale.
    TrayConnection connection;
    connection.events = vpn;
    connection.status = [vpn] { return vpn->state().status; };
    connection.connect = [vpn] { return vpn->connect(); };
    connection.disconnect = [vpn] { return vpn->disconnect(); };
    connection.proxyCaptureActive = [vpn] { return vpn->state().proxyCaptureActive(); };
    TrayUpdates updates;
    updates.events = update;
    updates.lastResult = [update] { return update->lastResult(); };
    co_await m_tray->bootstrap(std::move(connection), std::move(updates));
}

// Has three outcomes: the person's yes or no, or nullopt when the dialog went away without a
// choice. When there is no navigator or it has no context, nobody can be asked and the answer is
// true.
QCoro::Task<std::optional<bool>> AppServices::_confirmClose()
{
    Navigator* nav = Navigator::instance();
    if (!nav || !nav->hasContext()) co_return true;
    // Taken before the dialog opens, which is told the state as it was then.
    const bool active = m_vpn->state().active();
    QVariantMap properties;
    properties.insert(QStringLiteral("vpnActive"), active);
    const QVariant answer = co_await nav->ask(Route::CloseConfirmDialog, properties);
    if (!answer.isValid() || answer.typeId() != QMetaType::Bool) co_return std::nullopt;
    co_return answer.toBool();
}

// Shows the notice about the active proxy capture before the window hides to the tray, and only
// once, remembered in the storage.
QCoro::Task<> AppServices::_beforeHide()
{
    if (!m_vpn->state().proxyCaptureActive()) co_return;
    const bool shown = co_await m_storage->readTrayCaptureNoticeShown();
    if (shown) co_return;
    // Written before the dialog opens, so a second hide during it, or an end of the process, does
    // not bring the notice up again.
    co_await m_storage->writeTrayCaptureNoticeShown();
    if (Navigator* nav = Navigator::instance(); nav && nav->hasContext())
        co_await nav->ask(Route::CaptureNoticeDialog);
}

// Supplies the steps for closing down ahead of an installer; shutdownForInstaller() decides their
// sequence and timing.
QCoro::Task<> AppServices::_shutdownForInstaller()
{
    InstallShutdown steps;
    VpnService* vpn = m_vpn.get();
    // Only fully disconnected counts as idle. A connection that is still being set up is not.
    steps.connectionIdle = [vpn] { return vpn->state().status == VpnStatus::disconnected; };
    steps.disconnect = [vpn] { return vpn->disconnect(); };
    // The steps run while the application is being taken apart, so those that use this object
    // check that it is still there.
    QPointer<AppServices> self(this);
    // An ordinary function that hands back a task. Without a tray it returns nextTurn(), so the
    // caller has something to await in both cases.
    steps.removeTrayIcon = [self]() -> QCoro::Task<> {
        if (self && self->m_tray) return self->m_tray->dispose();
        return nextTurn();
    };
    steps.destroyWindow = [self] {
        if (self && self->m_trayWindow) {
            // Lifted before destroy(), so the habit of hiding to the tray does not stand in the
            // way of the window's end.
            self->m_trayWindow->setClosePrevention(false);
            self->m_trayWindow->destroy();
        } else {
            QCoreApplication::quit();
        }
    };
    co_await shutdownForInstaller(std::move(steps), Clock::system());
}

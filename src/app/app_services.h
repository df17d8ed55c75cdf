#pragma once
// The composition root's services, built once for the life of the process in a fixed order
// and wired to each other; the process hooks the window and later instances reach them by;
// and the window's QML singletons over them.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "platform/connectivity.h"

class QQmlEngine;
class QQuickWindow;
class AccountService;
class LiveAccount;
class LiveGate;
class LiveImportedProfiles;
class LiveHelp;
class LiveSupport;
class LiveAuth;
class LiveHome;
class LivePayments;
class LiveSettings;
class LiveSettingsBridge;
class LiveVpn;
class LiveUpdate;
class LiveAnnouncements;
class QtTrayWindow;
class SingboxRunner;
class TrayService;
class StartupFacade;
class AnnouncementService;
class AppConfigService;
class AuthService;
class BackendHost;
class ConnectionHistoryService;
class ConnectivityPolicyService;
class DeeplinkAuthService;
class DeviceRegistrar;
class DeviceSignature;
class HttpClient;
class ManualProfileService;
class PaymentController;
class ProfilesService;
class SealedFileStore;
class SecureStore;
class SessionCheck;
class SettingsService;
class StorageService;
class SupportChatService;
class TelemetryService;
class UpdateService;
class VpnPlatform;
class VpnService;
class DeviceKeyStore;
class DeviceRegistrationStore;
class SupportOutboxStore;
class SupportVideoDayStore;
class SupportThreadsStore;
class PendingPayStore;

// What the lock steps found out, kept for the life of the process.
struct StartValues {
    QStringList arguments;
    bool afterElevation = false;
    std::optional<QUrl> uri; // the deep link of the arguments
    bool lockAcquired = false;
    qint64 lockWaitMs = 0;
};

class AppServices : public QObject {
    Q_OBJECT
public:
    // store: the secure store to use; null: the sealed file store in the user's data folder.
    // connectivity: where the connection kinds come from; the system's when left empty.
    explicit AppServices(StartValues values, SecureStore* store = nullptr, QObject* parent = nullptr,
                         platform::ConnectivityMonitorOptions connectivity = {});
    ~AppServices() override;

    // Hands the window's singletons (Auth, Vpn, Settings, Startup) to every QML engine
    // made after this call.
    void exposeToQml();
    // The window the hooks bring forward and whose frames they wait for.
    void setWindow(QQuickWindow* window);
    // Runs the start: the awaited device and host steps, the started operations, the
    // bootstraps, the start-up telemetry, then the cold-start link. finished() at its end.
    void start();
    // start() once the window has shown its first frame (at once without a window);
    // printFirstFrame writes "first-frame" to stdout at that moment.
    void startAfterFirstFrame(QQuickWindow* window, bool printFirstFrame = false);
    // After the event loop: the tunnel down, its engines stopped and the system proxy
    // restored, before any service goes away.
    QCoro::Task<> shutdown();
    // From now on the system's requests to end the process (its session ends, it is told
    // to terminate) end it the way "Выйти" does: the tunnel down within the quit's limit,
    // the tray icon gone, the window closed.
    void quitOnEndRequests();

    // ---- process hooks
    // Shows, raises and focuses the window; then tells the session check. Never fails.
    QCoro::Task<> foregroundWindow();
    // Signs in with a link of the chat bot; a failure leaves its text for the sign-in screens.
    QCoro::Task<> processDeeplink(QUrl uri);
    // A URI a later instance forwarded: the show command, a payment return or a sign-in link.
    void onForwardedUri(const QUrl& uri);
    // Errors the UI engine reports go to telemetry as "crash"; the engine still prints them.
    // Also installs the hook below.
    void installErrorHooks(QQmlEngine& engine);
    // Errors that escaped an operation nobody awaits go to telemetry as "crash" too, with
    // the type of errors nothing else caught; until this object goes away.
    void installUncaughtErrorHook();
    // The application lifecycle: shown or resumed.
    void onApplicationStateChanged(Qt::ApplicationState state);

    // ---- for the wiring and start-up tests
    // Every service and function field the start must set, named, that is missing.
    QStringList wiringGaps() const;
    // The start's steps in the order they ran: "build:<service>", "started:<operation>",
    // "done:<operation>" (when a started one completed), "await:<step>", "end:<phase>".
    const QStringList& trace() const { return m_trace; }
    bool isFinished() const { return m_finished; }

    StorageService& storage() { return *m_storage; }
    BackendHost& host() { return *m_host; }
    AuthService& auth() { return *m_auth; }
    VpnService& vpn() { return *m_vpn; }
    TelemetryService& telemetry() { return *m_telemetry; }
    DeviceSignature& deviceSignature() { return *m_signature; }
    SessionCheck& sessionCheck() { return *m_sessionCheck; }
    PaymentController& payments() { return *m_payments; }
    UpdateService& update() { return *m_update; }
    // The notification-area icon and the close policy; null before startTray.
    TrayService* tray() { return m_tray.get(); }

    // Clears dead icons of the notification area, then starts the program's own icon over
    // the window with the close policy's callbacks.
    QCoro::Task<> startTray(QQuickWindow* window);

signals:
    void finished();

private:
    QCoro::Task<> _run();
    QCoro::Task<> _resolvePendingRecovery();
    // The build, by domain, in the order _build calls them.
    void _build(platform::ConnectivityMonitorOptions connectivity);
    void _printFramesUntilComplete(QQuickWindow* window);
    void _buildCore();
    SingboxRunner* _buildEngines();
    // The account, the history, the settings, the configuration, the profiles and the
    // connection manager; answers the query of the system's connection kinds.
    std::function<QStringList()> _buildConnection(platform::ConnectivityMonitorOptions connectivity);
    void _buildUpdateTelemetryAndDeeplink();
    void _buildSupport();
    void _buildDeviceRegistration();
    void _wireAccountListeners();
    void _buildSessionCheck();
    void _wireConfiguredHosts();
    void _buildAnnouncements();
    void _wireHostRing(const std::function<QStringList()>& connectionKinds);
    void _wireConnectivity();
    void _wireEngine(SingboxRunner* singbox);
    void _buildPayments();
    void _startOperations();
    void _note(const QString& step);
    template <class T> void _started(const QString& name, QCoro::Task<T>&& task);
    void _onAuthChangedForSignOut();
    QCoro::Task<> _shutdownForInstaller();
    QCoro::Task<std::optional<bool>> _confirmClose();
    QCoro::Task<> _beforeHide();
    void _onEndRequest(const QString& what);
    QCoro::Task<> _quitForEndRequest();

    StartValues m_values;
    QStringList m_trace;
    // With --print-first-frame each step is also printed with its wall-clock time.
    bool m_printSteps = false;
    bool m_finished = false;
    bool m_hadToken = false;
    bool m_ownsUncaughtHook = false;
    bool m_endRequested = false;
    QStringList m_lastConnectivity;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_failoverRoute;
    QMetaObject::Connection m_roundFailedRoute;

    std::unique_ptr<SealedFileStore> m_ownStore;
    SecureStore* m_store = nullptr;
    // Core services.
    std::unique_ptr<StorageService> m_storage;
    std::unique_ptr<DeviceKeyStore> m_deviceKey;
    std::unique_ptr<DeviceSignature> m_signature;
    std::unique_ptr<BackendHost> m_host;
    // Engines.
    std::unique_ptr<VpnPlatform> m_engine;
    std::unique_ptr<VpnPlatform> m_xray;
    // Services.
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<AccountService> m_account;
    std::unique_ptr<ConnectionHistoryService> m_history;
    std::unique_ptr<VpnService> m_vpn;
    std::unique_ptr<UpdateService> m_update;
    std::unique_ptr<ManualProfileService> m_manualProfiles;
    std::unique_ptr<SettingsService> m_settings;
    std::unique_ptr<TelemetryService> m_telemetry;
    std::unique_ptr<DeeplinkAuthService> m_deeplink;
    std::unique_ptr<SupportOutboxStore> m_supportOutbox;
    std::unique_ptr<SupportVideoDayStore> m_supportVideoDay;
    std::unique_ptr<SupportThreadsStore> m_supportThreads;
    std::unique_ptr<SupportChatService> m_support;
    std::unique_ptr<ConnectivityPolicyService> m_policy;
    platform::ConnectivityMonitor* m_monitor = nullptr;
    std::unique_ptr<HttpClient> m_startupClient;
    std::unique_ptr<DeviceRegistrationStore> m_registrationStore;
    std::unique_ptr<DeviceRegistrar> m_registrar;
    std::unique_ptr<SessionCheck> m_sessionCheck;
    std::unique_ptr<AppConfigService> m_appConfig;
    std::unique_ptr<AnnouncementService> m_announcements;
    std::unique_ptr<ProfilesService> m_profiles;
    // Payments.
    std::unique_ptr<PendingPayStore> m_payStore;
    std::unique_ptr<PaymentController> m_payments;

    std::unique_ptr<StartupFacade> m_startup;
    std::unique_ptr<LiveAuth> m_authView;
    std::unique_ptr<LiveVpn> m_vpnView;
    std::unique_ptr<LiveSettings> m_settingsView;
    std::unique_ptr<LivePayments> m_paymentsView;
    std::unique_ptr<LiveAccount> m_accountView;
    std::unique_ptr<LiveGate> m_gateView;
    std::unique_ptr<LiveImportedProfiles> m_importedView;
    std::unique_ptr<LiveSettingsBridge> m_settingsBridgeView;
    std::unique_ptr<LiveHelp> m_helpView;
    std::unique_ptr<LiveSupport> m_supportView;
    std::unique_ptr<LiveHome> m_homeView;
    std::unique_ptr<LiveUpdate> m_updateView;
    std::unique_ptr<LiveAnnouncements> m_announcementsView;
    std::unique_ptr<QtTrayWindow> m_trayWindow;
    std::unique_ptr<TrayService> m_tray;
};

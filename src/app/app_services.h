#pragma once
// The composition root's services, built once for the life of the process, and the
// window's QML singletons over them.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>

class QQuickWindow;
class LiveAuth;
class LiveSettings;
class LiveVpn;
class StartupFacade;
class AppConfigService;
class AuthService;
class BackendHost;
class ConnectionHistoryService;
class ConnectivityPolicyService;
class ProfilesService;
class SealedFileStore;
class SettingsService;
class StorageService;
class VpnPlatform;
class VpnService;

class AppServices : public QObject {
    Q_OBJECT
public:
    explicit AppServices(QObject* parent = nullptr);
    ~AppServices() override;

    // Hands the window's singletons (Auth, Vpn, Settings, Startup) to every QML engine
    // made after this call.
    void exposeToQml();
    // Loads the stored state; the window may show before it completes.
    void start();
    // Starts once the window has shown its first frame (at once without a window);
    // printFirstFrame writes "first-frame" to stdout at that moment.
    void startAfterFirstFrame(QQuickWindow* window, bool printFirstFrame = false);

private:
    std::unique_ptr<SealedFileStore> m_store;
    std::unique_ptr<StorageService> m_storage;
    std::unique_ptr<SettingsService> m_settings;
    std::unique_ptr<BackendHost> m_host;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<AppConfigService> m_appConfig;
    std::unique_ptr<ProfilesService> m_profiles;
    std::unique_ptr<ConnectivityPolicyService> m_policy;
    std::unique_ptr<ConnectionHistoryService> m_history;
    std::unique_ptr<VpnPlatform> m_engine;
    std::unique_ptr<VpnPlatform> m_xray;
    std::unique_ptr<VpnService> m_vpn;
    std::unique_ptr<StartupFacade> m_startup;
    std::unique_ptr<LiveAuth> m_authView;
    std::unique_ptr<LiveVpn> m_vpnView;
    std::unique_ptr<LiveSettings> m_settingsView;
};

#pragma once
// The composition root's services, built once for the life of the process, and the small
// controller the window calls (sign-in, connect, disconnect, proxy mode).
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QQuickWindow;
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
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString accountName READ accountName NOTIFY changed)
    Q_PROPERTY(QString signInError READ signInError NOTIFY changed)
    Q_PROPERTY(int vpnStatus READ vpnStatus NOTIFY changed)
    Q_PROPERTY(QString vpnStatusText READ vpnStatusText NOTIFY changed)
    Q_PROPERTY(QString vpnError READ vpnError NOTIFY changed)
    Q_PROPERTY(bool proxyMode READ proxyMode NOTIFY changed)
    Q_PROPERTY(QString storeNotice READ storeNotice NOTIFY changed)
public:
    explicit AppServices(QObject* parent = nullptr);
    ~AppServices() override;

    // Loads the stored state; the window may show before it completes.
    void start();
    // Starts once the window has shown its first frame (at once without a window);
    // printFirstFrame writes "first-frame" to stdout at that moment.
    void startAfterFirstFrame(QQuickWindow* window, bool printFirstFrame = false);

    bool ready() const { return m_ready; }
    bool signedIn() const;
    bool busy() const { return m_busy; }
    QString accountName() const;
    QString signInError() const { return m_signInError; }
    int vpnStatus() const;
    QString vpnStatusText() const;
    QString vpnError() const;
    bool proxyMode() const;
    // Shown once when a damaged store was set aside at this start; empty otherwise.
    QString storeNotice() const { return m_storeNotice; }

    Q_INVOKABLE void signIn(const QString& username, const QString& password);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void toggleConnection();
    Q_INVOKABLE void setProxyMode(bool on);
    Q_INVOKABLE void dismissStoreNotice();

signals:
    void changed();

private:
    void runBusy(std::function<QCoro::Task<>()> job, const QString& what);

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
    bool m_ready = false;
    bool m_busy = false;
    QString m_signInError;
    QString m_storeNotice;
};

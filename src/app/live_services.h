#pragma once
// The QML singletons over the running services: each follows its service's listener and
// emits a value's change signal only when that value changed.
#include "qml_services.h"

class AuthService;
class SettingsService;
class VpnService;

class LiveAuth : public AuthFacade {
    Q_OBJECT
public:
    LiveAuth(AuthService& auth, VpnService& vpn, QObject* parent = nullptr);
    QCoro::Task<QString> signIn(QString username, QString password) override;
    // Stops the account's tunnel first (an imported profile keeps running), then signs out.
    void signOut() override;

private:
    void follow();
    AuthService& m_auth;
    VpnService& m_vpn;
};

class LiveVpn : public VpnFacade {
    Q_OBJECT
public:
    explicit LiveVpn(VpnService& vpn, QObject* parent = nullptr);
    void toggle() override;
    void setProxyMode(bool on) override;

private:
    void follow();
    VpnService& m_vpn;
};

class LiveSettings : public SettingsFacade {
    Q_OBJECT
public:
    explicit LiveSettings(SettingsService& settings, QObject* parent = nullptr);
    void setThemeMode(SettingsFacade::ThemeMode mode) override;
    void setLocaleCode(const QString& code) override;
    void setAutoSwitchMode(bool on) override;
    void setSplitTunnelAppsRaw(const QString& raw) override;
    QCoro::Task<> setSplitTunnelMode(SettingsFacade::SplitMode mode) override;

private:
    void follow();
    SettingsService& m_settings;
};

#pragma once
// The QML singletons over the running services: each follows its service's listener and
// emits a value's change signal only when that value changed.
#include <memory>

#include "qml_services.h"

class AccountService;
class AuthService;
class Clock;
class ClockTimer;
class SettingsService;
class StorageService;
class SupportChatService;
class VpnService;

class LiveAuth : public AuthFacade {
    Q_OBJECT
public:
    // Without the account service the account calls fail as a lost network would; without
    // the store no invitation code is kept; without the chat no support answer is counted.
    LiveAuth(AuthService& auth, VpnService& vpn, AccountService* account = nullptr, StorageService* storage = nullptr,
             SupportChatService* support = nullptr, QObject* parent = nullptr);
    QCoro::Task<QString> signIn(QString username, QString password) override;
    // Stops the account's tunnel first (an imported profile keeps running), then signs out.
    void signOut() override;

    void openWebViaHandoff(const QString& path) override;
    QCoro::Task<QVariantMap> claimTrial() override;
    QCoro::Task<QVariantMap> refresh() override;
    QCoro::Task<QVariantMap> resendVerificationEmail() override;
    QCoro::Task<QVariantMap> joinFamily(QString code) override;
    QCoro::Task<QVariantMap> attachReferrer(QString code) override;
    QCoro::Task<QVariantMap> refreshUser() override;
    bool hasToken() const override;
    QCoro::Task<QString> pendingFamilyCode() override;
    QCoro::Task<> clearPendingFamilyCode() override;
    QCoro::Task<QString> pendingRefCode() override;
    QCoro::Task<> clearPendingRefCode() override;

private:
    void follow();
    AuthService& m_auth;
    VpnService& m_vpn;
    AccountService* m_account;
    StorageService* m_storage;
    SupportChatService* m_support;
};

class LiveVpn : public VpnFacade {
    Q_OBJECT
public:
    explicit LiveVpn(VpnService& vpn, QObject* parent = nullptr);
    // The clock tells when a connect has run 18 s.
    LiveVpn(VpnService& vpn, Clock& clock, QObject* parent = nullptr);
    ~LiveVpn() override;
    void connectVpn() override;
    void disconnectVpn() override;
    void setProxyMode(bool on) override;
    void dismissDeviceLimit() override;

private:
    void follow();
    // While connected: the uptime's next whole second, its own signal alone.
    void tickUptime();
    VpnService& m_vpn;
    Clock& m_clock;
    std::unique_ptr<ClockTimer> m_slowTimer;
    std::unique_ptr<ClockTimer> m_uptimeTimer;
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

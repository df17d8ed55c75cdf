#pragma once
// The SettingsBridge singleton over the running services.
#include <functional>

#include "qml_settings.h"

class AccountService;
class SupportChatService;
class TelemetryService;
class VpnService;

class LiveSettingsBridge : public SettingsBridge {
    Q_OBJECT
public:
    LiveSettingsBridge(AuthService& auth, AccountService& account, VpnService& vpn, TelemetryService& telemetry,
                       SupportChatService& support, QObject* parent = nullptr);

    QCoro::Task<> changePassword(QString newPassword, QString oldPassword) override;
    QCoro::Task<> sendAnalyticsConsent(bool accepted) override;
    void clearTelemetryQueue() override;
    void track(const QString& type, const Json& props) override;
    QCoro::Task<> disconnectVpn() override;
    QCoro::Task<> signOutAccount() override;
    QCoro::Task<> setProxyMode(bool on) override;
    QCoro::Task<> setTlsFragmentOff(bool on) override;
    void reconnectVpn() override;
    QCoro::Task<ElevationFacts> elevationFacts() override;
    QCoro::Task<ElevatedTaskSetup> setupElevation() override;
    QCoro::Task<ElevatedTaskSetup> removeElevation() override;
    QCoro::Task<> reinstallForAllUsers() override;
    QCoro::Task<QList<RunningProcess>> runningPrograms() override;
    QCoro::Task<std::optional<QString>> pickProgramFile() override;

    // The install flow that brings a copy for all users; none: the call ends at once.
    std::function<QCoro::Task<>()> reinstall;
    // The open-file dialog for one ".exe"; the platform's by default.
    std::function<QCoro::Task<std::optional<QString>>()> openProgramFile;

private:
    void follow();
    AuthService& m_auth;
    AccountService& m_account;
    VpnService& m_vpn;
    TelemetryService& m_telemetry;
    SupportChatService& m_support;
};

#pragma once
// The entry screens' facades over the running services: each follows its services'
// listeners and emits a value's change signal only when that value changed.
#include <optional>

#include "qml_gate.h"

class AccountService;
class Clock;
class AppConfigService;
class AuthService;
class DeeplinkAuthService;
class ManualProfileService;
class StorageService;
class TelemetryService;
class UpdateService;
class VpnService;

class LiveGate : public GateFacade {
    Q_OBJECT
public:
    LiveGate(AuthService& auth, AccountService& account, DeeplinkAuthService& deeplink, StorageService& storage,
             AppConfigService& config, UpdateService& update, QObject* parent = nullptr);

    // The stored referral code; started with the other stored state, never from the constructor.
    QCoro::Task<> loadStored();

    QString webBase() const override;
    QString consumeSignOutNotice() override;
    QString consumeDeeplinkError() override;
    void dismissWelcome() override;
    void cancelTwoFactor() override;
    QString pendingRefCode() override { return m_pendingRef; }
    void writePendingRefCode(const QString& code) override;
    void clearPendingRefCode() override;
    void writePendingFamilyCode(const QString& code) override;

    QCoro::Task<QVariantMap> signIn(QString username, QString password) override;
    QCoro::Task<QVariantMap> signInKey(QString key) override;
    QCoro::Task<QVariantMap> verifyTwoFactor(QString code) override;
    QCoro::Task<QVariantMap> signUp(QString username, QString password, QString email, QString refCode) override;
    QCoro::Task<QVariantMap> changeEmail(QString address) override;
    QCoro::Task<QVariantMap> acceptPrivacy() override;
    QCoro::Task<QVariantMap> setAnalyticsConsent(bool accepted) override;
    QCoro::Task<QVariantMap> startDeeplinkLogin() override;

private:
    void followAccount();
    void followUpdate();

    AuthService& m_auth;
    AccountService& m_account;
    DeeplinkAuthService& m_deeplink;
    StorageService& m_storage;
    AppConfigService& m_config;
    UpdateService& m_update;
    QString m_pendingRef; // the stored referral code, read once at start
};

class LiveImportedProfiles : public ImportedProfilesFacade {
    Q_OBJECT
public:
    LiveImportedProfiles(ManualProfileService& profiles, VpnService& vpn, TelemetryService& telemetry, Clock& clock,
                         QObject* parent = nullptr);

    void connectProfile(const QString& id) override;
    void rename(const QString& id, const QString& name) override;
    void remove(const QString& id) override;
    QCoro::Task<QVariantMap> import(QString text) override;

private:
    void follow();
    ManualProfileService& m_profiles;
    VpnService& m_vpn;
    TelemetryService& m_telemetry;
    Clock& m_clock;
};

// The gate's update rules over the configuration's gate and the last manifest result:
// nothing before the first result; a configured minimum above the published version never
// blocks (it is reported through swallowed instead).
struct UpdateCheckResult;
struct UpdateGate;
bool updateDemanded(const UpdateGate& gate, const std::optional<UpdateCheckResult>& result);

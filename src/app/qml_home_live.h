#pragma once
// The home screen parts' facade over the running services: follows the connection
// manager, the account, the profile manifest and the connection history, and runs the
// failure cards' recoveries.
#include <QString>
#include <functional>
#include <optional>

#include "elevation/elevated_task.h"
#include "privacy/recovery_tracker.h"
#include "qml_home.h"

class AuthService;
class Clock;
class ConnectionHistoryService;
class ProfilesService;
class StorageService;
class TelemetryService;
class VpnService;

// What the elevated restart works with; the live facade binds the system's parts.
struct AdminRestartHooks {
    std::function<QCoro::Task<>()> storeMarker;
    std::function<QCoro::Task<>()> clearMarker;
    // The single-instance lock, none when this process does not hold one.
    std::function<InstanceLockPort*()> lock;
    std::function<QCoro::Task<bool>()> taskExists;
    std::function<QCoro::Task<bool>()> canElevate;
    std::function<QCoro::Task<TaskRelaunch>(InstanceLockPort&)> relaunch;
    std::function<QList<RecoveryEvent>()> drainEvents;
    // The shell's answer to the elevated start: above 32 started, 5 refused.
    std::function<long long()> shellRestart;
    std::function<void(const RecoveryEvent&)> track;
};

enum class AdminRestartEnd { handedOver, slow, failed };
struct AdminRestartOutcome {
    AdminRestartEnd end = AdminRestartEnd::failed;
    // What the card tells the person; empty when the process is about to end.
    QString snack;
};

// Stores the marker, tries the scheduled task, then the shell's elevated start.
QCoro::Task<AdminRestartOutcome> restartElevated(AdminRestartHooks hooks);
// The outcome of the task registration as the card reports and tells it.
RecoveryEvent taskSetupEvent(const ElevatedTaskSetup& setup);
QString taskSetupSnack(const ElevatedTaskSetup& setup);

class LiveHome : public HomeFacade {
    Q_OBJECT
public:
    LiveHome(VpnService& vpn, AuthService& auth, ProfilesService& profiles, ConnectionHistoryService& history,
             StorageService& storage, TelemetryService& telemetry, Clock& clock, QObject* parent = nullptr);

    // The lock the elevated restart hands over; none: the restart goes through the shell.
    void setInstanceLock(InstanceLockPort* lock) { m_lock = lock; }
    // What ends this process after an elevated copy took over (the app quits by default).
    void setExit(std::function<void()> exit) { m_exit = std::move(exit); }
    // The install flow that brings a copy for all users; while unset the card never offers it.
    std::function<QCoro::Task<>()> reinstall;

    void dismissSubstitution() override;
    void dismissTlsSuggestion() override;
    void dismissProxySuggestion() override;
    void openLogs() override;

    QCoro::Task<> refreshLatencies() override;
    QCoro::Task<std::optional<ProxySelectorState>> fetchManualOutboundList() override;
    QCoro::Task<bool> selectManualOutbound(QString tag) override;
    QCoro::Task<bool> selectCountryOutbound(QString tag) override;
    QCoro::Task<> pickCountry(QString tag) override;
    QCoro::Task<> prefetchCountries() override;
    QCoro::Task<> checkAdminOffer() override;
    QCoro::Task<> reinstallForAllUsers() override;
    QCoro::Task<CallResult> restartAsAdmin() override;
    QCoro::Task<CallResult> enableAlways() override;
    QCoro::Task<> setTlsFragmentOff() override;
    QCoro::Task<> setProxyModeOn() override;
    QCoro::Task<> connectVpn() override;

protected:
    QDateTime now() const override;
    void refreshUser() override;
    void reportSkippedProfiles(const QStringList& labels) override;
    void selectProfile(VpnProfile profile) override;
    void selectProfileByMode(const QString& mode) override;

private:
    void follow();
    AdminRestartHooks adminHooks();

    VpnService& m_vpn;
    AuthService& m_auth;
    ProfilesService& m_profiles;
    ConnectionHistoryService& m_history;
    StorageService& m_storage;
    TelemetryService& m_telemetry;
    Clock& m_clock;
    InstanceLockPort* m_lock = nullptr;
    std::function<void()> m_exit;
};

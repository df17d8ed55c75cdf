#pragma once
// The Account singleton over the running services.
#include "qml_account.h"

class AccountService;
class StorageService;

class LiveAccount : public AccountFacade {
    Q_OBJECT
public:
    LiveAccount(AuthService& auth, AccountService& account, StorageService& storage, QObject* parent = nullptr);

    QCoro::Task<FamilyState> fetchFamily() override;
    QCoro::Task<FamilyResult> joinFamily(QString code) override;
    QCoro::Task<FamilyResult> revokeFamilyMember(qint64 id) override;
    QCoro::Task<FamilyInviteResult> createFamilyInvite() override;
    QCoro::Task<FamilyResult> leaveFamily() override;
    QCoro::Task<std::optional<QString>> readFamilyLastRole() override;
    QCoro::Task<> writeFamilyLastRole(QString role) override;
    QCoro::Task<DeviceList> fetchDevices() override;
    QCoro::Task<> revokeDevice(qint64 id) override;
    QCoro::Task<std::optional<QString>> readDeviceName() override;
    QCoro::Task<> saveDeviceName(QString name) override;
    QCoro::Task<ReferralData> fetchReferrals() override;
    QCoro::Task<ReferralAttachResult> attachReferrer(QString code) override;
    void refreshUser() override;
    QCoro::Task<QList<AppNotification>> fetchNotifications() override;
    void markAllNotificationsRead() override;
    void openWebViaHandoff(const QString& path) override;

private:
    AuthService& m_auth;
    AccountService& m_account;
    StorageService& m_storage;
};

#include "qml_account_live.h"

#include "account/account_service.h"
#include "backend/device_headers.h"
#include "core/async.h"
#include "storage/storage_service.h"

LiveAccount::LiveAccount(AuthService& auth, AccountService& account, StorageService& storage, QObject* parent)
    : AccountFacade(parent), m_auth(auth), m_account(account), m_storage(storage)
{
    connect(&m_auth, &Observable::changed, this, [this] { setUser(m_auth.user()); });
    setUser(m_auth.user());
}

QCoro::Task<FamilyState> LiveAccount::fetchFamily() { return m_account.fetchFamily(); }
QCoro::Task<FamilyResult> LiveAccount::joinFamily(QString code) { return m_account.joinFamily(code); }
QCoro::Task<FamilyResult> LiveAccount::revokeFamilyMember(qint64 id) { return m_account.revokeFamilyMember(id); }
QCoro::Task<FamilyInviteResult> LiveAccount::createFamilyInvite() { return m_account.createFamilyInvite(); }
QCoro::Task<FamilyResult> LiveAccount::leaveFamily() { return m_account.leaveFamily(); }
QCoro::Task<std::optional<QString>> LiveAccount::readFamilyLastRole() { return m_storage.readFamilyLastRole(); }
QCoro::Task<> LiveAccount::writeFamilyLastRole(QString role) { return m_storage.writeFamilyLastRole(role); }
QCoro::Task<DeviceList> LiveAccount::fetchDevices() { return m_account.fetchDevices(); }
QCoro::Task<> LiveAccount::revokeDevice(qint64 id) { return m_account.revokeDevice(id); }
QCoro::Task<std::optional<QString>> LiveAccount::readDeviceName() { return m_storage.readDeviceName(); }

QCoro::Task<> LiveAccount::saveDeviceName(QString name)
{
    const QString trimmed = name.trimmed();
    // The header takes the name at once; the store follows.
    DeviceHeaders::setDeviceName(trimmed);
    co_await m_storage.writeDeviceName(trimmed);
}

QCoro::Task<ReferralData> LiveAccount::fetchReferrals() { return m_account.fetchReferrals(); }
QCoro::Task<ReferralAttachResult> LiveAccount::attachReferrer(QString code) { return m_account.attachReferrer(code); }
void LiveAccount::refreshUser() { startDetached(m_auth.refreshUser(), QStringLiteral("профиль")); }
QCoro::Task<QList<AppNotification>> LiveAccount::fetchNotifications() { return m_account.fetchNotifications(); }

void LiveAccount::markAllNotificationsRead()
{
    startDetached(m_account.markAllNotificationsRead(), QStringLiteral("уведомления прочитаны"));
}

void LiveAccount::openWebViaHandoff(const QString& path)
{
    auto job = [](AccountService& account, QString path) -> QCoro::Task<> { co_await account.openWebViaHandoff(path); };
    startDetached(job(m_account, path), QStringLiteral("веб-кабинет"));
}

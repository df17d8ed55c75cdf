#pragma once
// The account's calls beside the session: devices, notifications, consent, trial, e-mail and
// password, the web handoff, the VPN self-test, and the family and referral calls. The
// session (token, profile, epoch) stays with AuthService; a call that changes the profile
// hands the change to it.
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "account/auth_service.h"
#include "account/family.h"
#include "net/http_client.h"

class AccountService : public QObject {
    Q_OBJECT
public:
    explicit AccountService(AuthService& session, QObject* parent = nullptr);
    ~AccountService() override;

    QCoro::Task<DeviceList> fetchDevices();
    QCoro::Task<> revokeDevice(qint64 id);
    QCoro::Task<QList<AppNotification>> fetchNotifications();
    QCoro::Task<> markAllNotificationsRead();
    QCoro::Task<> acceptPrivacy();
    QCoro::Task<> setAnalyticsConsent(bool accepted);
    QCoro::Task<std::optional<QString>> claimTrial();
    QCoro::Task<> resendVerificationEmail();
    QCoro::Task<> changeEmail(QString email);
    QCoro::Task<> changePassword(QString newPassword, QString oldPassword);
    QCoro::Task<bool> openWebViaHandoff(QString path);
    QCoro::Task<std::optional<QString>> mintWebHandoffNonce();
    QCoro::Task<QString> selfTestVpn();

    QCoro::Task<FamilyState> fetchFamily();
    QCoro::Task<FamilyResult> joinFamily(QString code);
    QCoro::Task<FamilyResult> revokeFamilyMember(qint64 memberId);
    QCoro::Task<FamilyInviteResult> createFamilyInvite();
    QCoro::Task<FamilyResult> leaveFamily();
    QCoro::Task<ReferralData> fetchReferrals();
    QCoro::Task<ReferralAttachResult> attachReferrer(QString code);

    // Set by the composition root. Opens an address in the external browser.
    std::function<bool(const QUrl&)> openExternalUrl;
    // The operating system's locale name ("ru_RU"); may throw.
    std::function<QString()> localeName;

private:
    QCoro::Task<std::optional<Json>> _familyPost(QString path, Json body);
    QString _webBase() const;

    AuthService& m_session;
    AccountRequests& m_requests;
    std::unique_ptr<HttpClient> m_bareClient; // for outside hosts: no identity headers
};

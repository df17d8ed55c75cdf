#pragma once
// What the account pages see of the account: the signed-in person, the family, device,
// referral and notification calls, and the two values kept in the secure store for them.
// The live subclass goes to the account services; the gallery and the tests provide a fake.
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "account/auth_service.h"
#include "account/family.h"

class QQmlEngine;
class QJSEngine;

class AccountFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Account)
    QML_SINGLETON
    // username, firstName, email, emailVerified, plan, expires (absent keys: not set);
    // empty when nobody is signed in.
    Q_PROPERTY(QVariantMap user READ user NOTIFY userChanged)
    // The web site for Russian users; the referral link falls back to it.
    Q_PROPERTY(QString referralSite READ referralSite CONSTANT)
public:
    static AccountFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(AccountFacade* instance);
    static AccountFacade* instance();

    QVariantMap user() const { return m_user; }
    QString referralSite() const { return QStringLiteral("https://trevalune.ru"); }

    virtual QCoro::Task<FamilyState> fetchFamily() = 0;
    virtual QCoro::Task<FamilyResult> joinFamily(QString code) = 0;
    virtual QCoro::Task<FamilyResult> revokeFamilyMember(qint64 id) = 0;
    virtual QCoro::Task<FamilyInviteResult> createFamilyInvite() = 0;
    virtual QCoro::Task<FamilyResult> leaveFamily() = 0;
    virtual QCoro::Task<std::optional<QString>> readFamilyLastRole() = 0;
    virtual QCoro::Task<> writeFamilyLastRole(QString role) = 0;

    virtual QCoro::Task<DeviceList> fetchDevices() = 0;
    virtual QCoro::Task<> revokeDevice(qint64 id) = 0;
    virtual QCoro::Task<std::optional<QString>> readDeviceName() = 0;
    // Stores the name (trimmed) and hands it to the device-name header at once.
    virtual QCoro::Task<> saveDeviceName(QString name) = 0;

    virtual QCoro::Task<ReferralData> fetchReferrals() = 0;
    virtual QCoro::Task<ReferralAttachResult> attachReferrer(QString code) = 0;
    virtual void refreshUser() = 0;

    virtual QCoro::Task<QList<AppNotification>> fetchNotifications() = 0;
    // Failures are ignored.
    virtual void markAllNotificationsRead() = 0;

    Q_INVOKABLE virtual void openWebViaHandoff(const QString& path) = 0;
    Q_INVOKABLE static void copyText(const QString& text);

    // "05.03.2026" / "05.03.2026 09:07" / "2026-03-05 09:07" of a server time; the text
    // unchanged when it is not one.
    Q_INVOKABLE static QString dateText(const QString& serverTime);
    Q_INVOKABLE static QString dateTimeText(const QString& serverTime);
    Q_INVOKABLE static QString isoDateTimeText(const QString& serverTime);
    // "$" and exactly two decimals.
    Q_INVOKABLE static QString dollars(double amount);

signals:
    void userChanged();

protected:
    explicit AccountFacade(QObject* parent = nullptr) : QObject(parent) {}
    void setUser(const std::optional<AuthUser>& user);

private:
    QVariantMap m_user;
};

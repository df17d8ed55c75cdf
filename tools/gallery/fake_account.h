#pragma once
// Fakes of the Account and Payments singletons: answers set as JSON text (read by the real
// parsers), calls counted by name, failures and holds chosen per test.
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include "qml_account.h"
#include "qml_payments.h"

class FakeAccount : public AccountFacade {
    Q_OBJECT
    // Calls by name: how many times each was made.
    Q_PROPERTY(QVariantMap calls MEMBER m_calls NOTIFY callsChanged)
    // The argument of the last call by name.
    Q_PROPERTY(QVariantMap lastArgs MEMBER m_lastArgs NOTIFY callsChanged)
    // Names of the calls that throw.
    Q_PROPERTY(QStringList failing MEMBER m_failing)
    // Calls wait for release() while this holds.
    Q_PROPERTY(bool hold MEMBER m_hold)
    // The stored family role and device name (empty: none).
    Q_PROPERTY(QString lastRole MEMBER m_lastRole NOTIFY callsChanged)
    Q_PROPERTY(QString deviceName MEMBER m_deviceName NOTIFY callsChanged)
    // What family actions answer.
    Q_PROPERTY(bool actionOk MEMBER m_actionOk)
    Q_PROPERTY(QString actionMessage MEMBER m_actionMessage)
    Q_PROPERTY(QString familyJson MEMBER m_familyJson)
    Q_PROPERTY(QString inviteJson MEMBER m_inviteJson)
    Q_PROPERTY(QString devicesJson MEMBER m_devicesJson)
    Q_PROPERTY(QString referralsJson MEMBER m_referralsJson)
    Q_PROPERTY(int attachStatus MEMBER m_attachStatus)
    Q_PROPERTY(QString attachJson MEMBER m_attachJson)
    Q_PROPERTY(QString notificationsJson MEMBER m_notificationsJson)
public:
    FakeAccount() = default;
    void reset();
    // Answers for every page, as the backend sends them.
    Q_INVOKABLE static QString sampleFamilyOwner();
    Q_INVOKABLE static QString sampleDevices();
    Q_INVOKABLE static QString sampleReferrals();
    Q_INVOKABLE static QString sampleNotifications();
    // username, firstName, email, emailVerified, plan, expires; empty: signed out.
    Q_INVOKABLE void setSignedInUser(const QVariantMap& fields);
    Q_INVOKABLE void release();
    Q_INVOKABLE int count(const QString& name) const { return m_calls.value(name).toInt(); }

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
    void refreshUser() override { note(QStringLiteral("refreshUser")); }
    QCoro::Task<QList<AppNotification>> fetchNotifications() override;
    void markAllNotificationsRead() override { note(QStringLiteral("markAllNotificationsRead")); }
    void openWebViaHandoff(const QString& path) override { note(QStringLiteral("openWebViaHandoff"), path); }

signals:
    void callsChanged();
    void released();

private:
    void note(const QString& name, const QVariant& arg = {});
    // Counts the call, waits while held, throws when it is failing.
    QCoro::Task<> enter(QString name, QVariant arg = {});
    FamilyResult actionResult() const;

    QVariantMap m_calls;
    QVariantMap m_lastArgs;
    QStringList m_failing;
    bool m_hold = false;
    int m_waiting = 0;
    int m_generation = 0;
    QString m_lastRole;
    QString m_deviceName;
    bool m_actionOk = true;
    QString m_actionMessage;
    QString m_familyJson;
    QString m_inviteJson;
    QString m_devicesJson;
    // Unlinked devices are left out of the lists that follow, as the backend does.
    QSet<qint64> m_revokedDevices;
    QString m_referralsJson;
    int m_attachStatus = 200;
    QString m_attachJson;
    QString m_notificationsJson;
};

class FakePayments : public PaymentsFacade {
    Q_OBJECT
    Q_PROPERTY(QVariantMap calls MEMBER m_calls NOTIFY callsChanged)
    // Links handed to the outside application, in order.
    Q_PROPERTY(QStringList opened MEMBER m_opened NOTIFY callsChanged)
    // Whether the outside application takes a link.
    Q_PROPERTY(bool openSucceeds MEMBER m_openSucceeds)
    Q_PROPERTY(QString lastMethod MEMBER m_lastMethod NOTIFY callsChanged)
    Q_PROPERTY(QString lastCrypto MEMBER m_lastCrypto NOTIFY callsChanged)
public:
    FakePayments() = default;
    void reset();
    // A manifest with three plans, two add-ons (one without a dollar price) and five methods,
    // two of them not usable.
    Q_INVOKABLE static QString sampleManifest();
    // The "pay" section as JSON text; empty or unusable: no manifest.
    Q_INVOKABLE void setManifestJson(const QString& json);
    // The stage and any purchase fields by name (as the properties are named; amount for
    // amountRub, paidUntil as a server time).
    Q_INVOKABLE void enter(PaymentsFacade::Stage stage, const QVariantMap& fields = {});
    Q_INVOKABLE int count(const QString& name) const { return m_calls.value(name).toInt(); }

    void backToChoosing() override;
    void checkNow() override { note(QStringLiteral("checkNow")); }
    void resetAfterDone() override;
    void openWebPayment() override { note(QStringLiteral("openWebPayment")); }

signals:
    void callsChanged();

protected:
    void start(const PayMethod& method, const QString& cryptoCurrency) override;
    bool openExternal(const QString& link) override;
    void pushScreen() override;

private:
    void note(const QString& name);
    QVariantMap m_calls;
    QStringList m_opened;
    bool m_openSucceeds = true;
    QString m_lastMethod;
    QString m_lastCrypto;
};

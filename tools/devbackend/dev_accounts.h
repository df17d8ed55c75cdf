#pragma once
// The account part of the local backend: accounts with password, second factor and account
// key, bearer tokens, devices, notifications, consent, trial, e-mail and password changes,
// the web handoff, family and referrals, and an IP echo. Tests reach the state through
// DevAccounts::of(backend).
//
// Demo accounts:
//   "demo" / demo@trevalune.test, password "demo-password", account key "demo-account-key",
//     active subscription, family owner;
//   "twofa" / twofa@trevalune.test, password "twofa-password", second factor code "123456".
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <optional>

#include "dev_backend.h"

class DevAccounts : public QObject {
    Q_OBJECT
public:
    struct Device {
        qint64 id = 0;
        QString deviceId; // the client's "X-Device-Id"
        QString name;
        QString kind;
        QString lastSeen;
    };
    struct Notification {
        qint64 id = 0;
        QString type, title, body, createdAt;
    };
    struct Account {
        qint64 id = 0;
        QString username;
        QString email;
        QString password; // empty: created without one
        QString twoFactorCode;
        QString accountKey;
        bool emailVerified = true;
        QString region;
        QString xrayUuid;
        QString subscriptionStatus = QStringLiteral("never_active");
        QString subscriptionExpires;
        bool trialUsed = false;
        QString refCode;
        QString privacyRequired = QStringLiteral("2025-01");
        QString privacyAccepted = QStringLiteral("2025-01");
        std::optional<bool> analyticsConsent = true;
        QList<Notification> notifications;
        qint64 unread = 0;
        QList<Device> devices;
        // Family: the owner's id for a member, own id for an owner, 0 for none.
        qint64 familyOwner = 0;
        bool referrerSet = false;
        std::optional<double> xhttpRemainingGb; // sent only when set
    };

    explicit DevAccounts(DevBackend& backend);
    static DevAccounts& of(DevBackend& backend);

    // State.
    QMap<qint64, Account> accounts;
    QMap<QString, qint64> tokens;          // bearer token -> account id
    QMap<QString, qint64> twoFactorSessions;
    QMap<QString, qint64> familyInvites;   // canonical code -> owner id
    QList<QString> handoffNonces;

    // Switches: every authorised call answers 403 "device_revoked" with this message.
    bool deviceRevoked = false;
    QString deviceRevokedMessage;

    Account* byLogin(const QString& login);
    // A fresh token for the account.
    QString issueToken(qint64 accountId);
    // The token stops working (its calls answer 401).
    void expireToken(const QString& token) { tokens.remove(token); }
    Json profileOf(const Account& a) const;

private:
    qint64 m_nextId = 2000;
    friend void addAccountRoutes(DevBackend& backend);
};

void addAccountRoutes(DevBackend& backend);

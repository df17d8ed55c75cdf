#pragma once
// The async state of the account pages (family, devices, referrals, notifications): made
// inside each screen, they call the Account singleton and survive the screen going away
// mid-call.
#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class FamilyPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool revokedBanner READ revokedBanner NOTIFY changed)
    Q_PROPERTY(QString role READ role NOTIFY changed)
    Q_PROPERTY(bool canInvite READ canInvite NOTIFY changed)
    Q_PROPERTY(QVariantList members READ members NOTIFY changed)
    Q_PROPERTY(int max READ max NOTIFY changed) // -1: none
    // The invite made on this screen: the code in upper case, the link, its expiry as text.
    Q_PROPERTY(bool hasInvite READ hasInvite NOTIFY changed)
    Q_PROPERTY(QString inviteCode READ inviteCode NOTIFY changed)
    Q_PROPERTY(QString inviteLink READ inviteLink NOTIFY changed)
    Q_PROPERTY(QString inviteExpires READ inviteExpires NOTIFY changed)
public:
    explicit FamilyPage(QObject* parent = nullptr) : QObject(parent) {}
    bool loading() const { return m_loading; }
    bool loadFailed() const { return m_loadFailed; }
    bool busy() const { return m_busy; }
    bool revokedBanner() const { return m_revokedBanner; }
    QString role() const { return m_role; }
    bool canInvite() const { return m_canInvite; }
    QVariantList members() const { return m_members; }
    int max() const { return m_max; }
    bool hasInvite() const { return !m_inviteCode.isEmpty(); }
    QString inviteCode() const { return m_inviteCode; }
    QString inviteLink() const { return m_inviteLink; }
    QString inviteExpires() const { return m_inviteExpires; }

    Q_INVOKABLE void load();
    // Refused with a toast, sending nothing, when the text is not a family code.
    Q_INVOKABLE void join(const QString& text);
    Q_INVOKABLE void revoke(qint64 memberId);
    // Stores the role "none" first, so the next load does not take it for a removal.
    Q_INVOKABLE void leave();
    Q_INVOKABLE void createInvite();

signals:
    void changed();
    void toast(const QString& text);

private:
    enum class Action { join, revoke, leave };
    QCoro::Task<> _load();
    void run(Action action, QString code, qint64 id);
    bool m_loading = true;
    bool m_loadFailed = false;
    bool m_busy = false;
    bool m_revokedBanner = false;
    QString m_role = QStringLiteral("none");
    bool m_canInvite = false;
    QVariantList m_members;
    int m_max = -1;
    QString m_inviteCode;
    QString m_inviteLink;
    QString m_inviteExpires;
};

class DevicesPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString countLine READ countLine NOTIFY changed)
    // Each: id, name, kind, icon, lastSeen (display text, empty: none), isCurrent, revoking.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
public:
    explicit DevicesPage(QObject* parent = nullptr) : QObject(parent) {}
    bool loading() const { return m_loading; }
    bool loadFailed() const { return m_loadFailed; }
    bool loaded() const { return m_loaded; }
    QString countLine() const { return m_countLine; }
    QVariantList devices() const;

    Q_INVOKABLE void load();
    Q_INVOKABLE void revoke(qint64 id);
    // The stored name arrives as nameRead.
    Q_INVOKABLE void readName();
    Q_INVOKABLE void saveName(const QString& text);

signals:
    void changed();
    void snack(const QString& text);
    void nameRead(const QString& name);

private:
    bool m_loading = true;
    bool m_loadFailed = false;
    QCoro::Task<> _load();
    bool m_loaded = false;
    QString m_countLine;
    QVariantList m_devices;
    QSet<qint64> m_revoking;
};

class ReferralsPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    // refCode, link, canAttach, balance, total, count, rewards (username, amount, date).
    Q_PROPERTY(QVariantMap data READ data NOTIFY changed)
    Q_PROPERTY(bool attachBusy READ attachBusy NOTIFY changed)
    Q_PROPERTY(QString attachMessage READ attachMessage NOTIFY changed)
    Q_PROPERTY(bool attachError READ attachError NOTIFY changed)
    // How long a closing answer stays on the card before the reload.
    Q_PROPERTY(int closeDelayMs MEMBER m_closeDelayMs)
public:
    explicit ReferralsPage(QObject* parent = nullptr) : QObject(parent) {}
    bool loading() const { return m_loading; }
    bool failed() const { return m_failed; }
    QVariantMap data() const { return m_data; }
    bool attachBusy() const { return m_attachBusy; }
    QString attachMessage() const { return m_attachMessage; }
    bool attachError() const { return m_attachError; }

    Q_INVOKABLE void reload();
    // Family codes are refused here and never sent.
    Q_INVOKABLE void attach(const QString& text);

signals:
    void changed();

private:
    int m_generation = 0;
    bool m_loading = true;
    bool m_failed = false;
    QVariantMap m_data;
    bool m_attachBusy = false;
    QString m_attachMessage;
    bool m_attachError = false;
    int m_closeDelayMs = 2000;
};

class NotificationsPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    // Each: type ("product" when absent), icon, title, body, date.
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
public:
    explicit NotificationsPage(QObject* parent = nullptr) : QObject(parent) {}
    bool loading() const { return m_loading; }
    bool failed() const { return m_failed; }
    QVariantList items() const { return m_items; }

    // The screen opened: loads and, once, marks everything read.
    Q_INVOKABLE void open();
    Q_INVOKABLE void reload();

signals:
    void changed();

private:
    int m_generation = 0;
    bool m_marked = false;
    bool m_loading = true;
    bool m_failed = false;
    QVariantList m_items;
};

#pragma once
// The calls of the account pages (family, devices, referrals, notifications): made inside
// each screen, each runs one operation at a time against the Account singleton, fills the
// screen's list where it has one, and answers a CallResult whose text is what the screen
// says. A call gone mid-operation leaves its list alone.
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "qml_account_lists.h"
#include "qml_call.h"

class FamilyCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
    // The family the loads fill.
    Q_PROPERTY(FamilyModel* family READ family WRITE setFamily NOTIFY familyChanged)
public:
    using QmlCall::QmlCall;
    FamilyModel* family() const { return m_family; }
    void setFamily(FamilyModel* family);

    Q_INVOKABLE bool load();
    // The actions answer the toast as text and reload the family after a success.
    // Refused at once with a toast, sending nothing, when the text is not a family code.
    Q_INVOKABLE bool join(const QString& text);
    Q_INVOKABLE bool revoke(qint64 memberId);
    // Stores the role "none" first, so the next load does not take it for a removal.
    Q_INVOKABLE bool leave();
    // ok with data code (upper case), link and expires (text, empty: none).
    Q_INVOKABLE bool createInvite();

signals:
    void familyChanged();

private:
    QPointer<FamilyModel> m_family;
};

class DevicesCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(DeviceListModel* devices READ devices WRITE setDevices NOTIFY devicesChanged)
public:
    using QmlCall::QmlCall;
    DeviceListModel* devices() const { return m_devices; }
    void setDevices(DeviceListModel* devices);

    Q_INVOKABLE bool load();
    // The row shows the unlinking until the answer; on success it goes and the list
    // reloads. One call per device, so several can be unlinked at once.
    Q_INVOKABLE bool revoke(qint64 id);
    // ok with data name (empty: none stored).
    Q_INVOKABLE bool readName();
    Q_INVOKABLE bool saveName(const QString& text);

signals:
    void devicesChanged();

private:
    QPointer<DeviceListModel> m_devices;
};

class ReferralsCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
    // How long a closing answer stays on the card before the attach ends.
    Q_PROPERTY(int closeDelayMs MEMBER m_closeDelayMs)
public:
    using QmlCall::QmlCall;

    // ok with data refCode, link, canAttach, balance, total, count, rewards (username,
    // amount, date).
    Q_INVOKABLE bool load();
    // The answer comes as "answered" at once (text, ok), refusals of family codes too;
    // one that closes the card holds the call for closeDelayMs, refreshes the account after
    // a success and ends with data closes: true.
    Q_INVOKABLE bool attach(const QString& text);

signals:
    void answered(const CallResult& answer);

private:
    int m_closeDelayMs = 2000;
};

class NotificationsCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(NotificationListModel* notifications READ notifications WRITE setNotifications NOTIFY notificationsChanged)
public:
    using QmlCall::QmlCall;
    NotificationListModel* notifications() const { return m_notifications; }
    void setNotifications(NotificationListModel* notifications);

    // The screen opened: loads and, once per call object, marks everything read.
    Q_INVOKABLE bool open();
    Q_INVOKABLE bool load();

signals:
    void notificationsChanged();

private:
    QPointer<NotificationListModel> m_notifications;
    bool m_marked = false;
};

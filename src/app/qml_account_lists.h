#pragma once
// The lists of the account pages: the family's members (with what the family itself says),
// the linked devices and the notifications. Their calls (qml_account_pages.h) fill them; a
// load that fails keeps the rows the list had and says why in errorText.
#include <QList>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "account/auth_service.h"
#include "account/family.h"
#include "list_model.h"

// Loads of one list may overlap (a reload after an unlink and a pull); only the latest
// one's end counts.
class LoadTickets {
public:
    int next() { return ++m_latest; }
    bool latest(int ticket) const { return ticket == m_latest; }

private:
    int m_latest = 0;
};

class FamilyModel : public ListModel {
    Q_OBJECT
    QML_ELEMENT
    // A family came at least once.
    Q_PROPERTY(bool loaded READ loaded NOTIFY familyChanged)
    // "none", "owner" or "member".
    Q_PROPERTY(QString role READ role NOTIFY familyChanged)
    Q_PROPERTY(bool canInvite READ canInvite NOTIFY familyChanged)
    Q_PROPERTY(int max READ max NOTIFY familyChanged) // -1: none
    // The owner removed this account since the last look.
    Q_PROPERTY(bool revokedBanner READ revokedBanner NOTIFY familyChanged)
public:
    enum Role { MemberIdRole = Qt::UserRole + 1, NameRole };
    using ListModel::ListModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_members.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool loaded() const { return m_loaded; }
    QString role() const { return m_role; }
    bool canInvite() const { return m_canInvite; }
    int max() const { return m_max; }
    bool revokedBanner() const { return m_revokedBanner; }

    static QString loadErrorText() { return QStringLiteral("Не получилось загрузить участников."); }
    LoadTickets& tickets() { return m_tickets; }
    void setFamily(const FamilyState& state, bool revokedNow);

signals:
    void familyChanged();

private:
    QList<FamilyMember> m_members;
    LoadTickets m_tickets;
    bool m_loaded = false;
    QString m_role = QStringLiteral("none");
    bool m_canInvite = false;
    int m_max = -1;
    bool m_revokedBanner = false;
};

class DeviceListModel : public ListModel {
    Q_OBJECT
    QML_ELEMENT
    // A list came at least once.
    Q_PROPERTY(bool loaded READ loaded NOTIFY countLineChanged)
    // "4 из 5": the active devices and the limit of the last list.
    Q_PROPERTY(QString countLine READ countLine NOTIFY countLineChanged)
public:
    // deviceId, name, kind, icon, lastSeen (display text, empty: none), isCurrent, revoking.
    enum Role { DeviceIdRole = Qt::UserRole + 1, NameRole, KindRole, IconRole, LastSeenRole, CurrentRole, RevokingRole };
    using ListModel::ListModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool loaded() const { return m_loaded; }
    QString countLine() const { return m_countLine; }

    static QString loadErrorText() { return QStringLiteral("Не удалось загрузить список устройств"); }
    static QString iconFor(const QString& kind);
    LoadTickets& tickets() { return m_tickets; }
    // The rows of a fresh list; a row being unlinked stays marked.
    void setList(const DeviceList& list);
    void setRevoking(qint64 id, bool on);
    bool isRevoking(qint64 id) const { return m_revoking.contains(id); }
    // Takes the device's row out; false when there is none.
    bool remove(qint64 id);

signals:
    void countLineChanged();

private:
    struct Row {
        qint64 id = 0;
        QString name, kind, lastSeen;
        bool isCurrent = false;
    };
    int rowOf(qint64 id) const;
    QList<Row> m_rows;
    QSet<qint64> m_revoking;
    LoadTickets m_tickets;
    bool m_loaded = false;
    QString m_countLine;
};

class NotificationListModel : public ListModel {
    Q_OBJECT
    QML_ELEMENT
public:
    // type ("product" when absent), icon, title, body, date.
    enum Role { TypeRole = Qt::UserRole + 1, IconRole, TitleRole, BodyRole, DateRole };
    using ListModel::ListModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    static QString loadErrorText() { return QStringLiteral("Не удалось загрузить уведомления."); }
    static QString iconFor(const QString& type);
    LoadTickets& tickets() { return m_tickets; }
    void setList(const QList<AppNotification>& list);

private:
    QList<AppNotification> m_rows;
    LoadTickets m_tickets;
};

#pragma once
// The home screen's lists of exits: the running engine's servers in the manual profile's
// sheet, and the countries profile's countries; both show the latencies Home measured.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "engines/clash_api.h"
#include "list_model.h"
#include "qml_call.h"

class OutboundListModel : public ListModel {
    Q_OBJECT
    QML_ELEMENT
    // The engine answered with its selector; until then, or after a failed load, no rows.
    Q_PROPERTY(bool hasSelector READ hasSelector NOTIFY selectorChanged)
    Q_PROPERTY(QString currentTag READ currentTag NOTIFY selectorChanged)
    // The server a switch to is on its way; empty: none.
    Q_PROPERTY(QString pendingTag READ pendingTag NOTIFY pendingTagChanged)
    // Measured servers first, fastest first; off: the engine's order.
    Q_PROPERTY(bool sortByPing READ sortByPing WRITE setSortByPing NOTIFY sortByPingChanged)
public:
    // tag, icon, current, pending, measured, ms (null: the measurement failed).
    enum Role { TagRole = Qt::UserRole + 1, IconRole, CurrentRole, PendingRole, MeasuredRole, MsRole };
    explicit OutboundListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool hasSelector() const { return m_selector.has_value(); }
    QString currentTag() const { return m_selector ? m_selector->now : QString(); }
    QString pendingTag() const { return m_pending; }
    bool sortByPing() const { return m_sortByPing; }
    void setSortByPing(bool on);

    // A fresh opening: no selector, nothing pending, the engine's order.
    Q_INVOKABLE void clear();

    static QString loadErrorText() { return QStringLiteral("Не удалось получить список серверов."); }
    void setSelector(const std::optional<ProxySelectorState>& selector);
    void setCurrent(const QString& tag);
    void setPending(const QString& tag);

signals:
    void selectorChanged();
    void pendingTagChanged();
    void sortByPingChanged();

private:
    void arrange();
    std::optional<ProxySelectorState> m_selector;
    QStringList m_rows;
    QString m_pending;
    bool m_sortByPing = false;
};

// The sheet's calls: the load of the list and, one call each, the switches.
class OutboundsCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(OutboundListModel* outbounds READ outbounds WRITE setOutbounds NOTIFY outboundsChanged)
public:
    using QmlCall::QmlCall;
    OutboundListModel* outbounds() const { return m_outbounds; }
    void setOutbounds(OutboundListModel* outbounds);

    Q_INVOKABLE bool load();
    // Switches the running engine at once; the text says how it went.
    Q_INVOKABLE bool pick(const QString& tag);

signals:
    void outboundsChanged();

private:
    QPointer<OutboundListModel> m_outbounds;
};

class CountryListModel : public ListModel {
    Q_OBJECT
    QML_ELEMENT
    // While connected the running engine's country is the picked one and latencies show;
    // before that the stored choice.
    Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY connectedChanged)
    Q_PROPERTY(QString pickedTag READ pickedTag NOTIFY pickedTagChanged)
public:
    // tag, picked, measured, ms (null: the measurement failed).
    enum Role { TagRole = Qt::UserRole + 1, PickedRole, MeasuredRole, MsRole };
    explicit CountryListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool connected() const { return m_connected; }
    void setConnected(bool connected);
    QString pickedTag() const;

signals:
    void connectedChanged();
    void pickedTagChanged();

private:
    void follow();
    QStringList m_rows;
    QString m_picked;
    bool m_connected = false;
};

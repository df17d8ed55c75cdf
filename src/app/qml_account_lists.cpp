#include "qml_account_lists.h"

#include "qml_account.h"

// Family

QVariant FamilyModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const FamilyMember& m = m_members.at(index.row());
    switch (role) {
    case MemberIdRole: return m.id;
    case NameRole: return m.name;
    default: return {};
    }
}

QHash<int, QByteArray> FamilyModel::roleNames() const { return {{MemberIdRole, "memberId"}, {NameRole, "name"}}; }

void FamilyModel::setFamily(const FamilyState& state, bool revokedNow)
{
    beginResetModel();
    m_members = state.members;
    endResetModel();
    m_loaded = true;
    m_role = familyRoleName(state.role);
    m_canInvite = state.canInvite;
    m_max = state.max ? static_cast<int>(*state.max) : -1;
    // Once shown, the banner stays for as long as the screen does.
    m_revokedBanner = m_revokedBanner || revokedNow;
    emit familyChanged();
}

// Devices

QString DeviceListModel::iconFor(const QString& kind)
{
    if (kind == QLatin1String("mobile") || kind == QLatin1String("phone")) return QStringLiteral("smartphone");
    if (kind == QLatin1String("tablet")) return QStringLiteral("tablet");
    if (kind == QLatin1String("tv")) return QStringLiteral("tv");
    if (kind == QLatin1String("desktop")) return QStringLiteral("computer");
    if (kind == QLatin1String("web")) return QStringLiteral("language");
    return QStringLiteral("devices");
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Row& r = m_rows.at(index.row());
    switch (role) {
    case DeviceIdRole: return r.id;
    case NameRole: return r.name;
    case KindRole: return r.kind;
    case IconRole: return iconFor(r.kind);
    case LastSeenRole: return r.lastSeen;
    case CurrentRole: return r.isCurrent;
    case RevokingRole: return m_revoking.contains(r.id);
    default: return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    return {{DeviceIdRole, "deviceId"}, {NameRole, "name"},           {KindRole, "kind"},
            {IconRole, "icon"},         {LastSeenRole, "lastSeen"},   {CurrentRole, "isCurrent"},
            {RevokingRole, "revoking"}};
}

int DeviceListModel::rowOf(qint64 id) const
{
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows.at(i).id == id) return i;
    return -1;
}

void DeviceListModel::setList(const DeviceList& list)
{
    QList<Row> rows;
    rows.reserve(list.devices.size());
    for (const DeviceInfo& d : list.devices)
        rows.append({d.id, d.name, d.kind, d.lastSeen ? AccountFacade::isoDateTimeText(*d.lastSeen) : QString(), d.isCurrent});
    bool sameDevices = rows.size() == m_rows.size();
    for (int i = 0; sameDevices && i < rows.size(); ++i) sameDevices = rows.at(i).id == m_rows.at(i).id;
    if (sameDevices) {
        // The same devices in the same order: the rows stay, their values follow.
        m_rows = rows;
        if (!m_rows.isEmpty()) emit dataChanged(index(0), index(int(m_rows.size()) - 1));
    } else {
        beginResetModel();
        m_rows = rows;
        endResetModel();
    }
    m_loaded = true;
    m_countLine = QStringLiteral("%1 из %2").arg(list.active).arg(list.limit);
    emit countLineChanged();
}

void DeviceListModel::setRevoking(qint64 id, bool on)
{
    if (on == m_revoking.contains(id)) return;
    if (on) m_revoking.insert(id);
    else m_revoking.remove(id);
    const int row = rowOf(id);
    if (row >= 0) emit dataChanged(index(row), index(row), {RevokingRole});
}

bool DeviceListModel::remove(qint64 id)
{
    const int row = rowOf(id);
    if (row < 0) return false;
    beginRemoveRows({}, row, row);
    m_rows.removeAt(row);
    endRemoveRows();
    return true;
}

// Notifications

QString NotificationListModel::iconFor(const QString& type)
{
    if (type == QLatin1String("tech")) return QStringLiteral("build");
    if (type == QLatin1String("promo")) return QStringLiteral("star");
    if (type == QLatin1String("expiry")) return QStringLiteral("schedule");
    return QStringLiteral("info");
}

QVariant NotificationListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const AppNotification& n = m_rows.at(index.row());
    const QString type = n.type.isEmpty() ? QStringLiteral("product") : n.type;
    switch (role) {
    case TypeRole: return type;
    case IconRole: return iconFor(type);
    case TitleRole: return n.title;
    case BodyRole: return n.body;
    case DateRole: return AccountFacade::dateTimeText(n.createdAt);
    default: return {};
    }
}

QHash<int, QByteArray> NotificationListModel::roleNames() const
{
    return {{TypeRole, "type"}, {IconRole, "icon"}, {TitleRole, "title"}, {BodyRole, "body"}, {DateRole, "date"}};
}

void NotificationListModel::setList(const QList<AppNotification>& list)
{
    beginResetModel();
    m_rows = list;
    endResetModel();
}

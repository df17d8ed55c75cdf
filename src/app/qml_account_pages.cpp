#include "qml_account_pages.h"

#include <QPointer>

#include "core/async.h"
#include "core/clock.h"
#include "qml_account.h"

namespace {

QString deviceIcon(const QString& kind)
{
    if (kind == QStringLiteral("mobile") || kind == QStringLiteral("phone")) return QStringLiteral("☎");
    if (kind == QStringLiteral("tablet")) return QStringLiteral("▭");
    if (kind == QStringLiteral("tv")) return QStringLiteral("▣");
    if (kind == QStringLiteral("desktop")) return QStringLiteral("⌨");
    if (kind == QStringLiteral("web")) return QStringLiteral("◎");
    return QStringLiteral("⊞");
}

QString notificationIcon(const QString& type)
{
    if (type == QStringLiteral("tech")) return QStringLiteral("⚒");
    if (type == QStringLiteral("promo")) return QStringLiteral("★");
    if (type == QStringLiteral("expiry")) return QStringLiteral("◷");
    return QStringLiteral("ℹ");
}

const QString kTryAgain = QStringLiteral("Не получилось. Попробуйте ещё раз.");

AccountFacade& account()
{
    AccountFacade* a = AccountFacade::instance();
    if (!a) throw std::runtime_error("no account facade");
    return *a;
}

}

// Family

QCoro::Task<> FamilyPage::_load()
{
    QPointer<FamilyPage> self(this);
    m_loading = true;
    m_loadFailed = false;
    emit changed();
    try {
        const FamilyState state = co_await account().fetchFamily();
        if (!self) co_return;
        const std::optional<QString> lastRole = co_await account().readFamilyLastRole();
        if (!self) co_return;
        if (state.enabled) {
            if (revokedByOwner(lastRole, state)) m_revokedBanner = true;
            co_await account().writeFamilyLastRole(familyRoleName(state.role));
            if (!self) co_return;
        }
        m_role = familyRoleName(state.role);
        m_canInvite = state.canInvite;
        m_members.clear();
        for (const FamilyMember& m : state.members) m_members.append(QVariantMap{{"id", m.id}, {"name", m.name}});
        m_max = state.max ? static_cast<int>(*state.max) : -1;
        m_loading = false;
    } catch (...) {
        if (!self) co_return;
        m_loadFailed = true;
        m_loading = false;
    }
    emit changed();
}

void FamilyPage::load() { startDetached(_load(), QStringLiteral("загрузка семьи")); }

void FamilyPage::join(const QString& text)
{
    const auto code = normalizeFamilyCode(text);
    if (!code) {
        emit toast(QStringLiteral("Это не похоже на код приглашения. Проверьте, пожалуйста: TREV-XXXX-XXXX."));
        return;
    }
    run(Action::join, *code, 0);
}

void FamilyPage::revoke(qint64 memberId) { run(Action::revoke, {}, memberId); }

void FamilyPage::leave() { run(Action::leave, {}, 0); }

void FamilyPage::run(Action action, QString code, qint64 id)
{
    if (m_busy) return;
    auto job = [](QPointer<FamilyPage> self, Action action, QString code, qint64 id) -> QCoro::Task<> {
        self->m_busy = true;
        emit self->changed();
        try {
            if (action == Action::leave) co_await account().writeFamilyLastRole(QStringLiteral("none"));
            FamilyResult result;
            if (action == Action::join)
                result = co_await account().joinFamily(code);
            else if (action == Action::revoke)
                result = co_await account().revokeFamilyMember(id);
            else
                result = co_await account().leaveFamily();
            if (!self) co_return;
            emit self->toast(result.message.value_or(result.ok ? QStringLiteral("Готово.") : kTryAgain));
            if (result.ok) co_await self->_load();
        } catch (...) {
            if (self) emit self->toast(kTryAgain);
        }
        if (!self) co_return;
        self->m_busy = false;
        emit self->changed();
    };
    startDetached(job(QPointer<FamilyPage>(this), action, code, id), QStringLiteral("действие в семье"));
}

void FamilyPage::createInvite()
{
    if (m_busy) return;
    auto job = [](QPointer<FamilyPage> self) -> QCoro::Task<> {
        self->m_busy = true;
        emit self->changed();
        try {
            const FamilyInviteResult answer = co_await account().createFamilyInvite();
            if (!self) co_return;
            if (answer.invite && !answer.invite->code.isEmpty() && !answer.invite->link.isEmpty()) {
                self->m_inviteCode = answer.invite->code.toUpper();
                self->m_inviteLink = answer.invite->link;
                self->m_inviteExpires = answer.invite->expiresAt
                                            ? answer.invite->expiresAt->toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"))
                                            : QString();
            } else {
                emit self->toast(answer.result.message.value_or(kTryAgain));
            }
        } catch (...) {
            if (self) emit self->toast(kTryAgain);
        }
        if (!self) co_return;
        self->m_busy = false;
        emit self->changed();
    };
    startDetached(job(QPointer<FamilyPage>(this)), QStringLiteral("приглашение в семью"));
}

// Devices

QVariantList DevicesPage::devices() const
{
    QVariantList out;
    for (const QVariant& v : m_devices) {
        QVariantMap d = v.toMap();
        d.insert(QStringLiteral("revoking"), m_revoking.contains(d.value(QStringLiteral("id")).toLongLong()));
        out.append(d);
    }
    return out;
}

QCoro::Task<> DevicesPage::_load()
{
    QPointer<DevicesPage> self(this);
    m_loading = true;
    m_loadFailed = false;
    emit changed();
    try {
        const DeviceList list = co_await account().fetchDevices();
        if (!self) co_return;
        m_devices.clear();
        for (const DeviceInfo& d : list.devices)
            m_devices.append(QVariantMap{{"id", d.id},
                                         {"name", d.name},
                                         {"kind", d.kind},
                                         {"icon", deviceIcon(d.kind)},
                                         {"lastSeen", d.lastSeen ? AccountFacade::isoDateTimeText(*d.lastSeen) : QString()},
                                         {"isCurrent", d.isCurrent}});
        m_countLine = QStringLiteral("%1 из %2").arg(list.active).arg(list.limit);
        m_loaded = true;
        m_loading = false;
    } catch (...) {
        if (!self) co_return;
        m_loadFailed = true;
        m_loaded = false;
        m_loading = false;
    }
    emit changed();
}

void DevicesPage::load() { startDetached(_load(), QStringLiteral("загрузка устройств")); }

void DevicesPage::revoke(qint64 id)
{
    if (m_revoking.contains(id)) return;
    auto job = [](QPointer<DevicesPage> self, qint64 id) -> QCoro::Task<> {
        self->m_revoking.insert(id);
        emit self->changed();
        try {
            co_await account().revokeDevice(id);
            if (!self) co_return;
            emit self->snack(QStringLiteral("Устройство отвязано"));
            co_await self->_load();
        } catch (...) {
            if (self) emit self->snack(QStringLiteral("Не удалось отвязать. Попробуйте ещё раз."));
        }
        if (!self) co_return;
        self->m_revoking.remove(id);
        emit self->changed();
    };
    startDetached(job(QPointer<DevicesPage>(this), id), QStringLiteral("отвязка устройства"));
}

void DevicesPage::readName()
{
    auto job = [](QPointer<DevicesPage> self) -> QCoro::Task<> {
        std::optional<QString> name;
        try {
            name = co_await account().readDeviceName();
        } catch (...) {
            swallowed("имя устройства", std::current_exception());
        }
        if (self) emit self->nameRead(name.value_or(QString()));
    };
    startDetached(job(QPointer<DevicesPage>(this)), QStringLiteral("имя устройства"));
}

void DevicesPage::saveName(const QString& text)
{
    startDetached(account().saveDeviceName(text.trimmed().left(80)), QStringLiteral("имя устройства"));
}

// Referrals

void ReferralsPage::reload()
{
    const int generation = ++m_generation;
    auto job = [](QPointer<ReferralsPage> self, int generation) -> QCoro::Task<> {
        self->m_loading = true;
        self->m_failed = false;
        emit self->changed();
        std::optional<ReferralData> data;
        try {
            data = co_await account().fetchReferrals();
        } catch (...) {
        }
        if (!self || generation != self->m_generation) co_return;
        self->m_loading = false;
        self->m_failed = !data;
        if (data) {
            QString link = data->refLink.value_or(QString()).trimmed();
            if (link.isEmpty() && !data->refCode.isEmpty())
                link = AccountFacade::instance()->referralSite() + QStringLiteral("/ref/") + data->refCode;
            QVariantList rewards;
            for (const ReferralReward& r : data->recentRewards)
                rewards.append(QVariantMap{{"username", r.username},
                                           {"amount", QStringLiteral("+") + AccountFacade::dollars(r.amountUsd)},
                                           {"date", AccountFacade::dateText(r.createdAt)}});
            self->m_data = QVariantMap{{"refCode", data->refCode},
                                       {"link", link},
                                       {"canAttach", data->canAttachReferrer},
                                       {"balance", AccountFacade::dollars(data->balanceUsd)},
                                       {"total", QStringLiteral("Всего заработано: ") + AccountFacade::dollars(data->totalEarnedUsd)},
                                       {"count", QStringLiteral("Друзей пришло: %1").arg(data->referralCount)},
                                       {"rewards", rewards}};
        }
        emit self->changed();
    };
    startDetached(job(QPointer<ReferralsPage>(this), generation), QStringLiteral("загрузка друзей"));
}

void ReferralsPage::attach(const QString& text)
{
    const QString code = text.trimmed();
    if (code.isEmpty() || m_attachBusy) return;
    if (normalizeFamilyCode(code)) {
        m_attachMessage = QStringLiteral("Это код семейной подписки, а не код друга. Его вводят в Настройках, раздел «Участники подписки».");
        m_attachError = true;
        emit changed();
        return;
    }
    auto job = [](QPointer<ReferralsPage> self, QString code) -> QCoro::Task<> {
        self->m_attachBusy = true;
        self->m_attachMessage.clear();
        emit self->changed();
        try {
            const ReferralAttachResult result = co_await account().attachReferrer(code);
            if (!self) co_return;
            self->m_attachMessage = result.message.value_or(result.ok ? QStringLiteral("Готово — пригласивший закреплён за Вашим аккаунтом.")
                                                                      : QStringLiteral("Не получилось. Проверьте код и попробуйте ещё раз."));
            self->m_attachError = !result.ok;
            emit self->changed();
            if (result.closesCard()) {
                co_await Clock::system().sleep(self->m_closeDelayMs);
                if (!self) co_return;
                self->reload();
                if (result.ok) account().refreshUser();
            }
        } catch (...) {
            if (!self) co_return;
            self->m_attachMessage = QStringLiteral("Нет связи. Попробуйте ещё раз через минуту.");
            self->m_attachError = true;
        }
        if (!self) co_return;
        self->m_attachBusy = false;
        emit self->changed();
    };
    startDetached(job(QPointer<ReferralsPage>(this), code), QStringLiteral("пригласивший"));
}

// Notifications

void NotificationsPage::open()
{
    reload();
    if (m_marked) return;
    m_marked = true;
    QPointer<NotificationsPage> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) account().markAllNotificationsRead();
        },
        Qt::QueuedConnection);
}

void NotificationsPage::reload()
{
    const int generation = ++m_generation;
    auto job = [](QPointer<NotificationsPage> self, int generation) -> QCoro::Task<> {
        self->m_loading = true;
        self->m_failed = false;
        emit self->changed();
        std::optional<QList<AppNotification>> list;
        try {
            list = co_await account().fetchNotifications();
        } catch (...) {
        }
        if (!self || generation != self->m_generation) co_return;
        self->m_loading = false;
        self->m_failed = !list;
        self->m_items.clear();
        if (list)
            for (const AppNotification& n : *list) {
                const QString type = n.type.isEmpty() ? QStringLiteral("product") : n.type;
                self->m_items.append(QVariantMap{{"type", type},
                                                 {"icon", notificationIcon(type)},
                                                 {"title", n.title},
                                                 {"body", n.body},
                                                 {"date", AccountFacade::dateTimeText(n.createdAt)}});
            }
        emit self->changed();
    };
    startDetached(job(QPointer<NotificationsPage>(this), generation), QStringLiteral("загрузка уведомлений"));
}

#include "qml_account_pages.h"

#include <QTimer>

#include "core/async.h"
#include "core/clock.h"
#include "qml_account.h"
#include "qml_singleton.h"

namespace {

const QString kTryAgain = QStringLiteral("Не получилось. Попробуйте ещё раз.");

AccountFacade& account()
{
    AccountFacade* a = AccountFacade::instance();
    if (!a) throw std::runtime_error("no account facade");
    return *a;
}

// An account answer that did not come (no connection, a refusal the service threw, an
// unreadable body): logged, and answered with what the screen says.
CallResult missedAnswer(const QString& what, const std::exception_ptr& error, const QString& text)
{
    swallowed(what, error);
    return CallResult::failure(QStringLiteral("network"), text);
}

CallResult withText(CallResult result, const QString& text)
{
    result.text = text;
    return result;
}

// The list went away with its screen, or a later load of it took over.
CallResult listGone() { return CallResult::failure(QStringLiteral("gone")); }

QCoro::Task<CallResult> answerNow(CallResult result) { co_return result; }

// Family

QCoro::Task<CallResult> loadFamily(QPointer<FamilyModel> family)
{
    if (!family) co_return listGone();
    const int ticket = family->tickets().next();
    family->setLoading(true);
    FamilyState state;
    bool revoked = false;
    std::exception_ptr failure;
    try {
        state = co_await account().fetchFamily();
        if (!family) co_return listGone();
        const std::optional<QString> lastRole = co_await account().readFamilyLastRole();
        if (!family) co_return listGone();
        if (state.enabled) {
            revoked = revokedByOwner(lastRole, state);
            co_await account().writeFamilyLastRole(familyRoleName(state.role));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!family || !family->tickets().latest(ticket)) co_return listGone();
    family->setLoading(false);
    if (failure) {
        family->setErrorText(FamilyModel::loadErrorText());
        co_return missedAnswer(QStringLiteral("семья: не загрузилась"), failure, FamilyModel::loadErrorText());
    }
    family->setErrorText({});
    family->setFamily(state, revoked);
    co_return CallResult::success();
}

enum class FamilyAction { join, revoke, leave };

QCoro::Task<CallResult> runFamilyAction(QPointer<FamilyModel> family, FamilyAction action, QString code, qint64 id)
{
    FamilyResult result;
    try {
        if (action == FamilyAction::leave) co_await account().writeFamilyLastRole(QStringLiteral("none"));
        if (action == FamilyAction::join) result = co_await account().joinFamily(code);
        else if (action == FamilyAction::revoke) result = co_await account().revokeFamilyMember(id);
        else result = co_await account().leaveFamily();
    } catch (...) {
        co_return missedAnswer(QStringLiteral("семья: действие не прошло"), std::current_exception(), kTryAgain);
    }
    if (!result.ok) co_return CallResult::failure(QStringLiteral("auth"), result.message.value_or(kTryAgain));
    // The family changed: its new state comes with the answer. A reload that fails says so
    // in the family's error text.
    co_await loadFamily(family);
    co_return withText(CallResult::success(), result.message.value_or(QStringLiteral("Готово.")));
}

QCoro::Task<CallResult> makeFamilyInvite()
{
    FamilyInviteResult answer;
    try {
        answer = co_await account().createFamilyInvite();
    } catch (...) {
        co_return missedAnswer(QStringLiteral("семья: приглашение не создано"), std::current_exception(), kTryAgain);
    }
    if (!answer.invite || answer.invite->code.isEmpty() || answer.invite->link.isEmpty())
        co_return CallResult::failure(QStringLiteral("auth"), answer.result.message.value_or(kTryAgain));
    const FamilyInvite& invite = *answer.invite;
    co_return CallResult::success(
        {{QStringLiteral("code"), invite.code.toUpper()},
         {QStringLiteral("link"), invite.link},
         {QStringLiteral("expires"),
          invite.expiresAt ? invite.expiresAt->toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")) : QString()}});
}

// Devices

QCoro::Task<CallResult> loadDevices(QPointer<DeviceListModel> devices)
{
    if (!devices) co_return listGone();
    const int ticket = devices->tickets().next();
    devices->setLoading(true);
    DeviceList list;
    std::exception_ptr failure;
    try {
        list = co_await account().fetchDevices();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!devices || !devices->tickets().latest(ticket)) co_return listGone();
    devices->setLoading(false);
    if (failure) {
        devices->setErrorText(DeviceListModel::loadErrorText());
        co_return missedAnswer(QStringLiteral("устройства: список не загрузился"), failure, DeviceListModel::loadErrorText());
    }
    devices->setErrorText({});
    devices->setList(list);
    co_return CallResult::success();
}

QCoro::Task<CallResult> unlinkDevice(QPointer<DeviceListModel> devices, qint64 id)
{
    if (devices) devices->setRevoking(id, true);
    try {
        co_await account().revokeDevice(id);
    } catch (...) {
        if (devices) devices->setRevoking(id, false);
        co_return missedAnswer(QStringLiteral("устройства: не отвязалось"), std::current_exception(),
                               QStringLiteral("Не удалось отвязать. Попробуйте ещё раз."));
    }
    if (devices) {
        devices->setRevoking(id, false);
        devices->remove(id);
    }
    // The count line comes with the next list.
    co_await loadDevices(devices);
    co_return withText(CallResult::success(), QStringLiteral("Устройство отвязано"));
}

QCoro::Task<CallResult> readStoredDeviceName()
{
    std::optional<QString> name;
    try {
        name = co_await account().readDeviceName();
    } catch (...) {
        // The dialog opens empty; the person types the name again.
        swallowed(QStringLiteral("имя устройства: не прочиталось"), std::current_exception());
    }
    co_return CallResult::success({{QStringLiteral("name"), name.value_or(QString())}});
}

QCoro::Task<CallResult> storeDeviceName(QString name)
{
    try {
        co_await account().saveDeviceName(name);
    } catch (...) {
        co_return missedAnswer(QStringLiteral("имя устройства: не сохранилось"), std::current_exception(), kTryAgain);
    }
    co_return CallResult::success();
}

// Referrals

QCoro::Task<CallResult> loadReferrals()
{
    ReferralData data;
    try {
        data = co_await account().fetchReferrals();
    } catch (...) {
        co_return missedAnswer(QStringLiteral("друзья: не загрузилось"), std::current_exception(), QStringLiteral("Не удалось загрузить."));
    }
    QString link = data.refLink.value_or(QString()).trimmed();
    if (link.isEmpty() && !data.refCode.isEmpty()) link = account().referralSite() + QStringLiteral("/ref/") + data.refCode;
    QVariantList rewards;
    for (const ReferralReward& r : data.recentRewards)
        rewards.append(QVariantMap{{QStringLiteral("username"), r.username},
                                   {QStringLiteral("amount"), QStringLiteral("+") + AccountFacade::dollars(r.amountUsd)},
                                   {QStringLiteral("date"), AccountFacade::dateText(r.createdAt)}});
    co_return CallResult::success({{QStringLiteral("refCode"), data.refCode},
                                   {QStringLiteral("link"), link},
                                   {QStringLiteral("canAttach"), data.canAttachReferrer},
                                   {QStringLiteral("balance"), AccountFacade::dollars(data.balanceUsd)},
                                   {QStringLiteral("total"), QStringLiteral("Всего заработано: ") + AccountFacade::dollars(data.totalEarnedUsd)},
                                   {QStringLiteral("count"), QStringLiteral("Друзей пришло: %1").arg(data.referralCount)},
                                   {QStringLiteral("rewards"), rewards}});
}

QCoro::Task<CallResult> attachReferrer(QPointer<ReferralsCall> call, QString code, int closeDelayMs)
{
    ReferralAttachResult answer;
    try {
        answer = co_await account().attachReferrer(code);
    } catch (...) {
        const CallResult missed = missedAnswer(QStringLiteral("друзья: пригласивший не указан"), std::current_exception(),
                                               QStringLiteral("Нет связи. Попробуйте ещё раз через минуту."));
        if (call) emit call->answered(missed);
        co_return missed;
    }
    CallResult result = answer.ok ? CallResult::success() : CallResult::failure(QStringLiteral("auth"), {}, answer.reason);
    result.text = answer.message.value_or(answer.ok ? QStringLiteral("Готово — пригласивший закреплён за Вашим аккаунтом.")
                                                    : QStringLiteral("Не получилось. Проверьте код и попробуйте ещё раз."));
    if (call) emit call->answered(result);
    if (!answer.closesCard()) co_return result;
    co_await Clock::system().sleep(closeDelayMs);
    if (!call) co_return result;
    if (answer.ok) account().refreshUser();
    result.data.insert(QStringLiteral("closes"), true);
    co_return result;
}

// Notifications

QCoro::Task<CallResult> loadNotifications(QPointer<NotificationListModel> notifications)
{
    if (!notifications) co_return listGone();
    const int ticket = notifications->tickets().next();
    notifications->setLoading(true);
    QList<AppNotification> list;
    std::exception_ptr failure;
    try {
        list = co_await account().fetchNotifications();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!notifications || !notifications->tickets().latest(ticket)) co_return listGone();
    notifications->setLoading(false);
    if (failure) {
        notifications->setErrorText(NotificationListModel::loadErrorText());
        co_return missedAnswer(QStringLiteral("уведомления: не загрузились"), failure, NotificationListModel::loadErrorText());
    }
    notifications->setErrorText({});
    notifications->setList(list);
    co_return CallResult::success();
}

}

// Family

void FamilyCall::setFamily(FamilyModel* family)
{
    if (m_family == family) return;
    m_family = family;
    emit familyChanged();
}

bool FamilyCall::load() { return m_family && start(loadFamily(m_family), QStringLiteral("загрузка семьи")); }

bool FamilyCall::join(const QString& text)
{
    const auto code = normalizeFamilyCode(text);
    if (!code)
        return start(answerNow(CallResult::failure(
                         QStringLiteral("refused"), QStringLiteral("Это не похоже на код приглашения. Проверьте, пожалуйста: TREV-XXXX-XXXX."))),
                     QStringLiteral("вход в семью"));
    return start(runFamilyAction(m_family, FamilyAction::join, *code, 0), QStringLiteral("вход в семью"));
}

bool FamilyCall::revoke(qint64 memberId)
{
    return start(runFamilyAction(m_family, FamilyAction::revoke, {}, memberId), QStringLiteral("отключение участника семьи"));
}

bool FamilyCall::leave() { return start(runFamilyAction(m_family, FamilyAction::leave, {}, 0), QStringLiteral("выход из семьи")); }

bool FamilyCall::createInvite() { return start(makeFamilyInvite(), QStringLiteral("приглашение в семью")); }

// Devices

void DevicesCall::setDevices(DeviceListModel* devices)
{
    if (m_devices == devices) return;
    m_devices = devices;
    emit devicesChanged();
}

bool DevicesCall::load() { return m_devices && start(loadDevices(m_devices), QStringLiteral("загрузка устройств")); }

bool DevicesCall::revoke(qint64 id)
{
    if (!m_devices || m_devices->isRevoking(id)) return false;
    return start(unlinkDevice(m_devices, id), QStringLiteral("отвязка устройства"));
}

bool DevicesCall::readName() { return start(readStoredDeviceName(), QStringLiteral("имя устройства")); }

bool DevicesCall::saveName(const QString& text) { return start(storeDeviceName(text.trimmed().left(80)), QStringLiteral("имя устройства")); }

// Referrals

bool ReferralsCall::load() { return start(loadReferrals(), QStringLiteral("загрузка друзей")); }

bool ReferralsCall::attach(const QString& text)
{
    const QString code = text.trimmed();
    if (code.isEmpty() || busy()) return false;
    if (normalizeFamilyCode(code)) {
        // Never sent: the card says where family codes go.
        emit answered(CallResult::failure(
            QStringLiteral("refused"),
            QStringLiteral("Это код семейной подписки, а не код друга. Его вводят в Настройках, раздел «Участники подписки».")));
        return false;
    }
    return start(attachReferrer(QPointer<ReferralsCall>(this), code, m_closeDelayMs), QStringLiteral("пригласивший"));
}

// Notifications

void NotificationsCall::setNotifications(NotificationListModel* notifications)
{
    if (m_notifications == notifications) return;
    m_notifications = notifications;
    emit notificationsChanged();
}

bool NotificationsCall::open()
{
    const bool started = load();
    if (!m_marked) {
        m_marked = true;
        // After the load went out; not at all when the screen is gone by then.
        QTimer::singleShot(0, this, [] {
            if (AccountFacade* a = AccountFacade::instance()) a->markAllNotificationsRead();
        });
    }
    return started;
}

bool NotificationsCall::load()
{
    return m_notifications && start(loadNotifications(m_notifications), QStringLiteral("загрузка уведомлений"));
}

/*
 * Runs the home screen's account work as coroutines that hold the screen object through a QPointer
 * and check it again after waiting, so a late answer is dropped instead of reaching a destroyed
 * object. The start-up path handles the family invitation first and the referral code second; both
 * read a stored code, need a token and report through the snack signal. The device-limit path asks
 * through the Navigator and turns the answer into a facade call. Card operations share one
 * template that looks up the account facade and builds the label.
 */
#include "qml_home_account.h"

#include <QPointer>

#include "navigator.h"
#include "qml_services.h"
#include "qml_singleton.h"
#include "core/async.h"

using qmlsingleton::assign;

namespace {

constexpr int kFamilySnackMs = 4000;
constexpr int kReferralSnackMs = 6000;
const QString kHomeTryAgain = QStringLiteral("Не получилось. Попробуйте ещё раз.");

// A missing outcome reads as an empty string, so an empty map counts as not succeeded. This covers
// the request only; whether a code was taken is the separate "accepted" value.
bool succeeded(const QVariantMap& r) { return r.value(QStringLiteral("outcome")).toString() == QLatin1String("ok"); }

QString messageOf(const QVariantMap& r) { return r.value(QStringLiteral("message")).toString(); }

QCoro::Task<> offerPendingFamilyInvite(QPointer<HomeSteps> self)
{
    AuthFacade* auth = AuthFacade::instance();
    if (!auth) co_return;
    const QString code = co_await auth->pendingFamilyCode();
    // Without a token the code stays stored, so a later start can offer it again.
    if (!self || code.isEmpty() || !auth->hasToken()) co_return;
    // Used up by any answer, a dismissed dialog too.
    co_await auth->clearPendingFamilyCode();
    if (!self) co_return;
    const QVariant answer = co_await Navigator::instance()->ask(Route::FamilyInviteDialog);
    if (!self || answer.toString() != QLatin1String("yes")) co_return;
    const QVariantMap result = co_await auth->joinFamily(code);
    if (!self) co_return;
    if (!succeeded(result)) {
        emit self->snack(kHomeTryAgain, kFamilySnackMs);
        co_return;
    }
    const bool accepted = result.value(QStringLiteral("accepted")).toBool();
    const QString message = messageOf(result);
    // The backend's own message wins, whether or not the code was accepted; the two fixed texts
    // only fill in for an empty one.
    emit self->snack(!message.isEmpty() ? message : accepted ? QStringLiteral("Готово.") : kHomeTryAgain, kFamilySnackMs);
    if (accepted) startDetached(auth->refreshUser(), QStringLiteral("профиль после семьи"));
}

// Every failure is silent; the code stays unless the backend answered or the account
// cannot take a referrer.
QCoro::Task<> attachPendingReferral(QPointer<HomeSteps> self)
{
    AuthFacade* auth = AuthFacade::instance();
    if (!auth) co_return;
    const QString code = (co_await auth->pendingRefCode()).trimmed();
    if (!self || code.isEmpty() || !auth->hasToken()) co_return;
    // canAttachReferrer is read from the stored user below, so that user has to be fresh before
    // the code is judged by it.
    const QVariantMap refreshed = co_await auth->refreshUser();
    if (!self || !succeeded(refreshed) || auth->user().isEmpty()) co_return;
    // A user without this key reads as false too and loses the code; the empty-user check above
    // keeps a profile that has not come from ending here.
    if (!auth->user().value(QStringLiteral("canAttachReferrer")).toBool()) {
        co_await auth->clearPendingRefCode();
        co_return;
    }
    const QVariantMap result = co_await auth->attachReferrer(code);
    if (!self || !succeeded(result)) co_return;
    // The request went through but was answered with "rate", so the code is kept for a later
    // start.
    if (result.value(QStringLiteral("reason")).toString() == QLatin1String("rate")) co_return;
    co_await auth->clearPendingRefCode();
    if (!self) co_return;
    const bool accepted = result.value(QStringLiteral("accepted")).toBool();
    const QString message = messageOf(result);
    emit self->snack(!message.isEmpty() ? message
                     : accepted ? QStringLiteral("Готово — пригласивший закреплён за Вашим аккаунтом.")
                                : QStringLiteral("Код приглашения не подошёл. Его можно указать в Настройках, раздел «Друзья»."),
                     kReferralSnackMs);
    if (accepted) startDetached(auth->refreshUser(), QStringLiteral("профиль после кода друга"));
}

// A throw from the family step is caught here so that the referral step still runs; one from the
// referral step leaves through the detached task.
QCoro::Task<> startSteps(QPointer<HomeSteps> self)
{
    try {
        co_await offerPendingFamilyInvite(self);
    } catch (...) {
        swallowed(QStringLiteral("главный экран: семейное приглашение"), std::current_exception());
    }
    if (self) co_await attachPendingReferral(self);
}

// The message is taken by value because the caller's reference may be gone by the time the
// coroutine resumes.
QCoro::Task<> askDeviceLimit(QPointer<HomeSteps> self, QString message)
{
    QVariantMap properties;
    properties.insert(QStringLiteral("message"), message);
    const QVariant answer = co_await Navigator::instance()->ask(Route::DeviceLimitDialog, properties);
    VpnFacade* vpn = VpnFacade::instance();
    if (vpn) vpn->dismissDeviceLimit();
    if (!self || !vpn) co_return;
    const QString choice = answer.toString();
    if (choice == QLatin1String("open_account")) {
        if (AuthFacade* auth = AuthFacade::instance()) auth->openWebViaHandoff(QStringLiteral("/account#devices"));
    } else if (choice == QLatin1String("retry")) {
        vpn->connectVpn();
    }
}

}

// Returns false without an account facade, before anything is started. The lambda captures this
// function's locals by reference, so it must not be called after begin() has returned.
template <class Operation> bool CardCall::begin(const char* op, Operation&& operation)
{
    AuthFacade* auth = AuthFacade::instance();
    if (!auth) return false;
    return startNew([&] { return operation(*auth); }, QStringLiteral("главный экран: ") + QLatin1String(op));
}

bool CardCall::claimTrial() { return begin("claimTrial", [](AuthFacade& auth) { return auth.claimTrial(); }); }
bool CardCall::refresh() { return begin("refresh", [](AuthFacade& auth) { return auth.refresh(); }); }
bool CardCall::resendVerificationEmail()
{
    return begin("resendVerificationEmail", [](AuthFacade& auth) { return auth.resendVerificationEmail(); });
}

void HomeSteps::start() { startDetached(startSteps(QPointer<HomeSteps>(this)), QStringLiteral("главный экран: приглашения")); }

void HomeSteps::showDeviceLimit(const QString& message)
{
    startDetached(askDeviceLimit(QPointer<HomeSteps>(this), message), QStringLiteral("главный экран: лимит устройств"));
}

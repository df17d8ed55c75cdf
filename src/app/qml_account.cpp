#include "qml_account.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "qml_singleton.h"
#include "core/server_time.h"

namespace {

QString local(const QString& serverTime, const QString& format)
{
    const auto time = parseServerTime(serverTime);
    return time ? time->toLocalTime().toString(format) : serverTime;
}

}

AccountFacade* AccountFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<AccountFacade>(); }
void AccountFacade::provide(AccountFacade* instance) { qmlsingleton::provided<AccountFacade>() = instance; }
AccountFacade* AccountFacade::instance() { return qmlsingleton::provided<AccountFacade>(); }

void AccountFacade::copyText(const QString& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QString AccountFacade::dateText(const QString& t) { return local(t, QStringLiteral("dd.MM.yyyy")); }
QString AccountFacade::dateTimeText(const QString& t) { return local(t, QStringLiteral("dd.MM.yyyy HH:mm")); }
QString AccountFacade::isoDateTimeText(const QString& t) { return local(t, QStringLiteral("yyyy-MM-dd HH:mm")); }
QString AccountFacade::dollars(double amount) { return QStringLiteral("$") + QString::number(amount, 'f', 2); }

void AccountFacade::setUser(const std::optional<AuthUser>& user)
{
    QVariantMap next;
    if (user) {
        next.insert(QStringLiteral("username"), user->username);
        if (user->firstName) next.insert(QStringLiteral("firstName"), *user->firstName);
        if (user->email) next.insert(QStringLiteral("email"), *user->email);
        next.insert(QStringLiteral("emailVerified"), user->emailVerified);
        if (user->subscriptionPlan) next.insert(QStringLiteral("plan"), *user->subscriptionPlan);
        if (user->subscriptionExpires) next.insert(QStringLiteral("expires"), *user->subscriptionExpires);
    }
    if (next == m_user) return;
    m_user = next;
    emit userChanged();
}

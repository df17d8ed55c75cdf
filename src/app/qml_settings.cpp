/*
 * Keeps the values the settings screen binds to and makes its small decisions about texts, form
 * errors and the program list. A subclass feeds values in through the protected setters, which
 * update the fields behind the properties. The static helpers use no instance state, so they work
 * without a provided bridge. setUser flattens the account into a map and passes it to setUserMap,
 * where the comparison and the signal happen.
 */
#include "qml_settings.h"

#include <QClipboard>
#include <algorithm>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "core/server_time.h"
#include "core/swallowed.h"
#include "net/http_error.h"
#include "qml_singleton.h"

using qmlsingleton::assign;

SettingsBridge* SettingsBridge::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<SettingsBridge>(); }
void SettingsBridge::provide(SettingsBridge* instance) { qmlsingleton::provided<SettingsBridge>() = instance; }
SettingsBridge* SettingsBridge::instance() { return qmlsingleton::provided<SettingsBridge>(); }

void SettingsBridge::copyText(const QString& text)
{
    // Without a clipboard the call does nothing, and the caller is not told.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QString SettingsBridge::badgeText(int count)
{
    if (count < 1) return {};
    if (count > 9) return QStringLiteral("9+");
    return QString::number(count);
}

QString SettingsBridge::aboutDate(const QString& serverTime)
{
    // Genitive forms, as Russian needs after a day number; the fixed table keeps the text Russian
    // whatever the system locale.
    static const char* const months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                         "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    const auto time = parseServerTime(serverTime);
    if (!time) return serverTime;
    // The day is taken after the conversion to local time: 22:30 UTC on 4 March is 5 March at
    // UTC+3.
    const QDate date = time->toLocalTime().date();
    // month() counts from 1, so March, 3, takes entry 2.
    return QStringLiteral("%1 %2 %3 г.").arg(date.day()).arg(QString::fromUtf8(months[date.month() - 1])).arg(date.year());
}

QVariantMap SettingsBridge::passwordFieldErrors(bool hasPassword, const QString& current, const QString& next,
                                                const QString& again)
{
    // All three keys are always present. For an account without a password, "abc12" entered twice
    // sets only the "next" error.
    QVariantMap errors;
    errors.insert(QStringLiteral("current"),
                  hasPassword && current.isEmpty() ? QStringLiteral("Введите текущий пароль") : QString());
    errors.insert(QStringLiteral("next"), next.size() < 6 ? QStringLiteral("Минимум 6 символов") : QString());
    errors.insert(QStringLiteral("again"), again != next ? QStringLiteral("Пароли не совпадают") : QString());
    return errors;
}

QString SettingsBridge::passwordFailureText(std::exception_ptr error)
{
    try {
        // Rethrowing lets ordinary catch clauses sort the failure by type; error must hold an
        // exception, since rethrowing a null pointer is undefined.
        std::rethrow_exception(error);
    } catch (const AuthException& e) {
        return passwordChangeErrorText(e.code(), e.message());
    } catch (const HttpError&) {
    } catch (...) {
        // Only unexpected kinds are passed to swallowed; an HttpError skips this, and both end in
        // the network text below.
        swallowed(QStringLiteral("настройки: смена пароля"), std::current_exception());
    }
    return QStringLiteral("Сеть недоступна. Попробуйте ещё раз.");
}

ElevatedStartUi SettingsBridge::elevationForm(const ElevationFacts& facts)
{
    // Three bools in a row, in another order than the struct declares them: a swap would compile
    // silently.
    return ElevatedTask::decideElevatedStartUi(facts.trustedLocation, facts.taskExists, facts.canElevate);
}

QString SettingsBridge::programFileName(const QString& path)
{
    // Both separators: the dialog gives Windows paths.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    // A separator that is not found gives -1, so a bare name is kept whole. In "C:\Apps/tool.exe"
    // the later cut is at 7, which leaves "tool.exe".
    return path.mid(cut + 1).trimmed();
}

std::optional<QString> SettingsBridge::appendProgram(const QStringList& apps, const QString& name)
{
    for (const QString& app : apps)
        if (app.compare(name, Qt::CaseInsensitive) == 0) return std::nullopt;
    QStringList next = apps;
    next.append(name);
    // One name per line is the form setSplitTunnelAppsRaw takes; the caller's own list stays
    // unchanged.
    return next.join(QLatin1Char('\n'));
}

void SettingsBridge::setUser(const std::optional<AuthUser>& user)
{
    // Starts empty each time, so optional keys of an earlier user cannot linger.
    QVariantMap next;
    if (user) {
        // As text the id keeps every digit; a JavaScript number is exact only up to 2^53.
        next.insert(QStringLiteral("id"), QString::number(user->id));
        // An empty publicId counts as absent, while an empty email would still be inserted below.
        if (user->publicId && !user->publicId->isEmpty()) next.insert(QStringLiteral("publicId"), *user->publicId);
        next.insert(QStringLiteral("username"), user->username);
        next.insert(QStringLiteral("hasPassword"), user->hasPassword);
        if (user->email) next.insert(QStringLiteral("email"), *user->email);
        next.insert(QStringLiteral("emailVerified"), user->emailVerified);
        next.insert(QStringLiteral("unreadNotifications"), user->unreadNotifications);
        next.insert(QStringLiteral("hasAdblock"), user->hasAdblock);
        next.insert(QStringLiteral("hasPersonalIp"), user->hasPersonalIp);
        if (user->dedicatedIp) next.insert(QStringLiteral("dedicatedIp"), *user->dedicatedIp);
        // An unanswered consent becomes false, so the screen cannot tell it from a refusal.
        next.insert(QStringLiteral("analyticsConsent"), user->analyticsConsent.value_or(false));
        if (user->subscriptionExpires) next.insert(QStringLiteral("subscriptionExpires"), *user->subscriptionExpires);
    }
    setUserMap(next);
}

void SettingsBridge::setUserMap(const QVariantMap& user)
{
    // An equal map emits nothing, so setting the same account again does not re-evaluate the
    // bindings.
    if (user == m_user) return;
    m_user = user;
    emit userChanged();
}

void SettingsBridge::setSupportUnread(int count) { assign(this, m_supportUnread, count, &SettingsBridge::supportUnreadChanged); }
void SettingsBridge::setVersionText(const QString& text) { assign(this, m_versionText, text, &SettingsBridge::versionTextChanged); }
void SettingsBridge::setLocalProxyPort(int port) { assign(this, m_localProxyPort, port, &SettingsBridge::localProxyPortChanged); }
// Changes only the shown value; applying the override is the job of the subclass's
// setTlsFragmentOff.
void SettingsBridge::setTlsFragmentOffValue(bool on) { assign(this, m_tlsFragmentOff, on, &SettingsBridge::tlsFragmentOffChanged); }

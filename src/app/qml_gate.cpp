/*
 * Holds the entry screens' state and the checks on what a user types, pastes or opens, plus the
 * fallback answers used when no live service overrides them. A form calls GateCall, which asks the
 * facade for a coroutine and runs it through QmlCall; the coroutine answers with a GateResult map
 * that becomes the CallResult the screen receives. State flows the other way: subclasses push
 * values through the protected setters, which notify QML. The update demand and the account flags
 * each change as a group under one signal.
 */
#include "qml_gate.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJSEngine>
#include <QQmlEngine>

#include "account/family.h"
#include "qml_services.h"
#include "qml_singleton.h"
#include "core/async.h"

using qmlsingleton::assign;

namespace GateResult {
QVariantMap ok(const QVariantMap& extra)
{
    QVariantMap result = extra;
    // Inserted after the copy, so an "outcome" key in extra cannot replace "ok".
    result.insert(QStringLiteral("outcome"), QStringLiteral("ok"));
    return result;
}
QVariantMap auth(const QString& code, const QString& message, const QString& text)
{
    // All four keys are present even when empty. CallResult::fromMap therefore takes "text" as it
    // is, and "message" ends up in the result's data.
    return {{QStringLiteral("outcome"), QStringLiteral("auth")}, {QStringLiteral("code"), code},
            {QStringLiteral("message"), message}, {QStringLiteral("text"), text}};
}
QVariantMap parse(const QString& code)
{
    return {{QStringLiteral("outcome"), QStringLiteral("parse")}, {QStringLiteral("code"), code}};
}
QVariantMap network() { return {{QStringLiteral("outcome"), QStringLiteral("network")}}; }
}

GateFacade* GateFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOutOrInert<GateFacade>(); }
void GateFacade::provide(GateFacade* instance) { qmlsingleton::provided<GateFacade>() = instance; }
GateFacade* GateFacade::instance() { return qmlsingleton::handOutOrInert<GateFacade>(); }

QString GateFacade::familyCodeOf(const QString& text) const { return normalizeFamilyCode(text).value_or(QString()); }

bool GateFacade::looksLikeEmail(const QString& text)
{
    const QString t = text.trimmed();
    if (t.contains(QLatin1Char(' ')) || t.count(QLatin1Char('@')) != 1 || t.startsWith(QLatin1Char('@'))) return false;
    const QString domain = t.mid(t.indexOf(QLatin1Char('@')) + 1);
    return domain.contains(QLatin1Char('.')) && !domain.startsWith(QLatin1Char('.')) && !domain.endsWith(QLatin1Char('.'));
}

QString GateFacade::importPrefill(const QString& clipboard)
{
    const QString t = clipboard.trimmed();
    // Prefixes are matched with their case, after trimming. The whole trimmed text is returned,
    // not just its first line, so a configuration of several lines arrives complete.
    static const char* const starts[] = {"{", "vless://", "vmess://", "trojan://", "hysteria2://", "ss://"};
    for (const char* s : starts)
        if (t.startsWith(QLatin1String(s))) return t;
    // "http" covers "https" as well. An ordinary web address on the clipboard is not offered,
    // since it has to contain "/sub/"; an empty clipboard falls through to the empty answer.
    if (t.startsWith(QLatin1String("http")) && t.contains(QLatin1String("/sub/"))) return t;
    return {};
}

QString GateFacade::clipboardText()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
}

bool GateFacade::openLink(const QString& link, bool allowAppScheme)
{
    // Strict mode keeps QUrl from repairing malformed input, so a broken link is refused rather
    // than opened in a guessed form.
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    // An https link must name a host, so "https:" followed by a path alone is refused. The app
    // scheme has no such condition, but needs the caller's permission.
    const bool https = scheme == QLatin1String("https") && !url.host().isEmpty();
    if (!https && !(allowAppScheme && scheme == QLatin1String("tg"))) return false;
    // The virtual opener is reached only after the checks, so a subclass that overrides it sees
    // accepted links only.
    return openExternally(url);
}

bool GateFacade::openExternally(const QUrl& url) { return QDesktopServices::openUrl(url); }

// Without live services the password sign-in goes through the session facade; the other
// operations fail as a lost network would.
QCoro::Task<QVariantMap> GateFacade::signIn(QString username, QString password)
{
    AuthFacade* auth = AuthFacade::instance();
    if (!auth) co_return GateResult::network();
    // The session facade answers with an error text, empty on success. It gives no code, so the
    // refusal has an empty code and uses that text both as message and as wording.
    const QString error = co_await auth->signIn(username, password);
    if (error.isEmpty()) co_return GateResult::ok();
    co_return GateResult::auth(QString(), error, error);
}
// These answer through a task like the live operations do, so a GateCall still goes busy, ends and
// emits finished with outcome "network".
QCoro::Task<QVariantMap> GateFacade::signInKey(QString) { co_return GateResult::network(); }
QCoro::Task<QVariantMap> GateFacade::verifyTwoFactor(QString) { co_return GateResult::network(); }
QCoro::Task<QVariantMap> GateFacade::signUp(QString, QString, QString, QString) { co_return GateResult::network(); }
QCoro::Task<QVariantMap> GateFacade::changeEmail(QString) { co_return GateResult::network(); }
QCoro::Task<QVariantMap> GateFacade::acceptPrivacy() { co_return GateResult::network(); }
QCoro::Task<QVariantMap> GateFacade::setAnalyticsConsent(bool) { co_return GateResult::network(); }
QCoro::Task<QVariantMap> GateFacade::startDeeplinkLogin() { co_return GateResult::network(); }

void GateFacade::setUpdateDemand(const UpdateDemand& d)
{
    // The values must follow the field order of UpdateDemand. Four of them are strings, so two
    // swapped by mistake would still compile and make the comparison below wrong.
    const UpdateDemand now{m_updateRequired, m_updateTitle, m_updateMessage, m_updateUrl, m_publishedVersion, m_updateLinks};
    // Services may report again without a real change; an equal demand stops here and QML is not
    // told to evaluate its bindings again.
    if (now == d) return;
    m_updateRequired = d.required;
    m_updateTitle = d.title;
    m_updateMessage = d.message;
    m_updateUrl = d.url;
    m_publishedVersion = d.published;
    m_updateLinks = d.links;
    // Emitted once all six fields are set, so a handler never reads a new title beside an old link
    // list.
    emit updateChanged();
}

void GateFacade::setAccountFlags(bool newUser, bool needsPrivacy, bool analyticsRequired)
{
    // The three flags share one signal, as the demand does: any difference stores all of them
    // before a single accountChanged.
    if (m_newUser == newUser && m_needsPrivacy == needsPrivacy && m_analyticsRequired == analyticsRequired) return;
    m_newUser = newUser;
    m_needsPrivacy = needsPrivacy;
    m_analyticsRequired = analyticsRequired;
    emit accountChanged();
}

// Unlike the two groups above, each of these values has a signal of its own and can change alone.
void GateFacade::setPrivacyRequiredVersion(const QString& v) { assign(this, m_privacyRequiredVersion, v, &GateFacade::privacyRequiredVersionChanged); }
void GateFacade::setStartupRefreshFailures(int n) { assign(this, m_startupRefreshFailures, n, &GateFacade::startupRefreshFailuresChanged); }
void GateFacade::setDeeplinkErrorValue(const QString& t) { assign(this, m_deeplinkError, t, &GateFacade::deeplinkErrorChanged); }

ImportedProfilesFacade* ImportedProfilesFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOutOrInert<ImportedProfilesFacade>(); }
void ImportedProfilesFacade::provide(ImportedProfilesFacade* instance) { qmlsingleton::provided<ImportedProfilesFacade>() = instance; }
ImportedProfilesFacade* ImportedProfilesFacade::instance() { return qmlsingleton::handOutOrInert<ImportedProfilesFacade>(); }
QCoro::Task<QVariantMap> ImportedProfilesFacade::import(QString) { co_return GateResult::network(); }
void ImportedProfilesFacade::setProfiles(const QVariantList& p) { assign(this, m_profiles, p, &ImportedProfilesFacade::profilesChanged); }
void ImportedProfilesFacade::setActiveId(const QString& id) { assign(this, m_activeId, id, &ImportedProfilesFacade::activeIdChanged); }

// Names the run for error reports and passes the factory to startNew, which calls it only when no
// run is under way. A second tap on a button thus creates no coroutine and sends no request. The
// factory is called before begin returns, so the callers below may capture their arguments by
// reference; the facade's operations take theirs by value and keep copies across their waits.
template <class MakeTask> bool GateCall::begin(const char* op, MakeTask&& make)
{
    return startNew(std::forward<MakeTask>(make), QStringLiteral("экран входа: ") + QLatin1String(op));
}

bool GateCall::signIn(const QString& username, const QString& password)
{
    // The facade is looked up inside the factory, at each start, so an instance provided after
    // this object was made is still the one used.
    return begin("signIn", [&] { return GateFacade::instance()->signIn(username, password); });
}
bool GateCall::signInKey(const QString& key)
{
    return begin("signInKey", [&] { return GateFacade::instance()->signInKey(key); });
}
bool GateCall::verifyTwoFactor(const QString& code)
{
    return begin("verifyTwoFactor", [&] { return GateFacade::instance()->verifyTwoFactor(code); });
}
bool GateCall::signUp(const QString& username, const QString& password, const QString& email, const QString& refCode)
{
    return begin("signUp", [&] { return GateFacade::instance()->signUp(username, password, email, refCode); });
}
bool GateCall::changeEmail(const QString& address)
{
    return begin("changeEmail", [&] { return GateFacade::instance()->changeEmail(address); });
}
bool GateCall::acceptPrivacy()
{
    return begin("acceptPrivacy", [] { return GateFacade::instance()->acceptPrivacy(); });
}
bool GateCall::setAnalyticsConsent(bool accepted)
{
    return begin("setAnalyticsConsent", [&] { return GateFacade::instance()->setAnalyticsConsent(accepted); });
}
bool GateCall::startDeeplinkLogin()
{
    return begin("startDeeplinkLogin", [] { return GateFacade::instance()->startDeeplinkLogin(); });
}
bool GateCall::importProfile(const QString& text)
{
    // The one operation here that goes to the profiles facade; its run shares the busy state with
    // the others, so it cannot overlap a sign-in on the same object.
    return begin("importProfile", [&] { return ImportedProfilesFacade::instance()->import(text); });
}

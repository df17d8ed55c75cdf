/*
 * Implements the shared part of four QML singletons: the slot for the provided instance, the
 * setters behind the bound values, and the answers a call gives when no subclass overrides it.
 * Each facade type has its own slot, which provide fills and create and instance read, so provide
 * has to run before QML first asks for the type. Most setters hand assign a field together with
 * its change signal. VpnFacade instead takes a whole State and works out from the old one which
 * signals are due.
 */
#include "qml_services.h"

#include <QDesktopServices>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "qml_gate.h"
#include "qml_singleton.h"
#include "core/async.h"
#include "storage/settings_service.h"

using qmlsingleton::assign;

// QML prefers an accessible default constructor over this factory, so the constructor has to stay
// protected for the provided instance to be used.
AuthFacade* AuthFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<AuthFacade>(); }
void AuthFacade::provide(AuthFacade* instance) { qmlsingleton::provided<AuthFacade>() = instance; }
AuthFacade* AuthFacade::instance() { return qmlsingleton::provided<AuthFacade>(); }
// The empty text is the success answer, yet status stays as it was; reaching SignedIn is left to a
// subclass through setStatus.
QCoro::Task<QString> AuthFacade::signIn(QString, QString) { co_return QString(); }
// signedIn is computed from the status and shares statusChanged, so it needs no setter or signal
// of its own.
void AuthFacade::setStatus(Status status) { assign(this, m_status, status, &AuthFacade::statusChanged); }
void AuthFacade::setAccountName(const QString& name) { assign(this, m_accountName, name, &AuthFacade::accountNameChanged); }
void AuthFacade::setSigningOut(bool on) { assign(this, m_signingOut, on, &AuthFacade::signingOutChanged); }
void AuthFacade::setUserValue(const QVariantMap& user) { assign(this, m_user, user, &AuthFacade::userChanged); }
void AuthFacade::setNoticeValue(const QVariantMap& notice) { assign(this, m_notice, notice, &AuthFacade::noticeChanged); }
void AuthFacade::setSupportUnreadValue(int count) { assign(this, m_supportUnread, count, &AuthFacade::supportUnreadChanged); }

bool AuthFacade::mayOpen(const QString& link)
{
    // StrictMode rejects malformed text instead of repairing it, and an empty link gives an
    // invalid URL. The host check is separate because a URL can have the right scheme and still
    // name no host.
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !url.host().isEmpty();
}

bool AuthFacade::openLink(const QString& link)
{
    if (!mayOpen(link)) return false;
    // Parses exactly as mayOpen did, trimmed and strict, so the URL opened is the one that was
    // checked.
    return openExternally(QUrl(link.trimmed(), QUrl::StrictMode));
}

// True means the system took the request, not that a page was shown.
bool AuthFacade::openExternally(const QUrl& url) { return QDesktopServices::openUrl(url); }

// Without live services the calls fail as a lost network would.
QCoro::Task<QVariantMap> AuthFacade::claimTrial() { co_await nextTurn(); co_return GateResult::network(); }
QCoro::Task<QVariantMap> AuthFacade::refresh() { co_await nextTurn(); co_return GateResult::network(); }
QCoro::Task<QVariantMap> AuthFacade::resendVerificationEmail() { co_await nextTurn(); co_return GateResult::network(); }
// The codes are taken by value: a reference parameter could dangle once the coroutine has
// suspended.
QCoro::Task<QVariantMap> AuthFacade::joinFamily(QString) { co_await nextTurn(); co_return GateResult::network(); }
QCoro::Task<QVariantMap> AuthFacade::attachReferrer(QString) { co_await nextTurn(); co_return GateResult::network(); }
QCoro::Task<QVariantMap> AuthFacade::refreshUser() { co_await nextTurn(); co_return GateResult::network(); }
// The pending-code calls have no GateResult to carry a failure, so here the reads give an empty
// text and the clears simply finish.
QCoro::Task<QString> AuthFacade::pendingFamilyCode() { co_await nextTurn(); co_return QString(); }
QCoro::Task<> AuthFacade::clearPendingFamilyCode() { co_await nextTurn(); }
QCoro::Task<QString> AuthFacade::pendingRefCode() { co_await nextTurn(); co_return QString(); }
QCoro::Task<> AuthFacade::clearPendingRefCode() { co_await nextTurn(); }

VpnFacade* VpnFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<VpnFacade>(); }
void VpnFacade::provide(VpnFacade* instance) { qmlsingleton::provided<VpnFacade>() = instance; }
VpnFacade* VpnFacade::instance() { return qmlsingleton::provided<VpnFacade>(); }

void VpnFacade::toggle()
{
    // Error counts as not active, so a press after a failure connects again. Nothing here changes
    // the status; until a subclass calls setState, a second press takes the same branch.
    if (active())
        disconnectVpn();
    else
        connectVpn();
}

// Every field is replaced, so to change one value start from a copy of state(); a fresh State
// would reset the others to their defaults.
void VpnFacade::setState(const State& n)
{
    // The old state is kept for comparing and the new one stored before the first signal, so a
    // handler that reads several getters sees them all updated. Going from Connecting to Connected
    // while slowConnecting drops to false emits statusChanged and connectingChanged, once each.
    const State o = m_s;
    m_s = n;
    if (o.status != n.status) emit statusChanged();
    if (o.errorText != n.errorText) emit errorTextChanged();
    if (o.proxyMode != n.proxyMode) emit proxyModeChanged();
    if (o.uptimeSeconds != n.uptimeSeconds) emit uptimeSecondsChanged();
    // Each condition must list exactly the fields whose properties name that signal as NOTIFY; a
    // State field left out would leave its bindings stale.
    if (o.connectingPhase != n.connectingPhase || o.pendingSwitchLabel != n.pendingSwitchLabel || o.slowConnecting != n.slowConnecting)
        emit connectingChanged();
    if (o.connectedTitle != n.connectedTitle || o.hasRealTransport != n.hasRealTransport
        || o.showsProxyIndicator != n.showsProxyIndicator || o.tlsFragmentOff != n.tlsFragmentOff || o.pickedCountry != n.pickedCountry)
        emit indicatorsChanged();
    if (o.needsAdmin != n.needsAdmin || o.tlsFragmentUnsupported != n.tlsFragmentUnsupported
        || o.tlsFragmentSuggestionDismissed != n.tlsFragmentSuggestionDismissed
        || o.proxyFallbackSuggested != n.proxyFallbackSuggested || o.systemProxyFailed != n.systemProxyFailed)
        emit failureChanged();
    if (o.deviceLimitMessage != n.deviceLimitMessage) emit deviceLimitMessageChanged();
}

SettingsFacade* SettingsFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<SettingsFacade>(); }
void SettingsFacade::provide(SettingsFacade* instance) { qmlsingleton::provided<SettingsFacade>() = instance; }
SettingsFacade* SettingsFacade::instance() { return qmlsingleton::provided<SettingsFacade>(); }
void SettingsFacade::setThemeModeValue(ThemeMode mode) { assign(this, m_themeMode, mode, &SettingsFacade::themeModeChanged); }
void SettingsFacade::setLocaleCodeValue(const QString& code) { assign(this, m_localeCode, code, &SettingsFacade::localeCodeChanged); }
void SettingsFacade::setAutoSwitchModeValue(bool on) { assign(this, m_autoSwitchMode, on, &SettingsFacade::autoSwitchModeChanged); }
void SettingsFacade::setSplitTunnelModeValue(SplitMode mode) { assign(this, m_splitMode, mode, &SettingsFacade::splitTunnelModeChanged); }
void SettingsFacade::setSplitTunnelAppsRawValue(const QString& raw) { assign(this, m_appsRaw, raw, &SettingsFacade::splitTunnelAppsRawChanged); }
// Derived from the raw text on each read, so there is no second list to keep in step; both
// properties share one change signal.
QStringList SettingsFacade::splitTunnelApps() const { return splitTunnelAppsOf(m_appsRaw); }

QCoro::Task<> SettingsFacade::setSplitTunnelMode(SplitMode mode)
{
    // A QCoro task runs at once up to its first suspension, so the new mode is visible before the
    // caller awaits the result.
    setSplitTunnelModeValue(mode);
    co_return;
}

StartupFacade* StartupFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<StartupFacade>(); }
void StartupFacade::provide(StartupFacade* instance) { qmlsingleton::provided<StartupFacade>() = instance; }
StartupFacade* StartupFacade::instance() { return qmlsingleton::provided<StartupFacade>(); }
void StartupFacade::setReady(bool ready) { assign(this, m_ready, ready, &StartupFacade::readyChanged); }
// dismissStoreNotice comes through here too, with an empty text.
void StartupFacade::setStoreNotice(const QString& text) { assign(this, m_storeNotice, text, &StartupFacade::storeNoticeChanged); }

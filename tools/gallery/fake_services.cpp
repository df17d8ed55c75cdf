/*
 * Records what a screen or test asks of the sign-in, VPN, gate, settings and imported-profile
 * singletons, and plays back answers chosen beforehand. An asynchronous operation typically notes
 * its call, may wait on a signal, then looks up its answer, so a test can inspect the call and
 * still change the answer in between. Resets of fakes with held operations raise a generation
 * counter before the waking signal, and a resumed coroutine that finds another number ends without
 * touching the fresh state. The gate holds a reference to the auth fake and moves its status when
 * an entry operation succeeds. The last class owns all the fakes, registers them and resets them
 * together.
 */
#include "fake_services.h"

#include <QColor>
#include <QCoroSignal>

#include "core/async.h"

#include "profiles/manual_profile.h"

void FakeAuth::enter(AuthFacade::Status status, const QString& accountName)
{
    setStatus(status);
    setAccountName(accountName);
}

void FakeAuth::reset()
{
    // Has to come before release() and callsReleased() below: a coroutine suspended at generation
    // 4 wakes, sees 5 and gives up instead of signing in over the cleared state.
    ++m_generation;
    enter(Status::SignedOut);
    setSigningOut(false);
    setUserValue({});
    setNoticeValue({});
    setSupportUnreadValue(0);
    m_nextError.clear();
    m_hold = false;
    m_signInCalls = m_signOutCalls = 0;
    m_lastUsername.clear();
    m_lastPassword.clear();
    m_results.clear();
    m_holdCalls = false;
    m_calls.clear();
    m_opened.clear();
    m_pendingFamily.clear();
    m_pendingRef.clear();
    m_tokenSet = true;
    emit callsChanged();
    release();
    emit callsReleased();
}

void FakeAuth::release()
{
    // A release with no sign-in held is dropped, not remembered for the next one.
    if (!m_waiting) return;
    // Cleared before the signal, so a held sign-in started in reaction to it can set the flag
    // again without losing it here.
    m_waiting = false;
    emit released();
}

// The attempt is counted and its credentials stored before any wait, so a test can check them
// while the sign-in is still held.
QCoro::Task<QString> FakeAuth::signIn(QString username, QString password)
{
    ++m_signInCalls;
    m_lastUsername = username;
    m_lastPassword = password;
    emit callsChanged();
    if (m_hold) {
        const int generation = m_generation;
        m_waiting = true;
        co_await qCoro(this, &FakeAuth::released);
        // An abandoned attempt also returns an empty text, but it skips enter(), so the status
        // left by the reset stands.
        if (generation != m_generation) co_return QString();
    }
    // Read after the wait, so nextError can be chosen while the attempt is held. It is not used
    // up: later sign-ins fail the same way until it is changed or reset.
    const QString error = m_nextError;
    if (error.isEmpty()) enter(Status::SignedIn, username);
    co_return error;
}

void FakeAuth::signOut()
{
    ++m_signOutCalls;
    emit callsChanged();
    enter(Status::SignedOut);
}

void FakeAuth::record(const QString& call)
{
    m_calls << call;
    emit callsChanged();
}

// The arguments are taken by value because the coroutine outlives the caller's expression once it
// suspends. The generation is compared after either kind of wait, so a reset in between gives
// GateResult::network(). The answer is looked up by operation name alone, whatever the argument,
// and an empty map counts as none set.
QCoro::Task<QVariantMap> FakeAuth::answer(QString op, QString arg)
{
    // Both placeholders are filled in one pass, so a "%1" inside the argument stays as typed. Code
    // "AB" gives "joinFamily(AB)"; no argument gives "refresh()".
    record(QStringLiteral("%1(%2)").arg(op, arg));
    const int generation = m_generation;
    if (m_holdCalls) co_await qCoro(this, &FakeAuth::callsReleased);
    else co_await nextTurn();
    if (generation != m_generation) co_return GateResult::network();
    const QVariantMap set = m_results.value(op).toMap();
    co_return set.isEmpty() ? GateResult::ok() : set;
}

void FakeAuth::openWebViaHandoff(const QString& path) { record(QStringLiteral("openWebViaHandoff(%1)").arg(path)); }
QCoro::Task<QVariantMap> FakeAuth::claimTrial() { return answer(QStringLiteral("claimTrial")); }
QCoro::Task<QVariantMap> FakeAuth::refresh() { return answer(QStringLiteral("refresh")); }
QCoro::Task<QVariantMap> FakeAuth::resendVerificationEmail() { return answer(QStringLiteral("resendVerificationEmail")); }
QCoro::Task<QVariantMap> FakeAuth::joinFamily(QString code) { return answer(QStringLiteral("joinFamily"), code); }
QCoro::Task<QVariantMap> FakeAuth::attachReferrer(QString code) { return answer(QStringLiteral("attachReferrer"), code); }
QCoro::Task<QVariantMap> FakeAuth::refreshUser() { return answer(QStringLiteral("refreshUser")); }

QCoro::Task<QString> FakeAuth::pendingFamilyCode()
{
    co_await nextTurn();
    const QString code = m_pendingFamily; // co_return would move a member away
    co_return code;
}

QCoro::Task<> FakeAuth::clearPendingFamilyCode()
{
    co_await nextTurn();
    m_pendingFamily.clear();
    // Recorded with parentheses here, while the gate records its own clearPendingRefCode without
    // them; tests comparing call texts depend on the difference.
    record(QStringLiteral("clearPendingFamilyCode()"));
}

QCoro::Task<QString> FakeAuth::pendingRefCode()
{
    co_await nextTurn();
    const QString code = m_pendingRef; // co_return would move a member away
    co_return code;
}

QCoro::Task<> FakeAuth::clearPendingRefCode()
{
    co_await nextTurn();
    m_pendingRef.clear();
    record(QStringLiteral("clearPendingRefCode()"));
}

// Goes to openedUrls only, not to calls, hence the direct signal. Opening succeeds for every
// address here; failures by scheme exist in FakeGate.
bool FakeAuth::openExternally(const QUrl& url)
{
    m_opened << url.toString();
    emit callsChanged();
    return true;
}

// Keeps the rest of the state, but replaces the error text each time: entering a status without
// one clears the previous error.
void FakeVpn::enter(VpnFacade::Status status, const QString& errorText)
{
    State s = state();
    s.status = status;
    s.errorText = errorText;
    setState(s);
}

// Works on a copy and applies it once, so several values change together. Keys not handled below
// are ignored.
void FakeVpn::set(const QVariantMap& v)
{
    State s = state();
    auto flag = [&](const char* name, bool& field) {
        // The contains() test keeps absent fields as they were; value() alone would turn each
        // missing flag into false.
        if (v.contains(QLatin1String(name))) field = v.value(QLatin1String(name)).toBool();
    };
    auto text = [&](const char* name, QString& field) {
        if (v.contains(QLatin1String(name))) field = v.value(QLatin1String(name)).toString();
    };
    // Enum values arrive as integers and are cast without a range check; a value that doesn't
    // convert to a number becomes 0.
    if (v.contains(QStringLiteral("status"))) s.status = Status(v.value(QStringLiteral("status")).toInt());
    if (v.contains(QStringLiteral("connectingPhase"))) s.connectingPhase = Phase(v.value(QStringLiteral("connectingPhase")).toInt());
    if (v.contains(QStringLiteral("uptimeSeconds"))) s.uptimeSeconds = v.value(QStringLiteral("uptimeSeconds")).toLongLong();
    text("errorText", s.errorText);
    text("pendingSwitchLabel", s.pendingSwitchLabel);
    text("connectedTitle", s.connectedTitle);
    text("pickedCountry", s.pickedCountry);
    text("deviceLimitMessage", s.deviceLimitMessage);
    flag("proxyMode", s.proxyMode);
    flag("slowConnecting", s.slowConnecting);
    flag("hasRealTransport", s.hasRealTransport);
    flag("showsProxyIndicator", s.showsProxyIndicator);
    flag("tlsFragmentOff", s.tlsFragmentOff);
    flag("needsAdmin", s.needsAdmin);
    flag("tlsFragmentUnsupported", s.tlsFragmentUnsupported);
    flag("tlsFragmentSuggestionDismissed", s.tlsFragmentSuggestionDismissed);
    flag("proxyFallbackSuggested", s.proxyFallbackSuggested);
    flag("systemProxyFailed", s.systemProxyFailed);
    setState(s);
}

// An unknown event name emits nothing, so a misspelt one shows up only as a missing reaction.
void FakeVpn::fire(const QString& event, const QString& arg)
{
    if (event == QLatin1String("staleConfig")) emit staleConfig();
    else if (event == QLatin1String("engineDied")) emit engineDied();
    else if (event == QLatin1String("orphanProxyReverted")) emit orphanProxyReverted();
    else if (event == QLatin1String("failedOver")) emit failedOver(arg);
    else if (event == QLatin1String("profileSwitchFailed")) emit profileSwitchFailed(arg);
    else if (event == QLatin1String("xhttpQuotaExhausted")) emit xhttpQuotaExhausted();
}

void FakeVpn::reset()
{
    setState(State());
    m_connectCalls = m_disconnectCalls = m_dismissCalls = m_proxyModeCalls = 0;
    emit callsChanged();
}

// Only counts the request. The status stays put until the test moves it with enter() or set().
void FakeVpn::connectVpn()
{
    ++m_connectCalls;
    emit callsChanged();
}

void FakeVpn::disconnectVpn()
{
    ++m_disconnectCalls;
    emit callsChanged();
}

void FakeVpn::dismissDeviceLimit()
{
    ++m_dismissCalls;
    set({{QStringLiteral("deviceLimitMessage"), QString()}});
    emit callsChanged();
}

void FakeVpn::setProxyMode(bool on)
{
    ++m_proxyModeCalls;
    emit callsChanged();
    // Emitted calls come first, so a callsChanged handler still sees the previous proxy mode. The
    // state setter is used because calling setProxyMode() would recurse.
    setProxyModeState(on);
}

// The members are all constructed by the time the body runs, so reset() can reach them. Nothing is
// registered yet; that takes a separate provide().
FakeServices::FakeServices() : m_startup(nullptr) { reset(); }

// Passes addresses of members and keeps ownership, so this object must outlive any use of the
// singletons.
void FakeServices::provide()
{
    AuthFacade::provide(&m_auth);
    VpnFacade::provide(&m_vpn);
    SettingsFacade::provide(&m_settings);
    StartupFacade::provide(&m_startup);
    AccountFacade::provide(&m_account);
    PaymentsFacade::provide(&m_payments);
    GateFacade::provide(&m_gate);
    ImportedProfilesFacade::provide(&m_profiles);
    SettingsBridge::provide(&m_settingsBridge);
    HelpFacade::provide(&m_help);
    SupportFacade::provide(&m_support);
    HomeFacade::provide(&m_home);
    UpdateFacade::provide(&m_update);
    AnnouncementsFacade::provide(&m_announcements);
}

void FakeServices::reset()
{
    m_auth.reset();
    m_vpn.reset();
    m_settings.reset();
    m_gate.reset();
    m_profiles.reset();
    m_help.reset();
    m_support.reset();
    m_home.reset();
    m_update.reset();
    m_announcements.reset();
    // The startup facade is used directly, without a fake subclass that has its own reset(), so
    // its values are put back here.
    m_startup.setStoreNotice({});
    m_startup.setReady(true);
    m_account.reset();
    m_payments.reset();
    m_settingsBridge.reset();
}

void FakeSettings::reset()
{
    setThemeModeValue(ThemeMode::System);
    setLocaleCodeValue({});
    setAutoSwitchModeValue(false);
    setSplitTunnelModeValue(SplitMode::SplitOff);
    setSplitTunnelAppsRawValue({});
}

// Leaves the shared auth fake alone; FakeServices::reset() resets that one itself.
void FakeGate::reset()
{
    ++m_generation;
    m_results.clear();
    m_hold = false;
    m_calls.clear();
    m_opened.clear();
    m_failingSchemes.clear();
    m_clipboard.clear();
    m_signOutNotice.clear();
    m_pendingRef.clear();
    m_pendingFamily.clear();
    setAccountFlags(false, false, false);
    setPrivacyRequiredVersion({});
    setStartupRefreshFailures(0);
    setDeeplinkErrorValue({});
    setUpdateDemand({});
    emit callsChanged();
    emit released();
}

// Wakes the operations suspended now but leaves hold set, so the next operation waits again.
void FakeGate::release() { emit released(); }

// Replaces the whole demand, unlike FakeVpn::set(): {"required": true} alone leaves the texts and
// links empty. The values are positional and must follow the field order of the demand type.
void FakeGate::setUpdate(const QVariantMap& d)
{
    setUpdateDemand({d.value(QStringLiteral("required")).toBool(), d.value(QStringLiteral("title")).toString(),
                     d.value(QStringLiteral("message")).toString(), d.value(QStringLiteral("url")).toString(),
                     d.value(QStringLiteral("published")).toString(), d.value(QStringLiteral("links")).toList()});
}

void FakeGate::record(const QString& call)
{
    m_calls.append(call);
    emit callsChanged();
}

QString FakeGate::consumeSignOutNotice()
{
    record(QStringLiteral("consumeSignOutNotice"));
    // Returns the notice and empties it in one step, so a second call gives an empty text.
    return std::exchange(m_signOutNotice, QString());
}

QString FakeGate::consumeDeeplinkError()
{
    record(QStringLiteral("consumeDeeplinkError"));
    // Copied before the setter below empties the stored value.
    const QString text = deeplinkError();
    setDeeplinkErrorValue({});
    return text;
}

void FakeGate::dismissWelcome()
{
    record(QStringLiteral("dismissWelcome"));
    // The setter takes all three flags at once, so the two that should stay are passed back in.
    setAccountFlags(false, needsPrivacyConsent(), analyticsConsentRequired());
}

void FakeGate::cancelTwoFactor()
{
    record(QStringLiteral("cancelTwoFactor"));
    // Enters the status directly, so signOutCalls is not raised; the default argument also clears
    // the account name.
    m_auth.enter(AuthFacade::Status::SignedOut);
}

void FakeGate::writePendingRefCode(const QString& code)
{
    // Stored before record(), whose callsChanged is also the notify signal of pendingRef: a
    // binding re-read on it must find the new code.
    m_pendingRef = code;
    record(QStringLiteral("writePendingRefCode(%1)").arg(code));
}

void FakeGate::clearPendingRefCode()
{
    m_pendingRef.clear();
    record(QStringLiteral("clearPendingRefCode"));
}

void FakeGate::writePendingFamilyCode(const QString& code)
{
    m_pendingFamily = code;
    record(QStringLiteral("writePendingFamilyCode(%1)").arg(code));
}

bool FakeGate::openExternally(const QUrl& url)
{
    m_opened.append(url.toString());
    emit callsChanged();
    // The link is recorded even when it fails. QUrl gives the scheme in lower case, so
    // failingSchemes needs lower case too: with "tg" listed, tg: links fail and https: links open.
    return !m_failingSchemes.contains(url.scheme());
}

// Without a hold this runs through without suspending, unlike FakeAuth::answer(). The hold is
// checked once, at the call: turning it off later does not free a waiting operation, only
// release() or reset() does.
QCoro::Task<QVariantMap> FakeGate::answer(QString op, QStringList args)
{
    record(QStringLiteral("%1(%2)").arg(op, args.join(QLatin1Char('|'))));
    if (m_hold) {
        const int generation = m_generation;
        co_await qCoro(this, &FakeGate::released);
        if (generation != m_generation) co_return GateResult::network();
    }
    const QVariantMap set = m_results.value(op).toMap();
    co_return set.isEmpty() ? GateResult::ok() : set;
}

namespace {
// A result set by a test without an "outcome" of exactly "ok" counts as failed, so the callers
// below leave flags and status unchanged.
bool succeeded(const QVariantMap& r) { return r.value(QStringLiteral("outcome")).toString() == QLatin1String("ok"); }
}

QCoro::Task<QVariantMap> FakeGate::signIn(QString username, QString password)
{
    const QStringList args{username, password};
    const QVariantMap r = co_await answer(QStringLiteral("signIn"), args);
    // A result of {"outcome": "ok", "twoFactor": true} stops at the second factor. The name is
    // stored already at that point, for verifyTwoFactor() to reuse.
    if (succeeded(r)) m_auth.enter(r.value(QStringLiteral("twoFactor")).toBool() ? AuthFacade::Status::AwaitingSecondFactor
                                                                                 : AuthFacade::Status::SignedIn,
                                   username);
    co_return r;
}

QCoro::Task<QVariantMap> FakeGate::signInKey(QString key)
{
    const QStringList args{key};
    const QVariantMap r = co_await answer(QStringLiteral("signInKey"), args);
    if (succeeded(r)) m_auth.enter(AuthFacade::Status::SignedIn, QStringLiteral("key"));
    co_return r;
}

QCoro::Task<QVariantMap> FakeGate::verifyTwoFactor(QString code)
{
    const QStringList args{code};
    const QVariantMap r = co_await answer(QStringLiteral("verifyTwoFactor"), args);
    // enter() overwrites the account name, so the current one is handed back to keep it.
    if (succeeded(r)) m_auth.enter(AuthFacade::Status::SignedIn, m_auth.accountName());
    co_return r;
}

QCoro::Task<QVariantMap> FakeGate::signUp(QString username, QString password, QString email, QString refCode)
{
    const QStringList args{username, password, email, refCode};
    const QVariantMap r = co_await answer(QStringLiteral("signUp"), args);
    if (succeeded(r)) {
        // Set before the status changes, so whatever reacts to the sign-in already finds the
        // new-user and consent flags.
        setAccountFlags(true, true, true);
        m_auth.enter(AuthFacade::Status::SignedIn, username);
    }
    co_return r;
}

QCoro::Task<QVariantMap> FakeGate::changeEmail(QString address)
{
    const QStringList args{address};
    const QVariantMap r = co_await answer(QStringLiteral("changeEmail"), args);
    if (r.value(QStringLiteral("outcome")).toString() != QLatin1String("ok")) co_return r;
    // On success only the address is returned; other keys of the set result are dropped. A failure
    // is passed on whole.
    co_return GateResult::ok({{QStringLiteral("address"), address}});
}

QCoro::Task<QVariantMap> FakeGate::acceptPrivacy()
{
    const QStringList args{};
    const QVariantMap r = co_await answer(QStringLiteral("acceptPrivacy"), args);
    if (succeeded(r)) setAccountFlags(newUser(), false, analyticsConsentRequired());
    co_return r;
}

QCoro::Task<QVariantMap> FakeGate::setAnalyticsConsent(bool accepted)
{
    const QStringList args{accepted ? QStringLiteral("true") : QStringLiteral("false")};
    const QVariantMap r = co_await answer(QStringLiteral("setAnalyticsConsent"), args);
    // Either choice settles the question, so the flag is cleared for a refusal too; the choice
    // itself shows only in the recorded call.
    if (succeeded(r)) setAccountFlags(newUser(), needsPrivacyConsent(), false);
    co_return r;
}

QCoro::Task<QVariantMap> FakeGate::startDeeplinkLogin()
{
    const QStringList args{};
    const QVariantMap r = co_await answer(QStringLiteral("startDeeplinkLogin"), args);
    if (!succeeded(r)) co_return r;
    co_return GateResult::ok({{QStringLiteral("appLink"), QStringLiteral("tg://resolve?domain=trevalune_bot&start=login-k1")},
                              {QStringLiteral("webLink"), QStringLiteral("https://t.me/trevalune_bot?start=login-k1")}});
}

void FakeImportedProfiles::reset()
{
    // Raised before released() below, so a held import ends without adding a card to the emptied
    // list.
    ++m_generation;
    m_importResult.clear();
    m_hold = false;
    m_calls.clear();
    setProfiles({});
    setActiveId({});
    emit callsChanged();
    emit released();
}

void FakeImportedProfiles::release() { emit released(); }

void FakeImportedProfiles::record(const QString& call)
{
    m_calls.append(call);
    emit callsChanged();
}

void FakeImportedProfiles::addProfile(const QString& id, const QString& name)
{
    ManualProfile p;
    p.id = id;
    // Only the id is filled in when the gradient is asked for, so the name has no effect on the
    // colours.
    const CardGradient g = p.gradient();
    QVariantList list = profiles();
    list.append(QVariantMap{{QStringLiteral("id"), id},
                            {QStringLiteral("name"), name},
                            {QStringLiteral("start"), QColor::fromRgba(g.start)},
                            {QStringLiteral("end"), QColor::fromRgba(g.end)}});
    setProfiles(list);
}

void FakeImportedProfiles::connectProfile(const QString& id)
{
    record(QStringLiteral("connect(%1)").arg(id));
    setActiveId(id);
}

void FakeImportedProfiles::rename(const QString& id, const QString& name)
{
    record(QStringLiteral("rename(%1|%2)").arg(id, name));
    QVariantList list = profiles();
    for (QVariant& v : list) {
        QVariantMap m = v.toMap();
        if (m.value(QStringLiteral("id")).toString() == id) m.insert(QStringLiteral("name"), name);
        // toMap() gave a copy, so the change reaches the list only by writing it back.
        v = m;
    }
    setProfiles(list);
}

void FakeImportedProfiles::remove(const QString& id)
{
    record(QStringLiteral("remove(%1)").arg(id));
    QVariantList list = profiles();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const QVariant& v) { return v.toMap().value(QStringLiteral("id")).toString() == id; }),
               list.end());
    setProfiles(list);
}

// The text is recorded but not parsed. A set importResult is returned as it is and adds no card,
// even when it reports success.
QCoro::Task<QVariantMap> FakeImportedProfiles::import(QString text)
{
    record(QStringLiteral("import(%1)").arg(text));
    if (m_hold) {
        const int generation = m_generation;
        co_await qCoro(this, &FakeImportedProfiles::released);
        if (generation != m_generation) co_return GateResult::network();
    }
    if (!m_importResult.isEmpty()) co_return m_importResult;
    // The id is the new card's position padded to seven digits: "p0000001" for an empty list,
    // "p0000003" when two cards exist.
    addProfile(QStringLiteral("p%1").arg(profiles().size() + 1, 7, 10, QLatin1Char('0')), QStringLiteral("Свой профиль"));
    co_return GateResult::ok();
}

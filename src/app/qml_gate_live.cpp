/*
 * Connects the entry screens to the live services. Listeners copy account, update, profile and
 * tunnel state into the facades, each time rebuilding the whole value and leaving it to the
 * facade's setters to publish it. Account operations start a service call, await it through
 * account() and get back a GateResult map, with exceptions turned into an "auth" or "network"
 * outcome. Deep-link start and profile import translate their own errors. Actions that no screen
 * waits for, such as storing codes or renaming a profile, run detached under a label.
 */
#include "qml_gate_live.h"

#include <QColor>

#include "account/account_service.h"
#include "account/auth_service.h"
#include "net/http_error.h"
#include "account/deeplink_auth_service.h"
#include "backend/app_config_service.h"
#include "backend/update_gate.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/swallowed.h"
#include "profiles/manual_profile_parser.h"
#include "profiles/manual_profile_service.h"
#include "storage/storage_service.h"
#include "telemetry/telemetry_service.h"
#include "update/update_check_result.h"
#include "update/update_service.h"

namespace {

// Picks the function that words an account refusal for the screen; none leaves the text empty, and
// the screen has the code and the service's message to go by.
enum class Wording { none, login, registration, email };

// The answer of an account call that threw: the account's refusal or anything else.
QVariantMap failureOf(const std::exception_ptr& error, Wording wording)
{
    // Rethrowing lets the catch clauses sort the error by type. The pointer must not be null,
    // which account() checks before it calls.
    try {
        std::rethrow_exception(error);
    } catch (const AuthException& e) {
        const QString message = e.message().value_or(QString());
        QString text;
        switch (wording) {
        case Wording::login: text = loginErrorText(e.code(), e.message()); break;
        case Wording::registration: text = registerErrorText(e.code(), e.message()); break;
        case Wording::email: text = changeEmailMessage(e.code()); break;
        case Wording::none: break;
        }
        return GateResult::auth(e.code(), message, text);
    } catch (const HttpError&) {
        // An HTTP error is an expected outcome and is not reported; an unknown type below gives
        // the same answer but goes to swallowed() first.
        return GateResult::network();
    } catch (...) {
        swallowed(QStringLiteral("вход: ошибка запроса"), std::current_exception());
        return GateResult::network();
    }
}

// Awaits an account call already started; ok, or the failure worded as asked.
QCoro::Task<QVariantMap> account(QCoro::Task<> call, Wording wording)
{
    std::exception_ptr error;
    try {
        co_await std::move(call);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) co_return failureOf(error, wording);
    co_return GateResult::ok();
}

// Makes a missing text and an empty one the same, which is what the string properties and the
// checks below work with.
QString textOr(const std::optional<QString>& text) { return text.value_or(QString()); }

}

bool updateDemanded(const UpdateGate& gate, const std::optional<UpdateCheckResult>& result)
{
    // Both tests below need a finished check: the gate compares its versions, and mustUpdate is
    // its own verdict.
    if (!result) return false;
    const bool configured = !textOr(gate.minVersion).isEmpty() || !textOr(gate.recommendedVersion).isEmpty();
    if (configured) {
        // A minimum above the published version asks for something nobody can install, for
        // instance minimum 2.0 with 1.9 published. It is reported here, but the decision is left
        // to the next call, which also gets the published version.
        if (updateGateMinVersionImpossible(gate, result->latest))
            swallowed(QStringLiteral("обновление: сервер требует версию ") + textOr(gate.minVersion) + QStringLiteral(", а выложена ")
                          + result->latest + QStringLiteral(" — обязательный экран не показан"),
                      QStringLiteral("min_version > published"));
        if (decideUpdateGate(result->currentVersion, gate, result->latest) == UpdateGateVerdict::block) return true;
    }
    // Reached without a configured gate, and also when the gate does not block: the check result
    // can demand the update by itself.
    return result->mustUpdate();
}

LiveGate::LiveGate(AuthService& auth, AccountService& account, DeeplinkAuthService& deeplink, StorageService& storage,
                   AppConfigService& config, UpdateService& update, QObject* parent)
    : GateFacade(parent), m_auth(auth), m_account(account), m_deeplink(deeplink), m_storage(storage), m_config(config),
      m_update(update)
{
    m_auth.addListener([this] { followAccount(); }, this);
    // The demand combines the configured gate with the last check result, so a change in either
    // service has to recompute it.
    m_config.addListener([this] { followUpdate(); }, this);
    m_update.addListener([this] { followUpdate(); }, this);
    // Both states are filled before the constructor ends, so a screen bound to the facade starts
    // with current values.
    followAccount();
    followUpdate();
}

QCoro::Task<> LiveGate::loadStored()
{
    // The object may be destroyed while the storage read is pending, so the guard is tested before
    // any member is touched.
    const QPointer<LiveGate> self(this);
    const std::optional<QString> stored = co_await m_storage.readPendingRefCode();
    // A code written during the read is newer than the stored one and must stay: with "B" set
    // meanwhile, a stored "A" is dropped.
    if (self && self->m_pendingRef.isEmpty()) self->m_pendingRef = stored.value_or(QString());
}

void LiveGate::followAccount()
{
    const auto& user = m_auth.user();
    const bool ready = m_auth.status() == AuthStatus::ready;
    // The three flags hold only in the ready state, so a user object present during another state
    // does not bring up the consent or welcome screens. The user is tested before its fields are
    // read, as it may be absent.
    setAccountFlags(ready && m_auth.newUser(), ready && user && user->needsPrivacyConsent(),
                    ready && user && user->analyticsConsentRequired);
    // Depends on the user alone, not on the ready state, and is emptied when there is no user.
    setPrivacyRequiredVersion(user ? textOr(user->privacyRequiredVersion) : QString());
    setStartupRefreshFailures(m_auth.startupRefreshFailures());
    setDeeplinkErrorValue(textOr(m_auth.deeplinkError()));
}

void LiveGate::followUpdate()
{
    const UpdateGate gate = m_config.current().updateGate();
    const auto& result = m_update.lastResult();
    UpdateDemand demand;
    demand.required = updateDemanded(gate, result);
    demand.title = textOr(gate.title);
    demand.message = textOr(gate.message);
    demand.url = textOr(gate.url);
    // Empty until a check has produced a result.
    demand.published = result ? result->latest : QString();
    for (const auto& [name, url] : gate.links)
        demand.links.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("url"), url}});
    // Called on each notification, changed or not; the base class drops a demand equal to the
    // current one.
    setUpdateDemand(demand);
}

// QML sees this property as CONSTANT and gets no change signal, so the endpoints have to be
// settled before a screen reads it.
QString LiveGate::webBase() const { return m_auth.endpoints().webBase; }

QString LiveGate::consumeSignOutNotice() { return textOr(m_auth.consumeSignOutNotice()); }
QString LiveGate::consumeDeeplinkError() { return textOr(m_auth.consumeDeeplinkError()); }
void LiveGate::dismissWelcome() { m_auth.dismissWelcome(); }
void LiveGate::cancelTwoFactor() { m_auth.cancelTwoFactor(); }

void LiveGate::writePendingRefCode(const QString& code)
{
    // The copy in memory changes at once, while the write finishes later. A loadStored() still
    // waiting finds a non-empty code and leaves it alone.
    m_pendingRef = code;
    startDetached(m_storage.writePendingRefCode(code), QStringLiteral("код друга: запись"));
}

void LiveGate::clearPendingRefCode()
{
    m_pendingRef.clear();
    startDetached(m_storage.clearPendingRefCode(), QStringLiteral("код друга: удаление"));
}

void LiveGate::writePendingFamilyCode(const QString& code)
{
    // No copy is kept in this object, unlike the friend's code; the value goes to the storage
    // only.
    startDetached(m_storage.writePendingFamilyCode(code), QStringLiteral("семейный код: запись"));
}

QCoro::Task<QVariantMap> LiveGate::signIn(QString username, QString password)
{
    QCoro::Task<> call = m_auth.signIn(username, password);
    // Login wording turns a refusal into text for the form. The key and two-factor calls below use
    // Wording::none, so their refusals carry an empty text.
    const QVariantMap result = co_await account(std::move(call), Wording::login);
    co_return result;
}

QCoro::Task<QVariantMap> LiveGate::signInKey(QString key)
{
    QCoro::Task<> call = m_auth.signInKey(key);
    const QVariantMap result = co_await account(std::move(call), Wording::none);
    co_return result;
}

QCoro::Task<QVariantMap> LiveGate::verifyTwoFactor(QString code)
{
    QCoro::Task<> call = m_auth.verifyTwoFactor(code);
    const QVariantMap result = co_await account(std::move(call), Wording::none);
    co_return result;
}

QCoro::Task<QVariantMap> LiveGate::signUp(QString username, QString password, QString email, QString refCode)
{
    // A field left blank is passed as absent rather than as an empty string, so the service can
    // tell "not given" from a value.
    const std::optional<QString> mail = email.isEmpty() ? std::nullopt : std::optional<QString>(email);
    const std::optional<QString> ref = refCode.isEmpty() ? std::nullopt : std::optional<QString>(refCode);
    QCoro::Task<> call = m_auth.signUp(username, password, mail, ref);
    const QVariantMap result = co_await account(std::move(call), Wording::registration);
    co_return result;
}

QCoro::Task<QVariantMap> LiveGate::changeEmail(QString address)
{
    QCoro::Task<> call = m_account.changeEmail(address);
    QVariantMap result = co_await account(std::move(call), Wording::email);
    // Only a success carries the address. CallResult::fromMap moves it into data, where the screen
    // can show which address was accepted.
    if (result.value(QStringLiteral("outcome")).toString() == QLatin1String("ok")) result.insert(QStringLiteral("address"), address);
    co_return result;
}

QCoro::Task<QVariantMap> LiveGate::acceptPrivacy()
{
    QCoro::Task<> call = m_account.acceptPrivacy();
    const QVariantMap result = co_await account(std::move(call), Wording::none);
    co_return result;
}

QCoro::Task<QVariantMap> LiveGate::setAnalyticsConsent(bool accepted)
{
    QCoro::Task<> call = m_account.setAnalyticsConsent(accepted);
    const QVariantMap result = co_await account(std::move(call), Wording::none);
    co_return result;
}

QCoro::Task<QVariantMap> LiveGate::startDeeplinkLogin()
{
    std::optional<DeeplinkLoginIntent> intent;
    QString failure;
    try {
        intent = co_await m_deeplink.startLogin();
    } catch (const std::exception& e) {
        // The exception's text serves as the code of the answer. Only an exception of an unknown
        // type is reported, and it gets the fixed code "unknown".
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        swallowed(QStringLiteral("вход через Telegram: начало"), std::current_exception());
        failure = QStringLiteral("unknown");
    }
    // No intent means the start failed. The outcome is "network" whatever the cause, and the code
    // added here is what tells the causes apart.
    if (!intent) {
        QVariantMap result = GateResult::network();
        result.insert(QStringLiteral("code"), failure);
        co_return result;
    }
    co_return GateResult::ok({{QStringLiteral("appLink"), intent->appUri}, {QStringLiteral("webLink"), intent->webUri}});
}

LiveImportedProfiles::LiveImportedProfiles(ManualProfileService& profiles, VpnService& vpn, TelemetryService& telemetry,
                                           Clock& clock, QObject* parent)
    : ImportedProfilesFacade(parent), m_profiles(profiles), m_vpn(vpn), m_telemetry(telemetry), m_clock(clock)
{
    m_profiles.addListener([this] { follow(); }, this);
    // The active id comes from the tunnel state and the cards from the profile service, so either
    // one changing runs the same rebuild.
    m_vpn.addListener([this] { follow(); }, this);
    follow();
}

void LiveImportedProfiles::follow()
{
    QVariantList list;
    for (const ManualProfile& p : m_profiles.profiles()) {
        const CardGradient g = p.gradient();
        // fromRgba keeps the alpha part of the colour, which fromRgb would replace with full
        // opacity.
        list.append(QVariantMap{{QStringLiteral("id"), p.id},
                                {QStringLiteral("name"), p.name},
                                {QStringLiteral("start"), QColor::fromRgba(g.start)},
                                {QStringLiteral("end"), QColor::fromRgba(g.end)}});
    }
    setProfiles(list);
    // Empty when the tunnel state names no imported profile, so no card is marked as active.
    setActiveId(textOr(m_vpn.state().activeManualProfileId));
}

void LiveImportedProfiles::connectProfile(const QString& id)
{
    const auto profile = m_profiles.findById(id);
    // A card can outlast its profile for a moment; an id no longer found starts nothing.
    if (!profile) return;
    startDetached(m_vpn.connectWithRawConfig(profile->config, profile->id), QStringLiteral("свой профиль: подключение"));
}

void LiveImportedProfiles::rename(const QString& id, const QString& name)
{
    startDetached(m_profiles.rename(id, name), QStringLiteral("свой профиль: переименование"));
}

void LiveImportedProfiles::remove(const QString& id)
{
    // The services and the id are parameters and nothing is captured, so the run does not depend
    // on this object and can finish after it is gone. The id is taken by value because the
    // caller's reference ends with remove().
    auto run = [](ManualProfileService& profiles, TelemetryService& telemetry, QString id) -> QCoro::Task<> {
        co_await profiles.remove(id);
        // Tracked after the removal has finished, so one that threw is not counted.
        telemetry.track(QStringLiteral("feature_used"), Json{{"feature", "manual_profile_remove"}});
    };
    startDetached(run(m_profiles, m_telemetry, id), QStringLiteral("свой профиль: удаление"));
}

QCoro::Task<QVariantMap> LiveImportedProfiles::import(QString text)
{
    QVariantMap result;
    try {
        // Parsing comes first: a refused text ends in the catch below before an id is taken or
        // anything is added.
        const ParsedProfile parsed = co_await ManualProfileParser::parseAsync(text);
        ManualProfile profile;
        profile.id = m_profiles.newId();
        // A profile whose text carries no name gets a general one, so its card is not blank.
        profile.name = parsed.name.value_or(QStringLiteral("Свой профиль"));
        profile.config = parsed.config;
        profile.addedAt = m_clock.nowUtc().toLocalTime();
        co_await m_profiles.add(profile);
        // Reached only when the profile has been added, so failed imports are not counted.
        m_telemetry.track(QStringLiteral("feature_used"), Json{{"feature", "manual_profile_import"}});
        result = GateResult::ok();
    } catch (const ProfileParseError& e) {
        // Only a parse error keeps its code, which lets the screen say what is wrong with the
        // text. Any other failure, one while adding the profile included, is answered as
        // "network".
        result = GateResult::parse(e.code());
    } catch (const HttpError&) {
        result = GateResult::network();
    } catch (...) {
        swallowed(QStringLiteral("свой профиль: импорт"), std::current_exception());
        result = GateResult::network();
    }
    co_return result;
}

/*
 * Sends the signed-in user's account requests as coroutines and turns the answers into typed
 * values or AuthException codes. Requests go through the request object borrowed from the session,
 * mostly with a table that maps refused statuses to codes; the best-effort ones use sendIfSignedIn
 * and treat an empty optional as a quiet outcome. Consent and notification changes are patched
 * into the session's profile under the epoch read before the request, while trial, e-mail and
 * password changes end with a session refresh. The IP echo request alone uses the separate bare
 * client.
 */
#include "account/account_service.h"

#include <QLocale>
#include <QPointer>
#include <QUrlQuery>

#include "account/account_json.h"
#include "core/async.h"
#include "core/swallowed.h"

using namespace accountJson;

namespace {
constexpr int kHandoffTimeoutMs = 4000;
constexpr int kSelfTestTimeoutMs = 8000;

// Shared by the missing-profile check and the 401 rows, so both reach the caller as the same code.
const QString kUnauthorized = QStringLiteral("unauthorized");

bool isSuccess(int status) { return status >= 200 && status < 300; }
AnswerError rateLimited() { return AnswerError::fixed(QStringLiteral("rate_limited"), "retry_after"); }
}

// The session and its request object are held by reference, so the session must outlive this
// service.
AccountService::AccountService(AuthService& session, QObject* parent)
    : QObject(parent), m_session(session), m_requests(session.requests())
{
    // Outside hosts get a client without interceptors: no device identity leaves for them.
    m_bareClient = std::make_unique<HttpClient>(session.client().options(), session.clock());
    localeName = []() { return QLocale::system().name(); };
}

AccountService::~AccountService() = default;

QCoro::Task<DeviceList> AccountService::fetchDevices()
{
    co_return DeviceList::fromJson(co_await m_requests.call(
        AccountCall::get(QStringLiteral("/api/devices")).withSession(),
        AccountAnswers::object(QStringLiteral("devices_fetch_failed"))));
}

// The id becomes part of the path: 42 posts to /api/devices/42/revoke. No list is kept here, so a
// DeviceList fetched earlier stays as it was until fetchDevices runs again.
QCoro::Task<> AccountService::revokeDevice(qint64 id)
{
    co_await m_requests.call(AccountCall::post(QStringLiteral("/api/devices/%1/revoke").arg(id)).withSession(),
                              AccountAnswers(AnswerError::fixed(QStringLiteral("device_revoke_failed"))));
}

QCoro::Task<QList<AppNotification>> AccountService::fetchNotifications()
{
    co_return AppNotification::listFromJson(co_await m_requests.call(
        AccountCall::get(QStringLiteral("/api/notifications")).withQuery(QStringLiteral("limit"), QStringLiteral("50")).withSession(),
        AccountAnswers::object(QStringLiteral("notifications_failed"))));
}

QCoro::Task<> AccountService::markAllNotificationsRead()
{
    // Both are taken before the wait: the epoch names the session this request belongs to, and the
    // QPointer turns null if the service is destroyed while the request is in flight.
    const qint64 epoch = m_session.sessionEpoch();
    QPointer<AccountService> self(this);
    std::optional<HttpResponse> r;
    try {
        r = co_await m_requests.sendIfSignedIn(AccountCall::post(QStringLiteral("/api/notifications/read-all")));
    } catch (...) {
        if (self) swallowed(QStringLiteral("уведомления: не отметились прочитанными"), std::current_exception());
        co_return;
    }
    // Only an accepted request clears the count; a refusal leaves it as the backend still has it.
    if (!r || !self || !isSuccess(r->status)) co_return;
    AuthUser::Changes c;
    c.unreadNotifications = 0;
    m_session.changeUser(epoch, [&c](const AuthUser& user) { return user._copy(c); }, false);
}

QCoro::Task<> AccountService::acceptPrivacy()
{
    co_await m_requests.requireToken();
    // The profile is looked at only after the token check has been awaited, because the session
    // can change while the coroutine is suspended.
    if (!m_session.user()) throw AuthException(kUnauthorized);
    const QString version = m_session.user()->privacyRequiredVersion.value_or(QString());
    // Nothing to accept, so no request is sent and the profile stays untouched.
    if (version.isEmpty()) {
        co_await nextTurn();
        co_return;
    }
    Json body = Json::object();
    body["version"] = toStd(version);
    const qint64 epoch = m_session.sessionEpoch();
    co_await m_requests.call(
        AccountCall::post(QStringLiteral("/api/privacy/accept")).withJson(body).withSession(),
        AccountAnswers(AnswerError::fixed(QStringLiteral("accept_failed")))
            .on(400, AnswerError::bodyError(QStringLiteral("version_mismatch")))
            .on(401, AnswerError::fixed(kUnauthorized)));
    // Records the version that was sent, from the local copy, even if the profile has been given a
    // newer required version during the wait.
    AuthUser::Changes c;
    c.privacyAcceptedVersion = version;
    m_session.changeUser(epoch, [&c](const AuthUser& user) { return user._copy(c); }, true);
}

QCoro::Task<> AccountService::setAnalyticsConsent(bool accepted)
{
    co_await m_requests.requireToken();
    if (!m_session.user()) throw AuthException(kUnauthorized);
    Json body = Json::object();
    body["accepted"] = accepted;
    const qint64 epoch = m_session.sessionEpoch();
    co_await m_requests.call(
        AccountCall::post(QStringLiteral("/api/privacy/analytics")).withJson(body).withSession(),
        AccountAnswers(AnswerError::fixed(QStringLiteral("analytics_consent_failed"))).on(401, AnswerError::fixed(kUnauthorized)));
    // Reached only when the backend accepted the choice; a refusal throws from call() and leaves
    // the old consent in the profile.
    m_session.changeUser(epoch, [accepted](const AuthUser& user) { return user.copyWithAnalyticsConsent(accepted); }, true);
}

QCoro::Task<std::optional<QString>> AccountService::claimTrial()
{
    const Json b = co_await m_requests.call(
        AccountCall::post(QStringLiteral("/api/trial/claim")).withSession(),
        AccountAnswers(AnswerError::fixed(QStringLiteral("trial_failed")))
            .on(400, AnswerError::bodyError(QStringLiteral("trial_failed")))
            .on(401, AnswerError::fixed(kUnauthorized)));
    // The answer stays in b across the refresh, because the expiry comes from the claim's own
    // body, not from the refreshed profile. A missing or null "expires_at" gives an empty result
    // although the claim succeeded.
    co_await m_session.refresh();
    co_return asText(b, "expires_at");
}

QCoro::Task<> AccountService::resendVerificationEmail()
{
    co_await m_requests.call(AccountCall::post(QStringLiteral("/api/auth/mobile-resend-verification"))
                                  .withQuery(QStringLiteral("lang"), QStringLiteral("ru"))
                                  .withSession(),
                              AccountAnswers(AnswerError::fixed(QStringLiteral("resend_failed")))
                                  .on(429, rateLimited())
                                  .on(400, AnswerError::bodyError(QStringLiteral("resend_failed"))));
}

QCoro::Task<> AccountService::changeEmail(QString email)
{
    Json body = Json::object();
    body["email"] = toStd(email.trimmed());
    // Status 200 alone is not success here: {"ok": false}, or "ok" sent as the text "true", fails
    // isTrue and is handled as a refusal, with change_email_failed as the fallback code.
    co_await m_requests.call(
        AccountCall::post(QStringLiteral("/api/auth/mobile-change-email"))
            .withQuery(QStringLiteral("lang"), QStringLiteral("ru"))
            .withJson(body)
            .withSession(),
        AccountAnswers(AnswerError::bodyError(QStringLiteral("change_email_failed")))
            .acceptWhen([](const HttpResponse& r) { return r.status == 200 && isTrue(AccountRequests::bodyOf(r), "ok"); })
            .on(429, rateLimited()));
    co_await m_session.refresh();
}

// The new password comes first and the old one second; both are QString, so swapped arguments
// would still compile. Unlike the e-mail address, neither is trimmed, since spaces can be part of
// a password.
QCoro::Task<> AccountService::changePassword(QString newPassword, QString oldPassword)
{
    Json body = Json::object();
    body["old_password"] = toStd(oldPassword);
    body["new_password"] = toStd(newPassword);
    co_await m_requests.call(AccountCall::post(QStringLiteral("/api/change-password")).withJson(body).withSession(),
                              AccountAnswers(AnswerError::bodyError(QStringLiteral("change_failed"))));
    co_await m_session.refresh();
}

// The profile's region is tried first, then the system locale. Region "RU" gives webBaseRu on any
// system, but another region does not rule it out: "de" with locale "ru_RU" still ends at
// webBaseRu.
QString AccountService::_webBase() const
{
    const auto& e = m_session.endpoints();
    const std::optional<AuthUser>& user = m_session.user();
    if (user && user->region && user->region->toLower() == QLatin1String("ru")) return e.webBaseRu;
    bool russian = false;
    try {
        // An empty std::function throws when called, so it is tested first; without a locale
        // source the general base is used.
        russian = localeName && localeName().toLower().startsWith(QLatin1String("ru"));
    } catch (...) {
        swallowed(QStringLiteral("веб-кабинет: язык системы не прочитался"), std::current_exception());
        russian = false;
    }
    return russian ? e.webBaseRu : e.webBase;
}

QCoro::Task<bool> AccountService::openWebViaHandoff(QString path)
{
    const QString base = _webBase();
    // The plain page address, kept as the target if no nonce is obtained.
    QUrl target = QUrl(base).resolved(QUrl(path));
    // Noted before the wait, and not taken back below when the nonce is missing or the browser
    // does not open.
    m_session.notePendingHandoff();
    QPointer<AccountService> self(this);
    const std::optional<QString> nonce = co_await mintWebHandoffNonce();
    // Must precede any use of openExternalUrl, which is a member of the object that may have been
    // destroyed during the wait.
    if (!self) co_return false;
    if (nonce) {
        target = QUrl(base);
        target.setPath(QStringLiteral("/auth/web-handoff"));
        QUrlQuery q;
        // Values are encoded before they are added so that their own separators survive: the "&"
        // in "/pay?a=1&b=2" becomes %26 and stays inside "to" instead of starting another query
        // item. StrictMode then takes the query as already encoded.
        q.addQueryItem(QStringLiteral("nonce"), QString::fromUtf8(QUrl::toPercentEncoding(*nonce)));
        q.addQueryItem(QStringLiteral("to"), QString::fromUtf8(QUrl::toPercentEncoding(path)));
        target.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    if (!openExternalUrl) co_return false;
    try {
        co_return openExternalUrl(target);
    } catch (...) {
        swallowed(QStringLiteral("веб-кабинет: браузер не открылся"), std::current_exception());
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> AccountService::mintWebHandoffNonce()
{
    try {
        // The browser opens only after this finishes, so the short timeout limits how long a slow
        // backend can hold the page back.
        const std::optional<HttpResponse> r = co_await m_requests.sendIfSignedIn(
            AccountCall::post(QStringLiteral("/api/auth/web-handoff")).withTimeout(kHandoffTimeoutMs));
        if (!r || r->status != 200) co_return std::nullopt;
        const Json b = AccountRequests::bodyOf(*r);
        // Only a JSON string counts. A body of {"nonce": 5} yields nothing, where asText would
        // have returned "5". The absence test also keeps at() from throwing on a missing key.
        if (!isAbsent(b, "nonce") && b.at("nonce").is_string()) {
            const QString nonce = toQString(b.at("nonce").get<std::string>());
            if (!nonce.isEmpty()) co_return nonce;
        }
    } catch (...) {
        // No nonce: the page opens without the handoff.
        swallowed(QStringLiteral("веб-кабинет: без входа по ссылке"), std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<QString> AccountService::selfTestVpn()
{
    HttpRequest request;
    request.path = m_session.endpoints().ipEchoUrl;
    request.responseType = ResponseType::bytes;
    request.sendTimeoutMs = kSelfTestTimeoutMs;
    request.receiveTimeoutMs = kSelfTestTimeoutMs;
    std::optional<QString> failure;
    HttpResponse r;
    try {
        r = co_await m_bareClient->send(std::move(request));
    } catch (const HttpError& e) {
        // Only the message leaves the catch block, and AuthException is thrown after it.
        // Exceptions other than HttpError pass through unchanged.
        failure = e.message();
    }
    if (failure) throw AuthException(QStringLiteral("selftest_failed"), failure);
    if (r.status != 200) throw AuthException(QStringLiteral("selftest_failed"));
    co_return r.text().trimmed();
}

// --- family and referrals ---------------------------------------------------------------

QCoro::Task<FamilyState> AccountService::fetchFamily()
{
    // No answer, a status other than 200 and a body that is not an object all read as a disabled
    // family, whereas an exception from the send reaches the caller.
    const std::optional<HttpResponse> r = co_await m_requests.sendIfSignedIn(AccountCall::get(QStringLiteral("/api/family")));
    if (r && r->status == 200 && r->isJsonObject()) co_return FamilyState::fromJson(*r->json);
    co_return FamilyState::disabled();
}

QCoro::Task<std::optional<Json>> AccountService::_familyPost(QString path, Json body)
{
    const std::optional<HttpResponse> r =
        co_await m_requests.sendIfSignedIn(AccountCall::post(path).withJson(body));
    // The status is deliberately not part of the test: a refusal with a JSON object is returned
    // too, so familyResultOf can judge its content.
    if (r && r->isJsonObject()) co_return *r->json;
    co_return std::nullopt;
}

QCoro::Task<FamilyResult> AccountService::joinFamily(QString code)
{
    Json body = Json::object();
    body["code"] = toStd(code);
    co_return familyResultOf(co_await _familyPost(QStringLiteral("/api/family/join"), body));
}

QCoro::Task<FamilyResult> AccountService::revokeFamilyMember(qint64 memberId)
{
    Json body = Json::object();
    body["member_id"] = memberId;
    co_return familyResultOf(co_await _familyPost(QStringLiteral("/api/family/revoke"), body));
}

QCoro::Task<FamilyInviteResult> AccountService::createFamilyInvite()
{
    const std::optional<Json> body = co_await _familyPost(QStringLiteral("/api/family/invite"), Json::object());
    const FamilyResult result = familyResultOf(body);
    // Testing body as well guards the dereferences below.
    if (!result.ok || !body) co_return FamilyInviteResult{std::nullopt, result};
    const QString code = asTextOr(*body, "code", {});
    const QString link = asTextOr(*body, "link", {});
    // An invite needs both parts, so an accepted answer with an empty or missing code or link is
    // reported as failed. The expiry may be absent.
    if (code.isEmpty() || link.isEmpty()) co_return FamilyInviteResult{std::nullopt, FamilyResult::failed()};
    co_return FamilyInviteResult{FamilyInvite{code, link, parseServerTime(asText(*body, "expires_at"))}, result};
}

QCoro::Task<FamilyResult> AccountService::leaveFamily()
{
    co_return familyResultOf(co_await _familyPost(QStringLiteral("/api/family/leave"), Json::object()));
}

QCoro::Task<ReferralData> AccountService::fetchReferrals()
{
    co_return ReferralData::fromJson(co_await m_requests.call(
        AccountCall::get(QStringLiteral("/api/referrals")).withSession(), AccountAnswers::object(QStringLiteral("referrals_failed"))));
}

QCoro::Task<ReferralAttachResult> AccountService::attachReferrer(QString code)
{
    Json body = Json::object();
    body["code"] = toStd(code);
    // Uses send() without a status table, so a refused code comes back as a result built from
    // status and body.
    const HttpResponse r =
        co_await m_requests.send(AccountCall::post(QStringLiteral("/api/referrals/attach")).withJson(body).withSession());
    // An answer without JSON is passed on as an empty object.
    co_return ReferralAttachResult::fromResponse(r.status, r.json.value_or(Json::object()));
}

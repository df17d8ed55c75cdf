// AuthService: devices, notifications, consent, trial, e-mail and password, the web handoff,
// the VPN self-test, and the family and referral calls.
#include <QUrlQuery>

#include "account/account_json.h"
#include "account/auth_service.h"
#include "core/swallowed.h"
#include "core/async.h"

using namespace accountJson;

namespace {
// Applied to the send and the receive separately, so one request may take longer than this in
// total.
constexpr int kHandoffTimeoutMs = 4000;
constexpr int kSelfTestTimeoutMs = 8000;

// An empty "error" counts as absent, so {"error": ""} leads to the caller's fallback code, while
// {"error": 7} gives the code "7".
std::optional<QString> errorOf(const Json& body) { return asNonEmptyText(body, "error"); }
bool isSuccess(int status) { return status >= 200 && status < 300; }
}

QCoro::Task<DeviceList> AuthService::fetchDevices()
{
    Call call;
    call.path = QStringLiteral("/api/devices");
    // The dereference on the next line relies on this throwing when there is no token. Reading the
    // token after the await also picks up the value current at that moment.
    co_await _requireToken();
    call.token = *m_token;
    const HttpResponse r = co_await _send(call);
    // Both conditions must hold: a 200 whose body is not a JSON object ends in the same exception
    // as a refused request.
    if (r.status == 200 && r.isJsonObject()) co_return DeviceList::fromJson(*r.json);
    throw AuthException(QStringLiteral("devices_fetch_failed"));
}

QCoro::Task<> AuthService::revokeDevice(qint64 id)
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/devices/%1/revoke").arg(id);
    co_await _requireToken();
    call.token = *m_token;
    const HttpResponse r = co_await _send(call);
    // Only 200 counts as revoked; another success status such as 204 throws as well.
    if (r.status != 200) throw AuthException(QStringLiteral("device_revoke_failed"));
}

QCoro::Task<QList<AppNotification>> AuthService::fetchNotifications()
{
    Call call;
    call.path = QStringLiteral("/api/notifications");
    // Asks for at most 50 entries in a single request; no further page is fetched.
    call.query = {{QStringLiteral("limit"), QStringLiteral("50")}};
    co_await _requireToken();
    call.token = *m_token;
    const HttpResponse r = co_await _send(call);
    if (r.status == 200 && r.isJsonObject()) co_return AppNotification::listFromJson(*r.json);
    throw AuthException(QStringLiteral("notifications_failed"));
}

QCoro::Task<> AuthService::markAllNotificationsRead()
{
    // Being signed out is not an error here: the method finishes without a request and without
    // throwing.
    if (!m_token) {
        co_await nextTurn();
        co_return;
    }
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/notifications/read-all");
    call.token = *m_token;
    const qint64 epoch = m_sessionEpoch;
    // The coroutine keeps its own handle to the flag, because m_alive is itself a member and
    // cannot be read once the service is gone. After the wait the flag is therefore tested before
    // the epoch and the user.
    auto alive = m_alive;
    int status = 0;
    try {
        status = (co_await _send(call)).status;
    } catch (...) {
        if (*alive) swallowed(QStringLiteral("уведомления: не отметились прочитанными"), std::current_exception());
        co_return;
    }
    // Only an accepted request clears the count; a refusal leaves it as the backend still has it.
    if (!*alive || epoch != m_sessionEpoch || !isSuccess(status) || !m_user) co_return;
    // The change is made in memory and announced to listeners; unlike the consent calls, this one
    // writes no snapshot.
    AuthUser::Changes c;
    c.unreadNotifications = 0;
    m_user = m_user->_copy(c);
    notifyListeners();
}

QCoro::Task<> AuthService::acceptPrivacy()
{
    co_await _requireToken();
    // A local copy, so the request built further down does not depend on m_token still holding a
    // value.
    const QString token = *m_token;
    if (!m_user) throw AuthException(QStringLiteral("unauthorized"));
    const QString version = m_user->privacyRequiredVersion.value_or(QString());
    // An absent required version was turned into empty text above, so both cases end here without
    // a request.
    if (version.isEmpty()) {
        co_await nextTurn();
        co_return;
    }
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/privacy/accept");
    call.token = token;
    call.jsonContentType = true;
    Json body = Json::object();
    body["version"] = toStd(version);
    call.body = body;
    // Read right before the send, to be compared with the member when the answer arrives.
    const qint64 epoch = m_sessionEpoch;
    const HttpResponse r = co_await _send(call);
    const Json b = _bodyOf(r);
    if (r.status == 200) {
        // If the epoch was 3 at the send and is 4 now, the answer belongs to an earlier session.
        // It is dropped without an exception, and the current profile is left alone.
        if (epoch != m_sessionEpoch || !m_user) co_return;
        AuthUser::Changes c;
        c.privacyAcceptedVersion = version;
        // The profile is replaced first, so that the snapshot and the listeners both see the
        // accepted version.
        m_user = m_user->_copy(c);
        _writeSnapshot();
        notifyListeners();
        co_return;
    }
    // The backend's own error text becomes the exception's code when there is one;
    // version_mismatch is just the fallback.
    if (r.status == 400) throw AuthException(errorOf(b).value_or(QStringLiteral("version_mismatch")));
    if (r.status == 401) throw AuthException(QStringLiteral("unauthorized"));
    throw AuthException(QStringLiteral("accept_failed"));
}

QCoro::Task<> AuthService::setAnalyticsConsent(bool accepted)
{
    co_await _requireToken();
    const QString token = *m_token;
    if (!m_user) throw AuthException(QStringLiteral("unauthorized"));
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/privacy/analytics");
    call.token = token;
    call.jsonContentType = true;
    Json body = Json::object();
    body["accepted"] = accepted;
    call.body = body;
    const qint64 epoch = m_sessionEpoch;
    const HttpResponse r = co_await _send(call);
    if (r.status == 200) {
        // The backend has stored the choice by now, so a changed session is no failure: the method
        // returns quietly and skips the local update.
        if (epoch != m_sessionEpoch || !m_user) co_return;
        m_user = m_user->copyWithAnalyticsConsent(accepted);
        _writeSnapshot();
        notifyListeners();
        co_return;
    }
    // A 400 has no branch of its own here and falls to the general code below.
    if (r.status == 401) throw AuthException(QStringLiteral("unauthorized"));
    throw AuthException(QStringLiteral("analytics_consent_failed"));
}

QCoro::Task<std::optional<QString>> AuthService::claimTrial()
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/trial/claim");
    co_await _requireToken();
    call.token = *m_token;
    const HttpResponse r = co_await _send(call);
    // Read before the status checks because both the success and the 400 branch take a value from
    // it.
    const Json b = _bodyOf(r);
    if (r.status == 200) {
        // The refresh runs before the expiry is returned, so the caller resumes after the profile
        // update has been awaited. The expiry itself is text from the claim's answer and is empty
        // when the key is absent.
        co_await refresh();
        co_return asText(b, "expires_at");
    }
    if (r.status == 400) throw AuthException(errorOf(b).value_or(QStringLiteral("trial_failed")));
    if (r.status == 401) throw AuthException(QStringLiteral("unauthorized"));
    throw AuthException(QStringLiteral("trial_failed"));
}

QCoro::Task<> AuthService::resendVerificationEmail()
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/auth/mobile-resend-verification");
    call.query = {{QStringLiteral("lang"), QStringLiteral("ru")}};
    co_await _requireToken();
    call.token = *m_token;
    const HttpResponse r = co_await _send(call);
    const Json b = _bodyOf(r);
    // The waiting time travels as the exception's message in text form: a JSON number 30 arrives
    // as "30", and a missing key leaves the message empty.
    if (r.status == 429) throw AuthException(QStringLiteral("rate_limited"), asText(b, "retry_after"));
    if (r.status == 400) throw AuthException(errorOf(b).value_or(QStringLiteral("resend_failed")));
    if (r.status == 200) co_return;
    throw AuthException(QStringLiteral("resend_failed"));
}

QCoro::Task<> AuthService::changeEmail(QString email)
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/auth/mobile-change-email");
    call.query = {{QStringLiteral("lang"), QStringLiteral("ru")}};
    co_await _requireToken();
    call.token = *m_token;
    Json body = Json::object();
    // Surrounding whitespace is dropped from the address before it is sent.
    body["email"] = toStd(email.trimmed());
    call.body = body;
    const HttpResponse r = co_await _send(call);
    const Json b = _bodyOf(r);
    // A 200 without a boolean true in "ok" falls through to the last throw, so the session is
    // refreshed only after a confirmed change.
    if (r.status == 200 && isTrue(b, "ok")) {
        co_await refresh();
        co_return;
    }
    if (r.status == 429) throw AuthException(QStringLiteral("rate_limited"), asText(b, "retry_after"));
    throw AuthException(errorOf(b).value_or(QStringLiteral("change_email_failed")));
}

QCoro::Task<> AuthService::changePassword(QString newPassword, QString oldPassword)
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/change-password");
    co_await _requireToken();
    call.token = *m_token;
    Json body = Json::object();
    // Both passwords are sent exactly as given, without trimming. The keys matter here, since the
    // parameters are declared new first, old second.
    body["old_password"] = toStd(oldPassword);
    body["new_password"] = toStd(newPassword);
    call.body = body;
    const HttpResponse r = co_await _send(call);
    if (r.status == 200) {
        co_await refresh();
        co_return;
    }
    throw AuthException(errorOf(_bodyOf(r)).value_or(QStringLiteral("change_failed")));
}

QString AuthService::_webBase() const
{
    const auto& e = m_options.endpoints;
    // The comparison ignores case, so "RU" matches. A missing profile, a missing region or another
    // region goes on to the locale check, which can still choose the Russian base.
    if (m_user && m_user->region && m_user->region->toLower() == QLatin1String("ru")) return e.webBaseRu;
    bool russian = false;
    try {
        // A locale such as "ru_RU" matches by its prefix. An unset localeName, or one that throws,
        // leaves the general base.
        russian = localeName && localeName().toLower().startsWith(QLatin1String("ru"));
    } catch (...) {
        russian = false;
    }
    return russian ? e.webBaseRu : e.webBase;
}

QCoro::Task<bool> AuthService::openWebViaHandoff(QString path)
{
    const QString base = _webBase();
    // Starts as the direct page address, and is replaced only if a nonce arrives.
    QUrl target = QUrl(base).resolved(QUrl(path));
    m_pendingHandoff = true;
    auto alive = m_alive;
    const std::optional<QString> nonce = co_await mintWebHandoffNonce();
    // From here on members are used again, so a service destroyed during the wait has to end the
    // coroutine first.
    if (!*alive) co_return false;
    if (nonce) {
        target = QUrl(base);
        target.setPath(QStringLiteral("/auth/web-handoff"));
        QUrlQuery q;
        // Encoding each value first keeps reserved characters inside it: a path
        // "/plans?id=3&tab=2" is carried whole in "to", its "&" written as %26. Without this,
        // "tab" would become a separate parameter of the handoff address.
        q.addQueryItem(QStringLiteral("nonce"), QString::fromUtf8(QUrl::toPercentEncoding(*nonce)));
        q.addQueryItem(QStringLiteral("to"), QString::fromUtf8(QUrl::toPercentEncoding(path)));
        target.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    // The result is true only when the opener was set and itself returned true; an exception from
    // it counts as false.
    if (!openExternalUrl) co_return false;
    try {
        co_return openExternalUrl(target);
    } catch (...) {
        swallowed(QStringLiteral("веб-кабинет: браузер не открылся"), std::current_exception());
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> AuthService::mintWebHandoffNonce()
{
    if (!m_token) {
        co_await nextTurn();
        co_return std::nullopt;
    }
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/auth/web-handoff");
    call.token = *m_token;
    call.sendTimeoutMs = kHandoffTimeoutMs;
    call.receiveTimeoutMs = kHandoffTimeoutMs;
    try {
        const HttpResponse r = co_await _send(call);
        if (r.status != 200) co_return std::nullopt;
        const Json b = _bodyOf(r);
        // The nonce must be a non-empty JSON string. Numbers and other types are rejected rather
        // than converted, and the absence test comes first because at() throws on a missing key.
        if (!isAbsent(b, "nonce") && b.at("nonce").is_string()) {
            const QString nonce = toQString(b.at("nonce").get<std::string>());
            if (!nonce.isEmpty()) co_return nonce;
        }
    } catch (...) {
        // No nonce: the page opens without the handoff.
    }
    co_return std::nullopt;
}

QCoro::Task<QString> AuthService::selfTestVpn()
{
    HttpRequest request;
    request.path = m_options.endpoints.ipEchoUrl;
    request.responseType = ResponseType::bytes;
    request.sendTimeoutMs = kSelfTestTimeoutMs;
    request.receiveTimeoutMs = kSelfTestTimeoutMs;
    std::optional<QString> failure;
    HttpResponse r;
    try {
        // Sent through the bare client with no session token attached, so the test does not
        // require a signed-in user.
        r = co_await m_bareClient->send(std::move(request));
    } catch (const HttpError& e) {
        failure = e.message();
    }
    // A transport failure carries the HTTP client's message, while an unexpected status gives the
    // same code without one.
    if (failure) throw AuthException(QStringLiteral("selftest_failed"), failure);
    if (r.status != 200) throw AuthException(QStringLiteral("selftest_failed"));
    co_return r.text().trimmed();
}

// --- family and referrals ---------------------------------------------------------------

QCoro::Task<FamilyState> AuthService::fetchFamily()
{
    // Signed out reads as a disabled family, the same answer that a refusal or a malformed body
    // gives below.
    if (!m_token) {
        co_await nextTurn();
        co_return FamilyState::disabled();
    }
    Call call;
    call.path = QStringLiteral("/api/family");
    call.token = *m_token;
    const HttpResponse r = co_await _send(call);
    if (r.status == 200 && r.isJsonObject()) co_return FamilyState::fromJson(*r.json);
    co_return FamilyState::disabled();
}

QCoro::Task<std::optional<Json>> AuthService::_familyPost(QString path, Json body)
{
    if (!m_token) {
        co_await nextTurn();
        co_return std::nullopt;
    }
    Call call;
    call.method = "POST";
    call.path = path;
    call.token = *m_token;
    call.jsonContentType = true;
    call.body = body;
    const HttpResponse r = co_await _send(call);
    // The status is not looked at: a refusal with a JSON object is handed back as well, and
    // _familyResult decides what it means. An empty optional stands for no token or no object.
    if (r.isJsonObject()) co_return *r.json;
    co_return std::nullopt;
}

QCoro::Task<FamilyResult> AuthService::joinFamily(QString code)
{
    Json body = Json::object();
    body["code"] = toStd(code);
    co_return _familyResult(co_await _familyPost(QStringLiteral("/api/family/join"), body));
}

QCoro::Task<FamilyResult> AuthService::revokeFamilyMember(qint64 memberId)
{
    Json body = Json::object();
    body["member_id"] = memberId;
    co_return _familyResult(co_await _familyPost(QStringLiteral("/api/family/revoke"), body));
}

QCoro::Task<FamilyInviteResult> AuthService::createFamilyInvite()
{
    const std::optional<Json> body = co_await _familyPost(QStringLiteral("/api/family/invite"), Json::object());
    const FamilyResult result = _familyResult(body);
    // The body test protects the dereferences that follow.
    if (!result.ok || !body) co_return FamilyInviteResult{std::nullopt, result};
    const QString code = asTextOr(*body, "code", {});
    const QString link = asTextOr(*body, "link", {});
    // An answer marked ok still fails without both a code and a link; only the expiry is optional.
    if (code.isEmpty() || link.isEmpty()) co_return FamilyInviteResult{std::nullopt, FamilyResult::failed()};
    co_return FamilyInviteResult{FamilyInvite{code, link, parseServerTime(asText(*body, "expires_at"))}, result};
}

QCoro::Task<FamilyResult> AuthService::leaveFamily()
{
    co_return _familyResult(co_await _familyPost(QStringLiteral("/api/family/leave"), Json::object()));
}

QCoro::Task<ReferralData> AuthService::fetchReferrals()
{
    Call call;
    call.path = QStringLiteral("/api/referrals");
    co_await _requireToken();
    call.token = *m_token;
    const HttpResponse r = co_await _send(call);
    if (r.status == 200 && r.isJsonObject()) co_return ReferralData::fromJson(*r.json);
    throw AuthException(QStringLiteral("referrals_failed"));
}

QCoro::Task<ReferralAttachResult> AuthService::attachReferrer(QString code)
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/referrals/attach");
    co_await _requireToken();
    call.token = *m_token;
    Json body = Json::object();
    body["code"] = toStd(code);
    call.body = body;
    const HttpResponse r = co_await _send(call);
    // No status throws here: status and body go together into the result, with an empty object in
    // place of a missing JSON body.
    co_return ReferralAttachResult::fromResponse(r.status, r.json.value_or(Json::object()));
}

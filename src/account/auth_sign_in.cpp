// AuthService: sign-in by password with its second factor, by account key, sign-up and the
// deep-link session.
#include "account/account_json.h"
#include "account/auth_service.h"
#include "core/async.h"

using namespace accountJson;

namespace {
std::optional<QString> errorOf(const Json& body) { return asNonEmptyText(body, "error"); }
}

QCoro::Task<> AuthService::_applyLoginResponse(Json body)
{
    const auto token = asNonEmptyText(body, "token");
    if (!token) throw AuthException(QStringLiteral("no_token_in_response"));
    // Parsed before anything is stored, so a malformed answer changes nothing.
    AuthUser user = AuthUser::fromJson(body);
    auto alive = m_alive;
    co_await m_storage.writeAuthToken(*token);
    if (!*alive) co_return;
    m_token = token;
    m_signOutNotice.reset();
    m_sessionEndReason.reset();
    ++m_sessionEpoch;
    m_user = user;
    m_status = AuthStatus::ready;
    _writeSnapshot();
    notifyListeners();
}

QCoro::Task<> AuthService::signIn(QString username, QString password)
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/auth/mobile-login");
    call.jsonContentType = true;
    Json body = Json::object();
    body["username"] = toStd(username.trimmed());
    body["password"] = toStd(password);
    call.body = body;
    const HttpResponse r = co_await _send(call);
    const Json b = _bodyOf(r);
    if (r.status == 401) throw AuthException(authErrorCode(b), asText(b, "message"));
    if (r.status == 429) throw AuthException(QStringLiteral("rate_limited"));
    if (r.status == 200 && isTrue(b, "twofa_required")) {
        m_pendingTwoFactorSession = twoFactorSessionOf(b);
        m_status = AuthStatus::awaiting2FA;
        notifyListeners();
        co_return;
    }
    if (r.status == 200) {
        co_await _applyLoginResponse(b);
        co_return;
    }
    throw AuthException(errorOf(b).value_or(QStringLiteral("login_failed")));
}

QCoro::Task<> AuthService::verifyTwoFactor(QString code)
{
    if (!m_pendingTwoFactorSession) {
        co_await nextTurn();
        throw AuthException(QStringLiteral("no_pending_2fa"));
    }
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/auth/mobile-2fa");
    call.jsonContentType = true;
    Json body = Json::object();
    body["session"] = toStd(*m_pendingTwoFactorSession);
    body["code"] = toStd(code.trimmed());
    call.body = body;
    const HttpResponse r = co_await _send(call);
    const Json b = _bodyOf(r);
    if (r.status == 401) throw AuthException(errorOf(b).value_or(QStringLiteral("invalid_code")));
    if (r.status == 200) {
        // Checked before the pending session goes, so an answer without a token can be retried.
        if (!asNonEmptyText(b, "token")) throw AuthException(QStringLiteral("no_token_in_response"));
        m_pendingTwoFactorSession.reset();
        co_await _applyLoginResponse(b);
        co_return;
    }
    throw AuthException(errorOf(b).value_or(QStringLiteral("twofa_failed")));
}

void AuthService::cancelTwoFactor()
{
    m_pendingTwoFactorSession.reset();
    _setSignedOut();
    notifyListeners();
}

QCoro::Task<> AuthService::signInKey(QString key)
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/auth/mobile-key-login");
    call.jsonContentType = true;
    Json body = Json::object();
    body["key"] = toStd(key.trimmed());
    call.body = body;
    const HttpResponse r = co_await _send(call);
    const Json b = _bodyOf(r);
    if (r.status == 200) {
        co_await _applyLoginResponse(b);
        co_return;
    }
    if (r.status == 400 || r.status == 401) throw AuthException(errorOf(b).value_or(QStringLiteral("invalid_key")));
    if (r.status == 429) throw AuthException(QStringLiteral("rate_limited"));
    throw AuthException(errorOf(b).value_or(QStringLiteral("login_failed")));
}

QCoro::Task<> AuthService::signUp(QString username, QString password, std::optional<QString> email,
                                  std::optional<QString> refCode)
{
    Call call;
    call.method = "POST";
    call.path = QStringLiteral("/api/auth/mobile-register");
    call.jsonContentType = true;
    Json body = Json::object();
    body["username"] = toStd(username.trimmed());
    body["password"] = toStd(password);
    if (email && !email->trimmed().isEmpty()) body["email"] = toStd(email->trimmed());
    if (refCode && !refCode->trimmed().isEmpty()) body["ref_code"] = toStd(refCode->trimmed());
    body["marketing_opt_in"] = false;
    body["lang"] = "ru";
    call.body = body;
    const HttpResponse r = co_await _send(call);
    const Json b = _bodyOf(r);
    if (r.status == 400)
        throw AuthException(authErrorCode(b, QStringLiteral("registration_failed")), asText(b, "message"));
    if (r.status == 200) {
        co_await _applyLoginResponse(b);
        co_return;
    }
    throw AuthException(errorOf(b).value_or(QStringLiteral("registration_failed")));
}

QCoro::Task<> AuthService::applyDeeplinkSession(bool newUser, QString token, qint64 userId)
{
    auto alive = m_alive;
    co_await m_storage.writeAuthToken(token);
    if (!*alive) co_return;
    m_token = token;
    m_signOutNotice.reset();
    m_sessionEndReason.reset();
    ++m_sessionEpoch;
    m_user = AuthUser::deeplinkSeed(userId);
    _writeSnapshot();
    m_status = AuthStatus::ready;
    m_newUser = newUser;
    m_deeplinkError.reset();
    notifyListeners();
    startDetached(refreshUser(), QStringLiteral("вход: профиль после входа по ссылке"));
}

void AuthService::surfaceDeeplinkError(const QString& text)
{
    m_deeplinkError = text;
    notifyListeners();
}

std::optional<QString> AuthService::consumeDeeplinkError()
{
    auto text = m_deeplinkError;
    m_deeplinkError.reset();
    return text;
}

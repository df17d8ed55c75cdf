// AuthService: sign-in by password with its second factor, by account key, sign-up and the
// deep-link session.
#include <QPointer>

#include "account/account_json.h"
#include "account/auth_service.h"
#include "core/async.h"

using namespace accountJson;

// Turns the different ways of signing in into one session state. Password, second factor, account
// key and sign-up each post a request and pass an answer with a token to _applyLoginResponse(),
// while a deep link brings its own token and starts from a seed profile. Both paths meet in
// _beginSession(), which stores the token before it changes the state in memory and doesn't
// notify, so callers can finish their own changes first. A password answer that asks for a second
// factor stops halfway, with the pending session kept until verifyTwoFactor() or
// cancelTwoFactor().
QCoro::Task<> AuthService::_applyLoginResponse(Json body)
{
    const auto token = asNonEmptyText(body, "token");
    if (!token) throw AuthException(QStringLiteral("no_token_in_response"));
    // Parsed before anything is stored, so a malformed answer changes nothing.
    AuthUser user = AuthUser::fromJson(body);
    const bool begun = co_await _beginSession(*token, std::move(user));
    if (begun) notifyListeners();
}

QCoro::Task<bool> AuthService::_beginSession(QString token, AuthUser user)
{
    const QPointer<AuthService> alive(this);
    // Written first: if storage throws, the previous session state in memory is still unchanged.
    co_await m_storage.writeAuthToken(token);
    if (!alive) co_return false;
    m_token = token;
    m_signOutNotice.reset();
    m_sessionEndReason.reset();
    // From here to the return nothing is awaited, so token, epoch, profile and status change
    // together. Answers to requests of the earlier session now fail the epoch check.
    ++m_sessionEpoch;
    m_user = std::move(user);
    m_status = AuthStatus::ready;
    // Needs the new m_user, so it can't move above the assignment.
    _writeSnapshot();
    co_return true;
}

QCoro::Task<> AuthService::signIn(QString username, QString password)
{
    Json body = Json::object();
    body["username"] = toStd(username.trimmed());
    // Sent exactly as typed, since spaces can be part of a password; only the user name is
    // trimmed.
    body["password"] = toStd(password);
    const Json b = co_await m_requests->call(
        AccountCall::post(QStringLiteral("/api/auth/mobile-login")).withJson(body),
        AccountAnswers(AnswerError::bodyError(QStringLiteral("login_failed")))
            .on(401, AnswerError::bodyCode(QStringLiteral("invalid_credentials")))
            .on(429, AnswerError::fixed(QStringLiteral("rate_limited"))));
    // Tested before the token is looked for, because at this stage the sign-in isn't complete and
    // _applyLoginResponse() would throw on an answer without a token.
    if (isTrue(b, "twofa_required")) {
        m_pendingTwoFactorSession = twoFactorSessionOf(b);
        m_status = AuthStatus::awaiting2FA;
        notifyListeners();
        co_return;
    }
    co_await _applyLoginResponse(b);
}

QCoro::Task<> AuthService::verifyTwoFactor(QString code)
{
    // Valid only after signIn() has stored a pending session. A wrong code makes the call throw,
    // which leaves that session in place for another try.
    if (!m_pendingTwoFactorSession) {
        co_await nextTurn();
        throw AuthException(QStringLiteral("no_pending_2fa"));
    }
    Json body = Json::object();
    body["session"] = toStd(*m_pendingTwoFactorSession);
    body["code"] = toStd(code.trimmed());
    const Json b = co_await m_requests->call(
        AccountCall::post(QStringLiteral("/api/auth/mobile-2fa")).withJson(body),
        AccountAnswers(AnswerError::bodyError(QStringLiteral("twofa_failed")))
            .on(401, AnswerError::bodyError(QStringLiteral("invalid_code"))));
    // Checked before the pending session goes, so an answer without a token can be retried.
    if (!asNonEmptyText(b, "token")) throw AuthException(QStringLiteral("no_token_in_response"));
    m_pendingTwoFactorSession.reset();
    co_await _applyLoginResponse(b);
}

// Nothing is removed from storage, as the first step of the sign-in wrote no token.
void AuthService::cancelTwoFactor()
{
    m_pendingTwoFactorSession.reset();
    _setSignedOut();
    notifyListeners();
}

QCoro::Task<> AuthService::signInKey(QString key)
{
    Json body = Json::object();
    body["key"] = toStd(key.trimmed());
    // Used for both 400 and 401, so the screen shows the same text for a malformed key and an
    // unknown one.
    const AnswerError invalidKey = AnswerError::bodyError(QStringLiteral("invalid_key"));
    const Json b = co_await m_requests->call(
        AccountCall::post(QStringLiteral("/api/auth/mobile-key-login")).withJson(body),
        AccountAnswers(AnswerError::bodyError(QStringLiteral("login_failed")))
            .on(400, invalidKey)
            .on(401, invalidKey)
            .on(429, AnswerError::fixed(QStringLiteral("rate_limited"))));
    co_await _applyLoginResponse(b);
}

QCoro::Task<> AuthService::signUp(QString username, QString password, std::optional<QString> email,
                                  std::optional<QString> refCode)
{
    Json body = Json::object();
    body["username"] = toStd(username.trimmed());
    body["password"] = toStd(password);
    // Blank optional fields are left out of the request: an e-mail of two spaces sends no "email"
    // key at all, not an empty one.
    if (email && !email->trimmed().isEmpty()) body["email"] = toStd(email->trimmed());
    if (refCode && !refCode->trimmed().isEmpty()) body["ref_code"] = toStd(refCode->trimmed());
    body["marketing_opt_in"] = false;
    body["lang"] = "ru";
    const Json b = co_await m_requests->call(
        AccountCall::post(QStringLiteral("/api/auth/mobile-register")).withJson(body),
        AccountAnswers(AnswerError::bodyError(QStringLiteral("registration_failed")))
            .on(400, AnswerError::bodyCode(QStringLiteral("registration_failed"))));
    co_await _applyLoginResponse(b);
}

// Opens the session at once with a seed that holds little more than the id, then lets
// refreshUser() fetch the real profile in the background.
QCoro::Task<> AuthService::applyDeeplinkSession(bool newUser, QString token, qint64 userId)
{
    AuthUser seed = AuthUser::deeplinkSeed(userId);
    const bool begun = co_await _beginSession(token, std::move(seed));
    if (!begun) co_return;
    // Set before the notification, so listeners see the new session and the welcome flag in one
    // update.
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

// Returns the text once and clears it, without notifying.
std::optional<QString> AuthService::consumeDeeplinkError()
{
    auto text = m_deeplinkError;
    m_deeplinkError.reset();
    return text;
}

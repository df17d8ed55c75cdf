/*
 * Detects that a session has ended and words the notice for it. Both interceptor hooks feed
 * _check, which hands the rejected token and the path to onRejected; the request and its answer go
 * on unchanged. The deviceRevokedOf overloads work apart from that, on a body the caller passes
 * in.
 */
#include "account/session_guard.h"

#include "core/swallowed.h"

QString sessionEndReasonName(SessionEndReason reason)
{
    switch (reason) {
    case SessionEndReason::unauthorized: return QStringLiteral("unauthorized");
    case SessionEndReason::deviceRevoked: return QStringLiteral("deviceRevoked");
    }
    return QStringLiteral("unauthorized");
}

QString sessionEndNotice(SessionEndReason reason, const std::optional<QString>& message)
{
    if (message) {
        const QString trimmed = message->trimmed();
        if (!trimmed.isEmpty()) return trimmed;
    }
    if (reason == SessionEndReason::deviceRevoked)
        return QStringLiteral("Этот компьютер отвязали от аккаунта. Войдите снова, чтобы продолжить.");
    return QStringLiteral("Вход на этом компьютере больше не действует. Войдите снова.");
}

std::optional<QString> bearerTokenOf(const HttpHeaders& headers)
{
    for (const auto& [name, value] : headers.entries()) {
        // Header names are compared without regard to case, and the first match decides: a
        // different scheme there gives none without looking further.
        if (name.toLower() != "authorization") continue;
        const QString text = QString::fromUtf8(value);
        if (!text.startsWith(QLatin1String("Bearer "))) return std::nullopt;
        const QString token = text.mid(7).trimmed();
        // The text "null" counts as no token, so such a request is not reported as a rejected
        // session.
        if (token.isEmpty() || token == QLatin1String("null")) return std::nullopt;
        return token;
    }
    return std::nullopt;
}

std::optional<DeviceRevokedException> deviceRevokedOf(const Json& body)
{
    if (!body.is_object()) return std::nullopt;
    const auto error = body.find("error");
    if (error == body.end() || !error->is_string() || error->get<std::string>() != "device_revoked") return std::nullopt;
    std::optional<QString> message;
    const auto m = body.find("message");
    if (m != body.end() && !m->is_null()) {
        // A message of another type is kept as its JSON text, so 42 becomes "42"; blank text
        // becomes none.
        const QString text = (m->is_string() ? toQString(m->get<std::string>()) : toQString(m->dump())).trimmed();
        if (!text.isEmpty()) message = text;
    }
    return DeviceRevokedException(message);
}

std::optional<DeviceRevokedException> deviceRevokedOf(const QByteArray& body)
{
    const QByteArray trimmed = body.trimmed();
    // Bodies that cannot be a JSON object, such as an HTML page, are turned away before the parser
    // runs.
    if (trimmed.isEmpty() || !trimmed.startsWith('{')) return std::nullopt;
    Json decoded;
    try {
        decoded = parseJson(trimmed);
    } catch (const Json::parse_error&) {
        return std::nullopt;
    }
    return deviceRevokedOf(decoded);
}

QCoro::Task<> SessionGuardInterceptor::onResponse(HttpResponse& response)
{
    _check(response.request, response.status);
    co_return;
}

QCoro::Task<> SessionGuardInterceptor::onError(HttpError& error)
{
    _check(error.request(), error.status());
    co_return;
}

void SessionGuardInterceptor::_check(const HttpRequest& request, int status)
{
    if (status != 401) return;
    // The request can opt out through this extra, which keeps its 401 from ending the session.
    if (request.extraIsTrue(QString::fromLatin1(kSkipSessionGuard))) return;
    const auto token = bearerTokenOf(request.headers);
    if (!token) return;
    const QString path = request.url.path();
    try {
        // The callback gets the token the request carried, which may differ from the current one
        // if the user signed in again meanwhile. What it throws is logged, so the request's own
        // handling is not disturbed.
        if (onRejected) onRejected(*token, path);
    } catch (...) {
        swallowed(QStringLiteral("вход: не удалось выйти после 401 на ") + path, std::current_exception());
    }
}

#include "account/account_request.h"

#include "account/account_json.h"
#include "account/auth_service.h"
#include "account/session_guard.h"
#include "core/async.h"

using namespace accountJson;

void AnswerError::raise(const Json& body) const
{
    const std::optional<QString> message = messageKey ? asText(body, messageKey) : std::nullopt;
    switch (source) {
    case Source::given: throw AuthException(code, message);
    case Source::bodyError: throw AuthException(asNonEmptyText(body, "error").value_or(code), message);
    case Source::bodyCode: throw AuthException(authErrorCode(body, code), message);
    }
    throw AuthException(code, message);
}

AccountCall AccountCall::get(QString path)
{
    AccountCall call;
    call.path = std::move(path);
    return call;
}

AccountCall AccountCall::post(QString path)
{
    AccountCall call = get(std::move(path));
    call.method = "POST";
    return call;
}

AccountAnswers AccountAnswers::object(QString code)
{
    AccountAnswers answers(AnswerError::fixed(std::move(code)));
    answers.acceptWhen([](const HttpResponse& r) { return r.status == 200 && r.isJsonObject(); });
    return answers;
}

AccountRequests::AccountRequests(HttpClient& client, BackendHost& host, const std::optional<QString>& sessionToken)
    : m_client(client), m_host(host), m_token(sessionToken)
{
}

QCoro::Task<> AccountRequests::requireToken()
{
    if (m_token && !m_token->isEmpty()) co_return;
    co_await nextTurn();
    throw AuthException(QStringLiteral("unauthorized"));
}

QCoro::Task<HttpResponse> AccountRequests::send(AccountCall call)
{
    if (call.signedIn) {
        co_await requireToken();
        call.token = *m_token;
    }
    HttpRequest request;
    request.method = call.method;
    request.query = call.query;
    if (call.body) request.body = *call.body;
    if (call.token) request.headers.set("Authorization", QStringLiteral("Bearer ") + *call.token);
    if (call.jsonContentType) request.headers.set("Content-Type", QByteArrayLiteral("application/json"));
    if (call.skipGuard) request.extras.insert(QString::fromLatin1(kSkipSessionGuard), true);
    request.sendTimeoutMs = call.sendTimeoutMs;
    request.receiveTimeoutMs = call.receiveTimeoutMs;

    HttpClient* client = &m_client;
    const QString path = call.path;
    std::function<QCoro::Task<HttpResponse>(QString)> task = [client, request, path](QString base) {
        HttpRequest r = request;
        r.path = base + path;
        return client->send(std::move(r));
    };
    BackendRunOptions runOptions;
    runOptions.background = call.background;
    co_return co_await m_host.run<HttpResponse>(std::move(task), runOptions);
}

QCoro::Task<std::optional<HttpResponse>> AccountRequests::sendIfSignedIn(AccountCall call)
{
    if (!m_token) {
        co_await nextTurn();
        co_return std::nullopt;
    }
    call.token = *m_token;
    co_return co_await send(std::move(call));
}

QCoro::Task<Json> AccountRequests::call(AccountCall call, AccountAnswers answers)
{
    const HttpResponse r = co_await send(std::move(call));
    const Json body = bodyOf(r);
    if (answers.accepted(r)) co_return body;
    for (const auto& [status, error] : answers.refused)
        if (r.status == status) error.raise(body);
    answers.otherwise.raise(body);
}

Json AccountRequests::bodyOf(const HttpResponse& response)
{
    return response.isJsonObject() ? *response.json : Json::object();
}

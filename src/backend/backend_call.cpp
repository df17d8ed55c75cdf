/*
 * Builds backend requests, sends them and turns the answers into JSON or exceptions.
 * BackendCalls::call goes through send, which settles the token and then either sends once to a
 * full address or hands the host ring a task that runs per base. The response is then matched
 * against BackendAnswers, and a refusal row supplies the code and message for _throw. Attempts
 * reach the client through a weak pointer to State, and coroutines copy the refusal handler before
 * waiting, so a call can outlive its BackendCalls.
 */
#include "backend/backend_call.h"

#include "core/async.h"
#include "core/json_text.h"

namespace {

// An empty text counts as a missing member, so the callers move on to their next source.
std::optional<QString> nonEmptyMember(const Json& body, const char* key)
{
    std::optional<QString> text = jsonMemberText(body, key);
    if (text && text->isEmpty()) return std::nullopt;
    return text;
}

}

std::optional<QString> bearerAuthorization(const std::optional<QString>& token)
{
    if (!token || token->isEmpty()) return std::nullopt;
    return QStringLiteral("Bearer ") + *token;
}

// --- the call ---

BackendCall BackendCall::get(QString path)
{
    BackendCall call;
    call.request.path = std::move(path);
    return call;
}

BackendCall BackendCall::post(QString path)
{
    BackendCall call = get(std::move(path));
    call.request.method = "POST";
    return call;
}

// tokenUse stays none, so the session's token is not sent to this address unless the caller asks
// for it.
BackendCall BackendCall::at(QByteArray method, QString url)
{
    BackendCall call = get(std::move(url));
    call.request.method = std::move(method);
    call.direct = true;
    return call;
}

BackendCall& BackendCall::withJson(Json json)
{
    request.headers.set("Content-Type", QByteArrayLiteral("application/json"));
    return withBody(std::move(json));
}

BackendCall& BackendCall::unguarded()
{
    request.extras.insert(QString::fromLatin1(kSkipSessionGuard), true);
    return *this;
}

BackendCall& BackendCall::withTimeouts(int sendMs, int receiveMs)
{
    request.sendTimeoutMs = sendMs;
    request.receiveTimeoutMs = receiveMs;
    return *this;
}

BackendCall& BackendCall::sentBy(std::function<QCoro::Task<HttpResponse>(HttpClient&, HttpRequest)> send)
{
    attempt = std::move(send);
    return *this;
}

// --- the status table ---

QString BackendRefusal::codeIn(const Json& body) const
{
    switch (source) {
    case Source::given: return code;
    case Source::bodyError: return nonEmptyMember(body, "error").value_or(code);
    case Source::bodyCode:
        if (auto c = nonEmptyMember(body, "code")) return *c;
        return nonEmptyMember(body, "error").value_or(code);
    }
    return code;
}

std::optional<QString> BackendRefusal::messageIn(const Json& body) const
{
    // Unlike the code, an empty message is not filtered out.
    return messageKey ? jsonMemberText(body, messageKey) : std::nullopt;
}

BackendAnswers BackendAnswers::object(QString code)
{
    BackendAnswers answers(BackendRefusal::fixed(std::move(code)));
    // A 200 without a JSON object is not accepted and goes on to the rows, so on(200, ...) can
    // still give it a code of its own.
    answers.acceptWhen([](const HttpResponse& r) { return r.status == 200 && r.isJsonObject(); });
    return answers;
}

// Acceptance is tested first, so a row for an accepted answer has no effect. Rows are tried in the
// order they were added: of two for 401, the first wins.
std::optional<BackendRefusal> BackendAnswers::refusalOf(const HttpResponse& response) const
{
    if (accepted(response)) return std::nullopt;
    for (const auto& [status, error] : refused)
        if (response.status == status) return error;
    return otherwise;
}

// m_what is built from the member because the parameter has been moved from by then; this relies
// on m_code being declared before m_what.
BackendRefused::BackendRefused(QString code, std::optional<QString> message)
    : m_code(std::move(code)), m_message(std::move(message)), m_what(m_code.toUtf8())
{
}

// --- the calls ---

struct BackendCalls::State {
    // Set only by the shared-client constructor; with a borrowed client it stays empty and the
    // owner answers for the lifetime.
    std::shared_ptr<HttpClient> owned;
    HttpClient* client = nullptr;
};

BackendCalls::BackendCalls(HttpClient& client, BackendHost& host, TokenSource token, RefusalError refusal)
    : m_state(std::make_shared<State>()), m_host(host), m_token(std::move(token)), m_refusal(std::move(refusal))
{
    m_state->client = &client;
}

// The delegated constructor stores the address of the client object itself, so moving the shared
// pointer afterwards leaves it valid.
BackendCalls::BackendCalls(std::shared_ptr<HttpClient> client, BackendHost& host, TokenSource token, RefusalError refusal)
    : BackendCalls(*client, host, std::move(token), std::move(refusal))
{
    m_state->owned = std::move(client);
}

BackendCalls::~BackendCalls() = default;

HttpClient& BackendCalls::client() const { return *m_state->client; }

// Asks the source anew each time, so a sign-in or sign-out shows in the next call. Without a
// source there is no token.
std::optional<QString> BackendCalls::sessionToken() const
{
    std::optional<QString> token = m_token ? m_token() : std::nullopt;
    if (token && token->isEmpty()) return std::nullopt;
    return token;
}

void BackendCalls::_throw(const RefusalError& refusal, const QString& code, const std::optional<QString>& message)
{
    // A handler may return a null pointer to decline; the default BackendRefused is thrown then
    // too.
    if (refusal) {
        if (const std::exception_ptr error = refusal(code, message)) std::rethrow_exception(error);
    }
    throw BackendRefused(code, message);
}

void BackendCalls::raise(const BackendRefusal& refusal, const Json& body) const
{
    _throw(m_refusal, refusal.codeIn(body), refusal.messageIn(body));
}

QCoro::Task<> BackendCalls::requireToken()
{
    if (sessionToken()) co_return;
    // Copied because this object may be destroyed during the wait; _throw is static for the same
    // reason.
    const RefusalError refusal = m_refusal;
    co_await nextTurn();
    _throw(refusal, QStringLiteral("unauthorized"), std::nullopt);
}

QCoro::Task<HttpResponse> BackendCalls::send(BackendCall call)
{
    // Checks the session even when the call brings its own token.
    if (call.tokenUse == BackendCall::Token::required) co_await requireToken();
    std::optional<QString> token = call.token;
    // The call's own token wins over the session's. Even an empty one blocks the session's token,
    // and the request then gets no Authorization header here.
    if (!token && call.tokenUse != BackendCall::Token::none) token = sessionToken();
    HttpRequest request = std::move(call.request);
    if (const std::optional<QString> authorization = bearerAuthorization(token))
        request.headers.set("Authorization", *authorization);

    const std::weak_ptr<State> state = m_state;
    const auto attempt = std::move(call.attempt);
    const auto sendOne = [state, attempt](HttpRequest r) -> QCoro::Task<HttpResponse> {
        // Locked anew for each attempt: once the owner is gone, a further attempt throws a cancel
        // error instead of touching the client.
        const std::shared_ptr<State> alive = state.lock();
        if (!alive) throw HttpError(HttpError::Kind::cancel, QStringLiteral("backend call: its owner is gone"));
        return attempt ? attempt(*alive->client, std::move(r)) : alive->client->send(std::move(r));
    };
    // Neither the background flag nor maxHosts applies to a direct send.
    if (call.direct) co_return co_await sendOne(std::move(request));

    const QString path = request.path;
    std::function<QCoro::Task<HttpResponse>(QString)> task = [sendOne, request, path](QString base) {
        // Each base gets a fresh copy with its address put before the original path, so a second
        // base is not joined to the first one's address.
        HttpRequest r = request;
        r.path = base + path;
        return sendOne(std::move(r));
    };
    BackendRunOptions options;
    options.background = call.background;
    options.maxHosts = call.maxHosts;
    co_return co_await m_host.run<HttpResponse>(std::move(task), options);
}

QCoro::Task<std::optional<HttpResponse>> BackendCalls::sendIfSignedIn(BackendCall call)
{
    const std::optional<QString> token = sessionToken();
    if (!token) {
        co_await nextTurn();
        co_return std::nullopt;
    }
    // Fixes the token just tested, so send does not read the source again for the header.
    call.token = *token;
    co_return co_await send(std::move(call));
}

QCoro::Task<Json> BackendCalls::call(BackendCall call, BackendAnswers answers)
{
    // Copied before the wait, after which this object may no longer exist; nothing below uses a
    // member.
    const RefusalError refusalError = m_refusal;
    const HttpResponse r = co_await send(std::move(call));
    const Json body = bodyOf(r);
    if (const std::optional<BackendRefusal> refusal = answers.refusalOf(r))
        _throw(refusalError, refusal->codeIn(body), refusal->messageIn(body));
    co_return body;
}

Json BackendCalls::bodyOf(const HttpResponse& response)
{
    // With the empty object a refusal that has no JSON body falls back to the row's own code.
    return response.isJsonObject() ? *response.json : Json::object();
}

#pragma once
// The one shape of an account call: the session's bearer token, the send through the host
// ring, the table from an answer's status to its AuthException, and the answer's body.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

#include "backend/backend_host.h"
#include "core/json.h"
#include "net/http_client.h"

// A request to the backend: base + path on the account client.
struct AccountCall {
    QByteArray method = "GET";
    QString path;
    QList<QPair<QString, QString>> query;
    std::optional<Json> body;
    bool signedIn = false;        // carries the session's token; without one: "unauthorized", on a later turn
    std::optional<QString> token; // carries this token instead
    bool jsonContentType = false;
    bool skipGuard = false;
    bool background = false;
    std::optional<int> sendTimeoutMs;
    std::optional<int> receiveTimeoutMs;

    static AccountCall get(QString path);
    static AccountCall post(QString path);
    AccountCall& withSession() { signedIn = true; return *this; }
    AccountCall& withToken(QString bearer) { token = std::move(bearer); return *this; }
    AccountCall& withQuery(QString key, QString value) { query.append({std::move(key), std::move(value)}); return *this; }
    AccountCall& withBody(Json json) { body = std::move(json); return *this; }
    AccountCall& withJson(Json json) { jsonContentType = true; return withBody(std::move(json)); }
    AccountCall& unguarded() { skipGuard = true; return *this; }
    AccountCall& inBackground(bool on) { background = on; return *this; }
    AccountCall& withTimeout(int ms) { sendTimeoutMs = ms; receiveTimeoutMs = ms; return *this; }
};

// How a refused answer reads as an AuthException.
struct AnswerError {
    enum class Source { given, bodyError, bodyCode };
    QString code;                    // the code, or the fallback of the body's
    Source source = Source::given;
    const char* messageKey = nullptr; // the body key that gives the message

    static AnswerError fixed(QString code, const char* messageKey = nullptr) { return {std::move(code), Source::given, messageKey}; }
    // The body's "error", else the fallback.
    static AnswerError bodyError(QString fallback) { return {std::move(fallback), Source::bodyError}; }
    // The body's "code", else "error", else the fallback; the message from "message".
    static AnswerError bodyCode(QString fallback) { return {std::move(fallback), Source::bodyCode, "message"}; }

    [[noreturn]] void raise(const Json& body) const;
};

// The status table of a call: the accepted answer, the refusals by status, and the rest.
struct AccountAnswers {
    std::function<bool(const HttpResponse&)> accepted = [](const HttpResponse& r) { return r.status == 200; };
    QList<QPair<int, AnswerError>> refused;
    AnswerError otherwise;

    explicit AccountAnswers(AnswerError rest) : otherwise(std::move(rest)) {}
    // A 200 with a JSON object; anything else is the given code.
    static AccountAnswers object(QString code);
    AccountAnswers& on(int status, AnswerError error) { refused.append({status, std::move(error)}); return *this; }
    AccountAnswers& acceptWhen(std::function<bool(const HttpResponse&)> test) { accepted = std::move(test); return *this; }
};

class AccountRequests {
public:
    // sessionToken: the signed-in session's token, read at each send.
    AccountRequests(HttpClient& client, BackendHost& host, const std::optional<QString>& sessionToken);

    // Sends as it is (every status below 500 is an answer).
    QCoro::Task<HttpResponse> send(AccountCall call);
    // With the session's token; none, on a later turn, when signed out.
    QCoro::Task<std::optional<HttpResponse>> sendIfSignedIn(AccountCall call);
    // Sends and reads the answer by the table: the body when accepted, else throws.
    QCoro::Task<Json> call(AccountCall call, AccountAnswers answers);
    // Throws "unauthorized" (on a later turn) without a session token.
    QCoro::Task<> requireToken();

    // The answer's JSON object, or an empty one.
    static Json bodyOf(const HttpResponse& response);

private:
    HttpClient& m_client;
    BackendHost& m_host;
    const std::optional<QString>& m_token;
};

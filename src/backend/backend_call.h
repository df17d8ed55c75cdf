#pragma once
// The one way a call reaches the backend: the bearer token (never an empty one), the send
// over the host ring (or once to a full address), the background flag, the time-outs and
// the status table that reads a refused answer as an error.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "backend/backend_host.h"
#include "core/json.h"
#include "net/http_client.h"

// The request extra that makes the session guard leave an answer alone.
inline constexpr const char* kSkipSessionGuard = "trev_skip_session_guard";

// The Authorization header value for a token; none for a missing or empty token.
std::optional<QString> bearerAuthorization(const std::optional<QString>& token);

// A request to the backend: its path is appended to each base of the ring.
struct BackendCall {
    enum class Token {
        none,       // goes without credentials
        ifSignedIn, // carries the session's token when there is one
        required,   // carries the session's token; without one: "unauthorized", on a later turn
    };

    HttpRequest request; // method, path, query, headers, body, time-outs, response type, ...
    Token tokenUse = Token::none;
    std::optional<QString> token; // carries this token instead of the session's
    bool background = false;      // held back while the ring pauses after a failed round
    std::optional<int> maxHosts;
    bool direct = false; // request.path is a full address: sent there once, not over the ring
    // Sends one attempt on one base; the client's send when unset. Called with the client
    // before it returns, so it must take what it needs from the client at once.
    std::function<QCoro::Task<HttpResponse>(HttpClient&, HttpRequest)> attempt;

    static BackendCall get(QString path);
    static BackendCall post(QString path);
    // The full address, sent once with its own credentials rule.
    static BackendCall at(QByteArray method, QString url);

    BackendCall& withSession() { tokenUse = Token::required; return *this; }
    BackendCall& whenSignedIn() { tokenUse = Token::ifSignedIn; return *this; }
    BackendCall& withToken(QString bearer) { token = std::move(bearer); return *this; }
    BackendCall& withQuery(QString key, QString value) { request.query.append({std::move(key), std::move(value)}); return *this; }
    BackendCall& withHeader(const QByteArray& name, const QString& value) { request.headers.set(name, value); return *this; }
    BackendCall& withBody(Json json) { request.body = std::move(json); return *this; }
    // The body with an explicit "Content-Type: application/json".
    BackendCall& withJson(Json json);
    BackendCall& unguarded();
    BackendCall& inBackground(bool on) { background = on; return *this; }
    BackendCall& withTimeout(int ms) { return withTimeouts(ms, ms); }
    BackendCall& withTimeouts(int sendMs, int receiveMs);
    BackendCall& withResponseType(ResponseType type) { request.responseType = type; return *this; }
    BackendCall& acceptingStatus(StatusValidator validator) { request.validateStatus = std::move(validator); return *this; }
    BackendCall& atMostHosts(int hosts) { maxHosts = hosts; return *this; }
    BackendCall& sentBy(std::function<QCoro::Task<HttpResponse>(HttpClient&, HttpRequest)> send);
};

// A refused answer read as an error code and message: one row of a status table.
struct BackendRefusal {
    enum class Source { given, bodyError, bodyCode };
    QString code;                     // the code, or the fallback of the body's
    Source source = Source::given;
    const char* messageKey = nullptr; // the body key that gives the message

    static BackendRefusal fixed(QString code, const char* messageKey = nullptr) { return {std::move(code), Source::given, messageKey}; }
    // The body's "error", else the fallback.
    static BackendRefusal bodyError(QString fallback) { return {std::move(fallback), Source::bodyError}; }
    // The body's "code", else "error", else the fallback; the message from "message".
    static BackendRefusal bodyCode(QString fallback) { return {std::move(fallback), Source::bodyCode, "message"}; }

    QString codeIn(const Json& body) const;
    std::optional<QString> messageIn(const Json& body) const;
};

// The status table of a call: the accepted answer, the refusals by status, and the rest.
struct BackendAnswers {
    std::function<bool(const HttpResponse&)> accepted = [](const HttpResponse& r) { return r.status == 200; };
    QList<QPair<int, BackendRefusal>> refused;
    BackendRefusal otherwise;

    explicit BackendAnswers(BackendRefusal rest) : otherwise(std::move(rest)) {}
    // A 200 with a JSON object; anything else is the given code.
    static BackendAnswers object(QString code);
    BackendAnswers& on(int status, BackendRefusal error) { refused.append({status, std::move(error)}); return *this; }
    BackendAnswers& acceptWhen(std::function<bool(const HttpResponse&)> test) { accepted = std::move(test); return *this; }
    // The row that reads this answer; none when it is accepted.
    std::optional<BackendRefusal> refusalOf(const HttpResponse& response) const;
};

// What a refusal throws unless the owner gives its own error.
class BackendRefused : public std::exception {
public:
    BackendRefused(QString code, std::optional<QString> message);
    const QString& code() const { return m_code; }
    const std::optional<QString>& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_code;
    std::optional<QString> m_message;
    QByteArray m_what;
};

class BackendCalls {
public:
    // The session's token, read when a call starts.
    using TokenSource = std::function<std::optional<QString>()>;
    // The error a refusal (or a missing session token) throws.
    using RefusalError = std::function<std::exception_ptr(const QString& code, const std::optional<QString>& message)>;

    // Over a client the owner keeps alive as long as this object.
    BackendCalls(HttpClient& client, BackendHost& host, TokenSource token = {}, RefusalError refusal = {});
    // Over a client shared with the requests in flight.
    BackendCalls(std::shared_ptr<HttpClient> client, BackendHost& host, TokenSource token = {}, RefusalError refusal = {});
    ~BackendCalls();
    BackendCalls(const BackendCalls&) = delete;
    BackendCalls& operator=(const BackendCalls&) = delete;

    HttpClient& client() const;
    BackendHost& host() const { return m_host; }
    // The session's token when there is a non-empty one.
    std::optional<QString> sessionToken() const;

    // Sends as it is (the client decides which statuses are answers). Once this object is
    // gone the ring tries no further base.
    QCoro::Task<HttpResponse> send(BackendCall call);
    // With the session's token; none, on a later turn, when signed out.
    QCoro::Task<std::optional<HttpResponse>> sendIfSignedIn(BackendCall call);
    // Sends and reads the answer by the table: the body when accepted, else throws.
    QCoro::Task<Json> call(BackendCall call, BackendAnswers answers);
    // Throws "unauthorized" (on a later turn) without a session token.
    QCoro::Task<> requireToken();
    // A task of its own over the ring (one that reads or checks the answer per base).
    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>(QString base)> task, BackendRunOptions options = {})
    {
        return m_host.run<T>(std::move(task), options);
    }

    // Throws the refusal's error for this answer body.
    [[noreturn]] void raise(const BackendRefusal& refusal, const Json& body) const;
    // The answer's JSON object, or an empty one.
    static Json bodyOf(const HttpResponse& response);

private:
    struct State;
    // Static: a call may end after this object is gone.
    [[noreturn]] static void _throw(const RefusalError& refusal, const QString& code, const std::optional<QString>& message);

    std::shared_ptr<State> m_state;
    BackendHost& m_host;
    TokenSource m_token;
    RefusalError m_refusal;
};

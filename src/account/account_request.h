#pragma once
// The account's calls are backend calls (backend/backend_call.h) whose refusals, and a
// missing session token, throw AuthException.
#include <QString>
#include <memory>
#include <optional>

#include "backend/backend_call.h"
#include "core/json.h"

using AccountCall = BackendCall;
using AccountAnswers = BackendAnswers;
using AccountRequests = BackendCalls;

// A row of an account call's status table; raise() throws its AuthException.
struct AnswerError : BackendRefusal {
    AnswerError(BackendRefusal refusal) : BackendRefusal(std::move(refusal)) {}

    static AnswerError fixed(QString code, const char* messageKey = nullptr) { return BackendRefusal::fixed(std::move(code), messageKey); }
    static AnswerError bodyError(QString fallback) { return BackendRefusal::bodyError(std::move(fallback)); }
    static AnswerError bodyCode(QString fallback) { return BackendRefusal::bodyCode(std::move(fallback)); }

    [[noreturn]] void raise(const Json& body) const;
};

// The account's calls over its client: sessionToken is the signed-in session's token,
// read at each send.
std::unique_ptr<AccountRequests> makeAccountRequests(HttpClient& client, BackendHost& host,
                                                     const std::optional<QString>& sessionToken);

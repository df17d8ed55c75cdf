/*
 * Turns backend refusals into AuthException and builds the account's request object, with one
 * helper serving both paths so they raise the same type.
 */
#include "account/account_request.h"

#include "account/auth_service.h"

namespace {

std::exception_ptr authError(const QString& code, const std::optional<QString>& message)
{
    return std::make_exception_ptr(AuthException(code, message));
}

}

void AnswerError::raise(const Json& body) const
{
    std::rethrow_exception(authError(codeIn(body), messageIn(body)));
}

std::unique_ptr<AccountRequests> makeAccountRequests(HttpClient& client, BackendHost& host,
                                                     const std::optional<QString>& sessionToken)
{
    // The lambda keeps this pointer, so sessionToken must outlive the returned object.
    const std::optional<QString>* token = &sessionToken;
    return std::make_unique<AccountRequests>(client, host, [token]() { return *token; }, &authError);
}

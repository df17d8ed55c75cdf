#pragma once
// The session guard: an interceptor on every authorised client that reports a 401 to a
// request that carried a bearer token; plus the device-revocation check of a refused
// subscription fetch and the reason and notice of a forced sign-out.
#include <QString>
#include <exception>
#include <functional>
#include <optional>

#include "backend/backend_call.h" // kSkipSessionGuard: the extra that keeps a request out of the guard's sight
#include "net/http_interceptor.h"
#include "core/json.h"

enum class SessionEndReason { unauthorized, deviceRevoked };

// "unauthorized", "deviceRevoked"
QString sessionEndReasonName(SessionEndReason reason);
// The trimmed server message when it is non-empty, else the fixed notice of the reason.
QString sessionEndNotice(SessionEndReason reason, const std::optional<QString>& message = std::nullopt);

// The backend says this computer was unlinked from the account.
class DeviceRevokedException : public std::exception {
public:
    explicit DeviceRevokedException(std::optional<QString> message = std::nullopt) : m_message(std::move(message)) {}
    const std::optional<QString>& message() const { return m_message; }
    const char* what() const noexcept override { return "DeviceRevokedException"; }

private:
    std::optional<QString> m_message;
};

// The bearer token of a header map ("Bearer " exactly, then the token), or none.
std::optional<QString> bearerTokenOf(const HttpHeaders& headers);
// A refused answer's body (text or decoded JSON) that says the device was revoked.
std::optional<DeviceRevokedException> deviceRevokedOf(const QByteArray& body);
std::optional<DeviceRevokedException> deviceRevokedOf(const Json& body);

class SessionGuardInterceptor final : public HttpInterceptor {
public:
    using Callback = std::function<void(const QString& token, const QString& path)>;
    explicit SessionGuardInterceptor(Callback onRejected) : onRejected(std::move(onRejected)) {}

    QCoro::Task<> onResponse(HttpResponse& response) override;
    QCoro::Task<> onError(HttpError& error) override;

    Callback onRejected;

private:
    void _check(const HttpRequest& request, int status);
};

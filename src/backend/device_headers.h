#pragma once
// The descriptive request headers of the backend API ("X-Platform", "X-App-Version",
// "X-OS-Version", "X-Device-Model", "X-Device-Name") and the interceptor that adds them.
#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "net/http_headers.h"
#include "net/http_client.h"
#include "net/http_interceptor.h"
#include "platform/platform.h"

class DeviceHeaders {
public:
    // Builds the base headers from the package and system information; never throws.
    static QCoro::Task<> ensure();

    // The user's name for this computer (trimmed; null or blank: none). Rebuilds the headers.
    static void setDeviceName(std::optional<QString> name);

    // The current headers, in order; empty until the first rebuild. The value is a snapshot.
    static HttpHeaders headers();

    // The "X-Device-Name" value: the user's name, else the default one, trimmed, cut to
    // 80 UTF-16 units and percent-encoded as a URI component; null when empty.
    static std::optional<QString> deviceNameHeader(std::optional<QString> userName, std::optional<QString> defaultName);

    // Where ensure() reads its facts (platform::packageInfo / deviceInfo unless replaced);
    // a source may throw. Null restores the platform's.
    static void setInfoSources(std::function<platform::PackageInfo()> package,
                               std::function<platform::DeviceInfo()> device);
    // Empties every field and restores the platform sources (tests only).
    static void _resetForTests();

private:
    static void _rebuild();
};

class DeviceHeadersInterceptor final : public HttpInterceptor {
public:
    QCoro::Task<> onRequest(HttpRequest& request) override;
};

// The usual options of a backend client: 6 s to connect and to receive, statuses below
// 500 are answers.
HttpClientOptions backendClientOptions(ResponseType responseType = ResponseType::json);
// The same with the caller's connect and receive limits and accepted statuses.
HttpClientOptions backendClientOptions(ResponseType responseType, int connectTimeoutMs, int receiveTimeoutMs,
                                       StatusValidator validateStatus);
// A backend client that sends the device headers with every request.
std::unique_ptr<HttpClient> makeBackendClient(HttpClientOptions options, Clock& clock);

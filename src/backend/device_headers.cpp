/*
 * Collects facts about the app and the system into one process-wide set of headers and copies them
 * onto outgoing backend requests. ensure() fills the base set and setDeviceName() the user's name;
 * both end in _rebuild(), which combines them into the set that headers() returns. The interceptor
 * reads that set when a request is sent, so clients made before ensure() or a rename pick up later
 * values.
 */
#include "backend/device_headers.h"

#include <QUrl>

#include "core/async.h"
#include "core/swallowed.h"

namespace {
struct State {
    HttpHeaders base;
    std::optional<QString> deviceName;
    std::optional<QString> defaultDeviceName;
    HttpHeaders headers;
    std::function<platform::PackageInfo()> package;
    std::function<platform::DeviceInfo()> device;
};
State& state()
{
    static State s;
    return s;
}

// Counted before percent-encoding, so the header value can be much longer: 80 Cyrillic letters
// become 480 characters.
constexpr qsizetype kMaxNameUnits = 80;
// encodeURIComponent keeps letters, digits and these.
const QByteArray kUnreserved = QByteArrayLiteral("-_.!~*'()");
}

// Takes effect at the next ensure(); headers already built stay as they are.
void DeviceHeaders::setInfoSources(std::function<platform::PackageInfo()> package,
                                   std::function<platform::DeviceInfo()> device)
{
    state().package = std::move(package);
    state().device = std::move(device);
}

void DeviceHeaders::_resetForTests() { state() = State{}; }

HttpHeaders DeviceHeaders::headers() { return state().headers; }

QCoro::Task<> DeviceHeaders::ensure()
{
    co_await nextTurn();
    try {
        const platform::PackageInfo pkg = state().package ? state().package() : platform::packageInfo();
        // Filled aside and stored only once both sources have been read, so a source that throws
        // leaves the previous headers whole.
        HttpHeaders base;
        base.set("X-Platform", QByteArrayLiteral("desktop"));
        // DeviceRegistrar::buildNumber reads the build back from after the last plus, so
        // "1.4.0+57" must keep this shape.
        base.set("X-App-Version", pkg.version + QLatin1Char('+') + pkg.buildNumber);

        const platform::DeviceInfo info = state().device ? state().device() : platform::deviceInfo();
        // Trimming removes the joining space when either part is empty, and a wholly empty result
        // sends no header.
        const QString os = (info.productName + QLatin1Char(' ') + info.displayVersion).trimmed();
        if (!os.isEmpty()) base.set("X-OS-Version", os);
        const QString product = info.productName.trimmed();
        if (!product.isEmpty()) state().defaultDeviceName = product;

        // Keeps the part before the first dot: "22631.3007" gives "PC 22631", and an empty build
        // gives plain "PC".
        const QString buildNumber = info.build.section(QLatin1Char('.'), 0, 0);
        base.set("X-Device-Model", buildNumber.isEmpty() ? QStringLiteral("PC") : QStringLiteral("PC ") + buildNumber);

        state().base = base;
        _rebuild();
    } catch (...) {
        // Requests then go out without the descriptive headers.
        swallowed(QStringLiteral("заголовки устройства не собраны"), std::current_exception());
    }
}

void DeviceHeaders::setDeviceName(std::optional<QString> name)
{
    std::optional<QString> trimmed;
    // A blank name has to become null here, because deviceNameHeader falls back to the default
    // name only for null, not for a blank string.
    if (name && !name->trimmed().isEmpty()) trimmed = name->trimmed();
    state().deviceName = trimmed;
    _rebuild();
}

std::optional<QString> DeviceHeaders::deviceNameHeader(std::optional<QString> userName, std::optional<QString> defaultName)
{
    QString name = (userName ? *userName : defaultName ? *defaultName : QString()).trimmed();
    if (name.isEmpty()) return std::nullopt;
    if (name.size() > kMaxNameUnits) {
        name.truncate(kMaxNameUnits);
        // Never leave half of a surrogate pair: it has no UTF-8 form.
        if (name.back().isHighSurrogate()) name.chop(1);
    }
    return QString::fromLatin1(QUrl::toPercentEncoding(name, kUnreserved));
}

void DeviceHeaders::_rebuild()
{
    // Starts from the base set rather than the current headers, so a device name that no longer
    // applies drops out.
    HttpHeaders next = state().base;
    const auto name = deviceNameHeader(state().deviceName, state().defaultDeviceName);
    if (name) next.set("X-Device-Name", *name);
    state().headers = next;
}

QCoro::Task<> DeviceHeadersInterceptor::onRequest(HttpRequest& request)
{
    const HttpHeaders current = DeviceHeaders::headers();
    for (const auto& [name, value] : current.entries()) request.headers.set(name, value);
    co_return;
}

HttpClientOptions backendClientOptions(ResponseType responseType)
{
    HttpClientOptions o;
    o.connectTimeoutMs = 6000;
    o.receiveTimeoutMs = 6000;
    o.validateStatus = statusBelow(500);
    o.responseType = responseType;
    return o;
}

HttpClientOptions backendClientOptions(ResponseType responseType, int connectTimeoutMs, int receiveTimeoutMs,
                                       StatusValidator validateStatus)
{
    // Builds on the shorter overload, so options set there and not overridden below also apply
    // here.
    HttpClientOptions o = backendClientOptions(responseType);
    o.connectTimeoutMs = connectTimeoutMs;
    o.receiveTimeoutMs = receiveTimeoutMs;
    o.validateStatus = std::move(validateStatus);
    return o;
}

// The interceptor holds no state of its own, so clients made here share the same headers. The
// identity headers of DeviceIdInterceptor are not added here.
std::unique_ptr<HttpClient> makeBackendClient(HttpClientOptions options, Clock& clock)
{
    auto client = std::make_unique<HttpClient>(std::move(options), clock);
    client->addInterceptor(std::make_shared<DeviceHeadersInterceptor>());
    return client;
}

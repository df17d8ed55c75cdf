/*
 * Keeps one configuration in m_loaded, with the built-in fallback served while nothing is loaded.
 * bootstrap reads the stored copy, then starts a network refresh without waiting for it and arms
 * the timer, whose ticks go through refreshIfStale. A refresh walks the anchors in order until one
 * yields a document that passes the signature check and parses; it goes into m_loaded, then into
 * storage, and listeners are told. A coroutine that touches members after a wait first tests a
 * QPointer, since the service may be destroyed meanwhile.
 */
#include "backend/app_config_service.h"

#include <QDebug>
#include <QPointer>

#include "backend/backend_host.h"
#include "backend/device_headers.h"
#include "backend/manifest_signature.h"
#include "core/swallowed.h"
#include "core/async.h"

namespace {
// Gives swallowed() an exception to report where a check failed but nothing was thrown.
class ConfigStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::optional<QString> configHeaderOf(const HttpResponse& r, const char* name)
{
    const QString v = r.headers.value(QByteArray(name).toLower());
    if (v.isEmpty()) return std::nullopt;
    return v;
}
}

AppConfigService::AppConfigService(StorageService& storage, Clock& clock, HttpClientOptions clientOptions, QObject* parent)
    : Observable(parent), m_storage(storage), m_clock(clock),
      m_client(makeBackendClient(std::move(clientOptions), clock))
{
}

AppConfigService::~AppConfigService() = default;

// Bytes, because the signature check takes the body as received.
HttpClientOptions AppConfigService::defaultClientOptions() { return backendClientOptions(ResponseType::bytes); }

bool AppConfigService::_isConnectionError(const HttpError& error) { return isConnectionLevelError(error); }

// A ttl of 0 gives 60 seconds, and one of 30 days (2592000) gives 604800.
qint64 AppConfigService::clampedTtlSeconds(qint64 ttl) { return std::clamp(ttl, kMinTtlSeconds, kMaxTtlSeconds); }

qint64 AppConfigService::timerPeriodMs() const { return clampedTtlSeconds(current().ttlSeconds) * 1000; }

void AppConfigService::_restartTimer()
{
    // Created once; later calls start the same timer with the period of the configuration then in
    // force.
    if (!m_refreshTimer) {
        m_refreshTimer = m_clock.createTimer([this]() {
            startDetached(refreshIfStale(false), QStringLiteral("app-config: обновление по таймеру"));
        });
    }
    m_refreshTimer->start(timerPeriodMs());
}

QCoro::Task<> AppConfigService::bootstrap()
{
    QPointer self(this);
    // Awaited before the refresh starts, so a slow cache read cannot overwrite a newer document
    // from the network.
    co_await _loadCache();
    if (!self) co_return;
    startDetached(refreshIfStale(true), QStringLiteral("app-config: обновление"));
    _restartTimer();
}

QCoro::Task<> AppConfigService::_loadCache()
{
    QPointer self(this);
    const auto text = co_await m_storage.readAppConfig();
    if (!self || !text || text->isEmpty()) co_return;
    Json doc;
    try {
        doc = parseJson(*text);
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("app-config: битый кэш"), e);
        co_return;
    }
    if (!doc.is_object()) co_return;
    // _refreshOnce sets this flag after the signature check. The type is tested first because
    // get<bool> throws on a non-boolean.
    auto sig = doc.find("sig_verified");
    if (sig == doc.end() || !sig->is_boolean() || !sig->get<bool>()) {
        swallowed(QStringLiteral("app-config: слепок без подписи выброшен"), ConfigStateError("cache from unsigned manifest"));
        co_return;
    }
    if (auto parsed = AppConfig::parse(doc)) {
        // m_fetchedAt is not set here, so a copy known only from the cache does not count as fresh
        // in refreshIfStale.
        m_loaded = std::move(parsed);
        notifyListeners();
    }
}

QCoro::Task<> AppConfigService::refreshIfStale(bool force)
{
    // Compares with the unclamped ttl: at 3600, an age of 3599999 ms skips the fetch and 3600000
    // ms does not.
    if (!force && m_loaded && m_fetchedAt &&
        m_fetchedAt->msecsTo(m_clock.nowLocal()) < current().ttlSeconds * 1000)
        co_return;
    co_await _refreshOnce();
}

QCoro::Task<> AppConfigService::_refreshOnce()
{
    // A refresh still out when the service goes ends at its next step.
    QPointer self(this);
    QList<QUrl> anchors;
    QStringList seen;
    // Configured anchors come first and the built-in ones stay as a last resort; a repeated
    // address keeps its first place. The local list also survives m_loaded being replaced during a
    // wait.
    for (const QUrl& a : current().discoveryAnchors + AppConfig::builtInAnchors()) {
        const QString text = a.toString();
        if (seen.contains(text)) continue;
        seen << text;
        anchors << a;
    }
    for (const QUrl& anchor : anchors) {
        std::exception_ptr error;
        bool accepted = false;
        try {
            HttpRequest request;
            request.path = anchor.toString();
            request.responseType = ResponseType::bytes;
            const HttpResponse r = co_await m_client->send(std::move(request));
            if (!self) co_return;
            if (r.status != 200 || r.body.isEmpty()) continue;
            // The path is an input of the signature check; an anchor with only a host is checked
            // as "/".
            const QString path = anchor.path().isEmpty() ? QStringLiteral("/") : anchor.path();
            const ManifestCheck check = co_await ManifestSignature::check(r.body, configHeaderOf(r, "x-trev-sig-key"), path,
                                                                          configHeaderOf(r, "x-trev-sig"), m_clock.nowUtc());
            if (!self) co_return;
            if (check.verdict != ManifestSigVerdict::ok || !check.json || !check.json->is_object()) {
                swallowed(QStringLiteral("app-config: подпись якоря не сошлась (") + anchor.toString() + QStringLiteral(")"),
                          ConfigStateError(manifestSigVerdictName(check.verdict).toStdString()));
                continue;
            }
            auto parsed = AppConfig::parse(*check.json);
            if (!parsed) continue;
            m_loaded = std::move(parsed);
            m_fetchedAt = m_clock.nowLocal();
            // From here an exception must end the loop instead of trying the next anchor, as the
            // new document is already in use.
            accepted = true;
            Json cache = m_loaded->toJson();
            cache["sig_verified"] = true;
            co_await m_storage.writeAppConfig(jsonText(cache));
            if (!self) co_return;
            _restartTimer();
            notifyListeners();
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        // The wait may also end by throwing after the service is gone, so this comes before any
        // member is used.
        if (!self) co_return;
        if (accepted) {
            // The document is in use even though the cache write failed: tell the listeners
            // and follow its ttl; the write is tried again at the next refresh.
            swallowed(QStringLiteral("app-config: кэш не записан"), error);
            _restartTimer();
            notifyListeners();
            co_return;
        }
        swallowed(QStringLiteral("app-config: якорь недоступен"), error);
    }
}

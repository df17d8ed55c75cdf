/*
 * Supplies the manifest's profile list, first from the cache and then from the backend. Start-up
 * reads the cache, then launches a detached refresh and a timer that repeats it. A refresh parses
 * the answer and hands a usable list on to be published and cached. Failures along the way are
 * logged and leave the current list in place. Coroutines here may outlive the service, so they
 * check a guarded pointer before touching members after a network or store wait.
 */
#include "profiles/profiles_service.h"

#include <QDebug>
#include <QPointer>

#include "backend/device_headers.h"
#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "core/async.h"

ProfilesService::ProfilesService(BackendHost& host, StorageService& storage, QString languageCode, Clock& clock,
                                 HttpClientOptions clientOptions, QObject* parent)
    : Observable(parent), m_storage(storage), m_language(std::move(languageCode)), m_clock(clock),
      m_calls(std::shared_ptr<HttpClient>(makeBackendClient(std::move(clientOptions), clock)), host)
{
}

ProfilesService::~ProfilesService() = default;

HttpClientOptions ProfilesService::defaultClientOptions() { return backendClientOptions(ResponseType::json); }

std::optional<ServerProfile> ProfilesService::byMode(const QString& mode) const
{
    if (!m_profiles) return std::nullopt;
    return profileByMode(*m_profiles, mode);
}

std::optional<ServerProfile> ProfilesService::defaultProfile() const
{
    if (!m_profiles) return std::nullopt;
    for (const ServerProfile& p : *m_profiles) {
        if (p.isDefault) return p;
    }
    return std::nullopt;
}

QCoro::Task<> ProfilesService::bootstrap()
{
    // Awaited before the refresh starts, so the older cached list cannot overwrite a freshly
    // fetched one.
    co_await _loadCache();
    startDetached(refresh(), QStringLiteral("profiles: обновление"));
    // The timer is created once; a repeated bootstrap reuses it and restarts the interval of
    // 3,600,000 ms.
    if (!m_timer)
        m_timer = m_clock.createTimer(
            [this]() { startDetached(refresh(), QStringLiteral("profiles: обновление по таймеру")); });
    m_timer->start(kRefreshIntervalMs);
}

QCoro::Task<> ProfilesService::_loadCache()
{
    try {
        const std::optional<QString> text = co_await m_storage.readProfilesManifest();
        if (!text || text->isEmpty()) co_return;
        const Json doc = parseJson(*text);
        if (!doc.is_object()) co_return;
        // A cached manifest with a malformed entry throws here and lands in the catch below, so
        // bootstrap still goes on to the refresh.
        if (auto parsed = _parse(doc)) {
            m_profiles = std::move(parsed);
            notifyListeners();
        }
    } catch (...) {
        swallowed(QStringLiteral("profiles: битый кэш"), std::current_exception());
    }
}

QCoro::Task<> ProfilesService::refresh()
{
    const QPointer<ProfilesService> self(this);
    std::exception_ptr error;
    try {
        BackendCall call = BackendCall::get(QStringLiteral("/api/profiles")).withQuery(QStringLiteral("lang"), m_language);
        call.withHeader("X-Smart-Profile", QStringLiteral("1")).inBackground(true);
        const HttpResponse answer = co_await m_calls.send(std::move(call));
        // The service may have been destroyed while the request was running; from here on its
        // members are needed.
        if (!self) co_return;
        // Statuses below 500 count as answers rather than errors, so a 404, for example, arrives
        // here and has to be turned away.
        if (answer.status != 200 || answer.body.isEmpty()) co_return;

        Json object;
        try {
            // Uses the JSON the client has already decoded, if there is any, and parses the body
            // otherwise.
            object = answer.json ? *answer.json : parseJson(answer.body);
        } catch (const Json::exception& e) {
            swallowed(QStringLiteral("profiles: разбор ответа"), e);
            co_return;
        }
        if (!object.is_object()) co_return;
        // A ManifestFormatError is not caught by the inner handler; it reaches the outer one, and
        // the present list stays.
        std::optional<QList<ServerProfile>> parsed = _parse(object);
        if (!parsed) co_return;
        co_await _accept(std::move(*parsed));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) qInfo().noquote() << QStringLiteral("ProfilesService.refresh failed: ") + errorText(error);
}

QCoro::Task<> ProfilesService::_accept(QList<ServerProfile> profiles)
{
    const QPointer<ProfilesService> self(this);
    // Set before the write suspends, so byMode and defaultProfile already answer from the new
    // list, while listeners hear of it only after the write has ended, successfully or not.
    m_profiles = profiles;
    const QString cache = jsonText(profilesManifestCacheJson(profiles));
    try {
        co_await m_storage.writeProfilesManifest(cache);
    } catch (...) {
        // The fetched list is in use either way; the next refresh writes the cache again.
        swallowed(QStringLiteral("profiles: кэш не записан"), std::current_exception());
    }
    // The write may have outlived the service; the handler above uses no members, so this is the
    // first place that needs the check.
    if (!self) co_return;
    notifyListeners();
}

ProfileDisplay profileDisplayFor(VpnProfile profile, const ProfilesService& service)
{
    return ProfileDisplay::forVpn(profile, service.byMode(vpnProfileMode(profile)));
}

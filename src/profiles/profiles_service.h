#pragma once
// The backend's profile manifest: loaded from the store at start, fetched through the host
// ring in background mode and refreshed hourly. A bad or empty answer never replaces the
// list that is already there.
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "profiles/server_profile.h"
#include "profiles/vpn_profile.h"
#include "backend/backend_call.h"
#include "net/http_client.h"
#include "core/clock.h"
#include "core/observable.h"
#include "profiles/profile_display.h"

class BackendHost;
class StorageService;

class ProfilesService : public Observable {
    Q_OBJECT
public:
    static constexpr qint64 kRefreshIntervalMs = 3600 * 1000;

    ProfilesService(BackendHost& host, StorageService& storage, QString languageCode, Clock& clock = Clock::system(),
                    HttpClientOptions clientOptions = defaultClientOptions(), QObject* parent = nullptr);
    ~ProfilesService() override;

    // 6 s connect and receive limits, every status below 500 is an answer.
    static HttpClientOptions defaultClientOptions();

    // Loads the cache, starts a refresh without waiting for it, and (re)starts the hourly timer.
    QCoro::Task<> bootstrap();
    // Fetches the manifest; replaces the list only when the answer has a visible entry. Never throws.
    QCoro::Task<> refresh();

    // Visible entries sorted by order; null until a manifest was loaded, never empty.
    const std::optional<QList<ServerProfile>>& profiles() const { return m_profiles; }
    std::optional<ServerProfile> byMode(const QString& mode) const;
    // The first entry marked as default.
    std::optional<ServerProfile> defaultProfile() const;

    const QString& languageCode() const { return m_language; }
    bool isRefreshTimerActive() const { return m_timer && m_timer->isActive(); }

    // The visible entries of a manifest object, sorted; throws ManifestFormatError.
    static std::optional<QList<ServerProfile>> _parse(const Json& object) { return parseProfilesManifest(object); }

private:
    QCoro::Task<> _loadCache();
    // Takes a parsed list: sets it, writes the cache and notifies.
    QCoro::Task<> _accept(QList<ServerProfile> profiles);

    StorageService& m_storage;
    QString m_language;
    Clock& m_clock;
    BackendCalls m_calls;
    std::optional<QList<ServerProfile>> m_profiles;
    std::unique_ptr<ClockTimer> m_timer;
};

// What a screen shows for a built-in profile, with the manifest's entry for its mode.
ProfileDisplay profileDisplayFor(VpnProfile profile, const ProfilesService& service);

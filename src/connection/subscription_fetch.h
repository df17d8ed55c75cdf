#pragma once
// The subscription fetch "/sub/u/<vpn user id>/singbox": its URL and headers, the reading
// of its answer (device limit, revoked device, expired or blocked subscription, the mode
// the backend served), the host order it runs over, the per-mode bundle cache and the
// smart-profile rollback tracker.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "profiles/vpn_profile.h"
#include "net/http_client.h"
#include "backend/app_config_service.h"
#include "account/auth_service.h"
#include "backend/backend_call.h"
#include "engines/engine_versions.h"
#include "storage/storage_service.h"
#include "core/clock.h"

struct SubscriptionQuery {
    QString mode;
    std::optional<QString> deviceId;
    // Sent only for the mode "countries" and when not empty.
    std::optional<QString> selectedCountry;
};

// The effective device id, else the install id, else none.
std::optional<QString> subscriptionDeviceId();

// base + "/sub/u/" + the VPN user id + "/singbox?" + mode, device_id, dns, selected, bundle.
QString buildSubscriptionUrl(const QString& base, const QString& vpnUserId, const SubscriptionQuery& query);


// The allowed engine names joined with ","; "singbox,xray" when the list is empty.
QString allowedEnginesHeader(const QStringList& engineOrder);
// The same for the app configuration service's current configuration; none counts as empty.
QString allowedEnginesHeader(const AppConfigService* appConfig);
// X-Client-Override (only with tlsFragmentOff), X-Engine-Version, X-Engine-Allowed, and
// X-Trev-Probe for a probe.
HttpHeaders subscriptionHeaders(bool tlsFragmentOff, const QStringList& engineOrder, bool probe = false);

// (X-Served-Mode, X-Asked-Mode): first value trimmed, empty counts as absent.
std::pair<std::optional<QString>, std::optional<QString>> parseModeHeaders(const HttpHeaders& headers);
// The expired or blocked notice the headers carry, or none.
std::optional<SubscriptionNotice> parseSubExpiryHeaders(const HttpHeaders& headers, const QDateTime& now);

// A refused fetch: "HTTP <status> from <url>", or "empty config" (status 200).
class SubscriptionHttpError : public std::exception {
public:
    SubscriptionHttpError(int status, QString url, QString message);
    static SubscriptionHttpError refused(int status, const QString& url);
    int status() const { return m_status; }
    const QString& url() const { return m_url; }
    const QString& message() const { return m_message; }
    // The host answered 400 or 404: the connect retries with the mode "auto".
    bool asksForAutoRetry() const { return m_status == 400 || m_status == 404; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    int m_status;
    QString m_url;
    QString m_message;
    QByteArray m_what;
};

struct FetchedConfig {
    QString body; // as received, not trimmed
    std::optional<QString> servedMode, askedMode;
    std::optional<QString> requestedMode; // the "mode" query of the URL
    QString url;
    // The connect's task got 400/404 for the profile's mode and this is the "auto" answer.
    bool retriedWithAuto = false;
};

class SubscriptionFetcher : public QObject {
    Q_OBJECT
public:
    using Log = std::function<void(const QString&)>;
    SubscriptionFetcher(HttpClient& subscriptionClient, AuthService* auth, Log log, Clock& clock = Clock::system());

    // One GET of the URL. Throws DeviceLimitException, DeviceRevokedException,
    // SubscriptionExpiredException (after auth->markSubscriptionExpired), SubscriptionHttpError,
    // or the HTTP client's error for 5xx and transport failures.
    QCoro::Task<FetchedConfig> fetchConfig(QString url, bool probe, HttpHeaders headers);

    // The connect's task for one base: the query's mode, and once more with "auto" on the
    // same host when that was answered 400 or 404 (FetchedConfig::retriedWithAuto).
    QCoro::Task<FetchedConfig> fetchForConnect(QString base, QString vpnUserId, SubscriptionQuery query,
                                               HttpHeaders headers);

signals:
    // A good answer, before the substitution line is logged: the caller keeps the mode
    // headers and runs the smart-rollback step here.
    void answered(const FetchedConfig& fetched);

private:
    void _log(const QString& line) const;

    HttpClient& m_client;
    AuthService* m_auth;
    Log m_log;
    Clock& m_clock;
};

// The account's own verdicts, which end a sub-host failover at once: the device limit
// and the expired subscription.
bool isSubscriptionVerdict(const std::exception_ptr& error);

// Runs a fetch task over the subscription hosts: the app configuration's sub-hosts when a
// service is given, else the backend ring with at most 3 hosts; never a background request.
template<typename T>
QCoro::Task<T> runSubFetch(AppConfigService* appConfig, BackendCalls& calls, std::function<QCoro::Task<T>(QString base)> task)
{
    if (appConfig) {
        T viaSubHosts = co_await appConfig->runWithSubHostFailover<T>(std::move(task), &isSubscriptionVerdict);
        co_return viaSubHosts;
    }
    BackendRunOptions options;
    options.background = false;
    options.maxHosts = 3;
    T viaRing = co_await calls.run<T>(std::move(task), options);
    co_return viaRing;
}

// One entry of the bundle cache.
struct CachedConfig {
    qint64 ageS = 0;
    QString json;
    bool stale = false;
};

inline constexpr qint64 kConfigCacheStaleS = 3600;
inline constexpr qint64 kConfigCacheMaxAgeS = 7 * 24 * 3600;

// The cached answer of the mode: none when missing, older than 7 days or unreadable.
QCoro::Task<std::optional<CachedConfig>> readCachedConfig(StorageService& storage, QString mode, QDateTime now);
// True when the text parses (as for the smart profile) into a first variant with a configuration.
bool configCacheWorthKeeping(const QString& text);

// Which mode the backend served when the smart profile was asked for.
class SmartRollback {
public:
    const std::optional<QString>& servedMode() const { return m_servedMode; }
    const std::optional<QString>& lastReportedMode() const { return m_lastReportedMode; }

    std::optional<QString> record(const std::optional<QString>& asked, const std::optional<QString>& served);
    std::optional<QString> shownMode(VpnProfile profile) const;
    // True once per change of the served mode.
    bool shouldReport(const QString& mode);
    // ("card_rolled_back", "served=<served>;asked=<asked>")
    static std::pair<QString, QString> report(const std::optional<QString>& asked, const std::optional<QString>& served);
    void reset();
    // The profile card's sentence.
    static QString line(bool connected, const QString& label);

private:
    std::optional<QString> m_servedMode;
    std::optional<QString> m_lastReportedMode;
};

#pragma once
// Fetches the signed app configuration from its discovery anchors, keeps the last verified
// copy in the store, refreshes it every ttl, and runs subscription fetches over its
// sub-hosts with their own failover.
#include <QDateTime>
#include <functional>
#include <memory>

#include "net/http_client.h"
#include "backend/app_config.h"
#include "storage/storage_service.h"
#include "core/clock.h"
#include "core/observable.h"
#include "core/swallowed.h"

class AppConfigService : public Observable {
    Q_OBJECT
public:
    // The timer period is the ttl clamped to this range (a ttl of 0 must not spin).
    static constexpr qint64 kMinTtlSeconds = 60;
    static constexpr qint64 kMaxTtlSeconds = 7 * 24 * 3600;

    explicit AppConfigService(StorageService& storage, Clock& clock = Clock::system(),
                              HttpClientOptions clientOptions = defaultClientOptions(), QObject* parent = nullptr);
    ~AppConfigService() override;

    static HttpClientOptions defaultClientOptions();
    HttpClient& client() { return *m_client; }

    QCoro::Task<> bootstrap();
    const AppConfig& current() const { return m_loaded ? *m_loaded : AppConfig::hardcodedFallback(); }
    bool hasLoaded() const { return m_loaded.has_value(); }
    std::optional<QDateTime> fetchedAt() const { return m_fetchedAt; }
    qint64 timerPeriodMs() const;

    QCoro::Task<> refreshIfStale(bool force = true);

    // Runs the task over the sub-hosts (at most 3); a connection error moves on, and a
    // GET-only host moves on after any error that endsFailover does not claim.
    template<typename T>
    QCoro::Task<T> runWithSubHostFailover(std::function<QCoro::Task<T>(QString base)> task,
                                          std::function<bool(const std::exception_ptr&)> endsFailover = {});

    static bool _isConnectionError(const HttpError& error);
    static qint64 clampedTtlSeconds(qint64 ttl);

private:
    QCoro::Task<> _loadCache();
    QCoro::Task<> _refreshOnce();
    void _restartTimer();

    StorageService& m_storage;
    Clock& m_clock;
    std::unique_ptr<HttpClient> m_client;
    std::optional<AppConfig> m_loaded;
    std::optional<QDateTime> m_fetchedAt;
    std::unique_ptr<ClockTimer> m_refreshTimer;
};

template<typename T>
QCoro::Task<T> AppConfigService::runWithSubHostFailover(std::function<QCoro::Task<T>(QString base)> task,
                                                        std::function<bool(const std::exception_ptr&)> endsFailover)
{
    QList<SubHost> hosts = current().mergedSubHosts();
    if (hosts.size() > 3) hosts = hosts.mid(0, 3);
    std::optional<HttpError> last;
    for (const SubHost& host : hosts) {
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task(host.base);
                co_return;
            } else {
                co_return co_await task(host.base);
            }
        } catch (...) {
            error = std::current_exception();
        }
        try {
            std::rethrow_exception(error);
        } catch (const HttpError& e) {
            if (!_isConnectionError(e) && !host.getOnly) throw;
            last = e;
        } catch (...) {
            if ((endsFailover && endsFailover(error)) || !host.getOnly) throw;
            qDebug().noquote() << "runWithSubHostFailover: GET-only host " + host.base + " failed (" + errorText(error)
                                      + ") — trying next";
        }
    }
    if (last) throw *last;
    throw HttpError(HttpError::Kind::unknown, QStringLiteral("all sub_hosts unreachable"));
}

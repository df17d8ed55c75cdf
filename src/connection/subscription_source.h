#pragma once
// The connection manager's subscription requests: the query and headers of the current
// settings, the run over the subscription hosts, the connect's fetch, the countries probe
// and the time-limited fetch of a fresh bundle.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "connection/subscription_fetch.h"
#include "core/clock.h"
#include "net/http_client.h"

class AppConfigService;
class AuthService;
class BackendHost;

class SubscriptionSource : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool()> tlsFragmentOff;
        // The country picked for the countries profile, as the query names it.
        std::function<std::optional<QString>()> pickedCountry;
        std::function<void(const QString&)> log;
        // A request answered 401 (the backend does not know the device's signing key): tells
        // it the key; true when it took it, and the request is then sent once more.
        std::function<QCoro::Task<bool>()> keyRefused;
    };
    SubscriptionSource(HttpClient& client, AuthService& auth, BackendHost& host, AppConfigService* appConfig,
                       Clock& clock, Hooks hooks, QObject* parent = nullptr);
    ~SubscriptionSource() override;

    SubscriptionQuery query(const QString& mode) const;
    HttpHeaders headers(bool probe = false) const;

    // The connect's bundle of the mode, over the subscription hosts.
    QCoro::Task<FetchedConfig> fetchForConnect(QString uuid, QString mode);
    // The countries bundle; a probe, never retried with "auto".
    QCoro::Task<QString> fetchCountries(QString uuid);
    // A fresh bundle text of the mode within 20 s; throws the fetch's error, or a time-out.
    QCoro::Task<QString> fetchFresh(QString uuid, QString mode);

signals:
    // A good answer, before the substitution line is logged.
    void answered(const FetchedConfig& fetched);

private:
    QCoro::Task<FetchedConfig> _overHosts(std::function<QCoro::Task<FetchedConfig>(QString base)> task);
    QCoro::Task<FetchedConfig> _fetch(QString url, bool probe);

    AuthService& m_auth;
    BackendCalls m_calls; // the ring of the subscription fetch
    AppConfigService* m_appConfig;
    Clock& m_clock;
    Hooks m_hooks;
    std::unique_ptr<SubscriptionFetcher> m_fetcher;
};

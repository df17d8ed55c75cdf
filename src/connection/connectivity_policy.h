#pragma once
// The backend's connectivity policy ("/api/connectivity-policy"): fetched at start and
// every hour, the last good one kept in memory for the self-check.
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "net/http_client.h"
#include "backend/backend_call.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/observable.h"

struct CascadeEntry {
    QString profile;
    std::optional<QString> variant;

    // "profile" or "profile/variant".
    QString toString() const;
    bool operator==(const CascadeEntry&) const = default;
};
size_t qHash(const CascadeEntry& entry, size_t seed = 0);

struct ConnectivityPolicy {
    bool enabled = false;
    QUrl probeUrl;
    qint64 probeIntervalSec = 20;
    qint64 probeTimeoutSec = 5;
    int failThreshold = 3;
    qint64 graceSec = 10;
    // Carried by the answer, not used by the client.
    Json prompt = Json::object(); // text members only
    QList<CascadeEntry> cascade;
    QString action = QStringLiteral("prompt");

    bool operator==(const ConnectivityPolicy&) const = default;
};

struct ConnectivityPolicyServiceOptions {
    QList<QSslCertificate> extraCaCertificates; // trusted in place of the system roots (see TrustStore)
};

class ConnectivityPolicyService : public Observable {
    Q_OBJECT
public:
    using Options = ConnectivityPolicyServiceOptions;
    static constexpr qint64 kRefreshIntervalMs = 3600 * 1000;
    static constexpr const char* kPath = "/api/connectivity-policy";

    explicit ConnectivityPolicyService(BackendHost& host, Clock& clock = Clock::system(), Options options = {},
                                       QObject* parent = nullptr);
    ~ConnectivityPolicyService() override;

    HttpClient& client() { return m_calls->client(); }

    // Starts a refresh (not awaited) and the hourly refresh timer (restarted, never doubled).
    void bootstrap();
    // One fetch; a failed or unusable answer keeps the previous policy. Never throws.
    QCoro::Task<> refresh();
    // The policy of an answer object, or none when it is unusable.
    static std::optional<ConnectivityPolicy> parseJson(const Json& object);

    const std::optional<ConnectivityPolicy>& policy() const { return m_policy; }
    bool isTimerActive() const { return m_timer && m_timer->isActive(); }

private:
    Clock& m_clock;
    std::unique_ptr<BackendCalls> m_calls;
    std::unique_ptr<ClockTimer> m_timer;
    std::optional<ConnectivityPolicy> m_policy;
};

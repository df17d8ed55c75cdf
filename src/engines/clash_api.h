#pragma once
// Client of the running sing-box engine's control API: reads and steers the selector group
// "proxy", reads every outbound's state and tests the group's delays. Best-effort: every
// operation gives a value or null/false and never throws.
#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "net/http_client.h"
#include "core/clock.h"
#include "core/json.h"

struct ProxySelectorState {
    QString name;
    QString now;
    QStringList all;

    // Throws std::runtime_error when "all" is present but not an array.
    static ProxySelectorState fromJson(const Json& object);
    bool operator==(const ProxySelectorState&) const = default;
};

class ClashApiClient {
public:
    static inline const QString kBaseUrl = QStringLiteral("http://127.0.0.1:9090");
    static inline const QString kSelectorTag = QStringLiteral("proxy");
    static inline const QString kDefaultDelayTestUrl = QStringLiteral("https://www.gstatic.com/generate_204");
    static constexpr int kTimeoutMs = 2000;
    static constexpr int kDelayTimeoutMs = 8000;
    static constexpr int kEngineDelayLimitMs = 5000;

    // baseUrl: the product keeps kBaseUrl; delayTestUrl: the connectivity-check address.
    explicit ClashApiClient(Clock& clock = Clock::system(), QString baseUrl = kBaseUrl,
                            QString delayTestUrl = kDefaultDelayTestUrl);
    ~ClashApiClient();

    void setSecret(std::optional<QString> secret) { m_secret = std::move(secret); }
    const std::optional<QString>& secret() const { return m_secret; }
    void setDelayTestUrl(QString url) { m_delayTestUrl = std::move(url); }
    const QString& delayTestUrl() const { return m_delayTestUrl; }

    QCoro::Task<std::optional<ProxySelectorState>> fetchSelector();
    QCoro::Task<bool> selectOutbound(QString tag);
    // The "proxies" object: outbound tag to its state. An engine with thousands of outbounds
    // answers with thousands of keys: the object is read without key order, which nobody
    // reads it by.
    QCoro::Task<std::optional<QHash<QString, Json>>> fetchAllProxies();
    // The engine tests every member against the delay address, always over https.
    QCoro::Task<bool> triggerGroupDelay();

private:
    HttpHeaders auth() const;
    // The 200 answer's body as a JSON object, else none.
    QCoro::Task<std::optional<Json>> getObject(QString path);

    std::unique_ptr<HttpClient> m_http;
    std::optional<QString> m_secret;
    QString m_delayTestUrl;
};

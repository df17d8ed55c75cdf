#pragma once
// The analytics queue: track() appends an event (never waits, never throws), flush()
// uploads the oldest events in batches to "/api/telemetry/batch" for a signed-in account
// that gave analytics consent, retrying with a doubling back-off. Nothing is kept on disk.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "backend/backend_call.h"
#include "net/http_client.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/telemetry_sink.h"

class BackendHost;

// What the queue needs to know of the account; the composition root reads it from the
// account service.
struct TelemetryAccount {
    std::optional<QString> token;
    bool hasUser = false;
    std::optional<bool> analyticsConsent; // none: not asked yet
};

// Numbers the events of this process: one random session id, seq from 1.
class TelemetrySequence {
public:
    explicit TelemetrySequence(QString sessionId = randomSessionId());
    static TelemetrySequence& instance();
    // 32 lower-case hexadecimal digits from 16 bytes of the system's secure random source.
    static QString randomSessionId();

    const QString& sessionId() const { return m_sessionId; }
    qint64 last() const { return m_counter; }
    // {"session_id": ..., "seq": the next number}
    Json next();

private:
    QString m_sessionId;
    qint64 m_counter = 0;
};

struct TelemetryEvent {
    QString type;
    Json props; // scalars and null only, ending with "session_id" and "seq"
    QDateTime at;
    qint64 seq = 0;
};

class TelemetryService : public QObject {
    Q_OBJECT
public:
    static constexpr int kQueueLimit = 500;
    static constexpr int kFlushAtCount = 50;
    static constexpr int kBatchLimit = 200;
    static constexpr qint64 kFlushIntervalMs = 30 * 1000;
    static constexpr qint64 kFirstBackoffMs = 5 * 1000;
    static constexpr qint64 kMaxBackoffMs = 1800 * 1000;
    static constexpr qint64 kMaxAgeMs = 86400LL * 1000;

    // sessionGuard: the account's interceptor, the client's only one (may be null).
    TelemetryService(BackendHost& host, std::function<TelemetryAccount()> account,
                     std::shared_ptr<HttpInterceptor> sessionGuard, Clock& clock = Clock::system(),
                     HttpClientOptions clientOptions = defaultClientOptions(),
                     TelemetrySequence& sequence = TelemetrySequence::instance(), QObject* parent = nullptr);
    ~TelemetryService() override;

    // 8 s to connect and to receive; every status up to 599 is an answer.
    static HttpClientOptions defaultClientOptions();

    // Starts the 30 s flush timer (once) and reads the application version.
    void start();

    // Queues an event; an empty name is ignored. Keeps nothing while analytics is declined.
    void track(const QString& type, const Json& props = Json::object()) noexcept;
    // track() as the sink every service reports into.
    TelemetrySink sink();

    // Uploads one batch when allowed; single-flight; never throws.
    QCoro::Task<> flush();

    // Follows the account token: after the first token of the process, every change
    // clears the queue.
    void onAuthTokenChanged(const std::optional<QString>& token);
    // Reads the account: the token as above, and a declined consent empties the queue.
    void onAccountChanged();
    // Empties the queue; a batch in flight then removes nothing when it is answered.
    void clearQueue();
    // Flushes when the application is suspended or hidden.
    void onApplicationStateChanged(Qt::ApplicationState state);

    static Json buildBatchPayload(const QString& appVersion, const std::vector<TelemetryEvent>& events);
    // Null, number, boolean and text values, in order; anything else is dropped with its key.
    static Json sanitiseProps(const Json& props);

    const std::deque<TelemetryEvent>& queue() const { return m_queue; }
    bool isInFlight() const { return m_inFlight; }
    // Delay of the next retry.
    qint64 backoffMs() const { return m_backoffMs; }
    // The armed retry's delay, or none.
    std::optional<qint64> pendingRetryMs() const;
    bool isFlushTimerActive() const { return m_flushTimer && m_flushTimer->isActive(); }
    const std::optional<QString>& appVersion() const { return m_appVersion; }

private:
    void _startFlush();
    void _scheduleRetry();
    void _removeSent(const std::vector<qint64>& seqs, quint64 generation);
    TelemetryAccount _account() const;

    std::function<TelemetryAccount()> m_accountProvider;
    Clock& m_clock;
    TelemetrySequence& m_sequence;
    BackendCalls m_calls;
    std::deque<TelemetryEvent> m_queue;
    qint64 m_backoffMs = kFirstBackoffMs;
    bool m_inFlight = false;
    std::optional<QString> m_appVersion;
    std::optional<QString> m_lastToken;
    bool m_tokenSeen = false;
    quint64 m_generation = 0;
    std::unique_ptr<ClockTimer> m_flushTimer;
    std::unique_ptr<ClockTimer> m_retryTimer;
};

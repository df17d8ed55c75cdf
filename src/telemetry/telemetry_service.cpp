/*
 * Collects analytics events in memory and uploads them in batches through the backend calls.
 * track() stamps an event with the next number of the shared sequence and queues it; a timer, a
 * queue of 50 events, a hidden application or a retry then starts flush(). Events stay queued
 * while their batch is in flight and leave by number once the server has accepted or refused them.
 * The generation counter links the two sides: clearing the queue raises it, so a late answer to an
 * older batch removes nothing.
 */
#include "telemetry/telemetry_service.h"

#include <QDebug>
#include <QPointer>
#include <QRandomGenerator>
#include <algorithm>
#include <unordered_set>

#include "backend/device_headers.h"
#include "platform/platform.h"
#include "core/async.h"
#include "core/swallowed.h"

TelemetrySequence::TelemetrySequence(QString sessionId) : m_sessionId(std::move(sessionId)) {}

// One sequence for the process, so services created without their own sequence never hand out the
// same number twice.
TelemetrySequence& TelemetrySequence::instance()
{
    static TelemetrySequence sequence;
    return sequence;
}

QString TelemetrySequence::randomSessionId()
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}

Json TelemetrySequence::next()
{
    // Incremented before use: the first event gets 1, and last() is 0 until then.
    ++m_counter;
    Json pair = Json::object();
    pair["session_id"] = toStd(m_sessionId);
    pair["seq"] = m_counter;
    return pair;
}

TelemetryService::TelemetryService(BackendHost& host, std::function<TelemetryAccount()> account,
                                   std::shared_ptr<HttpInterceptor> sessionGuard, Clock& clock,
                                   HttpClientOptions clientOptions, TelemetrySequence& sequence, QObject* parent)
    : QObject(parent), m_accountProvider(std::move(account)), m_clock(clock), m_sequence(sequence),
      m_calls(std::make_shared<HttpClient>(std::move(clientOptions), clock), host)
{
    // Added once, here, so it is in place before any upload can start.
    if (sessionGuard) m_calls.client().addInterceptor(std::move(sessionGuard));
}

TelemetryService::~TelemetryService() = default;

// Statuses such as 404 or 503 have to come back as answers and not as exceptions, because flush()
// chooses between dropping and retrying by the number.
HttpClientOptions TelemetryService::defaultClientOptions()
{
    return backendClientOptions(ResponseType::json, 8000, 8000, statusBelow(600));
}

void TelemetryService::start()
{
    // A second start() keeps the running timer but reads the version again. Without a version,
    // flush() sends "0.0.0".
    if (!m_flushTimer) {
        m_flushTimer = m_clock.createTimer([this] { _startFlush(); });
        m_flushTimer->start(kFlushIntervalMs);
    }
    try {
        const QString version = platform::packageInfo().version;
        if (!version.isEmpty()) m_appVersion = version;
    } catch (...) {
        swallowed(QStringLiteral("telemetry: версия приложения не прочитана"), std::current_exception());
    }
}

// Without a provider the account is the default one: no user, so track() still queues but flush()
// sends nothing.
TelemetryAccount TelemetryService::_account() const { return m_accountProvider ? m_accountProvider() : TelemetryAccount{}; }

void TelemetryService::track(const QString& type, const Json& props) noexcept
{
    try {
        // The checks come before m_sequence.next(), so an ignored event uses up no number and
        // leaves no gap in the uploaded ones.
        if (type.isEmpty()) return;
        const TelemetryAccount account = _account();
        // Only an explicit refusal stops queueing. With no answer yet the comparison is false, so
        // the event waits in memory until flush() sees consent given.
        if (account.hasUser && account.analyticsConsent == false) return;
        while (m_queue.size() >= size_t(kQueueLimit)) m_queue.pop_front();

        // Works on a copy. A caller's own "session_id" and "seq" are erased first, so the pair
        // from the sequence replaces them and comes last.
        Json copy = props.is_object() ? props : Json::object();
        copy.erase("session_id");
        copy.erase("seq");
        const Json pair = m_sequence.next();
        for (const auto& [key, value] : pair.items()) copy[key] = value;
        // The number is kept in the event as well as in its properties, because _removeSent()
        // looks events up by it.
        TelemetryEvent event{type, sanitiseProps(copy), m_clock.nowLocal(), pair.at("seq").get<qint64>()};
        m_queue.push_back(std::move(event));

        // Holds for each event from the 50th on until the queue shrinks; the in-flight check in
        // flush() turns the extra starts into no-ops.
        if (m_queue.size() >= size_t(kFlushAtCount)) _startFlush();
    } catch (...) {
        swallowed(QStringLiteral("telemetry: событие не записано"), std::current_exception());
    }
}

TelemetrySink TelemetryService::sink()
{
    // Sinks are copied into other services and may outlive this one. The guarded pointer becomes
    // null then, and the call does nothing.
    const QPointer<TelemetryService> self(this);
    return [self](const QString& event, const Json& props) {
        if (self) self->track(event, props);
    };
}

void TelemetryService::_startFlush() { startDetached(flush(), QStringLiteral("telemetry: отправка")); }

void TelemetryService::onAuthTokenChanged(const std::optional<QString>& token)
{
    if (token == m_lastToken) return;
    m_lastToken = token;
    // Read before the flag is set. From none to A keeps the queue, so events from before the first
    // sign-in go out with A; from A to none, and from none to B, both clear it, because the flag
    // stays set.
    const bool seenBefore = m_tokenSeen;
    if (token) m_tokenSeen = true;
    if (seenBefore) clearQueue();
}

void TelemetryService::onAccountChanged()
{
    const TelemetryAccount account = _account();
    onAuthTokenChanged(account.token);
    if (account.hasUser && account.analyticsConsent == false && !m_queue.empty()) clearQueue();
}

void TelemetryService::clearQueue()
{
    m_queue.clear();
    // Raised even when the queue was already empty, so every batch taken earlier counts as
    // outdated in _removeSent().
    ++m_generation;
}

void TelemetryService::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden) _startFlush();
}

std::optional<qint64> TelemetryService::pendingRetryMs() const
{
    if (!m_retryTimer || !m_retryTimer->isActive()) return std::nullopt;
    return m_retryTimer->interval();
}

QCoro::Task<> TelemetryService::flush()
{
    const QPointer<TelemetryService> self(this);
    try {
        // Applies a changed token or a withdrawn consent first, so events queued under an earlier
        // account are gone before the current token is used.
        onAccountChanged();
        if (m_inFlight || m_queue.empty()) co_return;
        const TelemetryAccount account = _account();
        // Stricter than track(): consent must be given, not merely not refused. The queue is left
        // as it is for a later attempt.
        if (!account.hasUser || !account.token || account.analyticsConsent != true) co_return;

        // Events older than 24 hours are dropped at upload time, not when they are queued.
        const QDateTime oldest = m_clock.nowUtc().addMSecs(-kMaxAgeMs);
        std::erase_if(m_queue, [&](const TelemetryEvent& e) { return e.at < oldest; });
        if (m_queue.empty()) co_return;

        m_inFlight = true;
        const quint64 generation = m_generation;
        const size_t count = std::min(m_queue.size(), size_t(kBatchLimit));
        // A copy, since track() and clearQueue() may change the queue during the wait. With 250
        // events, the oldest 200 go now and 50 wait for the next start.
        const std::vector<TelemetryEvent> batch(m_queue.begin(), m_queue.begin() + qsizetype(count));
        std::vector<qint64> seqs;
        seqs.reserve(batch.size());
        for (const TelemetryEvent& e : batch) seqs.push_back(e.seq);
        const Json body = buildBatchPayload(m_appVersion.value_or(QStringLiteral("0.0.0")), batch);

        int status = 0;
        std::exception_ptr error;
        try {
            BackendCall call = BackendCall::post(QStringLiteral("/api/telemetry/batch")).withToken(*account.token);
            call.withJson(body).inBackground(true);
            const HttpResponse answer = co_await m_calls.send(std::move(call));
            status = answer.status;
        } catch (...) {
            error = std::current_exception();
        }
        // The service may have been destroyed during the wait, so no member may be touched before
        // this check.
        if (!self) co_return;
        m_inFlight = false;

        if (!error && (status == 200 || status == 204)) {
            _removeSent(seqs, generation);
            m_backoffMs = kFirstBackoffMs;
        } else if (!error && status >= 400 && status <= 499) {
            qDebug().noquote() << QStringLiteral("TelemetryService: server rejected batch (%1), dropping %2 events")
                                      .arg(status)
                                      .arg(seqs.size());
            // A 4xx would meet the same batch again, so it is dropped like a delivered one and
            // cannot block the events behind it.
            _removeSent(seqs, generation);
            m_backoffMs = kFirstBackoffMs;
        } else {
            if (error) qDebug().noquote() << QStringLiteral("TelemetryService: upload failed: ") + errorText(error);
            // The batch is still in the queue, so the next flush sends it again, together with
            // newer events up to the batch limit.
            _scheduleRetry();
        }
    } catch (...) {
        if (self) m_inFlight = false;
        swallowed(QStringLiteral("telemetry: отправка"), std::current_exception());
    }
}

// The events of the batch, found by their numbers: while the batch was in flight the cap
// may have dropped some of them from the head, and newer events must stay.
void TelemetryService::_removeSent(const std::vector<qint64>& seqs, quint64 generation)
{
    // For example, numbers 1 to 200 of 500 are in flight and 30 new events push out 1 to 30. The
    // answer then removes 31 to 200 and leaves 201 to 530.
    if (generation != m_generation) return;
    const std::unordered_set<qint64> sent(seqs.begin(), seqs.end());
    std::erase_if(m_queue, [&](const TelemetryEvent& e) { return sent.contains(e.seq); });
}

void TelemetryService::_scheduleRetry()
{
    if (!m_retryTimer) m_retryTimer = m_clock.createTimer([this] { _startFlush(); }, true);
    // A pending retry is replaced, so there is at most one. Failures in a row wait 5, 10, 20
    // seconds and so on up to 1280, then 1800 each time.
    m_retryTimer->stop();
    m_retryTimer->start(m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
}

Json TelemetryService::sanitiseProps(const Json& props)
{
    Json out = Json::object();
    if (!props.is_object()) return out;
    for (const auto& [key, value] : props.items()) {
        if (value.is_null() || value.is_number() || value.is_boolean() || value.is_string()) out[key] = value;
    }
    return out;
}

Json TelemetryService::buildBatchPayload(const QString& appVersion, const std::vector<TelemetryEvent>& events)
{
    Json list = Json::array();
    for (const TelemetryEvent& e : events) {
        Json item = Json::object();
        item["type"] = toStd(e.type);
        // Events are stamped in local time; converting to UTC keeps timestamps comparable across
        // time zones and clock changes.
        item["ts"] = toStd(e.at.toUTC().toString(Qt::ISODateWithMs));
        item["props"] = e.props;
        list.push_back(std::move(item));
    }
    Json body = Json::object();
    body["app_version"] = toStd(appVersion);
    body["platform"] = "desktop";
    body["events"] = std::move(list);
    return body;
}

/*
 * Probes a live connection with HTTP requests and, after enough failed runs, decides what happens
 * next. start() puts the connection's generation and the policy into a Run, then arms a grace
 * pause and after it a periodic timer; both start _runOnce() detached. A run tries its URLs
 * through _probeOneUrl() until one passes, keeps the failure count and calls _thresholdDecision()
 * once the threshold is reached. The connection is read and changed through the hooks alone. Code
 * that resumes after a probe first checks that the object still exists, and _runOnce() also that
 * the generation has not moved.
 */
#include "connection/connection_self_check.h"

#include <QPointer>

#include "backend/app_config_service.h"
#include "connection/connectivity_policy.h"
#include "connection/failure_reasons.h"
#include "core/async.h"
#include "net/http_client.h"
#include "net/http_error.h"

namespace {
// None when there is no service or it holds no policy yet. Seconds become milliseconds here: an
// interval of 20 becomes 20000.
std::optional<selfcheck::PolicyValues> policyValues(const ConnectivityPolicyService* service)
{
    if (!service || !service->policy()) return std::nullopt;
    const ConnectivityPolicy& p = *service->policy();
    selfcheck::PolicyValues v;
    v.enabled = p.enabled;
    v.probeUrl = p.probeUrl;
    v.probeIntervalMs = p.probeIntervalSec * 1000;
    v.probeTimeoutMs = p.probeTimeoutSec * 1000;
    v.failThreshold = p.failThreshold;
    v.graceMs = p.graceSec * 1000;
    return v;
}

std::optional<RealHealth> realHealthOf(const AppConfigService* appConfig)
{
    if (!appConfig) return std::nullopt;
    return appConfig->current().realHealth;
}
}

ConnectionSelfCheck::ConnectionSelfCheck(Clock& clock, QList<QSslCertificate> extraCaCertificates,
                                         const ConnectivityPolicyService* policy, const AppConfigService* appConfig,
                                         NoTrafficSignals& noTraffic, Hooks hooks, QObject* parent)
    : QObject(parent),
      m_clock(clock),
      m_extraCaCertificates(std::move(extraCaCertificates)),
      m_policy(policy),
      m_appConfig(appConfig),
      m_noTraffic(noTraffic),
      m_hooks(std::move(hooks))
{
}

ConnectionSelfCheck::~ConnectionSelfCheck() = default;

// The timers are first created in start(), hence the null checks. The grace pause counts as active
// although no probe has run yet.
bool ConnectionSelfCheck::active() const
{
    return (m_graceTimer && m_graceTimer->isActive()) || (m_timer && m_timer->isActive());
}

// Prevents further ticks but does not cancel a run that is waiting for a probe; that run ends by
// itself if it finds the generation moved. The counters keep their values until start() resets
// them.
void ConnectionSelfCheck::stop()
{
    if (m_graceTimer) m_graceTimer->stop();
    if (m_timer) m_timer->stop();
}

void ConnectionSelfCheck::start()
{
    stop();
    // m_lastAutoSwitchAtMono is not reset with these, so the threshold decision still sees a
    // switch made under an earlier connection.
    m_probeFailCount = 0;
    m_autoSwitchInFlight = false;
    m_probePassedSinceStart = false;
    const std::optional<qint64> generation = m_hooks.connection();
    if (!generation) return;

    auto run = std::make_shared<Run>();
    run->generation = *generation;
    // The policy is copied once, so a refresh during the connection has no effect until the next
    // start(). The health section, in contrast, is read again by each run.
    run->policy = policyValues(m_policy);
    if (!selfcheck::selfCheckRuns(run->policy, realHealthOf(m_appConfig))) return;

    const std::shared_ptr<const Run> shared = run;
    const qint64 interval = selfcheck::intervalMs(run->policy);
    // Must exist before the grace timer fires, because the grace callback starts it. With a grace
    // of 10 s and an interval of 20 s the runs begin at 10, 30 and 50 s.
    m_timer = m_clock.createTimer(
        [this, shared]() { startDetached(_runOnce(shared), QStringLiteral("впн: самопроверка связи")); });
    m_graceTimer = m_clock.createTimer(
        [this, shared, interval]() {
            // The periodic timer first: a run that ends the connection stops it for good.
            m_timer->start(interval);
            startDetached(_runOnce(shared), QStringLiteral("впн: самопроверка связи"));
        },
        true);
    m_graceTimer->start(selfcheck::graceMs(run->policy));
}

QCoro::Task<> ConnectionSelfCheck::_runOnce(std::shared_ptr<const Run> run)
{
    // A run of an earlier connection never counts for the current one.
    const auto current = [this, run]() { return m_hooks.connection() == run->generation; };
    if (!current()) co_return;
    QPointer<ConnectionSelfCheck> self(this);

    // Comes before the probes, so an expired subscription ends the session and is not counted as a
    // failed run.
    if (m_hooks.subscriptionExpired()) {
        m_hooks.log(QStringLiteral("connectivity probe: subscription expired mid-session — tearing down tunnel"));
        m_hooks.endExpired();
        co_return;
    }

    // Taken once per run, so its URLs are all requested over the same path and judged by the same
    // settings.
    const Connection connection = m_hooks.describe();
    const selfcheck::RunSettings settings = selfcheck::runSettings(run->policy, realHealthOf(m_appConfig),
                                                                   connection.onionProfile, connection.xrayVariant);
    bool passed = false;
    // One passing URL is enough and the rest are skipped. They are tried one after another, so
    // three URLs with a 5 s limit can take 15 s. An empty list would count as a failed run.
    for (int i = 0; i < settings.urls.size(); ++i) {
        const QUrl url = settings.urls.at(i);
        const bool ok =
            co_await _probeOneUrl(settings.marker, settings.minBytes, connection.proxyPort, settings.timeoutMs, url);
        // self has to be tested first, because current() reads the hooks through this. A result
        // for an older generation is dropped without touching the counters.
        if (!self || !current()) co_return;
        if (ok) {
            if (const auto line = selfcheck::backupProbeLogLine(url, i, int(settings.urls.size()))) m_hooks.log(*line);
            passed = true;
            break;
        }
    }

    // A pass clears the count, so only failures in a row add up: fail, fail, pass, fail leaves it
    // at 1.
    if (passed) {
        m_probeFailCount = 0;
        m_probePassedSinceStart = true;
        m_hooks.passed();
        m_autoSwitchInFlight = false;
        co_return;
    }
    ++m_probeFailCount;
    if (!selfcheck::reachesThreshold(m_probeFailCount, settings.threshold, m_autoSwitchInFlight)) co_return;
    _thresholdDecision(settings.threshold);
}

void ConnectionSelfCheck::_thresholdDecision(int threshold)
{
    // The hook supplies what the connection knows; the lines below add the self-check's own
    // counters and times to it.
    selfcheck::ThresholdInput in = m_hooks.thresholdInput();
    in.threshold = threshold;
    in.failCount = m_probeFailCount;
    in.probePassedSinceStart = m_probePassedSinceStart;
    in.lastAutoSwitchAtMs = m_lastAutoSwitchAtMono;
    in.nowMs = m_clock.monotonicMs();
    // On a switch this flag stays set after the return, until a run passes or start() clears it.
    // Without a switch the decision's inFlightAfter replaces it below. The onion profile leaves
    // the flag alone.
    if (!in.onionProfile) m_autoSwitchInFlight = true;

    const selfcheck::ThresholdDecision d = selfcheck::decideThreshold(in);
    m_hooks.log(d.logLine);
    if (d.outcome == selfcheck::ThresholdOutcome::switchVariant) {
        // Stored before the hook runs, since the hook may replace the connection this check
        // belongs to.
        m_lastAutoSwitchAtMono = in.nowMs;
        m_hooks.switchVariant(in, d);
        return;
    }
    if (d.resetFailCount) m_probeFailCount = 0;
    if (!in.onionProfile) m_autoSwitchInFlight = d.inFlightAfter;
}

// True only for a 2xx answer whose body passes the marker and size check. The arguments are taken
// by value because they must outlive the suspension at the request.
QCoro::Task<bool> ConnectionSelfCheck::_probeOneUrl(QString marker, qint64 minBytes, std::optional<int> port,
                                                    qint64 timeoutMs, QUrl url)
{
    const QString target = url.toString();
    if (port) m_hooks.log(QStringLiteral("connectivity probe: proxy path via 127.0.0.1:%1 → ").arg(*port) + target);
    else m_hooks.log(QStringLiteral("connectivity probe: TUN direct → ") + target);

    HttpClientOptions o;
    o.connectTimeoutMs = int(timeoutMs);
    o.sendTimeoutMs = int(timeoutMs);
    o.receiveTimeoutMs = int(timeoutMs);
    o.validateStatus = statusBelow(500);
    o.responseType = ResponseType::bytes;
    if (port) o.proxy = HttpProxyRule::loopback(quint16(*port));
    o.extraCaCertificates = m_extraCaCertificates;
    HttpClient client(o, m_clock);

    // The whole request, not only each of its stages, ends within the time-out.
    HttpRequest request;
    request.path = target;
    CancelToken token = request.cancelToken;
    // The stage limits alone could add up: 5 s each to connect, send and receive make 15 s. This
    // timer cancels the whole request after 5 s.
    std::unique_ptr<ClockTimer> bound =
        m_clock.createTimer([token]() mutable { token.cancel(QStringLiteral("probe timed out")); }, true);
    bound->start(timeoutMs);
    QPointer<ConnectionSelfCheck> self(this);
    bool passed = false;
    try {
        const HttpResponse response = co_await client.send(request);
        bound->stop();
        // A status outside 2xx that arrives as a response, such as 404, fails the probe without a
        // log line and without a note to m_noTraffic.
        if (response.status >= 200 && response.status <= 299) {
            const std::optional<QString> failure = selfcheck::bodyCheckFailure(response.body, marker, minBytes);
            passed = !failure;
            if (failure && self) m_hooks.log(*failure);
        }
    } catch (const HttpError& error) {
        bound->stop();
        if (self) {
            m_hooks.log(QStringLiteral("connectivity probe: ") + target + QStringLiteral(" failed — ")
                        + QString::fromUtf8(error.what()));
            m_noTraffic.noteProbeFailure(error, port.has_value());
        }
    } catch (const std::exception& error) {
        bound->stop();
        if (self) {
            const QString text = QString::fromUtf8(error.what());
            m_hooks.log(QStringLiteral("connectivity probe: ") + target + QStringLiteral(" failed — ") + text);
            m_noTraffic.noteProbeFailure(text, port.has_value());
        }
    }
    co_return passed;
}

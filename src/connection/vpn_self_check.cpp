// The self-check of a live connection: real requests through the tunnel at an interval,
// and on the smart profile the switch to the next variant once too many runs failed.
#include "profiles/server_profile.h"
#include "backend/app_config_service.h"
#include "account/auth_service.h"
#include "connection/connectivity_policy.h"
#include "profiles/profiles_service.h"
#include "connection/self_check_policy.h"
#include "connection/vpn_service.h"
#include "core/async.h"

// What every run of one connection's self-check shares: the connection it belongs to and
// the policy taken when the check started.
struct VpnService::SelfCheckRun {
    qint64 generation = 0;
    std::optional<selfcheck::PolicyValues> policy;
};

namespace {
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

bool trafficVolumeCut(VpnProfile profile, bool serverOnlyMode, std::optional<double> remainingGb)
{
    return profile == VpnProfile::hardBypass && !serverOnlyMode && remainingGb && *remainingGb <= 0;
}

bool VpnService::selfCheckActive() const
{
    return (m_selfCheckGraceTimer && m_selfCheckGraceTimer->isActive())
        || (m_selfCheckTimer && m_selfCheckTimer->isActive());
}

void VpnService::_stopConnectivitySelfCheck()
{
    if (m_selfCheckGraceTimer) m_selfCheckGraceTimer->stop();
    if (m_selfCheckTimer) m_selfCheckTimer->stop();
}

void VpnService::_startConnectivitySelfCheck()
{
    _stopConnectivitySelfCheck();
    m_probeFailCount = 0;
    m_autoSwitchInFlight = false;
    m_probePassedSinceStart = false;

    auto run = std::make_shared<SelfCheckRun>();
    run->generation = m_connectGeneration;
    run->policy = policyValues(m_connectivityPolicy);
    if (!selfcheck::selfCheckRuns(run->policy, realHealthOf(m_appConfig))) return;

    const std::shared_ptr<const SelfCheckRun> shared = run;
    const qint64 interval = selfcheck::intervalMs(run->policy);
    m_selfCheckTimer = m_clock.createTimer([this, shared]() {
        startDetached(_runConnectivityProbe(shared), QStringLiteral("впн: самопроверка связи"));
    });
    m_selfCheckGraceTimer = m_clock.createTimer(
        [this, shared, interval]() {
            // The periodic timer first: a run that ends the connection stops it for good.
            m_selfCheckTimer->start(interval);
            startDetached(_runConnectivityProbe(shared), QStringLiteral("впн: самопроверка связи"));
        },
        true);
    m_selfCheckGraceTimer->start(selfcheck::graceMs(run->policy));
}

QCoro::Task<> VpnService::_runConnectivityProbe(std::shared_ptr<const SelfCheckRun> run)
{
    // A run of an earlier connection never counts for the current one.
    const auto current = [this, run]() {
        return m_status == VpnStatus::connected && run->generation == m_connectGeneration;
    };
    if (!current()) co_return;
    const std::shared_ptr<bool> alive = m_alive;

    const std::optional<AuthUser>& user = m_auth.user();
    if (user && user->isSubscriptionExpired()) {
        _log(QStringLiteral("connectivity probe: subscription expired mid-session — tearing down tunnel"));
        startDetached(disconnect(), QStringLiteral("впн: отключение при истёкшей подписке"));
        co_return;
    }

    const bool onion = m_profile == VpnProfile::onion && !m_serverOnlyMode;
    const bool xray = m_currentVariant && m_currentVariant->engine == VpnEngineKind::xray;
    const selfcheck::RunSettings settings = selfcheck::runSettings(run->policy, realHealthOf(m_appConfig), onion, xray);

    bool passed = false;
    for (int i = 0; i < settings.urls.size(); ++i) {
        const QUrl url = settings.urls.at(i);
        const bool ok = co_await _probeOneUrl(settings.marker, settings.minBytes, m_localProxyPort, settings.timeoutMs, url);
        if (!*alive || !current()) co_return;
        if (ok) {
            if (const auto line = selfcheck::backupProbeLogLine(url, i, int(settings.urls.size()))) _log(*line);
            passed = true;
            break;
        }
    }

    if (passed) {
        m_probeFailCount = 0;
        m_probePassedSinceStart = true;
        m_observations.noTraffic().reset();
        if (m_currentVariant && m_currentVariant->id != QLatin1String("legacy"))
            m_variants.remember(_modeKey(), m_currentVariant->id);
        m_autoSwitchInFlight = false;
        co_return;
    }
    ++m_probeFailCount;
    if (!selfcheck::reachesThreshold(m_probeFailCount, settings.threshold, m_autoSwitchInFlight)) co_return;
    _thresholdDecision(settings.threshold);
}

void VpnService::_thresholdDecision(int threshold)
{
    const QString mode = _modeKey();
    selfcheck::ThresholdInput in;
    in.onionProfile = m_profile == VpnProfile::onion && !m_serverOnlyMode;
    if (m_profiles)
        if (const std::optional<ServerProfile> entry = m_profiles->byMode(mode)) in.smartProfile = entry->isSmart();
    in.modeKey = mode;
    in.threshold = threshold;
    in.failCount = m_probeFailCount;
    if (m_currentBundle) in.bundleVariantIds = m_currentBundle->variantIds();
    if (m_currentVariant) in.currentVariantId = m_currentVariant->id;
    in.probePassedSinceStart = m_probePassedSinceStart;
    in.lastAutoSwitchAtMs = m_lastAutoSwitchAtMono;
    in.nowMs = m_clock.monotonicMs();
    if (!in.onionProfile) m_autoSwitchInFlight = true;

    const selfcheck::ThresholdDecision d = selfcheck::decideThreshold(in);
    _log(d.logLine);
    if (d.outcome == selfcheck::ThresholdOutcome::switchVariant) {
        ConnectivityReportValues report;
        report.outcome = QStringLiteral("no_traffic");
        report.probeFails = m_probeFailCount;
        report.profile = mode;
        report.switchedTo = mode;
        report.switchedToVariant = d.nextVariantId;
        report.userAction = QStringLiteral("auto");
        report.variant = in.currentVariantId;
        report.kind = QStringLiteral("no_traffic");
        report.errorCode = _noTrafficReason();
        _reportConnectivityIssue(report);
        m_variants.setNext(d.nextVariantId);
        m_lastAutoSwitchAtMono = in.nowMs;
        startDetached(reconnect(), QStringLiteral("впн: переподключение на другой вариант"));
        return;
    }
    if (d.resetFailCount) m_probeFailCount = 0;
    if (!in.onionProfile) m_autoSwitchInFlight = d.inFlightAfter;
}

bool VpnService::_isAutoSwitchThrottled() const
{
    return selfcheck::isAutoSwitchThrottled(m_probePassedSinceStart, m_lastAutoSwitchAtMono, m_clock.monotonicMs());
}

QCoro::Task<bool> VpnService::_probeOneUrl(QString marker, qint64 minBytes, std::optional<int> port, qint64 timeoutMs,
                                           QUrl url)
{
    const QString target = url.toString();
    if (port) _log(QStringLiteral("connectivity probe: proxy path via 127.0.0.1:%1 → ").arg(*port) + target);
    else _log(QStringLiteral("connectivity probe: TUN direct → ") + target);

    HttpClientOptions o;
    o.connectTimeoutMs = int(timeoutMs);
    o.sendTimeoutMs = int(timeoutMs);
    o.receiveTimeoutMs = int(timeoutMs);
    o.validateStatus = statusBelow(500);
    o.responseType = ResponseType::bytes;
    if (port) o.proxy = HttpProxyRule::loopback(quint16(*port));
    o.extraCaCertificates = m_options.extraCaCertificates;
    HttpClient client(o, m_clock);

    // The whole request, not only each of its stages, ends within the time-out.
    HttpRequest request;
    request.path = target;
    CancelToken token = request.cancelToken;
    std::unique_ptr<ClockTimer> bound =
        m_clock.createTimer([token]() mutable { token.cancel(QStringLiteral("probe timed out")); }, true);
    bound->start(timeoutMs);
    const std::shared_ptr<bool> alive = m_alive;
    bool passed = false;
    try {
        const HttpResponse response = co_await client.send(request);
        bound->stop();
        if (response.status >= 200 && response.status <= 299) {
            const std::optional<QString> failure = selfcheck::bodyCheckFailure(response.body, marker, minBytes);
            passed = !failure;
            if (failure && *alive) _log(*failure);
        }
    } catch (const HttpError& error) {
        bound->stop();
        if (*alive) {
            _log(QStringLiteral("connectivity probe: ") + target + QStringLiteral(" failed — ")
                 + QString::fromUtf8(error.what()));
            m_observations.noTraffic().noteProbeFailure(error, port.has_value());
        }
    } catch (const std::exception& error) {
        bound->stop();
        if (*alive) {
            const QString text = QString::fromUtf8(error.what());
            _log(QStringLiteral("connectivity probe: ") + target + QStringLiteral(" failed — ") + text);
            m_observations.noTraffic().noteProbeFailure(text, port.has_value());
        }
    }
    co_return passed;
}

QString VpnService::_noTrafficReason() const
{
    const std::optional<bool> available = m_networkAvailable ? m_networkAvailable() : std::nullopt;
    const std::optional<AuthUser>& user = m_auth.user();
    const bool volumeCut = trafficVolumeCut(m_profile, m_serverOnlyMode.has_value(),
                                            user ? user->xhttpRemainingGb : std::nullopt);
    return noTrafficReason(available, m_observations.noTraffic(), volumeCut);
}

#include "connection/self_check_policy.h"

#include <algorithm>

namespace selfcheck {

bool selfCheckRuns(const std::optional<PolicyValues>& policy, const std::optional<RealHealth>& realHealth)
{
    return (policy && policy->enabled) || realHealth.has_value();
}

qint64 graceMs(const std::optional<PolicyValues>& policy) { return policy ? policy->graceMs : kDefaultGraceMs; }

qint64 intervalMs(const std::optional<PolicyValues>& policy) { return policy ? policy->probeIntervalMs : kDefaultIntervalMs; }

RunSettings runSettings(const std::optional<PolicyValues>& policy, const std::optional<RealHealth>& realHealth,
                        bool onionProfile, bool xrayVariant)
{
    RunSettings s;
    if (realHealth) {
        s.urls = xrayVariant && !realHealth->probeUrlsInsecure.isEmpty() ? realHealth->probeUrlsInsecure : realHealth->probeUrls;
        s.timeoutMs = realHealth->timeoutSec * 1000;
        s.minBytes = realHealth->minBytes;
        s.marker = realHealth->bodyContains;
    } else if (policy) {
        s.urls = {policy->probeUrl};
        s.timeoutMs = policy->probeTimeoutMs;
    }
    s.threshold = policy ? policy->failThreshold : kDefaultFailThreshold;
    if (onionProfile) {
        // Tor is slow: three times the whole seconds, never below 15 s; three more failures allowed.
        s.timeoutMs = std::max(kOnionMinTimeoutMs, (s.timeoutMs / 1000) * 3 * 1000);
        s.threshold += kOnionExtraFailures;
    }
    return s;
}

std::optional<QString> backupProbeLogLine(const QUrl& url, int index, int urlCount)
{
    if (index <= 0) return std::nullopt;
    return QStringLiteral("connectivity probe: ok via ") + url.toString() + QStringLiteral(" (backup #")
        + QString::number(index) + QStringLiteral(" in pool of ") + QString::number(urlCount)
        + QStringLiteral(" — primary(ies) failed but tunnel itself is healthy, no cascade needed)");
}

std::optional<QString> bodyCheckFailure(const QByteArray& body, const QString& marker, qint64 minBytes)
{
    const qint64 size = body.size();
    if (size < minBytes)
        return QStringLiteral("connectivity probe: body-check fail (got %1B, need %2)").arg(size).arg(minBytes);
    if (!marker.isEmpty() && !QString::fromUtf8(body).contains(marker))
        return QStringLiteral("connectivity probe: body-check fail (marker \"%1\" not found in %2B)").arg(marker).arg(size);
    return std::nullopt;
}

bool reachesThreshold(int failCount, int threshold, bool decisionInFlight)
{
    return failCount >= threshold && !decisionInFlight;
}

bool isAutoSwitchThrottled(bool probePassedSinceStart, std::optional<qint64> lastAutoSwitchAtMs, qint64 nowMs)
{
    if (!probePassedSinceStart || !lastAutoSwitchAtMs) return false;
    const qint64 elapsed = nowMs - *lastAutoSwitchAtMs;
    return elapsed >= 0 && elapsed < kAutoSwitchCooldownMs;
}

ThresholdDecision decideThreshold(const ThresholdInput& in)
{
    ThresholdDecision d;
    const QString fails = QString::number(in.failCount);
    if (in.onionProfile) {
        d.outcome = ThresholdOutcome::onionBestEffort;
        d.logLine = QStringLiteral("connectivity probe: onion best-effort — ") + QString::number(in.threshold)
            + QStringLiteral(" probes flapped through Tor, not raising cascade/banner (Reality + Tor bootstrap still up).");
        d.resetFailCount = true;
        return d;
    }
    // Every ending below but the switch itself starts counting again and clears the flag.
    d.resetFailCount = true;
    if (!in.smartProfile) {
        d.outcome = ThresholdOutcome::notSmart;
        d.logLine = QStringLiteral("auto-switching disabled for ") + in.modeKey
            + QStringLiteral(" (owner-invariant: only «Умный выбор» может менять серверы внутри себя). ") + fails
            + QStringLiteral(" probe fail(s) logged only, no cascade / no banner.");
        return d;
    }
    const QString current = in.currentVariantId.value_or(QString());
    if (!in.bundleVariantIds || current.isEmpty() || current == QLatin1String("legacy") || in.bundleVariantIds->size() < 2) {
        d.outcome = ThresholdOutcome::noNextVariant;
        d.logLine = QStringLiteral("variant-cascade: no next variant for smart-profile — ") + fails
            + QStringLiteral(" probe fail(s), log-only, no banner.");
        return d;
    }
    const QStringList& ids = *in.bundleVariantIds;
    const QString count = QString::number(ids.size());
    const qsizetype at = ids.indexOf(current);
    if (at < 0 || at + 1 >= ids.size()) {
        d.outcome = ThresholdOutcome::bundleExhausted;
        d.logLine = QStringLiteral("variant-cascade: bundle exhausted for ") + in.modeKey + QStringLiteral(" (active=")
            + current + QStringLiteral(", ") + count
            + QStringLiteral(" total). Per owner-invariant (no auto profile-switching) — log-only, no mode-hop, no banner. "
                             "User will decide next step manually.");
        return d;
    }
    if (isAutoSwitchThrottled(in.probePassedSinceStart, in.lastAutoSwitchAtMs, in.nowMs)) {
        d.outcome = ThresholdOutcome::throttled;
        d.resetFailCount = false;
        d.logLine = QStringLiteral("variant-cascade: throttled (last auto-switch ")
            + QString::number((in.nowMs - *in.lastAutoSwitchAtMs) / 1000) + QStringLiteral("s ago, cooldown ")
            + QString::number(kAutoSwitchCooldownMs / 1000) + QStringLiteral("s) — waiting");
        return d;
    }
    d.outcome = ThresholdOutcome::switchVariant;
    d.resetFailCount = false;
    d.inFlightAfter = true;
    d.nextVariantId = ids.at(at + 1);
    d.logLine = QStringLiteral("variant-cascade: ") + in.modeKey + u'/' + current + QStringLiteral(" → ") + in.modeKey
        + u'/' + d.nextVariantId + QStringLiteral(" (bundle-driven, ") + count + QStringLiteral(" variants)");
    return d;
}

}

#pragma once
// Pure rules of the connection self-check: its settings from the connectivity policy and
// the real-traffic health section, the body check, the auto-switch cool-down and the
// decision taken when failed runs reach the threshold. No state, no I/O.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "backend/app_config.h"

namespace selfcheck {

constexpr qint64 kDefaultGraceMs = 10000;
constexpr qint64 kDefaultIntervalMs = 20000;
constexpr qint64 kDefaultTimeoutMs = 5000;
constexpr int kDefaultFailThreshold = 3;
constexpr qint64 kOnionMinTimeoutMs = 15000;
constexpr int kOnionExtraFailures = 3;
constexpr qint64 kAutoSwitchCooldownMs = 120000;

// What the self-check reads of the connectivity policy (durations in milliseconds).
struct PolicyValues {
    bool enabled = false;
    QUrl probeUrl;
    qint64 probeIntervalMs = kDefaultIntervalMs;
    qint64 probeTimeoutMs = kDefaultTimeoutMs;
    int failThreshold = kDefaultFailThreshold;
    qint64 graceMs = kDefaultGraceMs;
};

// Whether a connection gets a self-check: an enabled policy or a health section.
bool selfCheckRuns(const std::optional<PolicyValues>& policy, const std::optional<RealHealth>& realHealth);
// The pause before the first run and the interval of the runs (the policy's, else 10 s and 20 s).
qint64 graceMs(const std::optional<PolicyValues>& policy);
qint64 intervalMs(const std::optional<PolicyValues>& policy);

// The settings of one run, read anew for every run.
struct RunSettings {
    QList<QUrl> urls;
    qint64 timeoutMs = kDefaultTimeoutMs;
    qint64 minBytes = 0;
    QString marker;
    int threshold = kDefaultFailThreshold;
    // A body check is needed: the answer body must be read and checked.
    bool needsBodyCheck() const { return minBytes > 0 || !marker.isEmpty(); }
};
RunSettings runSettings(const std::optional<PolicyValues>& policy, const std::optional<RealHealth>& realHealth,
                        bool onionProfile, bool xrayVariant);

// The "ok via" log line when the passing URL was not the first (index is zero-based), else none.
std::optional<QString> backupProbeLogLine(const QUrl& url, int index, int urlCount);

// Checks an answer body; none when it passes, else the log line of the failure.
std::optional<QString> bodyCheckFailure(const QByteArray& body, const QString& marker, qint64 minBytes);

// Whether a failed run takes the threshold decision.
bool reachesThreshold(int failCount, int threshold, bool decisionInFlight);

// True while the cool-down after the last automatic switch runs. Times in milliseconds of
// one clock; the monotonic clock keeps a wall clock set back from holding the switch.
bool isAutoSwitchThrottled(bool probePassedSinceStart, std::optional<qint64> lastAutoSwitchAtMs, qint64 nowMs);

enum class ThresholdOutcome {
    onionBestEffort, // log, count reset; nothing else
    notSmart,        // log, count reset, in-flight cleared
    noNextVariant,   // log, count reset, in-flight cleared
    throttled,       // log, in-flight cleared, count kept (every later failed run asks again)
    switchVariant,   // log, report, override = next, last switch = now, reconnect; in-flight stays set
    bundleExhausted, // log, count reset, in-flight cleared
};

struct ThresholdInput {
    bool onionProfile = false;
    bool smartProfile = false; // the manifest entry of the mode key has the category "smart"
    QString modeKey;
    int threshold = kDefaultFailThreshold;
    int failCount = 0;
    // Variant ids of the current bundle in order; none when there is no bundle.
    std::optional<QStringList> bundleVariantIds;
    std::optional<QString> currentVariantId;
    bool probePassedSinceStart = false;
    std::optional<qint64> lastAutoSwitchAtMs;
    qint64 nowMs = 0;
};

struct ThresholdDecision {
    ThresholdOutcome outcome = ThresholdOutcome::notSmart;
    QString logLine;
    QString nextVariantId; // set for switchVariant
    // What becomes of the service's counters.
    bool resetFailCount = false;
    bool inFlightAfter = false;
};

ThresholdDecision decideThreshold(const ThresholdInput& input);

}

// The connection manager's side of the self-check: what a run needs to know of the
// connection, and what its outcomes do to it.
#include "account/auth_service.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "profiles/profiles_service.h"
#include "profiles/server_profile.h"

// Supplies the self-check with the facts of the current connection and carries out what it
// decides. The check reaches the service through hooks, which read the state at the moment they
// are called, so a run sees the present variant and profile and not those at construction. A pass
// remembers the variant for its mode; a switch decision reports the failure, sets the next variant
// and reconnects.
bool trafficVolumeCut(VpnProfile profile, bool serverOnlyMode, std::optional<double> remainingGb)
{
    // An unknown remainder is not a cut: nullopt gives false, 0.5 GB gives false, 0 GB or less
    // gives true.
    return profile == VpnProfile::hardBypass && !serverOnlyMode && remainingGb && *remainingGb <= 0;
}

ConnectionSelfCheck::Hooks VpnService::_selfCheckHooks()
{
    ConnectionSelfCheck::Hooks hooks;
    hooks.connection = [this] { return _liveGeneration(); };
    hooks.describe = [this] {
        ConnectionSelfCheck::Connection c;
        c.onionProfile = m_state.profile == VpnProfile::onion && !m_state.serverOnlyMode;
        c.xrayVariant = m_state.currentVariant && m_state.currentVariant->engine == VpnEngineKind::xray;
        c.proxyPort = m_state.localProxyPort;
        return c;
    };
    hooks.subscriptionExpired = [this] {
        const std::optional<AuthUser>& user = m_auth.user();
        return user && user->isSubscriptionExpired();
    };
    hooks.endExpired = [this] { startDetached(disconnect(), QStringLiteral("впн: отключение при истёкшей подписке")); };
    hooks.passed = [this] {
        // A pass wipes the evidence of missing traffic, so a later failure is explained by its own
        // findings.
        m_observations.noTraffic().reset();
        // The id "legacy" is left out, so a pass on it does not replace the variant remembered for
        // this mode.
        if (m_state.currentVariant && m_state.currentVariant->id != QLatin1String("legacy"))
            m_variants.remember(_modeKey(), m_state.currentVariant->id);
    };
    hooks.thresholdInput = [this] {
        selfcheck::ThresholdInput in;
        const QString mode = _modeKey();
        in.onionProfile = m_state.profile == VpnProfile::onion && !m_state.serverOnlyMode;
        // Without the profiles service, or without an entry for this mode, smartProfile keeps its
        // default.
        if (m_profiles)
            if (const std::optional<ServerProfile> entry = m_profiles->byMode(mode)) in.smartProfile = entry->isSmart();
        in.modeKey = mode;
        if (m_currentBundle) in.bundleVariantIds = m_currentBundle->variantIds();
        if (m_state.currentVariant) in.currentVariantId = m_state.currentVariant->id;
        return in;
    };
    hooks.switchVariant = [this](const selfcheck::ThresholdInput& in, const selfcheck::ThresholdDecision& d) {
        _switchVariantAfterNoTraffic(in, d);
    };
    hooks.log = [this](const QString& line) { _log(line); };
    return hooks;
}

void VpnService::_switchVariantAfterNoTraffic(const selfcheck::ThresholdInput& in,
                                              const selfcheck::ThresholdDecision& decision)
{
    ConnectivityReportValues report;
    report.outcome = QStringLiteral("no_traffic");
    report.probeFails = in.failCount;
    report.profile = in.modeKey;
    // The profile stays the same on both sides of this switch; only the variant changes, as from
    // "a" to "b" within one mode.
    report.switchedTo = in.modeKey;
    report.switchedToVariant = decision.nextVariantId;
    report.userAction = QStringLiteral("auto");
    report.variant = in.currentVariantId;
    report.kind = QStringLiteral("no_traffic");
    report.errorCode = noTrafficReason();
    // Goes before the reconnect, whose disconnect clears the current variant and bundle that the
    // report reads.
    _reportConnectivityIssue(report);
    // Set before the reconnect starts, so the choice is already in place when the new attempt
    // looks for a variant.
    m_variants.setNext(decision.nextVariantId);
    startDetached(reconnect(), QStringLiteral("впн: переподключение на другой вариант"));
}

QString VpnService::noTrafficReason() const
{
    // Without the hook the network state is unknown, which is passed on as nullopt and not as
    // "unavailable".
    const std::optional<bool> available = m_networkAvailable ? m_networkAvailable() : std::nullopt;
    const std::optional<AuthUser>& user = m_auth.user();
    const bool volumeCut = trafficVolumeCut(m_state.profile, m_state.serverOnlyMode.has_value(),
                                            user ? user->xhttpRemainingGb : std::nullopt);
    // The leading :: picks the free function; the bare name would find this member, which hides
    // it.
    return ::noTrafficReason(available, m_observations.noTraffic(), volumeCut);
}

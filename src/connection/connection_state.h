#pragma once
// The connection manager's state as one value: what the screens, the tray, the reports and
// the tests read of the connection and its current attempt. VpnService::state() gives a
// snapshot; VpnService::stateChanged carries the new one whenever it differs from the last.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "connection/variant_cascade.h"
#include "profiles/vpn_bundle.h"
#include "profiles/vpn_profile.h"

enum class VpnStatus { disconnected, connecting, connected, error };
enum class ConnectingPhase { idle, tunnelStarting, probingServers, verifyRetrying };
QString vpnStatusName(VpnStatus status);

// What the connection manager sets itself.
struct ConnectionOwnState {
    VpnStatus status = VpnStatus::disconnected;
    ConnectingPhase connectingPhase = ConnectingPhase::idle;
    // The connect has been under way past the time the screens call it slow.
    bool connectingLong = false;
    // Counts connects and disconnects; a step of an older one finds it moved.
    qint64 connectGeneration = 0;
    VpnProfile profile = VpnProfile::main;
    // A server profile the app has no built-in pair for (then profile is main).
    std::optional<QString> serverOnlyMode;
    // The imported profile of the running session.
    std::optional<QString> activeManualProfileId;
    // The profile a switch under way goes to, as its title.
    std::optional<QString> pendingSwitchLabel;
    std::optional<QString> errorMessage;
    bool needsAdmin = false;
    std::optional<QString> deviceLimitMessage;
    std::optional<QString> verdictCode;
    qint64 uptimeMs = 0;
    std::optional<VpnVariant> currentVariant;
    std::optional<QString> currentTransport;
    std::optional<QString> displayedChannelTag;
    // The mode the backend served and the one asked for, when they differ.
    std::optional<QString> servedMode;
    std::optional<QString> askedMode;
    bool substitutionNoticeDismissed = false;
    bool usedStaleConfig = false;
    qint64 configAgeS = 0;
    QList<CascadeStep> cascadeSteps;
    // The computer has a connection other than a VPN.
    bool hasRealTransport = true;

    bool proxyMode = false;
    bool tlsFragmentOff = false;
    bool tlsFragmentUnsupported = false;
    bool tlsFragmentSuggestionDismissed = false;
    bool proxyFallbackSuggested = false;
    // The local port the engine listens on when it runs as a proxy.
    std::optional<int> localProxyPort;
    // The last attempt's engine was up, but the system proxy could not be pointed at it.
    bool systemProxyFailed = false;
    bool tunShimActive = false;

    bool operator==(const ConnectionOwnState&) const = default;
};

struct ConnectionState : ConnectionOwnState {
    // From the collaborators, as they are when the snapshot is taken.
    std::optional<QString> smartRollbackMode;
    // The last verify passed without an address from before to compare with.
    bool verifyUnbaselined = false;
    // Disconnects still stopping an engine or restoring the system proxy.
    bool tearingDown = false;

    // What the engine's output told about the current attempt.
    QHash<QString, int> realityFailCounts;
    std::optional<qint64> tcpDialMs;
    std::optional<qint64> tlsHandshakeMs;
    std::optional<QString> observedOutboundTag;
    std::optional<QString> observedSni;

    // Where the traffic leaves: the countries offered, the choice for the next countries
    // connect (else the first offered), and the outbounds shown on the running engine.
    QStringList availableCountries;
    bool countriesLoading = false;
    std::optional<QString> pickedCountry;
    std::optional<QString> countryOutboundTag;
    std::optional<QString> manualOutboundTag;
    QHash<QString, std::optional<int>> outboundLatencies;
    std::optional<QDateTime> lastLatencyAt;

    // The self-check of the live connection.
    bool selfCheckActive = false;
    int probeFailCount = 0;
    bool probePassedSinceStart = false;

    bool active() const { return status == VpnStatus::connected || status == VpnStatus::connecting; }
    qint64 uptimeSeconds() const { return uptimeMs / 1000; }
    QString errorText() const { return errorMessage.value_or(QString()); }
    bool proxyCaptureActive() const { return localProxyPort.has_value(); }
    bool showsProxyIndicator() const { return proxyMode || localProxyPort.has_value(); }

    bool operator==(const ConnectionState&) const = default;
};

#pragma once
// The connection manager: turns a connect request into a running engine whose traffic is
// proven to leave through it, falls over between the variants of a bundle, remembers what
// worked, points the system proxy at a local port when the engine runs as a proxy, and
// tells the backend and the telemetry what went wrong.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QUrl>
#include <QSet>
#include <QSslCertificate>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "profiles/vpn_bundle.h"
#include "profiles/vpn_profile.h"
#include "net/http_client.h"
#include "engines/clash_api.h"
#include "connection/connection_log.h"
#include "connection/connection_state.h"
#include "connection/connectivity_report.h"
#include "connection/failure_reasons.h"
#include "privacy/report_redaction.h"
#include "engines/singbox_observation.h"
#include "connection/subscription_fetch.h"
#include "connection/subscription_source.h"
#include "connection/variant_cascade.h"
#include "connection/variant_picker.h"
#include "connection/capture_verifier.h"
#include "connection/system_proxy_step.h"
#include "connection/outbound_selector.h"
#include "connection/engine_observations.h"
#include "connection/engine_supervisor.h"
#include "connection/connection_self_check.h"
#include "connection/vpn_telemetry.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/observable.h"
#include "profiles/transport_label.h"

namespace configpatch {
class Draft;
}
class AppConfigService;
class AuthService;
class BackendHost;
class ConnectionHistoryService;
class ConnectivityPolicyService;
class DeviceSignature;
class ProfilesService;
class SettingsService;
class StorageService;
class VpnPlatform;
struct EngineConfig;

// How one bring-up of a configuration ended.
enum class TunnelBringUpResult { verified, startFailed, tunnelNotCapturing, cancelled };
struct TunnelBringUp {
    int attempts = 0;
    TunnelBringUpResult result = TunnelBringUpResult::startFailed;
};

// The start-error class of an engine's last error ("permission_denied", "config_invalid", ...).
QString categoriseStartError(const std::optional<QString>& lastError);

// The paid traffic of the hard-bypass profile is used up: the account names a remaining
// volume and it is not above zero.
bool trafficVolumeCut(VpnProfile profile, bool serverOnlyMode, std::optional<double> remainingGb);


struct VpnServiceOptions {
    // The IP-echo trace page ("…/cdn-cgi/trace"); its "ip=" line is the caller's address.
    QString traceUrl;
    QList<QSslCertificate> extraCaCertificates;
    // Where the local proxy prefers to listen, then the nearby ports tried once each.
    int preferredProxyPort = 2080;
    QList<int> fallbackProxyPorts = {2081, 2082, 2083, 2084};
    // The control API of the sing-box runner (the product keeps 127.0.0.1:9090).
    QString controlApiBase = ClashApiClient::kBaseUrl;
    // The address the engine's latency test fetches through each outbound.
    QString delayTestUrl = ClashApiClient::kDefaultDelayTestUrl;
    // Whether the sing-box executable is at hand (the pipe scheme needs it).
    std::function<bool()> singboxAvailable;
    // The operating system's current connection kinds ("wifi", "ethernet", "vpn", "none", ...).
    std::function<QStringList()> connectionKinds;

    static VpnServiceOptions defaults();
};

// What the connection manager works with. The references are required; a pointer or
// function left empty means the platform or the test has none.
struct VpnServiceDeps {
    AuthService& auth;
    BackendHost& host;
    StorageService& storage;
    VpnPlatform& mainEngine;
    Clock& clock = Clock::system();
    VpnPlatform* xray = nullptr;
    ConnectionHistoryService* history = nullptr;
    SettingsService* settings = nullptr;
    AppConfigService* appConfig = nullptr;
    ConnectivityPolicyService* connectivityPolicy = nullptr;
    ProfilesService* profiles = nullptr;
    TelemetrySink telemetry = {};
    // The current kind of network ("wifi", "ethernet", ...) and whether there is one.
    std::function<QString()> networkKind = {};
    std::function<std::optional<bool>()> networkAvailable = {};
    // Awaited before a bundle is fetched: the backend is told the device's key when it has
    // not been yet (or the telling under way ends).
    std::function<QCoro::Task<>()> deviceRegistration = {};
    // A signed subscription request was answered 401: the backend is told the key again;
    // true when it took it, and the request is then sent once more.
    std::function<QCoro::Task<bool>()> deviceKeyRefused = {};
};

// The account connect (subscription, variants, bring-up, proof of capture), the imported
// connect, disconnect and the switches. Its state is one value, state(); stateChanged
// carries the new value whenever it differs from the one before, and Observable::changed()
// fires at the same moment for the listeners added with addListener.
class VpnService : public Observable {
    Q_OBJECT
public:
    using Options = VpnServiceOptions;

    explicit VpnService(VpnServiceDeps deps, Options options = Options::defaults(), QObject* parent = nullptr);
    ~VpnService() override;

    void setDeviceSignature(DeviceSignature& signature);

    // Operations.
    QCoro::Task<> bootstrap();
    QCoro::Task<> connect();
    QCoro::Task<> connectWithRawConfig(QString config, QString profileId);
    QCoro::Task<> disconnect();
    QCoro::Task<> reconnect();
    // Before the program ends: disconnects, then waits for every disconnect still stopping an
    // engine or restoring the system proxy.
    QCoro::Task<> shutdown();
    void selectProfile(VpnProfile profile);
    void selectProfileByMode(const QString& mode);
    QCoro::Task<> setProxyMode(bool on);
    QCoro::Task<> setTlsFragmentOff(bool on);
    void dismissDeviceLimit();
    void dismissTlsFragmentSuggestion();
    void dismissProxyFallbackSuggestion();
    void dismissProfileSubstitutionNotice();
    void onAuthChanged();
    void maybeAdoptServerDefault();
    // The connectivity monitor's latest connection kinds.
    void onConnectivityChanged(const QStringList& kinds);
    QCoro::Task<> flushQueuedReports();
    void reportSkippedProfiles(const QStringList& labels);

    // State.
    ConnectionState state() const;
    // How long the current connection has been up, as of now (0 when not connected). The
    // published state does not change each second for it.
    qint64 uptimeMs() const;
    qint64 connectingElapsedMs() const;
    // Why the current connection carries no traffic ("no_network", "volume_cut", ...).
    QString noTrafficReason() const;
    std::optional<QString> engineVersion() const;
    QCoro::Task<std::optional<QString>> lastEngineError();
    QStringList engineLogTail();
    RedactionContext redactionContext();
    QStringList recentLogTail() const { return m_log.recentLogTail(); }
    QStringList lastConnectAttemptLog() const { return m_log.lastConnectAttemptLog(); }

    // Supervision while connected.
    QCoro::Task<bool> engineAliveForWatchdog();
    QCoro::Task<> refreshLatencies();
    void onSingboxObservation(const SingboxLogObservation& observation);
    // Where the traffic leaves: the country of the countries profile, the server of the
    // manual profile. The live switches act on the running engine's selector.
    QCoro::Task<> prefetchCountries();
    QCoro::Task<> pickCountry(QString tag);
    QCoro::Task<bool> selectCountryOutbound(QString tag);
    QCoro::Task<std::optional<ProxySelectorState>> fetchManualOutboundList();
    QCoro::Task<bool> selectManualOutbound(QString tag);

signals:
    void stateChanged(const ConnectionState& state);
    void staleConfigEvent();
    void engineDiedEvent();
    void orphanProxyEvent();
    void failoverEvent(const QString& outboundTag);
    void profileSwitchFailure(const QString& label);
    void xhttpQuotaExhaustedEvent();
    void teardownsSettled();

private:
    // What the variant loop ended with.
    enum class LoopEnd { verified, cancelled, notCapturing, startFailed };
    struct Attempt;

    // State changes.
    // Emits stateChanged (and changed()) when the state differs from the one last emitted.
    void _publish();
    void _setError(const QString& message);
    void _markConnected();
    // The common start of an account or imported connect: status, attempt log, and the
    // state of the previous attempt cleared.
    void _beginConnecting(const QString& attemptLine);
    void _setConnectingPhase(ConnectingPhase phase);
    void _verdict(const QString& code);
    void _resetConnectingFeedback();
    void _startConnectingFeedback();
    void _startUptimeTimer();
    void _stopUptimeTimer();
    void _resetAttemptObservations();

    // Supervision.
    std::optional<qint64> _liveGeneration() const;
    EngineSupervisor::Hooks _supervisorHooks();
    bool _onChannelPolled(const QString& now, bool moved, bool switched);
    QCoro::Task<> _onEngineDied(qint64 generation);
    EngineObservations::Hooks _observationHooks();
    void _onTlsFragmentUnsupported();
    VpnPlatform& _connectionEngine();

    // Self-check and automatic variant switch.
    ConnectionSelfCheck::Hooks _selfCheckHooks();
    void _switchVariantAfterNoTraffic(const selfcheck::ThresholdInput& in, const selfcheck::ThresholdDecision& decision);
    bool _stillCurrent(qint64 generation) const;
    // Queued so listeners see it after the step that raised it.
    void _emitLater(std::function<void()> emitter);

    // Country and manual outbounds.
    OutboundSelector::Hooks _outboundHooks();
    void _startOutboundRestore();

    // Connect (account).
    QCoro::Task<> _connectAttempt(qint64 generation);
    void _beginAttempt(Attempt& attempt);
    // False when the attempt ended (refused, revoked or overtaken).
    QCoro::Task<bool> _fetchForAttempt(Attempt& attempt);
    void _endRefused(const Attempt& attempt, const QString& code);
    QCoro::Task<> _runAttempt(Attempt& attempt);
    // Caches a fetched text, or falls back to the cached one.
    QCoro::Task<bool> _settleBundleText(Attempt& attempt);
    bool _parseAttemptBundle(Attempt& attempt);
    QCoro::Task<> _endStartFailure(Attempt& attempt, const VpnVariant& variant);
    QCoro::Task<> _endVerified(Attempt& attempt, const VpnVariant& variant);
    void _reportVariantRescued(const Attempt& attempt, const VpnVariant& variant);
    QCoro::Task<LoopEnd> _variantLoop(Attempt& attempt);
    VpnVariant _enterChosenVariant(Attempt& attempt);
    // The account's patches of the variant's configuration.
    QCoro::Task<> _patchConfig(VpnVariant variant, configpatch::Draft& config);
    // Local port or pipe for the variant; sets them on the attempt.
    QCoro::Task<> _prepareTrafficPath(Attempt& attempt, VpnVariant variant, configpatch::Draft& config);
    // describeConfigNodes of the variant's configuration, kept for its text.
    ConfigNodeFacts _nodeFacts(const VpnVariant& variant) const;
    void _withSplitTunnel(configpatch::Draft& config, const VpnVariant& variant, bool pipe);
    // None when the loop goes on with the next variant.
    QCoro::Task<std::optional<LoopEnd>> _afterBringUp(Attempt& attempt, VpnVariant variant, TunnelBringUpResult result);
    QCoro::Task<bool> _advanceAfterFailure(Attempt& attempt, const VpnVariant& variant, VariantFailure failure,
                                          bool pause, std::optional<QString> errorClass,
                                          std::optional<QString> engineTail, bool tunShim);
    QList<VpnVariant> _allowedVariants(const VpnBundle& bundle) const;
    QString _modeKey() const;
    VpnProfile _bundleProfile() const;
    QCoro::Task<std::optional<VpnBundle>> _refetchFreshBundle(QString mode);
    Json _connectOkProps(const Attempt& attempt, const QString& variantId);
    // "vpn_connect_fail" with profile, host index, code, the extra fields and the duration.
    void _trackConnectFail(const Attempt& attempt, const QString& code, const Json& extra = Json::object());
    QCoro::Task<> _endCaptureFailure(Attempt& attempt, const VpnVariant& variant, bool withPort);

    // Subscription answers.
    void _afterFetch(const FetchedConfig& fetched);
    QCoro::Task<> _onDeviceRevoked(QString message);

    // Bring-up.
    QCoro::Task<TunnelBringUp> _bringUpTunnelWithRetry(EngineConfig config, VpnEngineKind engine,
                                                      std::optional<QString> preAddress, std::optional<int> port,
                                                      bool tunShim, int maxAttempts, qint64 generation);
    QCoro::Task<> _killStaleEngine(VpnEngineKind engine);
    QCoro::Task<QString> _shimFailureReason(VpnPlatform* runner);
    VpnPlatform& _runnerFor(VpnEngineKind engine);
    VpnPlatform* _otherRunner(VpnEngineKind engine);
    VpnEngineKind _currentEngine() const;
    VpnPlatform& _failurePlatform();
    VpnPlatform& _reportPlatform();
    QCoro::Task<> _stopEngines();
    QCoro::Task<> _connectRaw(QString config, QString profileId, qint64 generation);

    // Local proxy and system proxy.
    enum class SystemProxyStep { applied, overtaken, failed };
    // After a verified bring-up on a local port: points the system proxy at it. A newer
    // connect or a disconnect meanwhile rolls it back; a failed write also stops the engines.
    QCoro::Task<SystemProxyStep> _pointSystemProxyAt(int port, qint64 generation);
    QCoro::Task<int> _pickFreeProxyPort();
    QCoro::Task<> _restoreSystemProxy();
    QCoro::Task<> _cleanupOrphanSystemProxy();

    // Log, telemetry, reports.
    void _log(const QString& message);
    void _track(const QString& event, const Json& props);
    void _trackError(const QString& function, const QString& error, const QString& stack = {});
    Json _withConnectDiagnostics(Json props) const;
    std::optional<QString> _withCascadeSummary(const std::optional<QString>& detail) const;
    QString _engineForReport() const;
    QString _networkKind() const;
    void _reportConnectivityIssue(ConnectivityReportValues values);
    QStringList _privateNames();

    AuthService& m_auth;
    BackendHost& m_host;
    StorageService& m_storage;
    VpnPlatform& m_mainEngine;
    ConnectionHistoryService* m_history;
    VpnPlatform* m_xray;
    Clock& m_clock;
    Options m_options;
    SettingsService* m_settings;
    AppConfigService* m_appConfig;
    ProfilesService* m_profiles;
    ConnectivityPolicyService* m_connectivityPolicy;
    TelemetrySink m_telemetry;
    std::function<QString()> m_networkKind;
    std::function<std::optional<bool>()> m_networkAvailable;
    std::function<QCoro::Task<>()> m_deviceRegistration;

    std::unique_ptr<HttpClient> m_backendClient;
    std::unique_ptr<HttpClient> m_subscriptionClient;
    ClashApiClient m_clashApi;
    ConnectionLog m_log;
    std::unique_ptr<SubscriptionSource> m_subscriptions;
    std::unique_ptr<ConnectivityReporter> m_reporter;
    SmartRollback m_smartRollback;
    VariantPicker m_variants;
    CaptureVerifier m_capture;
    std::unique_ptr<SystemProxyControl> m_systemProxy;
    OutboundSelector m_outbounds;
    EngineObservations m_observations;

    ConnectionOwnState m_state;
    std::optional<ConnectionState> m_published;
    std::optional<QString> m_activeManualConfig; // to repeat an imported session on reconnect
    std::optional<VpnBundle> m_currentBundle;
    int m_teardowns = 0; // disconnects not yet through their engine stop
    TransportLabels m_transportLabels;
    std::optional<int> m_lastAuthStatus;
    std::optional<qint64> m_connectedAtMono;
    std::optional<qint64> m_connectingStartedAtMono;
    std::unique_ptr<ClockTimer> m_uptimeTimer;
    std::unique_ptr<ClockTimer> m_connectingTicker;
    bool m_userPickedProfile = false;
    std::optional<QString> m_appVersion;
    VpnPlatform* m_failedEnginePlatform = nullptr;
    std::optional<QStringList> m_privateNamesCache;
    // The node facts of the configuration text they were read from: read as a variant is
    // entered, from its decoded value, so that the reports of its connect do not decode it
    // once more.
    struct NodeFactsMemo {
        QString config;
        VpnEngineKind engine;
        ConfigNodeFacts facts;
    };
    mutable std::optional<NodeFactsMemo> m_nodeFacts;

    // The collaborators that await others are declared after them, so they are gone first.
    std::unique_ptr<EngineSupervisor> m_supervisor;
    std::unique_ptr<ConnectionSelfCheck> m_selfCheck;
};

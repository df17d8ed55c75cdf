#pragma once
// The self-check of a live connection: real requests through the tunnel at an interval,
// and, once too many runs failed, the threshold decision (on the smart profile the switch
// to the next variant).
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "connection/self_check_policy.h"
#include "core/clock.h"

class AppConfigService;
class ConnectivityPolicyService;
struct NoTrafficSignals;

class ConnectionSelfCheck : public QObject {
    Q_OBJECT
public:
    // What a run needs to know of the connection it checks.
    struct Connection {
        bool onionProfile = false;
        bool xrayVariant = false;
        // The local proxy port the probes go through; none: straight through the tunnel.
        std::optional<int> proxyPort;
    };
    struct Hooks {
        // The live connection's generation; none while not connected.
        std::function<std::optional<qint64>()> connection;
        std::function<Connection()> describe;
        // The subscription ran out during the session: the tunnel is torn down.
        std::function<bool()> subscriptionExpired;
        std::function<void()> endExpired;
        // A run passed.
        std::function<void()> passed;
        // The decision's input as far as the connection knows it (profile, mode key,
        // bundle and variant).
        std::function<selfcheck::ThresholdInput()> thresholdInput;
        // The decision is to switch to the next variant.
        std::function<void(const selfcheck::ThresholdInput&, const selfcheck::ThresholdDecision&)> switchVariant;
        std::function<void(const QString&)> log;
    };

    ConnectionSelfCheck(Clock& clock, QList<QSslCertificate> extraCaCertificates,
                        const ConnectivityPolicyService* policy, const AppConfigService* appConfig,
                        NoTrafficSignals& noTraffic, Hooks hooks, QObject* parent = nullptr);
    ~ConnectionSelfCheck() override;

    // For a connection that just became live: the counters start over and the runs begin
    // after the grace pause when the policy or the health section asks for them.
    void start();
    void stop();
    bool active() const;
    int probeFailCount() const { return m_probeFailCount; }
    bool probePassedSinceStart() const { return m_probePassedSinceStart; }

private:
    // What every run of one connection's self-check shares: the connection it belongs to
    // and the policy taken when the check started.
    struct Run {
        qint64 generation = 0;
        std::optional<selfcheck::PolicyValues> policy;
    };
    QCoro::Task<> _runOnce(std::shared_ptr<const Run> run);
    QCoro::Task<bool> _probeOneUrl(QString marker, qint64 minBytes, std::optional<int> port, qint64 timeoutMs, QUrl url);
    void _thresholdDecision(int threshold);

    Clock& m_clock;
    QList<QSslCertificate> m_extraCaCertificates;
    const ConnectivityPolicyService* m_policy;
    const AppConfigService* m_appConfig;
    NoTrafficSignals& m_noTraffic;
    Hooks m_hooks;
    std::unique_ptr<ClockTimer> m_graceTimer;
    std::unique_ptr<ClockTimer> m_timer;
    int m_probeFailCount = 0;
    bool m_autoSwitchInFlight = false;
    bool m_probePassedSinceStart = false;
    std::optional<qint64> m_lastAutoSwitchAtMono;
};

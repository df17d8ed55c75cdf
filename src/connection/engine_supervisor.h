#pragma once
// Watches a live connection: the engine watchdog, the control-API poll of the selector's
// channel and the outbound latencies, and the hard-bypass traffic quota.
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"

class ClashApiClient;
class VpnPlatform;

class EngineSupervisor : public QObject {
    Q_OBJECT
public:
    using Latencies = QHash<QString, std::optional<int>>;
    struct Hooks {
        // The live connection's generation; none while not connected.
        std::function<std::optional<qint64>()> connection;
        // The engine that carries the live connection.
        std::function<VpnPlatform&()> engine;
        // That engine went away on its own while the connection was live.
        std::function<QCoro::Task<>(qint64 generation)> engineDied;
        // The selector's choice as polled: `moved` on the first poll and whenever it
        // differs from the last one, `switched` only for the latter. True when something
        // shown changed.
        std::function<bool(const QString& now, bool moved, bool switched)> channel;
        std::function<void()> changed;
        // Whether the traffic quota governs the live connection.
        std::function<bool()> quotaApplies;
        // Reads the account again; throws when that fails.
        std::function<QCoro::Task<>()> refreshAccount;
        // The account read names no volume left.
        std::function<bool()> quotaUsedUp;
        std::function<void()> quotaExhausted;
    };

    EngineSupervisor(ClashApiClient& clashApi, Clock& clock, Hooks hooks, QObject* parent = nullptr);
    ~EngineSupervisor() override;

    // From a verified connection on: the watchdog and the channel poll (its first run at once).
    void start();
    void startQuota();
    void stop();
    void stopQuota();

    QCoro::Task<bool> engineAlive();
    // Asks the engine to measure every outbound, then polls.
    QCoro::Task<> refreshLatencies();
    const Latencies& latencies() const { return m_latencies; }
    const std::optional<QDateTime>& lastLatencyAt() const { return m_lastLatencyAt; }
    const std::optional<QString>& lastPolledChannel() const { return m_lastPolledChannel; }

private:
    QCoro::Task<> _watchdogTick();
    QCoro::Task<> _pollOnce();
    QCoro::Task<> _checkQuota();

    ClashApiClient& m_clashApi;
    Clock& m_clock;
    Hooks m_hooks;
    std::unique_ptr<ClockTimer> m_watchdogTimer;
    std::unique_ptr<ClockTimer> m_channelPollTimer;
    std::unique_ptr<ClockTimer> m_quotaTimer;
    std::optional<QString> m_lastPolledChannel;
    Latencies m_latencies;
    std::optional<QDateTime> m_lastLatencyAt;
};

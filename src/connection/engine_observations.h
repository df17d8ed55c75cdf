#pragma once
// What the engine's log tells about the current attempt: the outbound and SNI in use, the
// first TCP dial and TLS handshake, the signals of a connection without traffic, and the
// failed handshakes per channel (each kind reported once per group and SNI).
#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

#include "connection/failure_reasons.h"
#include "engines/singbox_observation.h"
#include "core/clock.h"
#include "core/json.h"

class EngineObservations {
public:
    struct Hooks {
        // The channel shown or last polled, none before the first poll.
        std::function<std::optional<QString>()> channel;
        std::function<void(const QString& event, const Json& props)> track;
        std::function<void(const QString&)> log;
        // A line for the engine's own log.
        std::function<void(const QString&)> engineNote;
        std::function<void()> tlsFragmentUnsupported;
    };
    EngineObservations(Clock& clock, Hooks hooks);

    // A new attempt: the per-attempt facts start again from now.
    void startAttempt();
    void observe(const SingboxLogObservation& observation);

    NoTrafficSignals& noTraffic() { return m_noTraffic; }
    const NoTrafficSignals& noTraffic() const { return m_noTraffic; }
    const std::optional<QString>& outboundTag() const { return m_outboundTag; }
    const std::optional<QString>& sni() const { return m_sni; }
    const std::optional<qint64>& tcpDialMs() const { return m_tcpDialMs; }
    const std::optional<qint64>& tlsHandshakeMs() const { return m_tlsHandshakeMs; }
    const QHash<QString, int>& realityFailCounts() const { return m_realityFailCounts; }

private:
    std::optional<qint64> _sinceStart() const;
    void _handshakeFailed(const std::optional<QString>& tag, const std::optional<QString>& sni, const QString& kind);

    Clock& m_clock;
    Hooks m_hooks;
    NoTrafficSignals m_noTraffic;
    std::optional<QString> m_outboundTag;
    std::optional<QString> m_sni;
    std::optional<qint64> m_startedAtMono;
    std::optional<qint64> m_tcpDialMs;
    std::optional<qint64> m_tlsHandshakeMs;
    QHash<QString, int> m_realityFailCounts;
    QSet<QString> m_reportedHandshakeKeys;
};

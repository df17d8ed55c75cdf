#include "connection/engine_observations.h"

EngineObservations::EngineObservations(Clock& clock, Hooks hooks) : m_clock(clock), m_hooks(std::move(hooks)) {}

void EngineObservations::startAttempt()
{
    m_outboundTag.reset();
    m_sni.reset();
    m_tcpDialMs.reset();
    m_tlsHandshakeMs.reset();
    m_startedAtMono = m_clock.monotonicMs();
    m_noTraffic.reset();
}

std::optional<qint64> EngineObservations::_sinceStart() const
{
    if (!m_startedAtMono) return std::nullopt;
    return m_clock.monotonicMs() - *m_startedAtMono;
}

void EngineObservations::observe(const SingboxLogObservation& observation)
{
    m_noTraffic.observe(observation);
    if (observation.tag) m_outboundTag = observation.tag;
    if (observation.sni) m_sni = observation.sni;
    switch (observation.kind) {
    case SingboxLogObservationKind::tcpDial:
        if (!m_tcpDialMs) m_tcpDialMs = _sinceStart();
        break;
    case SingboxLogObservationKind::tlsHandshakeOk:
        if (!m_tlsHandshakeMs) m_tlsHandshakeMs = _sinceStart();
        break;
    case SingboxLogObservationKind::realityFail:
        _handshakeFailed(observation.tag, observation.sni, QStringLiteral("auth_fail"));
        break;
    case SingboxLogObservationKind::tcpTimeout:
        if (observation.node) _handshakeFailed(observation.tag, observation.sni, QStringLiteral("tcp_timeout"));
        break;
    case SingboxLogObservationKind::tlsFail:
        if (observation.node) _handshakeFailed(observation.tag, observation.sni, QStringLiteral("tls_fail"));
        break;
    case SingboxLogObservationKind::tlsFragmentUnsupported:
        m_hooks.tlsFragmentUnsupported();
        break;
    }
}

void EngineObservations::_handshakeFailed(const std::optional<QString>& tag, const std::optional<QString>& sni,
                                          const QString& kind)
{
    const QString reportKey = tag.value_or(QStringLiteral("?")) + QLatin1Char('|') + sni.value_or(QStringLiteral("?"))
        + QLatin1Char('|') + kind;
    const std::optional<QString> channel = m_hooks.channel();
    const QString countKey = (channel ? *channel : tag.value_or(QStringLiteral("?"))) + QLatin1Char('|') + kind;
    m_realityFailCounts[countKey] += 1;
    if (m_reportedHandshakeKeys.contains(reportKey)) return;
    m_reportedHandshakeKeys.insert(reportKey);

    const std::optional<int> serverIdx = parseServerIdxFromTag(tag);
    Json props = Json::object();
    props["kind"] = kind.toStdString();
    if (serverIdx) props["server_idx"] = *serverIdx;
    if (sni) props["sni"] = sni->toStdString();
    m_hooks.track(QStringLiteral("reality_handshake_fail"), props);

    m_hooks.log(QStringLiteral("reality_handshake_fail дверь=") + channel.value_or(QStringLiteral("?"))
                + QStringLiteral(" группа=") + tag.value_or(QStringLiteral("null")) + QStringLiteral(" sni=")
                + sni.value_or(QStringLiteral("null")) + QStringLiteral(" kind=") + kind + QStringLiteral(" server_idx=")
                + (serverIdx ? QString::number(*serverIdx) : QStringLiteral("?")));

    m_hooks.engineNote(QStringLiteral("отказ рукопожатия (") + kind + QStringLiteral(") — дверь «")
                       + channel.value_or(QStringLiteral("неизвестна")) + QStringLiteral("», группа «")
                       + tag.value_or(QStringLiteral("?")) + QStringLiteral("»"));
}

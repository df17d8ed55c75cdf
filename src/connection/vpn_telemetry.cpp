#include "connection/vpn_telemetry.h"

#include <QRegularExpression>

#include "core/swallowed.h"
#include "privacy/report_redaction.h"

namespace {
constexpr int kLabelMax = 120;
constexpr int kSignatureMax = 120;
}

void trackGuarded(const TelemetrySink& sink, const QString& event, const Json& props)
{
    if (!sink) return;
    try {
        sink(event, props);
    } catch (...) {
        // Telemetry never disturbs the caller.
        swallowed(QStringLiteral("телеметрия: событие ") + event, std::current_exception());
    }
}

quint32 hashErrorMessage(const QString& text)
{
    quint32 hash = 2166136261u;
    for (const QChar c : text) {
        hash ^= quint32(c.unicode() & 0xFF);
        hash *= 16777619u;
    }
    return hash;
}

std::optional<QString> stackSignature(const QString& stack)
{
    // A file name with an extension, ":" and the line number; a column after it is dropped.
    static const QRegularExpression reference(QStringLiteral("([A-Za-z0-9_\\-]+(?:\\.[A-Za-z0-9_\\-]+)+):(\\d+)"));
    QStringList refs;
    for (const QString& line : stack.split(QLatin1Char('\n'))) {
        const auto m = reference.match(line);
        if (!m.hasMatch()) continue;
        refs << m.captured(1) + QLatin1Char(':') + m.captured(2);
        if (refs.size() == 3) break;
    }
    if (refs.isEmpty()) return std::nullopt;
    return refs.join(QStringLiteral(" → ")).left(kSignatureMax);
}

Json errorEventProps(const QString& function, const QString& errorText, const QString& stack)
{
    Json props = Json::object();
    props["function"] = toStd(function.left(kLabelMax));
    if (const auto signature = stackSignature(stack)) props["stack_signature"] = toStd(*signature);
    props["message_hash"] = hashErrorMessage(errorText);
    return props;
}

std::optional<Json> profilesSkippedProps(const QStringList& labels)
{
    if (labels.isEmpty()) return std::nullopt;
    Json props = Json::object();
    props["mode"] = toStd(labels.first());
    props["reason"] = "duplicate_mode";
    props["count"] = labels.size();
    return props;
}

Json withConnectDiagnostics(const Json& props, const ConnectDiagnostics& d)
{
    Json out = props.is_object() ? props : Json::object();
    if (d.nodes) {
        if (d.nodes->nodeCount > 0) out["nodes_in_variant"] = d.nodes->nodeCount;
        if (d.nodes->nodeHost) {
            out["node_configured"] = toStd(*d.nodes->nodeHost);
            if (d.nodes->nodeSni) out["sni_configured"] = toStd(*d.nodes->nodeSni);
        }
        if (const auto ref = nodeRefFromTag(d.nodes->nodeTag)) out["node_ref"] = toStd(*ref);
    }
    if (d.outboundTag) out["outbound_tag"] = toStd(*d.outboundTag);
    if (d.sniUsed) out["sni_used"] = toStd(*d.sniUsed);
    if (d.tcpDialMs) out["tcp_dial_ms"] = *d.tcpDialMs;
    if (d.tlsHandshakeMs) out["tls_handshake_ms"] = *d.tlsHandshakeMs;
    return out;
}

#pragma once
// Telemetry helpers of the connection manager: the guarded event call, the "error" event
// with its stack signature and message hash, the connect diagnostics and the
// "profiles_skipped" event.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "profiles/config_node_facts.h"
#include "core/json.h"
#include "core/telemetry_sink.h"

// Calls the sink when there is one; whatever it throws is ignored.
void trackGuarded(const TelemetrySink& sink, const QString& event, const Json& props);

// 32-bit FNV-1a over the low eight bits of each UTF-16 code unit.
quint32 hashErrorMessage(const QString& text);

// "file.ext:line" of the first three stack lines that name one, joined with " → " and cut
// to 120 characters; none when no line names a source file.
std::optional<QString> stackSignature(const QString& stack);

// Properties of the "error" event: "function" (cut to 120), "stack_signature" when there
// is one, "message_hash".
Json errorEventProps(const QString& function, const QString& errorText, const QString& stack);

// Properties of "profiles_skipped" for the labels of skipped manifest entries; none for no labels.
std::optional<Json> profilesSkippedProps(const QStringList& labels);

// What the connect events add about the variant in use and the observed dials.
struct ConnectDiagnostics {
    std::optional<ConfigNodeFacts> nodes; // describeConfigNodes of the current variant; none without one
    std::optional<QString> outboundTag;
    std::optional<QString> sniUsed;
    std::optional<qint64> tcpDialMs;
    std::optional<qint64> tlsHandshakeMs;
};

// A copy of props followed by "nodes_in_variant", "node_configured", "sni_configured",
// "node_ref", "outbound_tag", "sni_used", "tcp_dial_ms", "tls_handshake_ms", each when known.
Json withConnectDiagnostics(const Json& props, const ConnectDiagnostics& diagnostics);

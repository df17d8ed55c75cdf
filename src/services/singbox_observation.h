#pragma once
// What one sing-box output line says about dials and handshakes, and the failure text
// of an engine start made from its latest lines. Pure functions; none throws.
#include <QString>
#include <QStringList>
#include <optional>

// In index order; the connection manager tells the kinds apart by it.
enum class SingboxLogObservationKind {
    tcpDial,
    tlsHandshakeOk,
    realityFail,
    tcpTimeout,
    tlsFail,
    tlsFragmentUnsupported,
};

QString singboxLogObservationKindName(SingboxLogObservationKind kind); // bare value name
QString toString(SingboxLogObservationKind kind);                      // "SingboxLogObservationKind.<name>"

struct SingboxLogObservation {
    SingboxLogObservationKind kind = SingboxLogObservationKind::tcpDial;
    std::optional<QString> tag; // a channel tag; none for service tags and "proxy"
    std::optional<QString> sni;
    bool node = false;    // the line names an outbound that is not a service outbound
    bool refused = false; // tcpTimeout only: the peer refused the connection

    QString toString() const; // "SingboxObs(<kind> tag=<tag> sni=<sni>[ node][ refused])"
    bool operator==(const SingboxLogObservation&) const = default;
};

// The start-error markers that stand in the sing-box runner's lastError.
inline const QString kNeedsAdminMarker = QStringLiteral("__trevalune_needs_admin__");
inline const QString kAdapterBusyMarker = QStringLiteral("__trevalune_adapter_busy__");

std::optional<SingboxLogObservation> parseSingboxLine(const QString& line);
bool isServiceOutboundTag(const QString& tag);
// Zero-based server index from the trailing number 1..999 of a tag.
std::optional<int> parseServerIdxFromTag(const std::optional<QString>& tag);

// A marker, one of the lines unchanged, or none; lines oldest first.
std::optional<QString> summariseEngineLines(const QStringList& lines);
// Both take text that is already lower-case.
bool isAccessDeniedLine(const QString& text);
bool isAdapterBusyLine(const QString& text);

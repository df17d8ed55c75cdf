#include "connection/failure_reasons.h"

#include <QRegularExpression>
#include <array>

#include "privacy/report_redaction.h"

namespace {
const QString kDnsFail = QStringLiteral("dns_fail");

// "Failed host lookup" is the wording of other HTTP stacks; Qt says "Host <name> not found"
// (QNetworkReply) or "Host not found" (QHostInfo, sockets).
bool namesFailedLookup(const QString& text)
{
    static const QRegularExpression qtWording(QStringLiteral("\\bHost (?:\\S+ )?not found\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
    return text.contains(QLatin1String("Failed host lookup")) || qtWording.match(text).hasMatch();
}
}

void NoTrafficSignals::observe(const SingboxLogObservation& o)
{
    switch (o.kind) {
    case SingboxLogObservationKind::realityFail:
        ++handshake;
        break;
    case SingboxLogObservationKind::tcpTimeout:
        if (!o.node && !o.routed) break;
        if (o.refused) ++serverRefused;
        else ++tcpTimeout;
        break;
    case SingboxLogObservationKind::tlsFail:
        if (o.node || o.routed) ++tlsFail;
        break;
    default:
        break;
    }
}

void NoTrafficSignals::noteProbeFailure(const QString& errorText, bool viaProxy)
{
    if (probeFailureClass(errorText, viaProxy) == kDnsFail) ++dnsFail;
}

void NoTrafficSignals::noteProbeFailure(const HttpError& error, bool viaProxy)
{
    if (probeFailureClass(error, viaProxy) == kDnsFail) ++dnsFail;
}

QString noTrafficReason(std::optional<bool> networkAvailable, const NoTrafficSignals& s, bool volumeCut)
{
    if (networkAvailable && !*networkAvailable) return QStringLiteral("no_network");
    if (volumeCut) return QStringLiteral("volume_cut");
    const std::array<std::pair<int, const char*>, 4> counted = {{
        {s.handshake, "handshake"},
        {s.serverRefused, "server_refused"},
        {s.tlsFail, "tls_fail"},
        {s.tcpTimeout, "tcp_timeout"},
    }};
    const std::pair<int, const char*>* best = &counted[0];
    for (const auto& c : counted) {
        if (c.first > best->first) best = &c;
    }
    if (best->first > 0) return QString::fromLatin1(best->second);
    if (s.dnsFail >= 1) return kDnsFail;
    return QStringLiteral("unclassified");
}

std::optional<QString> probeFailureClass(const QString& errorText, bool viaProxy)
{
    if (viaProxy || !namesFailedLookup(errorText)) return std::nullopt;
    return kDnsFail;
}

std::optional<QString> probeFailureClass(const HttpError& error, bool viaProxy)
{
    if (viaProxy) return std::nullopt;
    if (error.networkError() == QNetworkReply::HostNotFoundError) return kDnsFail;
    return probeFailureClass(error.message() + QLatin1Char(' ') + error.innerText(), viaProxy);
}

QString categoriseStartError(const std::optional<QString>& lastError)
{
    if (!lastError) return QStringLiteral("unclassified");
    if (*lastError == kNeedsAdminMarker) return QStringLiteral("permission_denied");
    if (*lastError == kAdapterBusyMarker) return QStringLiteral("wintun_adapter_conflict");
    const QString lower = lastError->toLower();
    // Port texts first: the Windows excluded-range text speaks of "access permissions".
    if (isPortExcludedLine(lower)) return QStringLiteral("port_excluded");
    if (isPortInUseLine(lower)) return QStringLiteral("port_in_use");
    if (isAccessDeniedLine(lower) || lower.contains(QStringLiteral("администратор")))
        return QStringLiteral("permission_denied");
    if (isAdapterBusyLine(lower)) return QStringLiteral("wintun_adapter_conflict");
    if (lower.contains(QLatin1String("access"))) return QStringLiteral("permission_denied");
    if (lower.contains(QLatin1String("reality"))) return QStringLiteral("reality_failed");
    if (lower.contains(QStringLiteral("управляющему каналу")) || lower.contains(QLatin1String("clash")))
        return QStringLiteral("control_plane_timeout");
    // A feature the engine no longer has unless an ENABLE_DEPRECATED_ variable is set.
    if (lower.contains(QLatin1String("enable_deprecated_")) || lower.contains(QLatin1String("is deprecated")))
        return QStringLiteral("config_invalid");
    if (lower.contains(QStringLiteral("конфиг")) || lower.contains(QLatin1String("config"))) return QStringLiteral("config_invalid");
    return QStringLiteral("unclassified");
}

QString engineFailureCode(const QStringList& lines, const QString& code, const QSet<QString>& onlyOver)
{
    if (!onlyOver.isEmpty() && !onlyOver.contains(code)) return code;
    return engineCrashHead(lines) ? QStringLiteral("engine_panic") : code;
}

QString engineDiedCode(const QStringList& lines) { return engineFailureCode(lines, QStringLiteral("engine_exit")); }

std::optional<bool> networkAvailableOf(const QStringList& kinds)
{
    if (kinds.isEmpty()) return std::nullopt;
    for (const QString& k : kinds) {
        if (k != QLatin1String("none")) return true;
    }
    return false;
}

QString networkKindOf(const QStringList& kinds)
{
    for (const char* kind : {"ethernet", "wifi", "mobile"}) {
        if (kinds.contains(QLatin1String(kind))) return QString::fromLatin1(kind);
    }
    return QStringLiteral("other");
}

// The connection manager's log, telemetry and connectivity reports.
#include <QHostInfo>
#include <QProcessEnvironment>

#include "account/auth_service.h"
#include "profiles/config_node_facts.h"
#include "backend/device_headers.h"
#include "connection/vpn_service.h"
#include "core/async.h"

// Gathers what the service knows of a connection and turns it into log lines, telemetry events and
// connectivity reports. The helpers read the current variant and the observations of the attempt,
// so a report has to be built before a disconnect clears that variant. Node facts and the
// machine's private names are kept between calls, because working them out again for each event
// would repeat the same parsing and lookups. Sending runs detached, so a caller does not wait for
// the network.
void VpnService::_log(const QString& message) { m_log.log(message); }

void VpnService::_track(const QString& event, const Json& props) { trackGuarded(m_telemetry, event, props); }

void VpnService::_trackError(const QString& function, const QString& error, const QString& stack)
{
    _track(QStringLiteral("error"), errorEventProps(function, error, stack));
}

void VpnService::reportSkippedProfiles(const QStringList& labels)
{
    // When the helper gives no props for these labels, no event is sent.
    if (const std::optional<Json> props = profilesSkippedProps(labels)) _track(QStringLiteral("profiles_skipped"), *props);
}

Json VpnService::_withConnectDiagnostics(Json props) const
{
    ConnectDiagnostics diagnostics;
    // Without a current variant the node facts stay at their defaults; the observed values below
    // are still filled in.
    if (m_state.currentVariant) diagnostics.nodes = _nodeFacts(*m_state.currentVariant);
    diagnostics.outboundTag = m_observations.outboundTag();
    diagnostics.sniUsed = m_observations.sni();
    diagnostics.tcpDialMs = m_observations.tcpDialMs();
    diagnostics.tlsHandshakeMs = m_observations.tlsHandshakeMs();
    return withConnectDiagnostics(props, diagnostics);
}

std::optional<QString> VpnService::_withCascadeSummary(const std::optional<QString>& detail) const
{
    // The summary is built inside the callback because the helper decides how much room is left
    // for it beside the detail.
    return withCascadeSummary(detail, [this](int room) { return summarizeCascade(m_state.cascadeSteps, room); });
}

ConfigNodeFacts VpnService::_nodeFacts(const VpnVariant& variant) const
{
    const QString& config = variant.config.text();
    // The memo holds one config, and the engine is part of its key since the same text is
    // described per engine. isSharedWith compares only the string's data pointer, so the usual
    // repeat call is cheap; the full comparison runs for an equal text held in another buffer.
    const bool kept = m_nodeFacts && m_nodeFacts->engine == variant.engine
        && (m_nodeFacts->config.isSharedWith(config) || m_nodeFacts->config == config);
    if (!kept) m_nodeFacts = NodeFactsMemo{config, variant.engine, describeConfigNodes(config, variant.engine)};
    return m_nodeFacts->facts;
}

QString VpnService::_engineForReport() const
{
    return engineLabelForReport(_currentEngine());
}

QString VpnService::_networkKind() const
{
    // No hook and an empty answer both become "other", so callers always get a non-empty kind.
    if (!m_networkKind) return QStringLiteral("other");
    const QString kind = m_networkKind();
    return kind.isEmpty() ? QStringLiteral("other") : kind;
}

QStringList VpnService::_privateNames()
{
    // Filled once and kept for the life of the service. A host name that came back empty is
    // therefore not asked for again; the names are then made from the environment alone.
    if (!m_privateNamesCache) {
        QHash<QString, QString> environment;
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& key : env.keys()) environment.insert(key, env.value(key));
        std::optional<QString> host;
        const QString name = QHostInfo::localHostName();
        if (!name.isEmpty()) host = name;
        else qDebug().noquote() << "vpn: имя компьютера не прочитано: пустое имя";
        m_privateNamesCache = machinePrivateNames(environment, host);
    }
    return *m_privateNamesCache;
}

RedactionContext VpnService::redactionContext()
{
    // With no current variant there are no config hosts to redact, but the private names still
    // apply.
    const QStringList hosts =
        m_state.currentVariant ? configNodeHosts(m_state.currentVariant->config, m_state.currentVariant->engine) : QStringList();
    return RedactionContext(hosts, _privateNames());
}

void VpnService::_reportConnectivityIssue(ConnectivityReportValues values)
{
    const std::optional<AuthUser>& user = m_auth.user();
    // An expired subscription explains the failure by itself, so no connectivity report is made
    // for it.
    if (user && user->subscriptionStatus == QLatin1String("expired")) {
        _log(QStringLiteral("connectivity-report: skipped — subscription expired"));
        return;
    }
    ConnectivityReportContext context;
    context.appVersion = m_appVersion;
    context.network = _networkKind();
    const QString os = DeviceHeaders::headers().value("X-OS-Version");
    // Set only when the header has a value, which leaves an unknown version absent instead of an
    // empty text.
    if (!os.isEmpty()) context.osVersion = os;
    context.engineLabel = _engineForReport();
    context.redaction = redactionContext();
    context.usedStaleConfig = m_state.usedStaleConfig;
    context.configAgeS = m_state.configAgeS;
    if (m_currentBundle) context.bundleVariantIds = m_currentBundle->variantIds();
    const Json body = buildConnectivityReport(values, context, m_clock.nowUtc());
    startDetached(m_reporter->send(body), QStringLiteral("впн: отчёт о связи"));
}

QCoro::Task<> VpnService::flushQueuedReports()
{
    co_await m_reporter->flushQueuedReports();
}

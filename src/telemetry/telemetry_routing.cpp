/*
 * Turns host ring signals and recovery events into named telemetry events with JSON properties.
 * Both public functions end in send(), which drops the event when there is no sink and keeps a
 * sink's exception from reaching the caller.
 */
#include "telemetry/telemetry_routing.h"

#include "backend/backend_host.h"
#include "privacy/recovery_tracker.h"
#include "core/swallowed.h"

namespace {
void send(const TelemetrySink& sink, const QString& event, const Json& props)
{
    // Calling an empty std::function would throw, so a missing sink is sorted out before the call.
    if (!sink) return;
    try {
        sink(event, props);
    } catch (...) {
        swallowed(QStringLiteral("telemetry: ") + event, std::current_exception());
    }
}
}

void routeHostRingTelemetry(BackendHost& host, TelemetrySink sink)
{
    // The lambda holds its own copy of the sink, and host as context object ends the connection
    // when the host is destroyed.
    QObject::connect(&host, &BackendHost::failedOver, &host, [sink](int from, int to, const QString& reason) {
        Json props = Json::object();
        props["from_host_idx"] = from;
        props["to_host_idx"] = to;
        props["reason"] = toStd(reason);
        send(sink, QStringLiteral("failover_triggered"), props);
    });
    QObject::connect(&host, &BackendHost::roundFailed, &host,
                     [sink](int hostsTried, const QString& reason, const QString& network, int pauseSeconds) {
                         Json props = Json::object();
                         props["hosts_tried"] = hostsTried;
                         props["reason"] = toStd(reason);
                         props["network"] = toStd(network);
                         props["pause_s"] = pauseSeconds;
                         send(sink, QStringLiteral("failover_round_failed"), props);
                     });
}

void trackRecovery(const TelemetrySink& sink, const RecoveryEvent& event)
{
    send(sink, QStringLiteral("recovery_path"), event.props());
}

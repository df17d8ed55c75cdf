#pragma once
// Events of services that signal instead of calling a sink: each binding connects the
// service's signals to the sink for as long as the service lives.
#include "core/telemetry_sink.h"

class BackendHost;
struct RecoveryEvent;

// "failover_triggered" and "failover_round_failed" of the host ring.
void routeHostRingTelemetry(BackendHost& host, TelemetrySink sink);
// "recovery_path" with the event's properties; a missing sink or a throwing one is ignored.
void trackRecovery(const TelemetrySink& sink, const RecoveryEvent& event);

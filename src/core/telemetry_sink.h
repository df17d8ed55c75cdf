#pragma once
// The one shape in which every service reports a telemetry event: a name and a flat map
// of properties. The telemetry queue gives one; tests give a recorder.
#include <QString>
#include <functional>

#include "core/json.h"

using TelemetrySink = std::function<void(const QString& event, const Json& props)>;

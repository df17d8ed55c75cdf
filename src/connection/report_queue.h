#pragma once
// Offline queue of connectivity reports ("report_queue_v1"): a JSON array of report
// objects, oldest first, at most 50.
#include <optional>
#include <QString>
#include <vector>

#include "core/json.h"

constexpr int kReportQueueLimit = 50;

std::vector<Json> parseReportQueue(const std::optional<QString>& text);
std::vector<Json> addQueuedReport(const std::vector<Json>& queue, const Json& report);
QString encodeReportQueue(const std::vector<Json>& queue);

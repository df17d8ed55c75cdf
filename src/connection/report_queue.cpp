#include "connection/report_queue.h"

#include "core/swallowed.h"

std::vector<Json> parseReportQueue(const std::optional<QString>& text)
{
    std::vector<Json> out;
    if (!text || text->isEmpty()) return out;
    Json doc;
    try {
        doc = parseJson(*text);
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("очередь отчётов: битая запись"), e);
        return out;
    }
    if (!doc.is_array()) return out;
    for (auto& item : doc) {
        if (item.is_object()) out.push_back(std::move(item));
    }
    return out;
}

std::vector<Json> addQueuedReport(const std::vector<Json>& queue, const Json& report)
{
    std::vector<Json> out = queue;
    out.push_back(report);
    if (out.size() > size_t(kReportQueueLimit)) out.erase(out.begin(), out.end() - kReportQueueLimit);
    return out;
}

QString encodeReportQueue(const std::vector<Json>& queue)
{
    Json arr = Json::array();
    for (const auto& r : queue) arr.push_back(r);
    return jsonText(arr);
}

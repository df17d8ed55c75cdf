// The connectivity policy and the connectivity-report endpoint.
#include "dev_backend.h"
#include "dev_connectivity.h"

// Serves a connectivity policy, answers the probe which the default policy points to, and records
// the reports that clients post. The state is a named child of the backend, created by the first
// call of of() and shared from then on. The policy route chooses at request time between a raw
// replacement body and the JSON policy.
DevConnectivity::DevConnectivity(DevBackend& backend) : QObject(&backend)
{
    setObjectName(QStringLiteral("devConnectivity"));
    policy = defaultPolicy();
}

DevConnectivity& DevConnectivity::of(DevBackend& backend)
{
    auto* state = backend.findChild<DevConnectivity*>(QStringLiteral("devConnectivity"), Qt::FindDirectChildrenOnly);
    if (!state) state = new DevConnectivity(backend);
    return *state;
}

Json DevConnectivity::defaultPolicy()
{
    return Json{{"enabled", true},
                {"probe_url", "/api/connectivity-probe"}, // made absolute on the backend's own base
                {"probe_interval_sec", 20},
                {"probe_timeout_sec", 5},
                {"fail_threshold", 3},
                {"grace_sec", 10},
                {"action", "prompt"}};
}

void DevConnectivity::reset()
{
    // The raw body has to go as well as the policy, since it would keep hiding the restored
    // default.
    policy = defaultPolicy();
    policyBody.reset();
    reports.clear();
}

void addConnectivityRoutes(DevBackend& backend)
{
    DevConnectivity* s = &DevConnectivity::of(backend);
    DevBackend* b = &backend;
    backend.addRoute("GET", QStringLiteral("/api/connectivity-policy"), [s, b](const DevRequest&) {
        // Sent byte for byte, so it may be something other than valid JSON; the policy is not
        // consulted and no probe address is filled in.
        if (s->policyBody) return DevReply::bytes(*s->policyBody, "application/json");
        // A copy, so the stored policy keeps its relative path and follows the base URL of each
        // request.
        Json doc = s->policy;
        const std::string probe = doc.value("probe_url", std::string());
        // "/api/connectivity-probe" gets the base URL put in front; an absolute URL or a missing
        // one is left alone.
        if (probe.starts_with("/")) doc["probe_url"] = toStd(b->baseUrl()) + probe;
        return DevReply::json(doc);
    });
    // The probe target of the default policy: an empty 204, as public connectivity checks answer.
    backend.addRoute("GET", QStringLiteral("/api/connectivity-probe"), [](const DevRequest&) { return DevReply::empty(204); });
    backend.addRoute("POST", QStringLiteral("/api/connectivity-report"), [s](const DevRequest& r) {
        Json body;
        try {
            body = r.json();
        } catch (const std::exception&) {
            return DevReply::json(Json{{"error", "bad_body"}}, 400);
        }
        if (!body.is_object()) return DevReply::json(Json{{"error", "bad_body"}}, 400);
        const QString authorization = r.header("Authorization");
        // The header is recorded but not checked: a report without it is accepted too, with the
        // flag false.
        s->reports.append({body, !authorization.isEmpty(), authorization});
        return DevReply::json(Json{{"ok", true}});
    });
}

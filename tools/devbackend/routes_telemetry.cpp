// The telemetry batch endpoint: records each batch and answers by the script.
#include "dev_backend.h"
#include "dev_telemetry.h"

// Keeps every well-formed telemetry batch with its Authorization header and the status it was
// answered with, and takes that status from a queue of scripted ones. The state is a named child
// object of the backend: of() finds it or creates it on first use, so the route and any other
// caller of of() share one object, which goes when the backend does.
DevTelemetry::DevTelemetry(DevBackend& backend) : QObject(&backend) { setObjectName(QStringLiteral("devTelemetry")); }

DevTelemetry& DevTelemetry::of(DevBackend& backend)
{
    auto* state = backend.findChild<DevTelemetry*>(QStringLiteral("devTelemetry"), Qt::FindDirectChildrenOnly);
    if (!state) state = new DevTelemetry(backend);
    return *state;
}

QList<Json> DevTelemetry::acceptedEvents() const
{
    QList<Json> events;
    for (const Batch& b : batches) {
        if (b.status < 200 || b.status > 299) continue;
        for (const Json& e : b.body.at("events")) events.append(e);
    }
    return events;
}

void DevTelemetry::reset()
{
    script.clear();
    batches.clear();
}

void addTelemetryRoutes(DevBackend& backend)
{
    DevTelemetry* s = &DevTelemetry::of(backend);
    backend.addRoute("POST", QStringLiteral("/api/telemetry/batch"), [s](const DevRequest& r) {
        Json body;
        try {
            body = r.json();
        } catch (const std::exception&) {
            return DevReply::json(Json{{"error", "bad_body"}}, 400);
        }
        if (!body.is_object() || !body.contains("events") || !body.at("events").is_array())
            return DevReply::json(Json{{"error", "bad_body"}}, 400);
        // A malformed body has returned by now and uses up no scripted status. With 500, 204 in
        // the script the first good batch gets 500, the second 204 and later ones 200.
        const int status = s->script.isEmpty() ? 200 : s->script.takeFirst();
        s->batches.append({body, r.header("Authorization"), status});
        if (status == 204) return DevReply::empty(204);
        return DevReply::json(Json{{"accepted", status >= 200 && status <= 299}}, status);
    });
}

// The server announcement and its event reports; see dev_announcements.h.
#include "dev_announcements.h"
#include "dev_backend.h"

// Hands out one announcement and collects the events that clients post about it. The state is a
// QObject child of the backend, found again by its object name, so the routes and other callers of
// of() share one instance that is destroyed with the backend. Both handlers read this state at
// request time, so a changed announcement or refusal switch takes effect with the next request.
DevAnnouncements::DevAnnouncements(DevBackend& backend) : QObject(&backend)
{
    setObjectName(QStringLiteral("devAnnouncements"));
}

DevAnnouncements& DevAnnouncements::of(DevBackend& backend)
{
    // The name must match the one set in the constructor; otherwise the lookup fails and each call
    // makes another state object.
    auto* state = backend.findChild<DevAnnouncements*>(QStringLiteral("devAnnouncements"), Qt::FindDirectChildrenOnly);
    if (!state) state = new DevAnnouncements(backend);
    return *state;
}

Json DevAnnouncements::sample(const char* id)
{
    return Json{{"id", id},
                {"title", "Новые серверы"},
                {"body", "В Нидерландах и Германии добавлены быстрые узлы."},
                {"style", "banner"},
                {"actions", Json::array({Json{{"kind", "url"}, {"label", "Подробнее"}, {"id", "more"},
                                              {"url", "https://trevalune.test/news"}},
                                         Json{{"kind", "screen"}, {"label", "Настройки"}, {"screen", "settings"}}})}};
}

void addAnnouncementRoutes(DevBackend& backend)
{
    DevAnnouncements* s = &DevAnnouncements::of(backend);
    backend.addRoute("GET", QStringLiteral("/api/announcement"), [s](const DevRequest&) {
        return DevReply::json(Json{{"announcement", s->announcement}});
    });
    backend.addRoute("POST", QStringLiteral("/api/announcement/event"), [s](const DevRequest& r) {
        // Checked before the body is parsed, so a refused event gets 503 even when malformed, and
        // is not recorded.
        if (s->refuseEvents) return DevReply::json(Json{{"error", "unavailable"}}, 503);
        Json body;
        try {
            body = r.json();
        } catch (const std::exception&) {
            return DevReply::json(Json{{"error", "bad_body"}}, 400);
        }
        // Valid JSON such as [] or 5 parses without throwing, so the shape needs its own check.
        if (!body.is_object()) return DevReply::json(Json{{"error", "bad_body"}}, 400);
        s->events.append(body);
        return DevReply::json(Json{{"ok", true}});
    });
}

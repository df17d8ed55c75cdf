// Routes every backend has: a liveness check.
#include "dev_backend.h"

void addBaseRoutes(DevBackend& backend)
{
    backend.addRoute("GET", QStringLiteral("/health"), [](const DevRequest&) {
        return DevReply::json(Json{{"ok", true}});
    });
}

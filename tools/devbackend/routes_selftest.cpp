// The network self-test pages: the resolver-identification page and the speed-test download
// (the IP echo is the account module's "/ip-echo").
#include "dev_backend.h"

namespace {
constexpr qint64 kMaxDownloadBytes = 32 * 1024 * 1024;
}

void addSelfTestRoutes(DevBackend& backend)
{
    backend.addRoute("GET", QStringLiteral("/selftest/dns"), [](const DevRequest& r) {
        return DevReply::text(QStringLiteral("resolver %1 (local backend)\n").arg(r.remoteAddress.toString()));
    });
    backend.addRoute("GET", QStringLiteral("/__down"), [](const DevRequest& r) {
        bool ok = false;
        const qint64 bytes = r.query.queryItemValue(QStringLiteral("bytes")).toLongLong(&ok);
        if (!ok || bytes < 0 || bytes > kMaxDownloadBytes) return DevReply::text(QStringLiteral("bad bytes"), 400);
        return DevReply::bytes(QByteArray(bytes, '\0'), "application/octet-stream");
    });
}

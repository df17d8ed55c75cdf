// The signed app configuration. A test may replace the document with
// backend.setProperty("appConfigDocument", jsonText) ("signed_at" is added when missing).
#include <QDateTime>

#include "dev_backend.h"
#include "dev_payments.h"

namespace {
// The backend serves the subscription and payment routes itself, so it names its own base
// as the subscription host and its own plans as the payment section: a client that follows
// the signed configuration reaches both.
Json defaultDocument(const QString& ownBase)
{
    return Json{{"v", 1},
                {"ttl", 3600},
                {"sub_hosts", Json::array({Json{{"base", ownBase.toStdString()}, {"priority", 10}, {"region", "ru"}}})},
                {"engine_order", Json::array({"singbox", "xray"})},
                {"pay", DevPayments::manifest()}};
}
}

void addAppConfigRoutes(DevBackend& backend)
{
    DevBackend* b = &backend;
    backend.addRoute("GET", QStringLiteral("/api/app-config"), [b](const DevRequest&) {
        Json doc = defaultDocument(b->baseUrl());
        const QString custom = b->property("appConfigDocument").toString();
        if (!custom.isEmpty()) doc = parseJson(custom);
        if (!doc.contains("signed_at")) doc["signed_at"] = QDateTime::currentSecsSinceEpoch();
        return b->signedJson(QStringLiteral("/api/app-config"), doc);
    });
}

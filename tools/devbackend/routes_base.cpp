// Routes every backend has: a liveness check, and the IP-echo trace page whose "ip=" line
// is the address the request came from.
#include <QDateTime>

#include "dev_backend.h"

// Registers two GET routes that keep no state: a fixed liveness answer and a plain-text page of
// key=value lines, which mixes values of the request, the current time and constants.
void addBaseRoutes(DevBackend& backend)
{
    backend.addRoute("GET", QStringLiteral("/health"), [](const DevRequest&) {
        return DevReply::json(Json{{"ok", true}});
    });
    backend.addRoute("GET", QStringLiteral("/cdn-cgi/trace"), [](const DevRequest& request) {
        QHostAddress peer = request.remoteAddress;
        bool mapped = false;
        const QHostAddress v4(peer.toIPv4Address(&mapped));
        if (mapped) peer = v4;
        // Seconds with a millisecond fraction: 1700000000123 is printed as ts=1700000000.123.
        const double ts = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        QString text;
        text += QStringLiteral("fl=1f1\n");
        text += QStringLiteral("h=") + request.header("Host") + QStringLiteral("\n");
        text += QStringLiteral("ip=") + peer.toString() + QStringLiteral("\n");
        text += QStringLiteral("ts=%1\n").arg(ts, 0, 'f', 3);
        text += QStringLiteral("visit_scheme=https\n");
        text += QStringLiteral("uag=") + request.header("User-Agent") + QStringLiteral("\n");
        text += QStringLiteral("colo=LCL\nsliver=none\nhttp=http/1.1\nloc=RU\ntls=TLSv1.3\nsni=plaintext\nwarp=off\ngateway=off\nrbi=off\n");
        return DevReply::text(text);
    });
}

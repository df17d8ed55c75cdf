#pragma once
// The subscription fetch of the local backend: GET "/sub/u/<vpn user id>/singbox" with the
// query mode, device_id, dns, selected (countries) and bundle.
//
// Default answer, for a known VPN user id: a "bundle-1" document for the asked mode with two
// sing-box variants ("sb-primary", "sb-reserve") that the engine stand-in runs and whose
// traffic leaves from 127.0.0.2, and "X-Served-Mode" = the mode. A revoked device
// (DevAccounts::deviceRevoked) gets 403 "device_revoked"; an expired account gets 200 with
// the expiry headers. A missing mode is 400, an unknown user 404.
//
// Tests script answers with backend.setProperty("subscriptionScript", jsonText): an object
// from mode (or "*" for every mode) to an answer, taken before the default:
//   "status"    HTTP status, default 200
//   "headers"   {name: value} added to the answer; an empty value drops a default header
//   "body"      raw body text; or "json": a JSON body (e.g. {"error": "device_limit", ...})
//   "variants"  [{"id", "engine": "singbox" | "xray",
//                 "behaviour": "works" | "no_capture" | "fail_start" | "needs_admin" | "adapter_busy",
//                 "scenario": {...} (more members for the engine stand-in),
//                 "port": SOCKS port of an xray variant (default 10808),
//                 "config": a raw configuration (object or text) in place of the built one}]
//   "profile"   the bundle's "profile", default the served mode
// A hanging answer is backend.hang(devSubscriptionPath(id)). Requests are in backend.requests().
#include <QString>

#include "dev_backend.h"

QString devSubscriptionPath(const QString& vpnUserId);

// A sing-box configuration for the engine stand-in: a TUN entrance, the selector "proxy"
// over the nodes (default: defaultNode when it is one of them), a direct outbound and the
// control API section; behaviour as in the script above.
Json devSingboxConfig(const QString& behaviour, const QStringList& nodeTags, const QString& defaultNode = {},
                      const Json& scenario = Json::object());
// A v2ray-4.34-compatible xray configuration: SOCKS on 127.0.0.1:socksPort and a freedom
// outbound sending from 127.0.0.2 ("works"), from the default address ("no_capture"), or an
// unknown outbound protocol ("fail_start").
Json devXrayConfig(const QString& behaviour, int socksPort = 10808);

// Every subscription answered from now on: two sing-box variants of `nodes` nodes each
// ("node-1" to "node-N", a selector over all of them), for the growth of a connect with the
// size of a subscription. The answer is finished once here, so the backend only sends it.
void serveNodes(DevBackend& backend, int nodes);

void addSubscriptionRoutes(DevBackend& backend);

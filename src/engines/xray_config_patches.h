#pragma once
// Patches of xray configurations: the local HTTP entrance of proxy mode, the credentials of
// the TUN shim's SOCKS entrance, and split tunnelling. Every patch gives back its very
// input text when it changes nothing or the input is not a JSON object; none throws.
#include <QString>
#include <QStringList>

#include "engines/local_inbound_auth.h"
#include "storage/settings_service.h"

// True when the configuration has a SOCKS entrance on port 10808 that the shim can reach
// (listen absent, empty, "127.0.0.1", "0.0.0.0", "::" or "localhost").
bool xrayHasSocksInboundOn(const QString& config);
// Password authentication with auth's user and pass on every SOCKS entrance on port 10808.
QString patchXraySocksInboundAuth(const QString& config, const LocalInboundAuth& auth);
// Adds (or replaces) the HTTP entrance "trevalune-http-in" on 127.0.0.1:port.
QString patchXrayInjectHttpInbound(const QString& config, int port);
// Routes the listed programs direct (exclude) or alone through the proxy (include).
QString patchXraySplitTunnel(const QString& config, SplitTunnelMode mode, const QStringList& programs);

#pragma once
// Patches that adapt a sing-box configuration to this client and the user's choices, and
// the sing-box side of the TUN shim. Every patch gives back its very input text when it
// changes nothing or the input is not a JSON object; none throws.
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"
#include "engines/local_inbound_auth.h"
#include "storage/settings_service.h"

// Upgrades legacy DNS servers, names the TUN adapter "Trevalune", adds the local domain
// resolver, and keeps every other entrance on 127.0.0.1.
QString patchLegacySingboxConfig(const QString& config);
// Drops the TLS-fragment route options.
QString patchSingboxStripTlsFragment(const QString& config);
// Points every urltest outbound at url.
QString patchSingboxUrltestUrl(const QString& config, const QString& url);
// The three above in one decode and one encode, in their order: the legacy patch, the
// TLS-fragment strip when asked, the urltest URL when not blank.
QString patchSingboxAccountConfig(const QString& config, bool stripTlsFragment, const QString& urltestUrl);
// Replaces the inbounds by one mixed proxy on 127.0.0.1:port.
QString patchSingboxConfigForProxyMode(const QString& config, int port);
// Adds the process rule of split tunnelling after the leading DNS rules.
QString patchSingboxSplitTunnel(const QString& config, SplitTunnelMode mode, const QStringList& programs);

// The account, proxy-mode and split-tunnel patches on a decoded configuration (an object),
// for a caller that patches one decoded value step by step (configpatch::Draft): true when
// the edit changed root, which is then what the text patch's output decodes to.
bool editSingboxAccountConfig(Json& root, bool stripTlsFragment, const QString& urltestUrl);
bool editSingboxConfigForProxyMode(Json& root, int port);
bool editSingboxSplitTunnel(Json& root, SplitTunnelMode mode, const QStringList& programs);

// Each name as given, lower-case, capitalised and upper-case, without repeats.
QStringList xrayProcessVariants(const QStringList& names);

// The complete sing-box configuration of the TUN shim, forwarding into xray's SOCKS
// entrance on 127.0.0.1:10808 (with auth's user and password when given).
QString buildSingboxTunShimConfig(const std::optional<LocalInboundAuth>& auth);

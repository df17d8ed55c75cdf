/*
 * Rewrites decoded sing-box JSON through small edit functions, and builds the TUN shim's
 * configuration from nothing. An edit changes root in place and returns whether that counts as a
 * change; the text patches hand the same edits to configpatch::apply, so both ways share one set
 * of rules. Order matters: the legacy edit puts in the server tagged local before it upgrades DNS
 * entries that may name it as their resolver, and split tunnelling sets its rule behind the
 * leading DNS rules.
 */
#include "engines/singbox_config_patches.h"

#include <QUrl>

#include "engines/config_patch_support.h"
#include "core/json_text.h"

namespace {

bool hasNonNull(const Json& obj, const char* key)
{
    // A key holding JSON null counts as absent, so callers fill it in or skip it like a missing
    // one.
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
}

bool startsWith(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// An entry is legacy when it has a string address and no type; others come back unchanged, so a
// second run does nothing more. The result is built afresh: of the old fields only tag and detour
// are copied.
Json upgradeDnsServer(const Json& entry)
{
    if (!entry.is_object() || hasNonNull(entry, "type")) return entry;
    auto addressIt = entry.find("address");
    if (addressIt == entry.end() || !addressIt->is_string()) return entry;
    const std::string address = addressIt->get<std::string>();

    Json out = Json::object();
    if (hasNonNull(entry, "tag")) out["tag"] = entry.at("tag");
    if (address == "local") {
        out["type"] = "local";
        return out;
    }
    if (startsWith(address, "https://")) {
        out["type"] = "https";
        // An address with host dns.example, port 8443 and path /q becomes server, server_port and
        // path. QUrl gives port -1 when none is written, and server_port is then left out.
        const QUrl url(toQString(address));
        const QString host = url.isValid() ? url.host() : QString();
        out["server"] = host.isEmpty() ? address : toStd(host);
        if (url.isValid() && url.port() >= 0) out["server_port"] = url.port();
        const QString path = url.isValid() ? url.path(QUrl::FullyEncoded) : QString();
        // sing-box takes /dns-query by default for this type, so only another path is written.
        if (!path.isEmpty() && path != QLatin1String("/dns-query")) out["path"] = toStd(path);
        // A server given by name must itself be looked up first; legacyEdit makes sure that an
        // entry tagged local exists for this.
        out["domain_resolver"] = "local";
    } else if (startsWith(address, "tls://") || startsWith(address, "quic://") || startsWith(address, "h3://")) {
        const auto sep = address.find("://");
        out["type"] = address.substr(0, sep);
        out["server"] = address.substr(sep + 3);
        out["domain_resolver"] = "local";
    } else if (startsWith(address, "tcp://")) {
        out["type"] = "tcp";
        out["server"] = address.substr(6);
    } else {
        out["type"] = "udp";
        out["server"] = address;
    }
    if (hasNonNull(entry, "detour")) out["detour"] = entry.at("detour");
    return out;
}

// Knows both ways to write these rules: by action, and the older form that routes the dns protocol
// to an outbound tagged dns-out.
bool isDnsPreamble(const Json& rule)
{
    if (!rule.is_object()) return false;
    if (jsonMemberIs(rule, "action", "sniff") || jsonMemberIs(rule, "action", "hijack-dns")) return true;
    return jsonMemberIs(rule, "protocol", "dns") && jsonMemberIs(rule, "outbound", "dns-out");
}

Json stringList(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list) out.push_back(toStd(s));
    return out;
}

}

namespace {

// Returns true in every case, even for a configuration that already fits. Missing sections are not
// created: without a route or dns object that step is skipped.
bool legacyEdit(Json& root)
{
    if (auto it = root.find("inbounds"); it != root.end() && it->is_array()) {
        for (Json& inbound : *it) {
            if (!inbound.is_object()) continue;
            if (jsonMemberIs(inbound, "type", "tun")) {
                inbound["interface_name"] = "Trevalune";
            } else if (configpatch::listensOnAllAddresses(inbound)) {
                // A local entrance open to the whole network would be an open proxy.
                inbound["listen"] = "127.0.0.1";
            }
        }
    }
    if (auto it = root.find("route"); it != root.end() && it->is_object()) {
        if (!hasNonNull(*it, "default_domain_resolver")) (*it)["default_domain_resolver"] = Json{{"server", "local"}};
    }
    if (auto it = root.find("dns"); it != root.end() && it->is_object()) {
        Json& dns = *it;
        bool hasLocal = false;
        if (auto servers = dns.find("servers"); servers != dns.end() && servers->is_array()) {
            for (const Json& s : *servers) {
                if (s.is_object() && jsonMemberIs(s, "tag", "local")) hasLocal = true;
            }
        }
        // An entry already tagged local is kept, whatever its type. A servers value that is
        // missing or not an array gives way to a list with just the local entry.
        if (!hasLocal) {
            auto servers = dns.find("servers");
            Json list = (servers != dns.end() && servers->is_array()) ? *servers : Json::array();
            list.insert(list.begin(), Json{{"tag", "local"}, {"type", "local"}});
            dns["servers"] = std::move(list);
        }
        Json upgraded = Json::array();
        // servers is an array by now: either a local entry was found in it or the block above
        // wrote one. The entry added there has a type, so the upgrade passes it through.
        for (const Json& s : dns["servers"]) upgraded.push_back(upgradeDnsServer(s));
        dns["servers"] = std::move(upgraded);
    }
    return true;
}

bool stripTlsFragmentEdit(Json& root)
{
    auto route = root.find("route");
    if (route == root.end() || !route->is_object()) return false;
    auto rules = route->find("rules");
    if (rules == route->end() || !rules->is_array()) return false;
    bool found = false;
    Json kept = Json::array();
    for (const Json& rule : *rules) {
        // The presence of tls_fragment decides, not its value; a rule with only the fallback delay
        // stays as it is.
        if (!rule.is_object() || !rule.contains("tls_fragment")) {
            kept.push_back(rule);
            continue;
        }
        found = true;
        Json stripped = rule;
        stripped.erase("tls_fragment");
        stripped.erase("tls_fragment_fallback_delay");
        // With nothing but its action left, a route-options rule sets nothing and is dropped. One
        // that also has a condition or another option has at least two keys and stays.
        if (stripped.size() == 1 && jsonMemberIs(stripped, "action", "route-options")) continue;
        kept.push_back(std::move(stripped));
    }
    // Nothing has been written to root so far, so false truly means unchanged.
    if (!found) return false;
    (*route)["rules"] = std::move(kept);
    return true;
}

// trimmed: the URL, trimmed and not empty.
bool urltestUrlEdit(Json& root, const QString& trimmed)
{
    auto outbounds = root.find("outbounds");
    if (outbounds == root.end() || !outbounds->is_array()) return false;
    bool matched = false;
    for (Json& o : *outbounds) {
        if (o.is_object() && jsonMemberIs(o, "type", "urltest")) {
            o["url"] = toStd(trimmed);
            // Counts as a change even when the outbound already had this URL.
            matched = true;
        }
    }
    return matched;
}

}

QString patchLegacySingboxConfig(const QString& config) { return configpatch::apply(config, legacyEdit); }

QString patchSingboxStripTlsFragment(const QString& config) { return configpatch::apply(config, stripTlsFragmentEdit); }

QString patchSingboxUrltestUrl(const QString& config, const QString& url)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty()) return config;
    return configpatch::apply(config, [&](Json& root) { return urltestUrlEdit(root, trimmed); });
}

bool editSingboxAccountConfig(Json& root, bool stripTlsFragment, const QString& urltestUrl)
{
    const QString trimmed = urltestUrl.trimmed();
    bool changed = legacyEdit(root);
    // The edit stands left of ||, because legacyEdit has already made changed true: the other way
    // round, short-circuiting would skip the edit. The same holds for the next line.
    if (stripTlsFragment) changed = stripTlsFragmentEdit(root) || changed;
    if (!trimmed.isEmpty()) changed = urltestUrlEdit(root, trimmed) || changed;
    return changed;
}

QString patchSingboxAccountConfig(const QString& config, bool stripTlsFragment, const QString& urltestUrl)
{
    return configpatch::apply(config, [&](Json& root) { return editSingboxAccountConfig(root, stripTlsFragment, urltestUrl); });
}

bool editSingboxConfigForProxyMode(Json& root, int port)
{
    Json inbound = Json::object();
    inbound["type"] = "mixed";
    inbound["tag"] = "mixed-in";
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = port;
    // The whole list is replaced, so a TUN entrance goes too and the client no longer captures
    // system traffic through it.
    root["inbounds"] = Json::array({std::move(inbound)});
    return true;
}

QString patchSingboxConfigForProxyMode(const QString& config, int port)
{
    return configpatch::apply(config, [&](Json& root) { return editSingboxConfigForProxyMode(root, port); });
}

namespace {
bool splitTunnelEdit(Json& root, SplitTunnelMode mode, const QStringList& names)
{
    auto route = root.find("route");
    if (route == root.end() || !route->is_object()) {
        root["route"] = Json::object();
        // Looked up again, since the first iterator may be end() and adding a key can invalidate
        // it.
        route = root.find("route");
    }
    auto rulesIt = route->find("rules");
    Json rules = (rulesIt != route->end() && rulesIt->is_array()) ? *rulesIt : Json::array();

    Json rule = Json::object();
    rule["process_name"] = stringList(xrayProcessVariants(names));
    // Without invert the named programs go direct. With it the rule matches all other programs, so
    // those go direct and the named ones fall through to the rules below.
    if (mode == SplitTunnelMode::include) rule["invert"] = true;
    rule["outbound"] = "direct";

    // sing-box takes rules in order, so a direct rule in front would let matching programs' DNS
    // queries pass the hijack. With sniff, hijack-dns and a domain rule, the new one lands at
    // index 2; the walk stops at the first other rule.
    auto pos = rules.begin();
    while (pos != rules.end() && isDnsPreamble(*pos)) ++pos;
    rules.insert(pos, std::move(rule));
    (*route)["rules"] = std::move(rules);
    return true;
}
}

bool editSingboxSplitTunnel(Json& root, SplitTunnelMode mode, const QStringList& programs)
{
    if (mode == SplitTunnelMode::off) return false;
    const QStringList names = configpatch::splitTunnelPrograms(programs, mode == SplitTunnelMode::include);
    if (names.isEmpty()) return false;
    return splitTunnelEdit(root, mode, names);
}

QString patchSingboxSplitTunnel(const QString& config, SplitTunnelMode mode, const QStringList& programs)
{
    // Repeats the checks of editSingboxSplitTunnel ahead of apply, so the input text returns
    // undecoded when there is no rule to add.
    if (mode == SplitTunnelMode::off) return config;
    const QStringList names = configpatch::splitTunnelPrograms(programs, mode == SplitTunnelMode::include);
    if (names.isEmpty()) return config;
    return configpatch::apply(config, [&](Json& root) { return splitTunnelEdit(root, mode, names); });
}

QStringList xrayProcessVariants(const QStringList& names)
{
    QStringList out;
    auto add = [&](const QString& s) {
        // The comparison is case-sensitive, so spellings that differ only in case all stay.
        // "myApp.exe" gives myApp.exe, myapp.exe, Myapp.exe and MYAPP.EXE; "a.exe" gives three, as
        // its lower-case form repeats it.
        if (!s.isEmpty() && !out.contains(s)) out << s;
    };
    for (const QString& name : names) {
        const QString lower = name.toLower();
        QString capitalised = lower;
        if (!capitalised.isEmpty()) capitalised.replace(0, 1, capitalised.left(1).toUpper());
        add(name);
        add(lower);
        add(capitalised);
        add(name.toUpper());
    }
    return out;
}

QString buildSingboxTunShimConfig(const std::optional<LocalInboundAuth>& auth)
{
    Json root = Json::object();
    root["log"] = Json::object();
    root["log"]["level"] = "warn";
    root["log"]["timestamp"] = true;

    Json dns = Json::object();
    Json none = Json::object();
    none["tag"] = "none";
    none["type"] = "hosts";
    Json fake = Json::object();
    fake["tag"] = "fake";
    fake["type"] = "fakeip";
    fake["inet4_range"] = "198.18.0.0/15";
    fake["inet6_range"] = "fc00::/18";
    // The order counts: with no final server named, sing-box uses the first, so queries other than
    // A and AAAA go to none, which asks no upstream server.
    dns["servers"] = Json::array({std::move(none), std::move(fake)});
    Json dnsRule = Json::object();
    dnsRule["query_type"] = Json::array({"A", "AAAA"});
    // Programs get a made-up address that sing-box maps back to the name, so xray receives the
    // domain and not an address.
    dnsRule["server"] = "fake";
    dns["rules"] = Json::array({std::move(dnsRule)});
    dns["independent_cache"] = true;
    root["dns"] = std::move(dns);

    Json tun = Json::object();
    tun["type"] = "tun";
    tun["tag"] = "tun-in";
    tun["interface_name"] = "Trevalune";
    tun["address"] = Json::array({"172.19.0.1/30"});
    tun["auto_route"] = true;
    tun["strict_route"] = true;
    tun["stack"] = "gvisor";
    root["inbounds"] = Json::array({std::move(tun)});

    Json toXray = Json::object();
    toXray["type"] = "socks";
    toXray["tag"] = "to-xray";
    toXray["server"] = "127.0.0.1";
    // Must equal the port of xray's SOCKS entrance, or nothing gets past the shim.
    toXray["server_port"] = 10808;
    toXray["version"] = "5";
    if (auth) {
        toXray["username"] = toStd(auth->user);
        toXray["password"] = toStd(auth->pass);
    }
    toXray["udp_over_tcp"] = false;
    Json direct = Json::object();
    direct["type"] = "direct";
    direct["tag"] = "direct";
    root["outbounds"] = Json::array({std::move(toXray), std::move(direct)});

    Json xrayRule = Json::object();
    // xray's own connections enter the TUN as well; without this rule they would be sent back to
    // xray in a loop.
    xrayRule["process_name"] = Json::array({"xray.exe"});
    xrayRule["action"] = "route";
    xrayRule["outbound"] = "direct";
    Json sniff = Json::object();
    sniff["action"] = "sniff";
    sniff["timeout"] = "300ms";
    Json hijack = Json::object();
    hijack["protocol"] = "dns";
    hijack["action"] = "hijack-dns";
    Json route = Json::object();
    // The xray rule comes first, so its traffic leaves before any sniffing. Sniff has to precede
    // hijack, which matches on the protocol that sniffing finds.
    route["rules"] = Json::array({std::move(xrayRule), std::move(sniff), std::move(hijack)});
    route["final"] = "to-xray";
    route["auto_detect_interface"] = true;
    route["default_domain_resolver"] = "none";
    root["route"] = std::move(route);
    return jsonText(root);
}

#include "engines/xray_config_patches.h"

#include <stdexcept>

#include "engines/config_patch_support.h"
#include "engines/singbox_config_patches.h"
#include "core/json_text.h"

namespace {

constexpr int kShimPort = 10808;

bool isShimEntrance(const Json& inbound)
{
    if (!inbound.is_object()) return false;
    const auto protocol = jsonMemberText(inbound, "protocol");
    if (!protocol || *protocol != QLatin1String("socks")) return false;
    auto port = inbound.find("port");
    return port != inbound.end() && port->is_number() && port->get<double>() == kShimPort;
}

// Moves every entrance that listens on all addresses to 127.0.0.1: a local entrance open
// to the network would be an open proxy.
void keepEntrancesOnLoopback(Json& inbounds)
{
    for (Json& inbound : inbounds) {
        if (inbound.is_object() && configpatch::listensOnAllAddresses(inbound)) inbound["listen"] = "127.0.0.1";
    }
}

// A list member taken as it is, or a new empty list when absent or null; any other value fails.
Json listMember(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Json::array();
    if (!it->is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
    return *it;
}

bool isServiceOutbound(const Json& outbound)
{
    const QString tag = jsonMemberText(outbound, "tag").value_or(QString());
    const QString protocol = jsonMemberText(outbound, "protocol").value_or(QString());
    return tag == QLatin1String("direct") || tag == QLatin1String("block") || tag == QLatin1String("dns-out")
        || protocol == QLatin1String("freedom") || protocol == QLatin1String("blackhole")
        || protocol == QLatin1String("dns");
}

bool isCatchAll(const Json& rule)
{
    if (!rule.is_object()) return false;
    for (auto it = rule.begin(); it != rule.end(); ++it) {
        const std::string& k = it.key();
        if (k != "type" && k != "outboundTag" && k != "network" && k != "balancerTag") return false;
    }
    return true;
}

}

bool xrayHasSocksInboundOn(const QString& config)
{
    try {
        const Json root = parseJson(config);
        if (!root.is_object()) return false;
        auto inbounds = root.find("inbounds");
        if (inbounds == root.end() || !inbounds->is_array()) return false;
        for (const Json& inbound : *inbounds) {
            if (!isShimEntrance(inbound)) continue;
            auto listen = inbound.find("listen");
            if (listen == inbound.end() || listen->is_null()) return true;
            if (!listen->is_string()) continue;
            const std::string& l = listen->get_ref<const std::string&>();
            if (l.empty() || l == "127.0.0.1" || l == "0.0.0.0" || l == "::" || l == "localhost") return true;
        }
        return false;
    } catch (const Json::exception&) {
        // Not a configuration: no entrance.
        return false;
    }
}

QString patchXraySocksInboundAuth(const QString& config, const LocalInboundAuth& auth)
{
    return configpatch::apply(config, [&](Json& root) {
        auto inbounds = root.find("inbounds");
        if (inbounds == root.end() || !inbounds->is_array()) return false;
        bool matched = false;
        for (Json& inbound : *inbounds) {
            if (!isShimEntrance(inbound)) continue;
            auto settingsIt = inbound.find("settings");
            Json settings = Json::object();
            if (settingsIt != inbound.end() && !settingsIt->is_null()) {
                if (!settingsIt->is_object()) throw std::invalid_argument("socks settings is not an object");
                settings = *settingsIt;
            }
            settings["auth"] = "password";
            Json account = Json::object();
            account["user"] = toStd(auth.user);
            account["pass"] = toStd(auth.pass);
            settings["accounts"] = Json::array({std::move(account)});
            inbound["settings"] = std::move(settings);
            matched = true;
        }
        if (matched) keepEntrancesOnLoopback(*inbounds);
        return matched;
    });
}

QString patchXrayInjectHttpInbound(const QString& config, int port)
{
    return configpatch::apply(config, [&](Json& root) {
        Json inbounds = listMember(root, "inbounds");

        Json http = Json::object();
        http["tag"] = "trevalune-http-in";
        http["listen"] = "127.0.0.1";
        http["port"] = port;
        http["protocol"] = "http";
        http["settings"] = Json{{"allowTransparent", false}};
        Json sniffing = Json::object();
        sniffing["enabled"] = true;
        sniffing["destOverride"] = Json::array({"http", "tls", "quic"});
        http["sniffing"] = std::move(sniffing);

        keepEntrancesOnLoopback(inbounds);
        bool replaced = false;
        for (Json& inbound : inbounds) {
            if (inbound.is_object() && jsonMemberIs(inbound, "tag", "trevalune-http-in")) {
                inbound = std::move(http);
                replaced = true;
                break;
            }
        }
        if (!replaced) inbounds.push_back(std::move(http));
        root["inbounds"] = std::move(inbounds);
        return true;
    });
}

QString patchXraySplitTunnel(const QString& config, SplitTunnelMode mode, const QStringList& programs)
{
    if (mode == SplitTunnelMode::off) return config;
    const QStringList names = configpatch::splitTunnelPrograms(programs, mode == SplitTunnelMode::include);
    if (names.isEmpty()) return config;
    return configpatch::apply(config, [&](Json& root) {
        Json outbounds = listMember(root, "outbounds");
        bool hasDirect = false;
        for (const Json& o : outbounds) {
            if (o.is_object() && jsonMemberIs(o, "tag", "direct")) hasDirect = true;
        }
        if (!hasDirect) {
            Json direct = Json::object();
            direct["tag"] = "direct";
            direct["protocol"] = "freedom";
            direct["settings"] = Json::object();
            outbounds.push_back(std::move(direct));
        }

        QString proxyTag = QStringLiteral("proxy");
        for (const Json& o : outbounds) {
            if (!o.is_object()) continue;
            const QString tag = jsonMemberText(o, "tag").value_or(QString());
            if (!tag.isEmpty() && !isServiceOutbound(o)) {
                proxyTag = tag;
                break;
            }
        }
        root["outbounds"] = std::move(outbounds);

        auto routing = root.find("routing");
        if (routing == root.end() || !routing->is_object()) {
            root["routing"] = Json{{"rules", Json::array()}};
            routing = root.find("routing");
        }
        Json rules = listMember(*routing, "rules");

        Json processes = Json::array();
        for (const QString& p : xrayProcessVariants(names)) processes.push_back(toStd(p));
        Json rule = Json::object();
        rule["process"] = std::move(processes);
        if (mode == SplitTunnelMode::exclude) {
            rule["outboundTag"] = "direct";
            rules.insert(rules.begin(), std::move(rule));
        } else {
            rule["outboundTag"] = toStd(proxyTag);
            rules.insert(rules.begin(), std::move(rule));
            bool changed = false;
            for (Json& r : rules) {
                if (isCatchAll(r) && jsonMemberIs(r, "outboundTag", proxyTag.toUtf8().constData())) {
                    r["outboundTag"] = "direct";
                    changed = true;
                }
            }
            if (!changed) {
                Json catchAll = Json::object();
                catchAll["network"] = "tcp,udp";
                catchAll["outboundTag"] = "direct";
                rules.push_back(std::move(catchAll));
            }
        }
        (*routing)["rules"] = std::move(rules);
        return true;
    });
}

#include "profiles/config_node_facts.h"

#include <QSet>

#include "core/json.h"
#include "core/json_text.h"

namespace {

struct NodeAddress {
    std::optional<QString> host;
    std::optional<QString> sni;
};

const Json* objectMember(const Json& obj, const char* key)
{
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return (it != obj.end() && it->is_object()) ? &*it : nullptr;
}

bool isNode(const Json& outbound, VpnEngineKind engine)
{
    if (engine == VpnEngineKind::xray) {
        const auto p = jsonMemberText(outbound, "protocol");
        return p && *p != QLatin1String("freedom") && *p != QLatin1String("blackhole") && *p != QLatin1String("dns")
            && *p != QLatin1String("loopback");
    }
    const auto t = jsonMemberText(outbound, "type");
    return t && *t != QLatin1String("direct") && *t != QLatin1String("block") && *t != QLatin1String("dns")
        && *t != QLatin1String("selector") && *t != QLatin1String("urltest");
}

std::optional<QString> firstAddress(const Json& settings, const char* listKey)
{
    auto it = settings.find(listKey);
    if (it == settings.end() || !it->is_array() || it->empty()) return std::nullopt;
    const Json& first = it->front();
    if (!first.is_object() || !first.contains("address")) return std::nullopt;
    return jsonMemberText(first, "address");
}

NodeAddress nodeAddress(const Json& outbound, VpnEngineKind engine)
{
    NodeAddress a;
    if (!outbound.is_object() || !isNode(outbound, engine)) return a;
    if (engine == VpnEngineKind::singbox) {
        a.host = jsonMemberText(outbound, "server");
        if (const Json* tls = objectMember(outbound, "tls")) a.sni = jsonMemberText(*tls, "server_name");
        return a;
    }
    if (const Json* settings = objectMember(outbound, "settings")) {
        a.host = firstAddress(*settings, "vnext");
        if (!a.host) a.host = firstAddress(*settings, "servers");
    }
    if (const Json* stream = objectMember(outbound, "streamSettings")) {
        const Json* reality = objectMember(*stream, "realitySettings");
        if (reality && reality->contains("serverName")) {
            a.sni = jsonMemberText(*reality, "serverName");
        } else if (const Json* tls = objectMember(*stream, "tlsSettings")) {
            a.sni = jsonMemberText(*tls, "serverName");
        }
    }
    return a;
}

const Json* outboundList(const Json& root)
{
    if (!root.is_object()) return nullptr;
    auto it = root.find("outbounds");
    return (it != root.end() && it->is_array()) ? &*it : nullptr;
}

}

QStringList configNodeHosts(const QString& config, VpnEngineKind engine)
{
    QStringList hosts;
    QSet<QString> seen; // the hosts so far, without a search of the list at every node
    auto add = [&](const std::optional<QString>& value) {
        if (!value) return;
        const QString t = value->trimmed();
        if (t.isEmpty() || seen.contains(t)) return;
        seen.insert(t);
        hosts << t;
    };
    try {
        const Json root = parseJson(config);
        const Json* outbounds = outboundList(root);
        if (!outbounds) return hosts;
        for (const Json& o : *outbounds) {
            const NodeAddress a = nodeAddress(o, engine);
            add(a.host);
            add(a.sni);
        }
    } catch (const Json::exception&) {
        // Not a configuration: no hosts.
    }
    return hosts;
}

ConfigNodeFacts describeConfigNodes(const QString& config, VpnEngineKind engine)
{
    try {
        return describeConfigNodes(parseJson(config), engine);
    } catch (const Json::exception&) {
        return {};
    }
}

ConfigNodeFacts describeConfigNodes(const Json& root, VpnEngineKind engine)
{
    try {
        const Json* outbounds = outboundList(root);
        if (!outbounds) return {};
        int count = 0;
        ConfigNodeFacts single;
        for (const Json& o : *outbounds) {
            if (!o.is_object()) continue;
            const NodeAddress a = nodeAddress(o, engine);
            if (!a.host || a.host->isEmpty()) continue;
            if (++count == 1) {
                single.nodeHost = a.host;
                single.nodeSni = a.sni;
                single.nodeTag = jsonMemberText(o, "tag");
            }
        }
        if (count == 0) return {};
        if (count > 1) return ConfigNodeFacts{count, {}, {}, {}};
        single.nodeCount = 1;
        return single;
    } catch (const Json::exception&) {
        return {};
    }
}

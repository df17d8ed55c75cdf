/*
 * Turns proxy outbounds into short display labels. Each outbound, in either JSON dialect, is
 * reduced to the same three facts (a reality flag, a network name, a protocol name), and one
 * shared ranking then picks the label. For a whole configuration, the text is decoded through the
 * JSON memo and its "outbounds" are walked in order, filling the tag list and the primary label in
 * a single pass. The two single-result functions just take one field of that result. Members that
 * are missing or of the wrong type count as absent.
 */
#include "profiles/transport_label.h"

#include <QHash>

#include "core/json_memo.h"
#include "core/json_text.h"

namespace {

std::optional<QString> networkLabel(const QString& network)
{
    // Keys match case-sensitively. The label text "xHTTP" is compared again in
    // transportLabelForOutbound, so changing it here alone would break the ranking there.
    static const QHash<QString, QString> table = {
        {QStringLiteral("xhttp"), QStringLiteral("xHTTP")},      {QStringLiteral("splithttp"), QStringLiteral("xHTTP")},
        {QStringLiteral("ws"), QStringLiteral("WebSocket")},     {QStringLiteral("websocket"), QStringLiteral("WebSocket")},
        {QStringLiteral("httpupgrade"), QStringLiteral("WebSocket")}, {QStringLiteral("grpc"), QStringLiteral("gRPC")},
        {QStringLiteral("h2"), QStringLiteral("HTTP/2")},        {QStringLiteral("http"), QStringLiteral("HTTP/2")},
        {QStringLiteral("quic"), QStringLiteral("QUIC")},
    };
    auto it = table.find(network);
    if (it == table.end()) return std::nullopt;
    return *it;
}

std::optional<QString> protocolLabel(const QString& protocol)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("vless"), QStringLiteral("VLESS")},
        {QStringLiteral("vmess"), QStringLiteral("VMess")},
        {QStringLiteral("trojan"), QStringLiteral("Trojan")},
        {QStringLiteral("shadowsocks"), QStringLiteral("Shadowsocks")},
        {QStringLiteral("ss"), QStringLiteral("Shadowsocks")},
        {QStringLiteral("hysteria2"), QStringLiteral("Hysteria2")},
        {QStringLiteral("hysteria"), QStringLiteral("Hysteria2")},
        {QStringLiteral("tuic"), QStringLiteral("TUIC")},
        {QStringLiteral("wireguard"), QStringLiteral("WireGuard")},
    };
    auto it = table.find(protocol);
    if (it == table.end()) return std::nullopt;
    return *it;
}

std::optional<QString> stringMember(const Json& obj, const char* key)
{
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return toQString(it->get_ref<const std::string&>());
}

// The result points into obj, so it is valid only while obj lives unchanged.
const Json* labelObjectMember(const Json& obj, const char* key)
{
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return (it != obj.end() && it->is_object()) ? &*it : nullptr;
}

}

std::optional<QString> transportLabelForOutbound(const Json& outbound)
{
    if (!outbound.is_object()) return std::nullopt;
    bool reality = false;
    std::optional<QString> network;
    QString protocol;
    // A text "protocol" selects the xray form, and "type" is then not looked at even if present.
    if (auto xrayProtocol = stringMember(outbound, "protocol")) {
        if (const Json* stream = labelObjectMember(outbound, "streamSettings")) {
            reality = jsonMemberIs(*stream, "security", "reality");
            network = stringMember(*stream, "network");
        }
        protocol = *xrayProtocol;
    } else {
        const auto type = stringMember(outbound, "type");
        if (!type) return std::nullopt;
        static const QStringList service = {QStringLiteral("selector"), QStringLiteral("urltest"),
                                            QStringLiteral("direct"), QStringLiteral("block"), QStringLiteral("dns")};
        if (service.contains(*type)) return std::nullopt;
        if (const Json* tls = labelObjectMember(outbound, "tls")) {
            if (const Json* r = labelObjectMember(*tls, "reality")) {
                auto enabled = r->find("enabled");
                // The type is checked first because get<bool> throws on other types; a text "true"
                // therefore counts as off.
                reality = enabled != r->end() && enabled->is_boolean() && enabled->get<bool>();
            }
        }
        if (const Json* transport = labelObjectMember(outbound, "transport")) network = stringMember(*transport, "type");
        protocol = *type;
    }
    const auto netLabel = network ? networkLabel(*network) : std::nullopt;
    // xHTTP outranks Reality, and Reality outranks the other networks: with reality on, "xhttp"
    // gives "xHTTP" but "grpc" gives "Reality".
    if (netLabel && *netLabel == QLatin1String("xHTTP")) return netLabel;
    if (reality) return QStringLiteral("Reality");
    if (netLabel) return netLabel;
    // Networks missing from the table end here: vless over "tcp" without reality gives "VLESS".
    return protocolLabel(protocol);
}

namespace {

// Both label forms of the outbounds of a decoded configuration.
ConfigTransportLabels labelsOfRoot(const Json& root)
{
    ConfigTransportLabels out;
    if (!root.is_object()) return out;
    auto outbounds = root.find("outbounds");
    if (outbounds == root.end() || !outbounds->is_array()) return out;
    QHash<QString, qsizetype> place; // tag → its entry in byTag
    for (const Json& o : *outbounds) {
        const auto label = transportLabelForOutbound(o);
        if (!label) continue;
        // Set before the tag is checked, so an outbound without a tag can supply the primary label
        // while being absent from byTag.
        if (!out.primary) out.primary = label;
        const auto tag = stringMember(o, "tag");
        if (!tag || tag->isEmpty()) continue;
        // For tags a, b, a the third outbound finds index 0 and overwrites that label, so byTag
        // keeps two entries in first-seen order.
        if (const auto it = place.constFind(*tag); it != place.constEnd()) {
            out.byTag[*it].second = *label;
        } else {
            // The size is read before the append, so it is the index the new entry is about to
            // get.
            place.insert(*tag, out.byTag.size());
            out.byTag.append({*tag, *label});
        }
    }
    return out;
}

}

ConfigTransportLabels configTransportLabels(const QString& config)
{
    try {
        // Remembered: the patches that follow start from the same decoded configuration.
        return labelsOfRoot(jsonmemo::peek(config));
    } catch (const Json::exception&) {
        // Not a configuration: no labels.
    }
    return {};
}

TransportLabels transportLabelsByTag(const QString& config) { return configTransportLabels(config).byTag; }

std::optional<QString> primaryTransportLabel(const QString& config) { return configTransportLabels(config).primary; }

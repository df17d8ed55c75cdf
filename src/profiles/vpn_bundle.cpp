#include "profiles/vpn_bundle.h"

#include <QDebug>

#include "core/json.h"
#include "core/json_memo.h"
#include "core/json_text.h"

namespace {

void bundleLog(const QString& line)
{
    qDebug().noquote() << line;
}

}

QStringList VpnBundle::variantIds() const
{
    QStringList ids;
    for (const VpnVariant& v : variants) ids << v.id;
    return ids;
}

std::optional<VpnEngineKind> vpnEngineFromSpelling(const QString& spelling)
{
    if (spelling == QLatin1String("singbox") || spelling == QLatin1String("sing-box")) return VpnEngineKind::singbox;
    if (spelling == QLatin1String("xray") || spelling == QLatin1String("xray-core")) return VpnEngineKind::xray;
    return std::nullopt;
}

VpnBundle wrapLegacyBundle(const QString& text, VpnProfile profile)
{
    VpnBundle b;
    b.schema = QStringLiteral("legacy");
    b.profile = vpnProfileMode(profile);
    b.variants << VpnVariant{QStringLiteral("legacy"), vpnProfileEngine(profile), text};
    return b;
}

VpnBundle parseSubscriptionResponse(const QString& text, VpnProfile profile)
{
    Json root = parseJson(text);
    if (!root.is_object()) return wrapLegacyBundle(text, profile);

    auto schema = root.find("schema");
    if (schema == root.end() || schema->is_null()) return wrapLegacyBundle(text, profile);
    if (!(schema->is_string() && schema->get_ref<const std::string&>() == "bundle-1")) {
        bundleLog(QStringLiteral("VpnBundle: unknown schema \"") + jsonTextForm(*schema)
                  + QStringLiteral("\" — falling back to legacy"));
        return wrapLegacyBundle(text, profile);
    }

    auto variants = root.find("variants");
    if (variants == root.end() || !variants->is_array() || variants->empty()) {
        bundleLog(QStringLiteral("VpnBundle: bundle-1 with missing/empty variants — falling back to legacy"));
        return wrapLegacyBundle(text, profile);
    }

    QList<VpnVariant> kept;
    for (Json& element : *variants) {
        if (!element.is_object()) {
            bundleLog(QStringLiteral("VpnBundle: skipping malformed variant ") + jsonTextForm(element));
            continue;
        }
        const auto id = jsonMemberText(element, "id");
        const auto engine = jsonMemberText(element, "engine");
        auto config = element.find("config");
        if (!id || id->isEmpty() || !engine || config == element.end() || config->is_null()) {
            bundleLog(QStringLiteral("VpnBundle: skipping malformed variant ") + jsonTextForm(element));
            continue;
        }
        const auto kind = vpnEngineFromSpelling(*engine);
        if (!kind) {
            bundleLog(QStringLiteral("VpnBundle: skipping variant \"") + *id + QStringLiteral("\" with unknown engine \"")
                      + *engine + QStringLiteral("\""));
            continue;
        }
        const QString configText = config->is_string() ? toQString(config->get_ref<const std::string&>())
                                                       : jsonText(*config);
        // The first variant is the usual pick: its labels and patches start from this value.
        if (kept.isEmpty() && !config->is_string()) jsonmemo::remember(configText, std::move(*config));
        kept << VpnVariant{*id, *kind, configText};
    }

    if (kept.isEmpty()) {
        bundleLog(QStringLiteral("VpnBundle: bundle-1 had variants but all malformed — falling back to legacy"));
        return wrapLegacyBundle(text, profile);
    }
    VpnBundle b;
    b.schema = QStringLiteral("bundle-1");
    b.profile = jsonMemberText(root, "profile").value_or(vpnProfileMode(profile));
    b.variants = kept;
    return b;
}

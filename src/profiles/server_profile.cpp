/*
 * Converts manifest entries between JSON and ServerProfile and builds the list the rest of the
 * program uses. Parsing is lenient about most fields, which fall back to defaults, but strict
 * about order, where a wrong type rejects the whole manifest. The cache form uses the same keys
 * that parsing reads, so a cached list goes back through the same path as a fetched one.
 */
#include "profiles/server_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_text.h"

namespace {

// Brings any JSON number into int range, dropping fractions toward zero: 3000000000 becomes
// 2147483647 and -2.9 becomes -2. The caller must have checked that the value is a number.
int truncatedOrder(const Json& value)
{
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    // Tested first because the library also reports unsigned values as integers, and one above the
    // signed 64-bit range would turn negative in the next branch.
    if (value.is_number_unsigned()) return int(std::min<quint64>(value.get<quint64>(), quint64(hi)));
    if (value.is_number_integer()) return int(std::clamp<qint64>(value.get<qint64>(), qint64(lo), qint64(hi)));
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    // Clamped while still a double, since converting an out-of-range double to int is undefined.
    return int(std::clamp(d, lo, hi));
}

std::optional<QString> nonEmpty(std::optional<QString> text)
{
    if (text && text->isEmpty()) return std::nullopt;
    return text;
}

}

std::optional<ServerProfile> ServerProfile::parseJson(const Json& object)
{
    if (!object.is_object()) return std::nullopt;
    const auto id = jsonMemberText(object, "id");
    const auto mode = jsonMemberText(object, "mode");
    if (!id || id->isEmpty() || !mode || mode->isEmpty()) return std::nullopt;

    ServerProfile p;
    p.id = *id;
    p.mode = *mode;
    // A missing or null order keeps the default of 100.
    if (auto it = object.find("order"); it != object.end() && !it->is_null()) {
        if (!it->is_number())
            throw ManifestFormatError("profile \"" + id->toStdString() + "\": \"order\" is not a number");
        p.order = truncatedOrder(*it);
    }
    auto isDefault = object.find("default");
    // The second key is consulted only when the first is missing or null, so "default": false wins
    // over "is_default": true. A value that is not a boolean, such as 1, counts as false.
    if (isDefault == object.end() || isDefault->is_null()) isDefault = object.find("is_default");
    p.isDefault = isDefault != object.end() && isDefault->is_boolean() && isDefault->get<bool>();
    auto visible = object.find("visible");
    // Only a literal false hides an entry; 0 or the text "false" leaves it visible.
    p.visible = !(visible != object.end() && visible->is_boolean() && !visible->get<bool>());
    p.icon = jsonMemberText(object, "icon").value_or(QStringLiteral("tune"));
    p.category = jsonMemberText(object, "category").value_or(QStringLiteral("manual"));
    p.name = jsonMemberText(object, "name").value_or(p.id);
    p.subtitle = jsonMemberText(object, "subtitle").value_or(QString());
    // An empty badge or quota is treated as absent, so holders of the optional need not test for
    // empty text.
    p.badge = nonEmpty(jsonMemberText(object, "badge"));
    p.quota = nonEmpty(jsonMemberText(object, "quota"));
    return p;
}

Json ServerProfile::toJson() const
{
    Json j = Json::object();
    j["id"] = toStd(id);
    j["mode"] = toStd(mode);
    j["order"] = order;
    j["default"] = isDefault;
    j["visible"] = visible;
    j["icon"] = toStd(icon);
    j["category"] = toStd(category);
    j["name"] = toStd(name);
    j["subtitle"] = toStd(subtitle);
    // Absent values are left out rather than written as null.
    if (badge) j["badge"] = toStd(*badge);
    if (quota) j["quota"] = toStd(*quota);
    return j;
}

std::optional<QList<ServerProfile>> parseProfilesManifest(const Json& object)
{
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("profiles");
    if (it == object.end() || !it->is_array()) return std::nullopt;
    QList<ServerProfile> kept;
    for (const auto& element : *it) {
        if (!element.is_object()) continue;
        // Entries lacking an id or mode are skipped, but a bad order throws out of the loop, even
        // for an entry marked invisible.
        auto p = ServerProfile::parseJson(element);
        if (p && p->visible) kept << *p;
    }
    if (kept.isEmpty()) return std::nullopt;
    // Equal orders keep the manifest's sequence: A, B and C with orders 100, 10 and 100 come out
    // as B, A, C.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ServerProfile& a, const ServerProfile& b) { return a.order < b.order; });
    return kept;
}

Json profilesManifestCacheJson(const QList<ServerProfile>& profiles)
{
    Json list = Json::array();
    for (const auto& p : profiles) list.push_back(p.toJson());
    Json j = Json::object();
    // parseProfilesManifest does not look at this value.
    j["schema"] = "profiles-1";
    j["profiles"] = std::move(list);
    return j;
}

std::optional<ServerProfile> profileByMode(const QList<ServerProfile>& profiles, const QString& mode)
{
    // In a list sorted by order, the entry with the lowest order wins when several share a mode.
    for (const auto& p : profiles) {
        if (p.mode == mode) return p;
    }
    return std::nullopt;
}

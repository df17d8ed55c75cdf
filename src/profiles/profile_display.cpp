/*
 * Works out the title, subtitle, icon and extras shown for a profile. Built-in profiles start from
 * their own texts and let a manifest entry override them, while manifest-only entries rely on the
 * entry alone. Both take their icon through the same key table, with different fallbacks.
 */
#include "profiles/profile_display.h"

#include <QHash>

ProfileDisplay ProfileDisplay::forVpn(VpnProfile profile, const std::optional<ServerProfile>& manifestEntry)
{
    ProfileDisplay d;
    if (!manifestEntry) {
        // Without an entry, badge, quota and server stay unset.
        d.title = vpnProfileTitle(profile);
        d.subtitle = vpnProfileSubtitle(profile);
        d.icon = vpnProfileIcon(profile);
        return d;
    }
    const ServerProfile& e = *manifestEntry;
    // Each text falls back separately, so an entry with a subtitle but an empty name shows the
    // built-in title above the manifest's subtitle.
    d.title = e.name.isEmpty() ? vpnProfileTitle(profile) : e.name;
    d.subtitle = e.subtitle.isEmpty() ? vpnProfileSubtitle(profile) : e.subtitle;
    d.icon = iconFor(e.icon, vpnProfileIcon(profile));
    d.badge = e.badge;
    d.quota = e.quota;
    d.server = e;
    return d;
}

ProfileDisplay ProfileDisplay::forServer(const ServerProfile& entry)
{
    ProfileDisplay d;
    // ServerProfile::parseJson rejects an empty mode, so a parsed entry has a title even when its
    // name is empty.
    d.title = entry.name.isEmpty() ? entry.mode : entry.name;
    d.subtitle = entry.subtitle;
    d.badge = entry.badge;
    d.quota = entry.quota;
    d.icon = iconFor(entry.icon, ProfileIcon::tune);
    d.server = entry;
    return d;
}

ProfileIcon ProfileDisplay::iconFor(const QString& key, ProfileIcon fallback)
{
    // Built once, on the first call. Some keys share an icon, such as "rocket" and
    // "rocket_launch".
    static const QHash<QString, ProfileIcon> icons = {
        {QStringLiteral("bolt"), ProfileIcon::bolt},
        {QStringLiteral("shield"), ProfileIcon::shield},
        {QStringLiteral("shield_outline"), ProfileIcon::shieldOutlined},
        {QStringLiteral("shield_moon"), ProfileIcon::shieldMoon},
        {QStringLiteral("public"), ProfileIcon::publicGlobe},
        {QStringLiteral("flag"), ProfileIcon::flagOutlined},
        {QStringLiteral("rocket"), ProfileIcon::rocketLaunch},
        {QStringLiteral("rocket_launch"), ProfileIcon::rocketLaunch},
        {QStringLiteral("language"), ProfileIcon::language},
        {QStringLiteral("lock"), ProfileIcon::lockOutlined},
        {QStringLiteral("lock_outline"), ProfileIcon::lockOutlined},
        {QStringLiteral("travel_explore"), ProfileIcon::travelExplore},
        {QStringLiteral("home"), ProfileIcon::home},
        {QStringLiteral("tune"), ProfileIcon::tune},
        {QStringLiteral("star"), ProfileIcon::starOutlined},
    };
    // The fallback covers keys the table lacks, including differently cased ones such as "Bolt".
    return icons.value(key, fallback);
}

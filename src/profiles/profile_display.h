#pragma once
// What the profile picker, the profile card and the status line show for one profile.
#include <QString>
#include <optional>

#include "profiles/server_profile.h"
#include "profiles/vpn_profile.h"

struct ProfileDisplay {
    QString title;
    QString subtitle;
    ProfileIcon icon = ProfileIcon::tune;
    std::optional<QString> badge;
    std::optional<QString> quota;
    std::optional<ServerProfile> server;

    // A built-in profile; manifestEntry is the manifest's entry for its mode key, if any.
    static ProfileDisplay forVpn(VpnProfile profile, const std::optional<ServerProfile>& manifestEntry);
    // A manifest entry that has no built-in profile.
    static ProfileDisplay forServer(const ServerProfile& entry);
    // The icon for a manifest icon key (exact comparison), else the fallback.
    static ProfileIcon iconFor(const QString& key, ProfileIcon fallback);
};

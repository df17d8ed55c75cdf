#pragma once
// The nine built-in connection profiles and the engines their configurations are written for.
#include <QList>
#include <QString>
#include <optional>

enum class VpnEngineKind { singbox, xray };

// Bare value name ("singbox"), as logs and stored data write it.
QString vpnEngineKindName(VpnEngineKind kind);
// Text form: "VpnEngineKind.singbox".
QString vpnEngineKindText(VpnEngineKind kind);

// Icons of the toolkit's standard set that profiles use.
enum class ProfileIcon {
    bolt,
    shield,
    shieldOutlined,
    shieldMoon,
    publicGlobe,
    flagOutlined,
    rocketLaunch,
    language,
    lockOutlined,
    travelExplore,
    home,
    tune,
    starOutlined,
};

// Name of the icon in the standard icon font ("travel_explore", "shield_moon", ...).
QString profileIconName(ProfileIcon icon);

enum class VpnProfile { main, smart, manual, antiblock, russia, speed, onion, countries, hardBypass };

// Every built-in profile in its fixed order.
const QList<VpnProfile>& allVpnProfiles();

// Bare value name ("hardBypass"), as logs and reports write it.
QString vpnProfileName(VpnProfile profile);
// Text form: "VpnProfile.hardBypass".
QString vpnProfileText(VpnProfile profile);

// Backend mode key ("auto", "stealth", "xhttp", ...).
QString vpnProfileMode(VpnProfile profile);
ProfileIcon vpnProfileIcon(VpnProfile profile);
// Engine of a bare configuration of this mode.
VpnEngineKind vpnProfileEngine(VpnProfile profile);
QString vpnProfileTitle(VpnProfile profile);
QString vpnProfileSubtitle(VpnProfile profile);

// The first built-in profile whose mode key equals mode exactly.
std::optional<VpnProfile> vpnProfileByMode(const QString& mode);

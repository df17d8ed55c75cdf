/*
 * Keeps the built-in profiles in one constant table and answers questions about a profile from its
 * row. Lookups by profile use the enum value as the row index, so the table and the enum must keep
 * the same order, while the lookup by mode key scans the rows. Texts are stored as C strings and
 * converted to a new QString on each call. Engine and icon names come from separate mappings of
 * enum values to text.
 */
#include "profiles/vpn_profile.h"

namespace {

struct ProfileFacts {
    VpnProfile profile;
    // The name is the enumerator's spelling and the mode is the backend's key. They can differ:
    // antiblock has the mode "stealth" and hardBypass has "xhttp".
    const char* name;
    const char* mode;
    ProfileIcon icon;
    VpnEngineKind engine;
    const char* title;
    const char* subtitle;
};

// A row's position must equal its enumerator's value: smart is 1, so its row is kProfiles[1].
// Inserting or moving a profile in only one of the two places would hand out another profile's
// title, mode and engine without any error.
const ProfileFacts kProfiles[] = {
    {VpnProfile::main, "main", "auto", ProfileIcon::travelExplore, VpnEngineKind::singbox, "Стандарт",
     "Подходит большинству. Автоматический подбор лучшего канала."},
    {VpnProfile::smart, "smart", "smart", ProfileIcon::bolt, VpnEngineKind::singbox, "⚡ Умный выбор",
     "Одна кнопка. Приложение само подберёт канал и переключит, если он перестанет работать."},
    {VpnProfile::manual, "manual", "manual", ProfileIcon::tune, VpnEngineKind::singbox, "Ручной",
     "Вы сами выбираете сервер из списка. Без автопереключения."},
    {VpnProfile::antiblock, "antiblock", "stealth", ProfileIcon::shield, VpnEngineKind::singbox,
     "Защитный (Жёсткий обход)", "Работает даже в самых сложных сетях. Приложение само подбирает лучший канал."},
    {VpnProfile::russia, "russia", "russia", ProfileIcon::home, VpnEngineKind::singbox, "Российский IP",
     "Выход в сеть с российским IP. Для российских сервисов и игр."},
    {VpnProfile::speed, "speed", "speed", ProfileIcon::bolt, VpnEngineKind::singbox, "Скоростной",
     "Минимальные задержки и максимальная скорость."},
    {VpnProfile::onion, "onion", "onion", ProfileIcon::shieldMoon, VpnEngineKind::singbox, "Анонимный",
     "Анонимный канал, скорость может проседать."},
    {VpnProfile::countries, "countries", "countries", ProfileIcon::publicGlobe, VpnEngineKind::singbox,
     "Выбор страны", "Выход в сеть с IP выбранной страны. Список открывается после подключения."},
    {VpnProfile::hardBypass, "hardBypass", "xhttp", ProfileIcon::lockOutlined, VpnEngineKind::xray, "Жёсткий обход",
     "Для случаев, когда даже Защитный не работает. Платный трафик."},
};

const ProfileFacts& facts(VpnProfile profile)
{
    // The value is used as an index without a range check, so it must be one of the declared
    // enumerators.
    return kProfiles[static_cast<int>(profile)];
}

}

QString vpnEngineKindName(VpnEngineKind kind)
{
    // Every kind other than xray is named "singbox", so a new engine needs a branch of its own
    // here.
    return kind == VpnEngineKind::xray ? QStringLiteral("xray") : QStringLiteral("singbox");
}

QString vpnEngineKindText(VpnEngineKind kind)
{
    return QStringLiteral("VpnEngineKind.") + vpnEngineKindName(kind);
}

QString profileIconName(ProfileIcon icon)
{
    // There is no default case, so compilers that check enum switches can warn when a new icon has
    // no name.
    switch (icon) {
    case ProfileIcon::bolt: return QStringLiteral("bolt");
    case ProfileIcon::shield: return QStringLiteral("shield");
    case ProfileIcon::shieldOutlined: return QStringLiteral("shield_outlined");
    case ProfileIcon::shieldMoon: return QStringLiteral("shield_moon");
    case ProfileIcon::publicGlobe: return QStringLiteral("public");
    case ProfileIcon::flagOutlined: return QStringLiteral("flag_outlined");
    case ProfileIcon::rocketLaunch: return QStringLiteral("rocket_launch");
    case ProfileIcon::language: return QStringLiteral("language");
    case ProfileIcon::lockOutlined: return QStringLiteral("lock_outlined");
    case ProfileIcon::travelExplore: return QStringLiteral("travel_explore");
    case ProfileIcon::home: return QStringLiteral("home");
    case ProfileIcon::tune: return QStringLiteral("tune");
    case ProfileIcon::starOutlined: return QStringLiteral("star_outlined");
    }
    // Reached only for a value outside the enumerators; it gives the function a result on that
    // path too.
    return QStringLiteral("tune");
}

const QList<VpnProfile>& allVpnProfiles()
{
    // Filled once, on the first call, in table order. The list is static, so the returned
    // reference stays valid between calls.
    static const QList<VpnProfile> all = [] {
        QList<VpnProfile> list;
        for (const auto& f : kProfiles) list << f.profile;
        return list;
    }();
    return all;
}

QString vpnProfileName(VpnProfile profile) { return QString::fromUtf8(facts(profile).name); }
QString vpnProfileText(VpnProfile profile) { return QStringLiteral("VpnProfile.") + vpnProfileName(profile); }
QString vpnProfileMode(VpnProfile profile) { return QString::fromUtf8(facts(profile).mode); }
ProfileIcon vpnProfileIcon(VpnProfile profile) { return facts(profile).icon; }
VpnEngineKind vpnProfileEngine(VpnProfile profile) { return facts(profile).engine; }
// Titles and subtitles hold Cyrillic text, so they must be decoded as UTF-8; reading them as
// Latin-1 would garble them.
QString vpnProfileTitle(VpnProfile profile) { return QString::fromUtf8(facts(profile).title); }
QString vpnProfileSubtitle(VpnProfile profile) { return QString::fromUtf8(facts(profile).subtitle); }

std::optional<VpnProfile> vpnProfileByMode(const QString& mode)
{
    for (const auto& f : kProfiles) {
        // The comparison is case-sensitive and reads the key as Latin-1, so mode keys should stay
        // ASCII. The first match wins, so they must also be unique: "stealth" finds antiblock,
        // while "antiblock" finds nothing.
        if (mode == QLatin1String(f.mode)) return f.profile;
    }
    return std::nullopt;
}

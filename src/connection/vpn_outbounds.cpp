// The outbound choice as the screens reach it, and its restore after a connect.
#include "account/auth_service.h"
#include "connection/vpn_service.h"
#include "core/async.h"

// Ties the screens' outbound choice to m_outbounds, which carries out the picks, the prefetch and
// the restore. These hooks let the selector publish, log, read the account uuid and fetch
// countries through the service, while the pick methods only forward a tag with its kind. After a
// connect, the restore runs detached and is given a check that tells it whether the connection it
// was started for is still the live one.
OutboundSelector::Hooks VpnService::_outboundHooks()
{
    OutboundSelector::Hooks hooks;
    hooks.changed = [this] { _publish(); };
    hooks.log = [this](const QString& line) { _log(line); };
    hooks.accountUuid = [this]() -> std::optional<QString> {
        const std::optional<AuthUser> user = m_auth.user();
        // A missing user, a missing uuid and an empty uuid all come out as nullopt, so the
        // selector has one case to handle.
        if (!user || !user->xrayUuid || user->xrayUuid->isEmpty()) return std::nullopt;
        return *user->xrayUuid;
    };
    hooks.fetchCountries = [this](QString uuid) { return m_subscriptions->fetchCountries(uuid); };
    hooks.deviceRevoked = [this](QString message) { return _onDeviceRevoked(message); };
    return hooks;
}

QCoro::Task<> VpnService::prefetchCountries() { return m_outbounds.prefetchCountries(); }

QCoro::Task<> VpnService::pickCountry(QString tag) { return m_outbounds.pickCountry(tag); }

QCoro::Task<bool> VpnService::selectCountryOutbound(QString tag)
{
    return m_outbounds.select(OutboundSelector::Kind::country, tag);
}

QCoro::Task<bool> VpnService::selectManualOutbound(QString tag)
{
    return m_outbounds.select(OutboundSelector::Kind::manual, tag);
}

QCoro::Task<std::optional<ProxySelectorState>> VpnService::fetchManualOutboundList() { return m_outbounds.fetchSelector(); }

void VpnService::_startOutboundRestore()
{
    // Copied by value: the check compares this number with the live one, so a restore begun at
    // generation 5 stops counting as ours once a disconnect makes it 6.
    const qint64 generation = m_state.connectGeneration;
    const auto stillOurs = [this, generation]() {
        return m_state.connectGeneration == generation && m_state.status == VpnStatus::connected;
    };
    if (m_state.profile == VpnProfile::manual && !m_state.serverOnlyMode)
        startDetached(m_outbounds.restore(OutboundSelector::Kind::manual, stillOurs),
                      QStringLiteral("впн: выбранный сервер"));
    else if (m_state.profile == VpnProfile::countries)
        startDetached(m_outbounds.restore(OutboundSelector::Kind::country, stillOurs),
                      QStringLiteral("впн: выбранная страна"));
}

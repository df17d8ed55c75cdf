// The outbound choice as the screens reach it, and its restore after a connect.
#include "account/auth_service.h"
#include "connection/vpn_service.h"
#include "core/async.h"

OutboundSelector::Hooks VpnService::_outboundHooks()
{
    OutboundSelector::Hooks hooks;
    hooks.changed = [this] { notifyListeners(); };
    hooks.log = [this](const QString& line) { _log(line); };
    hooks.accountUuid = [this]() -> std::optional<QString> {
        const std::optional<AuthUser> user = m_auth.user();
        if (!user || !user->xrayUuid || user->xrayUuid->isEmpty()) return std::nullopt;
        return *user->xrayUuid;
    };
    hooks.fetchCountries = [this](QString uuid) { return m_subscriptions->fetchCountries(uuid); };
    hooks.deviceRevoked = [this](QString message) { return _onDeviceRevoked(message); };
    return hooks;
}

QCoro::Task<> VpnService::prefetchCountries() { return m_outbounds.prefetchCountries(); }

std::optional<QString> VpnService::pickedCountry() const { return m_outbounds.pickedCountry(); }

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

QString VpnService::_patchSelectorDefault(const QString& configuration, const QString& tag)
{
    return OutboundSelector::patchSelectorDefault(configuration, tag);
}

void VpnService::_startOutboundRestore()
{
    const qint64 generation = m_connectGeneration;
    const auto stillOurs = [this, generation]() {
        return m_connectGeneration == generation && m_status == VpnStatus::connected;
    };
    if (m_profile == VpnProfile::manual && !m_serverOnlyMode)
        startDetached(m_outbounds.restore(OutboundSelector::Kind::manual, stillOurs),
                      QStringLiteral("впн: выбранный сервер"));
    else if (m_profile == VpnProfile::countries)
        startDetached(m_outbounds.restore(OutboundSelector::Kind::country, stillOurs),
                      QStringLiteral("впн: выбранная страна"));
}

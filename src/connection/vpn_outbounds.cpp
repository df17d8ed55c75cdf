// Where the traffic leaves: the country of the countries profile and the server of the
// manual profile, steered through the engine's selector "proxy" and remembered for the
// next connection.
#include "account/auth_service.h"
#include "account/session_guard.h"
#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "core/json_text.h"

namespace {

constexpr qint64 kRestoreRetryMs = 800;

QStringList selectorMembers(const Json& selector)
{
    QStringList tags;
    const auto it = selector.find("outbounds");
    if (it == selector.end() || !it->is_array()) return tags;
    for (const Json& item : *it) tags << jsonTextForm(item);
    return tags;
}

bool isSelector(const Json& outbound)
{
    return outbound.is_object() && outbound.contains("type") && outbound["type"] == "selector";
}

// The countries a countries bundle offers: the first selector's members, in order, without
// empty tags and "direct".
QStringList countriesOfBundle(const VpnBundle& bundle)
{
    if (bundle.variants.isEmpty()) return {};
    Json config;
    try {
        config = parseJson(bundle.variants.first().config);
    } catch (const Json::exception&) {
        return {};
    }
    if (!config.is_object()) return {};
    const auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) return {};
    for (const Json& outbound : *outbounds) {
        if (!isSelector(outbound)) continue;
        QStringList countries;
        for (const QString& tag : selectorMembers(outbound))
            if (!tag.isEmpty() && tag.compare(QLatin1String("direct"), Qt::CaseInsensitive) != 0) countries << tag;
        return countries;
    }
    return {};
}

}

// ---- the choice's two kinds ----

enum class VpnService::OutboundKind { country, manual };

std::optional<QString>& VpnService::_outboundTagOf(OutboundKind kind)
{
    return kind == OutboundKind::country ? m_countryOutboundTag : m_manualOutboundTag;
}

QCoro::Task<std::optional<QString>> VpnService::_readStoredOutbound(OutboundKind kind)
{
    std::optional<QString> stored;
    try {
        if (kind == OutboundKind::country) stored = co_await m_storage.readCountryOutboundTag();
        else stored = co_await m_storage.readManualOutboundTag();
    } catch (...) {
        swallowed(QStringLiteral("выбранный выход не прочитан"), std::current_exception());
        stored.reset();
    }
    co_return stored;
}

QCoro::Task<> VpnService::_storeOutbound(OutboundKind kind, std::optional<QString> tag)
{
    try {
        const bool country = kind == OutboundKind::country;
        if (!tag && country) co_await m_storage.clearCountryOutboundTag();
        else if (!tag) co_await m_storage.clearManualOutboundTag();
        else if (country) co_await m_storage.writeCountryOutboundTag(*tag);
        else co_await m_storage.writeManualOutboundTag(*tag);
    } catch (...) {
        swallowed(QStringLiteral("выбранный выход не сохранён"), std::current_exception());
    }
}

// ---- countries ----

std::optional<QString> VpnService::pickedCountry() const
{
    if (m_pickedCountryTag) return m_pickedCountryTag;
    if (!m_availableCountries.isEmpty()) return m_availableCountries.first();
    return std::nullopt;
}

QCoro::Task<> VpnService::prefetchCountries()
{
    if (m_countriesLoading) co_return;
    m_countriesLoading = true;
    notifyListeners();
    const std::shared_ptr<bool> alive = m_alive;

    if (!m_pickedCountryTag) {
        const std::optional<QString> stored = co_await _readStoredOutbound(OutboundKind::country);
        if (!*alive) co_return;
        if (!m_pickedCountryTag) m_pickedCountryTag = stored;
    }

    const std::optional<AuthUser> user = m_auth.user();
    if (!user || !user->xrayUuid || user->xrayUuid->isEmpty()) {
        m_availableCountries.clear();
        m_countriesLoading = false;
        notifyListeners();
        co_return;
    }
    const QString uuid = *user->xrayUuid;

    QStringList countries;
    bool fetched = false;
    std::optional<QString> revoked;
    try {
        // A probe: never retried with "auto", whose servers are no countries.
        std::function<QCoro::Task<FetchedConfig>(QString)> task = [this, uuid](QString base) {
            SubscriptionQuery query;
            query.mode = QStringLiteral("countries");
            query.deviceId = subscriptionDeviceId();
            return _fetchConfig(buildSubscriptionUrl(base, uuid, query), true);
        };
        const FetchedConfig answer = co_await _runSubFetch(task);
        countries = countriesOfBundle(parseSubscriptionResponse(answer.body, VpnProfile::countries));
        fetched = true;
    } catch (const DeviceRevokedException& e) {
        revoked = e.message().value_or(QString());
    } catch (...) {
        _log(QStringLiteral("countries pre-fetch failed: ") + errorText(std::current_exception()));
        countries.clear();
    }
    if (!*alive) co_return;

    m_availableCountries = countries;
    if (revoked) {
        co_await _onDeviceRevoked(*revoked);
        if (!*alive) co_return;
    } else if (fetched && m_pickedCountryTag && !countries.contains(*m_pickedCountryTag)) {
        m_pickedCountryTag.reset();
        co_await _storeOutbound(OutboundKind::country, std::nullopt);
        if (!*alive) co_return;
    }
    m_countriesLoading = false;
    notifyListeners();
}

QCoro::Task<> VpnService::pickCountry(QString tag)
{
    const std::shared_ptr<bool> alive = m_alive;
    m_pickedCountryTag = tag;
    co_await _storeOutbound(OutboundKind::country, tag);
    if (*alive) notifyListeners();
}

// ---- live switches ----

QCoro::Task<bool> VpnService::_selectOutbound(OutboundKind kind, QString tag)
{
    const std::shared_ptr<bool> alive = m_alive;
    const bool switched = co_await m_clashApi.selectOutbound(tag);
    if (!switched || !*alive) co_return false;
    _outboundTagOf(kind) = tag;
    co_await _storeOutbound(kind, tag);
    if (*alive) notifyListeners();
    co_return true;
}

QCoro::Task<bool> VpnService::selectCountryOutbound(QString tag)
{
    const bool switched = co_await _selectOutbound(OutboundKind::country, tag);
    co_return switched;
}

QCoro::Task<bool> VpnService::selectManualOutbound(QString tag)
{
    const bool switched = co_await _selectOutbound(OutboundKind::manual, tag);
    co_return switched;
}

QCoro::Task<std::optional<ProxySelectorState>> VpnService::fetchManualOutboundList()
{
    const std::optional<ProxySelectorState> state = co_await m_clashApi.fetchSelector();
    co_return state;
}

// ---- restore after connect ----

QCoro::Task<> VpnService::_restoreCountryOutbound() { return _restoreOutbound(OutboundKind::country); }

QCoro::Task<> VpnService::_restoreManualOutbound() { return _restoreOutbound(OutboundKind::manual); }

QCoro::Task<> VpnService::_restoreOutbound(OutboundKind kind)
{
    const QString word = kind == OutboundKind::country ? QStringLiteral("country") : QStringLiteral("manual");
    const qint64 generation = m_connectGeneration;
    const std::shared_ptr<bool> alive = m_alive;
    // A later connection or a disconnect owns the shown outbound from then on.
    const auto stillOurs = [this, alive, generation]() {
        return *alive && m_connectGeneration == generation && m_status == VpnStatus::connected;
    };
    const auto show = [this, kind](const QString& tag) {
        _outboundTagOf(kind) = tag;
        notifyListeners();
    };

    const std::optional<QString> stored = co_await _readStoredOutbound(kind);
    if (!stillOurs()) co_return;
    std::optional<ProxySelectorState> state = co_await m_clashApi.fetchSelector();
    if (!stillOurs()) co_return;

    if (state) {
        show(state->now);
        if (!stored) co_return;
        if (!state->all.contains(*stored)) {
            _log(word + QStringLiteral(" outbound: persisted tag \"") + *stored
                 + QStringLiteral("\" not in current selector — clearing"));
            co_await _storeOutbound(kind, std::nullopt);
            co_return;
        }
        if (*stored == state->now) co_return;
        const bool switched = co_await m_clashApi.selectOutbound(*stored);
        if (switched && stillOurs()) show(*stored);
        co_return;
    }

    co_await m_clock.sleep(kRestoreRetryMs);
    if (!stillOurs()) co_return;
    state = co_await m_clashApi.fetchSelector();
    if (!stillOurs()) co_return;
    if (!state) {
        _log(word + QStringLiteral(" outbound: clash-api unreachable, leaving on server default"));
        co_return;
    }
    show(state->now);
    if (!stored || !state->all.contains(*stored)) co_return;
    const bool switched = co_await m_clashApi.selectOutbound(*stored);
    if (switched && stillOurs()) show(*stored);
}

void VpnService::_startOutboundRestore()
{
    if (m_profile == VpnProfile::manual && !m_serverOnlyMode)
        startDetached(_restoreManualOutbound(), QStringLiteral("впн: выбранный сервер"));
    else if (m_profile == VpnProfile::countries)
        startDetached(_restoreCountryOutbound(), QStringLiteral("впн: выбранная страна"));
}

// ---- the selector default of a configuration ----

QCoro::Task<QString> VpnService::_withCountryDefault(QString config)
{
    std::optional<QString> tag = m_pickedCountryTag;
    if (!tag) tag = co_await _readStoredOutbound(OutboundKind::country);
    if (tag && !tag->isEmpty()) config = _patchSelectorDefault(config, *tag);
    co_return config;
}

QString VpnService::_patchSelectorDefault(const QString& configuration, const QString& tag)
{
    try {
        Json doc = parseJson(configuration);
        if (!doc.is_object()) return configuration;
        const auto outbounds = doc.find("outbounds");
        if (outbounds == doc.end() || !outbounds->is_array()) return configuration;
        bool changed = false;
        for (Json& outbound : *outbounds) {
            if (!isSelector(outbound) || !selectorMembers(outbound).contains(tag)) continue;
            outbound["default"] = toStd(tag);
            changed = true;
        }
        return changed ? jsonText(doc) : configuration;
    } catch (const std::exception&) {
        return configuration;
    }
}

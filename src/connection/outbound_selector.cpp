#include "connection/outbound_selector.h"

#include <QPointer>

#include "account/session_guard.h"
#include "profiles/vpn_bundle.h"
#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "core/json_memo.h"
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

// Whether one of the selector's members is tag (as selectorMembers gives them), without
// the list of all of them.
bool offers(const Json& selector, const QString& tag)
{
    const auto it = selector.find("outbounds");
    if (it == selector.end() || !it->is_array()) return false;
    for (const Json& item : *it)
        if (jsonTextForm(item) == tag) return true;
    return false;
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
        config = parseJson(bundle.variants.first().config.text());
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

OutboundSelector::OutboundSelector(StorageService& storage, ClashApiClient& clashApi, Clock& clock, Hooks hooks)
    : m_storage(storage), m_clashApi(clashApi), m_clock(clock), m_hooks(std::move(hooks))
{
}

OutboundSelector::~OutboundSelector() = default;

// ---- the choice's two kinds ----

std::optional<QString>& OutboundSelector::_tagOf(Kind kind) { return kind == Kind::country ? m_countryTag : m_manualTag; }

QCoro::Task<std::optional<QString>> OutboundSelector::_readStored(Kind kind)
{
    std::optional<QString> stored;
    try {
        if (kind == Kind::country) stored = co_await m_storage.readCountryOutboundTag();
        else stored = co_await m_storage.readManualOutboundTag();
    } catch (...) {
        swallowed(QStringLiteral("выбранный выход не прочитан"), std::current_exception());
        stored.reset();
    }
    co_return stored;
}

QCoro::Task<> OutboundSelector::_store(Kind kind, std::optional<QString> tag)
{
    try {
        const bool country = kind == Kind::country;
        if (!tag && country) co_await m_storage.clearCountryOutboundTag();
        else if (!tag) co_await m_storage.clearManualOutboundTag();
        else if (country) co_await m_storage.writeCountryOutboundTag(*tag);
        else co_await m_storage.writeManualOutboundTag(*tag);
    } catch (...) {
        swallowed(QStringLiteral("выбранный выход не сохранён"), std::current_exception());
    }
}

// ---- countries ----

std::optional<QString> OutboundSelector::pickedCountry() const
{
    if (m_pickedCountryTag) return m_pickedCountryTag;
    if (!m_availableCountries.isEmpty()) return m_availableCountries.first();
    return std::nullopt;
}

QCoro::Task<> OutboundSelector::prefetchCountries()
{
    if (m_countriesLoading) co_return;
    m_countriesLoading = true;
    m_hooks.changed();
    const QPointer<OutboundSelector> alive(this);

    if (!m_pickedCountryTag) {
        const std::optional<QString> stored = co_await _readStored(Kind::country);
        if (!alive) co_return;
        if (!m_pickedCountryTag) m_pickedCountryTag = stored;
    }

    const std::optional<QString> uuid = m_hooks.accountUuid();
    if (!uuid) {
        m_availableCountries.clear();
        m_countriesLoading = false;
        m_hooks.changed();
        co_return;
    }

    QStringList countries;
    bool fetched = false;
    std::optional<QString> revoked;
    try {
        const QString body = co_await m_hooks.fetchCountries(*uuid);
        countries = countriesOfBundle(parseSubscriptionResponse(body, VpnProfile::countries));
        fetched = true;
    } catch (const DeviceRevokedException& e) {
        revoked = e.message().value_or(QString());
    } catch (...) {
        m_hooks.log(QStringLiteral("countries pre-fetch failed: ") + errorText(std::current_exception()));
        countries.clear();
    }
    if (!alive) co_return;

    m_availableCountries = countries;
    if (revoked) {
        co_await m_hooks.deviceRevoked(*revoked);
        if (!alive) co_return;
    } else if (fetched && m_pickedCountryTag && !countries.contains(*m_pickedCountryTag)) {
        m_pickedCountryTag.reset();
        co_await _store(Kind::country, std::nullopt);
        if (!alive) co_return;
    }
    m_countriesLoading = false;
    m_hooks.changed();
}

QCoro::Task<> OutboundSelector::pickCountry(QString tag)
{
    const QPointer<OutboundSelector> alive(this);
    m_pickedCountryTag = tag;
    co_await _store(Kind::country, tag);
    if (alive) m_hooks.changed();
}

// ---- live switches ----

QCoro::Task<bool> OutboundSelector::select(Kind kind, QString tag)
{
    const QPointer<OutboundSelector> alive(this);
    const bool switched = co_await m_clashApi.selectOutbound(tag);
    if (!switched || !alive) co_return false;
    _tagOf(kind) = tag;
    co_await _store(kind, tag);
    if (alive) m_hooks.changed();
    co_return true;
}

QCoro::Task<std::optional<ProxySelectorState>> OutboundSelector::fetchSelector()
{
    const std::optional<ProxySelectorState> state = co_await m_clashApi.fetchSelector();
    co_return state;
}

void OutboundSelector::clearShown()
{
    m_countryTag.reset();
    m_manualTag.reset();
}

// ---- restore after connect ----

QCoro::Task<> OutboundSelector::restore(Kind kind, std::function<bool()> stillOurs)
{
    const QString word = kind == Kind::country ? QStringLiteral("country") : QStringLiteral("manual");
    const QPointer<OutboundSelector> alive(this);
    // A later connection or a disconnect owns the shown outbound from then on.
    const auto ours = [alive, stillOurs]() { return alive && stillOurs(); };
    const auto show = [this, kind](const QString& tag) {
        _tagOf(kind) = tag;
        m_hooks.changed();
    };

    const std::optional<QString> stored = co_await _readStored(kind);
    if (!ours()) co_return;
    std::optional<ProxySelectorState> state = co_await m_clashApi.fetchSelector();
    if (!ours()) co_return;

    if (state) {
        show(state->now);
        if (!stored) co_return;
        if (!state->all.contains(*stored)) {
            m_hooks.log(word + QStringLiteral(" outbound: persisted tag \"") + *stored
                        + QStringLiteral("\" not in current selector — clearing"));
            co_await _store(kind, std::nullopt);
            co_return;
        }
        if (*stored == state->now) co_return;
        const bool switched = co_await m_clashApi.selectOutbound(*stored);
        if (switched && ours()) show(*stored);
        co_return;
    }

    co_await m_clock.sleep(kRestoreRetryMs);
    if (!ours()) co_return;
    state = co_await m_clashApi.fetchSelector();
    if (!ours()) co_return;
    if (!state) {
        m_hooks.log(word + QStringLiteral(" outbound: clash-api unreachable, leaving on server default"));
        co_return;
    }
    show(state->now);
    if (!stored || !state->all.contains(*stored)) co_return;
    const bool switched = co_await m_clashApi.selectOutbound(*stored);
    if (switched && ours()) show(*stored);
}

// ---- the selector default of a configuration ----

QCoro::Task<std::optional<QString>> OutboundSelector::countryDefaultTag()
{
    std::optional<QString> tag = m_pickedCountryTag;
    if (!tag) tag = co_await _readStored(Kind::country);
    if (tag && tag->isEmpty()) tag.reset();
    co_return tag;
}

QCoro::Task<QString> OutboundSelector::withCountryDefault(QString config)
{
    const std::optional<QString> tag = co_await countryDefaultTag();
    if (tag) config = patchSelectorDefault(config, *tag);
    co_return config;
}

bool OutboundSelector::editSelectorDefault(Json& configuration, const QString& tag)
{
    const auto outbounds = configuration.find("outbounds");
    if (outbounds == configuration.end() || !outbounds->is_array()) return false;
    bool changed = false;
    for (Json& outbound : *outbounds) {
        if (!isSelector(outbound) || !offers(outbound, tag)) continue;
        outbound["default"] = toStd(tag);
        changed = true;
    }
    return changed;
}

QString OutboundSelector::patchSelectorDefault(const QString& configuration, const QString& tag)
{
    try {
        Json doc = jsonmemo::take(configuration);
        if (!doc.is_object()) return configuration;
        if (!editSelectorDefault(doc, tag)) return configuration;
        QString patched = jsonText(doc);
        jsonmemo::remember(patched, std::move(doc));
        return patched;
    } catch (const std::exception&) {
        return configuration;
    }
}

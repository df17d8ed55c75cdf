/*
 * Derives what the home screen shows from one HomeState and runs the actions its parts start.
 * setState() stores the new state, recomputes the card, banner, latencies, failure card and chart,
 * and signals only what changed. The picker's list of keys is fixed by openPicker(), while its
 * tiles are rebuilt on each new state until it closes. HomeCall wraps the facade's coroutines into
 * results that QML can read.
 */
#include "qml_home.h"

#include <QDebug>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "core/async.h"
#include "profiles/profile_display.h"
#include "qml_singleton.h"

using qmlsingleton::assign;

namespace {

constexpr qint64 kFreshLatencyMs = 30000;

std::optional<ServerProfile> entryFor(const std::optional<QList<ServerProfile>>& manifest, const QString& mode)
{
    if (!manifest) return std::nullopt;
    return profileByMode(*manifest, mode);
}

ProfileDisplay displayOf(VpnProfile profile, const std::optional<QList<ServerProfile>>& manifest)
{
    return ProfileDisplay::forVpn(profile, entryFor(manifest, vpnProfileMode(profile)));
}

// The badge key is left out when there is no badge or an empty one, so QML can test for its
// presence.
void putDisplay(QVariantMap& map, const ProfileDisplay& d)
{
    map.insert(QStringLiteral("title"), d.title);
    map.insert(QStringLiteral("subtitle"), d.subtitle);
    map.insert(QStringLiteral("icon"), profileIconName(d.icon));
    if (d.badge && !d.badge->isEmpty()) map.insert(QStringLiteral("badge"), *d.badge);
}

QString lineFor(bool connected, const QString& title)
{
    return (connected ? QStringLiteral("«Умный выбор» сейчас недоступен, подключено через «")
                      : QStringLiteral("«Умный выбор» сейчас недоступен, подключение пойдёт через «"))
           + title + QStringLiteral("»");
}

// While the smart profile is rolled back, the card shows the profile that stands in for it, with a
// line that says so. A rollback mode that matches no built-in profile leaves the smart card as it
// is, without the line.
QVariantMap cardOf(const HomeState& s)
{
    std::optional<VpnProfile> rolledBack;
    if (s.profile == VpnProfile::smart && s.rollbackMode) rolledBack = vpnProfileByMode(*s.rollbackMode);
    const ProfileDisplay d = displayOf(rolledBack.value_or(s.profile), s.manifest);
    QVariantMap card;
    putDisplay(card, d);
    if (rolledBack) card.insert(QStringLiteral("rollbackLine"), lineFor(s.connected, d.title));
    return card;
}

QVariantList addOnsOf(const std::optional<AuthUser>& user)
{
    QVariantList list;
    if (!user) return list;
    if (user->hasAdblock) list.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("AdBlock")}, {QStringLiteral("icon"), QStringLiteral("shield_moon")}});
    if (user->hasPersonalIp) {
        // A missing address and an empty one both end in the generic label.
        const QString ip = user->dedicatedIp.value_or(QString());
        list.append(QVariantMap{{QStringLiteral("label"), ip.isEmpty() ? QStringLiteral("Свой IP") : ip}, {QStringLiteral("icon"), QStringLiteral("public")}});
    }
    return list;
}

QString substitutionOf(const HomeState& s)
{
    // A rollback gets no banner here; for the smart profile the card's rollback line already tells
    // it.
    if (!s.connected || !s.askedMode || s.substitutionDismissed || s.rollbackMode) return {};
    const auto asked = HomeFacade::nameFor(s.askedMode, s.manifest);
    const auto served = HomeFacade::nameFor(s.servedMode, s.manifest);
    // The names decide the wording: without the asked one the text is fully general, without the
    // served one it names only the asked profile.
    if (!asked) return QStringLiteral("Выбранный профиль сейчас недоступен — работает резервный.");
    if (!served) return QStringLiteral("Профиль «") + *asked + QStringLiteral("» сейчас недоступен — работает резервный.");
    return QStringLiteral("Профиль «") + *asked + QStringLiteral("» сейчас недоступен — работает «") + *served + QStringLiteral("».");
}

QVariantMap latenciesOf(const QHash<QString, std::optional<int>>& latencies)
{
    QVariantMap map;
    // A failed measurement stays in the map as null, which keeps it apart from a tag that was not
    // measured.
    for (auto it = latencies.begin(); it != latencies.end(); ++it)
        map.insert(it.key(), it.value() ? QVariant(*it.value()) : QVariant::fromValue(nullptr));
    return map;
}

}

HomeFacade* HomeFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOutOrInert<HomeFacade>(); }
void HomeFacade::provide(HomeFacade* instance) { qmlsingleton::provided<HomeFacade>() = instance; }
HomeFacade* HomeFacade::instance() { return qmlsingleton::handOutOrInert<HomeFacade>(); }

bool HomeFacade::anyLatency() const
{
    return std::any_of(m_state.latencies.begin(), m_state.latencies.end(), [](const auto& v) { return v.has_value(); });
}

PickerList HomeFacade::pickerList(const std::optional<QList<ServerProfile>>& manifest)
{
    PickerList list;
    // A manifest with entries decides the list even if all of them are hidden; the list is then
    // empty and doesn't fall back to the built-in profiles.
    if (manifest && !manifest->isEmpty()) {
        list.fromManifest = true;
        QSet<QString> seen;
        for (const ServerProfile& e : *manifest) {
            // Tested before the duplicate check, so a hidden entry doesn't take the key from a
            // visible one after it. Visible modes a, b, a give the keys a, b and one skipped label
            // for the second a.
            if (!e.visible) continue;
            if (seen.contains(e.mode)) {
                list.skipped.append(e.mode + QStringLiteral(" (дубль ключа)"));
                continue;
            }
            seen.insert(e.mode);
            list.keys.append(e.mode);
        }
        return list;
    }
    // These keys are profile names and not modes, which is why pickTile() and updateTiles()
    // resolve them differently.
    for (VpnProfile p : allVpnProfiles())
        if (p != VpnProfile::smart && p != VpnProfile::hardBypass) list.keys.append(vpnProfileName(p));
    return list;
}

QString HomeFacade::gigabytes(double value)
{
    // 5.0 gives "5" and 2.5 gives "2.5". Only exact whole numbers take this path, so 2.96 is
    // rounded below to "3.0".
    if (value == std::floor(value)) return QString::number(qint64(value));
    return QString::number(value, 'f', 1);
}

QString HomeFacade::fastChannelLine(const std::optional<AuthUser>& user)
{
    if (!user || !user->xhttpEnrolled || !user->xhttpQuotaGb) return {};
    const QString quota = gigabytes(*user->xhttpQuotaGb);
    const double remaining = user->xhttpRemainingGb.value_or(0);
    // Written as a negation so that a value that is not a number lands here too, along with zero,
    // negative and missing amounts.
    if (!(remaining > 0)) return QStringLiteral("Быстрый канал: 0 ГБ из ") + quota + QStringLiteral(" ГБ");
    return QStringLiteral("Быстрый канал: осталось ") + gigabytes(remaining) + QStringLiteral(" ГБ из ") + quota + QStringLiteral(" ГБ");
}

QList<double> HomeFacade::fractionsFor(const QList<HistoryHour>& hours, qint64 currentHour)
{
    QHash<qint64, qint64> byHour;
    // Keyed by hour number; if an hour occurs twice, the later entry replaces the earlier.
    for (const HistoryHour& h : hours) byHour.insert(h.h, h.s);
    QList<double> fractions;
    // In whole minutes: a bar of the chart is shorter than 60 pixels, so a second more would
    // redraw nothing a person can see, yet rebuild the chart every second while connected.
    for (int n = 23; n >= 0; --n) {
        // Hours without an entry count as 0, and values are held to one hour: 5400 becomes 3600
        // and draws a full bar.
        const qint64 seconds = std::clamp<qint64>(byHour.value(currentHour - n, 0), 0, 3600);
        // 1830 s are 30 whole minutes, so 0.5. Any use below a minute still counts as one minute,
        // so 20 s gives 1/60 and not an empty bar.
        fractions.append(seconds == 0 ? 0.0 : double(std::max<qint64>(1, seconds / 60)) / 60.0);
    }
    return fractions;
}

QString HomeFacade::failureCardFor(const HomeState& s)
{
    if (!s.error) return {};
    // The order is the priority: missing admin rights hide the other suggestions, and the proxy
    // card shows only when the TLS card doesn't apply or was dismissed.
    if (s.needsAdmin) return QStringLiteral("admin");
    if (s.tlsFragmentUnsupported && !s.tlsFragmentOff && !s.tlsSuggestionDismissed) return QStringLiteral("tls");
    if (s.proxyFallbackSuggested) return QStringLiteral("proxy");
    return {};
}

std::optional<QString> HomeFacade::nameFor(const std::optional<QString>& mode, const std::optional<QList<ServerProfile>>& manifest)
{
    if (!mode || mode->isEmpty()) return std::nullopt;
    // An entry with an empty name is passed over in favour of the built-in title.
    if (const auto entry = entryFor(manifest, *mode); entry && !entry->name.isEmpty()) return entry->name;
    if (const auto profile = vpnProfileByMode(*mode)) return vpnProfileTitle(*profile);
    return std::nullopt;
}

void HomeFacade::setState(const HomeState& s)
{
    const HomeState before = m_state;
    // Stored before the first signal, because several getters read m_state directly and a handler
    // must find the new values there. The old copy is kept for the comparisons below.
    m_state = s;
    assign(this, m_card, cardOf(s), &HomeFacade::cardChanged);
    assign(this, m_addOns, addOnsOf(s.user), &HomeFacade::addOnsChanged);
    assign(this, m_substitution, substitutionOf(s), &HomeFacade::substitutionChanged);
    if (before.profile != s.profile) emit profileChanged();
    if (before.manualOutboundTag != s.manualOutboundTag || before.countryOutboundTag != s.countryOutboundTag
        || before.pickedCountry != s.pickedCountry || before.availableCountries != s.availableCountries
        || before.countriesLoading != s.countriesLoading)
        emit outboundsChanged();
    assign(this, m_latencies, latenciesOf(s.latencies), &HomeFacade::latenciesChanged);
    assign(this, m_failureCard, failureCardFor(s), &HomeFacade::failureCardChanged);
    // Looks at every hour given, not just the 24 drawn, so it can be true while all the bars are
    // empty.
    const bool hasData = std::any_of(s.hours.begin(), s.hours.end(), [](const HistoryHour& h) { return h.s > 0; });
    QVariantList fractions;
    for (double f : fractionsFor(s.hours, s.currentHour)) fractions.append(f);
    // Both values share one signal, so both are set before it goes out; a handler then never sees
    // one new and one old.
    if (hasData != m_hasHistory || fractions != m_fractions) {
        m_hasHistory = hasData;
        m_fractions = fractions;
        emit historyChanged();
    }
    // Only the tiles' contents follow the new state; the keys stay as they were when the picker
    // opened.
    if (m_picker) updateTiles();
}

void HomeFacade::setAdminOffer(bool always, bool reinstall)
{
    if (m_offerAlways == always && m_offerReinstall == reinstall) return;
    m_offerAlways = always;
    m_offerReinstall = reinstall;
    emit adminOfferChanged();
}

void HomeFacade::openPicker()
{
    refreshUser();
    // A fixed copy, so that tiles don't appear, vanish or move under the person's hand when a new
    // manifest arrives.
    m_picker = pickerList(m_state.manifest);
    if (!m_picker->skipped.isEmpty()) {
        qDebug().noquote() << QStringLiteral("ПРОФИЛИ НЕ ПОКАЗАНЫ: ") + m_picker->skipped.join(QStringLiteral(", "));
        reportSkippedProfiles(m_picker->skipped);
    }
    updateTiles();
}

void HomeFacade::closePicker()
{
    // Reset before the tiles are cleared, so a state set from the change signal doesn't fill them
    // again.
    m_picker.reset();
    assign(this, m_tiles, QVariantList(), &HomeFacade::pickerTilesChanged);
}

// Needs an open picker, since it reads m_picker unchecked: openPicker() sets it first and
// setState() tests it.
void HomeFacade::updateTiles()
{
    QVariantList tiles;
    // A profile known only to the server takes precedence over the built-in one when the selected
    // tile is marked.
    const QString selectedMode = m_state.serverOnlyMode.value_or(vpnProfileMode(m_state.profile));
    for (const QString& key : m_picker->keys) {
        QVariantMap tile{{QStringLiteral("key"), key}};
        ProfileDisplay d;
        std::optional<VpnProfile> builtin;
        bool selected = false;
        if (m_picker->fromManifest) {
            // A built-in profile is preferred, then the manifest's entry. The bare key is the
            // title of last resort, for an entry that has left the manifest since the picker
            // opened.
            builtin = vpnProfileByMode(key);
            const auto entry = entryFor(m_state.manifest, key);
            if (builtin) d = displayOf(*builtin, m_state.manifest);
            else if (entry) d = ProfileDisplay::forServer(*entry);
            else d.title = key;
            selected = key == selectedMode;
        } else {
            for (VpnProfile p : allVpnProfiles())
                if (vpnProfileName(p) == key) builtin = p;
            if (builtin) d = displayOf(*builtin, m_state.manifest);
            selected = builtin == m_state.profile;
        }
        putDisplay(tile, d);
        // Without server data the built-in antiblock profile counts as a fast-channel one. The key
        // is then present even if the line is empty, as for an account with no quota.
        const bool fast = (d.quota && *d.quota == QLatin1String("xhttp")) || (!d.server && builtin == VpnProfile::antiblock);
        if (fast) tile.insert(QStringLiteral("fastChannel"), fastChannelLine(m_state.user));
        tile.insert(QStringLiteral("selected"), selected);
        tiles.append(tile);
    }
    assign(this, m_tiles, tiles, &HomeFacade::pickerTilesChanged);
}

void HomeFacade::pickTile(const QString& key)
{
    // Ignores a tap that arrives after the picker closed, or a key that is not in its list.
    if (!m_picker || !m_picker->keys.contains(key)) return;
    // Copied first, because closePicker() destroys the list it is read from.
    const bool fromManifest = m_picker->fromManifest;
    closePicker();
    if (fromManifest) {
        selectProfileByMode(key);
        return;
    }
    for (VpnProfile p : allVpnProfiles())
        if (vpnProfileName(p) == key) selectProfile(p);
}

bool HomeFacade::latencyFresh() const
{
    // False before the first measurement; an age of exactly 30000 ms still counts as fresh.
    return m_state.lastLatencyAt && m_state.lastLatencyAt->msecsTo(now()) <= kFreshLatencyMs;
}

QStringList HomeFacade::sortedByPing(const QStringList& tags) const
{
    QStringList measured;
    QStringList rest;
    // A failed measurement and an unknown tag both read as empty here, so neither reaches the
    // comparison below, which dereferences the values. With A 80, B failed, C 40 and D 80 the
    // result is C, A, D, B: equal values keep their order.
    for (const QString& t : tags) (m_state.latencies.value(t) ? measured : rest).append(t);
    std::stable_sort(measured.begin(), measured.end(),
                     [this](const QString& a, const QString& b) { return *m_state.latencies.value(a) < *m_state.latencies.value(b); });
    return measured + rest;
}

QString HomeFacade::outboundIcon(const QString& tag)
{
    if (tag == QLatin1String("auto")) return QStringLiteral("auto_awesome");
    // Comes before the prefixes, so "Стандарт (авто)" gets "tune" and not "travel_explore".
    if (tag.contains(QStringLiteral("(авто)"))) return QStringLiteral("tune");
    // Word stems, so that different endings of a name match; the comparison is case-sensitive and
    // must hit the start of the tag.
    static const std::pair<const char16_t*, const char*> starts[] = {
        {u"Стандарт", "travel_explore"}, {u"Защит", "shield"}, {u"Резерв", "swap_horiz"}, {u"Скорост", "bolt"},
        {u"Россий", "home"},             {u"Анон", "shield_moon"},
    };
    for (const auto& [prefix, icon] : starts)
        if (tag.startsWith(QString::fromUtf16(prefix))) return QString::fromLatin1(icon);
    return QStringLiteral("dns");
}

QCoro::Task<> HomeFacade::connectWithoutTls()
{
    QPointer<HomeFacade> self(this);
    co_await setTlsFragmentOff();
    // The facade may be destroyed while the setting is saved, and both the signal and the connect
    // need it.
    if (!self) co_return;
    emit notice(QStringLiteral("Дополнительная защита соединения отключена на этом компьютере. Включить обратно можно в Настройках."), 6000);
    co_await connectVpn();
}

QCoro::Task<> HomeFacade::switchToProxy()
{
    QPointer<HomeFacade> self(this);
    co_await setProxyModeOn();
    // Same guard as in connectWithoutTls(): nothing of this object may be touched once it is gone.
    if (!self) co_return;
    emit notice(QStringLiteral("Режим прокси включён и останется до выключения. Отключить можно в Настройках."), 6000);
    co_await connectVpn();
}

namespace {

// For operations with no result of their own: finishing without an exception is the success, and
// an exception passes through to the caller.
QCoro::Task<CallResult> homeDone(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return CallResult::success();
}

QCoro::Task<CallResult> homeSwitched(QCoro::Task<bool> task)
{
    const bool switched = co_await std::move(task);
    co_return switched ? CallResult::success() : CallResult::failure(QStringLiteral("error"));
}

QCoro::Task<CallResult> homeSelector(QCoro::Task<std::optional<ProxySelectorState>> task)
{
    const std::optional<ProxySelectorState> state = co_await std::move(task);
    if (!state) co_return CallResult::failure(QStringLiteral("error"));
    // The selector is nested under one key, so QML reads selector.now and selector.all.
    co_return CallResult::success(
        {{QStringLiteral("selector"), QVariantMap{{QStringLiteral("now"), state->now}, {QStringLiteral("all"), state->all}}}});
}

// Looked up on each use and not kept, so a call works with the instance provided at that time.
HomeFacade& homeFacade() { return *HomeFacade::instance(); }

}

bool HomeCall::begin(const char* op, const std::function<QCoro::Task<CallResult>()>& make)
{
    // The operation's name only labels the run; it doesn't choose what is run.
    return startNew(make, QStringLiteral("главный экран: ") + QLatin1String(op));
}

bool HomeCall::refreshLatencies() { return begin("refreshLatencies", [] { return homeDone(homeFacade().refreshLatencies()); }); }
bool HomeCall::fetchManualOutboundList()
{
    return begin("fetchManualOutboundList", [] { return homeSelector(homeFacade().fetchManualOutboundList()); });
}
bool HomeCall::selectManualOutbound(const QString& tag)
{
    return begin("selectManualOutbound", [&] { return homeSwitched(homeFacade().selectManualOutbound(tag)); });
}
bool HomeCall::selectCountryOutbound(const QString& tag)
{
    return begin("selectCountryOutbound", [&] { return homeSwitched(homeFacade().selectCountryOutbound(tag)); });
}
bool HomeCall::pickCountry(const QString& tag) { return begin("pickCountry", [&] { return homeDone(homeFacade().pickCountry(tag)); }); }
bool HomeCall::prefetchCountries() { return begin("prefetchCountries", [] { return homeDone(homeFacade().prefetchCountries()); }); }
bool HomeCall::checkAdminOffer() { return begin("checkAdminOffer", [] { return homeDone(homeFacade().checkAdminOffer()); }); }
// This one and enableAlways() pass the facade's result on unwrapped, because it carries a text or
// data for the screen.
bool HomeCall::restartAsAdmin() { return begin("restartAsAdmin", [] { return homeFacade().restartAsAdmin(); }); }
bool HomeCall::enableAlways() { return begin("enableAlways", [] { return homeFacade().enableAlways(); }); }
bool HomeCall::reinstall() { return begin("reinstall", [] { return homeDone(homeFacade().reinstallForAllUsers()); }); }
// Covers the whole sequence, so the call stays busy until the connect at its end has returned.
bool HomeCall::connectWithoutTls() { return begin("connectWithoutTls", [] { return homeDone(homeFacade().connectWithoutTls()); }); }
bool HomeCall::switchToProxy() { return begin("switchToProxy", [] { return homeDone(homeFacade().switchToProxy()); }); }

/*
 * Drives the home page from a HomeState that tests edit directly. The setters build a state and
 * apply it through change() without recording anything, while the operations a page calls are
 * logged as text by record(), with arguments in parentheses. Asynchronous operations pass through
 * enter(), which logs first and then waits for released while m_hold is set. Its result tells the
 * caller whether it may still change the state: reset() raises m_generation, so a call begun
 * earlier must not write into the fresh state.
 */
#include "fake_home.h"

#include <QCoroSignal>
#include <QPointer>

#include "core/json.h"

void FakeHome::reset()
{
    // Must come before released is emitted below: held calls wake on that signal, see a different
    // generation and give up without altering the new state.
    ++m_generation;
    m_calls.clear();
    m_hold = false;
    m_switchOk = true;
    m_selector.clear();
    m_restartResult.clear();
    m_enableResult.clear();
    m_adminAlways = false;
    m_adminReinstall = false;
    closePicker();
    setAdminOffer(false, false);
    HomeState s;
    // Whole hours since the epoch, cut down by integer division: 7,500,000 ms gives hour 2.
    s.currentHour = m_now.toMSecsSinceEpoch() / 3'600'000;
    setState(s);
    emit callsChanged();
    // Comes last, so calls woken here find the state already reset and m_hold already off.
    emit released();
}

void FakeHome::release() { emit released(); }

// Matches the bare name or the name followed by an opening parenthesis. Thus "selectProfile"
// counts "selectProfile(x)" but not "selectProfileByMode(x)", which merely shares the prefix.
int FakeHome::count(const QString& op) const
{
    int n = 0;
    for (const QString& c : m_calls)
        if (c == op || c.startsWith(op + QLatin1Char('('))) ++n;
    return n;
}

void FakeHome::record(const QString& call)
{
    m_calls.append(call);
    emit callsChanged();
}

// Yields true when the caller may go on, and false when the object was destroyed or reset() ran
// during the wait. The call is logged before waiting, so a test can see it while it is held.
// Without a hold nothing suspends here, and the result is true.
QCoro::Task<bool> FakeHome::enter(QString call)
{
    record(call);
    const int generation = m_generation;
    if (m_hold) {
        QPointer<FakeHome> self(this);
        co_await qCoro(this, &FakeHome::released);
        // Returns before m_generation is read, since that member is gone along with the object.
        if (!self) co_return false;
    }
    co_return generation == m_generation;
}

// Any text other than "connected" or "error" clears both flags, and the two are never set together
// here.
void FakeHome::setStatus(const QString& status)
{
    change([&](HomeState& s) {
        s.connected = status == QLatin1String("connected");
        s.error = status == QLatin1String("error");
    });
}

// An unknown name leaves the profile as it was. Unlike selectProfile(), this does not clear
// serverOnlyMode.
void FakeHome::setProfile(const QString& name)
{
    change([&](HomeState& s) {
        for (VpnProfile p : allVpnProfiles())
            if (vpnProfileName(p) == name) s.profile = p;
    });
}

void FakeHome::setServerOnlyMode(const QString& mode)
{
    change([&](HomeState& s) { s.serverOnlyMode = mode.isEmpty() ? std::nullopt : std::optional<QString>(mode); });
}

// Empty text means no manifest at all, whereas JSON without "profiles" gives a manifest with an
// empty list. Entries that ServerProfile::parseJson() rejects are skipped, and the others keep
// their order.
void FakeHome::setManifestJson(const QString& json)
{
    std::optional<QList<ServerProfile>> manifest;
    if (!json.isEmpty()) {
        QList<ServerProfile> list;
        for (const Json& e : parseJson(json).value("profiles", Json::array()))
            if (auto entry = ServerProfile::parseJson(e)) list.append(*entry);
        manifest = list;
    }
    change([&](HomeState& s) { s.manifest = manifest; });
}

void FakeHome::setUserJson(const QString& json)
{
    std::optional<AuthUser> user;
    if (!json.isEmpty()) user = AuthUser::fromJson(parseJson(json));
    change([&](HomeState& s) { s.user = user; });
}

void FakeHome::setRollbackMode(const QString& mode)
{
    change([&](HomeState& s) { s.rollbackMode = mode.isEmpty() ? std::nullopt : std::optional<QString>(mode); });
}

void FakeHome::setSubstitution(const QString& asked, const QString& served, bool dismissed)
{
    change([&](HomeState& s) {
        s.askedMode = asked.isEmpty() ? std::nullopt : std::optional<QString>(asked);
        s.servedMode = served.isEmpty() ? std::nullopt : std::optional<QString>(served);
        s.substitutionDismissed = dismissed;
    });
}

// Replaces the whole map. A null value keeps its key but stores no latency, which differs from the
// key being absent. A negative age means no measurement time; an age of 90 puts it 90 seconds
// before m_now.
void FakeHome::setLatencies(const QVariantMap& latencies, int ageSeconds)
{
    change([&](HomeState& s) {
        s.latencies.clear();
        for (auto it = latencies.begin(); it != latencies.end(); ++it)
            s.latencies.insert(it.key(), it.value().isNull() ? std::nullopt : std::optional<int>(it.value().toInt()));
        s.lastLatencyAt = ageSeconds < 0 ? std::nullopt : std::optional<QDateTime>(m_now.addSecs(-ageSeconds));
    });
}

void FakeHome::setOutbounds(const QString& manualTag, const QString& countryTag, const QString& picked)
{
    auto opt = [](const QString& t) { return t.isEmpty() ? std::nullopt : std::optional<QString>(t); };
    change([&](HomeState& s) {
        s.manualOutboundTag = opt(manualTag);
        s.countryOutboundTag = opt(countryTag);
        s.pickedCountry = opt(picked);
    });
}

void FakeHome::setCountries(const QStringList& countries, bool loading)
{
    change([&](HomeState& s) {
        s.availableCountries = countries;
        s.countriesLoading = loading;
    });
}

// Keys left out of the map read as false, so each call sets all five flags anew and does not merge
// with the earlier ones.
void FakeHome::setFailure(const QVariantMap& f)
{
    change([&](HomeState& s) {
        s.needsAdmin = f.value(QStringLiteral("needsAdmin")).toBool();
        s.tlsFragmentUnsupported = f.value(QStringLiteral("tlsUnsupported")).toBool();
        s.tlsFragmentOff = f.value(QStringLiteral("tlsOff")).toBool();
        s.tlsSuggestionDismissed = f.value(QStringLiteral("tlsDismissed")).toBool();
        s.proxyFallbackSuggested = f.value(QStringLiteral("proxySuggested")).toBool();
    });
}

void FakeHome::setHistory(const QVariantList& hours)
{
    change([&](HomeState& s) {
        s.hours.clear();
        for (const QVariant& v : hours) {
            const QVariantMap m = v.toMap();
            HistoryHour h;
            // Hours are given relative to the current one: with currentHour 100, an "h" of -1 is
            // stored as 99.
            h.h = s.currentHour + m.value(QStringLiteral("h")).toLongLong();
            h.s = m.value(QStringLiteral("s")).toLongLong();
            s.hours.append(h);
        }
    });
}

void FakeHome::dismissSubstitution()
{
    record(QStringLiteral("dismissSubstitution"));
    change([](HomeState& s) { s.substitutionDismissed = true; });
}

void FakeHome::dismissTlsSuggestion()
{
    record(QStringLiteral("dismissTlsSuggestion"));
    change([](HomeState& s) { s.tlsSuggestionDismissed = true; });
}

void FakeHome::dismissProxySuggestion()
{
    record(QStringLiteral("dismissProxySuggestion"));
    // Clears the suggestion itself; the other two dismissals set a separate flag and leave their
    // cause in place.
    change([](HomeState& s) { s.proxyFallbackSuggested = false; });
}

void FakeHome::reportSkippedProfiles(const QStringList& labels)
{
    // Labels A and B are logged as "reportSkippedProfiles(A|B)".
    record(QStringLiteral("reportSkippedProfiles(") + labels.join(QLatin1Char('|')) + QLatin1Char(')'));
}

void FakeHome::selectProfile(VpnProfile profile)
{
    record(QStringLiteral("selectProfile(") + vpnProfileName(profile) + QLatin1Char(')'));
    change([&](HomeState& s) {
        s.profile = profile;
        s.serverOnlyMode.reset();
    });
}

// A mode that maps to a known profile selects it and clears serverOnlyMode. Any other mode is
// stored as serverOnlyMode, and the previously selected profile stays in s.profile beneath it.
void FakeHome::selectProfileByMode(const QString& mode)
{
    record(QStringLiteral("selectProfileByMode(") + mode + QLatin1Char(')'));
    change([&](HomeState& s) {
        if (const auto p = vpnProfileByMode(mode)) {
            s.profile = *p;
            s.serverOnlyMode.reset();
        } else {
            s.serverOnlyMode = mode;
        }
    });
}

QCoro::Task<> FakeHome::refreshLatencies() { co_await enter(QStringLiteral("refreshLatencies")); }

QCoro::Task<std::optional<ProxySelectorState>> FakeHome::fetchManualOutboundList()
{
    // The selector is examined after the wait, so a test can fill it while the call is held. An
    // empty one answers with no list.
    if (!co_await enter(QStringLiteral("fetchManualOutboundList")) || m_selector.isEmpty()) co_return std::nullopt;
    ProxySelectorState state;
    state.name = QStringLiteral("proxy");
    state.now = m_selector.value(QStringLiteral("now")).toString();
    state.all = m_selector.value(QStringLiteral("all")).toStringList();
    co_return state;
}

QCoro::Task<bool> FakeHome::selectManualOutbound(QString tag)
{
    const bool entered = co_await enter(QStringLiteral("selectManualOutbound(") + tag + QLatin1Char(')'));
    // A refused switch stays in the log but leaves the tag unchanged. Testing entered first keeps
    // m_switchOk from being read once the object is gone.
    if (!entered || !m_switchOk) co_return false;
    change([&](HomeState& s) { s.manualOutboundTag = tag; });
    co_return true;
}

QCoro::Task<bool> FakeHome::selectCountryOutbound(QString tag)
{
    const bool entered = co_await enter(QStringLiteral("selectCountryOutbound(") + tag + QLatin1Char(')'));
    if (!entered || !m_switchOk) co_return false;
    change([&](HomeState& s) { s.countryOutboundTag = tag; });
    co_return true;
}

// m_switchOk has no say here: the pick is stored unless the call was cut off during the wait.
QCoro::Task<> FakeHome::pickCountry(QString tag)
{
    if (!co_await enter(QStringLiteral("pickCountry(") + tag + QLatin1Char(')'))) co_return;
    change([&](HomeState& s) { s.pickedCountry = tag; });
}

QCoro::Task<> FakeHome::prefetchCountries() { co_await enter(QStringLiteral("prefetchCountries")); }

QCoro::Task<> FakeHome::checkAdminOffer()
{
    // The offer is published from the two preset flags, and skipped if reset() ran meanwhile, so
    // the cleared offer stays cleared.
    if (co_await enter(QStringLiteral("checkAdminOffer"))) setAdminOffer(m_adminAlways, m_adminReinstall);
}

QCoro::Task<CallResult> FakeHome::restartAsAdmin()
{
    co_await enter(QStringLiteral("restartAsAdmin"));
    co_return CallResult::fromMap(m_restartResult);
}

QCoro::Task<CallResult> FakeHome::enableAlways()
{
    co_await enter(QStringLiteral("enableAlways"));
    co_return CallResult::fromMap(m_enableResult);
}

QCoro::Task<> FakeHome::reinstallForAllUsers() { co_await enter(QStringLiteral("reinstall")); }
QCoro::Task<> FakeHome::setTlsFragmentOff()
{
    if (co_await enter(QStringLiteral("tlsFragmentOff"))) change([](HomeState& s) { s.tlsFragmentOff = true; });
}
QCoro::Task<> FakeHome::setProxyModeOn() { co_await enter(QStringLiteral("proxyModeOn")); }
QCoro::Task<> FakeHome::connectVpn() { co_await enter(QStringLiteral("connect")); }

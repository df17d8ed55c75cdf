import QtQuick
import QtQuick.Controls
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 1000

    Component {
        id: badgeComponent
        LatencyBadge {}
    }
    Component {
        id: screenComponent
        HomeScreen {
            width: 960
            height: 1000
        }
    }
    Component {
        id: chartComponent
        HistoryChart {
            // The bars share 334 px.
            width: 334 + leftPadding + rightPadding
        }
    }

    TestCase {
        id: testCase
        name: "HomeParts"
        when: windowShown

        function init() {
            Fakes.reset()
            Fakes.auth.enter(Auth.SignedIn, "anna@example.com")
        }

        // A list view makes its rows at its next layout, which may come a moment after the data.
        function part(item, name) {
            tryVerify(() => findChild(item, name) !== null, 5000, "no " + name)
            return findChild(item, name)
        }

        // Whether a part a person sees is there: parts that are not due are not built.
        function shown(item, name) {
            const found = findChild(item, name)
            return !!found && found.visible
        }

        function connected(on) {
            Fakes.vpn.enter(on ? Vpn.Connected : Vpn.Disconnected, "")
            Fakes.home.setStatus(on ? "connected" : "disconnected")
        }

        function test_latencyColour_data() {
            return [
                { tag: "299", ms: 299, text: "299ms", colour: "latencyGood" },
                { tag: "300", ms: 300, text: "300ms", colour: "latencyFair" },
                { tag: "799", ms: 799, text: "799ms", colour: "latencyFair" },
                { tag: "800", ms: 800, text: "800ms", colour: "latencyBad" },
                { tag: "failed", ms: null, text: "—", colour: "" }
            ]
        }

        function test_latencyColour(data) {
            const badge = createTemporaryObject(badgeComponent, root, { ms: data.ms, measured: true })
            verify(badge.visible)
            compare(badge.text, data.text)
            if (data.colour.length > 0) compare(badge.color, Theme[data.colour])
            else {
                compare(badge.color, Theme.error)
                compare(badge.opacity, 0.85)
            }
        }

        function test_unmeasuredLatencyShowsNothing() {
            const badge = createTemporaryObject(badgeComponent, root, { ms: null, measured: false })
            verify(!badge.visible)
        }

        // Sheets and snack bars live in the window's overlay.
        function overlayPart(name) {
            return part(root.Window.window.contentItem, name)
        }

        function openPicker(screen) {
            mouseClick(part(screen, Names.home.profileCard))
            tryVerify(() => Home.pickerTiles.length > 0)
            const sheet = overlayPart(Names.home.profilePicker)
            tryVerify(() => sheet.position === 1)
            return sheet
        }

        function test_pickerDropsDuplicateModes() {
            Fakes.home.setManifestJson(JSON.stringify({ profiles: [
                { id: "a", mode: "auto", name: "Стандарт", order: 1 },
                { id: "b", mode: "gaming", name: "Игровой", order: 2 },
                { id: "c", mode: "auto", name: "Стандарт 2", order: 3 },
                { id: "d", mode: "speed", order: 4, visible: false }
            ] }))
            const screen = createTemporaryObject(screenComponent, root)
            openPicker(screen)
            compare(Home.pickerTiles.map(t => t.key), ["auto", "gaming"])
            compare(Home.pickerTiles[0].title, "Стандарт")
            compare(Fakes.home.calls.filter(c => c.startsWith("reportSkippedProfiles")),
                    ["reportSkippedProfiles(auto (дубль ключа))"])
            verify(Fakes.home.calls.indexOf("refreshUser") >= 0)
        }

        function test_pickerWithoutManifestShowsTheBuiltIns() {
            const screen = createTemporaryObject(screenComponent, root)
            openPicker(screen)
            compare(Home.pickerTiles.map(t => t.key), ["main", "manual", "antiblock", "russia", "speed", "onion", "countries"])
            compare(Fakes.home.count("reportSkippedProfiles"), 0)
            verify(Home.pickerTiles[0].selected)
        }

        function test_manifestOnlyModeIsSelectedByMode() {
            Fakes.home.setManifestJson(JSON.stringify({ profiles: [
                { id: "a", mode: "auto", name: "Основной", order: 1 }, { id: "b", mode: "gaming", name: "Игровой", order: 2 }] }))
            const screen = createTemporaryObject(screenComponent, root)
            openPicker(screen)
            verify(Home.pickerTiles[0].selected)
            const tile = overlayPart(Names.home.profileTile_("gaming"))
            compare(overlayPart(Names.home.profileTileTitle_("gaming")).text, "Игровой")
            mouseClick(tile)
            tryVerify(() => Fakes.home.count("selectProfileByMode(gaming)") === 1)
            tryVerify(() => !overlayPart(Names.home.profilePicker).visible)
            openPicker(screen)
            verify(Home.pickerTiles[1].selected)
            verify(!Home.pickerTiles[0].selected)
            compare(part(screen, Names.home.profileCardTitle).text, "Основной")
        }

        // A sheet that closes at once (no exit transition) still makes the pick.
        function test_pickWithoutCloseTransition() {
            const screen = createTemporaryObject(screenComponent, root)
            const sheet = openPicker(screen)
            sheet.exit = null
            mouseClick(overlayPart(Names.home.profileTile_("countries")))
            compare(Fakes.home.count("selectProfile(countries)"), 1)
            compare(Home.profile, "countries")
            compare(Home.pickerTiles.length, 0)
        }

        function test_fastChannelLine_data() {
            return [
                { tag: "remaining", remaining: 12.34, line: "Быстрый канал: осталось 12.3 ГБ из 50 ГБ" },
                { tag: "zero", remaining: 0, line: "Быстрый канал: 0 ГБ из 50 ГБ" },
                { tag: "absent", remaining: null, line: "Быстрый канал: 0 ГБ из 50 ГБ" }
            ]
        }

        function test_fastChannelLine(data) {
            const user = { id: 7, username: "anna", xhttp_enrolled: true, xhttp_quota_gb: 50 }
            if (data.remaining !== null) user.xhttp_remaining_gb = data.remaining
            Fakes.home.setUserJson(JSON.stringify(user))
            const screen = createTemporaryObject(screenComponent, root)
            openPicker(screen)
            compare(overlayPart(Names.home.fastChannel_("antiblock")).text, data.line)
            compare(overlayPart(Names.home.fastChannel_("main")).text, "")
        }

        function test_rollbackShowsTheServedProfile() {
            Fakes.home.setProfile("smart")
            Fakes.home.setRollbackMode("stealth")
            connected(true)
            const screen = createTemporaryObject(screenComponent, root)
            compare(part(screen, Names.home.profileCardTitle).text, "Защитный (Жёсткий обход)")
            compare(part(screen, Names.home.profileCardRollback).text,
                    "«Умный выбор» сейчас недоступен, подключено через «Защитный (Жёсткий обход)»")
            Fakes.home.setSubstitution("smart", "stealth")
            verify(!shown(screen, Names.home.substitutionBanner))
        }

        function test_personalIpWithoutAddress() {
            Fakes.home.setUserJson(JSON.stringify({ id: 7, username: "anna", has_personal_ip: true }))
            const screen = createTemporaryObject(screenComponent, root)
            compare(part(screen, Names.home.addOnLabel_(0)).text, "Свой IP")
        }

        function test_substitutionBanner() {
            Fakes.home.setSubstitution("xhttp", "auto")
            const screen = createTemporaryObject(screenComponent, root)
            verify(!shown(screen, Names.home.substitutionBanner))
            connected(true)
            const banner = part(screen, Names.home.substitutionBanner)
            verify(banner.visible)
            compare(part(screen, Names.home.substitutionText).text, "Профиль «Жёсткий обход» сейчас недоступен — работает «Стандарт».")
            mouseClick(part(screen, Names.home.substitutionDismiss))
            compare(Fakes.home.count("dismissSubstitution"), 1)
            verify(!banner.visible)
        }

        function test_failureCardPrecedence_data() {
            return [
                { tag: "admin over all", flags: { needsAdmin: true, tlsUnsupported: true, proxySuggested: true }, card: Names.home.adminFailureCard },
                { tag: "tls over proxy", flags: { tlsUnsupported: true, proxySuggested: true }, card: Names.home.tlsFailureCard },
                { tag: "tls off", flags: { tlsUnsupported: true, tlsOff: true, proxySuggested: true }, card: Names.home.proxyFailureCard },
                { tag: "tls dismissed", flags: { tlsUnsupported: true, tlsDismissed: true, proxySuggested: true }, card: Names.home.proxyFailureCard },
                { tag: "tls dismissed alone", flags: { tlsUnsupported: true, tlsDismissed: true }, card: "" },
                { tag: "none", flags: {}, card: "" }
            ]
        }

        function test_failureCardPrecedence(data) {
            Fakes.vpn.enter(Vpn.Error, "Не вышло.")
            Fakes.home.setStatus("error")
            Fakes.home.setFailure(data.flags)
            const screen = createTemporaryObject(screenComponent, root)
            const names = [Names.home.adminFailureCard, Names.home.tlsFailureCard, Names.home.proxyFailureCard]
            for (const name of names) {
                const card = findChild(screen, name)
                compare(!!card && card.visible, name === data.card, name)
            }
            compare(shown(screen, Names.home.failureCards), data.card.length > 0)
        }

        function test_noFailureCardOutsideAnError() {
            Fakes.home.setFailure({ needsAdmin: true })
            const screen = createTemporaryObject(screenComponent, root)
            verify(!shown(screen, Names.home.adminFailureCard))
            compare(Fakes.home.count("checkAdminOffer"), 0)
        }

        function test_tlsNotNowFallsThroughToProxy() {
            Fakes.home.setStatus("error")
            Fakes.home.setFailure({ tlsUnsupported: true, proxySuggested: true })
            const screen = createTemporaryObject(screenComponent, root)
            mouseClick(part(screen, Names.home.tlsNotNow))
            tryVerify(() => part(screen, Names.home.proxyFailureCard).visible)
        }

        function test_tlsCardSwitchesOffThenConnects() {
            Fakes.home.setStatus("error")
            Fakes.home.setFailure({ tlsUnsupported: true })
            Fakes.home.hold = true
            const screen = createTemporaryObject(screenComponent, root)
            const button = part(screen, Names.home.tlsConnectWithout)
            mouseClick(button)
            compare(Fakes.home.calls, ["tlsFragmentOff"])
            compare(button.text, "Подключаемся…")
            verify(!button.enabled)
            Fakes.home.hold = false
            Fakes.home.release()
            tryCompare(Fakes.home, "calls", ["tlsFragmentOff", "connect"])
        }

        function test_proxyCardSwitchesThenConnects() {
            Fakes.home.setStatus("error")
            Fakes.home.setFailure({ proxySuggested: true })
            const screen = createTemporaryObject(screenComponent, root)
            mouseClick(part(screen, Names.home.proxySwitch))
            tryCompare(Fakes.home, "calls", ["proxyModeOn", "connect"])
            mouseClick(part(screen, Names.home.proxyOpenLogs))
            compare(Fakes.home.count("openLogs"), 1)
        }

        function test_adminCardOffersAndRestartsAfterEnabling() {
            Fakes.home.setStatus("error")
            Fakes.home.adminAlways = true
            Fakes.home.enableResult = { restart: true }
            Fakes.home.setFailure({ needsAdmin: true })
            const screen = createTemporaryObject(screenComponent, root)
            compare(Fakes.home.count("checkAdminOffer"), 1)
            const always = part(screen, Names.home.adminAlways)
            tryVerify(() => always.visible)
            verify(!part(screen, Names.home.adminReinstall).visible)
            mouseClick(always)
            tryCompare(Fakes.home, "calls", ["checkAdminOffer", "enableAlways", "restartAsAdmin"])
        }

        function test_adminRestartTellsTheOutcome() {
            Fakes.home.setStatus("error")
            Fakes.home.restartResult = { outcome: "error", text: "Не удалось перезапустить." }
            Fakes.home.setFailure({ needsAdmin: true })
            const screen = createTemporaryObject(screenComponent, root)
            mouseClick(part(screen, Names.home.adminRestart))
            tryCompare(findChild(root.Window.window.contentItem, Names.home.adminSnackText) || {}, "text", "Не удалось перезапустить.")
        }

        function test_chartBarWidth() {
            Fakes.home.setHistory([{ h: 0, s: 60 }])
            const chart = createTemporaryObject(chartComponent, root)
            verify(chart.visible)
            compare(part(chart, Names.home.historyStrip).width, 334)
            compare(chart.barWidth, 12)
            compare(part(chart, Names.home.historyBar_(0)).width, 12)
        }

        function test_chartHiddenWithoutData() {
            Fakes.home.setHistory([{ h: 0, s: 0 }, { h: -1, s: -20 }])
            const chart = createTemporaryObject(chartComponent, root)
            verify(!chart.visible)
        }

        function test_chartBars_data() {
            return [
                { tag: "half hour", hours: [{ h: 0, s: 1800 }], bar: 23, height: 28, orange: true },
                { tag: "thirty seconds", hours: [{ h: 0, s: 30 }], bar: 23, height: 2, orange: true },
                { tag: "over an hour", hours: [{ h: -5, s: 5000 }], bar: 18, height: 56, orange: true },
                { tag: "negative", hours: [{ h: -5, s: -40 }, { h: 0, s: 10 }], bar: 18, height: 2, orange: false },
                { tag: "oldest drawn", hours: [{ h: -23, s: 3600 }], bar: 0, height: 56, orange: true },
                { tag: "too old", hours: [{ h: -24, s: 3600 }, { h: 0, s: 10 }], bar: 0, height: 2, orange: false }
            ]
        }

        function test_chartBars(data) {
            Fakes.home.setHistory(data.hours)
            const chart = createTemporaryObject(chartComponent, root)
            compare(Home.historyFractions.length, 24)
            const bar = part(chart, Names.home.historyBar_(data.bar))
            compare(bar.height, data.height)
            compare(Qt.colorEqual(bar.color, Theme.chartBar), data.orange)
        }

        function manualSheet(ageSeconds) {
            Fakes.home.setProfile("manual")
            Fakes.home.setLatencies({ "auto": 120 }, ageSeconds)
            Fakes.home.selector = { now: "auto", all: ["auto", "b", "c", "d"] }
            connected(true)
            const screen = createTemporaryObject(screenComponent, root)
            mouseClick(part(screen, Names.home.manualOutboundChoose))
            const list = findChild(root.Window.window.contentItem, Names.home.manualSheetList)
            tryVerify(() => Fakes.home.count("fetchManualOutboundList") === 1)
            wait(0)
            return screen
        }

        function test_sheetMeasuresOnlyStaleLatencies_data() {
            return [{ tag: "10 s", age: 10, refreshes: 0 }, { tag: "31 s", age: 31, refreshes: 1 }, { tag: "never", age: -1, refreshes: 1 }]
        }

        function test_sheetMeasuresOnlyStaleLatencies(data) {
            manualSheet(data.age)
            tryVerify(() => findChild(root.Window.window.contentItem, Names.home.outbound_(0)) !== null)
            compare(Fakes.home.count("refreshLatencies"), data.refreshes)
        }

        function test_sheetSortsByPing() {
            Fakes.home.setProfile("manual")
            Fakes.home.setLatencies({ "d": 40, "b": 900, "c": null }, 5)
            verify(Home.anyLatency)
            compare(Home.sortedByPing(["a", "b", "c", "d"]), ["d", "b", "a", "c"])
        }

        function test_sheetPendingPick() {
            manualSheet(5)
            const overlay = root.Window.window.contentItem
            tryVerify(() => findChild(overlay, Names.home.outbound_(1)) !== null)
            Fakes.home.hold = true
            const current = findChild(overlay, Names.home.outbound_(0))
            const second = findChild(overlay, Names.home.outbound_(1))
            const third = findChild(overlay, Names.home.outbound_(2))
            verify(!current.enabled)
            mouseClick(second)
            verify(!second.enabled)
            verify(third.enabled)
            mouseClick(third)
            compare(Fakes.home.calls.filter(c => c.startsWith("selectManualOutbound")),
                    ["selectManualOutbound(b)", "selectManualOutbound(c)"])
            Fakes.home.hold = false
            Fakes.home.release()
            tryCompare(Home, "manualOutboundTag", "c")
        }

        function test_countryTapWhileDisconnectedStoresThePick() {
            Fakes.home.setProfile("countries")
            Fakes.home.setCountries(["NL", "DE"])
            const screen = createTemporaryObject(screenComponent, root)
            mouseClick(part(screen, Names.home.country_(1)))
            tryCompare(Home, "pickedCountry", "DE")
            compare(Fakes.home.count("selectCountryOutbound"), 0)
            verify(!part(screen, Names.home.countryLatency_(1)).visible)
        }

        function test_countrySwitchWhileConnected() {
            Fakes.home.setProfile("countries")
            Fakes.home.setCountries(["NL", "DE"])
            Fakes.home.setLatencies({ "NL": 100 }, 5)
            connected(true)
            Fakes.home.switchOk = false
            const screen = createTemporaryObject(screenComponent, root)
            mouseClick(part(screen, Names.home.country_(1)))
            compare(Fakes.home.count("selectCountryOutbound(DE)"), 1)
            tryCompare(findChild(root.Window.window.contentItem, Names.home.countrySnackText) || {}, "text", "Не удалось переключить. Попробуйте ещё раз.")
            verify(part(screen, Names.home.countryLatency_(0)).visible)
        }

        function test_countryRowMeasuresOncePerConnectedPeriod() {
            Fakes.home.setProfile("countries")
            Fakes.home.setCountries(["NL", "DE"])
            Fakes.home.setLatencies({}, -1)
            const screen = createTemporaryObject(screenComponent, root)
            compare(Fakes.home.count("refreshLatencies"), 0)
            connected(true)
            tryCompare(Fakes.home, "calls", ["refreshLatencies"])
            Fakes.home.setLatencies({}, -1)
            wait(50)
            compare(Fakes.home.count("refreshLatencies"), 1)
            connected(false)
            connected(true)
            tryVerify(() => Fakes.home.count("refreshLatencies") === 2)
        }

        function test_emptyCountryList() {
            Fakes.home.setProfile("countries")
            const screen = createTemporaryObject(screenComponent, root)
            verify(part(screen, Names.home.countriesEmpty).visible)
            mouseClick(part(screen, Names.home.countriesRetry))
            compare(Fakes.home.count("prefetchCountries"), 1)
        }
    }
}

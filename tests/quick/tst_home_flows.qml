import QtQuick
import QtQuick.Controls
import QtTest
import Trevalune
import Trevalune.Fakes

// The home screen inside the window: the device-limit dialog and the work after the first
// frame (the pending family invitation, then the pending referral code).
TestCase {
    id: testCase
    name: "HomeFlows"
    when: windowShown

    Component {
        id: windowComponent
        Main {}
    }

    function user(changes) {
        const u = {
            "username": "anna", "email": "anna@example.com", "emailVerified": true, "unreadNotifications": 0,
            "subscriptionStatus": "active", "plan": "Премиум", "days": 24, "trialUsed": true, "canClaimTrial": false,
            "canAttachReferrer": true, "state": "active"
        }
        for (const k in changes)
            u[k] = changes[k]
        return u
    }

    function init() {
        Fakes.reset()
        Fakes.auth.enter(Auth.SignedIn, "anna@example.com")
        Fakes.auth.setUser(user({}))
    }

    function open() {
        const window = createTemporaryObject(windowComponent, testCase)
        verify(window)
        tryVerify(() => Navigator.hasContext)
        tryVerify(() => findChild(window.contentItem, Names.home.homeScreen) !== null)
        return window
    }

    function overlayPart(window, name) {
        let item = null
        tryVerify(() => (item = findChild(window.Overlay.overlay, name)) !== null && item.visible, 3000, "no " + name)
        return item
    }

    function snackOf(window) {
        return findChild(findChild(window.contentItem, Names.home.homeScreen), Names.home.homeSnack)
    }

    function test_deviceLimitAnswers_data() {
        return [
            { tag: "close", button: Names.deviceLimit.deviceLimitClose, connects: 0, calls: [] },
            { tag: "retry", button: Names.deviceLimit.deviceLimitRetry, connects: 1, calls: [] },
            { tag: "open account", button: Names.deviceLimit.deviceLimitOpenAccount, connects: 0, calls: ["openWebViaHandoff(/account#devices)"] },
            { tag: "tap outside", button: "", connects: 0, calls: [] }
        ]
    }

    // However it closed, the limit is dismissed; then the answer is acted on.
    function test_deviceLimitAnswers(data) {
        const window = open()
        Fakes.vpn.set({ status: Vpn.Error, deviceLimitMessage: "Достигнут лимит: 5 из 5." })
        compare(overlayPart(window, Names.deviceLimit.deviceLimitText).text, "Достигнут лимит: 5 из 5.")
        if (data.button.length > 0)
            mouseClick(overlayPart(window, data.button))
        else
            mouseClick(window.contentItem, 5, window.height - 5)
        tryCompare(Fakes.vpn, "dismissDeviceLimitCalls", 1)
        compare(Fakes.vpn.connectCalls, data.connects)
        compare(Fakes.auth.calls, data.calls)
    }

    // The same text opens the dialog once; once cleared, the same text opens it again.
    function test_deviceLimitOncePerText() {
        const window = open()
        Fakes.vpn.set({ status: Vpn.Error, deviceLimitMessage: "Лимит" })
        overlayPart(window, Names.deviceLimit.deviceLimitText)
        // Something else changes while the text stays: no second dialog.
        Fakes.vpn.set({ errorText: "ещё раз" })
        Fakes.vpn.set({ deviceLimitMessage: "Лимит" })
        wait(100)
        compare(findChild(window.contentItem, Names.home.homeScreen).deviceLimitShown, "Лимит")
        mouseClick(overlayPart(window, Names.deviceLimit.deviceLimitClose))
        tryCompare(Fakes.vpn, "dismissDeviceLimitCalls", 1)
        tryVerify(() => { const t = findChild(window.Overlay.overlay, Names.deviceLimit.deviceLimitText); return t === null || !t.visible })
        compare(findChild(window.contentItem, Names.home.homeScreen).deviceLimitShown, "")
        Fakes.vpn.set({ deviceLimitMessage: "Лимит" })
        mouseClick(overlayPart(window, Names.deviceLimit.deviceLimitRetry))
        tryCompare(Fakes.vpn, "dismissDeviceLimitCalls", 2)
        compare(Fakes.vpn.connectCalls, 1)
    }

    function test_familyInvite_data() {
        return [
            { tag: "joined", answer: Names.familyInvite.familyInviteJoin, result: { outcome: "ok", accepted: true },
              snack: "Готово.", calls: ["clearPendingFamilyCode()", "joinFamily(trev-ab3d-k7mn)", "refreshUser()"] },
            { tag: "joined, message", answer: Names.familyInvite.familyInviteJoin, result: { outcome: "ok", accepted: true, message: "Вы в семье Анны." },
              snack: "Вы в семье Анны.", calls: ["clearPendingFamilyCode()", "joinFamily(trev-ab3d-k7mn)", "refreshUser()"] },
            { tag: "refused", answer: Names.familyInvite.familyInviteJoin, result: { outcome: "ok", accepted: false },
              snack: "Не получилось. Попробуйте ещё раз.", calls: ["clearPendingFamilyCode()", "joinFamily(trev-ab3d-k7mn)"] },
            { tag: "failed", answer: Names.familyInvite.familyInviteJoin, result: { outcome: "network" },
              snack: "Не получилось. Попробуйте ещё раз.", calls: ["clearPendingFamilyCode()", "joinFamily(trev-ab3d-k7mn)"] },
            { tag: "declined", answer: Names.familyInvite.familyInviteDecline, result: {}, snack: "", calls: ["clearPendingFamilyCode()"] }
        ]
    }

    // The code is used up by any answer; a join's result is said in a snack bar.
    function test_familyInvite(data) {
        Fakes.auth.pendingFamily = "trev-ab3d-k7mn"
        Fakes.auth.results = { "joinFamily": data.result }
        const window = open()
        mouseClick(overlayPart(window, data.answer))
        if (data.snack.length > 0)
            tryCompare(snackOf(window), "text", data.snack)
        tryCompare(Fakes.auth, "calls", data.calls)
        compare(Fakes.auth.pendingFamily, "")
    }

    function test_familyInviteNeedsASession() {
        Fakes.auth.pendingFamily = "trev-ab3d-k7mn"
        Fakes.auth.tokenSet = false
        const window = open()
        wait(200)
        verify(findChild(window.Overlay.overlay, Names.familyInvite.familyInviteJoin) === null)
        compare(Fakes.auth.pendingFamily, "trev-ab3d-k7mn")
    }

    function test_pendingReferral_data() {
        const gone = "clearPendingRefCode()"
        return [
            { tag: "attached", user: {}, results: { attachReferrer: { outcome: "ok", accepted: true, reason: "ok" } },
              calls: ["refreshUser()", "attachReferrer(FRIEND42)", gone, "refreshUser()"], kept: false,
              snack: "Готово — пригласивший закреплён за Вашим аккаунтом." },
            { tag: "with the backend's message", user: {}, results: { attachReferrer: { outcome: "ok", accepted: false, reason: "self", message: "Свой код нельзя." } },
              calls: ["refreshUser()", "attachReferrer(FRIEND42)", gone], kept: false, snack: "Свой код нельзя." },
            { tag: "not accepted", user: {}, results: { attachReferrer: { outcome: "ok", accepted: false, reason: "invalid" } },
              calls: ["refreshUser()", "attachReferrer(FRIEND42)", gone], kept: false,
              snack: "Код приглашения не подошёл. Его можно указать в Настройках, раздел «Друзья»." },
            { tag: "rate", user: {}, results: { attachReferrer: { outcome: "ok", accepted: false, reason: "rate" } },
              calls: ["refreshUser()", "attachReferrer(FRIEND42)"], kept: true, snack: "" },
            { tag: "attach failed", user: {}, results: { attachReferrer: { outcome: "network" } },
              calls: ["refreshUser()", "attachReferrer(FRIEND42)"], kept: true, snack: "" },
            { tag: "refresh failed", user: {}, results: { refreshUser: { outcome: "network" } },
              calls: ["refreshUser()"], kept: true, snack: "" },
            { tag: "cannot take a referrer", user: { canAttachReferrer: false }, results: {},
              calls: ["refreshUser()", gone], kept: false, snack: "" }
        ]
    }

    function test_pendingReferral(data) {
        Fakes.auth.setUser(user(data.user))
        Fakes.auth.pendingRef = " FRIEND42 "
        Fakes.auth.results = data.results
        const window = open()
        tryCompare(Fakes.auth, "calls", data.calls)
        wait(100)
        compare(Fakes.auth.calls, data.calls)
        compare(Fakes.auth.pendingRef, data.kept ? " FRIEND42 " : "")
        if (data.snack.length > 0)
            tryCompare(snackOf(window), "text", data.snack)
        else
            verify(!snackOf(window).shown)
    }

    // The referral step waits for the family step to end.
    function test_referralAfterTheInvitation() {
        Fakes.auth.pendingFamily = "trev-ab3d-k7mn"
        Fakes.auth.pendingRef = "FRIEND42"
        const window = open()
        overlayPart(window, Names.familyInvite.familyInviteJoin)
        wait(100)
        compare(Fakes.auth.calls, ["clearPendingFamilyCode()"])
        mouseClick(overlayPart(window, Names.familyInvite.familyInviteDecline))
        tryCompare(Fakes.auth, "calls", ["clearPendingFamilyCode()", "refreshUser()", "attachReferrer(FRIEND42)", "clearPendingRefCode()"])
    }

    // The top bar's buttons lead to their screens.
    function test_topBarPushes_data() {
        return [
            { tag: "bell", button: Names.home.notificationsButton, screen: Names.notifications.notificationsScreen },
            { tag: "gear", button: Names.home.settingsButton, screen: Names.settings.settingsScreen }
        ]
    }

    SignalSpy {
        id: pushes
        target: Navigator
        signalName: "pushRequested"
    }

    function test_topBarPushes(data) {
        const window = open()
        pushes.clear()
        mouseClick(findChild(window.contentItem, data.button))
        compare(pushes.count, 1)
        const stack = findChild(window.contentItem, Names.window.navigator)
        tryVerify(() => stack.currentItem !== null && stack.currentItem.objectName === data.screen && !stack.busy)
    }

    // From the settings, "Сообщить о проблеме" opens the problem-report sheet over the settings;
    // the add-on tile only tells and leads nowhere.
    function test_settingsReportOpensTheSheetAndAdBlockStays() {
        Fakes.settingsBridge.setUserFields({ "id": "1001", "username": "anna", "hasAdblock": true, "hasPersonalIp": false })
        const window = open()
        mouseClick(findChild(window.contentItem, Names.home.settingsButton))
        const stack = findChild(window.contentItem, Names.window.navigator)
        tryVerify(() => stack.currentItem !== null && stack.currentItem.objectName === Names.settings.settingsScreen && !stack.busy)
        const settings = stack.currentItem
        const list = findChild(settings, Names.settings.settingsList)
        const tapTile = name => {
            const tile = findChild(settings, name)
            verify(tile && tile.visible, "no " + name)
            list.contentY = Math.max(0, Math.min(tile.mapToItem(list.contentItem, 0, 0).y - 100, list.contentHeight - list.height))
            waitForRendering(settings)
            mouseClick(tile)
        }
        pushes.clear()
        tapTile(Names.settings.adblockTile)
        wait(50)
        compare(Fakes.payments.count("openWebPayment"), 0)
        compare(pushes.count, 0)
        tapTile(Names.settings.reportTile)
        verify(overlayPart(window, Names.reportSheet.reportSendButton))
        compare(pushes.count, 0)
        compare(stack.currentItem, settings)
    }
}

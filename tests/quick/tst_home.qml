import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 900

    // A user as the live facade maps it, with the changes applied (null removes a key).
    function user(changes) {
        const u = {
            "username": "anna", "firstName": "Анна", "email": "anna@example.com", "emailVerified": true,
            "unreadNotifications": 0, "subscriptionStatus": "active", "plan": "Премиум", "days": 24,
            "trialUsed": true, "canClaimTrial": false, "canAttachReferrer": false, "state": "active"
        }
        for (const k in changes) {
            if (changes[k] === null)
                delete u[k]
            else
                u[k] = changes[k]
        }
        return u
    }

    TestCase {
        id: testCase
        name: "HomeScreen"
        when: windowShown

        Component {
            id: screenComponent
            HomeScreen {
                width: 960
                height: 900
            }
        }

        function init() {
            Fakes.reset()
            Fakes.auth.enter(Auth.SignedIn, "anna@example.com")
            Fakes.auth.setUser(root.user({}))
        }

        function make() {
            const screen = createTemporaryObject(screenComponent, root)
            verify(screen)
            return screen
        }

        function part(screen, name) {
            const item = findChild(screen, name)
            verify(item, "no " + name)
            return item
        }

        // Whether a part a person sees is there: parts that are not due are not built.
        function shown(screen, name) {
            const item = findChild(screen, name)
            return !!item && item.visible
        }

        // ---- the rules, as tables

        function vpnState(changes) {
            const v = {
                "status": Vpn.Disconnected, "hasRealTransport": true, "needsAdmin": false, "tlsFragmentUnsupported": false,
                "tlsFragmentOff": false, "tlsFragmentSuggestionDismissed": false, "proxyFallbackSuggested": false,
                "systemProxyFailed": false
            }
            for (const k in changes)
                v[k] = changes[k]
            return v
        }

        function test_statusLinePrecedence_data() {
            const all = { "needsAdmin": true, "tlsFragmentUnsupported": true, "proxyFallbackSuggested": true, "systemProxyFailed": true }
            return [
                { tag: "connected without real transport", v: { status: Vpn.Connected, hasRealTransport: false }, kind: "noInternet" },
                { tag: "connected", v: { status: Vpn.Connected }, kind: "connected" },
                { tag: "disconnected", v: { status: Vpn.Disconnected, hasRealTransport: false }, kind: "disconnected" },
                { tag: "connecting", v: { status: Vpn.Connecting, needsAdmin: true }, kind: "connecting" },
                { tag: "error, every card's condition", v: Object.assign({ status: Vpn.Error }, all), kind: "admin" },
                { tag: "error, tls before proxy", v: { status: Vpn.Error, tlsFragmentUnsupported: true, proxyFallbackSuggested: true }, kind: "tls" },
                { tag: "error, tls already off", v: { status: Vpn.Error, tlsFragmentUnsupported: true, tlsFragmentOff: true, proxyFallbackSuggested: true }, kind: "proxyFallback" },
                { tag: "error, tls suggestion dismissed", v: { status: Vpn.Error, tlsFragmentUnsupported: true, tlsFragmentSuggestionDismissed: true }, kind: "error" },
                { tag: "error, proxy before the system proxy", v: { status: Vpn.Error, proxyFallbackSuggested: true, systemProxyFailed: true }, kind: "proxyFallback" },
                { tag: "error, system proxy not set", v: { status: Vpn.Error, systemProxyFailed: true }, kind: "systemProxy" },
                { tag: "error, plain", v: { status: Vpn.Error }, kind: "error" }
            ]
        }

        function test_statusLinePrecedence(data) {
            compare(HomeTexts.statusKind(vpnState(data.v)), data.kind)
        }

        function test_cardChoice_data() {
            return [
                { tag: "days -1", u: { days: -1 }, card: "active", tone: "red", line: "Подписка закончилась" },
                { tag: "days 0", u: { days: 0 }, card: "active", tone: "red", line: "Заканчивается завтра" },
                { tag: "days 1", u: { days: 1 }, card: "active", tone: "red", line: "Заканчивается завтра" },
                { tag: "days 2", u: { days: 2 }, card: "active", tone: "amber", line: "Осталось 2 дн." },
                { tag: "days 3", u: { days: 3 }, card: "active", tone: "amber", line: "Осталось 3 дн." },
                { tag: "days 4", u: { days: 4 }, card: "active", tone: "amber", line: "Осталось 4 дн." },
                { tag: "days 5", u: { days: 5 }, card: "active", tone: "amber", line: "Осталось 5 дн." },
                { tag: "days 6", u: { days: 6 }, card: "active", tone: "amber", line: "Осталось 6 дн." },
                { tag: "days 7", u: { days: 7 }, card: "active", tone: "amber", line: "Осталось 7 дн." },
                { tag: "days 8", u: { days: 8 }, card: "active", tone: "plain", line: "Осталось 8 дн." },
                { tag: "days unknown", u: { days: null }, card: "active", tone: "unknown", line: "" },
                { tag: "expired though active", u: { subscriptionStatus: "expired", state: "expired" }, card: "expired" },
                { tag: "state unknown", u: { state: "unknown", subscriptionStatus: null }, card: "cannotCheck" },
                { tag: "trial to claim", u: { state: "none", canClaimTrial: true }, card: "trial" },
                { tag: "nothing to claim", u: { state: "none", canClaimTrial: false }, card: "buy" }
            ]
        }

        function test_cardChoice(data) {
            const u = root.user(data.u)
            compare(HomeTexts.subscriptionCard(u), data.card)
            if (data.card !== "active")
                return
            const look = HomeTexts.activeLook(u.days)
            compare(look.tone, data.tone)
            compare(look.line, data.line)

            // And on the screen: the card, its line and whether it offers the renewal.
            Fakes.auth.setUser(u)
            const screen = make()
            const card = part(screen, Names.home.activeCard)
            compare(card.tone, data.tone)
            compare(part(card, Names.home.activeLine).text, data.line)
            compare(part(card, Names.home.renewButton).visible, data.tone !== "unknown")
        }

        function test_noCardWithoutUser() {
            Fakes.auth.setUser({})
            compare(HomeTexts.subscriptionCard(Auth.user), "")
            const screen = make()
            verify(!part(screen, Names.home.subscriptionCard).visible)
            verify(!part(screen, Names.home.greetingLine).visible)
        }

        function test_greeting_data() {
            return [
                { tag: "04", hour: 4, words: "🌙 Доброй ночи" },
                { tag: "05", hour: 5, words: "🌅 Доброе утро" },
                { tag: "11", hour: 11, words: "🌅 Доброе утро" },
                { tag: "12", hour: 12, words: "☀️ Добрый день" },
                { tag: "17", hour: 17, words: "☀️ Добрый день" },
                { tag: "18", hour: 18, words: "🌆 Добрый вечер" },
                { tag: "22", hour: 22, words: "🌆 Добрый вечер" },
                { tag: "23", hour: 23, words: "🌙 Доброй ночи" },
                { tag: "00", hour: 0, words: "🌙 Доброй ночи" }
            ]
        }

        function test_greeting(data) {
            compare(HomeTexts.greetingWords(data.hour), data.words)
        }

        function test_greetingName_data() {
            return [
                { tag: "first name", u: { firstName: "Анна" }, line: "🌅 Доброе утро, Анна" },
                { tag: "no first name", u: { firstName: null }, line: "🌅 Доброе утро, anna" },
                { tag: "empty first name", u: { firstName: "" }, line: "🌅 Доброе утро" }
            ]
        }

        function test_greetingName(data) {
            Fakes.auth.setUser(root.user(data.u))
            const screen = make()
            screen.hour = 8
            compare(part(screen, Names.home.greetingLine).text, data.line)
        }

        function test_unreadBadge_data() {
            return [
                { tag: "0", count: 0, text: "" }, { tag: "1", count: 1, text: "1" }, { tag: "9", count: 9, text: "9" },
                { tag: "10", count: 10, text: "9+" }, { tag: "250", count: 250, text: "9+" }
            ]
        }

        function test_unreadBadge(data) {
            Fakes.auth.setUser(root.user({ unreadNotifications: data.count }))
            const screen = make()
            const badge = part(screen, Names.home.notificationsButtonBadge)
            compare(badge.text, data.text)
            compare(badge.parent.visible, data.text.length > 0)
        }

        function test_supportDot() {
            const screen = make()
            verify(!part(screen, Names.home.settingsButtonDot).visible)
            Fakes.auth.setSupportUnread(3)
            verify(part(screen, Names.home.settingsButtonDot).visible)
        }

        function test_uptime_data() {
            return [
                { tag: "zero", s: 0, text: "00:00:00" },
                { tag: "3725 s", s: 3725, text: "01:02:05" },
                { tag: "a minute short of a day", s: 86340, text: "23:59:00" },
                { tag: "100 hours", s: 360000, text: "100:00:00" }
            ]
        }

        function test_uptime(data) {
            compare(HomeTexts.uptime(data.s), data.text)
        }

        function test_buttonLabel_data() {
            return [
                { tag: "disconnected", status: Vpn.Disconnected, country: "", text: "Подключить" },
                { tag: "disconnected with a country", status: Vpn.Disconnected, country: "Нидерланды", text: "Подключить к Нидерланды" },
                { tag: "connecting", status: Vpn.Connecting, country: "Нидерланды", text: "Отменить" },
                { tag: "connected", status: Vpn.Connected, country: "", text: "Отключить" },
                { tag: "error with a country", status: Vpn.Error, country: "Нидерланды", text: "Подключить" }
            ]
        }

        function test_buttonLabel(data) {
            Fakes.vpn.set({ status: data.status, pickedCountry: data.country })
            const screen = make()
            const button = part(screen, Names.home.connectButton)
            compare(button.text, data.text)
            verify(button.enabled)
        }

        function test_buttonPressByStatus_data() {
            return [
                { tag: "disconnected", status: Vpn.Disconnected, connects: 1, disconnects: 0 },
                { tag: "error", status: Vpn.Error, connects: 1, disconnects: 0 },
                { tag: "connecting", status: Vpn.Connecting, connects: 0, disconnects: 1 },
                { tag: "connected", status: Vpn.Connected, connects: 0, disconnects: 1 }
            ]
        }

        function test_buttonPressByStatus(data) {
            Fakes.vpn.set({ status: data.status })
            const screen = make()
            mouseClick(part(screen, Names.home.connectButton))
            compare(Fakes.vpn.connectCalls, data.connects)
            compare(Fakes.vpn.disconnectCalls, data.disconnects)
        }

        function test_connectingText_data() {
            return [
                { tag: "switching", phase: Vpn.TunnelStarting, label: "Защитный", proxy: false, text: "Переключаемся на «Защитный»…" },
                { tag: "idle, proxy", phase: Vpn.Idle, label: "", proxy: true, text: "Готовлю прокси…" },
                { tag: "starting, tunnel", phase: Vpn.TunnelStarting, label: "", proxy: false, text: "Запускаю ВПН-движок…" },
                { tag: "probing, label ignored", phase: Vpn.ProbingServers, label: "Защитный", proxy: false, text: "Подбираем быстрый сервер…" },
                { tag: "retrying", phase: Vpn.VerifyRetrying, label: "", proxy: true, text: "Проверяю соединение, ещё немного…" }
            ]
        }

        function test_connectingText(data) {
            Fakes.vpn.set({ status: Vpn.Connecting, connectingPhase: data.phase, pendingSwitchLabel: data.label, proxyMode: data.proxy })
            const screen = make()
            compare(part(screen, Names.home.statusLine).text, data.text)
            verify(!part(screen, Names.home.slowConnectLine).visible)
            Fakes.vpn.set({ slowConnecting: true })
            verify(part(screen, Names.home.slowConnectLine).visible)
            compare(part(screen, Names.home.slowConnectLine).text, "Может занять до 30 секунд — пробуем все варианты")
        }

        // ---- the status line as shown

        function test_statusLineShown_data() {
            return [
                { tag: "disconnected", v: { status: Vpn.Disconnected, showsProxyIndicator: true, tlsFragmentOff: true },
                  line: "Не подключено", uptime: false, proxy: true, protection: true },
                { tag: "connected", v: { status: Vpn.Connected, connectedTitle: "Подключено через «Амстердам»", uptimeSeconds: 3725, showsProxyIndicator: true },
                  line: "Подключено через «Амстердам»", uptime: true, proxy: true, protection: false },
                { tag: "connected, no internet", v: { status: Vpn.Connected, hasRealTransport: false, showsProxyIndicator: true, tlsFragmentOff: true },
                  line: "Нет интернета", uptime: false, proxy: false, protection: false },
                { tag: "error", v: { status: Vpn.Error, errorText: "Сервер не ответил вовремя.", showsProxyIndicator: true },
                  line: "Сервер не ответил вовремя.", uptime: false, proxy: false, protection: false },
                { tag: "error without a text", v: { status: Vpn.Error }, line: "Произошла ошибка", uptime: false, proxy: false, protection: false }
            ]
        }

        function test_statusLineShown(data) {
            Fakes.vpn.set(data.v)
            const screen = make()
            compare(part(screen, Names.home.statusLine).text, data.line)
            compare(part(screen, Names.home.uptimeLine).visible, data.uptime)
            if (data.uptime)
                compare(part(screen, Names.home.uptimeLine).text, "01:02:05")
            compare(part(screen, Names.home.proxyModeBadge).visible, data.proxy)
            compare(part(screen, Names.home.protectionOffBadge).visible, data.protection)
            verify(!part(screen, Names.home.proxyNotSetBadge).visible)
        }

        // The chips come back after a state that hides them.
        function test_chipsReturnAfterConnecting() {
            Fakes.vpn.set({ status: Vpn.Disconnected, showsProxyIndicator: true })
            const screen = make()
            verify(part(screen, Names.home.proxyModeBadge).visible)
            Fakes.vpn.set({ status: Vpn.Connecting })
            verify(!part(screen, Names.home.proxyModeBadge).visible)
            Fakes.vpn.set({ status: Vpn.Connected })
            verify(part(screen, Names.home.proxyModeBadge).visible)
        }

        // A system proxy that could not be set is not shown as a working proxy.
        function test_systemProxyNotSetIsSaid() {
            Fakes.vpn.set({ status: Vpn.Error, errorText: "Не удалось пустить трафик через ВПН. Попробуйте подключиться ещё раз.",
                            systemProxyFailed: true, proxyMode: true, showsProxyIndicator: true })
            const screen = make()
            compare(part(screen, Names.home.statusArea).kind, "systemProxy")
            compare(part(screen, Names.home.statusLine).text, HomeTexts.systemProxyText)
            verify(part(screen, Names.home.proxyNotSetBadge).visible)
            verify(!part(screen, Names.home.proxyModeBadge).visible)
            compare(part(screen, Names.home.connectButton).text, "Подключить")
        }

        SignalSpy {
            id: statusSpy
            target: Vpn
            signalName: "statusChanged"
        }
        SignalSpy {
            id: errorSpy
            target: Vpn
            signalName: "errorTextChanged"
        }

        // A tick of the uptime re-evaluates only what binds to it.
        function test_uptimeTickLeavesOtherValuesAlone() {
            Fakes.vpn.enter(Vpn.Connected, "")
            const screen = make()
            statusSpy.clear()
            errorSpy.clear()
            Fakes.vpn.setUptime(1)
            Fakes.vpn.setUptime(2)
            compare(Vpn.uptimeSeconds, 2)
            compare(part(screen, Names.home.uptimeLine).text, "00:00:02")
            compare(statusSpy.count, 0)
            compare(errorSpy.count, 0)
            Fakes.vpn.enter(Vpn.Connected, "")
            compare(statusSpy.count, 0)
        }

        // ---- the snack bars of the connection manager's events

        function test_eventSnackBars_data() {
            return [
                { tag: "stale", event: "staleConfig", arg: "", alert: false,
                  text: "Не удалось обновить настройки подключения — пробуем сохранённые. Они могли устареть: если не подключится, попробуйте ещё раз, когда появится связь." },
                { tag: "engine died", event: "engineDied", arg: "", alert: true,
                  text: "ВПН отключился сам — защита сейчас не работает. Нажмите «Подключить», чтобы включить снова." },
                { tag: "orphan proxy", event: "orphanProxyReverted", arg: "", alert: false,
                  text: "В прошлый раз приложение закрылось, не выключив ВПН, и интернет продолжал идти через него. Мы вернули настройки системы — сеть работает как обычно." },
                { tag: "failover", event: "failedOver", arg: "Франкфурт", alert: false, text: "Переключились на «Франкфурт»" },
                { tag: "profile switch", event: "profileSwitchFailed", arg: "Защитный", alert: false,
                  text: "Не удалось переключиться на «Защитный». Попробуйте ещё раз." },
                { tag: "quota", event: "xhttpQuotaExhausted", arg: "", alert: false,
                  text: "Пакет «Жёсткий обход» закончился. Переключились на «Защитный»." }
            ]
        }

        function test_eventSnackBars(data) {
            const screen = make()
            const snack = part(screen, Names.home.homeSnack)
            verify(!snack.shown)
            Fakes.vpn.fire(data.event, data.arg)
            verify(snack.shown)
            compare(snack.text, data.text)
            compare(snack.alert, data.alert)
        }

        // ---- the cards

        function expired(notice) {
            Fakes.auth.setUser(root.user({ subscriptionStatus: "expired", state: "expired", expiredOn: "05.03.2025" }))
            Fakes.auth.setNotice(notice)
            return make()
        }

        function test_expiredBody_data() {
            return [
                { tag: "notice text", notice: " Продлите на сайте ", date: "05.03.2025", body: "Продлите на сайте" },
                { tag: "date", notice: "  ", date: "05.03.2025", body: "Закончилась 05.03.2025. Продлите, чтобы снова пользоваться ВПН." },
                { tag: "no date", notice: undefined, date: undefined, body: "Продлите, чтобы снова пользоваться ВПН." }
            ]
        }

        function test_expiredBody(data) {
            compare(HomeTexts.expiredBody(data.notice, data.date), data.body)
        }

        // The renewal opens the notice's page only when it is https; else the web account.
        function test_expiredRenewOpensOnlyHttps_data() {
            return [
                { tag: "https", url: "https://pay.example.net/renew", opened: ["https://pay.example.net/renew"], handoffs: [] },
                { tag: "plain http", url: "http://pay.example.net/renew", opened: [], handoffs: ["openWebViaHandoff(/account?tab=payment)"] },
                { tag: "javascript", url: "javascript:alert(1)", opened: [], handoffs: ["openWebViaHandoff(/account?tab=payment)"] },
                { tag: "app scheme", url: "tg://resolve?domain=x", opened: [], handoffs: ["openWebViaHandoff(/account?tab=payment)"] },
                { tag: "none", url: undefined, opened: [], handoffs: ["openWebViaHandoff(/account?tab=payment)"] }
            ]
        }

        function test_expiredRenewOpensOnlyHttps(data) {
            const notice = { blocked: false }
            if (data.url !== undefined)
                notice.webPageUrl = data.url
            const screen = expired(notice)
            compare(part(screen, Names.home.expiredBody).text, "Закончилась 05.03.2025. Продлите, чтобы снова пользоваться ВПН.")
            mouseClick(part(screen, Names.home.expiredRenew))
            compare(Fakes.auth.openedUrls, data.opened)
            compare(Fakes.auth.calls, data.handoffs)
        }

        // The notice's link button is there only for an https link, and opens it.
        function test_noticeLinkButton_data() {
            return [
                { tag: "https", link: "https://t.me/trevalune_support", text: "Написать", shown: true },
                { tag: "http", link: "http://example.net/x", text: "Написать", shown: false },
                { tag: "file", link: "file:///etc/passwd", text: "Написать", shown: false },
                { tag: "no text", link: "https://t.me/trevalune_support", text: "  ", shown: false }
            ]
        }

        function test_noticeLinkButton(data) {
            const screen = expired({ blocked: false, buttonText: data.text, buttonLink: data.link })
            const button = part(screen, Names.home.noticeLinkButton)
            compare(button.visible, data.shown)
            if (!data.shown)
                return
            compare(button.text, data.text)
            mouseClick(button)
            compare(Fakes.auth.openedUrls, [data.link])
        }

        function test_blockedCard_data() {
            return [
                { tag: "notice text", text: " Доступ закрыт по жалобе. ", body: "Доступ закрыт по жалобе." },
                { tag: "empty", text: "", body: "Доступ приостановлен. Напишите в поддержку — разберёмся." }
            ]
        }

        function test_blockedCard(data) {
            const screen = expired({ blocked: true, text: data.text })
            tryVerify(() => findChild(screen, Names.home.blockedCard) !== null)
            verify(findChild(screen, Names.home.expiredCard) === null)
            compare(part(screen, Names.home.blockedBody).text, data.body)
        }

        function test_buyAndRenewOpenPayment_data() {
            return [
                { tag: "buy", u: { state: "none", canClaimTrial: false }, button: Names.home.manageSubscriptionButton },
                { tag: "renew", u: { days: 3 }, button: Names.home.renewButton },
                { tag: "trial bonus", u: { plan: "trial", trialUsed: false }, button: Names.home.trialBonusTap }
            ]
        }

        function test_buyAndRenewOpenPayment(data) {
            Fakes.payments.setManifestJson(Fakes.payments.sampleManifest())
            Fakes.auth.setUser(root.user(data.u))
            const screen = make()
            mouseClick(part(screen, data.button))
            compare(Fakes.payments.count("pushScreen"), 1)
        }

        function test_trialBonusBanner_data() {
            return [
                { tag: "trial, unused", u: { plan: "trial", trialUsed: false }, shown: true },
                { tag: "trial, used", u: { plan: "trial", trialUsed: true }, shown: false },
                { tag: "other plan", u: { plan: "Премиум", trialUsed: false }, shown: false }
            ]
        }

        function test_trialBonusBanner(data) {
            Fakes.auth.setUser(root.user(data.u))
            const screen = make()
            compare(shown(screen, Names.home.trialBonusBanner), data.shown)
        }

        function test_trialClaim_data() {
            return [
                { tag: "ok", result: {}, error: "" },
                { tag: "already claimed", result: { outcome: "auth", code: "already_claimed", message: "x" }, error: "Пробный период уже использован." },
                { tag: "other refusal", result: { outcome: "auth", code: "trial_failed", message: "Нельзя." }, error: "Нельзя." },
                { tag: "refusal without text", result: { outcome: "auth", code: "trial_failed", message: "" }, error: "Не удалось активировать." },
                { tag: "network", result: { outcome: "network" }, error: "Сеть недоступна. Попробуйте ещё раз." }
            ]
        }

        // Two fast presses send one request; the answer's text shows on the card.
        function test_trialClaim(data) {
            Fakes.auth.setUser(root.user({ state: "none", canClaimTrial: true, trialUsed: false }))
            if (data.result.outcome)
                Fakes.auth.results = { "claimTrial": data.result }
            Fakes.auth.holdCalls = true
            const screen = make()
            const button = part(screen, Names.home.claimTrialButton)
            mouseClick(button)
            mouseClick(button)
            compare(Fakes.auth.calls, ["claimTrial()"])
            verify(!button.enabled)
            Fakes.auth.releaseCalls()
            tryVerify(() => button.enabled)
            compare(part(screen, Names.home.trialError).text, data.error)
            compare(part(screen, Names.home.trialError).visible, data.error.length > 0)
        }

        function test_cannotCheckRetry() {
            Fakes.auth.setUser(root.user({ state: "unknown", subscriptionStatus: null }))
            Fakes.auth.holdCalls = true
            const screen = make()
            const button = part(screen, Names.home.checkAgainButton)
            mouseClick(button)
            mouseClick(button)
            compare(Fakes.auth.calls, ["refresh()"])
            verify(!button.enabled)
            Fakes.auth.releaseCalls()
            tryVerify(() => button.enabled)
            // A refresh that settles the state brings the fitting card.
            Fakes.auth.setUser(root.user({}))
            tryVerify(() => findChild(screen, Names.home.activeCard) !== null)
        }

        function test_emailBanner_data() {
            return [
                { tag: "sent", result: {}, text: "Письмо отправлено на anna@example.com. Нажмите кнопку в письме — код вводить не нужно. Нет письма? Загляните в «Спам»." },
                { tag: "rate limited", result: { outcome: "auth", code: "rate_limited" }, text: "Слишком часто. Попробуйте через несколько минут." },
                { tag: "refused", result: { outcome: "auth", code: "resend_failed" }, text: "Не удалось отправить. Попробуйте ещё раз." },
                { tag: "network", result: { outcome: "network" }, text: "Сеть недоступна." }
            ]
        }

        function test_emailBanner(data) {
            Fakes.auth.setUser(root.user({ emailVerified: false }))
            if (data.result.outcome)
                Fakes.auth.results = { "resendVerificationEmail": data.result }
            const screen = make()
            const banner = part(screen, Names.home.emailVerifyBanner)
            verify(banner.visible)
            compare(part(screen, Names.home.emailVerifyText).text, "Подтвердите anna@example.com — это единственный способ восстановить пароль.")
            mouseClick(part(screen, Names.home.resendEmailButton))
            tryCompare(part(screen, Names.home.emailVerifyText), "text", data.text)
            Fakes.auth.setUser(root.user({ emailVerified: true }))
            verify(!banner.visible)
        }

        function test_emailBannerOnlyForAnUnconfirmedAddress_data() {
            return [
                { tag: "unconfirmed", u: { emailVerified: false }, shown: true },
                { tag: "confirmed", u: { emailVerified: true }, shown: false },
                { tag: "no address", u: { emailVerified: false, email: null }, shown: false }
            ]
        }

        function test_emailBannerOnlyForAnUnconfirmedAddress(data) {
            Fakes.auth.setUser(root.user(data.u))
            const screen = make()
            compare(shown(screen, Names.home.emailVerifyBanner), data.shown)
        }
    }
}

import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 900
    height: 900

    Component {
        id: screenComponent
        SettingsScreen {
            width: 900
            height: 900
        }
    }

    readonly property var demoUser: ({
        id: "1001", publicId: "TRV-7Q2K", username: "anna", hasPassword: true, email: "anna@example.com",
        emailVerified: true, unreadNotifications: 0, hasAdblock: false, hasPersonalIp: false,
        analyticsConsent: true
    })

    function userWith(changes) {
        const u = Object.assign({}, demoUser);
        for (const key in changes) {
            if (changes[key] === null) delete u[key];
            else u[key] = changes[key];
        }
        return u;
    }

    TestCase {
        name: "SettingsScreen"
        when: windowShown
        property int taps: 0

        function init() {
            Fakes.reset();
            Fakes.auth.enter(Auth.SignedIn, "anna@example.com");
            Fakes.settingsBridge.setUserFields(root.demoUser);
        }

        function make() {
            const screen = createTemporaryObject(screenComponent, root);
            verify(screen);
            return screen;
        }

        // A list view makes its rows at its next layout, which may come a moment after the data.
        function part(item, name) {
            tryVerify(() => findChild(item, name) !== null, 5000, "no " + name);
            return findChild(item, name);
        }

        function yOf(screen, name) {
            const list = part(screen, Names.settings.settingsList);
            return part(screen, name).mapToItem(list.contentItem, 0, 0).y;
        }

        // Scrolls the list so the item is in view, then clicks it.
        function tap(screen, name) {
            const list = part(screen, Names.settings.settingsList);
            const item = part(screen, name);
            waitForItemPolished(part(screen, Names.settings.settingsColumn));
            const y = item.mapToItem(list.contentItem, 0, 0).y;
            // A different spot each time, so two taps never make a double click.
            taps = (taps + 1) % 4;
            list.contentY = Math.max(0, Math.min(y - 120 - taps * 90, list.contentHeight - list.height));
            verify(item.visible, name + " hidden");
            waitForRendering(screen);
            mouseClick(item);
        }

        function calls() {
            return Fakes.settingsBridge.calls;
        }

        function test_sectionOrder() {
            Fakes.settingsBridge.setUserFields(root.userWith({ hasAdblock: true }));
            Fakes.account.familyJson = '{"enabled": true, "role": "owner", "can_invite": true}';
            Fakes.settingsBridge.canElevate = true;
            Fakes.settingsBridge.setTlsOff(true);
            const screen = make();
            tryVerify(() => part(screen, Names.settings.familyTile).visible && part(screen, Names.settings.elevatedTile).visible);
            const order = [Names.settings.headingAccount, Names.settings.yourIdTile, Names.settings.passwordTile,
                           Names.settings.emailTile, Names.settings.notificationsTile, Names.settings.referralsTile,
                           Names.settings.familyTile, Names.settings.devicesTile, Names.settings.yourDataTile,
                           Names.settings.headingAddOns, Names.settings.adblockTile, Names.settings.headingConnection,
                           Names.settings.proxyModeTile, Names.settings.elevatedTile, Names.settings.protectionTile,
                           Names.settings.autoSwitchTile, Names.settings.splitTunnelHeader,
                           Names.settings.headingAppearance, Names.settings.theme_("system"),
                           Names.settings.theme_("light"), Names.settings.theme_("dark"), Names.settings.headingLanguage,
                           Names.settings.lang_("none"), Names.settings.lang_("ru"), Names.settings.lang_("en"),
                           Names.settings.lang_("de"), Names.settings.headingPrivacy, Names.settings.analyticsTile,
                           Names.settings.headingSupport, Names.settings.supportChatTile, Names.settings.helpTile,
                           Names.settings.reportTile, Names.settings.headingAbout, Names.settings.aboutTile,
                           Names.settings.settingsSignOut];
            for (let i = 0; i < order.length; ++i) verify(part(screen, order[i]).visible, order[i] + " hidden");
            for (let i = 1; i < order.length; ++i)
                verify(yOf(screen, order[i - 1]) < yOf(screen, order[i]), order[i - 1] + " not above " + order[i]);
            compare(part(screen, Names.settings.headingAccountText).text, "АККАУНТ");
        }

        function test_signedOutHidesAccountTiles() {
            Fakes.settingsBridge.setUserFields({});
            const screen = make();
            verify(!part(screen, Names.settings.yourIdTile).visible);
            verify(!part(screen, Names.settings.passwordTile).visible);
            verify(!part(screen, Names.settings.emailTile).visible);
            verify(!part(screen, Names.settings.notificationsBadge).visible);
            verify(!part(screen, Names.settings.addOnsSection).visible);
        }

        function test_badge_data() {
            return [{ tag: "none", count: 0, text: "" }, { tag: "one", count: 1, text: "1" },
                    { tag: "nine", count: 9, text: "9" }, { tag: "many", count: 12, text: "9+" }];
        }
        function test_badge(data) {
            Fakes.settingsBridge.setUserFields(root.userWith({ unreadNotifications: data.count }));
            Fakes.settingsBridge.setSupportUnreadValue(data.count);
            const screen = make();
            compare(part(screen, Names.settings.notificationsBadge).visible, data.text.length > 0);
            compare(part(screen, Names.settings.supportBadge).visible, data.text.length > 0);
            compare(part(screen, Names.settings.supportChevron).visible, data.text.length === 0);
            if (data.text.length > 0) compare(part(screen, Names.settings.notificationsBadgeText).text, data.text);
        }

        function test_idFallsBackToTheNumber() {
            Fakes.settingsBridge.setUserFields(root.userWith({ publicId: null }));
            const screen = make();
            compare(part(screen, Names.settings.yourIdTileSubtitle).text, "1001");
        }

        function test_emailTile_data() {
            return [{ tag: "verified", email: "a@b.c", verified: true, title: "Изменить адрес почты", sub: "a@b.c" },
                    { tag: "unverified", email: "a@b.c", verified: false, title: "Изменить адрес почты", sub: "a@b.c · не подтверждён" },
                    { tag: "none", email: null, verified: false, title: "Указать адрес почты", sub: "Понадобится, чтобы восстановить пароль" }];
        }
        function test_emailTile(data) {
            Fakes.settingsBridge.setUserFields(root.userWith({ email: data.email, emailVerified: data.verified }));
            const screen = make();
            compare(part(screen, Names.settings.emailTileTitle).text, data.title);
            compare(part(screen, Names.settings.emailTileSubtitle).text, data.sub);
        }

        function openPassword(screen) {
            tap(screen, Names.settings.passwordTile);
            const dialog = screen.passwordDialog;
            tryCompare(dialog, "opened", true);
            return dialog;
        }

        function test_passwordRules_data() {
            return [
                { tag: "no current", has: true, cur: "", next: "secret1", again: "secret1", field: "current", error: "Введите текущий пароль" },
                { tag: "five chars", has: true, cur: "old-one", next: "12345", again: "12345", field: "next", error: "Минимум 6 символов" },
                { tag: "mismatch", has: true, cur: "old-one", next: "secret1", again: "secret2", field: "again", error: "Пароли не совпадают" },
                { tag: "five chars, no password", has: false, cur: "", next: "12345", again: "12345", field: "next", error: "Минимум 6 символов" }
            ];
        }
        function test_passwordRules(data) {
            Fakes.settingsBridge.setUserFields(root.userWith({ hasPassword: data.has }));
            const screen = make();
            const dialog = openPassword(screen);
            dialog.currentField.text = data.cur;
            dialog.nextField.text = data.next;
            dialog.againField.text = data.again;
            mouseClick(dialog.submitButton);
            compare(screen.form.passwordFieldErrors[data.field], data.error);
            wait(50);
            compare(calls().filter(c => c.startsWith("changePassword")).length, 0);
            verify(dialog.opened);
        }

        function test_passwordChange_data() {
            return [
                { tag: "change", has: true, title: "Сменить пароль", button: "Сменить", sent: "changePassword(secret1|old-one)",
                  snack: "Пароль изменён." },
                { tag: "set", has: false, title: "Задать пароль", button: "Задать", sent: "changePassword(secret1|)",
                  snack: "Пароль задан. Теперь можно входить в браузере по нику или почте." }
            ];
        }
        function test_passwordChange(data) {
            Fakes.settingsBridge.setUserFields(root.userWith({ hasPassword: data.has }));
            const screen = make();
            compare(part(screen, Names.settings.passwordTileTitle).text, data.title);
            const dialog = openPassword(screen);
            compare(dialog.title, data.title);
            compare(dialog.submitButton.text, data.button);
            compare(dialog.currentField.visible, data.has);
            dialog.currentField.text = data.has ? "old-one" : "";
            dialog.nextField.text = "secret1";
            dialog.againField.text = "secret1";
            Fakes.settingsBridge.hold = true;
            mouseClick(dialog.againField);
            keyClick(Qt.Key_Return);
            tryCompare(screen.form.passwordCall, "busy", true);
            verify(!dialog.submitButton.enabled);
            verify(!dialog.cancelButton.enabled);
            Fakes.settingsBridge.release();
            tryCompare(dialog, "opened", false);
            compare(calls(), [data.sent]);
            verify(screen.snackBar.shown);
            compare(screen.snackBar.text, data.snack);
        }

        function test_passwordFailure_data() {
            return [
                { tag: "wrong old", refusal: { code: "wrong_old", message: "" }, failing: [], text: "Текущий пароль неверный." },
                { tag: "server text", refusal: { code: "change_failed", message: "Слишком просто" }, failing: [], text: "Слишком просто" },
                { tag: "network", refusal: {}, failing: ["changePassword"], text: "Сеть недоступна. Попробуйте ещё раз." }
            ];
        }
        function test_passwordFailure(data) {
            Fakes.settingsBridge.passwordRefusal = data.refusal;
            Fakes.settingsBridge.failing = data.failing;
            const screen = make();
            const dialog = openPassword(screen);
            dialog.currentField.text = "old-one";
            dialog.nextField.text = "secret1";
            dialog.againField.text = "secret1";
            mouseClick(dialog.submitButton);
            tryCompare(dialog.errorLine, "text", data.text);
            verify(dialog.opened);
            compare(dialog.nextField.text, "secret1");
            verify(!screen.form.passwordCall.busy);
        }

        function test_themeStoredAndReported_data() {
            return [{ tag: "dark", row: Names.settings.theme_("dark"), mode: Settings.Dark, name: "dark" },
                    { tag: "light", row: Names.settings.theme_("light"), mode: Settings.Light, name: "light" },
                    { tag: "unchanged system", row: Names.settings.theme_("system"), mode: Settings.System, name: "system" }];
        }
        function test_themeStoredAndReported(data) {
            const screen = make();
            tap(screen, data.row);
            compare(Settings.themeMode, data.mode);
            compare(part(screen, data.row + "Check").opacity, 1);
            compare(calls(), ['track(feature_used|{"feature":"theme_change","mode":"' + data.name + '"})']);
        }

        function test_languageStored_data() {
            return [{ tag: "en", row: Names.settings.lang_("en"), code: "en" }, { tag: "de", row: Names.settings.lang_("de"), code: "de" },
                    { tag: "ru", row: Names.settings.lang_("ru"), code: "ru" }, { tag: "system", row: Names.settings.lang_("none"), code: "" }];
        }
        function test_languageStored(data) {
            Fakes.settings.setLocaleCode("ru");
            const screen = make();
            tap(screen, data.row);
            compare(Settings.localeCode, data.code);
            for (const row of [Names.settings.lang_("none"), Names.settings.lang_("ru"), Names.settings.lang_("en"), Names.settings.lang_("de")])
                compare(part(screen, row + "Check").opacity, row === data.row ? 1 : 0, row);
            compare(part(screen, Names.settings.lang_Title("en")).text, "English (скоро)");
            compare(part(screen, Names.settings.lang_Subtitle("en")).text, "Перевод появится в ближайшем обновлении.");
        }

        function test_analyticsOffClearsTheQueueOnlyAfterAcceptance() {
            const screen = make();
            const sw = part(screen, Names.settings.analyticsSwitch);
            verify(sw.checked);
            Fakes.settingsBridge.hold = true;
            tap(screen, Names.settings.analyticsSwitch);
            tryCompare(part(screen, Names.settings.analyticsTileSubtitle), "text", "Сохраняем…");
            verify(!sw.enabled);
            compare(calls(), ["sendAnalyticsConsent(false)"]);
            Fakes.settingsBridge.release();
            tryCompare(screen.form.consentCall, "busy", false);
            compare(calls(), ["sendAnalyticsConsent(false)", "clearTelemetryQueue"]);
            verify(!sw.checked);
            compare(part(screen, Names.settings.analyticsTileSubtitle).text, "Анонимно, для улучшения сервиса");
        }

        function test_analyticsFailureKeepsEverything() {
            Fakes.settingsBridge.failing = ["sendAnalyticsConsent"];
            const screen = make();
            const sw = part(screen, Names.settings.analyticsSwitch);
            tap(screen, Names.settings.analyticsSwitch);
            tryCompare(screen.snackBar, "text", "Не удалось сохранить выбор. Попробуйте ещё раз.");
            tryCompare(screen.form.consentCall, "busy", false);
            verify(sw.checked);
            compare(calls(), ["sendAnalyticsConsent(false)"]);
        }

        function test_analyticsOnKeepsTheQueue() {
            Fakes.settingsBridge.setUserFields(root.userWith({ analyticsConsent: false }));
            const screen = make();
            tap(screen, Names.settings.analyticsSwitch);
            tryCompare(screen.form.consentCall, "busy", false);
            compare(calls(), ["sendAnalyticsConsent(true)"]);
        }

        function test_about_data() {
            return [{ tag: "server time", expires: "2026-03-05T09:00:00Z", text: "5 марта 2026 г." },
                    { tag: "december", expires: "2026-12-20T12:00:00Z", text: "20 декабря 2026 г." },
                    { tag: "not a time", expires: "скоро", text: "скоро" }];
        }
        function test_about(data) {
            Fakes.settingsBridge.setUserFields(root.userWith({ subscriptionExpires: data.expires }));
            Fakes.settingsBridge.setVersion("1.4.0+12");
            const screen = make();
            compare(part(screen, Names.settings.aboutExpires).text, data.text);
            compare(part(screen, Names.settings.aboutVersion).text, "1.4.0+12");
            compare(part(screen, Names.settings.aboutAccount).text, "anna");
        }

        function test_aboutWithoutVersionOrExpiry() {
            const screen = make();
            compare(part(screen, Names.settings.aboutVersion).text, "—");
            verify(!part(screen, Names.settings.aboutExpires).visible);
        }

        function test_signOut_data() {
            return [{ tag: "connected", status: Vpn.Connected, calls: ["disconnectVpn", "signOutAccount"] },
                    { tag: "connecting", status: Vpn.Connecting, calls: ["disconnectVpn", "signOutAccount"] },
                    { tag: "disconnected", status: Vpn.Disconnected, calls: ["signOutAccount"] },
                    { tag: "failed", status: Vpn.Error, calls: ["signOutAccount"] }];
        }
        function test_signOut(data) {
            Fakes.vpn.enter(data.status);
            Fakes.settingsBridge.hold = true;
            const screen = make();
            tap(screen, Names.settings.settingsSignOut);
            // Held: the sign-out waits for the disconnect to end.
            tryCompare(Fakes.settingsBridge, "calls", [data.calls[0]]);
            wait(30);
            compare(calls(), [data.calls[0]]);
            Fakes.settingsBridge.release();
            tryCompare(Fakes.settingsBridge, "calls", data.calls);
            Fakes.settingsBridge.release();
        }

        function test_familyTile_data() {
            return [
                { tag: "member", json: '{"enabled": true, "role": "member"}', failing: [], visible: true, sub: "Вы пользуетесь семейной подпиской" },
                { tag: "owner", json: '{"enabled": true, "role": "owner", "can_invite": true}', failing: [], visible: true,
                  sub: "Пригласите близких — у каждого будет свой вход" },
                { tag: "no right", json: '{"enabled": true, "role": "owner", "can_invite": false}', failing: [], visible: true,
                  sub: "У меня есть приглашение" },
                { tag: "disabled", json: '{"enabled": false}', failing: [], visible: false, sub: "" },
                { tag: "failed", json: "", failing: ["fetchFamily"], visible: true,
                  sub: "Не удалось загрузить. Нажмите, чтобы попробовать ещё раз." }
            ];
        }
        function test_familyTile(data) {
            Fakes.account.familyJson = data.json;
            Fakes.account.failing = data.failing;
            const screen = make();
            tryCompare(screen.form.familyCall, "busy", false);
            compare(part(screen, Names.settings.familyTile).visible, data.visible);
            if (data.visible) compare(part(screen, Names.settings.familyTileSubtitle).text, data.sub);
        }

        function test_familyRetry() {
            Fakes.account.failing = ["fetchFamily"];
            const screen = make();
            tryCompare(screen.form, "familyLoadFailed", true);
            Fakes.account.failing = [];
            Fakes.account.familyJson = '{"enabled": true, "role": "member"}';
            Fakes.account.hold = true;
            tap(screen, Names.settings.familyTile);
            tryCompare(part(screen, Names.settings.familyTileSubtitle), "text", "Загружаем…");
            Fakes.account.release();
            tryCompare(part(screen, Names.settings.familyTileSubtitle), "text", "Вы пользуетесь семейной подпиской");
        }

        function test_addOns_data() {
            return [
                { tag: "neither", adblock: false, ip: false, ipAddr: null, section: false },
                { tag: "adblock", adblock: true, ip: false, ipAddr: null, section: true },
                { tag: "ip pending", adblock: false, ip: true, ipAddr: "", section: true, ipTitle: "Свой IP — активируется…",
                  ipSub: "IP-адрес назначается, проверьте через минуту.", copy: false },
                { tag: "ip active", adblock: false, ip: true, ipAddr: "95.216.1.2", section: true, ipTitle: "Свой IP — активен",
                  ipSub: "95.216.1.2 · Хельсинки, Финляндия", copy: true }
            ];
        }
        function test_addOns(data) {
            Fakes.settingsBridge.setUserFields(root.userWith({ hasAdblock: data.adblock, hasPersonalIp: data.ip, dedicatedIp: data.ipAddr }));
            const screen = make();
            compare(part(screen, Names.settings.addOnsSection).visible, data.section);
            compare(part(screen, Names.settings.adblockTile).visible, data.adblock);
            compare(part(screen, Names.settings.personalIpTile).visible, data.ip);
            if (data.ip) {
                compare(part(screen, Names.settings.personalIpTileTitle).text, data.ipTitle);
                compare(part(screen, Names.settings.personalIpTileSubtitle).text, data.ipSub);
                compare(part(screen, Names.settings.personalIpCopy).visible, data.copy);
                tap(screen, Names.settings.personalIpTile);
                compare(screen.snackBar.shown, data.copy);
            }
        }

        // ---- connection tiles

        function test_proxySnack_data() {
            return [{ tag: "disconnected on", status: Vpn.Disconnected, from: false, snack: "" },
                    { tag: "connecting on", status: Vpn.Connecting, from: false, snack: "Режим прокси включён — переподключаемся." },
                    { tag: "connected off", status: Vpn.Connected, from: true, snack: "Режим прокси выключен — переподключаемся." }];
        }
        function test_proxySnack(data) {
            Fakes.vpn.enter(data.status);
            Fakes.vpn.setProxyModeState(data.from);
            const screen = make();
            Fakes.settingsBridge.hold = true;
            tap(screen, Names.settings.settingsProxySwitch);
            tryCompare(part(screen, Names.settings.proxyModeTileSubtitle), "text", "Применяем…");
            Fakes.settingsBridge.release();
            tryCompare(screen.form.proxyCall, "busy", false);
            compare(calls(), ["setProxyMode(" + !data.from + ")"]);
            compare(Vpn.proxyMode, !data.from);
            compare(screen.snackBar.shown, data.snack.length > 0);
            if (data.snack.length > 0) compare(screen.snackBar.text, data.snack);
        }

        // A tile's operation that throws ends the tile's busy state; the next tap goes out again.
        function test_failedOperationFreesItsTile_data() {
            return [{ tag: "proxy", failing: "setProxyMode", tile: Names.settings.settingsProxySwitch, call: "proxyCall",
                      sent: "setProxyMode(true)" },
                    { tag: "protection", failing: "setTlsFragmentOff", tile: Names.settings.protectionSwitch, call: "protectionCall",
                      sent: "setTlsFragmentOff(false)" }];
        }
        function test_failedOperationFreesItsTile(data) {
            Fakes.settingsBridge.setTlsOff(true);
            const screen = make();
            Fakes.settingsBridge.failing = [data.failing];
            tap(screen, data.tile);
            tryVerify(() => calls().length === 1);
            tryCompare(screen.form[data.call], "busy", false);
            verify(part(screen, data.tile).enabled);
            tap(screen, data.tile);
            tryVerify(() => calls().length === 2);
            compare(calls(), [data.sent, data.sent]);
        }

        function test_proxyAddressCard() {
            Fakes.vpn.setProxyModeState(true);
            const screen = make();
            verify(part(screen, Names.settings.proxyAddressCard).visible);
            verify(part(screen, Names.settings.proxyAddressMissing).visible);
            verify(!part(screen, Names.settings.proxyCopyButton).visible);
            Fakes.settingsBridge.setProxyPort(20808);
            compare(part(screen, Names.settings.proxyAddressText).text, "127.0.0.1:20808");
            verify(part(screen, Names.settings.proxyCopyButton).visible);
            tap(screen, Names.settings.proxyCopyButton);
            compare(screen.snackBar.text, "127.0.0.1:20808 скопирован");
            Fakes.vpn.setProxyModeState(false);
            verify(!part(screen, Names.settings.proxyAddressCard).visible);
        }

        function test_elevationForm_data() {
            return [
                { tag: "trusted, can elevate", trusted: true, exists: false, can: true, toggle: true, offer: false, checked: false },
                { tag: "trusted, task, no rights", trusted: true, exists: true, can: false, toggle: true, offer: false, checked: true },
                { tag: "trusted, nothing", trusted: true, exists: false, can: false, toggle: false, offer: false },
                { tag: "untrusted, task", trusted: false, exists: true, can: true, toggle: true, offer: false, checked: true,
                  sub: "Для этой установки не действует — можно выключить" },
                { tag: "untrusted, can elevate", trusted: false, exists: false, can: true, toggle: false, offer: true },
                { tag: "untrusted, nothing", trusted: false, exists: false, can: false, toggle: false, offer: false }
            ];
        }
        function test_elevationForm(data) {
            Fakes.settingsBridge.trustedLocation = data.trusted;
            Fakes.settingsBridge.taskExists = data.exists;
            Fakes.settingsBridge.canElevate = data.can;
            const screen = make();
            tryVerify(() => screen.form.elevationForm !== SettingsForm.Hidden || !data.toggle && !data.offer);
            wait(20);
            compare(part(screen, Names.settings.elevatedTile).visible, data.toggle);
            compare(part(screen, Names.settings.reinstallTile).visible, data.offer);
            if (data.toggle) compare(part(screen, Names.settings.elevatedSwitch).checked, data.checked);
            if (data.sub) compare(part(screen, Names.settings.elevatedTileSubtitle).text, data.sub);
        }

        function test_elevationSwitch_data() {
            return [
                { tag: "on ok", exists: false, result: {}, call: "setupElevation", detail: "task_setup_ok", outcome: "completed",
                  snack: "Готово. При следующем запуске права включатся сами." },
                { tag: "on declined", exists: false, result: { status: "declined", detail: "declined" }, call: "setupElevation",
                  detail: "task_setup_declined", outcome: "declined", snack: "Без разрешения Windows это не изменить." },
                { tag: "on shell", exists: false, result: { status: "failed", detail: "shell_5" }, call: "setupElevation",
                  detail: "task_setup_shell_5", outcome: "failed", snack: "Не получилось. Попробуйте ещё раз." },
                { tag: "off absent", exists: true, result: { status: "removed", detail: "absent" }, call: "removeElevation",
                  detail: "task_remove_absent", outcome: "completed", snack: "" }
            ];
        }
        function test_elevationSwitch(data) {
            Fakes.settingsBridge.canElevate = true;
            Fakes.settingsBridge.taskExists = data.exists;
            Fakes.settingsBridge.elevationResult = data.result;
            const screen = make();
            tryCompare(screen.form, "elevationForm", SettingsForm.Toggle);
            tap(screen, Names.settings.elevatedSwitch);
            tryCompare(screen.form.elevationCall, "busy", false);
            tryVerify(() => calls().length === 2);
            compare(calls()[0], data.call);
            compare(calls()[1], 'track(recovery_path|{"path":"admin_restart","outcome":"' + data.outcome + '","detail":"' + data.detail + '"})');
            compare(screen.snackBar.shown, data.snack.length > 0);
            if (data.snack.length > 0) compare(screen.snackBar.text, data.snack);
        }

        function test_removeOnlyActsOnlyOnOff() {
            Fakes.settingsBridge.trustedLocation = false;
            Fakes.settingsBridge.taskExists = true;
            const screen = make();
            tryCompare(screen.form, "elevationForm", SettingsForm.RemoveOnly);
            screen.form.switchElevation(true);
            wait(30);
            compare(calls(), []);
            tap(screen, Names.settings.elevatedSwitch);
            tryCompare(Fakes.settingsBridge, "calls", ["removeElevation",
                'track(recovery_path|{"path":"admin_restart","outcome":"completed","detail":"task_remove_ok"})']);
        }

        function test_reinstallOffer() {
            Fakes.settingsBridge.trustedLocation = false;
            Fakes.settingsBridge.canElevate = true;
            const screen = make();
            tryCompare(screen.form, "elevationForm", SettingsForm.ReinstallOffer);
            Fakes.settingsBridge.hold = true;
            tap(screen, Names.settings.reinstallButton);
            tryVerify(() => !part(screen, Names.settings.reinstallButton).enabled);
            Fakes.settingsBridge.release();
            tryVerify(() => part(screen, Names.settings.reinstallButton).enabled);
            compare(calls(), ["reinstallForAllUsers"]);
        }

        function test_protection_data() {
            return [{ tag: "connected", status: Vpn.Connected, snack: "Дополнительная защита включена — переподключаемся." },
                    { tag: "disconnected", status: Vpn.Disconnected, snack: "Дополнительная защита включена." }];
        }
        function test_protection(data) {
            const screen = make();
            verify(!part(screen, Names.settings.protectionTile).visible);
            Fakes.settingsBridge.setTlsOff(true);
            Fakes.vpn.enter(data.status);
            verify(part(screen, Names.settings.protectionTile).visible);
            verify(!part(screen, Names.settings.protectionSwitch).checked);
            tap(screen, Names.settings.protectionSwitch);
            tryCompare(screen.snackBar, "text", data.snack);
            compare(calls(), ["setTlsFragmentOff(false)"]);
            verify(!part(screen, Names.settings.protectionTile).visible);
        }

        function test_autoSwitchStoresAtOnce() {
            const screen = make();
            tap(screen, Names.settings.autoSwitchSwitch);
            verify(Settings.autoSwitchMode);
            tap(screen, Names.settings.autoSwitchSwitch);
            verify(!Settings.autoSwitchMode);
        }

        function expandSplit(screen) {
            tap(screen, Names.settings.splitTunnelHeader);
            verify(part(screen, Names.settings.splitTunnelBody).visible);
        }

        function test_splitModes() {
            Fakes.settings.setSplitTunnelAppsRaw("Telegram.exe");
            const screen = make();
            compare(part(screen, Names.settings.splitTunnelHeaderSubtitle).text, "Выключено — весь трафик через ВПН");
            expandSplit(screen);
            verify(!part(screen, Names.settings.splitTunnelList).visible);
            tap(screen, Names.settings.splitMode_("include"));
            tryCompare(Settings, "splitTunnelMode", Settings.SplitInclude);
            compare(part(screen, Names.settings.splitTunnelHeaderSubtitle).text, "Только эти приложения — через ВПН");
            verify(part(screen, Names.settings.splitTunnelList).visible);
            compare(part(screen, Names.settings.splitAppsField).text, "Telegram.exe");
            tap(screen, Names.settings.splitMode_("exclude"));
            tryCompare(part(screen, Names.settings.splitTunnelHeaderSubtitle), "text", "Эти приложения — в обход ВПН");
            tap(screen, Names.settings.splitMode_("off"));
            tryVerify(() => !part(screen, Names.settings.splitTunnelList).visible);
            compare(Settings.splitTunnelAppsRaw, "Telegram.exe");
            verify(!screen.reconnectBar.shown);
        }

        function test_splitModeWhileConnectedOffersReconnect() {
            Fakes.vpn.enter(Vpn.Connected);
            const screen = make();
            expandSplit(screen);
            tap(screen, Names.settings.splitMode_("exclude"));
            tryCompare(screen.reconnectBar, "shown", true);
            compare(part(screen, Names.settings.reconnectBarText).text, "Изменения применятся при следующем подключении.");
            tap(screen, Names.settings.reconnectAction);
            verify(!screen.reconnectBar.shown);
            compare(calls(), ["reconnectVpn"]);
        }

        function test_typingStoresEveryEditAndPromptsOnEnter() {
            Fakes.vpn.enter(Vpn.Connected);
            Fakes.settings.setSplitModeState(Settings.SplitInclude);
            const screen = make();
            expandSplit(screen);
            const field = part(screen, Names.settings.splitAppsField);
            tap(screen, Names.settings.splitAppsField);
            keyClick(Qt.Key_A);
            compare(Settings.splitTunnelAppsRaw, "a");
            keyClick(Qt.Key_Period);
            compare(Settings.splitTunnelAppsRaw, "a.");
            verify(!screen.reconnectBar.shown);
            keyClick(Qt.Key_Return);
            verify(screen.reconnectBar.shown);
            verify(!field.activeFocus);
        }

        function test_fieldFollowsTheStoredText() {
            Fakes.settings.setSplitModeState(Settings.SplitInclude);
            const screen = make();
            expandSplit(screen);
            Fakes.settings.setSplitTunnelAppsRaw("one.exe\ntwo.exe");
            compare(part(screen, Names.settings.splitAppsField).text, "one.exe\ntwo.exe");
        }

        function test_pickFile_data() {
            return [
                { tag: "added", raw: "  Telegram.exe\n\nchrome.exe ", file: "C:\\Users\\anna\\Apps\\Spotify.exe",
                  result: "Telegram.exe\nchrome.exe\nSpotify.exe", snack: "" },
                { tag: "unix path", raw: "", file: "/opt/apps/discord.exe", result: "discord.exe", snack: "" },
                { tag: "listed in other case", raw: "telegram.exe", file: "D:\\Telegram.EXE",
                  result: "telegram.exe", snack: "Telegram.EXE уже в списке." },
                { tag: "cancelled", raw: "a.exe", file: "", result: "a.exe", snack: "" }
            ];
        }
        function test_pickFile(data) {
            Fakes.settings.setSplitModeState(Settings.SplitExclude);
            Fakes.settings.setSplitTunnelAppsRaw(data.raw);
            Fakes.settingsBridge.pickedFile = data.file;
            const screen = make();
            expandSplit(screen);
            tap(screen, Names.settings.splitPickFile);
            tryCompare(Fakes.settingsBridge, "calls", ["pickProgramFile"]);
            wait(30);
            compare(Settings.splitTunnelAppsRaw, data.result);
            compare(part(screen, Names.settings.splitAppsField).text, data.result);
            compare(screen.snackBar.shown, data.snack.length > 0);
            if (data.snack.length > 0) compare(screen.snackBar.text, data.snack);
        }

        function test_failedFileDialogIsACancel() {
            Fakes.settings.setSplitModeState(Settings.SplitExclude);
            Fakes.settings.setSplitTunnelAppsRaw("a.exe");
            Fakes.settingsBridge.failing = ["pickProgramFile"];
            Fakes.vpn.enter(Vpn.Connected);
            const screen = make();
            expandSplit(screen);
            tap(screen, Names.settings.splitPickFile);
            tryCompare(Fakes.settingsBridge, "calls", ["pickProgramFile"]);
            wait(30);
            compare(Settings.splitTunnelAppsRaw, "a.exe");
            verify(!screen.reconnectBar.shown);
        }
    }
}

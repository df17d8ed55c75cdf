import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 720

    TestCase {
        name: "AuthGate"
        when: windowShown

        Component {
            id: gateComponent
            AuthGate {
                width: 960
                height: 720
            }
        }

        function init() {
            Fakes.reset();
        }

        function shown(gate) {
            return findChild(gate, Names.gate.gateScreen).item.objectName;
        }

        function test_onePerRule_data() {
            return [{
                    "tag": "update demand wins over everything",
                    "update": true,
                    "status": Auth.SignedIn,
                    "flags": [true, true, true],
                    "screen": Names.gate.updateRequiredScreen
                }, {
                    "tag": "booting",
                    "update": false,
                    "status": Auth.Booting,
                    "flags": [false, false, false],
                    "screen": Names.gate.bootSplash
                }, {
                    "tag": "signed out",
                    "update": false,
                    "status": Auth.SignedOut,
                    "flags": [false, false, false],
                    "screen": Names.gate.signInScreen
                }, {
                    "tag": "second factor",
                    "update": false,
                    "status": Auth.AwaitingSecondFactor,
                    "flags": [false, false, false],
                    "screen": Names.gate.twoFactorScreen
                }, {
                    "tag": "new user before consents",
                    "update": false,
                    "status": Auth.SignedIn,
                    "flags": [true, true, true],
                    "screen": Names.gate.welcomeScreen
                }, {
                    "tag": "privacy before analytics",
                    "update": false,
                    "status": Auth.SignedIn,
                    "flags": [false, true, true],
                    "screen": Names.gate.privacyConsentScreen
                }, {
                    "tag": "analytics",
                    "update": false,
                    "status": Auth.SignedIn,
                    "flags": [false, false, true],
                    "screen": Names.gate.analyticsConsentScreen
                }, {
                    "tag": "home",
                    "update": false,
                    "status": Auth.SignedIn,
                    "flags": [false, false, false],
                    "screen": Names.gate.homeScreen
                }];
        }

        function test_onePerRule(data) {
            Fakes.gate.setUpdate({"required": data.update});
            Fakes.gate.setFlags(data.flags[0], data.flags[1], data.flags[2]);
            Fakes.auth.enter(data.status, "anna");
            const gate = createTemporaryObject(gateComponent, root);
            compare(shown(gate), data.screen);
        }

        function test_newUserWalksThroughEveryStep() {
            Fakes.gate.setFlags(true, true, true);
            Fakes.auth.enter(Auth.SignedIn, "anna");
            const gate = createTemporaryObject(gateComponent, root);
            compare(shown(gate), Names.gate.welcomeScreen);
            mouseClick(findChild(gate, Names.gate.welcomeContinue));
            tryCompare(findChild(gate, Names.gate.gateScreen).item, "objectName", Names.gate.privacyConsentScreen);
            mouseClick(findChild(gate, Names.gate.privacyAccept));
            tryCompare(findChild(gate, Names.gate.gateScreen).item, "objectName", Names.gate.analyticsConsentScreen);
            const decline = findChild(gate, Names.gate.analyticsDecline);
            tryVerify(() => decline.mapToItem(root, 0, 0).y + decline.height <= root.height, 5000, "not placed");
            mouseClick(decline);
            tryCompare(findChild(gate, Names.gate.gateScreen).item, "objectName", Names.gate.homeScreen);
            compare(Fakes.gate.calls, ["dismissWelcome", "acceptPrivacy()", "setAnalyticsConsent(false)"]);
        }

        function test_splashOffersSignInAgainAfterAFailure() {
            Fakes.auth.enter(Auth.Booting);
            const gate = createTemporaryObject(gateComponent, root);
            const trouble = findChild(gate, Names.gate.splashTrouble);
            verify(!trouble.visible);
            Fakes.gate.setRefreshFailures(1);
            verify(trouble.visible);
            compare(shown(gate), Names.gate.bootSplash);
            mouseClick(findChild(gate, Names.gate.splashSignOut));
            compare(Fakes.auth.signOutCalls, 1);
            compare(shown(gate), Names.gate.signInScreen);
        }

        // A short start shows no busy indicator; a long one does.
        function test_splashIndicatorWaitsBeforeItTurns() {
            Fakes.auth.enter(Auth.Booting);
            const gate = createTemporaryObject(gateComponent, root);
            const busy = findChild(gate, Names.gate.splashBusy);
            verify(!busy.running);
            tryCompare(busy, "running", true, 5000);
        }

        function test_twoFactorCancelLeadsBackToSignIn() {
            Fakes.auth.enter(Auth.AwaitingSecondFactor);
            const gate = createTemporaryObject(gateComponent, root);
            mouseClick(findChild(gate, Names.gate.twoFactorCancel));
            compare(shown(gate), Names.gate.signInScreen);
        }

        function test_updateScreenTexts_data() {
            return [{
                    "tag": "defaults",
                    "demand": {"required": true},
                    "title": "Нужно обновить приложение",
                    "message": "Эта версия больше не поддерживается. Обновите приложение, чтобы продолжить.",
                    "download": false
                }, {
                    "tag": "own texts and site",
                    "demand": {"required": true, "title": "Пора обновиться", "message": "Старая версия отключена.", "url": "https://trevalune.app/download"},
                    "title": "Пора обновиться",
                    "message": "Старая версия отключена.",
                    "download": true
                }, {
                    "tag": "links hide the site button",
                    "demand": {"required": true, "url": "https://trevalune.app/download", "links": [{"name": "Windows", "url": "https://trevalune.app/win"}]},
                    "title": "Нужно обновить приложение",
                    "message": "Эта версия больше не поддерживается. Обновите приложение, чтобы продолжить.",
                    "download": false
                }];
        }

        function test_updateScreenTexts(data) {
            Fakes.gate.setUpdate(data.demand);
            const gate = createTemporaryObject(gateComponent, root);
            compare(findChild(gate, Names.gate.updateTitle).text, data.title);
            compare(findChild(gate, Names.gate.updateMessage).text, data.message);
            compare(findChild(gate, Names.gate.updateDownload).visible, data.download);
        }

        function test_updateScreenOffersTheInstall_data() {
            return [
                { tag: "installer", offer: { latest: "2.4.0", showBanner: false }, shown: true, main: "Обновить", calls: ["startUpdate"] },
                { tag: "page only", offer: { latest: "2.4.0", hasInstaller: false }, shown: true, main: "Скачать", calls: [] },
                { tag: "no check result", offer: { hasResult: false }, shown: false, main: "", calls: [] }
            ];
        }

        // The screen carries the update banner in its mandatory form: shown even for a dismissed
        // version, without "Позже", and its main button starts the install from here.
        function test_updateScreenOffersTheInstall(data) {
            Fakes.gate.setUpdate({ "required": true });
            Fakes.update.setOfferState(data.offer);
            const gate = createTemporaryObject(gateComponent, root);
            compare(shown(gate), Names.gate.updateRequiredScreen);
            const banner = findChild(gate, Names.home.updateBannerTitle);
            verify(banner);
            compare(banner.visible, data.shown);
            if (!data.shown)
                return;
            compare(banner.text, "Доступна версия 2.4.0");
            verify(!findChild(gate, Names.home.updateBannerLater).visible);
            const main = findChild(gate, Names.home.updateBannerMain);
            compare(main.text, data.main);
            mouseClick(main);
            compare(Fakes.update.calls, data.calls);
        }

        function test_updateLinksOpenOnlyHttps() {
            Fakes.gate.setUpdate({"required": true, "links": [{"name": "Зеркало", "url": "http://mirror.example/app.exe"},
                                                              {"name": "Сайт", "url": "https://trevalune.app/win"},
                                                              {"name": "Файл", "url": "file:///tmp/app.exe"}]});
            const gate = createTemporaryObject(gateComponent, root);
            mouseClick(findChild(gate, Names.gate.updateLink(0)));
            mouseClick(findChild(gate, Names.gate.updateLink(1)));
            mouseClick(findChild(gate, Names.gate.updateLink(2)));
            mouseClick(findChild(gate, Names.gate.updateSupport));
            compare(Fakes.gate.openedUrls, ["https://trevalune.app/win", Fakes.gate.supportUrl]);
        }

        function test_openLinkSchemes_data() {
            return [{"tag": "https", "link": "https://t.me/x", "app": false, "opened": true},
                    {"tag": "http", "link": "http://t.me/x", "app": false, "opened": false},
                    {"tag": "app scheme refused without leave", "link": "tg://resolve?domain=x", "app": false, "opened": false},
                    {"tag": "app scheme where allowed", "link": "tg://resolve?domain=x", "app": true, "opened": true},
                    {"tag": "javascript", "link": "javascript:alert(1)", "app": true, "opened": false},
                    {"tag": "https without host", "link": "https:///path", "app": false, "opened": false},
                    {"tag": "garbage", "link": "::::", "app": true, "opened": false}];
        }

        function test_openLinkSchemes(data) {
            Gate.openLink(data.link, data.app);
            compare(Fakes.gate.openedUrls.length, data.opened ? 1 : 0);
        }
    }
}

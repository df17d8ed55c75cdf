import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 720

    TestCase {
        id: testCase
        name: "SignInScreen"
        when: windowShown

        Component {
            id: screenComponent
            SignInScreen {
                width: 960
                height: 720
            }
        }

        function init() {
            Fakes.reset();
        }

        function make() {
            const screen = createTemporaryObject(screenComponent, root);
            verify(screen);
            return screen;
        }

        function part(screen, name) {
            const item = findChild(screen, name);
            verify(item, "no " + name);
            return item;
        }

        function fill(screen, username, password) {
            part(screen, Names.signIn.usernameField).text = username;
            part(screen, Names.signIn.passwordField).text = password;
        }

        function signInCalls() {
            return Fakes.gate.calls.filter(c => c.startsWith("signIn(")).length;
        }

        // The button waits only for a running attempt; empty fields are checked on the tap.
        function test_buttonEnabledWithEmptyFields() {
            const screen = make();
            fill(screen, "", "");
            verify(part(screen, Names.signIn.signInButton).enabled);
        }

        function test_validation_data() {
            return [{
                    "tag": "both empty",
                    "username": "",
                    "password": "",
                    "userError": "Минимум 3 символа",
                    "passError": "Минимум 6 символов",
                    "sent": false
                }, {
                    "tag": "password empty",
                    "username": "anna",
                    "password": "",
                    "userError": "",
                    "passError": "Минимум 6 символов",
                    "sent": false
                }, {
                    "tag": "good",
                    "username": "anna",
                    "password": "secret",
                    "userError": "",
                    "passError": "",
                    "sent": true
                }, {
                    "tag": "name of three spaces",
                    "username": "   ",
                    "password": "secret",
                    "userError": "Минимум 3 символа",
                    "passError": "",
                    "sent": false
                }, {
                    "tag": "short name after trim",
                    "username": " ab ",
                    "password": "secret",
                    "userError": "Минимум 3 символа",
                    "passError": "",
                    "sent": false
                }, {
                    "tag": "password of six spaces",
                    "username": "anna",
                    "password": "      ",
                    "userError": "",
                    "passError": "",
                    "sent": true
                }, {
                    "tag": "short password",
                    "username": "anna",
                    "password": "12345",
                    "userError": "",
                    "passError": "Минимум 6 символов",
                    "sent": false
                }];
        }

        function test_validation(data) {
            const screen = make();
            fill(screen, data.username, data.password);
            mouseClick(part(screen, Names.signIn.signInButton));
            compare(part(screen, Names.signIn.usernameError).text, data.userError);
            compare(part(screen, Names.signIn.passwordError).text, data.passError);
            compare(signInCalls(), data.sent ? 1 : 0);
        }

        function test_sendsTrimmedNameAndPasswordAsTyped() {
            const screen = make();
            fill(screen, "  anna@example.com ", " секрет ");
            mouseClick(part(screen, Names.signIn.signInButton));
            compare(Fakes.gate.calls[Fakes.gate.calls.length - 1], "signIn(anna@example.com| секрет )");
        }

        function test_enterInPasswordSignsIn() {
            const screen = make();
            fill(screen, "anna", "secret");
            part(screen, Names.signIn.passwordField).forceActiveFocus();
            keyClick(Qt.Key_Return);
            compare(signInCalls(), 1);
        }

        function test_busyWhileTheAttemptRuns() {
            Fakes.gate.hold = true;
            const screen = make();
            fill(screen, "anna", "secret");
            const button = part(screen, Names.signIn.signInButton);
            mouseClick(button);
            tryCompare(button, "busy", true);
            verify(!button.enabled);
            verify(part(screen, Names.signIn.telegramSignIn).enabled);
            screen.submit();
            compare(signInCalls(), 1);
            Fakes.gate.results = {"signIn": {"outcome": "network"}};
            Fakes.gate.release();
            tryCompare(button, "busy", false);
            verify(button.enabled);
        }

        function test_threeNetworkFailuresSwitchToProfiles() {
            Fakes.gate.results = {"signIn": {"outcome": "network"}};
            const screen = make();
            fill(screen, "anna", "secret");
            const button = part(screen, Names.signIn.signInButton);
            for (let i = 1; i <= 2; ++i) {
                mouseClick(button);
                tryCompare(screen, "networkFailures", i);
                compare(screen.tab, 0);
            }
            compare(part(screen, Names.signIn.signInErrorLine).text, "Сеть недоступна. Проверьте подключение.");
            mouseClick(button);
            tryCompare(screen, "tab", 1);
            compare(part(screen, Names.signIn.signInSubtitle).text, "Подключитесь по своему конфигу");
        }

        function test_accountErrorResetsTheFailureCount() {
            const screen = make();
            fill(screen, "anna", "secret");
            const button = part(screen, Names.signIn.signInButton);
            Fakes.gate.results = {"signIn": {"outcome": "network"}};
            mouseClick(button);
            mouseClick(button);
            tryCompare(screen, "networkFailures", 2);
            Fakes.gate.results = {"signIn": {"outcome": "auth", "code": "invalid_credentials", "message": "", "text": "Неверное имя пользователя или пароль."}};
            mouseClick(button);
            tryCompare(screen, "networkFailures", 0);
            compare(part(screen, Names.signIn.signInErrorLine).text, "Неверное имя пользователя или пароль.");
            Fakes.gate.results = {"signIn": {"outcome": "network"}};
            mouseClick(button);
            mouseClick(button);
            tryCompare(screen, "networkFailures", 2);
            compare(screen.tab, 0);
        }

        function test_pillsSwitchTabs() {
            const screen = make();
            mouseClick(part(screen, Names.signIn.pill1));
            compare(screen.tab, 1);
            tryCompare(part(screen, Names.signIn.manualTab), "opacity", 1);
            mouseClick(part(screen, Names.signIn.pill0));
            compare(screen.tab, 0);
        }

        function test_telegramOpensAppLinkFirst_data() {
            return [{
                    "tag": "app link opens",
                    "failing": [],
                    "opened": ["tg://resolve?domain=trevalune_bot&start=login-k1"],
                    "waiting": true,
                    "error": ""
                }, {
                    "tag": "app fails, web opens",
                    "failing": ["tg"],
                    "opened": ["tg://resolve?domain=trevalune_bot&start=login-k1", "https://t.me/trevalune_bot?start=login-k1"],
                    "waiting": true,
                    "error": ""
                }, {
                    "tag": "both fail",
                    "failing": ["tg", "https"],
                    "opened": ["tg://resolve?domain=trevalune_bot&start=login-k1", "https://t.me/trevalune_bot?start=login-k1"],
                    "waiting": false,
                    "error": "Не удалось открыть Telegram. Установите его и попробуйте ещё раз."
                }];
        }

        function test_telegramOpensAppLinkFirst(data) {
            Fakes.gate.failingSchemes = data.failing;
            const screen = make();
            mouseClick(part(screen, Names.signIn.telegramSignIn));
            compare(Fakes.gate.openedUrls, data.opened);
            compare(screen.waiting, data.waiting);
            compare(part(screen, Names.signIn.deeplinkWaitingCard).visible, data.waiting);
            compare(part(screen, Names.signIn.telegramSignIn).visible, !data.waiting);
            compare(part(screen, Names.signIn.signInErrorLine).text, data.error);
        }

        function test_telegramStartFailure() {
            Fakes.gate.results = {"startDeeplinkLogin": {"outcome": "network"}};
            const screen = make();
            mouseClick(part(screen, Names.signIn.telegramSignIn));
            compare(screen.waiting, false);
            compare(part(screen, Names.signIn.signInErrorLine).text, "Не удалось начать вход. Попробуйте ещё раз.");
            compare(Fakes.gate.openedUrls.length, 0);
        }

        function test_cancelWaitingKeepsNothing() {
            const screen = make();
            mouseClick(part(screen, Names.signIn.telegramSignIn));
            verify(screen.waiting);
            mouseClick(part(screen, Names.signIn.deeplinkCancel));
            verify(!screen.waiting);
            verify(part(screen, Names.signIn.telegramSignIn).visible);
        }

        function test_deeplinkErrorShownOnceInSnackBar() {
            const screen = make();
            mouseClick(part(screen, Names.signIn.telegramSignIn));
            Fakes.gate.setDeeplinkError("Ссылка для входа устарела. Начните вход заново.");
            tryCompare(part(screen, Names.signIn.signInSnack), "visible", true);
            compare(part(screen, Names.signIn.signInSnackText).text, "Ссылка для входа устарела. Начните вход заново.");
            verify(!screen.waiting);
            compare(Fakes.gate.deeplinkError, "");
            compare(Fakes.gate.calls.filter(c => c === "consumeDeeplinkError").length, 1);
        }

        function test_deeplinkErrorWaitingBeforeTheScreen() {
            Fakes.gate.setDeeplinkError("Вход не подтверждён.");
            const screen = make();
            tryCompare(part(screen, Names.signIn.signInSnack), "visible", true);
            compare(part(screen, Names.signIn.signInSnackText).text, "Вход не подтверждён.");
        }

        function test_signOutNoticeConsumedOnce() {
            Fakes.gate.signOutNotice = "Сеанс завершён на сервере. Войдите снова.";
            let screen = make();
            compare(part(screen, Names.signIn.signInErrorLine).text, "Сеанс завершён на сервере. Войдите снова.");
            screen.destroy();
            wait(0);
            screen = make();
            compare(part(screen, Names.signIn.signInErrorLine).text, "");
        }

        function test_inviteRouting_data() {
            return [{
                    "tag": "blank",
                    "text": "   ",
                    "ref": "",
                    "family": "",
                    "snack": false
                }, {
                    "tag": "friend code",
                    "text": "  FRIEND42 ",
                    "ref": "FRIEND42",
                    "family": "",
                    "snack": "Код друга сохранён. Войдите или зарегистрируйтесь — мы укажем его сами."
                }, {
                    "tag": "family link",
                    "text": "https://trevalune.app/i/TREV-ABCD-EFGH",
                    "ref": "",
                    "family": "trev-abcd-efgh",
                    "snack": "Вас пригласили в семейную подписку. Войдите или зарегистрируйтесь — и примите приглашение."
                }];
        }

        function test_inviteRouting(data) {
            const screen = make();
            mouseClick(part(screen, Names.signIn.enterInvite));
            part(screen, Names.signIn.inviteDialog).store(data.text);
            compare(Fakes.gate.pendingRef, data.ref);
            compare(Fakes.gate.pendingFamily, data.family);
            compare(part(screen, Names.signIn.signInSnack).visible, data.snack !== false);
            if (data.snack !== false)
                compare(part(screen, Names.signIn.signInSnackText).text, data.snack);
        }

        function test_forgotPasswordOpensTheSite() {
            const screen = make();
            mouseClick(part(screen, Names.signIn.forgotPassword));
            compare(Fakes.gate.openedUrls, [Fakes.gate.webBase + "/auth/forgot-password"]);
        }

        function test_storeNoticeShownAndDismissed() {
            const screen = make();
            const card = part(screen, Names.signIn.storeNoticeCard);
            verify(!card.visible);
            Fakes.setStoreNotice("Сохранённые данные были повреждены");
            verify(card.visible);
            compare(part(screen, "storeNotice").text, "Сохранённые данные были повреждены");
            mouseClick(part(screen, Names.signIn.storeNoticeCardDismiss));
            compare(Fakes.startup.storeNotice, "");
            verify(!card.visible);
        }
    }
}

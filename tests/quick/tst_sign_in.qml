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
            part(screen, "usernameField").text = username;
            part(screen, "passwordField").text = password;
        }

        function test_buttonNeedsBothFields_data() {
            return [{
                    "tag": "both empty",
                    "username": "",
                    "password": "",
                    "enabled": false
                }, {
                    "tag": "name only",
                    "username": "anna",
                    "password": "",
                    "enabled": false
                }, {
                    "tag": "password only",
                    "username": "",
                    "password": "pw",
                    "enabled": false
                }, {
                    "tag": "blank name",
                    "username": "   ",
                    "password": "pw",
                    "enabled": false
                }, {
                    "tag": "both",
                    "username": "anna",
                    "password": "pw",
                    "enabled": true
                }];
        }

        function test_buttonNeedsBothFields(data) {
            const screen = make();
            fill(screen, data.username, data.password);
            compare(part(screen, "signInButton").enabled, data.enabled);
        }

        function test_clickSignsInWithWhatWasTyped() {
            const screen = make();
            fill(screen, "anna@example.com", "секрет");
            mouseClick(part(screen, "signInButton"));
            compare(Fakes.auth.signInCalls, 1);
            compare(Fakes.auth.lastUsername, "anna@example.com");
            compare(Fakes.auth.lastPassword, "секрет");
        }

        function test_enterInPasswordSignsIn() {
            const screen = make();
            fill(screen, "anna", "pw");
            const password = part(screen, "passwordField");
            password.forceActiveFocus();
            keyClick(Qt.Key_Return);
            compare(Fakes.auth.signInCalls, 1);
        }

        function test_busyWhileTheAttemptRuns() {
            Fakes.auth.holdSignIn = true;
            const screen = make();
            fill(screen, "anna", "pw");
            const button = part(screen, "signInButton");
            mouseClick(button);
            tryCompare(button, "text", "Входим…");
            verify(!button.enabled);
            verify(!part(screen, "usernameField").enabled);
            verify(!part(screen, "passwordField").enabled);
            // A second press while busy does not start another attempt.
            screen.submit();
            compare(Fakes.auth.signInCalls, 1);
            Fakes.auth.nextError = "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.";
            Fakes.auth.release();
            tryCompare(button, "text", "Войти");
            verify(button.enabled);
            verify(part(screen, "usernameField").enabled);
        }

        function test_failureShowsItsTextUntilTheNextAttempt() {
            Fakes.auth.nextError = "Неверное имя или пароль.";
            const screen = make();
            const error = part(screen, "signInErrorLine");
            verify(!error.visible);
            fill(screen, "anna", "wrong");
            mouseClick(part(screen, "signInButton"));
            tryCompare(error, "text", "Неверное имя или пароль.");
            verify(error.visible);
            Fakes.auth.holdSignIn = true;
            mouseClick(part(screen, "signInButton"));
            compare(error.text, "");
            verify(!error.visible);
            Fakes.auth.release();
        }

        function test_storeNoticeShownAndDismissed() {
            const screen = make();
            const card = part(screen, "storeNoticeCard");
            verify(!card.visible);
            Fakes.setStoreNotice("Сохранённые данные были повреждены");
            verify(card.visible);
            compare(part(screen, "storeNotice").text, "Сохранённые данные были повреждены");
            mouseClick(part(screen, "storeNoticeCardDismiss"));
            compare(Fakes.startup.storeNotice, "");
            verify(!card.visible);
        }
    }
}

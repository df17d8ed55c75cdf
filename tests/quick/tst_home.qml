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
        name: "HomeScreen"
        when: windowShown

        Component {
            id: screenComponent
            HomeScreen {
                width: 960
                height: 720
            }
        }

        function init() {
            Fakes.reset();
            Fakes.auth.enter(Auth.SignedIn, "anna@example.com");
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

        function test_statusShown_data() {
            return [{
                    "tag": "disconnected",
                    "status": Vpn.Disconnected,
                    "line": "Отключено",
                    "button": "Подключить",
                    "highlighted": true
                }, {
                    "tag": "connecting",
                    "status": Vpn.Connecting,
                    "line": "Подключаемся…",
                    "button": "Отменить",
                    "highlighted": false
                }, {
                    "tag": "connected",
                    "status": Vpn.Connected,
                    "line": "Подключено",
                    "button": "Отключить",
                    "highlighted": true
                }, {
                    "tag": "error",
                    "status": Vpn.Error,
                    "line": "Не удалось подключиться",
                    "button": "Подключить",
                    "highlighted": true
                }];
        }

        function test_statusShown(data) {
            const screen = make();
            Fakes.vpn.enter(data.status, "");
            compare(part(screen, "statusLine").text, data.line);
            compare(part(screen, "connectButton").text, data.button);
            compare(part(screen, "connectButton").highlighted, data.highlighted);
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
            compare(statusSpy.count, 0)
            compare(errorSpy.count, 0)
            // The same value again is no change at all.
            Fakes.vpn.enter(Vpn.Connected, "")
            compare(statusSpy.count, 0)
        }

        function test_accountShown() {
            const screen = make();
            compare(part(screen, "accountLine").text, "anna@example.com");
        }

        function test_connectButtonCallsTheService() {
            const screen = make();
            mouseClick(part(screen, "connectButton"));
            compare(Fakes.vpn.toggleCalls, 1);
        }

        function test_errorTextOnlyWithTheErrorStatus_data() {
            return [{
                    "tag": "error",
                    "status": Vpn.Error,
                    "visible": true
                }, {
                    "tag": "disconnected",
                    "status": Vpn.Disconnected,
                    "visible": false
                }, {
                    "tag": "connecting",
                    "status": Vpn.Connecting,
                    "visible": false
                }];
        }

        function test_errorTextOnlyWithTheErrorStatus(data) {
            const screen = make();
            Fakes.vpn.enter(data.status, "Сервер не ответил вовремя.");
            const line = part(screen, "vpnErrorLine");
            compare(line.visible, data.visible);
            if (data.visible)
                compare(line.text, "Сервер не ответил вовремя.");
        }

        function test_proxySwitchFollowsAndSets() {
            const screen = make();
            const toggle = part(screen, "proxyModeSwitch");
            verify(!toggle.checked);
            mouseClick(toggle);
            compare(Fakes.vpn.proxyModeCalls, 1);
            compare(Fakes.vpn.proxyMode, true);
            Fakes.vpn.setProxyModeState(false);
            verify(!toggle.checked);
        }

        function test_signOutCallsTheServiceAndWaitsForIt() {
            const screen = make();
            const button = part(screen, "signOutButton");
            mouseClick(button);
            compare(Fakes.auth.signOutCalls, 1);
            Fakes.auth.setSigningOutValue(true);
            verify(!button.enabled);
        }
    }
}

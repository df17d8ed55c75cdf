import QtQuick
import QtQuick.Controls.Material
import QtTest
import Trevalune
import Trevalune.Fakes

// The root element: the gate's choice of screen, the navigator, the theme.
TestCase {
    id: testCase
    name: "Window"
    when: windowShown

    Component {
        id: windowComponent
        Main {}
    }

    function init() {
        Fakes.reset()
    }

    function open() {
        const window = createTemporaryObject(windowComponent, testCase)
        verify(window)
        tryVerify(() => Navigator.hasContext)
        return window
    }

    function screenOf(window) {
        const loader = findChild(window.contentItem, "gateScreen")
        verify(loader)
        return loader.item
    }

    function test_gateFollowsTheAccount() {
        Fakes.auth.enter(Auth.Booting, "")
        const window = open()
        tryCompare(screenOf(window), "objectName", "bootSplash")
        Fakes.auth.enter(Auth.SignedOut, "")
        tryCompare(screenOf(window), "objectName", "signInScreen")
        Fakes.auth.enter(Auth.SignedIn, "anna")
        tryCompare(screenOf(window), "objectName", "homeScreen")
        Fakes.auth.enter(Auth.SignedOut, "")
        tryCompare(screenOf(window), "objectName", "signInScreen")
    }

    function test_successfulSignInOpensHome() {
        const window = open()
        const screen = screenOf(window)
        findChild(screen, "usernameField").text = "anna"
        findChild(screen, "passwordField").text = "pw"
        mouseClick(findChild(screen, "signInButton"))
        tryCompare(screenOf(window), "objectName", "homeScreen")
        compare(findChild(screenOf(window), "accountLine").text, "anna")
    }

    function test_navigatorPushesAndReturnsToTheGate() {
        open()
        compare(Navigator.depth, 1)
        Navigator.push("gate/BootSplash", {})
        tryCompare(Navigator, "depth", 2)
        Navigator.push("gate/BootSplash", {})
        tryCompare(Navigator, "depth", 3)
        Navigator.pop()
        tryCompare(Navigator, "depth", 2)
        Navigator.popToFirst()
        tryCompare(Navigator, "depth", 1)
        // Nothing to pop below the gate.
        Navigator.pop()
        compare(Navigator.depth, 1)
    }

    function test_themeFollowsTheSetting_data() {
        return [
            { tag: "light", mode: Settings.Light, theme: Material.Light },
            { tag: "dark", mode: Settings.Dark, theme: Material.Dark },
        ]
    }

    function test_themeFollowsTheSetting(data) {
        const window = open()
        Fakes.settings.setThemeMode(data.mode)
        compare(window.Material.theme, data.theme)
        compare(window.Material.accent, Theme.seed)
    }
}

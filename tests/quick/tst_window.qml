import QtQuick
import QtQuick.Controls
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
        const loader = findChild(window.contentItem, Names.window.gateScreen)
        verify(loader)
        return loader.item
    }

    function test_gateFollowsTheAccount() {
        Fakes.auth.enter(Auth.Booting, "")
        const window = open()
        tryCompare(screenOf(window), "objectName", Names.window.bootSplash)
        Fakes.auth.enter(Auth.SignedOut, "")
        tryCompare(screenOf(window), "objectName", Names.window.signInScreen)
        Fakes.auth.enter(Auth.SignedIn, "anna")
        tryCompare(screenOf(window), "objectName", Names.window.homeScreen)
        Fakes.auth.enter(Auth.SignedOut, "")
        tryCompare(screenOf(window), "objectName", Names.window.signInScreen)
    }

    function test_successfulSignInOpensHome() {
        const window = open()
        const screen = screenOf(window)
        findChild(screen, Names.window.usernameField).text = "anna"
        findChild(screen, Names.window.passwordField).text = "secret"
        mouseClick(findChild(screen, Names.window.signInButton))
        tryCompare(screenOf(window), "objectName", Names.window.homeScreen)
        verify(findChild(screenOf(window), Names.window.connectButton))
    }

    function test_navigatorPushesAndReturnsToTheGate() {
        open()
        compare(Navigator.depth, 1)
        Navigator.push(Route.YourData, {})
        tryCompare(Navigator, "depth", 2)
        Navigator.push(Route.YourData, {})
        tryCompare(Navigator, "depth", 3)
        Navigator.pop()
        tryCompare(Navigator, "depth", 2)
        Navigator.popToFirst()
        tryCompare(Navigator, "depth", 1)
        // Nothing to pop below the gate.
        Navigator.pop()
        compare(Navigator.depth, 1)
    }

    SignalSpy {
        id: answers
        target: Navigator
        signalName: "dialogAnswered"
    }

    function test_closeConfirmationAnswers_data() {
        return [
            { tag: "active, hide", active: true, button: Names.closeConfirm.closeConfirmHide, answer: true,
              quitText: "Выйти и отключить", text: "ВПН сейчас включён. Если свернуть, он продолжит работать, а окно останется на панели задач.\n\nЕсли выйти — ВПН отключится." },
            { tag: "active, quit", active: true, button: Names.closeConfirm.closeConfirmQuit, answer: false,
              quitText: "Выйти и отключить", text: "ВПН сейчас включён. Если свернуть, он продолжит работать, а окно останется на панели задач.\n\nЕсли выйти — ВПН отключится." },
            { tag: "idle, quit", active: false, button: Names.closeConfirm.closeConfirmQuit, answer: false,
              quitText: "Выйти", text: "Свернуть приложение на панель задач? Окно откроется снова по его кнопке на панели задач." },
        ]
    }

    function test_closeConfirmationAnswers(data) {
        const window = open()
        answers.clear()
        const id = Navigator.open(Route.CloseConfirmDialog, { vpnActive: data.active })
        verify(id > 0)
        let button = null
        tryVerify(() => (button = findChild(window.Overlay.overlay, data.button)) !== null && button.visible)
        compare(findChild(window.Overlay.overlay, Names.closeConfirm.closeConfirmQuit).text, data.quitText)
        compare(findChild(window.Overlay.overlay, Names.closeConfirm.closeConfirmText).text, data.text)
        // Not dismissed by a tap outside it.
        mouseClick(window.contentItem, 5, 5)
        wait(50)
        compare(answers.count, 0)
        mouseClick(button)
        tryCompare(answers, "count", 1)
        compare(answers.signalArguments[0][0], id)
        compare(answers.signalArguments[0][1], data.answer)
    }

    function test_noticeClosesWithoutAnAnswer() {
        const window = open()
        answers.clear()
        const id = Navigator.open(Route.CaptureNoticeDialog, {})
        let ok = null
        tryVerify(() => (ok = findChild(window.Overlay.overlay, Names.captureNotice.captureNoticeOk)) !== null && ok.visible)
        mouseClick(ok)
        tryCompare(answers, "count", 1)
        compare(answers.signalArguments[0][0], id)
        compare(answers.signalArguments[0][1], undefined)
    }

    // A screen route opens no dialog, and a dialog route pushes nothing: no id, nothing to wait for.
    function test_routesOfTheWrongKindAreRefused() {
        open()
        answers.clear()
        ignoreWarning(/no dialog route Settings/)
        compare(Navigator.open(Route.Settings, {}), 0)
        compare(answers.count, 0)
        ignoreWarning(/no screen route CloseConfirmDialog/)
        Navigator.push(Route.CloseConfirmDialog, {})
        compare(Navigator.depth, 1)
    }

    // The navigator's snack bar: an action keeps it and answers "action"; ✕ answers nothing;
    // without an action there are no buttons.
    function test_snackBarAnswers_data() {
        return [
            { tag: "action", actionText: "Скачать с сайта", button: Names.snackBar.snackBarAction, answer: "action" },
            { tag: "close", actionText: "Скачать с сайта", button: Names.snackBar.snackBarClose, answer: undefined },
            { tag: "text only", actionText: "", button: "", answer: undefined }
        ]
    }

    function test_snackBarAnswers(data) {
        const window = open()
        answers.clear()
        const id = Navigator.open(Route.SnackBar, { text: "Файл повреждён.", actionText: data.actionText, durationMs: 60000 })
        verify(id > 0)
        let label = null
        tryVerify(() => (label = findChild(window.Overlay.overlay, Names.snackBar.snackBarText)) !== null && label.visible)
        compare(label.text, "Файл повреждён.")
        const action = findChild(window.Overlay.overlay, Names.snackBar.snackBarAction)
        compare(action.visible, data.actionText.length > 0)
        compare(findChild(window.Overlay.overlay, Names.snackBar.snackBarClose).visible, data.actionText.length > 0)
        if (data.button.length === 0)
            return
        compare(action.text, data.actionText)
        mouseClick(findChild(window.Overlay.overlay, data.button))
        tryCompare(answers, "count", 1)
        compare(answers.signalArguments[0][0], id)
        compare(answers.signalArguments[0][1], data.answer)
    }

    function test_themeFollowsTheSetting_data() {
        return [
            { tag: "light", mode: Settings.Light, theme: Material.Light, accent: "#7C5800" },
            { tag: "dark", mode: Settings.Dark, theme: Material.Dark, accent: "#E8B86D" },
        ]
    }

    function test_themeFollowsTheSetting(data) {
        const window = open()
        Fakes.settings.setThemeMode(data.mode)
        compare(window.Material.theme, data.theme)
        verify(Qt.colorEqual(window.Material.accent, data.accent), window.Material.accent)
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Signed out: the account tab (password, Telegram, key, registration, invitation) and the
// imported-profile tab. Success changes the account; the gate then moves on.
Page {
    id: screen
    objectName: "signInScreen"

    property int tab: 0
    onTabChanged: if (tab === 1) manualTab.active = true
    property bool waiting: false
    property string errorText: ""
    property int networkFailures: 0
    property string usernameError: ""
    property string passwordError: ""

    readonly property bool busy: signInCall.busy

    function validate() {
        usernameError = username.text.trim().length >= 3 ? "" : "Минимум 3 символа"
        passwordError = password.text.length >= 6 ? "" : "Минимум 6 символов"
        return usernameError === "" && passwordError === ""
    }

    function submit() {
        if (busy || !validate())
            return
        errorText = ""
        signInCall.signIn(username.text.trim(), password.text)
    }

    function signInDeeplink() {
        waiting = true
        errorText = ""
        deeplinkCall.startDeeplinkLogin()
    }

    function cancelDeeplink() {
        waiting = false
        errorText = ""
    }

    function takeDeeplinkError() {
        if (Gate.deeplinkError.length === 0)
            return
        const text = Gate.consumeDeeplinkError()
        if (text.length === 0)
            return
        waiting = false
        snackBar.show(text)
    }

    Component.onCompleted: {
        errorText = Gate.consumeSignOutNotice()
        deeplinkErrorLater.restart()
    }

    // After this frame, so the screen is up before the snack bar shows.
    Timer {
        id: deeplinkErrorLater
        interval: 0
        onTriggered: screen.takeDeeplinkError()
    }

    Connections {
        target: Gate
        function onDeeplinkErrorChanged() {
            deeplinkErrorLater.restart()
        }
    }

    GateCall {
        id: signInCall
        onFinished: result => {
            if (result.outcome === "ok")
                return
            if (result.outcome === "auth") {
                screen.errorText = result.text.length > 0 ? result.text : result.code
                screen.networkFailures = 0
                return
            }
            screen.errorText = "Сеть недоступна. Проверьте подключение."
            screen.networkFailures += 1
            if (screen.networkFailures >= 3)
                screen.tab = 1
        }
    }

    GateCall {
        id: deeplinkCall
        onFinished: result => {
            if (result.outcome !== "ok") {
                screen.waiting = false
                screen.errorText = "Не удалось начать вход. Попробуйте ещё раз."
                console.debug("login: deeplink startLogin failed: " + (result.code || result.outcome))
                return
            }
            if (Gate.openLink(result.data.appLink, true) || Gate.openLink(result.data.webLink))
                return
            screen.waiting = false
            screen.errorText = "Не удалось открыть Telegram. Установите его и попробуйте ещё раз."
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(420, scroll.availableWidth - 48)
            x: (scroll.availableWidth - width) / 2
            spacing: Theme.spaceM

            Item {
                Layout.preferredHeight: 24
            }
            Mascot {
                size: Theme.mascotSize
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "Тревалун"
                font.pixelSize: Theme.fontDisplay
                font.bold: true
            }
            Label {
                objectName: "signInSubtitle"
                Layout.alignment: Qt.AlignHCenter
                text: screen.tab === 0 ? "Войдите, чтобы продолжить" : "Подключитесь по своему конфигу"
                font.pixelSize: Theme.fontBody
                color: Theme.muted
            }
            PillSwitcher {
                objectName: "signInTabs"
                labels: ["Тревалун", "Свой профиль"]
                selected: screen.tab
                onPicked: index => screen.tab = index
            }
            NoticeCard {
                objectName: "storeNoticeCard"
                textObjectName: "storeNotice"
                text: Startup.storeNotice
                onDismissed: Startup.dismissStoreNotice()
            }

            Item {
                Layout.fillWidth: true
                implicitHeight: screen.tab === 0 ? authTab.implicitHeight : manualTab.implicitHeight

                ColumnLayout {
                    id: authTab
                    objectName: "authTab"
                    width: parent.width
                    spacing: Theme.spaceS
                    opacity: screen.tab === 0 ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity {
                        NumberAnimation {
                            duration: 220
                            easing.type: screen.tab === 0 ? Easing.OutCubic : Easing.InCubic
                        }
                    }

                    ErrorStrip {
                        objectName: "signInErrorLine"
                        textObjectName: "signInErrorText"
                        text: screen.errorText
                    }
                    TextField {
                        id: username
                        objectName: "usernameField"
                        Layout.fillWidth: true
                        placeholderText: "Имя пользователя"
                        onAccepted: password.forceActiveFocus()
                    }
                    ErrorLine {
                        objectName: "usernameError"
                        text: screen.usernameError
                    }
                    TextField {
                        id: password
                        objectName: "passwordField"
                        Layout.fillWidth: true
                        placeholderText: "Пароль"
                        echoMode: obscure.checked ? TextInput.Password : TextInput.Normal
                        rightPadding: obscure.width + 8
                        onAccepted: screen.submit()
                        IconButton {
                            id: obscure
                            objectName: "passwordEye"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            checkable: true
                            checked: true
                            iconName: checked ? "visibility" : "visibility_off"
                        }
                    }
                    ErrorLine {
                        objectName: "passwordError"
                        text: screen.passwordError
                    }
                    TextButton {
                        objectName: "forgotPassword"
                        Layout.alignment: Qt.AlignRight
                        text: "Забыли пароль?"
                        onClicked: Gate.openLink(Gate.webBase + "/auth/forgot-password")
                    }
                    FilledButton {
                        objectName: "signInButton"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 48
                        text: "Войти"
                        busy: screen.busy
                        enabled: !screen.busy
                        onClicked: screen.submit()
                    }
                    DeeplinkWaitingCard {
                        visible: screen.waiting
                        onCancelled: screen.cancelDeeplink()
                    }
                    OutlinedButton {
                        objectName: "telegramSignIn"
                        visible: !screen.waiting
                        Layout.fillWidth: true
                        Layout.preferredHeight: 48
                        iconName: "send"
                        text: "Войти через Telegram"
                        onClicked: screen.signInDeeplink()
                    }
                    OutlinedButton {
                        objectName: "keySignIn"
                        visible: !screen.waiting
                        Layout.fillWidth: true
                        Layout.preferredHeight: 48
                        iconName: "vpn_key"
                        text: "Войти по ключу"
                        onClicked: Navigator.push(Route.KeyLogin)
                    }
                    RowLayout {
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 0
                        Label {
                            text: "Нет аккаунта? "
                            color: Theme.muted
                        }
                        TextButton {
                            objectName: "openRegister"
                            text: "Зарегистрироваться"
                            onClicked: Navigator.push(Route.Register)
                        }
                    }
                    TextButton {
                        objectName: "enterInvite"
                        Layout.alignment: Qt.AlignHCenter
                        text: "У меня есть приглашение"
                        onClicked: screen.askInvite()
                    }
                }

                // Built when the tab is first chosen, then kept with what was typed in it.
                Loader {
                    id: manualTab
                    objectName: "manualTab"
                    width: parent.width
                    active: false
                    opacity: screen.tab === 1 ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity {
                        NumberAnimation {
                            duration: 220
                            easing.type: screen.tab === 1 ? Easing.OutCubic : Easing.InCubic
                        }
                    }
                    source: "ManualProfilePanel.qml"
                }
            }
            Item {
                Layout.preferredHeight: 24
            }
        }
    }

    // The invitation dialog, loaded by file when first asked for, so that a start does not
    // load its type.
    property var inviteDialog: null
    function askInvite() {
        if (!inviteDialog) {
            inviteDialog = Qt.createComponent("InviteDialog.qml").createObject(screen)
            inviteDialog.stored.connect(message => snackBar.show(message))
        }
        inviteDialog.ask()
    }

    SnackBar {
        id: snackBar
        objectName: "signInSnack"
        durationMs: 6000
    }
}

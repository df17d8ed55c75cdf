import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// A new account, with a password or through Telegram; an invitation code travels with it.
Page {
    id: screen
    objectName: "registerScreen"
    title: "Регистрация"

    property bool waiting: false
    property string errorText: ""
    property string usernameError: ""
    property string emailError: ""
    property string passwordError: ""
    readonly property bool busy: signUpCall.busy
    // What the successful sign-up still has to do.
    property bool sentRefCode: false
    property string familyCode: ""

    function validate() {
        usernameError = username.text.trim().length >= 3 ? "" : "Минимум 3 символа"
        const mail = email.text.trim()
        emailError = mail.length === 0 || (mail.indexOf("@") >= 0 && mail.indexOf(".") >= 0) ? "" : "Неправильный адрес"
        passwordError = password.text.length >= 6 ? "" : "Минимум 6 символов"
        return usernameError === "" && emailError === "" && passwordError === ""
    }

    function submit() {
        if (busy || waiting || !validate())
            return
        errorText = ""
        const invite = inviteCode.text.trim()
        familyCode = Gate.familyCodeOf(invite)
        const pending = Gate.pendingRefCode().trim()
        let ref = ""
        if (invite.length > 0 && familyCode.length === 0)
            ref = invite
        else if (pending.length > 0)
            ref = pending
        sentRefCode = ref.length > 0
        signUpCall.signUp(username.text.trim(), password.text, email.text.trim(), ref)
    }

    function signUpTelegram() {
        waiting = true
        errorText = ""
        const invite = inviteCode.text.trim()
        if (invite.length > 0) {
            const family = Gate.familyCodeOf(invite)
            if (family.length > 0)
                Gate.writePendingFamilyCode(family)
            else
                Gate.writePendingRefCode(invite)
        }
        deeplinkCall.startDeeplinkLogin()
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

    Component.onCompleted: deeplinkErrorLater.restart()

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
        id: signUpCall
        onFinished: result => {
            if (result.outcome === "ok") {
                if (screen.sentRefCode)
                    Gate.clearPendingRefCode()
                if (screen.familyCode.length > 0)
                    Gate.writePendingFamilyCode(screen.familyCode)
                Navigator.popToFirst()
                return
            }
            screen.errorText = result.outcome === "auth" ? result.text : "Сеть недоступна. Попробуйте ещё раз."
        }
    }

    GateCall {
        id: deeplinkCall
        onFinished: result => {
            if (result.outcome !== "ok") {
                screen.waiting = false
                screen.errorText = "Не удалось начать регистрацию. Попробуйте ещё раз."
                console.debug("register: deeplink startLogin failed: " + (result.code || result.outcome))
                return
            }
            if (Gate.openLink(result.data.appLink, true) || Gate.openLink(result.data.webLink))
                return
            screen.waiting = false
            screen.errorText = "Не удалось открыть Telegram. Установите его и попробуйте ещё раз."
        }
    }

    header: AppBar {
        backObjectName: "registerBack"
        title: screen.title
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(380, scroll.availableWidth - 48)
            x: (scroll.availableWidth - width) / 2
            spacing: Theme.spaceS
            Item {
                Layout.preferredHeight: 16
            }
            Mascot {
                size: Theme.mascotSmall
                Layout.alignment: Qt.AlignHCenter
            }
            ErrorStrip {
                objectName: "registerError"
                text: screen.errorText
            }
            DeeplinkWaitingCard {
                visible: screen.waiting
                onCancelled: {
                    screen.waiting = false
                    screen.errorText = ""
                }
            }
            OutlinedButton {
                objectName: "registerTelegram"
                visible: !screen.waiting
                enabled: !screen.busy
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                iconName: "send"
                text: "Зарегистрироваться через Telegram"
                onClicked: screen.signUpTelegram()
            }
            RowLayout {
                visible: !screen.waiting
                Layout.fillWidth: true
                Rectangle {
                    Layout.fillWidth: true
                    height: 1
                    color: Theme.divider
                }
                Label {
                    text: "или по паролю"
                    color: Theme.muted
                    font.pixelSize: Theme.fontLabel
                }
                Rectangle {
                    Layout.fillWidth: true
                    height: 1
                    color: Theme.divider
                }
            }
            TextField {
                id: username
                objectName: "registerUsername"
                Layout.fillWidth: true
                placeholderText: "Имя пользователя"
            }
            ErrorLine {
                objectName: "registerUsernameError"
                text: screen.usernameError
            }
            TextField {
                id: email
                objectName: "registerEmail"
                Layout.fillWidth: true
                placeholderText: "Email (необязательно, для восстановления)"
                inputMethodHints: Qt.ImhEmailCharactersOnly
            }
            ErrorLine {
                objectName: "registerEmailError"
                text: screen.emailError
            }
            TextField {
                id: password
                objectName: "registerPassword"
                Layout.fillWidth: true
                placeholderText: "Пароль"
                echoMode: obscure.checked ? TextInput.Password : TextInput.Normal
                rightPadding: obscure.width + 8
                onAccepted: screen.submit()
                IconButton {
                    id: obscure
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    checkable: true
                    checked: true
                    iconName: checked ? "visibility" : "visibility_off"
                }
            }
            ErrorLine {
                objectName: "registerPasswordError"
                text: screen.passwordError
            }
            TextField {
                id: inviteCode
                objectName: "registerInvite"
                Layout.fillWidth: true
                placeholderText: "Код приглашения (необязательно)"
                onAccepted: screen.submit()
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.fontLabel
                color: Theme.muted
                text: "Код приглашения — от друга или для семейной подписки"
            }
            FilledButton {
                objectName: "registerSubmit"
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                text: "Создать аккаунт"
                busy: screen.busy
                enabled: !screen.busy && !screen.waiting
                onClicked: screen.submit()
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.fontLabel
                color: Theme.muted
                text: "Регистрируясь, вы соглашаетесь с политикой конфиденциальности и условиями сервиса."
            }
            Item {
                Layout.preferredHeight: 24
            }
        }
    }

    SnackBar {
        id: snackBar
        objectName: "registerSnack"
        durationMs: 6000
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The account asks for its authenticator code.
Page {
    id: screen
    objectName: "twoFactorScreen"

    property string errorText: ""

    function submit() {
        if (codeCall.busy)
            return
        const code = codeField.text.trim()
        if (code.length < 6) {
            errorText = "Введите 6-значный код."
            return
        }
        errorText = ""
        codeCall.verifyTwoFactor(code)
    }

    GateCall {
        id: codeCall
        onFinished: result => {
            if (result.outcome === "ok")
                return
            if (result.outcome === "auth") {
                if (result.code === "invalid_code")
                    screen.errorText = "Неверный код. Проверьте и попробуйте снова."
                else if (result.code === "no_pending_2fa")
                    screen.errorText = "Сессия истекла. Войдите заново."
                else
                    screen.errorText = result.text.trim().length > 0 ? result.text
                                                                        : "Не удалось проверить код. Попробуйте ещё раз или войдите заново."
                return
            }
            screen.errorText = "Сеть недоступна. Попробуйте ещё раз."
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(380, scroll.availableWidth - 48)
            x: (scroll.availableWidth - width) / 2
            spacing: Theme.spaceM
            Item {
                Layout.preferredHeight: 32
            }
            Mascot {
                size: Theme.mascotMedium
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Двухфакторная авторизация"
                font.pixelSize: Theme.fontHeadline
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: Theme.muted
                font.pixelSize: Theme.fontBody
                text: "Введите 6-значный код из приложения-аутентификатора."
            }
            ErrorStrip {
                objectName: "twoFactorError"
                text: screen.errorText
            }
            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                focus: true
                horizontalAlignment: TextInput.AlignHCenter
                font.pixelSize: Theme.fontHeadline
                font.weight: Font.DemiBold
                font.letterSpacing: 8
                inputMethodHints: Qt.ImhDigitsOnly
                maximumLength: 6
                onAccepted: screen.submit()
            }
            FilledButton {
                objectName: "twoFactorSubmit"
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                text: "Подтвердить"
                busy: codeCall.busy
                enabled: !codeCall.busy
                onClicked: screen.submit()
            }
            TextButton {
                objectName: "twoFactorCancel"
                Layout.alignment: Qt.AlignHCenter
                text: "Отмена"
                enabled: !codeCall.busy
                onClicked: Gate.cancelTwoFactor()
            }
        }
    }
}

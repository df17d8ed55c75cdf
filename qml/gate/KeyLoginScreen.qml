import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Sign-in with the account key the bot handed out; closes itself on success.
Page {
    id: screen
    objectName: "keyLoginScreen"
    title: "Вход по ключу"

    property string errorText: ""

    function submit() {
        if (keyCall.busy)
            return
        const key = keyField.text.trim()
        if (key.length < 8) {
            errorText = "Введите ключ полностью"
            return
        }
        errorText = ""
        keyCall.signInKey(key)
    }

    GateCall {
        id: keyCall
        onFinished: result => {
            if (result.outcome === "ok") {
                Navigator.popToFirst()
                return
            }
            if (result.outcome === "auth") {
                if (result.code === "invalid_key")
                    screen.errorText = "Ключ не подходит. Проверьте и попробуйте снова."
                else if (result.code === "rate_limited")
                    screen.errorText = "Слишком много попыток. Подождите немного."
                else
                    screen.errorText = result.text.length > 0 ? result.text : result.code
                return
            }
            screen.errorText = "Сеть недоступна. Проверьте подключение."
        }
    }

    header: AppBar {
        backObjectName: "keyLoginBack"
        title: screen.title
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(380, screen.width - 48)
        spacing: Theme.spaceM
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.muted
            text: "Вставьте сюда ключ из бота — длинная строка, которую вы получили при регистрации."
        }
        ErrorStrip {
            objectName: "keyLoginError"
            text: screen.errorText
        }
        TextField {
            id: keyField
            objectName: "keyField"
            Layout.fillWidth: true
            placeholderText: "Ключ"
            focus: true
            onAccepted: screen.submit()
        }
        FilledButton {
            objectName: "keyLoginButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            text: "Войти"
            busy: keyCall.busy
            enabled: !keyCall.busy
            onClicked: screen.submit()
        }
    }
}

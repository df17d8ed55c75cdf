import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// Sign-in by name or e-mail and password.
Page {
    id: screen
    objectName: "signInScreen"

    readonly property bool canSubmit: !form.busy && username.text.trim().length > 0 && password.text.length > 0

    function submit() {
        if (canSubmit)
            form.submit(username.text, password.text)
    }

    SignInForm {
        id: form
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(Theme.formWidth, screen.width - 48)
        spacing: 12

        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 12
            text: "Тревалун"
            font.pixelSize: Theme.titleSize
        }
        TextField {
            id: username
            objectName: "usernameField"
            Layout.fillWidth: true
            placeholderText: "Имя или почта"
            enabled: !form.busy
            onAccepted: password.forceActiveFocus()
        }
        TextField {
            id: password
            objectName: "passwordField"
            Layout.fillWidth: true
            placeholderText: "Пароль"
            echoMode: TextInput.Password
            enabled: !form.busy
            onAccepted: screen.submit()
        }
        FilledButton {
            objectName: "signInButton"
            Layout.fillWidth: true
            text: form.busy ? "Входим…" : "Войти"
            enabled: screen.canSubmit
            onClicked: screen.submit()
        }
        ErrorLine {
            objectName: "signInErrorLine"
            text: form.errorText
        }
        NoticeCard {
            objectName: "storeNoticeCard"
            textObjectName: "storeNotice"
            text: Startup.storeNotice
            onDismissed: Startup.dismissStoreNotice()
        }
    }
}

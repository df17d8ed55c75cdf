import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Тревалун"
    width: 960
    height: 720
    minimumWidth: 640
    minimumHeight: 560
    visible: true
    Material.theme: Material.System
    Material.accent: Material.Teal

    // Sign-in.
    ColumnLayout {
        objectName: "signInScreen"
        visible: !app.signedIn
        anchors.centerIn: parent
        width: 360
        spacing: 12
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Тревалун"
            font.pixelSize: 32
        }
        TextField {
            id: username
            objectName: "usernameField"
            Layout.fillWidth: true
            placeholderText: "Имя или почта"
            enabled: !app.busy
        }
        TextField {
            id: password
            objectName: "passwordField"
            Layout.fillWidth: true
            placeholderText: "Пароль"
            echoMode: TextInput.Password
            enabled: !app.busy
            onAccepted: app.signIn(username.text, password.text)
        }
        Button {
            objectName: "signInButton"
            Layout.fillWidth: true
            text: app.busy ? "Входим…" : "Войти"
            enabled: !app.busy && username.text.length > 0 && password.text.length > 0
            highlighted: true
            onClicked: app.signIn(username.text, password.text)
        }
        Label {
            objectName: "signInErrorLine"
            Layout.fillWidth: true
            visible: app.signInError.length > 0
            text: app.signInError
            color: Material.color(Material.Red)
            wrapMode: Text.WordWrap
        }
        Label {
            objectName: "storeNotice"
            Layout.fillWidth: true
            visible: app.storeNotice.length > 0
            text: app.storeNotice
            wrapMode: Text.WordWrap
        }
        Button {
            Layout.alignment: Qt.AlignRight
            visible: app.storeNotice.length > 0
            text: "Понятно"
            flat: true
            onClicked: app.dismissStoreNotice()
        }
    }

    // Home: one button.
    ColumnLayout {
        objectName: "homeScreen"
        visible: app.signedIn
        anchors.centerIn: parent
        width: 420
        spacing: 16
        Label {
            objectName: "accountLine"
            Layout.alignment: Qt.AlignHCenter
            text: app.accountName
            opacity: 0.7
        }
        RoundButton {
            objectName: "connectButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 180
            Layout.preferredHeight: 180
            text: app.vpnStatus === 2 ? "Отключить" : (app.vpnStatus === 1 ? "Отменить" : "Подключить")
            highlighted: app.vpnStatus === 2
            Material.accent: app.vpnStatus === 2 ? Material.Green : Material.Teal
            font.pixelSize: 20
            onClicked: app.toggleConnection()
        }
        Label {
            objectName: "statusLine"
            Layout.alignment: Qt.AlignHCenter
            text: app.vpnStatusText
            font.pixelSize: 18
        }
        Label {
            objectName: "vpnErrorLine"
            Layout.fillWidth: true
            visible: app.vpnStatus === 3 && app.vpnError.length > 0
            text: app.vpnError
            color: Material.color(Material.Red)
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        Switch {
            objectName: "proxyModeSwitch"
            Layout.alignment: Qt.AlignHCenter
            text: "Режим прокси"
            checked: app.proxyMode
            onToggled: app.setProxyMode(checked)
        }
        Button {
            objectName: "signOutButton"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            text: "Выйти"
            enabled: !app.busy
            onClicked: app.signOut()
        }
    }
}

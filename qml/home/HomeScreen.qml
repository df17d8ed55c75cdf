import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// Signed in: one button for the tunnel.
Page {
    id: screen
    objectName: "homeScreen"

    // News above the content: the update offer and the server's announcement.
    header: Item {
        implicitHeight: news.implicitHeight > 0 ? news.implicitHeight + 16 : 0
        ColumnLayout {
            id: news
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 8
            UpdateBanner {}
            AnnouncementBanner {}
        }
    }
    WhatsNewSheet {}

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(420, screen.width - 48)
        spacing: 16

        Label {
            objectName: "accountLine"
            Layout.alignment: Qt.AlignHCenter
            text: Auth.accountName
            opacity: 0.7
        }
        ConnectButton {
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "statusLine"
            Layout.alignment: Qt.AlignHCenter
            text: HomeTexts.statusText(Vpn.status)
            font.pixelSize: 18
        }
        ErrorLine {
            objectName: "vpnErrorLine"
            text: Vpn.status === Vpn.Error ? Vpn.errorText : ""
            horizontalAlignment: Text.AlignHCenter
        }
        Switch {
            objectName: "proxyModeSwitch"
            Layout.alignment: Qt.AlignHCenter
            text: "Режим прокси"
            checked: Vpn.proxyMode
            onToggled: Vpn.setProxyMode(checked)
        }
        Button {
            objectName: "signOutButton"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            text: "Выйти"
            enabled: !Auth.signingOut
            onClicked: Auth.signOut()
        }
    }
}

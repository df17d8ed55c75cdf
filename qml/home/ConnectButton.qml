import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// The one round button: connects (primary colour), cancels a connection under way (plain), or
// disconnects (green while connected).
RoundButton {
    id: control
    objectName: "connectButton"

    readonly property bool connected: Vpn.status === Vpn.Connected

    implicitWidth: 180
    implicitHeight: 180
    text: HomeTexts.buttonText(Vpn.status)
    highlighted: Vpn.status !== Vpn.Connecting
    Material.accent: connected ? Theme.positive : Theme.primary
    font.pixelSize: 20
    onClicked: Vpn.toggle()

    contentItem: Label {
        text: control.text
        font: control.font
        color: !control.highlighted ? control.Material.foreground : control.connected ? "white" : Theme.textOnPrimary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}

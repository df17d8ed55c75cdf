import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// The one round button: connects, cancels a connection under way, or disconnects.
RoundButton {
    objectName: "connectButton"
    implicitWidth: 180
    implicitHeight: 180
    text: HomeTexts.buttonText(Vpn.status)
    highlighted: Vpn.status === Vpn.Connected
    Material.accent: Vpn.status === Vpn.Connected ? Theme.positive : Theme.seed
    font.pixelSize: 20
    onClicked: Vpn.toggle()
}

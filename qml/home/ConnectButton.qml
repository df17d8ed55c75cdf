import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// The one big button: connects (primary colour, red after an error), cancels a connect
// under way, or disconnects (green while connected). Never disabled; the press is not
// waited for.
FilledButton {
    id: control
    objectName: "connectButton"

    fill: Vpn.status === Vpn.Connected ? Theme.successFill : Vpn.status === Vpn.Error ? Theme.errorFill : Theme.primary
    ink: Vpn.status === Vpn.Connected ? Theme.textOnSuccess : Vpn.status === Vpn.Error ? Theme.textOnError : Theme.textOnPrimary

    implicitHeight: 64
    topInset: 0
    bottomInset: 0
    text: HomeTexts.buttonText(Vpn.status, Vpn.pickedCountry)
    font.pixelSize: Theme.fontTitleLarge
    font.weight: Font.DemiBold
    onClicked: Vpn.toggle()

    contentItem: Label {
        text: control.text
        font: control.font
        color: control.ink
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}

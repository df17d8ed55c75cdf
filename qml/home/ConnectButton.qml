import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// The one big button: connects (primary colour, red after an error), cancels a connect
// under way, or disconnects (green while connected). Never disabled; the press is not
// waited for.
Button {
    id: control
    objectName: "connectButton"

    readonly property color fill: Vpn.status === Vpn.Connected ? Theme.positive
                                  : Vpn.status === Vpn.Error ? HomeTexts.red : Theme.primary
    readonly property color ink: Vpn.status === Vpn.Connected || Vpn.status === Vpn.Error ? "#FFFFFF" : Theme.textOnPrimary

    implicitHeight: 64
    topInset: 0
    bottomInset: 0
    text: HomeTexts.buttonText(Vpn.status, Vpn.pickedCountry)
    font.pixelSize: 20
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase
    highlighted: true
    Material.accent: fill
    Material.background: fill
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

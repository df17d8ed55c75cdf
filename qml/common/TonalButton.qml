import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// A secondary action that still stands out: filled with the secondary container colour, in
// sentence case, with an optional leading icon and a spinner while busy.
Button {
    id: control
    property bool busy: false
    property string iconName: ""

    Material.background: Theme.secondaryContainer
    font.capitalization: Theme.buttonCapitalization
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, Theme.controlHeight)

    contentItem: BusyLabel {
        text: control.text
        iconName: control.iconName
        busy: control.busy
        font: control.font
        color: control.enabled ? Theme.textOnSecondaryContainer : Theme.disabledText
    }
}

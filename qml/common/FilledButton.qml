import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// The main action of a screen or dialog: filled with the primary colour of the theme;
// while busy a small spinner takes the label's place.
Button {
    id: control
    property bool busy: false
    highlighted: true

    contentItem: BusyLabel {
        text: control.text
        busy: control.busy
        font: control.font
        color: control.enabled ? Theme.textOnPrimary : control.Material.hintTextColor
    }
}

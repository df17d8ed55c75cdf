import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// The main action of a screen or dialog: filled with the primary colour of the theme.
Button {
    id: control
    highlighted: true

    contentItem: Label {
        text: control.text
        font: control.font
        color: control.enabled ? Theme.textOnPrimary : control.Material.hintTextColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// A rounded choice chip: outlined, filled with a tint of the primary colour when selected.
AbstractButton {
    id: chip
    property bool selected: false

    implicitWidth: contentItem.implicitWidth + 28
    implicitHeight: 34
    checkable: false

    contentItem: Label {
        text: chip.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: chip.selected ? Theme.primary : chip.Material.foreground
        font.weight: chip.selected ? Font.DemiBold : Font.Normal
    }
    background: Rectangle {
        radius: Theme.radiusS
        color: chip.selected ? Theme.selectedFill : Theme.transparent
        border.width: Theme.borderWidth
        border.color: chip.selected ? Theme.primary : Theme.muted
    }
}

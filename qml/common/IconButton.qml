import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// A tool button showing one icon of the icon font, with its tooltip; a spinner while busy.
ToolButton {
    id: control
    property string iconName
    property real iconSize: Theme.iconL
    // The foreground of where it sits: the text colour, or the app bar's on an app bar.
    property color ink: Material.foreground
    property string tip: ""
    property bool busy: false

    ToolTip.visible: tip.length > 0 && hovered
    ToolTip.text: tip
    Accessible.name: tip

    contentItem: Item {
        implicitWidth: control.iconSize
        implicitHeight: control.iconSize
        Icon {
            anchors.centerIn: parent
            visible: !control.busy
            name: control.iconName
            size: control.iconSize
            color: control.enabled ? control.ink : Theme.disabledText
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: control.busy
            running: control.busy
            width: control.iconSize
            height: control.iconSize
            padding: 0
        }
    }
}

import QtQuick
import Trevalune

// One symbol of the icon font, by its ligature name ("settings", "chevron_right"), in a
// square of `size` pixels.
Item {
    id: icon
    property string name
    property real size: Theme.iconM
    property color color: Theme.textOnSurface

    implicitWidth: size
    implicitHeight: size
    visible: name.length > 0
    Accessible.ignored: true

    Text {
        anchors.centerIn: parent
        text: icon.name
        color: icon.color
        font.family: Theme.iconFamily
        font.pixelSize: icon.size
        renderType: Text.QtRendering
    }
}

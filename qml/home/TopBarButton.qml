import QtQuick
import QtQuick.Controls
import Trevalune

// A top-bar icon button with its tooltip, an optional count badge and an optional dot, both
// in the error colour at the icon's top right corner.
IconButton {
    id: control
    property string badge: ""
    property bool dot: false
    readonly property Item glyph: contentItem

    Rectangle {
        visible: control.badge.length > 0
        x: control.glyph.x + control.glyph.width - width / 2 - Theme.spaceXxs
        y: control.glyph.y - Theme.spaceXs
        width: Math.max(Theme.iconS, count.implicitWidth + Theme.spaceS)
        height: Theme.iconS
        radius: Theme.radiusPill
        color: Theme.errorFill
        Label {
            id: count
            objectName: control.objectName + "Badge"
            anchors.centerIn: parent
            text: control.badge
            color: Theme.textOnError
            font.pixelSize: Theme.fontSmall
            font.bold: true
        }
    }
    Rectangle {
        objectName: control.objectName + "Dot"
        visible: control.dot
        x: control.glyph.x + control.glyph.width - Theme.spaceS
        y: control.glyph.y - Theme.spaceXxs
        width: Theme.spaceM
        height: Theme.spaceM
        radius: Theme.radiusPill
        color: Theme.errorFill
    }
}

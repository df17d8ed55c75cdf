import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// A top-bar icon button with its tooltip, an optional count badge and an optional dot, both
// red at the icon's top right corner.
ToolButton {
    id: control
    property alias iconName: glyph.name
    property string tip: ""
    property string badge: ""
    property bool dot: false

    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip

    HomeIcon {
        id: glyph
        anchors.centerIn: parent
        size: 22
        color: control.Material.foreground
    }
    Rectangle {
        visible: control.badge.length > 0
        x: glyph.x + glyph.width - width / 2 - 2
        y: glyph.y - 5
        width: Math.max(16, count.implicitWidth + 8)
        height: 16
        radius: 8
        color: HomeTexts.red
        Label {
            id: count
            objectName: control.objectName + "Badge"
            anchors.centerIn: parent
            text: control.badge
            color: "#FFFFFF"
            font.pixelSize: 10
            font.bold: true
        }
    }
    Rectangle {
        objectName: control.objectName + "Dot"
        visible: control.dot
        x: glyph.x + glyph.width - 6
        y: glyph.y - 3
        width: 10
        height: 10
        radius: 5
        color: HomeTexts.red
    }
}

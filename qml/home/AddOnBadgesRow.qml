pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Trevalune

// The account's add-ons as small tinted badges; takes no room without any.
Flow {
    id: row
    objectName: "addOnBadges"
    readonly property color tone: Theme.dark ? "#7FD1C4" : "#00695C"
    spacing: 6
    visible: Home.addOns.length > 0

    Repeater {
        model: Home.addOns
        delegate: Rectangle {
            id: badge
            required property var modelData
            required property int index
            objectName: "addOn_" + index
            width: content.implicitWidth + 14
            height: content.implicitHeight + 6
            radius: 8
            color: Qt.rgba(row.tone.r, row.tone.g, row.tone.b, 0.10)
            border.color: Qt.rgba(row.tone.r, row.tone.g, row.tone.b, 0.30)
            Row {
                id: content
                anchors.centerIn: parent
                spacing: 4
                GlyphIcon { name: badge.modelData.icon; size: 12; color: row.tone }
                Label {
                    objectName: "addOnLabel_" + badge.index
                    text: badge.modelData.label
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: row.tone
                }
            }
        }
    }
}

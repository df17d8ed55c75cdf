pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Trevalune

// The account's add-ons as small tinted badges; takes no room without any.
Flow {
    id: row
    objectName: "addOnBadges"
    readonly property color tone: Theme.tertiary
    spacing: Theme.spaceS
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
            radius: Theme.radiusS
            color: Theme.tertiaryTint
            border.color: Theme.tertiaryEdge
            Row {
                id: content
                anchors.centerIn: parent
                spacing: Theme.spaceXs
                Icon { name: HomeTexts.iconOf(badge.modelData.icon); size: Theme.iconXs; color: row.tone }
                Label {
                    objectName: "addOnLabel_" + badge.index
                    text: badge.modelData.label
                    font.pixelSize: Theme.fontCaption
                    font.weight: Font.DemiBold
                    color: row.tone
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// One conversation of the list; opens it when tapped.
ItemDelegate {
    id: tile
    required property string threadId
    required property string title
    required property string subtitle
    required property bool resolved
    required property string badge
    required property int index
    objectName: "threadTile_" + index
    onClicked: Navigator.push(Route.Conversation, { threadId: tile.threadId })

    contentItem: RowLayout {
        spacing: Theme.spaceL
        Icon {
            objectName: "threadIcon_" + tile.index
            Layout.preferredWidth: Theme.rowLeadingWidth
            name: tile.resolved ? "check_circle" : "chat_bubble_outline"
            color: tile.resolved ? Theme.muted : Theme.textOnSurface
            size: Theme.iconL
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXxs
            Label {
                objectName: "threadTitle_" + tile.index
                Layout.fillWidth: true
                elide: Text.ElideRight
                maximumLineCount: 1
                font.weight: Font.Medium
                text: tile.title
            }
            Label {
                objectName: "threadSubtitle_" + tile.index
                Layout.fillWidth: true
                visible: text.length > 0
                color: Theme.muted
                font.pixelSize: Theme.fontLabel
                text: tile.subtitle
            }
        }
        Icon {
            objectName: "threadChevron_" + tile.index
            visible: tile.badge.length === 0
            name: "chevron_right"
            size: Theme.iconL
            color: Theme.muted
        }
        Label {
            objectName: "threadBadge_" + tile.index
            visible: tile.badge.length > 0
            text: tile.badge
            font.pixelSize: Theme.fontCaption
            font.bold: true
            color: Theme.textOnPrimary
            horizontalAlignment: Text.AlignHCenter
            leftPadding: Theme.spaceS
            rightPadding: Theme.spaceS
            topPadding: Theme.spaceXxs
            bottomPadding: Theme.spaceXxs
            background: Rectangle { radius: height / 2; color: Theme.primary }
        }
    }
}

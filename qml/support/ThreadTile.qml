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
        spacing: 14
        Label {
            objectName: "threadIcon_" + tile.index
            text: tile.resolved ? "✓" : "💬"
            color: tile.resolved ? Material.hintTextColor : Material.foreground
            font.pixelSize: 20
            Layout.preferredWidth: 26
            horizontalAlignment: Text.AlignHCenter
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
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
                color: Material.hintTextColor
                font.pixelSize: 13
                text: tile.subtitle
            }
        }
        Label {
            objectName: "threadChevron_" + tile.index
            visible: tile.badge.length === 0
            text: "›"
            font.pixelSize: 22
            color: Material.hintTextColor
        }
        Label {
            objectName: "threadBadge_" + tile.index
            visible: tile.badge.length > 0
            text: tile.badge
            font.pixelSize: 12
            font.bold: true
            color: Theme.textOnPrimary
            horizontalAlignment: Text.AlignHCenter
            leftPadding: 7
            rightPadding: 7
            topPadding: 2
            bottomPadding: 2
            background: Rectangle { radius: height / 2; color: Theme.primary }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// A small outlined chip with an icon and a hint-coloured label; a tap opens the settings.
Rectangle {
    id: chip
    property alias text: label.text
    property string icon: "public"
    property color ink: Theme.muted

    implicitWidth: row.implicitWidth + 20
    implicitHeight: 28
    radius: Theme.radiusM
    color: Theme.transparent
    border.width: Theme.borderWidth
    border.color: Theme.alpha(ink, 0.5)

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: Theme.spaceS
        Icon {
            name: chip.icon
            size: Theme.iconXs
            color: chip.ink
        }
        Label {
            id: label
            font.pixelSize: Theme.fontCaption
            color: chip.ink
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: Navigator.push(Route.Settings)
    }
}

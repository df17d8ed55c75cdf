import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One row of the settings list: an icon, a title, an optional subtitle, and whatever the
// row puts at its end (a switch, a badge, a button).
ItemDelegate {
    id: tile
    property string glyph
    property string title
    property string subtitle
    property color subtitleColor: Material.hintTextColor
    property bool monoSubtitle: false
    default property alias trailing: trailingRow.data

    Layout.fillWidth: true
    leftPadding: 16
    rightPadding: trailingRow.implicitWidth + (trailingRow.implicitWidth > 0 ? 32 : 16)
    topPadding: 10
    bottomPadding: 10

    contentItem: RowLayout {
        spacing: 16
        Label {
            Layout.preferredWidth: 24
            horizontalAlignment: Text.AlignHCenter
            text: tile.glyph
            font.pixelSize: 20
            color: tile.Material.foreground
            opacity: 0.75
            visible: tile.glyph.length > 0
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: tile.objectName + "Title"
                Layout.fillWidth: true
                text: tile.title
                font.pixelSize: 15
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: tile.objectName + "Subtitle"
                Layout.fillWidth: true
                visible: text.length > 0
                text: tile.subtitle
                font.pixelSize: 13
                font.family: tile.monoSubtitle ? "monospace" : tile.font.family
                color: tile.subtitleColor
                wrapMode: Text.WordWrap
            }
        }
    }

    RowLayout {
        id: trailingRow
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// A section's heading, in capitals, small and hint-coloured; a divider above it when asked.
ColumnLayout {
    id: header
    property string text
    property bool divided: true
    Layout.fillWidth: true
    spacing: 0

    Rectangle {
        visible: header.divided
        Layout.fillWidth: true
        Layout.topMargin: Theme.spaceS
        Layout.preferredHeight: 1
        color: Theme.divider
    }
    Label {
        objectName: header.objectName + "Text"
        Layout.leftMargin: Theme.spaceL
        Layout.topMargin: Theme.spaceL
        Layout.bottomMargin: Theme.spaceXs
        text: header.text.toUpperCase()
        font.pixelSize: Theme.fontCaption
        font.letterSpacing: 0.8
        color: Theme.muted
    }
}

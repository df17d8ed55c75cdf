import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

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
        Layout.topMargin: 8
        Layout.preferredHeight: 1
        color: Material.dividerColor
    }
    Label {
        objectName: header.objectName + "Text"
        Layout.leftMargin: 16
        Layout.topMargin: 16
        Layout.bottomMargin: 4
        text: header.text.toUpperCase()
        font.pixelSize: 12
        font.letterSpacing: 0.8
        color: Material.hintTextColor
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The current error of a form in a tinted box; takes no room while the text is empty.
Rectangle {
    id: strip
    property string text: ""
    property alias textObjectName: label.objectName

    Layout.fillWidth: true
    Layout.bottomMargin: 12
    visible: text.length > 0
    implicitHeight: label.implicitHeight + 20
    radius: 10
    color: Qt.rgba(0xD0 / 255, 0x35 / 255, 0x43 / 255, 0.08)
    border.color: Qt.rgba(0xD0 / 255, 0x35 / 255, 0x43 / 255, 0.18)

    Label {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        text: strip.text
        color: "#C11A2A"
        font.pixelSize: 14
        wrapMode: Text.WordWrap
    }
}

import QtQuick
import QtQuick.Controls

// A button's label that turns into a small spinner while busy.
Item {
    id: content
    property string text: ""
    property bool busy: false
    property color color: "white"
    property font font
    implicitWidth: busy ? 22 : label.implicitWidth
    implicitHeight: Math.max(22, label.implicitHeight)

    Label {
        id: label
        anchors.centerIn: parent
        visible: !content.busy
        text: content.text
        font: content.font
        color: content.color
    }
    BusyIndicator {
        anchors.centerIn: parent
        visible: content.busy
        running: content.busy
        width: 22
        height: 22
        padding: 0
    }
}

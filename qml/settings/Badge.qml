import QtQuick
import QtQuick.Controls
import Trevalune

// The unread count on a red circle: nothing below 1, "9+" from 10 on.
Rectangle {
    id: badge
    property int count: 0
    readonly property string caption: SettingsBridge.badgeText(badge.count)
    visible: caption.length > 0
    implicitWidth: Math.max(22, label.implicitWidth + 10)
    implicitHeight: 22
    radius: 11
    color: "#D32F2F"
    Label {
        id: label
        objectName: badge.objectName + "Text"
        anchors.centerIn: parent
        text: badge.caption
        color: "white"
        font.bold: true
        font.pixelSize: 12
    }
}

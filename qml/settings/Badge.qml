import QtQuick
import QtQuick.Controls
import Trevalune

// The unread count on a red circle: nothing below 1, "9+" from 10 on.
Rectangle {
    id: badge
    property int count: 0
    readonly property string caption: SettingsBridge.badgeText(badge.count)
    visible: caption.length > 0
    implicitWidth: Math.max(Theme.iconL, label.implicitWidth + Theme.spaceM)
    implicitHeight: Theme.iconL
    radius: Theme.radiusPill
    color: Theme.errorFill
    Label {
        id: label
        objectName: badge.objectName + "Text"
        anchors.centerIn: parent
        text: badge.caption
        color: Theme.textOnError
        font.bold: true
        font.pixelSize: Theme.fontCaption
    }
}

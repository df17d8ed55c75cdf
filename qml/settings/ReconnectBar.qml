import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// The persistent bar after a split-tunnel change while connected: it stays until acted on
// or dismissed.
Rectangle {
    id: bar
    property bool shown: false
    signal reconnect()

    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: Theme.spaceXl
    width: Math.min(560, (parent ? parent.width : 560) - 32)
    height: row.implicitHeight + Theme.spaceL
    radius: Theme.radiusXs
    color: Theme.snackFill
    visible: shown
    z: 11

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.spaceL
        anchors.rightMargin: Theme.spaceXs
        Label {
            objectName: "reconnectBarText"
            Layout.fillWidth: true
            text: "Изменения применятся при следующем подключении."
            color: Theme.textOnSnack
            wrapMode: Text.WordWrap
        }
        TextButton {
            objectName: "reconnectAction"
            text: "Переподключить"
            ink: Theme.snackActionInk
            onClicked: {
                bar.shown = false
                bar.reconnect()
            }
        }
        IconButton {
            objectName: "reconnectDismiss"
            iconName: "close"
            iconSize: Theme.iconM
            ink: Theme.textOnSnack
            onClicked: bar.shown = false
        }
    }
}

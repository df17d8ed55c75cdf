import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The persistent bar after a split-tunnel change while connected: it stays until acted on
// or dismissed.
Rectangle {
    id: bar
    property bool shown: false
    signal reconnect()

    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 24
    width: Math.min(560, (parent ? parent.width : 560) - 32)
    height: row.implicitHeight + 16
    radius: 6
    color: "#323232"
    visible: shown
    z: 11

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 4
        Label {
            objectName: "reconnectBarText"
            Layout.fillWidth: true
            text: "Изменения применятся при следующем подключении."
            color: "white"
            wrapMode: Text.WordWrap
        }
        Button {
            objectName: "reconnectAction"
            flat: true
            text: "Переподключить"
            palette.buttonText: "#E8B86D"
            onClicked: {
                bar.shown = false
                bar.reconnect()
            }
        }
        ToolButton {
            objectName: "reconnectDismiss"
            text: "✕"
            palette.buttonText: "white"
            onClicked: bar.shown = false
        }
    }
}
